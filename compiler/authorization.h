// The authorizer as the compiler asks it: action codes, answers, and the
// one routine every compile step uses to put a question to the
// connection's authorizer callback.
#pragma once

namespace korvex {

struct CompileContext;

// Action codes handed to the authorizer (the Tcl binding maps each to its
// word; any other code reads as "????").
constexpr int KORVEX_COPY = 0;
constexpr int KORVEX_CREATE_INDEX = 1;
constexpr int KORVEX_CREATE_TABLE = 2;
constexpr int KORVEX_CREATE_TEMP_INDEX = 3;
constexpr int KORVEX_CREATE_TEMP_TABLE = 4;
constexpr int KORVEX_CREATE_TEMP_TRIGGER = 5;
constexpr int KORVEX_CREATE_TEMP_VIEW = 6;
constexpr int KORVEX_CREATE_TRIGGER = 7;
constexpr int KORVEX_CREATE_VIEW = 8;
constexpr int KORVEX_DELETE = 9;
constexpr int KORVEX_DROP_INDEX = 10;
constexpr int KORVEX_DROP_TABLE = 11;
constexpr int KORVEX_DROP_TEMP_INDEX = 12;
constexpr int KORVEX_DROP_TEMP_TABLE = 13;
constexpr int KORVEX_DROP_TEMP_TRIGGER = 14;
constexpr int KORVEX_DROP_TEMP_VIEW = 15;
constexpr int KORVEX_DROP_TRIGGER = 16;
constexpr int KORVEX_DROP_VIEW = 17;
constexpr int KORVEX_INSERT = 18;
constexpr int KORVEX_PRAGMA = 19;
constexpr int KORVEX_READ = 20;
constexpr int KORVEX_SELECT = 21;
constexpr int KORVEX_TRANSACTION = 22;
constexpr int KORVEX_UPDATE = 23;
constexpr int KORVEX_ATTACH = 24;
constexpr int KORVEX_DETACH = 25;
constexpr int KORVEX_ALTER_TABLE = 26;
constexpr int KORVEX_REINDEX = 27;
constexpr int KORVEX_ANALYZE = 28;
constexpr int KORVEX_CREATE_VTABLE = 29;
constexpr int KORVEX_DROP_VTABLE = 30;
constexpr int KORVEX_FUNCTION = 31;
constexpr int KORVEX_SAVEPOINT = 32;
constexpr int KORVEX_RECURSIVE = 33;

// Answers of the authorizer callback (KORVEX_OK allows).
constexpr int KORVEX_DENY = 1;
constexpr int KORVEX_IGNORE = 2;

// Asks the connection's authorizer about one action with two text
// arguments, the database name (may be null) and the context's current
// trigger-or-view name. Without a callback, or while a schema is being
// loaded, nothing is asked and the answer is KORVEX_OK.
//
// Result: KORVEX_OK (go on), KORVEX_IGNORE (leave the item out silently) or
// KORVEX_DENY. A denial reports "not authorized" and sets the context's
// result code to KORVEX_AUTH; an answer other than the three reports
// "authorizer malfunction" (result code KORVEX_ERROR) and is returned as
// KORVEX_DENY, so callers test only for KORVEX_OK and KORVEX_IGNORE.
int authorizeAction(CompileContext* ctx, int action, const char* arg1, const char* arg2,
                    const char* database);

}  // namespace korvex
