// CompileContext: the state of one statement while it is parsed and
// compiled. One context per statement (and one per trigger body compiled
// for it). Later compiler stages (name resolution, expression code, SELECT,
// WHERE planning, data-changing statements, triggers) extend this struct
// with the fields they own; keep each group together and commented.
//
// Errors: compile errors are collected here (count, last message, result
// code) through compileError and stop code generation; the caller of the
// parser hands the message on to the connection.
#pragma once

#include <cstdint>

#include "sql/token_span.h"

namespace korvex {

struct Connection;
struct TableDef;
struct WithClause;

struct CompileContext {
  Connection* connection;

  // Errors.
  int errorCount;
  char* errorMessage;  // owned (connection allocator); the newest message wins
  int resultCode;      // KORVEX_OK, KORVEX_ERROR, ..., or KORVEX_DONE after a statement

  // Parser state.
  uint8_t explainMode;  // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  uint8_t nested;       // parsing SQL the engine generated itself (#N registers allowed)
  uint8_t hasCompound;  // a compound operator other than UNION ALL was seen
  const char* tail;     // end of the last statement whose ";" was seen
  TokenSpan lastToken;  // last token read
  TableDef* newTable;   // table being defined (CREATE TABLE, ALTER ... ADD)
  TokenSpan constraintName;  // pending CONSTRAINT name
  TokenSpan vtabArg;         // virtual-table argument being collected
  WithClause* with;          // WITH clause of the current statement

  // Parameters: the highest number used so far, and the names by number
  // (entry n-1 names parameter n; null when unnamed). Owned; the program
  // takes them over when it is finished.
  int parameterCount;
  char** parameterNames;
  int parameterNameCount;

  // Authorization: the name of the trigger, view or FROM item whose body
  // is being compiled, handed to the authorizer as its last argument.
  const char* authContext;

  // Running height of the enclosing queries while nested FROM sub-queries
  // are compiled; the depth limit applies to it plus each tree's height.
  int outerHeight;
};

// A zeroed context for connection c.
void initCompileContext(CompileContext* ctx, Connection* c);

// Reports an error: the message is formatted with the connection formatter
// (internal conversions allowed). While the connection suppresses errors it
// is dropped; otherwise the error count rises, the message replaces any
// earlier one and the result code becomes KORVEX_ERROR. A message that
// cannot be allocated still counts (the connection is marked).
void compileError(CompileContext* ctx, const char* format, ...);

// Frees the owned error message.
void clearCompileError(CompileContext* ctx);

// Frees everything the context still owns (error message, parameter
// names); the context may then be dropped or initialised again.
void releaseCompileContext(CompileContext* ctx);

}  // namespace korvex
