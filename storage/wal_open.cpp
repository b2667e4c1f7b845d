// Opening and closing a WalLog, its settings and exclusive locking mode.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/wal_internal.h"

namespace korvex {

namespace {

void freeLog(WalLog* w) {
  memFree(w->writeBuffer);
  memFree(w->log);
  memFree(w);
}

// A read-only connection whose log does not exist and whose "-shm" file
// cannot be opened at all (read-only media): nobody can be writing
// through a log either, so it reads the database through a private, empty
// index. Every read transaction checks that no log has appeared since.
bool shmUnavailable(WalLog* w) {
  volatile void* block = nullptr;
  int rc = osShmMap(w->db, 0, kWalBlockBytes, false, &block);
  return rc != KORVEX_OK && rc != KORVEX_READONLY;
}

}  // namespace

int walOpen(Vfs* vfs, OsFile* db, const char* walName, bool heapMemory, bool readOnly,
            int64_t sizeLimit, WalLog** out) {
  *out = nullptr;
  auto* w = static_cast<WalLog*>(memAllocZero(sizeof(WalLog)));
  if (!w) return KORVEX_NOMEM;
  w->log = static_cast<OsFile*>(memAllocZero(vfs->fileSize));
  if (!w->log) {
    freeLog(w);
    return KORVEX_NOMEM;
  }
  w->vfs = vfs;
  w->db = db;
  w->name = walName;
  w->readMark = -1;
  w->sizeLimit = sizeLimit;
  w->syncHeader = true;
  w->padToSector = true;
  w->readOnly = readOnly;
  w->lockMode = heapMemory ? WalHeapMemory : WalNormalLocks;
  w->index.heap = heapMemory;

  int granted = 0;
  const int flags = readOnly ? (OpenReadOnly | OpenWal) : (OpenReadWrite | OpenCreate | OpenWal);
  int rc = osOpen(vfs, walName, w->log, flags, &granted);
  if (rc == KORVEX_OK && (granted & OpenReadOnly)) w->readOnly = true;
  if (rc != KORVEX_OK && readOnly) {
    // A read-only connection cannot create the log; until one exists the
    // log is empty.
    bool exists = true;
    if (osAccess(vfs, walName, AccessRead, &exists) == KORVEX_OK && !exists) {
      w->logAbsent = true;
      rc = KORVEX_OK;
    }
  }
  if (rc != KORVEX_OK) {
    freeLog(w);
    return rc;
  }
  if (w->logAbsent && !heapMemory && shmUnavailable(w)) {
    w->lockMode = WalHeapMemory;
    w->index.heap = true;
    w->privateIndex = true;
  }
  const int dc = osDeviceCharacteristics(db);
  if (dc & CapSequential) w->syncHeader = false;
  if (dc & CapPowersafeOverwrite) w->padToSector = false;
  *out = w;
  return KORVEX_OK;
}

int walClose(WalLog* w, int syncFlags, int pageSize, uint8_t* scratch) {
  if (!w) return KORVEX_OK;
  int rc = KORVEX_OK;
  bool deleteLog = false;
  if (scratch && !w->readOnly) {
    // The exclusive database lock proves no other connection uses the log:
    // copy it all back and remove it. The lock stays until the file closes.
    rc = osLock(w->db, LockShared);
    if (rc == KORVEX_OK) rc = osLock(w->db, LockExclusive);
    if (rc == KORVEX_OK) {
      if (w->lockMode == WalNormalLocks) w->lockMode = WalExclusive;
      rc = walCheckpoint(w, WalCheckpointPassive, nullptr, nullptr, syncFlags, pageSize, scratch,
                         nullptr, nullptr);
      if (rc == KORVEX_OK) {
        int persist = -1;
        osFileControl(w->db, FileControlPersistWal, &persist);
        if (persist != 1) {
          deleteLog = true;
        } else if (w->sizeLimit >= 0) {
          // Kept, but empty: a cut at the size limit could leave a damaged
          // tail that looks like frames.
          int64_t size = 0;
          if (osFileSize(w->log, &size) == KORVEX_OK && size > 0) osTruncate(w->log, 0);
        }
      }
    }
  }
  walIndexClose(w, deleteLog);
  osClose(w->log);
  if (deleteLog) {
    // A log left behind after its pages went back would be applied again
    // over later changes: that is a failure, not a detail.
    int removed = osDelete(w->vfs, w->name, false);
    if (removed != KORVEX_OK && removed != KORVEX_IOERR_DELETE_NOENT && rc == KORVEX_OK) rc = removed;
  }
  freeLog(w);
  return rc;
}

void walSetSizeLimit(WalLog* w, int64_t limit) { w->sizeLimit = limit; }

int walExclusiveMode(WalLog* w, int op) {
  if (op == 0) {
    if (w->lockMode != WalExclusive) return 0;
    w->lockMode = WalNormalLocks;
    if (w->readMark >= 0 && walLockShared(w, walReadLock(w->readMark)) != KORVEX_OK) {
      w->lockMode = WalExclusive;
      return 0;
    }
    return 1;
  }
  if (op > 0) {
    if (w->lockMode == WalNormalLocks && w->readMark >= 0) {
      walUnlockShared(w, walReadLock(w->readMark));
    }
    if (w->lockMode == WalNormalLocks) w->lockMode = WalExclusive;
    return 1;
  }
  return w->lockMode == WalNormalLocks ? 1 : 0;
}

bool walHeapMemory(const WalLog* w) { return w->lockMode == WalHeapMemory; }

}  // namespace korvex
