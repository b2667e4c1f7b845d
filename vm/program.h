// Programs of the register machine: the instruction format, the assembly
// interface the code generators use, finishing a program for execution,
// the EXPLAIN listing, the execution loop and halting.
//
// Life of a Program:
//   ProgramInit    newProgram; instructions are emitted, labels placed.
//   ProgramReady   finishProgram resolved labels and carved the run state;
//                  runProgram steps it (pc = -1 until the statement interface
//                  starts it at 0).
//   ProgramHalted  haltProgram ended the run (statement transaction, commit
//                  or rollback, change counts). resetProgramRun makes it
//                  ready again; the statement interface does this.
//   ProgramDead    freeProgram.
//
// Ownership: a Program owns its instruction array and every P4 operand whose
// kind says so (see P4Kind), its label table, its sub-programs (the list
// linkSubProgram builds), its registers, parameters, parameter names, column
// names, cursors, frames and auxiliary data. It belongs to one Statement.
//
// Registers are numbered from 1 (register 0 exists but is never used).
// Cursor i keeps its storage in register registerCount - i, taken from the
// top end.
#pragma once

#include <cstdint>

#include "core/statement.h"
#include "vm/column_cache.h"
#include "vm/opcodes.h"
#include "vm/value.h"

namespace korvex {

struct AuxData;
struct BtreeFile;
struct CollationDef;
struct Connection;
struct Frame;
struct FunctionDef;
struct Program;
struct KeyDescription;
struct Sorter;
struct Statement;
struct SubProgram;
struct TreeCursor;
struct VtabCursor;
struct VtabLink;

// What P4 holds. Negative kinds are pointers (or an Int32); the comment says
// whether the program releases it and how EXPLAIN shows it.
enum P4Kind : int8_t {
  P4None = 0,         // nothing, or a string not owned; the string or empty
  P4Dynamic = -1,     // owned zero-terminated string; the string
  P4Static = -2,      // string with static lifetime; the string
  P4Collation = -4,   // CollationDef, not owned; "(%.20s)" of its name
  P4Function = -5,    // FunctionDef, freed only when FUNC_EPHEMERAL; "%s(%d)"
  P4Key = -6,         // KeyDescription, reference dropped; "k(2,B,-nil)"
  P4Value = -8,       // owned Value; its text, "%lld", "%.16g", "NULL", "(blob)"
  P4Vtab = -10,       // VtabLink, locked while held; "vtab:%p"
  P4Formatted = -11,  // owned string from the formatting engine; the string
  P4Real = -12,       // owned double; "%.16g"
  P4Int64 = -13,      // owned 64-bit integer; "%lld"
  P4Int32 = -14,      // 32-bit integer in p4.i; "%d"
  P4IntArray = -15,   // owned array of 32-bit integers; "intarray"
  P4Program = -18,    // SubProgram, owned by the top program's list; "program"
  P4Advance = -19,    // tree-cursor step function, not owned; empty
};

using CursorStep = int (*)(TreeCursor* cursor, int* atEnd);

union P4Operand {
  int32_t i;
  void* p;
  char* z;
  int64_t* i64;
  double* real;
  Value* value;
  CollationDef* collation;
  FunctionDef* function;
  KeyDescription* key;
  VtabLink* vtab;
  int32_t* intArray;
  SubProgram* program;
  CursorStep advance;
};

struct Instruction {
  uint8_t opcode;      // 1..157 (vm/opcodes.h)
  int8_t p4Kind;       // P4Kind
  uint8_t properties;  // kOpcodeProperties[opcode], copied by finishProgram
  uint8_t p5;
  int32_t p1;
  int32_t p2;          // the jump target of jumping opcodes
  int32_t p3;
  P4Operand p4;
};
static_assert(sizeof(Instruction) == 24, "Instruction layout");

// Conflict / error actions (P2 of Halt, Program::errorAction).
enum ErrorAction : uint8_t {
  ActionNone = 0,
  ActionRollback = 1,
  ActionAbort = 2,
  ActionFail = 3,
  ActionIgnore = 4,
  ActionReplace = 5,
  ActionDefault = 10,
};

// Constraint kinds in P5 of Halt.
constexpr uint8_t HALT_NOTNULL = 1;
constexpr uint8_t HALT_UNIQUE = 2;
constexpr uint8_t HALT_CHECK = 3;
constexpr uint8_t HALT_FOREIGNKEY = 4;

enum ProgramState : uint8_t {
  ProgramInit = 1,
  ProgramReady = 2,
  ProgramHalted = 3,
  ProgramDead = 4,
};

// One open cursor. The instructions on cursors fill it in; the machine frees
// it (its tree cursor, private temporary tree, sorter or virtual-table
// cursor) when the program halts or the cursor slot is reused.
struct VmCursor {
  TreeCursor* treeCursor;          // in treeMemory when that is set, else allocated
  void* treeMemory;                // room for the tree cursor inside this cursor's storage
  BtreeFile* privateTree;          // ephemeral tables
  KeyDescription* keyDescription;  // a reference held by the cursor
  Sorter* sorter;
  VtabCursor* vtabCursor;
  int database;                    // -1 for temporary objects
  int columnCount;
  bool nullRow;
  bool deferredSeek;
  bool ephemeral;
  bool randomRowids;
  bool isTable;                    // integer keys
  bool ordered;
  uint32_t rootPage;
  int pseudoRegister;              // OpenPseudo: the register holding the row
  int seekResult;
  int64_t sequence;
  int64_t deferredRowid;
  ColumnCache cache;
};

// Activation of a sub-program (a trigger body). Allocated in one block with
// the sub-program's registers (childRegisterCount + 1 Values, register 0
// unused), its cursor table and its once-flags, in that order. Held by the
// caller's register P3 of the Program instruction (VAL_FRAME); freed once
// that register is released (it goes on the program's delete list).
struct Frame {
  Program* program;
  Frame* parent;           // next older active frame
  Frame* nextToDelete;     // link in Program::framesToDelete
  // The caller's state, restored when the sub-program returns.
  Instruction* ops;
  int opCount;
  Value* registers;
  int registerCount;
  VmCursor** cursors;
  int cursorCount;
  uint8_t* onceFlags;
  int onceCount;
  int pc;                  // address of the calling Program instruction
  int64_t lastRowid;
  int64_t changeCount;     // the statement's change count
  int64_t connectionChanges;
  // The sub-program's own sizes.
  void* token;
  int childRegisterCount;  // its registers plus one per cursor
  int childCursorCount;
  int childOnceCount;
};

// A compiled trigger program (P4 of a Program instruction). Made by
// takeSubProgram; owned by the top program's list.
struct SubProgram {
  Instruction* ops;
  int opCount;
  int registerCount;  // not counting the cursors' registers
  int cursorCount;
  int onceCount;
  void* token;        // identifies the trigger program (recursion guard)
  SubProgram* next;
};

// Data a function attached to one of its arguments (FunctionContext).
struct AuxData {
  int instruction;    // address of the Function instruction
  int argument;
  void* data;
  void (*destructor)(void*);
  AuxData* next;
};

struct Program {
  Connection* connection;
  Statement* statement;  // the statement that wraps this program, or null

