// FunctionContext: how an SQL function implementation (scalar step,
// aggregate step or finaliser) reports its result and errors, reaches its
// registration and keeps aggregate state. The calling instruction (or
// finalizeAggregate) builds one on the stack for each call and reads it
// afterwards; a function never returns a status.
//
// After a scalar call the Function instruction looks at errorCode and the
// auxiliary data only when errorOrAux is set: a non-zero errorCode turns the
// output's text into the statement's error message and the code into its
// result; auxiliary data of the call is then destroyed except for arguments
// 0..31 whose bit is set in the instruction's constant-argument mask, so
// data derived from a constant argument survives to the next row. Every
// remaining entry is destroyed when the statement is reset or finalized.
#pragma once

#include <cstdint>

#include "vm/value.h"

namespace korvex {

struct CollationDef;
struct Connection;
struct FunctionDef;
struct Program;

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

// ---- Results. Each first releases what the output held.
void resultNull(FunctionContext* ctx);
void resultInt(FunctionContext* ctx, int32_t value);
void resultInt64(FunctionContext* ctx, int64_t value);
// A NaN gives NULL.
void resultReal(FunctionContext* ctx, double value);
// Text and blobs: n < 0 means up to the terminator (UTF-16: a zero pair);
// ownership is VALUE_STATIC, VALUE_TRANSIENT (copied now), VALUE_DYNAMIC
// (engine-allocated bytes adopted) or a destructor. A length over the
// connection's LIMIT_LENGTH becomes resultErrorTooBig.
void resultText(FunctionContext* ctx, const char* text, int64_t n, ValueDestructor ownership);
void resultText16(FunctionContext* ctx, const void* text, int64_t n,
                  ValueDestructor ownership);  // machine order (little-endian)
void resultText16be(FunctionContext* ctx, const void* text, int64_t n,
                    ValueDestructor ownership);
void resultText16le(FunctionContext* ctx, const void* text, int64_t n,
                    ValueDestructor ownership);
void resultBlob(FunctionContext* ctx, const void* data, int64_t n, ValueDestructor ownership);
// A blob of max(n, 0) zero bytes (not materialised).
void resultZeroBlob(FunctionContext* ctx, int64_t n);
// A copy of value (the output owns its bytes).
void resultValue(FunctionContext* ctx, const Value* value);

// ---- Errors.
// Error code 1 with the message (n < 0: up to its terminator), copied.
void resultError(FunctionContext* ctx, const char* message, int n);
void resultError16(FunctionContext* ctx, const void* message, int n);
// Sets the code; a still-NULL output becomes the code's fixed message.
void resultErrorCode(FunctionContext* ctx, int code);
// KORVEX_TOOBIG with "string or blob too big".
void resultErrorTooBig(FunctionContext* ctx);
// KORVEX_NOMEM, output NULL, and the connection's memory-failure flag set.
void resultErrorNoMem(FunctionContext* ctx);

// ---- The registration and the connection.
void* userData(FunctionContext* ctx);
Connection* contextConnection(FunctionContext* ctx);

// ---- Aggregates.
// The running state of an aggregate: when the accumulator register already
// holds one, its buffer; otherwise, for n > 0, a fresh zero-filled buffer of
// at least n bytes recorded with this function (so finalizeAggregate calls
// its finaliser); for n <= 0 (a finaliser asking on empty input) the
// register becomes NULL and the answer is null. Null when memory runs out.
void* aggregateContext(FunctionContext* ctx, int n);

// ---- Auxiliary data attached to argument `argument` of this call site.
void* getAuxData(FunctionContext* ctx, int argument);
// Attaches data (destructor may be null). A negative argument, a call
// outside a program, or an entry that cannot be allocated calls the
// destructor on data at once. Replacing an entry calls the old destructor
// on the old data first, unless the data is the same pointer.
void setAuxData(FunctionContext* ctx, int argument, void* data, void (*destructor)(void*));

// ---- Statement time: the current instant in Julian-day milliseconds, read
// from the connection's VFS once per run of the statement and reused until
// it is reset. 0 when the clock cannot be read (callers treat a value not
// above 0 as a failure).
int64_t statementTime(FunctionContext* ctx);

// ---- The collation of the call (functions registered with
// FUNC_NEEDS_COLLATION): the CollationDef of the CollSeq instruction right
// before the call, or null (binary) when there is none.
CollationDef* callCollation(FunctionContext* ctx);

}  // namespace korvex
