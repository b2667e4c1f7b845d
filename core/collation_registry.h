// Collating sequences. Each name has three CollationDefs, one per text
// encoding (1 UTF-8, 2 UTF-16LE, 3 UTF-16BE), allocated together with the
// name; the connection's collation hash maps names to such triples.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;

using CollationCompare = int (*)(void* userArg, int lengthA, const void* a, int lengthB,
                                 const void* b);

struct CollationDef {
  char* name;
  uint8_t encoding;
  void* userArg;
  CollationCompare compare;  // null: not defined for this encoding
  void (*destructor)(void* userArg);
};

// The entry of name for encoding (1..3). With create, a missing name gets a
// new zeroed triple (a failed insertion marks the connection out of memory).
// A null name gives the connection's default collation.
CollationDef* findCollation(Connection* c, uint8_t encoding, const char* name, bool create);

// Frees every collation triple of the connection, calling destructors.
void clearCollations(Connection* c);

// The built-in comparisons.
int compareBinary(void*, int lengthA, const void* a, int lengthB, const void* b);
int compareNoCaseCollation(void*, int lengthA, const void* a, int lengthB, const void* b);
int compareRtrim(void*, int lengthA, const void* a, int lengthB, const void* b);

}  // namespace korvex
