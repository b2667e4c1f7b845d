// The WalIndex: mapping its blocks, the index header, the hash blocks that
// lead from a page number to its frames, and the lock slots.
//
// Frame n is entry n - base(k) of block k (1-based), where k is the block
// of n. An entry stores the page number in the block's page array and its
// own index in the first empty hash slot of the page's probe sequence.
// Entries are only ever added to the end of a probe sequence, and an undone
// tail removes the newest entries only, so a reader that probes while a
// writer appends finds every entry of its snapshot.
#include <cstddef>
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/wal_internal.h"

namespace korvex {

namespace {

constexpr int kCheckpointInfoOffset = 2 * int(sizeof(WalIndexHeader));  // 96

void zeroVolatile(volatile void* start, size_t bytes) {
  std::memset(const_cast<void*>(start), 0, bytes);
}

}  // namespace

int walIndexBlock(WalLog* w, int k, volatile uint32_t** out) {
  WalIndex* x = &w->index;
  *out = nullptr;
  if (k >= x->blockCount) {
    int count = k + 1;
    auto* grown = static_cast<volatile uint32_t**>(
        memRealloc(x->blocks, int64_t(count) * int64_t(sizeof(*x->blocks))));
    if (!grown) return KORVEX_NOMEM;
    for (int i = x->blockCount; i < count; ++i) grown[i] = nullptr;
    x->blocks = grown;
    x->blockCount = count;
  }
  if (!x->blocks[k]) {
    if (x->heap) {
      x->blocks[k] = static_cast<volatile uint32_t*>(memAllocZero(kWalBlockBytes));
      if (!x->blocks[k]) return KORVEX_NOMEM;
    } else {
      volatile void* p = nullptr;
      int rc = osShmMap(w->db, k, kWalBlockBytes, w->writeLock, &p);
      if (rc == KORVEX_READONLY) {
        x->readOnly = true;
        rc = KORVEX_OK;
      }
      if (rc != KORVEX_OK) return rc;
      x->blocks[k] = static_cast<volatile uint32_t*>(p);
    }
  }
  *out = x->blocks[k];
  return KORVEX_OK;
}

volatile WalIndexHeader* walSharedHeaders(WalLog* w) {
  return reinterpret_cast<volatile WalIndexHeader*>(w->index.blocks[0]);
}

volatile WalCheckpointInfo* walCheckpointInfo(WalLog* w) {
  auto* base = reinterpret_cast<volatile uint8_t*>(w->index.blocks[0]);
  return reinterpret_cast<volatile WalCheckpointInfo*>(base + kCheckpointInfoOffset);
}

bool walTryReadHeader(WalLog* w, bool* changed) {
  volatile WalIndexHeader* shared = walSharedHeaders(w);
  WalIndexHeader first;
  WalIndexHeader second;
  // A writer publishes the second copy, then the first: reading them in
  // the other order, two equal copies were not torn.
  std::memcpy(&first, const_cast<const WalIndexHeader*>(&shared[0]), sizeof(first));
  walBarrier(w);
  std::memcpy(&second, const_cast<const WalIndexHeader*>(&shared[1]), sizeof(second));
  if (std::memcmp(&first, &second, sizeof(first)) != 0 || !first.initialised) return false;
  uint32_t sum[2];
  walNativeChecksum(&first, int(offsetof(WalIndexHeader, checksum)), sum);
  if (sum[0] != first.checksum[0] || sum[1] != first.checksum[1]) return false;
  if (std::memcmp(&w->hdr, &first, sizeof(first)) != 0) {
    *changed = true;
    w->hdr = first;
    w->pageSize = walDecodePageSize(first.pageSize);
  }
  return true;
}

void walWriteHeader(WalLog* w) {
  volatile WalIndexHeader* shared = walSharedHeaders(w);
  w->hdr.initialised = 1;
  w->hdr.version = kWalIndexVersion;
  walNativeChecksum(&w->hdr, int(offsetof(WalIndexHeader, checksum)), w->hdr.checksum);
  std::memcpy(const_cast<WalIndexHeader*>(&shared[1]), &w->hdr, sizeof(w->hdr));
  walBarrier(w);
  std::memcpy(const_cast<WalIndexHeader*>(&shared[0]), &w->hdr, sizeof(w->hdr));
}

bool walHeaderUnchanged(WalLog* w) {
  return std::memcmp(const_cast<const WalIndexHeader*>(&walSharedHeaders(w)[0]), &w->hdr,
                     sizeof(w->hdr)) == 0;
}

int walIndexAppend(WalLog* w, uint32_t frame, uint32_t pgno) {
  if (w->index.readOnly) return KORVEX_READONLY;
  const int k = walBlockOfFrame(frame);
  volatile uint32_t* block = nullptr;
  int rc = walIndexBlock(w, k, &block);
  if (rc != KORVEX_OK) return rc;
  if (!block) return KORVEX_IOERR_SHMSIZE;
  volatile uint32_t* pages = walPageNumbers(block, k);
  volatile uint16_t* hash = walHashSlots(block);
  const uint32_t idx = frame - walBlockBase(k);
  if (idx == 1) {
    // A block starts afresh with its first frame.
    zeroVolatile(pages, size_t(reinterpret_cast<volatile uint8_t*>(hash + kWalHashSlots) -
                               reinterpret_cast<volatile uint8_t*>(pages)));
  }
  // Left by a writer that failed (or a crashed process) beyond the last
  // commit: drop that tail before reusing its entries.
  if (pages[idx - 1]) walCleanupHash(w);
  uint32_t slot = walHashSlot(pgno);
  for (uint32_t collide = idx; hash[slot]; slot = walNextHashSlot(slot)) {
    if (collide-- == 0) return reportCorruption(__LINE__);
  }
  pages[idx - 1] = pgno;
  hash[slot] = uint16_t(idx);
  return KORVEX_OK;
}

void walCleanupHash(WalLog* w) {
  const uint32_t last = w->hdr.lastFrame;
  if (last == 0) return;  // the next frame (1) clears block 0 anyway
  const int k = walBlockOfFrame(last);
  if (k >= w->index.blockCount || !w->index.blocks[k]) return;
  volatile uint32_t* block = w->index.blocks[k];
  volatile uint32_t* pages = walPageNumbers(block, k);
  volatile uint16_t* hash = walHashSlots(block);
  const uint32_t limit = last - walBlockBase(k);
  for (uint32_t i = 0; i < kWalHashSlots; ++i) {
    if (hash[i] > limit) hash[i] = 0;
  }
  zeroVolatile(pages + limit, size_t(walBlockEntries(k) - limit) * 4);
}

uint32_t walFramePage(WalLog* w, uint32_t frame) {
  const int k = walBlockOfFrame(frame);
  return walPageNumbers(w->index.blocks[k], k)[frame - walBlockBase(k) - 1];
}

void walIndexClose(WalLog* w, bool deleteFile) {
  WalIndex* x = &w->index;
  if (x->heap) {
    for (int i = 0; i < x->blockCount; ++i) memFree(const_cast<uint32_t*>(x->blocks[i]));
  } else {
    osShmUnmap(w->db, deleteFile);
  }
  memFree(x->blocks);
  x->blocks = nullptr;
  x->blockCount = 0;
}

// --- lock slots -------------------------------------------------------------------------

int walLockShared(WalLog* w, int slot) {
  if (w->lockMode != WalNormalLocks) return KORVEX_OK;
  return osShmLock(w->db, slot, 1, ShmLock | ShmShared);
}

void walUnlockShared(WalLog* w, int slot) {
  if (w->lockMode != WalNormalLocks) return;
  osShmLock(w->db, slot, 1, ShmUnlock | ShmShared);
}

int walLockExclusive(WalLog* w, int slot, int count) {
  if (w->lockMode != WalNormalLocks) return KORVEX_OK;
  return osShmLock(w->db, slot, count, ShmLock | ShmExclusive);
}

void walUnlockExclusive(WalLog* w, int slot, int count) {
  if (w->lockMode != WalNormalLocks) return;
  osShmLock(w->db, slot, count, ShmUnlock | ShmExclusive);
}

int walBusyLock(WalLog* w, int (*busy)(void*), void* busyArg, int slot, int count) {
  int rc;
  do {
    rc = walLockExclusive(w, slot, count);
  } while (rc == KORVEX_BUSY && busy && busy(busyArg));
  return rc;
}

void walBarrier(WalLog* w) {
  if (w->lockMode != WalHeapMemory) osShmBarrier(w->db);
}

}  // namespace korvex
