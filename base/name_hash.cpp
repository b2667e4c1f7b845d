#include "base/name_hash.h"

#include <cstring>

#include "base/allocator.h"
#include "base/ctype.h"

namespace korvex {
namespace {

// The bucket array never grows beyond 1024 bytes; past that, runs simply
// get longer.
constexpr uint32_t kMaxBuckets = 1024 / sizeof(HashBucket);

uint32_t nameHashValue(const char* key) {
  uint32_t h = 0;
  for (auto* z = reinterpret_cast<const uint8_t*>(key); *z; ++z) h = h ^ (h << 3) ^ foldCase(*z);
  return h;
}

// Links e in front of its bucket's run, or at the head of the list when the
// bucket is empty (or there are no buckets).
void linkElement(NameHash* h, HashBucket* bucket, HashElement* e) {
  HashElement* head = nullptr;
  if (bucket) {
    head = bucket->count ? bucket->chain : nullptr;
    bucket->count++;
    bucket->chain = e;
  }
  if (head) {
    e->next = head;
    e->prev = head->prev;
    if (head->prev) head->prev->next = e;
    else h->first = e;
    head->prev = e;
  } else {
    e->next = h->first;
    if (h->first) h->first->prev = e;
    e->prev = nullptr;
    h->first = e;
  }
}

// Redistributes the elements over about wanted buckets; true when it did.
// A failed allocation keeps the old buckets; so does a size that would not
// change the count (rehashing to the same count would make every insert
// past the cap quadratic).
bool rehash(NameHash* h, uint32_t wanted) {
  const uint32_t limit = h->bucketLimit ? h->bucketLimit : kMaxBuckets;
  if (wanted > limit) wanted = limit;
  if (wanted == h->bucketCount) return false;
  auto* buckets = static_cast<HashBucket*>(memAlloc(int64_t(wanted) * int64_t(sizeof(HashBucket))));
  if (!buckets) return false;
  memFree(h->buckets);
  // Use all the space the allocator actually gave.
  uint32_t count = uint32_t(memSize(buckets) / int64_t(sizeof(HashBucket)));
  if (count > limit) count = limit;
  h->buckets = buckets;
  h->bucketCount = count;
  std::memset(buckets, 0, size_t(count) * sizeof(HashBucket));
  HashElement* e = h->first;
  h->first = nullptr;
  while (e) {
    HashElement* next = e->next;
    linkElement(h, &buckets[nameHashValue(e->key) % count], e);
    e = next;
  }
  return true;
}

HashElement* findElement(const NameHash* h, const char* key, uint32_t* bucketIndex) {
  HashElement* e;
  uint32_t n;
  if (h->buckets) {
    uint32_t i = nameHashValue(key) % h->bucketCount;
    *bucketIndex = i;
    e = h->buckets[i].chain;
    n = uint32_t(h->buckets[i].count);
  } else {
    *bucketIndex = 0;
    e = h->first;
    n = h->count;
  }
  for (; n > 0 && e; --n, e = e->next) {
    if (compareNoCase(e->key, key) == 0) return e;
  }
  return nullptr;
}

void removeElement(NameHash* h, HashElement* e, uint32_t bucketIndex) {
  if (e->prev) e->prev->next = e->next;
  else h->first = e->next;
  if (e->next) e->next->prev = e->prev;
  if (h->buckets) {
    HashBucket* bucket = &h->buckets[bucketIndex];
    if (bucket->chain == e) bucket->chain = e->next;
    bucket->count--;
  }
  memFree(e);
  h->count--;
  if (h->count == 0) hashClear(h);
}

}  // namespace

void hashInit(NameHash* h) {
  h->bucketCount = 0;
  h->count = 0;
  h->first = nullptr;
  h->buckets = nullptr;
  h->bucketLimit = 0;
}

void hashSetBucketLimit(NameHash* h, uint32_t limit) { h->bucketLimit = limit; }

void* hashFind(const NameHash* h, const char* key) {
  uint32_t i;
  HashElement* e = findElement(h, key, &i);
  return e ? e->data : nullptr;
}

void* hashInsert(NameHash* h, const char* key, void* data) {
  uint32_t i;
  HashElement* e = findElement(h, key, &i);
  if (e) {
    void* old = e->data;
    if (data) {
      e->data = data;
      e->key = key;
    } else {
      removeElement(h, e, i);
    }
    return old;
  }
  if (!data) return nullptr;
  auto* fresh = static_cast<HashElement*>(memAlloc(sizeof(HashElement)));
  if (!fresh) return data;
  fresh->key = key;
  fresh->data = data;
  h->count++;
  if (h->count >= 10 && h->count > 2 * h->bucketCount && rehash(h, 2 * h->count)) {
    i = nameHashValue(key) % h->bucketCount;
  }
  linkElement(h, h->buckets ? &h->buckets[i] : nullptr, fresh);
  return nullptr;
}

void hashClear(NameHash* h) {
  HashElement* e = h->first;
  while (e) {
    HashElement* next = e->next;
    memFree(e);
    e = next;
  }
  memFree(h->buckets);
  const uint32_t limit = h->bucketLimit;
  hashInit(h);
  h->bucketLimit = limit;
}

}  // namespace korvex
