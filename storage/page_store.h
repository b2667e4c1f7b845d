// The page store: the replaceable layer below the generic page cache that
// owns page memory.
//
// The generic cache (page_cache.h) reaches a store only through the table of
// eleven operations in PageStoreMethods, held process-wide. The default
// store keeps its slots in a hash table keyed by page number, recycles
// unreferenced (unpinned) slots in least-recently-used order and shares a
// page budget among the stores of one PageStoreGroup. With core mutexes on
// (the default) every store has a group of its own, so connections never
// contend; otherwise all stores share one process-wide group.
//
// A slot is one allocation holding the page content, the store's header and
// the caller's extra bytes. The first 8 extra bytes are zeroed whenever a
// slot is (re)assigned to a key: that is how the caller learns that the slot
// holds nothing it initialised.
//
// Memory: no store operation allocates while its group mutex is held, so
// the allocator's soft-limit hook (pageStoreReleaseMemory) may enter any
// group's mutex from any thread without deadlock.
#pragma once

#include <cstdint>

namespace korvex {

// The part of a slot the generic layer reads.
struct StorePage {
  void* content;  // page-size bytes
  void* extra;    // extra-size bytes; the first 8 zeroed on assignment
};

// An opaque store created by xCreate.
struct PageStoreInstance;

// Create modes of xFetch.
constexpr int StoreFetchLookup = 0;  // never create
constexpr int StoreFetchCheap = 1;   // create only when that costs no memory growth
constexpr int StoreFetchForce = 2;   // create even if memory must be allocated

struct PageStoreMethods {
  int version;  // 1
  void* arg;
  int (*xInit)(void* arg);
  void (*xShutdown)(void* arg);
  // Null when memory ran out. extraSize includes the generic layer's own
  // header; both sizes are multiples of 8.
  PageStoreInstance* (*xCreate)(int pageSize, int extraSize, bool purgeable);
  // The configured maximum number of pages (purgeable stores only).
  void (*xSetSize)(PageStoreInstance* store, int64_t pages);
  int (*xPageCount)(PageStoreInstance* store);
  // The slot for key, pinned; null when absent (mode 0), refused (mode 1)
  // or memory ran out.
  StorePage* (*xFetch)(PageStoreInstance* store, uint32_t key, int createMode);
  // Makes a pinned slot recyclable, or frees it at once when discard is set
  // or the group is over budget.
  void (*xUnpin)(PageStoreInstance* store, StorePage* page, bool discard);
  // Gives a slot another key. No other slot may hold newKey.
  void (*xRekey)(PageStoreInstance* store, StorePage* page, uint32_t oldKey, uint32_t newKey);
  // Frees every slot with key >= limit.
  void (*xTruncate)(PageStoreInstance* store, uint32_t limit);
  void (*xDestroy)(PageStoreInstance* store);
  // Frees every unpinned slot.
  void (*xShrink)(PageStoreInstance* store);
};

// The default store's table.
const PageStoreMethods* defaultPageStoreMethods();

// Replaces the store table (copied; null restores the default). Only before
// pageCacheInitialize; KORVEX_MISUSE afterwards.
int configurePageStore(const PageStoreMethods* methods);
// The table in force.
const PageStoreMethods* pageStoreMethods();

// Process-wide set-up of the page-cache layer (idempotent, thread-safe):
// runs the store's xInit and registers the soft-heap-limit release hook.
int pageCacheInitialize();
void pageCacheShutdown();

// Frees unpinned slots of every default-store group until at least wanted
// bytes are released or none remain; returns the bytes released. This is
// the allocator's release hook.
int64_t pageStoreReleaseMemory(int64_t wanted);

// Observation of the default store (tests and statistics).
struct PageStoreStats {
  int slots;          // slots of this store
  int recyclable;     // of which unpinned
  int64_t maxPages;   // store maximum
  int64_t groupPages; // purgeable pages of its group
  int64_t groupMaxPinned;
  int buckets;
};
void pageStoreStats(PageStoreInstance* store, PageStoreStats* out);

}  // namespace korvex
