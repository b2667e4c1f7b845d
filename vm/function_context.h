// FunctionContext: how an SQL function implementation (scalar step,
// aggregate step or finaliser) reports its result and errors, reaches its
// registration and keeps aggregate state. The calling instruction (or
// finalizeAggregate) builds one on the stack for each call and reads it
// afterwards.
//
// This header holds the record itself; the result and error setters, user
// data, the aggregate accumulator, auxiliary data, statement time and the
// call collation are operations on it that the machine layer provides.
#pragma once

#include <cstdint>

namespace korvex {

struct FunctionDef;
struct Program;
struct Value;

struct FunctionContext {
  Value* output;         // the result; NULL when the call starts
  FunctionDef* function; // the registration being called
  Value* accumulator;    // aggregates: the register holding the running state
  Program* program;      // the running program (null outside one)
  int32_t instruction;   // address of the calling instruction (-1 outside a program)
  int32_t errorCode;     // 0, or the result code the function reported
  uint8_t skipFlag;      // an aggregate step left the accumulator unchanged
  uint8_t errorOrAux;    // an error was reported or auxiliary data attached
};

}  // namespace korvex
