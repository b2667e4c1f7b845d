// PageSet: a set of page numbers 1..N (N fixed at creation).
//
// Used by the page manager for "pages already journalled" in a transaction
// and per savepoint, so the test on every page write must be O(1) and the
// structure compact for huge databases. A set is a tree of 512-byte nodes:
// - a node covering at most 3968 values is a bitmap;
// - a larger node is first an open-addressing hash of 124 slots (slot =
//   (value - 1) mod 124, linear probing, 0 = empty) holding at most 62
//   values; adding one more splits it into 62 children, each covering
//   divisor = (size + 61) / 62 consecutive values, created on demand.
//
// set() is all-or-nothing: when a node cannot be allocated the result is
// KORVEX_NOMEM and the set is exactly as before (the page manager relies on
// this: a value that silently vanished would make a page be journalled
// twice).
#pragma once

#include <cstdint>

namespace korvex {

struct PageSet;

constexpr int kPageSetScratchBytes = 512;

// A set of 1..size, or null when memory ran out.
PageSet* pageSetCreate(uint32_t size);
void pageSetDestroy(PageSet* set);  // null allowed
uint32_t pageSetSize(const PageSet* set);

// Adds i (1 <= i <= size; other values are ignored). KORVEX_OK or
// KORVEX_NOMEM.
int pageSetSet(PageSet* set, uint32_t i);
// False for i = 0, i > size and a null set.
bool pageSetTest(const PageSet* set, uint32_t i);
// Removes i. scratch: kPageSetScratchBytes bytes; never allocates.
void pageSetClear(PageSet* set, uint32_t i, void* scratch);

}  // namespace korvex
