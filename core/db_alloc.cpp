/*
 * Wraps the global allocator so that a failed request is remembered in the connection's
 * mallocFailed flag. Allocation and resizing go through noteMemoryFailure, while the string copies
 * build on dbAlloc and inherit its marking. Formatted texts instead give the text builder the
 * address of the flag. Releasing and measuring a block ignore the connection, so a block may be
 * freed with a null one.
 */
#include "core/db_alloc.h"

#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "base/text_builder.h"
#include "core/connection.h"

namespace korvex {

void noteMemoryFailure(Connection* c) {
  if (c) c->mallocFailed = true;
}

void* dbAlloc(Connection* c, int64_t n) {
  void* p = memAlloc(n);
  // A null for a size of 0 or less is not a failure and leaves the flag alone.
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

// Copies exactly n bytes without looking for a terminator, so z must have n readable bytes; the
// extra byte holds the added zero.
char* dbStrNDup(Connection* c, const char* z, int64_t n) {
  if (!z) return nullptr;
  char* out = static_cast<char*>(dbAlloc(c, n + 1));
  if (out) {
    std::memcpy(out, z, size_t(n));
    out[n] = 0;
  }
  return out;
}

char* formatForConnectionV(Connection* c, const char* format, va_list ap) {
  char initial[70];
  TextBuilder b;
  // A maximum of at least 1 keeps the builder growable: the result must be
  // an allocation whatever the limit is.
  int maximum = c ? c->limits[LIMIT_LENGTH] : 1000000000;
  if (maximum < 1) maximum = 1;
  textBuilderInit(&b, c ? &c->mallocFailed : nullptr, initial, sizeof initial, maximum);
  formatText(&b, true, nullptr, format, ap);
  return textFinish(&b);
}

char* formatForConnection(Connection* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = formatForConnectionV(c, format, ap);
  va_end(ap);
  return z;
}

}  // namespace korvex
