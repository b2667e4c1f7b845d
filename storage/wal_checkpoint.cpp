// Checkpoints: copying logged pages back into the database.
//
// Which frames may be copied: every frame up to a limit that no live
// reader's snapshot lies below. A reader at mark value m may still read
// database pages that frames beyond m change, so a held mark below the
// newest frame caps the limit at its value. A mark nobody holds is moved
// up to the limit (mark 1) or freed, each only while its own slot is held
// exclusively, so a mark in use is never touched.
//
// Order of durability: the log is synced before the database is written,
// and the database is synced before the backfill count says the whole log
// is in it (after which the log may restart and be overwritten).
#include <algorithm>
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/wal_internal.h"

namespace korvex {

namespace {

constexpr int kSyncMask = SyncFull | SyncDataOnly;

// The newest frame of each page in (from, to] whose page is within the
// database, in ascending page order: (page << 32 | frame) keys, sorted.
int listPages(WalLog* w, uint32_t from, uint32_t to, uint32_t maxPage, uint64_t** out, int* count) {
  *out = nullptr;
  *count = 0;
  auto* keys = static_cast<uint64_t*>(memAlloc(int64_t(to - from) * 8));
  if (!keys) return KORVEX_NOMEM;
  int n = 0;
  for (uint32_t f = from + 1; f <= to; ++f) {
    uint32_t pgno = walFramePage(w, f);
    if (pgno <= maxPage) keys[n++] = uint64_t(pgno) << 32 | f;
  }
  std::sort(keys, keys + n);
  // Keep the last (newest) frame of each run of one page.
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    if (i + 1 < n && keys[i + 1] >> 32 == keys[i] >> 32) continue;
    keys[kept++] = keys[i];
  }
  *out = keys;
  *count = kept;
  return KORVEX_OK;
}

// Writes the listed frames' pages into the database. Runs of consecutive
// pages go out in one write, and runs of consecutive frames come in with
// one read, so a large checkpoint costs few calls; without memory for the
// run buffers it goes page by page through `buffer`.
int copyPages(WalLog* w, const uint64_t* keys, int count, uint32_t pageSize, uint8_t* buffer) {
  constexpr int kRunBytes = 256 * 1024;
  const int frameBytes = int(pageSize) + kWalFrameHeaderBytes;
  int runPages = kRunBytes / int(pageSize);
  if (runPages < 1) runPages = 1;
  uint8_t* pagesBuffer = nullptr;
  uint8_t* framesBuffer = nullptr;
  if (runPages > 1 && count > 1) {
    pagesBuffer = static_cast<uint8_t*>(memAlloc(int64_t(runPages) * pageSize));
    framesBuffer = static_cast<uint8_t*>(memAlloc(int64_t(runPages) * frameBytes));
  }
  if (!pagesBuffer || !framesBuffer) {
    memFree(pagesBuffer);
    memFree(framesBuffer);
    pagesBuffer = buffer;
    framesBuffer = nullptr;
    runPages = 1;
  }
  auto pageOf = [&](int i) { return uint32_t(keys[i] >> 32); };
  auto frameOf = [&](int i) { return uint32_t(keys[i]); };
  int rc = KORVEX_OK;
  for (int i = 0; rc == KORVEX_OK && i < count;) {
    int n = 1;
    while (i + n < count && n < runPages && pageOf(i + n) == pageOf(i) + uint32_t(n)) ++n;
    for (int j = 0; rc == KORVEX_OK && j < n;) {
      int m = 1;
      while (framesBuffer && j + m < n && frameOf(i + j + m) == frameOf(i + j) + uint32_t(m)) ++m;
      const int64_t offset = walFrameOffset(frameOf(i + j), pageSize);
      if (m == 1) {
        rc = osRead(w->log, pagesBuffer + int64_t(j) * pageSize, int(pageSize),
                    offset + kWalFrameHeaderBytes);
      } else {
        rc = osRead(w->log, framesBuffer, m * frameBytes, offset);
        for (int k = 0; rc == KORVEX_OK && k < m; ++k) {
          std::memcpy(pagesBuffer + int64_t(j + k) * pageSize,
                      framesBuffer + int64_t(k) * frameBytes + kWalFrameHeaderBytes, pageSize);
        }
      }
      j += m;
    }
    if (rc == KORVEX_OK) {
      rc = osWrite(w->db, pagesBuffer, n * int(pageSize), int64_t(pageOf(i) - 1) * pageSize);
    }
    i += n;
  }
  if (pagesBuffer != buffer) memFree(pagesBuffer);
  memFree(framesBuffer);
  return rc;
}

// Copies frames after the backfill count up to the safe limit.
int copyBack(WalLog* w, int mode, int (*busy)(void*), void* busyArg, int syncFlags,
             uint8_t* buffer) {
  volatile WalCheckpointInfo* info = walCheckpointInfo(w);
  const uint32_t pageSize = walDecodePageSize(w->hdr.pageSize);
  int rc = KORVEX_OK;
  if (info->backfill < w->hdr.lastFrame) {
    uint32_t limit = w->hdr.lastFrame;
    const uint32_t pages = w->hdr.pages;
    for (int i = 1; i < kWalReaders; ++i) {
      uint32_t mark = info->readMark[i];
      if (mark >= limit) continue;
      rc = walBusyLock(w, busy, busyArg, walReadLock(i), 1);
      if (rc == KORVEX_OK) {
        // Nobody holds mark i: move it out of the way.
        info->readMark[i] = i == 1 ? limit : kReadMarkFree;
        walUnlockExclusive(w, walReadLock(i), 1);
      } else if (rc == KORVEX_BUSY) {
        // A live reader's snapshot ends at `mark`: copy no further.
        limit = mark;
        busy = nullptr;
      } else {
        return rc;
      }
    }
    if (info->backfill < limit &&
        (rc = walBusyLock(w, busy, busyArg, walReadLock(0), 1)) == KORVEX_OK) {
      // Mark 0 held exclusively: no reader reads the database alone now.
      const uint32_t backfill = info->backfill;
      if (syncFlags & kSyncMask) rc = osSync(w->log, syncFlags & kSyncMask);
      if (rc == KORVEX_OK) {
        int64_t wanted = int64_t(pages) * pageSize;
        int64_t size = 0;
        rc = osFileSize(w->db, &size);
        if (rc == KORVEX_OK && size < wanted) osFileControl(w->db, FileControlSizeHint, &wanted);
      }
      uint64_t* keys = nullptr;
      int count = 0;
      if (rc == KORVEX_OK) rc = listPages(w, backfill, limit, pages, &keys, &count);
      if (rc == KORVEX_OK) rc = copyPages(w, keys, count, pageSize, buffer);
      memFree(keys);
      if (rc == KORVEX_OK) {
        // The whole log is in the database: cut the file to its size and
        // make it durable before the log may be reused.
        if (limit == const_cast<const WalIndexHeader*>(&walSharedHeaders(w)[0])->lastFrame) {
          int64_t size = 0;
          rc = osFileSize(w->db, &size);
          if (rc == KORVEX_OK && size != int64_t(pages) * pageSize) {
            rc = osTruncate(w->db, int64_t(pages) * pageSize);
          }
          if (rc == KORVEX_OK && (syncFlags & kSyncMask)) rc = osSync(w->db, syncFlags & kSyncMask);
        }
        if (rc == KORVEX_OK) info->backfill = limit;
      }
      walUnlockExclusive(w, walReadLock(0), 1);
    }
    // Readers in the way are no failure of the checkpoint.
    if (rc == KORVEX_BUSY) rc = KORVEX_OK;
  }

  if (rc == KORVEX_OK && mode != WalCheckpointPassive) {
    if (info->backfill < w->hdr.lastFrame) {
      rc = KORVEX_BUSY;
    } else if (mode >= WalCheckpointRestart) {
      // Wait until no reader uses the log, so the next writer restarts it.
      uint32_t salt2 = 0;
      randomBytes(4, &salt2);
      rc = walBusyLock(w, busy, busyArg, walReadLock(1), kWalReaders - 1);
      if (rc == KORVEX_OK) {
        if (mode == WalCheckpointTruncate) {
          walRestartHeader(w, salt2);
          rc = osTruncate(w->log, 0);
        }
        walUnlockExclusive(w, walReadLock(1), kWalReaders - 1);
      }
    }
  }
  return rc;
}

}  // namespace

