// The connection allocator: the engine allocator plus the connection's
// memory-failure flag. Every failure marks the connection (when one is
// given) so that the public operation in progress returns KORVEX_NOMEM.
// A null connection means the global allocator without any marking.
#pragma once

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

}  // namespace korvex
