// The out-of-line bodies of the execution loop's heavier instructions
// (shared by the loop only). Each returns KORVEX_OK, an error code (the
// program's message set where the instruction has one of its own), or one
// of the exit sentinels below.
#pragma once

#include <cstdint>

#include "vm/program.h"

namespace korvex {

// The loop takes its out-of-memory or too-big exit for these.
constexpr int kExitNoMemory = -2;
constexpr int kExitTooBig = -3;

// Add, Subtract, Multiply, Divide, Remainder in full: r[P3] = r[P2] op r[P1].
void arithmetic(uint8_t opcode, Value* a, Value* b, Value* out);
// ShiftLeft / ShiftRight: out = b shifted by a.
void shift(uint8_t opcode, Value* a, Value* b, Value* out);
// Concat: out = b || a.
int concatenate(Value* a, Value* b, Value* out, uint8_t encoding);
// The general comparison of Eq..Ge with affinity (p5) and collation: sets
// *result (compareValues of left and right) and restores both operands'
// type bits. Neither operand is NULL.
int compareWithAffinity(const Instruction* in, Value* right, Value* left, uint8_t encoding,
                        int* result);
// Compare: the result of comparing two register vectors.
int compareVectors(Program* p, const Instruction* in, const int32_t* permutation, int* result);
// Function, AggStep, AggFinal at address pc.
int callFunction(Program* p, int pc, int64_t* lastRowid);
int stepAggregate(Program* p, int pc);
int finishAggregate(Program* p, int pc);
// MustBeInt's conversion: true when r is (now) an integer.
bool makeInteger(Value* r, uint8_t encoding);
// The message of a Halt with a non-zero code.
void setHaltMessage(Program* p, const Instruction* in);
// String8's one-time rewrite into String.
int rewriteString8(Program* p, Instruction* in, Value* out);

}  // namespace korvex
