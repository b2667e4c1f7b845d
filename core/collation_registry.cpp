/*
 * Compares text by three built-in rules and keeps named comparison callbacks in a hash on the
 * connection. Lookup and registration share one path: findCollation returns the slot for a name
 * and encoding, and createCollation fills that slot after dealing with any definition already
 * there. Callers of findCollation may hold pointers into a triple, so a triple stays allocated
 * until clearCollations frees them all.
 */
#include "core/collation_registry.h"

#include <cstring>

#include "base/ctype.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"

namespace korvex {

// Bytes decide first and length breaks a tie, so a prefix sorts before the longer value: "ab"
// against "abc" gives 2 - 3 = -1.
int compareBinary(void*, int lengthA, const void* a, int lengthB, const void* b) {
  int n = lengthA < lengthB ? lengthA : lengthB;
  // With a zero common length memcmp is skipped, so an empty value may come with a null pointer.
  int r = n > 0 ? std::memcmp(a, b, size_t(n)) : 0;
  return r ? r : lengthA - lengthB;
}

int compareNoCaseCollation(void*, int lengthA, const void* a, int lengthB, const void* b) {
  int n = lengthA < lengthB ? lengthA : lengthB;
  int r = compareNoCaseN(static_cast<const char*>(a), static_cast<const char*>(b), n);
  return r ? r : lengthA - lengthB;
}

// Only the space character is trimmed, not tabs, and both lengths shrink before the byte
// comparison: "ab" with two trailing spaces equals "ab".
int compareRtrim(void* arg, int lengthA, const void* a, int lengthB, const void* b) {
  auto* x = static_cast<const char*>(a);
  auto* y = static_cast<const char*>(b);
  while (lengthA > 0 && x[lengthA - 1] == ' ') --lengthA;
  while (lengthB > 0 && y[lengthB - 1] == ' ') --lengthB;
  return compareBinary(arg, lengthA, a, lengthB, b);
}

CollationDef* findCollation(Connection* c, uint8_t encoding, const char* name, bool create) {
  // The default points at the UTF-8 entry of its triple, so encoding 2 lands one entry further on.
  if (!name) return c->defaultCollation ? c->defaultCollation - 1 + encoding : nullptr;
  auto* triple = static_cast<CollationDef*>(hashFind(&c->collations, name));
  if (!triple && create) {
    int64_t length = int64_t(std::strlen(name));
    // One block holds the three entries and then the name with its terminator, so a single dbFree
    // releases everything.
    triple = static_cast<CollationDef*>(dbAllocZero(c, 3 * int64_t(sizeof(CollationDef)) + length + 1));
    if (!triple) return nullptr;
    char* copy = reinterpret_cast<char*>(triple + 3);
    std::memcpy(copy, name, size_t(length) + 1);
    for (int i = 0; i < 3; ++i) {
      triple[i].name = copy;
      triple[i].encoding = uint8_t(ENC_UTF8 + i);
    }
    if (hashInsert(&c->collations, copy, triple) == triple) {
      // The table could not grow: the insertion failed.
      dbFree(c, triple);
      noteMemoryFailure(c);
      return nullptr;
    }
  }
  return triple ? &triple[encoding - 1] : nullptr;
}

// Destructors run per encoding, before the block holding their arguments goes. The default is
// nulled because it points into a freed triple.
void clearCollations(Connection* c) {
  for (HashElement* e = c->collations.first; e; e = e->next) {
    auto* triple = static_cast<CollationDef*>(e->data);
    for (int i = 0; i < 3; ++i) {
      if (triple[i].destructor) triple[i].destructor(triple[i].userArg);
    }
    dbFree(c, triple);
  }
  hashClear(&c->collations);
  c->defaultCollation = nullptr;
}

int createCollation(Connection* c, const char* name, int encoding, void* userArg,
                    CollationCompare compare, void (*release)(void*)) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  int rc = KORVEX_OK;
  int aligned = encoding & ENC_UTF16_ALIGNED;
  int base = encoding & ~ENC_UTF16_ALIGNED;
  // A bare ENC_UTF16_ALIGNED (8) strips to 0, which the range check below would reject, so it is
  // mapped here. A value of 10 splits into base 2 and aligned 8.
  if (encoding == ENC_UTF16 || encoding == ENC_UTF16_ALIGNED) base = ENC_UTF16LE;
  if (!name || base < ENC_UTF8 || base > ENC_UTF16BE) {
    rc = reportMisuse(__LINE__);
  } else {
    CollationDef* existing = findCollation(c, uint8_t(base), name, false);
    // A slot without a compare function is free to fill, even while statements run.
    if (existing && existing->compare) {
      if (c->activeStatements) {
        setError(c, KORVEX_BUSY,
                 "unable to delete/modify collation sequence due to active statements");
        rc = KORVEX_BUSY;
      } else {
        expireAllStatements(c);
        // Replacing a definition of the same encoding releases the old
        // user data; definitions for other encodings stay as they are.
        if ((existing->encoding & ~ENC_UTF16_ALIGNED) == base) {
          // Steps back to the first entry of the triple: for base 3 that is two entries.
          CollationDef* triple = existing - (base - 1);
          for (int i = 0; i < 3; ++i) {
            if (triple[i].encoding == existing->encoding) {
              if (triple[i].destructor) triple[i].destructor(triple[i].userArg);
              triple[i].compare = nullptr;
              triple[i].userArg = nullptr;
              triple[i].destructor = nullptr;
            }
          }
        }
      }
    }
    if (rc == KORVEX_OK) {
      CollationDef* def = findCollation(c, uint8_t(base), name, true);
      if (!def) {
        rc = KORVEX_NOMEM;
      } else {
        // The slot now holds userArg, and release runs on it when the definition is replaced or
        // the collations are cleared. A null compare leaves the name undefined for this encoding.
        def->compare = compare;
        def->userArg = userArg;
        def->destructor = release;
        def->encoding = uint8_t(base | aligned);
      }
    }
  }
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace korvex
