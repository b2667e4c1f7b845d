// Read transactions: choosing and holding a read mark, finding the frame
// of a page in the snapshot, reading frames.
//
// A reader's snapshot is the index header it read; it holds the read mark
// whose value is at most that header's last frame, shared, for as long as
// the transaction lasts. A checkpoint never copies a frame beyond a mark
// that is held, and the log never restarts while any mark 1..4 is held, so
// every frame of the snapshot stays where the reader expects it.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/wal_internal.h"

namespace korvex {

int walOpenAbsentLog(WalLog* w) {
  int granted = 0;
  int rc = osOpen(w->vfs, w->name, w->log, OpenReadOnly | OpenWal, &granted);
  if (rc == KORVEX_OK) {
    w->logAbsent = false;
    return KORVEX_OK;
  }
  // Still absent: the log is empty.
  bool exists = true;
  if (osAccess(w->vfs, w->name, AccessRead, &exists) == KORVEX_OK && !exists) return KORVEX_OK;
  return rc;
}

int walTryBeginRead(WalLog* w, bool* changed, bool useLog, int attempt) {
  if (attempt > 5) {
    // Someone keeps changing the index under us: back off, and give up
    // after a hundred attempts rather than spin for ever.
    if (attempt > 100) return KORVEX_PROTOCOL;
    int delay = attempt >= 10 ? (attempt - 9) * (attempt - 9) * 39 : 1;
    osSleep(w->vfs, delay);
  }
  int rc = KORVEX_OK;
  if (!useLog) {
    rc = walReadIndexHeader(w, changed);
    if (rc == KORVEX_BUSY) {
      // The writer slot is busy while the header is bad: either a header
      // being written (try again) or a recovery in progress (slot 2).
      if (w->index.blockCount == 0 || !w->index.blocks[0]) {
        return kWalRetry;
      }
      rc = walLockShared(w, kWalRecoverLock);
      if (rc == KORVEX_OK) {
        walUnlockShared(w, kWalRecoverLock);
        return kWalRetry;
      }
      if (rc == KORVEX_BUSY) rc = KORVEX_BUSY_RECOVERY;
    }
    if (rc != KORVEX_OK) return rc;
  }

  volatile WalCheckpointInfo* info = walCheckpointInfo(w);
  if (!useLog && info->backfill == w->hdr.lastFrame) {
    // Everything logged is in the database: read it alone, under mark 0,
    // which keeps checkpoints from writing the database meanwhile.
    rc = walLockShared(w, walReadLock(0));
    walBarrier(w);
    if (rc == KORVEX_OK) {
      if (!walHeaderUnchanged(w)) {
        walUnlockShared(w, walReadLock(0));
        return kWalRetry;
      }
      w->readMark = 0;
      return KORVEX_OK;
    }
    if (rc != KORVEX_BUSY) return rc;
  }

  // The mark closest to (not beyond) the snapshot's last frame.
  uint32_t best = 0;
  int bestMark = 0;
  for (int i = 1; i < kWalReaders; ++i) {
    uint32_t mark = info->readMark[i];
    if (best <= mark && mark <= w->hdr.lastFrame) {
      best = mark;
      bestMark = i;
    }
  }
  if (!w->index.readOnly && (best < w->hdr.lastFrame || bestMark == 0)) {
    // Move a mark nobody holds up to the snapshot.
    for (int i = 1; i < kWalReaders; ++i) {
      rc = walLockExclusive(w, walReadLock(i), 1);
      if (rc == KORVEX_OK) {
        info->readMark[i] = w->hdr.lastFrame;
        best = w->hdr.lastFrame;
        bestMark = i;
        walUnlockExclusive(w, walReadLock(i), 1);
        break;
      }
      if (rc != KORVEX_BUSY) return rc;
    }
  }
  if (bestMark == 0) return rc == KORVEX_BUSY ? kWalRetry : KORVEX_READONLY_CANTLOCK;

  rc = walLockShared(w, walReadLock(bestMark));
  if (rc != KORVEX_OK) return rc == KORVEX_BUSY ? kWalRetry : rc;
  walBarrier(w);
  // Between choosing the mark and holding it, a checkpoint may have moved
  // it or a writer committed: then the snapshot is not protected.
  if (info->readMark[bestMark] != best || !walHeaderUnchanged(w)) {
    walUnlockShared(w, walReadLock(bestMark));
    return kWalRetry;
  }
  w->readMark = int16_t(bestMark);
  return KORVEX_OK;
}

int walBeginRead(WalLog* w, bool* changed) {
  *changed = false;
  int rc;
  if (w->privateIndex) {
    // Reading the database alone is only right while nobody logs.
    bool exists = false;
    rc = osAccess(w->vfs, w->name, AccessRead, &exists);
    if (rc != KORVEX_OK) return rc;
    if (exists) return reportCantOpen(__LINE__);
  }
  w->previous = w->hdr;
  w->rebuilt = false;
  int attempt = 0;
  do {
    rc = walTryBeginRead(w, changed, false, ++attempt);
  } while (rc == kWalRetry);
  if (rc == KORVEX_OK && w->logAbsent && w->readMark > 0 && w->hdr.lastFrame > 0) {
    // A read-only connection that found no log: one has appeared since.
    rc = walOpenAbsentLog(w);
    if (rc == KORVEX_OK && w->logAbsent) rc = reportCantOpen(__LINE__);
    if (rc != KORVEX_OK) walEndRead(w);
  }
  return rc;
}

void walEndRead(WalLog* w) {
  walEndWrite(w);
  if (w->readMark >= 0) {
    walUnlockShared(w, walReadLock(w->readMark));
    w->readMark = -1;
  }
}

bool walChangedPages(WalLog* w, uint32_t limit, int (*callback)(void* arg, uint32_t pgno),
                     void* arg) {
  const WalIndexHeader& before = w->previous;
  // Only a later state of the same log generation differs from the
  // previous snapshot in exactly the pages of the frames added since: a
  // restart, a rebuilt index or a connection that lost track (a checkpoint
  // forgets its header) may have changed anything.
  if (!before.initialised || w->rebuilt || std::memcmp(before.salt, w->hdr.salt, 8) != 0 ||
      before.lastFrame > w->hdr.lastFrame || before.pageSize != w->hdr.pageSize ||
      w->hdr.lastFrame - before.lastFrame > limit) {
    return false;
  }
  for (uint32_t f = before.lastFrame + 1; f <= w->hdr.lastFrame; ++f) {
    volatile uint32_t* block = nullptr;
    if (walIndexBlock(w, walBlockOfFrame(f), &block) != KORVEX_OK || !block) return false;
  }
  for (uint32_t f = before.lastFrame + 1; f <= w->hdr.lastFrame; ++f) {
    if (callback(arg, walFramePage(w, f)) != KORVEX_OK) return false;
  }
  return true;
}

int walFindFrame(WalLog* w, uint32_t pgno, uint32_t* frame) {
  *frame = 0;
  const uint32_t last = w->hdr.lastFrame;
  if (last == 0 || w->readMark == 0) return KORVEX_OK;
  // Newest block first; the first block that knows the page has its
  // newest frame.
  for (int k = walBlockOfFrame(last); k >= 0; --k) {
    volatile uint32_t* block = nullptr;
    int rc = walIndexBlock(w, k, &block);
    if (rc != KORVEX_OK) return rc;
    if (!block) return reportCorruption(__LINE__);
    volatile uint32_t* pages = walPageNumbers(block, k);
    volatile uint16_t* hash = walHashSlots(block);
    const uint32_t base = walBlockBase(k);
    // The index is shared with other processes: a slot naming an entry
    // the block does not have would read a hash slot as a page number.
    const uint32_t entries = walBlockEntries(k);
    uint32_t found = 0;
    uint32_t collide = kWalHashSlots;
    for (uint32_t slot = walHashSlot(pgno);; slot = walNextHashSlot(slot)) {
      uint32_t idx = hash[slot];
      if (idx == 0) break;
      if (idx > entries) return reportCorruption(__LINE__);
      uint32_t f = base + idx;
      if (f <= last && f > found && pages[idx - 1] == pgno) found = f;
      if (collide-- == 0) return reportCorruption(__LINE__);
    }
    if (found) {
      *frame = found;
      return KORVEX_OK;
    }
  }
  return KORVEX_OK;
}

int walReadFrame(WalLog* w, uint32_t frame, int bytes, uint8_t* out) {
  const uint32_t size = walDecodePageSize(w->hdr.pageSize);
  const int amount = bytes > int(size) ? int(size) : bytes;
  return osRead(w->log, out, amount, walFrameOffset(frame, size) + kWalFrameHeaderBytes);
}

uint32_t walDatabaseSize(WalLog* w) { return w->readMark >= 0 ? w->hdr.pages : 0; }

}  // namespace korvex
