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

#include "vm/program.h"

namespace korvex {

// The loop takes its out-of-memory or too-big exit for these.
constexpr int kExitNoMemory = -2;
constexpr int kExitTooBig = -3;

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

}  // namespace korvex
