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

#include "base/token_span.h"

namespace korvex {

struct AggregateInfo;
struct Connection;
struct ExprNodeList;
struct Program;
struct Statement;
struct SubProgram;
struct TableDef;
struct TriggerDef;
struct WithClause;

// One AUTOINCREMENT counter of a statement: register counter - 1 holds the
// table's name, counter the largest row id, counter + 1 the row id of the
// table's row in the sequence table.
// The entry is one allocation with the name behind it; the table pointer
// only identifies the table while the statement is compiled.
struct AutoincEntry {
  AutoincEntry* next;
  const TableDef* table;
  const char* name;  // inside this allocation
  int database;
  int counter;
};

// One trigger program compiled for a statement (a list on the outermost
// context): the trigger, the conflict action it was compiled for, its
// SubProgram (already on the outermost program's list, which owns it) and
// the OLD and NEW columns its body reads (bit c for column c; all ones for
// columns above 31 or while the body is still being compiled).
struct TriggerProgramEntry {
  TriggerProgramEntry* next;
  const TriggerDef* trigger;
  int onError;
  SubProgram* program;
  uint32_t oldMask;
  uint32_t newMask;
};

// Database slots a statement can use: main, temp and the attached ones.
constexpr int kMaxDatabaseSlots = 12;

// One entry of the column cache: register reg holds column `column` (-1:
// the row id) of cursor `cursor`, valid while the code that stored it runs
// (level). reg 0 marks an empty entry.
struct ColumnCacheSlot {
  int32_t cursor;
  int16_t column;
  uint8_t releaseDeferred;  // reg is a temporary whose release waits for the entry
  int32_t level;
  int32_t reg;
  uint32_t stamp;  // last store or use
};

constexpr int kColumnCacheSlots = 10;
constexpr int kTempRegisterPool = 8;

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

  // The program being built: made with its Init instruction by the first
  // generator that emits code (getProgram), finished by
  // finishStatementCode and then handed to the statement. Owned here until
  // then. reprepare is the statement being compiled again, or null.
  Program* program;
  Statement* reprepare;

  // Name resolution.
  int aliasCount;            // alias slots handed out so far
  TableDef* triggerTable;    // trigger body: the trigger's table
  uint8_t triggerOp;         // trigger body: TOKEN_INSERT, TOKEN_UPDATE or TOKEN_DELETE
  uint32_t oldMask;          // old.* columns the trigger body reads (bit 31: 31 and up)
  uint32_t newMask;          // new.* columns likewise
  bool checkSchema;          // a name did not resolve: the schema may be stale

  // Registers, cursors and the column cache. Registers are numbered from
  // 1; the temporary pool is a stack of single registers, plus one run of
  // consecutive ones (rangeStart, rangeSize).
  int registerCount;
  int tempRegisters[kTempRegisterPool];
  uint8_t tempCount;
  int rangeStart;
  int rangeSize;
  int cursorCount;
  int onceCount;
  ColumnCacheSlot columnCache[kColumnCacheSlots];
  int cacheLevel;
  uint32_t cacheStamp;
  // Constants coded once in the initialisation section: each item's
  // constRegister receives its value, reusable items may be shared.
  ExprNodeList* constantList;
  bool factorConstants;
  int checkBase;   // first register of a row image under test, 0 when none
  int selfCursor;  // cursor of column references with cursor -1 (checkBase 0)
  int selectId;
  int nextSelectId;
  CompileContext* topLevel;  // trigger bodies: the outermost statement's context
  bool mayAbort;             // (outermost) some instruction may abort part-way
  bool isMultiWrite;         // (outermost) the statement may write several rows

  // Schema checks (outermost context): the databases the statement uses
  // (bit i of cookieMask) and writes (writeMask), and the schema cookie of
  // each as it was when the statement was compiled. The initialisation
  // section opens a transaction on each and checks the cookie.
  uint32_t cookieMask;
  uint32_t writeMask;
  uint32_t cookieValues[kMaxDatabaseSlots];

  // Schema statements. While a CREATE TABLE is compiled (newTable): the
  // registers of the reserved master-table row id, the new root page and a
  // scratch value; the address of its CreateTable instruction; the Noop
  // placeholder before an implicit primary-key index (-1 when none); the
  // sort order of an INTEGER PRIMARY KEY; the table's name token, where
  // the stored text starts. newTrigger: a CREATE TRIGGER between its head
  // and its body.
  int newTableRowidRegister;
  int newTableRootRegister;
  int newTableScratchRegister;
  int createTableAddress;
  int primaryKeyPlaceholder;
  uint8_t integerKeySortOrder;
  TokenSpan newTableName;
  TriggerDef* newTrigger;

  // Data-changing statements (outermost context): the AUTOINCREMENT
  // counters of the tables the statement writes, newest first (owned).
  AutoincEntry* autoincList;

  // Triggers and foreign keys. triggerPrograms (outermost): every trigger
  // program compiled for the statement, newest first (the entries are
  // owned, their SubPrograms belong to the program). trigger: the trigger
  // whose body this context compiles, or none. disableTriggers: no trigger
  // fires from code compiled here (the DELETE that DROP TABLE runs first).
  // parentCursorsOpen: foreign-key lookups here keep their parent's
  // cursor open for the rest of the run (closed at the end of a trigger
  // body, and before DROP TABLE destroys trees).
  // triggerDepth: how many trigger bodies enclose this context's code.
  TriggerProgramEntry* triggerPrograms;
  const TriggerDef* trigger;
  int triggerDepth;
  bool disableTriggers;
  bool parentCursorsOpen;

  // SELECT compilation.
  WithClause* withStack;     // common table expressions in scope while expanding
  bool columnNamesDone;      // result column names are made once per statement
  int16_t queryLoop;         // estimated runs of the code being generated (LogCount)
  TableDef* tablesToFree;    // tables of flattened sub-queries, released at the end
};

// The context whose statement-wide fields (mayAbort, table locks, ...)
// apply: the outermost one.
inline CompileContext* outermost(CompileContext* ctx) {
  return ctx->topLevel ? ctx->topLevel : ctx;
}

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
// names, factored constants, an unfinished program); the context may then
// be dropped or initialised again.
void releaseCompileContext(CompileContext* ctx);

}  // namespace korvex
