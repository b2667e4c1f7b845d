// Write transactions: the writer slot, appending frames, commits, undo and
// savepoints, and restarting the log once it has been copied back.
//
// Durability: a commit's frames are written, synced when the sync flags
// ask for it (WalSyncTransactions), and only then entered in the index and
// published in its header. Readers therefore never see a commit that a
// power cut could take back.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/page_cache.h"
#include "storage/pager.h"
#include "storage/wal_internal.h"

namespace korvex {

namespace {

constexpr int kSyncMask = SyncFull | SyncDataOnly;  // what xSync understands
constexpr int kWriteBatchBytes = 64 * 1024;

// The checkpoint sequence of the log on disk (0 when it has no header).
uint32_t logSequence(WalLog* w) {
  if (w->logAbsent) return 0;
  uint8_t bytes[4];
  return osRead(w->log, bytes, 4, 12) == KORVEX_OK ? get32(bytes) : 0;
}

// Frames accumulate here and reach the file in large writes.
struct FrameWriter {
  WalLog* w;
  uint32_t pageSize;
  uint8_t* buffer;
  int capacity;   // bytes
  int used;       // bytes waiting
  int64_t start;  // file offset of buffer[0]
  int64_t next;   // file offset of the next frame

  int flush() {
    int rc = used ? osWrite(w->log, buffer, used, start) : KORVEX_OK;
    start += used;
    used = 0;
    return rc;
  }
  int append(uint32_t pgno, uint32_t commitSize, const uint8_t* page) {
    const int frameBytes = int(pageSize) + kWalFrameHeaderBytes;
    if (used + frameBytes > capacity) {
      int rc = flush();
      if (rc != KORVEX_OK) return rc;
    }
    uint8_t* frame = buffer + used;
    std::memcpy(frame + kWalFrameHeaderBytes, page, pageSize);
    walEncodeFrame(frame, pgno, commitSize, w->hdr.salt, w->hdr.bigEndian != 0,
                   frame + kWalFrameHeaderBytes, pageSize, w->hdr.frameChecksum);
    used += frameBytes;
    next += frameBytes;
    return KORVEX_OK;
  }
};

// Trims the log file to `bytes` when it is longer. A failure only costs
// disk space: it is logged, not returned.
void limitLogSize(WalLog* w, int64_t bytes) {
  int64_t size = 0;
  int rc = osFileSize(w->log, &size);
  if (rc == KORVEX_OK && size > bytes) rc = osTruncate(w->log, bytes);
  if (rc != KORVEX_OK) logMessage(rc, "cannot limit WAL size: %s", w->name);
}

// Writes a new log header (the log is empty or restarting).
int writeLogHeader(WalLog* w, uint32_t pageSize, int syncFlags) {
  if (w->sequence == 0) randomBytes(8, w->hdr.salt);
  uint8_t header[kWalHeaderBytes];
  walEncodeHeader(header, pageSize, w->sequence, w->hdr.salt, w->hdr.frameChecksum);
  w->pageSize = pageSize;
  w->hdr.bigEndian = uint8_t(kWalMagic & 1);
  w->truncateOnCommit = true;
  int rc = osWrite(w->log, header, kWalHeaderBytes, 0);
  // Frames of the new log must never follow an old header on disk.
  if (rc == KORVEX_OK && w->syncHeader && (syncFlags & kSyncMask)) {
    rc = osSync(w->log, syncFlags & kSyncMask);
  }
  return rc;
}

// At the first write of a transaction that reads the database alone: when
// the whole log has been copied back and no reader uses it, start the log
// over from frame 1. Then hold a read mark like any writer.
int restartLog(WalLog* w) {
  if (w->readMark != 0) return KORVEX_OK;
  volatile WalCheckpointInfo* info = walCheckpointInfo(w);
  if (info->backfill > 0) {
    uint32_t salt2 = 0;
    randomBytes(4, &salt2);
    int rc = walLockExclusive(w, walReadLock(1), kWalReaders - 1);
    if (rc == KORVEX_OK) {
      walRestartHeader(w, salt2);
      walUnlockExclusive(w, walReadLock(1), kWalReaders - 1);
    } else if (rc != KORVEX_BUSY) {
      return rc;  // busy: a reader still uses the log; append instead
    }
  }
  walUnlockShared(w, walReadLock(0));
  w->readMark = -1;
  int rc;
  int attempt = 0;
  bool changed = false;
  do {
    rc = walTryBeginRead(w, &changed, true, ++attempt);
  } while (rc == kWalRetry);
  return rc;
}

}  // namespace

void walRestartHeader(WalLog* w, uint32_t salt2) {
  uint32_t onDisk = logSequence(w);
  w->sequence = (onDisk > w->sequence ? onDisk : w->sequence) + 1;
  w->hdr.lastFrame = 0;
  put32(w->hdr.salt, get32(w->hdr.salt) + 1);
  std::memcpy(w->hdr.salt + 4, &salt2, 4);
  walWriteHeader(w);
  // The caller holds marks 1..4 exclusively: none is in use.
  volatile WalCheckpointInfo* info = walCheckpointInfo(w);
  info->backfill = 0;
  info->readMark[1] = 0;
  for (int i = 2; i < kWalReaders; ++i) info->readMark[i] = kReadMarkFree;
}

int walBeginWrite(WalLog* w) {
  if (w->readOnly || w->index.readOnly) return KORVEX_READONLY;
  int rc = walLockExclusive(w, kWalWriteLock, 1);
  if (rc != KORVEX_OK) return rc;
  w->writeLock = true;
  // Writing on a snapshot older than the newest commit would lose it.
  if (!walHeaderUnchanged(w)) {
    walUnlockExclusive(w, kWalWriteLock, 1);
    w->writeLock = false;
    return KORVEX_BUSY_SNAPSHOT;
  }
  return KORVEX_OK;
}

void walEndWrite(WalLog* w) {
  if (!w->writeLock) return;
  walUnlockExclusive(w, kWalWriteLock, 1);
  w->writeLock = false;
  w->truncateOnCommit = false;
}

int walUndo(WalLog* w, int (*callback)(void* arg, uint32_t pgno), void* arg) {
  if (!w->writeLock) return KORVEX_OK;
  const uint32_t written = w->hdr.lastFrame;
  std::memcpy(&w->hdr, const_cast<const WalIndexHeader*>(&walSharedHeaders(w)[0]), sizeof(w->hdr));
  int rc = KORVEX_OK;
  for (uint32_t f = w->hdr.lastFrame + 1; rc == KORVEX_OK && f <= written; ++f) {
    rc = callback(arg, walFramePage(w, f));
  }
  if (written != w->hdr.lastFrame) walCleanupHash(w);
  return rc;
}

void walSavepoint(WalLog* w, uint32_t data[4]) {
  data[0] = w->hdr.lastFrame;
  data[1] = w->hdr.frameChecksum[0];
  data[2] = w->hdr.frameChecksum[1];
  data[3] = w->sequence;
}

int walSavepointUndo(WalLog* w, uint32_t data[4]) {
  if (data[3] != w->sequence) {
    // The log restarted after the savepoint began: everything this
    // transaction wrote lies after frame 0 of the new log.
    data[0] = 0;
    data[3] = w->sequence;
  }
  if (data[0] < w->hdr.lastFrame) {
    w->hdr.lastFrame = data[0];
    w->hdr.frameChecksum[0] = data[1];
    w->hdr.frameChecksum[1] = data[2];
    walCleanupHash(w);
  }
  return KORVEX_OK;
}

namespace {

int appendFrames(WalLog* w, int pageSize, PageHandle* list, uint32_t dbSizeAfter, bool isCommit,
                 int syncFlags) {
  int rc = restartLog(w);
  if (rc != KORVEX_OK) return rc;
  const uint32_t size = uint32_t(pageSize);
  if (w->hdr.lastFrame == 0) {
    rc = writeLogHeader(w, size, syncFlags);
    if (rc != KORVEX_OK) return rc;
  } else if (w->pageSize != size) {
    return reportCorruption(__LINE__);
  }

  const int frameBytes = pageSize + kWalFrameHeaderBytes;
  const int capacity =
      frameBytes > kWriteBatchBytes ? frameBytes : kWriteBatchBytes - kWriteBatchBytes % frameBytes;
  if (w->writeBufferBytes != capacity) {
    memFree(w->writeBuffer);
    w->writeBufferBytes = 0;
    w->writeBuffer = static_cast<uint8_t*>(memAlloc(capacity));
    if (!w->writeBuffer) return KORVEX_NOMEM;
    w->writeBufferBytes = capacity;
  }
  FrameWriter out{w, size, w->writeBuffer, capacity, 0, 0, 0};
  out.start = out.next = walFrameOffset(w->hdr.lastFrame + 1, size);
  PageHandle* last = nullptr;
  for (PageHandle* p = list; p && rc == KORVEX_OK; p = p->sortedNext) {
    uint32_t commitSize = (isCommit && !p->sortedNext) ? dbSizeAfter : 0;
    rc = out.append(p->pageNumber, commitSize, static_cast<const uint8_t*>(p->data));
    last = p;
  }
  uint32_t fillers = 0;
  if (rc == KORVEX_OK && isCommit && (syncFlags & WalSyncTransactions)) {
    if (w->padToSector) {
      // Without power-safe overwrites the next transaction must not share
      // a sector with this commit: repeat the commit frame up to a sector
      // boundary.
      int sector = osSectorSize(w->log);
      if (sector < 32) sector = 512;
      if (sector > 65536) sector = 65536;
      const int64_t boundary = (out.next + sector - 1) / sector * sector;
      while (rc == KORVEX_OK && out.next < boundary) {
        rc = out.append(last->pageNumber, dbSizeAfter, static_cast<const uint8_t*>(last->data));
        ++fillers;
      }
    }
    // Padded or not, a durable commit is synced before it is published.
    if (rc == KORVEX_OK) rc = out.flush();
    if (rc == KORVEX_OK) rc = osSync(w->log, syncFlags & kSyncMask);
  }
  if (rc == KORVEX_OK) rc = out.flush();
  const int64_t end = out.next;
  if (rc != KORVEX_OK) return rc;

  if (isCommit && w->truncateOnCommit && w->sizeLimit >= 0) {
    limitLogSize(w, end > w->sizeLimit ? end : w->sizeLimit);
    w->truncateOnCommit = false;
  }

  uint32_t frame = w->hdr.lastFrame;
  for (PageHandle* p = list; p && rc == KORVEX_OK; p = p->sortedNext) {
    rc = walIndexAppend(w, ++frame, p->pageNumber);
  }
  for (uint32_t i = 0; i < fillers && rc == KORVEX_OK; ++i) {
    rc = walIndexAppend(w, ++frame, last->pageNumber);
  }
  if (rc != KORVEX_OK) return rc;
  w->hdr.pageSize = walEncodePageSize(size);
  w->hdr.lastFrame = frame;
  if (isCommit) {
    w->hdr.change++;
    w->hdr.pages = dbSizeAfter;
    walWriteHeader(w);
    w->callbackFrames = frame;
  }
  return KORVEX_OK;
}

}  // namespace

int walWriteFrames(WalLog* w, int pageSize, PageHandle* list, uint32_t dbSizeAfter, bool isCommit,
                   int syncFlags) {
  if (!w->writeLock) return reportMisuse(__LINE__);
  if (!list) return KORVEX_OK;
  // Each frame's checksum continues the one before it. Frames that failed
  // to join the log (a write, a sync or an index entry failed) are not
  // part of it: the next frames continue from the last frame it kept, or
  // recovery would stop at them and drop every later commit.
  const uint32_t chain[2] = {w->hdr.frameChecksum[0], w->hdr.frameChecksum[1]};
  const int rc = appendFrames(w, pageSize, list, dbSizeAfter, isCommit, syncFlags);
  if (rc != KORVEX_OK) {
    w->hdr.frameChecksum[0] = chain[0];
    w->hdr.frameChecksum[1] = chain[1];
  }
  return rc;
}

int walCallback(WalLog* w) {
  int frames = int(w->callbackFrames);
  w->callbackFrames = 0;
  return frames;
}

}  // namespace korvex