int walCheckpoint(WalLog* w, int mode, int (*busy)(void*), void* busyArg, int syncFlags,
                  int bufferSize, uint8_t* buffer, int* logFrames, int* checkpointed) {
  if (w->readOnly || w->index.readOnly) return KORVEX_READONLY;
  if (mode < WalCheckpointPassive || mode > WalCheckpointTruncate) return KORVEX_MISUSE;
  if (mode == WalCheckpointPassive) busy = nullptr;
  // Another checkpoint running: busy at once, whatever the mode.
  int rc = walLockExclusive(w, kWalCheckpointLock, 1);
  if (rc != KORVEX_OK) return rc;
  w->checkpointLock = true;

  // The other modes keep writers out; when that stays busy, do what a
  // passive checkpoint can and report busy.
  int effective = mode;
  if (mode != WalCheckpointPassive) {
    rc = walBusyLock(w, busy, busyArg, kWalWriteLock, 1);
    if (rc == KORVEX_OK) {
      w->writeLock = true;
    } else if (rc == KORVEX_BUSY) {
      effective = WalCheckpointPassive;
      busy = nullptr;
      rc = KORVEX_OK;
    }
  }
  bool changed = false;
  if (rc == KORVEX_OK) rc = walReadIndexHeader(w, &changed);
  if (rc == KORVEX_OK) {
    if (w->hdr.lastFrame && walDecodePageSize(w->hdr.pageSize) != uint32_t(bufferSize)) {
      rc = reportCorruption(__LINE__);
    } else {
      rc = copyBack(w, effective, busy, busyArg, syncFlags, buffer);
    }
    if (rc == KORVEX_OK || rc == KORVEX_BUSY) {
      if (logFrames) *logFrames = int(w->hdr.lastFrame);
      if (checkpointed) *checkpointed = int(walCheckpointInfo(w)->backfill);
    }
  }
  // A header read here is no snapshot of this connection's: make the next
  // read transaction see a change, so cached pages are not trusted.
  if (changed) std::memset(&w->hdr, 0, sizeof(w->hdr));
  walEndWrite(w);
  walUnlockExclusive(w, kWalCheckpointLock, 1);
  w->checkpointLock = false;
  return (rc == KORVEX_OK && effective != mode) ? KORVEX_BUSY : rc;
}

}  // namespace korvex
