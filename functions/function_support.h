// Helpers shared by the built-in SQL function implementations: reading
// arguments the way every function reads them, the length limit of the
// call, and result buffers checked against it.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex {

// The length limit of the call's connection (the default without one).
int callLengthLimit(FunctionContext* ctx);

// The UTF-8 text of an argument (numbers and blobs as text). Null for a
// NULL argument, and also when the conversion ran out of memory, in which
// case the out-of-memory error has been reported.
const char* textArgument(FunctionContext* ctx, Value* v);

// The bytes of a blob (or, for other kinds, of the text form). Never null
// for a non-NULL argument unless memory ran out (then reported); an empty
// blob gives a pointer to an empty string.
const uint8_t* blobArgument(FunctionContext* ctx, Value* v);

// The byte length of an argument as its datatype reads: a blob's bytes
// (zero tail included), text's UTF-8 bytes, a number's text length; 0 for
// NULL. Call after textArgument/blobArgument when both are needed.
int argumentBytes(Value* v);

// A buffer for a result of length bytes (one more is allocated for a
// terminator) from the connection's allocator: the length is checked
// against the limit first (too big), then the buffer allocated (out of
// memory); null with the error reported. Hand it to the output with
// VALUE_DYNAMIC.
char* resultBuffer(FunctionContext* ctx, int64_t length);

}  // namespace korvex
