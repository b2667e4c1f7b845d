// The default page store: hashed slots, LRU recycling, group budgets.
#include "storage/page_store.h"

#include <atomic>
#include <cstring>

#include "base/allocator.h"
#include "base/config.h"
#include "base/mutex.h"
#include "base/result_codes.h"

namespace korvex {

// Keeps memory slots for pages, found by page number through a hash table per store and reused
// through one LRU list per group. A fetch takes a slot off the list and pins it, an unpin puts it
// back at the head, and slots are recycled or freed from the tail. The group's mutex guards the
// list, the tables and the budget figures; a fetch gives it up around allocations because the
// allocator may call the release hook. That hook walks the registry of groups under the registry
// mutex, which is taken before a group's mutex.
struct PageStore;

namespace {

struct StoredPage : StorePage {
  uint32_t key;
  // True exactly while the slot is off the LRU list; lruRemove and lruPushHead change both
  // together.
  bool pinned;
  StoredPage* hashNext;
  PageStore* owner;
  StoredPage* lruNext;  // towards the tail (older)
  StoredPage* lruPrev;  // towards the head (newer)
};

constexpr int kSlotHeader = int((sizeof(StoredPage) + 7) & ~size_t(7));
constexpr int kInitialBuckets = 256;
constexpr int kGroupMinPinnedSlack = 10;

}  // namespace

struct PageStoreGroup {
  Mutex* mutex;
  int64_t maxPages;      // sum of the purgeable stores' maxima
  int64_t minPages;      // sum of their minima
  // Recomputed as maxPages + 10 - minPages whenever either sum changes. Two stores of 100 pages
  // sharing a group give 200 + 10 - 20 = 190.
  int64_t maxPinned;
  int64_t currentPages;  // slots of purgeable stores
  StoredPage* lruHead;   // most recently unpinned
  StoredPage* lruTail;   // next to recycle
  PageStoreGroup* registryNext;
  PageStoreGroup* registryPrev;
  bool registered;
};

struct PageStore {
  PageStoreGroup* group;
  int pageSize;
  int extraSize;
  bool purgeable;
  bool ownsGroup;
  int64_t minPages;
  int64_t maxPages;
  // Cheap creation is refused once this many slots are pinned. It is 0 until storeSetSize runs, so
  // until then every cheap creation is refused.
  int64_t max90;
  // An upper bound on the keys present, not necessarily one in use: removing single slots does not
  // lower it. storeTruncate relies on no key lying above it.
  uint32_t maxKey;
  int recyclable;
  int slotCount;
  int bucketCount;
  StoredPage** buckets;
  PageStoreGroup ownGroup;
};

namespace {

PageStoreGroup gGlobalGroup;
bool gSeparateGroups = true;
// Registry of every default-store group, for the release hook.
PageStoreGroup* gRegistry = nullptr;
Mutex* gRegistryMutex = nullptr;

PageStoreMethods gMethods;
bool gMethodsSet = false;
std::atomic<bool> gInitialised{false};

PageStore* asStore(PageStoreInstance* s) { return reinterpret_cast<PageStore*>(s); }
StoredPage* asSlot(StorePage* p) { return static_cast<StoredPage*>(p); }

int64_t slotBytes(const PageStore* s) { return kSlotHeader + s->extraSize + s->pageSize; }

// The process heap is close to the soft limit: caches should recycle rather
// than grow. A sixteenth of the limit is kept free for everything else.
bool heapNearlyFull(int64_t wanted) {
  int64_t limit = softHeapLimit(-1);
  if (limit <= 0) return false;
  return memoryUsed() + wanted > limit - limit / 16;
}

void registerGroup(PageStoreGroup* g) {
  mutexEnter(gRegistryMutex);
  g->registryPrev = nullptr;
  g->registryNext = gRegistry;
  if (gRegistry) gRegistry->registryPrev = g;
  gRegistry = g;
  g->registered = true;
  mutexLeave(gRegistryMutex);
}

void unregisterGroup(PageStoreGroup* g) {
  mutexEnter(gRegistryMutex);
  if (g->registered) {
    if (g->registryPrev) g->registryPrev->registryNext = g->registryNext;
    else gRegistry = g->registryNext;
    if (g->registryNext) g->registryNext->registryPrev = g->registryPrev;
    g->registered = false;
  }
  mutexLeave(gRegistryMutex);
}

// Doubles as the act of pinning. The owner's recyclable count must fall with it, since storeFetch
// derives the number of pinned slots from that count. The slot must be on the list.
void lruRemove(PageStoreGroup* g, StoredPage* p) {
  if (p->lruPrev) p->lruPrev->lruNext = p->lruNext;
  else g->lruHead = p->lruNext;
  if (p->lruNext) p->lruNext->lruPrev = p->lruPrev;
  else g->lruTail = p->lruPrev;
  p->lruNext = p->lruPrev = nullptr;
  p->pinned = true;
  p->owner->recyclable--;
}

void lruPushHead(PageStoreGroup* g, StoredPage* p) {
  p->lruPrev = nullptr;
  p->lruNext = g->lruHead;
  if (g->lruHead) g->lruHead->lruPrev = p;
  else g->lruTail = p;
  g->lruHead = p;
  p->pinned = false;
  p->owner->recyclable++;
}

void hashRemove(PageStore* s, StoredPage* p) {
  // Expects p in the chain its key selects; the walk has no end test, so the key must not change
  // while the slot is linked.
  StoredPage** link = &s->buckets[p->key % uint32_t(s->bucketCount)];
  while (*link != p) link = &(*link)->hashNext;
  *link = p->hashNext;
  p->hashNext = nullptr;
}

void hashInsert(PageStore* s, StoredPage* p) {
  StoredPage** bucket = &s->buckets[p->key % uint32_t(s->bucketCount)];
  p->hashNext = *bucket;
  *bucket = p;
}

// Takes a slot out of its store entirely and frees its memory. The group
// mutex is held.
void removeSlot(StoredPage* p) {
  PageStore* s = p->owner;
  if (!p->pinned) lruRemove(s->group, p);
  hashRemove(s, p);
  s->slotCount--;
  if (s->purgeable) s->group->currentPages--;
  memFree(p);
}

// Stops when only pinned slots are left, so a group can stay over its maximum; storeUnpin then
// frees slots as they are released instead of listing them.
void enforceMaximum(PageStoreGroup* g) {
  while (g->currentPages > g->maxPages && g->lruTail) removeSlot(g->lruTail);
}

// Doubles the bucket array. The allocation happens with the group mutex
// released (see the header); a failure leaves the table as it is.
void growHash(PageStore* s) {
  PageStoreGroup* g = s->group;
  int newCount = s->bucketCount * 2;
  if (newCount < kInitialBuckets) newCount = kInitialBuckets;
  mutexLeave(g->mutex);
  auto* fresh = static_cast<StoredPage**>(memAllocZero(int64_t(newCount) * int64_t(sizeof(void*))));
  mutexEnter(g->mutex);
  if (!fresh) return;
  if (s->bucketCount >= newCount) {  // cannot happen with one owner; be safe
    memFree(fresh);
    return;
  }
  for (int i = 0; i < s->bucketCount; ++i) {
    StoredPage* p = s->buckets[i];
    while (p) {
      StoredPage* next = p->hashNext;
      StoredPage** bucket = &fresh[p->key % uint32_t(newCount)];
      p->hashNext = *bucket;
      *bucket = p;
      p = next;
    }
  }
  memFree(s->buckets);
  s->buckets = fresh;
  s->bucketCount = newCount;
}

// --- the eleven operations ---------------------------------------------------

int storeInit(void*) {
  std::memset(&gGlobalGroup, 0, sizeof(gGlobalGroup));
  gSeparateGroups = globalConfig().coreMutexes;
  gGlobalGroup.mutex = mutexAlloc(kMutexStaticLru);
  gGlobalGroup.maxPinned = kGroupMinPinnedSlack;
  gRegistryMutex = mutexAlloc(kMutexStaticLru);
  gRegistry = nullptr;
  if (!gSeparateGroups) registerGroup(&gGlobalGroup);
  return KORVEX_OK;
}

void storeShutdown(void*) {
  // Has to come before the memset, which would wipe the links and the registered flag.
  if (gGlobalGroup.registered) unregisterGroup(&gGlobalGroup);
  std::memset(&gGlobalGroup, 0, sizeof(gGlobalGroup));
}

PageStoreInstance* storeCreate(int pageSize, int extraSize, bool purgeable) {
  auto* s = static_cast<PageStore*>(memAllocZero(sizeof(PageStore)));
  if (!s) return nullptr;
  s->buckets = static_cast<StoredPage**>(memAllocZero(kInitialBuckets * int64_t(sizeof(void*))));
  if (!s->buckets) {
    memFree(s);
    return nullptr;
  }
  s->bucketCount = kInitialBuckets;
  if (gSeparateGroups) {
    s->ownsGroup = true;
    s->group = &s->ownGroup;
    if (globalConfig().coreMutexes) {
      s->ownGroup.mutex = mutexAlloc(kMutexFast);
      // Without its mutex the group could not be shared with the release
      // hook safely: treat it as the memory failure it is.
      if (!s->ownGroup.mutex) {
        memFree(s->buckets);
        memFree(s);
        return nullptr;
      }
    }
    s->ownGroup.maxPinned = kGroupMinPinnedSlack;
  } else {
    s->group = &gGlobalGroup;
  }
  s->pageSize = pageSize;
  s->extraSize = extraSize;
  s->purgeable = purgeable;
  PageStoreGroup* g = s->group;
  mutexEnter(g->mutex);
  if (purgeable) {
    s->minPages = 10;
    g->minPages += 10;
    g->maxPinned = g->maxPages + kGroupMinPinnedSlack - g->minPages;
  }
  mutexLeave(g->mutex);
  // Done last so that the release hook never finds a private group half set up; the shared group
  // was registered by storeInit.
  if (s->ownsGroup) registerGroup(g);
  return reinterpret_cast<PageStoreInstance*>(s);
}

void storeSetSize(PageStoreInstance* inst, int64_t pages) {
  PageStore* s = asStore(inst);
  if (!s->purgeable) return;
  if (pages < 0) pages = 0;
  PageStoreGroup* g = s->group;
  mutexEnter(g->mutex);
  // Only the difference is added, because the sum may include other stores. Going from 100 to 40
  // pages in a private group leaves maxPages 40, maxPinned 40 and max90 36.
  g->maxPages += pages - s->maxPages;
  g->maxPinned = g->maxPages + kGroupMinPinnedSlack - g->minPages;
  s->maxPages = pages;
  s->max90 = pages * 9 / 10;
  enforceMaximum(g);
  mutexLeave(g->mutex);
}

void storeShrink(PageStoreInstance* inst) {
  PageStore* s = asStore(inst);
  if (!s->purgeable) return;
  PageStoreGroup* g = s->group;
  mutexEnter(g->mutex);
  int64_t saved = g->maxPages;
  // A maximum of 0 makes enforceMaximum free unpinned slots, in a shared group also those of other
  // stores. The mutex is held until the old value is back, so no other thread acts on the 0.
  g->maxPages = 0;
  enforceMaximum(g);
  g->maxPages = saved;
  mutexLeave(g->mutex);
}

int storePageCount(PageStoreInstance* inst) {
  PageStore* s = asStore(inst);
  mutexEnter(s->group->mutex);
  int n = s->slotCount;
  mutexLeave(s->group->mutex);
  return n;
}

StorePage* storeFetch(PageStoreInstance* inst, uint32_t key, int mode) {
  PageStore* s = asStore(inst);
  PageStoreGroup* g = s->group;
  mutexEnter(g->mutex);
  StoredPage* p = s->buckets[key % uint32_t(s->bucketCount)];
  while (p && p->key != key) p = p->hashNext;
  // A hit is returned in each mode; the limits below apply only to creation. Taking the slot off
  // the list keeps it from being recycled while in use.
  if (p || mode == StoreFetchLookup) {
    if (p && !p->pinned) lruRemove(g, p);
    mutexLeave(g->mutex);
    return p;
  }
  int64_t need = slotBytes(s);
  if (mode == StoreFetchCheap) {
    int pinned = s->slotCount - s->recyclable;
    // With a maximum of 100 pages in a private group, maxPinned is 100 and max90 is 90, so
    // creation is refused from 90 pinned slots on. Near the heap limit it is also refused when
    // fewer slots are recyclable than pinned. StoreFetchForce skips these tests.
    if (pinned >= g->maxPinned || pinned >= s->max90 ||
        (heapNearlyFull(need) && s->recyclable < pinned)) {
      mutexLeave(g->mutex);
      return nullptr;
    }
  }
  // Growing releases the mutex, and the release hook may free the LRU tail meanwhile, so the tail
  // must be read only afterwards.
  if (s->slotCount >= s->bucketCount) growHash(s);

  // At a maximum of 100, recycling starts with 99 slots in the store. If nothing is unpinned, the
  // store allocates and may go past its maximum.
  if (s->purgeable && g->lruTail &&
      (s->slotCount + 1 >= s->maxPages || g->currentPages >= g->maxPages || heapNearlyFull(need))) {
    StoredPage* victim = g->lruTail;
    PageStore* other = victim->owner;
    lruRemove(g, victim);
    hashRemove(other, victim);
    other->slotCount--;
    if (other->pageSize + other->extraSize == s->pageSize + s->extraSize) {
      // Nothing changes if both stores are purgeable; if the old owner was not, 0 - 1 is
      // subtracted and the count rises by one.
      g->currentPages -= int64_t(other->purgeable) - int64_t(s->purgeable);
      p = victim;
    } else {
      if (other->purgeable) g->currentPages--;
      memFree(victim);
    }
  }
  if (!p) {
    // Allocate with the group mutex released (see the header).
    mutexLeave(g->mutex);
    void* block = memAlloc(need);
    mutexEnter(g->mutex);
    if (!block) {
      mutexLeave(g->mutex);
      return nullptr;
    }
    p = static_cast<StoredPage*>(block);
    if (s->purgeable) g->currentPages++;
  }
  char* base = reinterpret_cast<char*>(p);
  p->extra = base + kSlotHeader;
  p->content = base + kSlotHeader + s->extraSize;
  p->key = key;
  p->owner = s;
  p->pinned = true;
  p->lruNext = p->lruPrev = nullptr;
  std::memset(p->extra, 0, 8);
  hashInsert(s, p);
  s->slotCount++;
  if (key > s->maxKey) s->maxKey = key;
  mutexLeave(g->mutex);
  return p;
}

void storeUnpin(PageStoreInstance* inst, StorePage* page, bool discard) {
  PageStore* s = asStore(inst);
  PageStoreGroup* g = s->group;
  StoredPage* p = asSlot(page);
  mutexEnter(g->mutex);
  if (discard || g->currentPages > g->maxPages) {
    removeSlot(p);
  } else {
    lruPushHead(g, p);
  }
  mutexLeave(g->mutex);
}

void storeRekey(PageStoreInstance* inst, StorePage* page, uint32_t oldKey, uint32_t newKey) {
  PageStore* s = asStore(inst);
  StoredPage* p = asSlot(page);
  mutexEnter(s->group->mutex);
  // The old bucket is found from p->key, so unlinking has to come before the new key is stored.
  hashRemove(s, p);
  p->key = newKey;
  hashInsert(s, p);
  if (newKey > s->maxKey) s->maxKey = newKey;
  mutexLeave(s->group->mutex);
}

void storeTruncate(PageStoreInstance* inst, uint32_t limit) {
  PageStore* s = asStore(inst);
  mutexEnter(s->group->mutex);
  if (limit <= s->maxKey) {
    // Walk only the buckets of keys limit..maxKey when that is shorter than
    // the whole table.
    uint64_t span = uint64_t(s->maxKey) - limit + 1;
    // Consecutive keys fall into consecutive buckets: limit 300 and maxKey 310 with 256 buckets
    // give span 11 and first 44, so buckets 44 to 54 are walked. The index wraps at the end of the
    // table.
    int first = 0;
    int count = s->bucketCount;
    if (span < uint64_t(s->bucketCount)) {
      first = int(limit % uint32_t(s->bucketCount));
      count = int(span);
    }
    for (int i = 0; i < count; ++i) {
      StoredPage** link = &s->buckets[(first + i) % s->bucketCount];
      while (*link) {
        StoredPage* p = *link;
        // A visited bucket can also hold smaller keys, such as 44 next to 300, so each key is
        // tested. Pinned slots are freed too, so callers must no longer use them.
        if (p->key >= limit) {
          removeSlot(p);  // unlinks *link
        } else {
          link = &p->hashNext;
        }
      }
    }
    s->maxKey = limit ? limit - 1 : 0;
  }
  mutexLeave(s->group->mutex);
}

void storeDestroy(PageStoreInstance* inst) {
  PageStore* s = asStore(inst);
  PageStoreGroup* g = s->group;
  // Comes before the group mutex is taken, because the release hook locks the registry first and
  // the group second; the opposite order could deadlock. Afterwards the hook can no longer reach a
  // private group, whose memory is freed below.
  if (s->ownsGroup) unregisterGroup(g);
  mutexEnter(g->mutex);
  for (int i = 0; i < s->bucketCount; ++i) {
    while (s->buckets[i]) removeSlot(s->buckets[i]);
  }
  g->maxPages -= s->maxPages;
  g->minPages -= s->minPages;
  g->maxPinned = g->maxPages - g->minPages + kGroupMinPinnedSlack;
  enforceMaximum(g);
  mutexLeave(g->mutex);
  memFree(s->buckets);
  if (s->ownsGroup) mutexFree(s->ownGroup.mutex);
  memFree(s);
}

// Entries are matched by position, so their order must follow PageStoreMethods, where the shrink
// operation comes last.
const PageStoreMethods kDefaultMethods = {
    1,           nullptr,        storeInit,   storeShutdown,  storeCreate,  storeSetSize,
    storePageCount, storeFetch, storeUnpin, storeRekey,     storeTruncate, storeDestroy,
    storeShrink,
};

int64_t releaseHook(int64_t wanted) { return pageStoreReleaseMemory(wanted); }

}  // namespace

const PageStoreMethods* defaultPageStoreMethods() { return &kDefaultMethods; }

int configurePageStore(const PageStoreMethods* methods) {
  if (gInitialised.load()) return KORVEX_MISUSE;
  if (methods) {
    gMethods = *methods;
    gMethodsSet = true;
  } else {
    gMethodsSet = false;
  }
  return KORVEX_OK;
}

const PageStoreMethods* pageStoreMethods() { return gMethodsSet ? &gMethods : &kDefaultMethods; }

int pageCacheInitialize() {
  // The acquire load pairs with the release store below, so a thread that sees true also sees the
  // finished set-up. Others test again under the mutex. If xInit fails the flag stays false and a
  // later call tries again.
  if (gInitialised.load(std::memory_order_acquire)) return KORVEX_OK;
  mutexInit();
  Mutex* m = mutexAlloc(kMutexStaticMaster);
  mutexEnter(m);
  int rc = KORVEX_OK;
  if (!gInitialised.load()) {
    const PageStoreMethods* methods = pageStoreMethods();
    rc = methods->xInit ? methods->xInit(methods->arg) : KORVEX_OK;
    if (rc == KORVEX_OK) {
      // The default store's xInit prepared the registry even when another
      // store is configured through its own init: make sure it exists.
      if (methods != &kDefaultMethods) storeInit(nullptr);
      setMemoryReleaseHook(releaseHook);
      gInitialised.store(true, std::memory_order_release);
    }
  }
  mutexLeave(m);
  return rc;
}

void pageCacheShutdown() {
  Mutex* m = mutexAlloc(kMutexStaticMaster);
  mutexEnter(m);
  if (gInitialised.load()) {
    setMemoryReleaseHook(nullptr);
    const PageStoreMethods* methods = pageStoreMethods();
    if (methods->xShutdown) methods->xShutdown(methods->arg);
    if (methods != &kDefaultMethods) storeShutdown(nullptr);
    gInitialised.store(false);
  }
  mutexLeave(m);
}

int64_t pageStoreReleaseMemory(int64_t wanted) {
  if (!gInitialised.load(std::memory_order_acquire) || wanted <= 0) return 0;
  int64_t released = 0;
  // Held for the whole walk, so no group can leave the registry, and then be destroyed, while it
  // is visited.
  mutexEnter(gRegistryMutex);
  for (PageStoreGroup* g = gRegistry; g && released < wanted; g = g->registryNext) {
    mutexEnter(g->mutex);
    while (released < wanted && g->lruTail) {
      // The size has to be read before the slot is freed. Whole slots are released, so the result
      // can exceed wanted: asking for 10000 bytes from slots of 4400 frees three, 13200 bytes.
      released += memSize(g->lruTail);
      removeSlot(g->lruTail);
    }
    mutexLeave(g->mutex);
  }
  mutexLeave(gRegistryMutex);
  return released;
}

void pageStoreStats(PageStoreInstance* inst, PageStoreStats* out) {
  PageStore* s = asStore(inst);
  // One lock covers all the figures so that they agree with each other: slots - recyclable is the
  // number pinned at that moment.
  mutexEnter(s->group->mutex);
  out->slots = s->slotCount;
  out->recyclable = s->recyclable;
  out->maxPages = s->maxPages;
  out->groupPages = s->group->currentPages;
  out->groupMaxPinned = s->group->maxPinned;
  out->buckets = s->bucketCount;
  mutexLeave(s->group->mutex);
}

}  // namespace korvex
