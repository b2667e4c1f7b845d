// Reading the index header, and rebuilding the index from the log when the
// header is missing or damaged (recovery).
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/wal_internal.h"

namespace korvex {

namespace {

// Scans the log and appends every valid frame to the index; the snapshot
// ends at the last valid commit frame. The caller holds slot 0.
int recoverIndex(WalLog* w) {
  // Every other slot, so no reader, writer or checkpointer is active.
  const int first = w->checkpointLock ? kWalRecoverLock : kWalCheckpointLock;
  const int count = kShmSlotCount - first;
  int rc = walLockExclusive(w, first, count);
  if (rc != KORVEX_OK) return rc;

  std::memset(&w->hdr, 0, sizeof(w->hdr));
  uint32_t committedSum[2] = {0, 0};
  int64_t size = 0;
  if (w->logAbsent) rc = walOpenAbsentLog(w);
  if (rc == KORVEX_OK && !w->logAbsent) rc = osFileSize(w->log, &size);
  uint8_t* frame = nullptr;
  if (rc == KORVEX_OK && size > kWalHeaderBytes) {
    uint8_t header[kWalHeaderBytes];
    WalFileHeader fh;
    rc = osRead(w->log, header, kWalHeaderBytes, 0);
    // A header that does not check out means an empty log.
    if (rc != KORVEX_OK || !walDecodeHeader(header, &fh)) goto finished;
    if (fh.version != kWalVersion) {
      rc = reportCantOpen(__LINE__);
      goto finished;
    }
    w->hdr.bigEndian = uint8_t(fh.magic & 1);
    w->pageSize = fh.pageSize;
    if (fh.sequence > w->sequence) w->sequence = fh.sequence;
    std::memcpy(w->hdr.salt, fh.salt, sizeof(fh.salt));
    uint32_t sum[2] = {fh.checksum[0], fh.checksum[1]};
    const int frameBytes = int(fh.pageSize) + kWalFrameHeaderBytes;
    frame = static_cast<uint8_t*>(memAlloc(frameBytes));
    if (!frame) {
      rc = KORVEX_NOMEM;
      goto finished;
    }
    uint32_t n = 0;
    for (int64_t offset = kWalHeaderBytes; offset + frameBytes <= size; offset += frameBytes) {
      ++n;
      rc = osRead(w->log, frame, frameBytes, offset);
      if (rc != KORVEX_OK) break;
      uint32_t pgno = 0;
      uint32_t commitSize = 0;
      if (!walDecodeFrame(frame, frame + kWalFrameHeaderBytes, fh.pageSize, w->hdr.salt,
                          w->hdr.bigEndian != 0, sum, &pgno, &commitSize)) {
        break;
      }
      rc = walIndexAppend(w, n, pgno);
      if (rc != KORVEX_OK) break;
      // Only a commit frame ends a snapshot: frames after the last one
      // belong to a transaction that never committed.
      if (commitSize) {
        w->hdr.lastFrame = n;
        w->hdr.pages = commitSize;
        w->hdr.pageSize = walEncodePageSize(fh.pageSize);
        committedSum[0] = sum[0];
        committedSum[1] = sum[1];
      }
    }
  }

finished:
  memFree(frame);
  if (rc == KORVEX_OK) {
    w->hdr.frameChecksum[0] = committedSum[0];
    w->hdr.frameChecksum[1] = committedSum[1];
    walWriteHeader(w);
    // Safe to reset: every other slot is held, so no connection uses a mark.
    volatile WalCheckpointInfo* info = walCheckpointInfo(w);
    info->backfill = 0;
    info->readMark[0] = 0;
    for (int i = 1; i < kWalReaders; ++i) info->readMark[i] = kReadMarkFree;
    if (w->hdr.lastFrame) info->readMark[1] = w->hdr.lastFrame;
    if (w->hdr.pages) {
      logMessage(KORVEX_NOTICE_RECOVER_WAL, "recovered %d frames from WAL file %s",
                 int(w->hdr.lastFrame), w->name);
    }
  }
  walUnlockExclusive(w, first, count);
  return rc;
}

}  // namespace

int walReadIndexHeader(WalLog* w, bool* changed) {
  volatile uint32_t* block0 = nullptr;
  int rc = walIndexBlock(w, 0, &block0);
  if (rc != KORVEX_OK) return rc;
  bool good = block0 && walTryReadHeader(w, changed);
  if (!good) {
    if (w->index.readOnly) {
      // The index needs rebuilding and this connection cannot write it.
      // Probe the writer slot: busy means someone is at it already.
      rc = walLockShared(w, kWalWriteLock);
      if (rc == KORVEX_OK) {
        walUnlockShared(w, kWalWriteLock);
        rc = KORVEX_READONLY_RECOVERY;
      }
      return rc;
    }
    // The writer slot keeps writers away while the header is read again
    // and, if it is still bad, rebuilt. A busy slot is no error here: the
    // caller looks for a recovery in progress and tries again.
    const bool hadWriteLock = w->writeLock;
    if (!hadWriteLock) rc = walLockExclusive(w, kWalWriteLock, 1);
    if (rc != KORVEX_OK) return rc;
    w->writeLock = true;
    rc = walIndexBlock(w, 0, &block0);
    if (rc == KORVEX_OK && !block0) {
      rc = w->index.readOnly ? KORVEX_READONLY_RECOVERY : KORVEX_IOERR_SHMSIZE;
    }
    if (rc == KORVEX_OK && !w->index.readOnly && !walTryReadHeader(w, changed)) {
      rc = recoverIndex(w);
      *changed = true;
      w->rebuilt = true;
    } else if (rc == KORVEX_OK && w->index.readOnly) {
      rc = KORVEX_READONLY_RECOVERY;
    }
    if (!hadWriteLock) {
      w->writeLock = false;
      walUnlockExclusive(w, kWalWriteLock, 1);
    }
    if (rc != KORVEX_OK) return rc;
  }
  if (w->hdr.version != kWalIndexVersion) return reportCantOpen(__LINE__);
  return KORVEX_OK;
}

}  // namespace korvex
