/*
 * Wraps the global allocator and records a failed request in mallocFailed, which finishApiCall
 * later turns into KORVEX_NOMEM and clears.
 */
#include "core/db_alloc.h"

#include <cstring>

#include "core/allocator.h"
#include "core/connection.h"

namespace korvex {

void noteMemoryFailure(Connection* c) {
  if (c) c->mallocFailed = true;
}

// A null result for a size of zero is not treated as a failure.
void* dbAlloc(Connection* c, int64_t n) {
  void* p = memAlloc(n);
  if (!p && n > 0) noteMemoryFailure(c);
  return p;
}

void* dbAllocZero(Connection* c, int64_t n) {
  void* p = dbAlloc(c, n);
  if (p) std::memset(p, 0, size_t(n));
  return p;
}

void* dbReallocOrKeep(Connection* c, void* p, int64_t n) {
  void* q = memRealloc(p, n);
  if (!q && n > 0) noteMemoryFailure(c);
  return q;
}

void* dbReallocOrFree(Connection* c, void* p, int64_t n) {
  void* q = dbReallocOrKeep(c, p, n);
  if (!q) memFree(p);
  return q;
}

void dbFree(Connection*, void* p) { memFree(p); }

int64_t dbAllocSize(Connection*, void* p) { return memSize(p); }

char* dbStrDup(Connection* c, const char* z) {
  if (!z) return nullptr;
  return dbStrNDup(c, z, int64_t(std::strlen(z)));
}

// Copies exactly n bytes without looking for a terminator, so z must have n readable bytes; zero
// bytes among them are kept.
char* dbStrNDup(Connection* c, const char* z, int64_t n) {
  if (!z) return nullptr;
  char* out = static_cast<char*>(dbAlloc(c, n + 1));
  if (out) {
    std::memcpy(out, z, size_t(n));
    out[n] = 0;
  }
  return out;
}

}  // namespace korvex
