// PageSet: bitmap / hash / split tree of 512-byte nodes.
#include "storage/page_set.h"

#include <cstring>

#include "base/allocator.h"
#include "base/result_codes.h"

namespace korvex {

namespace {
// Stores a set of integers in fixed-size nodes whose form follows from two fields: size decides
// whether the union is a bitmap, and divisor whether a larger node is a hash or an array of
// children. Adding, testing and clearing walk down the same way, making the value relative to the
// child at each level until they reach a bitmap or hash node. Apart from creation, only adding
// allocates, and a hash that overflows becomes a split node in place, so pointers to it stay
// valid.
constexpr int kUnionBytes = 512 - 16;
constexpr uint32_t kBitmapBits = kUnionBytes * 8;  // 3968
constexpr int kHashSlots = kUnionBytes / 4;        // 124
constexpr uint32_t kMaxHashed = kHashSlots / 2;    // 62
constexpr int kChildren = kUnionBytes / int(sizeof(void*));
}  // namespace

struct PageSet {
  uint32_t size;     // values 1..size
  uint32_t count;    // values in the hash
  uint32_t divisor;  // values per child once split, else 0
  uint32_t unused;
  union {
    uint8_t bitmap[kUnionBytes];
    uint32_t hash[kHashSlots];
    PageSet* children[kChildren];
  } u;
};
static_assert(sizeof(PageSet) == 512, "one node is 512 bytes");

namespace {

bool isBitmap(const PageSet* p) { return p->size <= kBitmapBits; }

// Expects a value that is not yet in the hash and a free slot; it checks neither, and on a full
// table the loop would not end.
void hashPut(PageSet* p, uint32_t value) {
  uint32_t h = (value - 1) % kHashSlots;
  while (p->u.hash[h]) h = (h + 1) % kHashSlots;
  p->u.hash[h] = value;
  p->count++;
}

int insert(PageSet* p, uint32_t value);

// Turns a full hash node into a split node holding the same values plus
// `value`. Built on a fresh node first so a failure changes nothing.
int split(PageSet* p, uint32_t value) {
  PageSet* fresh = pageSetCreate(p->size);
  if (!fresh) return KORVEX_NOMEM;
  // Rounded up so that the children cover the whole range: size 5000 with 62 children gives 81,
  // and 62 * 81 = 5022, while 80 would reach only 4960. Until it is set, insert would treat fresh
  // as a hash.
  fresh->divisor = (p->size + kChildren - 1) / kChildren;
  int rc = KORVEX_OK;
  for (int i = 0; i < kHashSlots && rc == KORVEX_OK; ++i) {
    if (p->u.hash[i]) rc = insert(fresh, p->u.hash[i]);
  }
  // If all 63 values fall into one child that is itself a hash, this call splits that child in
  // turn; the recursion ends because each level covers a smaller range.
  if (rc == KORVEX_OK) rc = insert(fresh, value);
  if (rc != KORVEX_OK) {
    pageSetDestroy(fresh);
    return rc;
  }
  // The children now belong to p, so only the node itself is freed.
  std::memcpy(p, fresh, sizeof(PageSet));
  memFree(fresh);
  return KORVEX_OK;
}

int insert(PageSet* p, uint32_t value) {
  uint32_t i = value - 1;
  while (!isBitmap(p) && p->divisor) {
    // With divisor 81, value 200 has i = 199: child 2, remainder 37, and there byte 4, bit 5 of
    // the bitmap.
    uint32_t bin = i / p->divisor;
    i %= p->divisor;
    if (!p->u.children[bin]) {
      PageSet* child = pageSetCreate(p->divisor);
      if (!child) return KORVEX_NOMEM;
      p->u.children[bin] = child;
    }
    p = p->u.children[bin];
  }
  if (isBitmap(p)) {
    p->u.bitmap[i / 8] = uint8_t(p->u.bitmap[i / 8] | (1u << (i & 7)));
    return KORVEX_OK;
  }
  uint32_t local = i + 1;
  uint32_t h = i % kHashSlots;
  // At most 62 of the 124 slots are in use, so the probe always meets an empty one.
  while (p->u.hash[h]) {
    if (p->u.hash[h] == local) return KORVEX_OK;
    h = (h + 1) % kHashSlots;
  }
  if (p->count < kMaxHashed) {
    p->u.hash[h] = local;
    p->count++;
    return KORVEX_OK;
  }
  return split(p, local);
}

}  // namespace

PageSet* pageSetCreate(uint32_t size) {
  auto* p = static_cast<PageSet*>(memAllocZero(sizeof(PageSet)));
  if (p) p->size = size;
  return p;
}

void pageSetDestroy(PageSet* p) {
  if (!p) return;
  if (!isBitmap(p) && p->divisor) {
    for (int i = 0; i < kChildren; ++i) pageSetDestroy(p->u.children[i]);
  }
  memFree(p);
}

uint32_t pageSetSize(const PageSet* p) { return p ? p->size : 0; }

int pageSetSet(PageSet* p, uint32_t i) {
  if (!p || i == 0 || i > p->size) return KORVEX_OK;
  return insert(p, i);
}

bool pageSetTest(const PageSet* p, uint32_t value) {
  if (!p || value == 0 || value > p->size) return false;
  uint32_t i = value - 1;
  while (!isBitmap(p) && p->divisor) {
    uint32_t bin = i / p->divisor;
    i %= p->divisor;
    p = p->u.children[bin];
    if (!p) return false;
  }
  if (isBitmap(p)) return (p->u.bitmap[i / 8] >> (i & 7)) & 1;
  uint32_t local = i + 1;
  uint32_t h = i % kHashSlots;
  while (p->u.hash[h]) {
    if (p->u.hash[h] == local) return true;
    h = (h + 1) % kHashSlots;
  }
  return false;
}

void pageSetClear(PageSet* p, uint32_t value, void* scratch) {
  if (!p || value == 0 || value > p->size) return;
  uint32_t i = value - 1;
  while (!isBitmap(p) && p->divisor) {
    uint32_t bin = i / p->divisor;
    i %= p->divisor;
    p = p->u.children[bin];
    // A child that was never created holds nothing. Children emptied by clearing are kept until
    // the set is destroyed.
    if (!p) return;
  }
  if (isBitmap(p)) {
    p->u.bitmap[i / 8] = uint8_t(p->u.bitmap[i / 8] & ~(1u << (i & 7)));
    return;
  }
  // Rebuild the hash from the remaining values so probe chains stay whole.
  auto* old = static_cast<uint32_t*>(scratch);
  std::memcpy(old, p->u.hash, sizeof(p->u.hash));
  std::memset(p->u.hash, 0, sizeof(p->u.hash));
  p->count = 0;
  for (int k = 0; k < kHashSlots; ++k) {
    if (old[k] && old[k] != i + 1) hashPut(p, old[k]);
  }
}

}  // namespace korvex
