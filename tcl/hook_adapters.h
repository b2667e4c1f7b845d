// The adapters the binding registers with its connection: each builds a
// command from a stored script and the engine's arguments, evaluates it in
// the handle's interpreter and turns the result into the engine's answer.
// The context argument of every hook adapter is the ScriptConnection.
//
// Values from outside (SQL texts, names, row ids, counts) reach a script
// only as separate words or list elements, never as script text.
#pragma once

#include <tcl.h>

#include <cstdint>

#include "tcl/script_connection.h"

namespace korvex {
struct Connection;
}

namespace korvex::tcl {

// Busy: the script with the count appended; 1 (retry) when the result
// reads as the integer 0, 0 (give up) otherwise and on error.
int busyAdapter(void* arg, int count);
// Progress and commit: 1 on error or a non-zero integer result.
int progressAdapter(void* arg);
int commitAdapter(void* arg);
// Trace (SQL as one list element) and profile (SQL and nanoseconds).
void traceAdapter(void* arg, const char* sql);
void profileAdapter(void* arg, const char* sql, uint64_t nanoseconds);
// Rollback: errors become background errors.
void rollbackAdapter(void* arg);
// Update: INSERT/UPDATE/DELETE, database, table and row id as words.
void updateAdapter(void* arg, int op, const char* db, const char* table, int64_t rowid);
// Write-ahead log: database and frame count as words; the result read as
// an integer (an error or a non-integer is a background error and 0).
int walAdapter(void* arg, Connection* c, const char* db, int frames);
// Collation needed: the name as a word; the result is ignored.
void collationNeededAdapter(void* arg, Connection* c, int encoding, const char* name);
// Authorizer: bypassed while authSuspend is positive; otherwise the script
// with the action word and four texts as list elements, at global level.
int authorizerAdapter(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* innermost);

// The word the authorizer script receives for an action code ("????" for
// codes outside the table).
const char* authorizerActionWord(int action);

// Installs (or removes) the update, rollback and write-ahead-log adapters
// according to which of the three scripts are set.
void registerRowHooks(ScriptConnection* sc);

// A script holding only white space would make the first appended value
// the command, so it counts as no script at all.
bool isBlankScript(const char* text, int length);

}  // namespace korvex::tcl
