// The connection allocator: the engine allocator plus the connection's
// memory-failure flag, and texts formatted for a connection. Every failure marks the connection (when one is
// given) so that the public operation in progress returns KORVEX_NOMEM.
// A null connection means the global allocator without any marking.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace korvex {

struct Connection;

void* dbAlloc(Connection* c, int64_t n);
void* dbAllocZero(Connection* c, int64_t n);
// Resizes; on failure returns null and keeps the old block (still owned by
// the caller).
void* dbReallocOrKeep(Connection* c, void* p, int64_t n);
// Resizes; on failure frees the old block and returns null.
void* dbReallocOrFree(Connection* c, void* p, int64_t n);
void dbFree(Connection* c, void* p);
int64_t dbAllocSize(Connection* c, void* p);
char* dbStrDup(Connection* c, const char* z);
char* dbStrNDup(Connection* c, const char* z, int64_t n);

// Marks the connection's memory-failure flag (null is ignored).
void noteMemoryFailure(Connection* c);

// A new text formatted by the formatting engine (base/format.h) from the
// connection's allocator, internal conversions allowed, at most the
// connection's LIMIT_LENGTH bytes (1000000000 without a connection). On
// memory failure: null and the connection's memory-failure flag is set.
char* formatForConnection(Connection* c, const char* format, ...);
char* formatForConnectionV(Connection* c, const char* format, va_list ap);

}  // namespace korvex
