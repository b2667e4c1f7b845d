// NameHash: a map from names to pointers, keys compared ignoring ASCII case.
//
// Keys are not copied: the caller keeps each key alive (normally inside the
// data it maps to). All elements sit on one doubly linked list (iterate from
// first); each bucket is a run of consecutive list elements.
//
// Buckets appear at the 10th element and the table is rehashed to twice the
// element count whenever the count exceeds twice the bucket count, but the
// bucket array never exceeds 1024 bytes (64 buckets) unless the table was
// given a larger limit (the schema catalogue's tables hold thousands of
// names); a rehash that would not change the bucket count, or whose
// allocation fails, is skipped.
// Elements and buckets come from the global allocator.
#pragma once

#include <cstdint>

namespace korvex {

struct HashElement {
  HashElement* next;
  HashElement* prev;
  void* data;
  const char* key;
};

struct HashBucket {
  int count;
  HashElement* chain;  // first element of this bucket's run
};

struct NameHash {
  uint32_t bucketCount;  // 0 while there is no bucket array
  uint32_t count;
  HashElement* first;
  HashBucket* buckets;
  uint32_t bucketLimit;  // most buckets; 0 means 64
};

// Zero-initialises the table (a zero-filled NameHash is also valid).
void hashInit(NameHash* h);
// The data stored under key, or null.
void* hashFind(const NameHash* h, const char* key);
// With data: stores it and returns the data it replaced (null for a new key);
// if a new element cannot be allocated the given data is returned (callers
// treat that as out of memory). With null data: removes the key and returns
// its old data.
void* hashInsert(NameHash* h, const char* key, void* data);
// Frees every element (not the data) and empties the table (its bucket
// limit stays).
void hashClear(NameHash* h);
// Lets the bucket array grow to limit buckets (a table that will hold many
// names and is searched often).
void hashSetBucketLimit(NameHash* h, uint32_t limit);

}  // namespace korvex
