// Statement: one compiled SQL statement and its public state.
//
// A Statement wraps the machine's Program (its registers, cursors, bound
// parameters, result columns, run counters, statement time and run state)
// and carries what the public interface needs besides: the state tag, the
// links in the connection's statement list, the SQL text and the options it
// was prepared with. Owned by its connection until finalized.
//
// Where the operations live: prepare, reset, finalize and expiry in
// core/statement.cpp; stepping, binding, reading columns and wrapping a
// program (makeStatement) work on the Program, so the machine defines them
// (vm/statement_run.cpp, vm/statement_bind.cpp, vm/statement_column.cpp);
// compileStatement is the SQL front end's (sql/prepare.cpp). This header
// is the one interface: callers never include those layers for it.
//
// State tag: Run while the program can be stepped (ready, or stopped at a
// row or a busy lock), Halt once the program halted; stepping a statement
// that is not in Run resets it first. Binding is allowed only in Run before
// the first step.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct Program;
struct Value;

enum StatementState : uint32_t {
  StmtInit = 0x26bceaa5u,  // freshly made or halted
  StmtRun = 0xbdf20da3u,   // ready to step
  StmtHalt = 0x519c2973u,
  StmtDead = 0xb606c3c8u,  // finalized
};

struct Statement {
  uint32_t state;
  Connection* connection;
  Statement* prev;
  Statement* next;
  Program* program;  // owned
  char* sqlText;     // copy of exactly the compiled bytes, when kept
  int sqlLength;
  bool keepSql;      // prepared with the keep-SQL-text option
  bool expired;      // must be compiled again before it runs
  bool runOnce;
  bool rerun;        // running again after a recompilation
  uint32_t parameterMask;  // parameters 1..32 that may affect the plan
  int64_t startTimeMs;     // for the profile callback
};

// Public operations.
int prepareStatement(Connection* c, const char* sql, int length, bool keepSql, Statement** out,
                     const char** tail);
int stepStatement(Statement* s);
int resetStatement(Statement* s);
int finalizeStatement(Statement* s);

// Binding (1-based index). Text and blob take a release callback, or one of
// the two special values below.
using ReleaseFn = void (*)(void*);
inline ReleaseFn const kStaticData = nullptr;                       // outlives the statement
inline ReleaseFn const kTransientData = reinterpret_cast<ReleaseFn>(-1);  // copy it now
int bindNull(Statement* s, int index);
int bindInt64(Statement* s, int index, int64_t value);
int bindDouble(Statement* s, int index, double value);
int bindText(Statement* s, int index, const char* text, int64_t length, ReleaseFn release);
int bindBlob(Statement* s, int index, const void* data, int64_t length, ReleaseFn release);
int bindZeroBlob(Statement* s, int index, int64_t length);
int bindValue(Statement* s, int index, const Value* value);
int parameterCount(Statement* s);
const char* parameterName(Statement* s, int index);  // with its prefix, or null
int parameterIndex(Statement* s, const char* name);  // 0 when absent

// Result columns (0-based). Datatype codes: 1 integer, 2 real, 3 text,
// 4 blob, 5 null.
int columnCount(Statement* s);
const char* columnName(Statement* s, int column);
const char* columnDeclaredType(Statement* s, int column);
int columnType(Statement* s, int column);
int64_t columnInt64(Statement* s, int column);
double columnDouble(Statement* s, int column);
const char* columnText(Statement* s, int column);  // UTF-8
const void* columnBlob(Statement* s, int column);
int columnBytes(Statement* s, int column);
Value* columnValue(Statement* s, int column);

// Run counters of the statement (1 full-scan steps, 2 sorts, 3 automatic-
// index rows, 4 instructions run); with reset the counter is cleared after
// reading. An index outside 1..4 reads 0.
constexpr int STMT_STATUS_FULLSCAN_STEP = 1;
constexpr int STMT_STATUS_SORT = 2;
constexpr int STMT_STATUS_AUTOINDEX = 3;
constexpr int STMT_STATUS_VM_STEP = 4;  // instructions run (the progress cadence)
int statementStatus(Statement* s, int counter, bool reset);

// Marks every statement of the connection expired (they recompile before
// their next run).
void expireAllStatements(Connection* c);

// Compiles the first statement of sql into *out (none for text holding only
// blanks and comments) and sets *tail where it ended. Provided by the SQL
// front end; reprepare is the statement being compiled again, or null.
int compileStatement(Connection* c, const char* sql, int length, bool keepSql,
                     Statement* reprepare, Statement** out, const char** tail);

// Provided by the machine: one step of the statement's program with the
// statement interface's rules (automatic reset, recompilation, counters,
// error transfer); halting and resetting a run (the connection's mutex
// held; returns the code of the run that ended, masked); freeing the
// program.
int runStatement(Statement* s);
int resetStatementRun(Statement* s);
void freeStatementProgram(Statement* s);

// Wraps a finished Program (ProgramReady) in a new Statement of c, linked
// at the head of the connection's statement list: the code generators'
// last step, and the way tests run hand-assembled programs. sql (length
// bytes, or up to its terminator when negative; may be null) is copied as
// the statement's SQL text. An EXPLAIN program gets the listing's column
// names. The Statement takes the Program over even on failure; returns 0,
// KORVEX_NOMEM or KORVEX_MISUSE (a program not finished).
int makeStatement(Connection* c, Program* program, const char* sql, int length, bool keepSql,
                  Statement** out);
// Halts and resets a statement, unlinks it and frees it, without the public
// operation's bookkeeping (the caller holds the mutex). Returns the code of
// the run that ended, as resetStatementRun does; finalizeStatement is this
// plus the misuse checks, the mutex and the memory-failure rule.
int discardStatement(Statement* s);

}  // namespace korvex
