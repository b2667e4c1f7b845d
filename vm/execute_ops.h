// The instruction families: the bodies the execution loop (execute.cpp)
// calls instead of holding them inline, one section per family file
// (execute_<family>.cpp). vm/README.md states which cases stay inline.
//
// Conventions: a body returns KORVEX_OK to go on with the next
// instruction; an error code to take the loop's error exit (with the
// program's message set where the instruction has one of its own); or
// kExitNoMemory / kExitTooBig for the out-of-memory and too-big exits.
// A body that jumps reports it (a bool, or the new pc as "target - 1");
// one that switches frames changes p->ops and p->registers, and the loop
// reloads its copies. Internal to the machine.
#pragma once

#include <cstdint>

#include "base/result_codes.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

// The loop takes its out-of-memory or too-big exit for these.
constexpr int kExitNoMemory = -2;
constexpr int kExitTooBig = -3;
// The run ends now with the result the body stored (it halted the program,
// or saved pc so that a busy instruction runs again).
constexpr int kExitReturn = -4;

// ---- Arithmetic (execute_arithmetic.cpp)
// Add, Subtract, Multiply, Divide, Remainder in full: r[P3] = r[P2] op r[P1].
void arithmetic(uint8_t opcode, Value* a, Value* b, Value* out);
// ShiftLeft / ShiftRight: out = b shifted by a.
void shift(uint8_t opcode, Value* a, Value* b, Value* out);
// Concat: out = b || a.
int concatenate(Value* a, Value* b, Value* out, uint8_t encoding);
// And / Or in three-valued logic: out = a op b.
void logicalAndOr(uint8_t opcode, Value* a, Value* b, Value* out);
// MustBeInt's conversion: true when r is (now) an integer.
bool makeInteger(Value* r, uint8_t encoding);

// ---- Comparison (execute_compare.cpp)
// Eq, Ne, Lt, Le, Gt, Ge beyond two integers compared for a jump: left is
// r[P3], right r[P1]; NULLs by P5 (CMP_NULL_EQ, CMP_JUMP_IF_NULL), affinity
// and collation, then either r[P2] = the result (CMP_STORE_P2) or *jump.
int compareRegisters(const Instruction* in, Value* right, Value* left, Value* regs,
                     uint8_t encoding, bool* jump);
// Compare: the result of comparing two register vectors.
int compareVectors(Program* p, const Instruction* in, const int32_t* permutation, int* result);

// ---- Functions (execute_function.cpp)
// Function, AggStep, AggFinal at address pc.
int callFunction(Program* p, int pc, int64_t* lastRowid);
int stepAggregate(Program* p, int pc);
int finishAggregate(Program* p, int pc);

// ---- Control (execute_control.cpp)
// Init with a trace hook: reports the statement's text (parameters
// expanded) unless the statement runs again after a recompilation.
void traceStatementStart(Program* p, const Instruction* in);
// ResultRow after the progress check: the immediate foreign-key check, the
// statement transaction's release, and the row's values made stable for the
// caller; sets p->resultRow.
int execResultRow(Program* p, const Instruction* in);
// Halt with code 0 inside a sub-program: back to the caller's frame; returns
// the pc to continue from (target - 1).
int returnFromFrame(Program* p, const Instruction* in);
// Halt of the main program at pc: its message and log line, then
// haltProgram. Returns what the run returns: KORVEX_DONE, KORVEX_ERROR or
// KORVEX_BUSY.
int execHalt(Program* p, const Instruction* in, int pc);
// MemMax: the outermost frame's r[P1] becomes the larger of it and r[P2].
void execMemMax(Program* p, const Instruction* in);
// String8's one-time rewrite into String.
int rewriteString8(Program* p, Instruction* in, Value* out);

// ---- Shared by the storage families (execute_cursor.cpp)
// A storage result as a body's result: out of memory takes its exit.
inline int storageResult(int rc) { return rc == KORVEX_NOMEM ? kExitNoMemory : rc; }
// The B-tree of database db, or null with the program's message set.
BtreeFile* databaseTree(Program* p, int db);
// KORVEX_OK when the cursor is on a tree, else KORVEX_INTERNAL with the
// program's message set.
int requireTree(Program* p, const VmCursor* cursor);
// Cursor P1 of the instruction, or null with the program's message set
// (a hand-assembled program naming a cursor it never opened).
VmCursor* openCursorOf(Program* p, const Instruction* in);
// A fresh cursor in slot P1 with room for `columns` cached columns (any
// cursor there is closed). Null with *rc set: KORVEX_INTERNAL for a slot
// the program does not have, kExitNoMemory.
VmCursor* newCursorAt(Program* p, const Instruction* in, int columns, int database, int* rc,
                      bool withTree = false);
// Before a cursor's row is read: a pending deferred seek is carried out (a
// missing row is corruption), and a tree cursor whose position was saved
// (another cursor changed the tree) is restored; a row that vanished
// leaves the cursor on a NULL row.
int settleCursor(VmCursor* cursor);
// The key of P4 registers from regs[first] for the cursor's index, with
// defaultResult; the registers' zero tails are expanded.
int registerKey(Program* p, VmCursor* cursor, int first, int count, int8_t defaultResult,
                UnpackedKey* key);

