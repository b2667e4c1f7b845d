// Installing the callbacks a connection makes while it works: the
// authorizer, progress, trace, profile, commit, rollback, update and
// collation-needed hooks, and the extension-loading switch. (The log hook
// and automatic checkpoints are set through core/connection_wal.h.)
//
// Each setter takes the callback (null removes it) and the argument handed
// back to it; the callback fields of Connection document when the engine
// calls each. The setters that return a pointer give the previous
// callback's argument. All take the connection's mutex, so they may be
// called from inside another callback of the same connection; an invalid
// connection is KORVEX_MISUSE (or null) and changes nothing.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;

// (argument, action code, text1, text2, database, trigger-or-view) ->
// KORVEX_OK, KORVEX_DENY or KORVEX_IGNORE; anything else is reported as
// "authorizer malfunction". Asked while statements are compiled.
using AuthorizerCallback = int (*)(void* arg, int action, const char* text1, const char* text2,
                                   const char* database, const char* innermost);
// Installing or removing the authorizer marks every statement of the
// connection expired: their compiled form was checked by the old one.
int setAuthorizer(Connection* c, AuthorizerCallback callback, void* arg);

// Called about every `interval` instructions of a running program; a
// non-zero answer interrupts it. An interval below 1 removes the handler.
int setProgressHandler(Connection* c, int interval, int (*callback)(void* arg), void* arg);

// The SQL text of each statement as it starts running.
void* setTraceHook(Connection* c, void (*callback)(void* arg, const char* sql), void* arg);
// The SQL text and elapsed nanoseconds of each statement as it finishes.
void* setProfileHook(Connection* c,
                     void (*callback)(void* arg, const char* sql, uint64_t nanoseconds),
                     void* arg);
// Before a commit; a non-zero answer turns the commit into a rollback.
void* setCommitHook(Connection* c, int (*callback)(void* arg), void* arg);
// After a rollback.
void* setRollbackHook(Connection* c, void (*callback)(void* arg), void* arg);
// For each row changed in a rowid table: the action code (9 delete, 18
// insert, 23 update), database name, table name and row id.
void* setUpdateHook(Connection* c,
                    void (*callback)(void* arg, int op, const char* db, const char* table,
                                     int64_t rowid),
                    void* arg);

// When a statement needs a collation that is not registered, with the
// connection's text encoding and the name (UTF-8), so that the callback can
// register it. Replaces any UTF-16 form of the callback.
int setCollationNeeded(Connection* c, void* arg,
                       void (*callback)(void* arg, Connection* c, int encoding, const char* name));

// Allows or forbids load_extension() (option bit OPT_LOAD_EXTENSION).
int enableLoadExtension(Connection* c, bool enable);

}  // namespace korvex