  // Instructions.
  Instruction* ops;
  int opCount;
  int opCapacity;
  // Labels (assembly only): labels[i] is the address of label -1 - i, or -1.
  int* labels;
  int labelCount;
  int fixedPoint;  // last address a placed label may refer past (see removeTrailingOp)

  // Run state carved by finishProgram.
  Value* registers;  // registers[1..registerCount]
  int registerCount;
  VmCursor** cursors;
  int cursorCount;
  Value* parameters;  // parameter i (1-based) is parameters[i - 1]
  int parameterCount;
  char** parameterNames;  // parameterCount entries (owned strings, may be null)
  uint32_t parameterMask;  // parameters 1..32 whose bound value shaped the plan (all: 32 and up)
  Value** argScratch;     // room for the largest function argument count
  int argScratchCount;
  uint8_t* onceFlags;
  int onceCount;
  void* runBlock;         // what finishProgram could not carve from the tail

  // Result columns: columnNames[i] is the name of column i and
  // columnNames[resultColumnCount + i] its declared type.
  Value* columnNames;
  int resultColumnCount;
  Value* resultRow;  // first register of the current row, null when none

  int pc;            // next instruction; -1 before the first step
  int rc;            // result code of the run
  uint8_t errorAction;
  char* errorMessage;  // owned (connection allocator) or null
  uint8_t state;       // ProgramState
  uint8_t explainMode; // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  bool countChanges;
  bool runOnce;        // the statement expires after each run (PRAGMA)
  bool usesStatementTransaction;
  bool readOnly;
  bool readsDatabase;
  uint8_t minWriteFileFormat;  // lowest schema format of databases written
  uint32_t cacheCounter;       // column caches are valid while they match
  int statementTransaction;    // 0 = none
  int64_t changeCount;
  int64_t fkImmediateViolations;
  int64_t savedDeferredViolations;
  int64_t savedDeferredImmediate;
  int64_t lastRowid;
  uint32_t databasesUsed;  // bit i: database i is used
  uint32_t lockMask;       // bit i: its shared B-tree must be entered
  int resetSchemaOnFault;  // 1 + database index to reset on an error halt
  const char* sqlText;     // the statement's SQL text (not owned), or null
  int64_t currentInstant;  // statement time (Julian ms), 0 until first read
  AuxData* auxData;        // newest first
  Frame* frame;            // the innermost active frame
  int frameCount;
  Frame* framesToDelete;
  SubProgram* subPrograms;
  int64_t statusCounters[5];  // indices STMT_STATUS_* (core/statement.h)
};

// ---------------------------------------------------------------------------
// Assembly
// ---------------------------------------------------------------------------

// A new program in the initial state, or null (connection marked) when memory
// runs out.
Program* newProgram(Connection* c);
// Frees everything the program owns. The program must not be running.
void freeProgram(Program* p);

// Appends an instruction (P4 none, P5 0) and returns its address. When the
// array cannot grow the connection is marked out of memory and 1 is
// returned (so callers may patch the result harmlessly); finishing then
// fails.
int emitOp(Program* p, uint8_t opcode, int p1 = 0, int p2 = 0, int p3 = 0);
// The same with a P4 given as to setP4.
int emitOp4(Program* p, uint8_t opcode, int p1, int p2, int p3, const void* p4, int kind);
int emitOp4Int(Program* p, uint8_t opcode, int p1, int p2, int p3, int32_t p4);

// A compact instruction for emitOpList. A negative p2 is relative: the
// address of the first instruction added plus (-1 - p2).
struct CompactOp {
  uint8_t opcode;
  int8_t p1;
  int8_t p2;
  int8_t p3;
};
// Appends count instructions; returns the address of the first (or 1 when
// memory ran out).
int emitOpList(Program* p, int count, const CompactOp* list);

// The address the next instruction will get.
inline int currentAddress(const Program* p) { return p->opCount; }

// A new label: -1 - i for the i-th label. Usable as P2 of any jumping
// instruction before it is placed.
int newLabel(Program* p);
// The label's address becomes the address of the next instruction added;
// the instruction before it becomes the fixed point.
void placeLabel(Program* p, int label);

// Operand setters. address -1 means the last instruction; an address
// outside the program (as after a failed growth) is ignored.
void setP1(Program* p, int address, int value);
void setP2(Program* p, int address, int value);
void setP3(Program* p, int address, int value);
void setP5(Program* p, int address, uint8_t value);
// P2 of address becomes the current address (and that address the fixed
// point): the usual way to patch a forward jump.
void jumpHere(Program* p, int address);
// Sets P4, releasing the old one first. kind >= 0 copies the string p4
// (kind bytes, or up to its terminator when 0) into an owned Dynamic P4;
// kind Int32 stores the integer (use setP4Int32); a null pointer makes P4
// none; kind Key or Vtab stores the pointer (a Vtab link gains a lock); any
// other negative kind stores the pointer with that kind. When the
// connection is out of memory nothing is stored and the new P4 is released
// as its kind says (a Vtab link is not touched).
void setP4(Program* p, int address, const void* p4, int kind);
void setP4Int32(Program* p, int address, int32_t value);
// Releases P4 of address and turns it into a Noop; the last instruction is
// dropped instead.
void makeNoop(Program* p, int address);
// Drops the last instruction when it has the given opcode and lies after
// the fixed point (no label may refer to the address after it). Returns
// whether it was dropped.
bool removeTrailingOp(Program* p, uint8_t opcode);
// The instruction at address (-1: the last one), or null outside the program.
Instruction* instructionAt(Program* p, int address);

// Turns a finished trigger body into a SubProgram: labels are resolved and
// properties set as finishProgram does, the instruction array is taken
// over, and sub is freed. registerCount and cursorCount are the body's
// needs. Null when memory runs out or a jump leads outside the body (sub is
// freed anyway).
SubProgram* takeSubProgram(Program* sub, int registerCount, int cursorCount, void* token);
// The two halves of takeSubProgram, for a trigger body that may call
// itself: its Program instructions name the SubProgram before the body is
// compiled. newSubProgram makes an empty one (null when memory runs out);
// fillSubProgram moves the finished body into it (false, leaving it as it
// was, when memory runs out or a jump leads outside the body). body is
// freed either way.
SubProgram* newSubProgram(Connection* c);
bool fillSubProgram(SubProgram* into, Program* body, int registerCount, int cursorCount,
                    void* token);
// Adds a sub-program to the top program's list (which frees it with the
// program). Adding one twice is harmless.
void linkSubProgram(Program* top, SubProgram* sub);

// Result column count and names. setResultColumns allocates the name slots
// (all NULL); setColumnName stores name (0) or declared type (1) of a column
// as UTF-8 text with the given ownership (VALUE_STATIC, VALUE_TRANSIENT,
// VALUE_DYNAMIC). Both return 0 or KORVEX_NOMEM.
int setResultColumns(Program* p, int count);
int setColumnName(Program* p, int column, int which, const char* name,
                  ValueDestructor ownership);

// What finishProgram needs from the compiler. (The compiler's
// CompileContext carries these; the machine takes them as a plain record so
// hand-assembled programs can be finished too.)
struct ProgramLayout {
  int registerCount;       // registers the code generator asked for
  int cursorCount;
  int parameterCount;
  char** parameterNames;   // parameterCount names with their prefix (null
                           // entries allowed) or null; the strings are taken
                           // over (freed on failure), the array stays the
                           // caller's
  uint8_t explainMode;     // 0, 1 EXPLAIN, 2 EXPLAIN QUERY PLAN
  bool mayAbort;           // some instruction may abort the statement
  bool isMultiWrite;       // the statement may write more than one row
};

// Makes the program ready to run: flags (read-only, reads a database) and
// Advance P4s are set, properties copied, labels resolved and the label
// table freed; the register file (registerCount + one per cursor, at least
// 10 for EXPLAIN), parameters, argument scratch, cursor table and once-flags
// are carved from the unused tail of the instruction array and one further
// allocation; every register becomes VAL_INVALID and every parameter NULL.
// Returns 0, KORVEX_NOMEM, or KORVEX_INTERNAL when a jump leads outside the
// program (a label never placed); on failure the program stays in the
// initial state and must be freed, and the parameter names are freed.
int finishProgram(Program* p, const ProgramLayout& layout);

// ---------------------------------------------------------------------------
// Execution
// ---------------------------------------------------------------------------

// Runs from pc until a row is ready (KORVEX_ROW), the program halts
// (KORVEX_DONE, or KORVEX_ERROR with p->rc and p->errorMessage set), or a
// lock could not be taken (KORVEX_BUSY: stepping again retries the same
// instruction). The caller has set pc >= 0.
int runProgram(Program* p);
// One EXPLAIN listing row (KORVEX_ROW), KORVEX_DONE after the last, or
// KORVEX_ERROR (p->rc says why).
int listProgram(Program* p);
// Ends the run: cursors closed, frames unwound, registers released,
// auxiliary data destroyed; then, for a started program that reads a
// database, the statement transaction is released or rolled back, or the
// transaction committed or rolled back, and the change counts are set.
// Returns KORVEX_BUSY when a commit must be retried, else 0.
int haltProgram(Program* p);
// Commits every database in a write transaction as one atomic unit (a
// master journal when more than one file database is written): virtual
// tables are synced, exclusive locks taken, the commit hook consulted
// (KORVEX_CONSTRAINT_COMMITHOOK), then both commit phases run. Returns 0,
// KORVEX_BUSY (nothing committed; may be retried) or an error (the caller
// rolls every database back).
int commitTransaction(Connection* c, Program* p);
// Makes a halted (or never started) program ready to run again: pc -1,
// result code 0, error action abort, message cleared, statement time
// cleared, column-cache counter 1.
void resetProgramRun(Program* p);

// The EXPLAIN text of P4 (buffer of at least 32 bytes; the result is either
// the buffer or a string P4 points to).
constexpr int kP4TextBuffer = 32;
const char* formatP4(const Instruction* instruction, char* buffer);

// Foreign-key checks: the deferred form fails when the connection's two
// deferred counters sum above 0, the statement form when the program's
// immediate counter is above 0. A failure sets result code 787, error
// action abort and "FOREIGN KEY constraint failed", and returns
// KORVEX_ERROR.
int checkForeignKeys(Program* p, bool deferred);
// Savepoint operations on the B-trees and virtual tables of a connection
// (the B-tree's own codes; program_halt.cpp checks they agree).
constexpr int SAVEPOINT_BEGIN = 0;
constexpr int SAVEPOINT_RELEASE = 1;
constexpr int SAVEPOINT_ROLLBACK = 2;
// Releases (SAVEPOINT_RELEASE) or rolls back (SAVEPOINT_ROLLBACK) the
// statement transaction, when the program has one.
int endStatementTransaction(Program* p, int operation);

// Replaces the program's error message (formatted for the connection; null
// format clears it).
void setProgramError(Program* p, const char* format, ...);
// The connection's change count becomes n and its total grows by n.
void setChanges(Connection* c, int64_t n);

// Cursor slot index gets a fresh cursor with room for columns column-cache
// slots and, withTree, for the tree cursor (treeMemory); the storage lives
// in register registerCount - index, whose buffer a later run reuses. Any
// cursor already in the slot is freed. Null when memory runs out.
VmCursor* allocateCursor(Program* p, int index, int columns, int database, bool withTree = false);
// Frees what a cursor holds (its storage stays in its register).
void freeCursor(Program* p, VmCursor* cursor);

// Destroys the auxiliary data of instruction (every entry when instruction
// is negative), except entries whose argument index is at most 31 and has
// its bit set in keepMask.
void deleteAuxData(Program* p, int instruction, uint32_t keepMask);

}  // namespace korvex