// ---- Cursors (execute_cursor.cpp)
// OpenRead, OpenWrite, ReopenIdx.
int execOpenTree(Program* p, const Instruction* in);
// OpenEphemeral, OpenAutoindex.
int execOpenEphemeral(Program* p, const Instruction* in);
// OpenPseudo, Close, NullRow.
int execOpenPseudo(Program* p, const Instruction* in);
void execClose(Program* p, const Instruction* in);
int execNullRow(Program* p, const Instruction* in);
// Rewind, Sort, SorterSort, Last: *jump when the table is empty.
int execRewind(Program* p, const Instruction* in, bool* jump);
int execLast(Program* p, const Instruction* in, bool* jump);
// Next, Prev (and their IfOpen forms), SorterNext: *jump when a row follows.
int execNext(Program* p, const Instruction* in, bool* jump);
// SeekLT, SeekLE, SeekGE, SeekGT: *jump when no row qualifies.
int execSeek(Program* p, const Instruction* in, bool* jump);
// Seek (deferred), NotExists.
int execDeferredSeek(Program* p, const Instruction* in);
int execNotExists(Program* p, const Instruction* in, bool* jump);
// Found, NotFound, NoConflict.
int execFound(Program* p, const Instruction* in, bool* jump);
// IdxLE, IdxGT, IdxLT, IdxGE.
int execIdxCompare(Program* p, const Instruction* in, bool* jump);
// Sequence, SequenceTest.
int execSequence(Program* p, const Instruction* in, bool* jump);

// ---- Rows and records (execute_record.cpp)
int execColumn(Program* p, const Instruction* in);
int execMakeRecord(Program* p, const Instruction* in);
int execCount(Program* p, const Instruction* in);
// Rowid, IdxRowid.
int execRowid(Program* p, const Instruction* in);
int execIdxRowid(Program* p, const Instruction* in);
// RowKey, RowData.
int execRowBytes(Program* p, const Instruction* in);
int execNewRowid(Program* p, const Instruction* in);
// Insert, InsertInt (*lastRowid is the loop's copy of the last row id).
int execInsert(Program* p, const Instruction* in, int64_t* lastRowid);
int execDelete(Program* p, const Instruction* in, int64_t* lastRowid);
// IdxInsert, SorterInsert.
int execIdxInsert(Program* p, const Instruction* in);
int execIdxDelete(Program* p, const Instruction* in);

// ---- Transactions (execute_transaction.cpp)
// Transaction, AutoCommit, Savepoint at address pc; kExitReturn with
// *result when the run ends there (busy, or the statement ended).
int execTransaction(Program* p, const Instruction* in, int pc, int* result);
int execAutoCommit(Program* p, const Instruction* in, int pc, int* result);
int execSavepoint(Program* p, const Instruction* in, int pc, int* result);
int execReadCookie(Program* p, const Instruction* in);
int execSetCookie(Program* p, const Instruction* in);
int execTableLock(Program* p, const Instruction* in);
int execCheckpoint(Program* p, const Instruction* in);
int execJournalMode(Program* p, const Instruction* in);
int execVacuum(Program* p, const Instruction* in);
int execIncrVacuum(Program* p, const Instruction* in, bool* jump);
// Pagecount, MaxPgcnt.
int execPageCount(Program* p, const Instruction* in);

// ---- The schema (execute_schema.cpp)
// CreateTable, CreateIndex.
int execCreateTree(Program* p, const Instruction* in);
int execDestroy(Program* p, const Instruction* in);
int execClear(Program* p, const Instruction* in);
int execParseSchema(Program* p, const Instruction* in);
int execLoadAnalysis(Program* p, const Instruction* in);
// DropTable, DropIndex, DropTrigger.
int execDropObject(Program* p, const Instruction* in);
int execIntegrityCheck(Program* p, const Instruction* in);

// ---- Virtual tables (execute_vtab.cpp)
int execVBegin(Program* p, const Instruction* in);
int execVCreate(Program* p, const Instruction* in);
int execVDestroy(Program* p, const Instruction* in);
int execVOpen(Program* p, const Instruction* in);
// VFilter: *jump when no row matches; VNext: *jump when a row follows.
int execVFilter(Program* p, const Instruction* in, bool* jump);
int execVColumn(Program* p, const Instruction* in);
int execVNext(Program* p, const Instruction* in, bool* jump);
int execVRename(Program* p, const Instruction* in);
int execVUpdate(Program* p, const Instruction* in, int64_t* lastRowid);

// ---- The sorter (execute_sorter.cpp)
int execSorterOpen(Program* p, const Instruction* in);
// SorterData, SorterCompare, ResetSorter.
int execSorterData(Program* p, const Instruction* in);
int execSorterCompare(Program* p, const Instruction* in, bool* jump);
int execResetSorter(Program* p, const Instruction* in);

}  // namespace korvex
