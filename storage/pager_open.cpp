// PageManager: open, close, settings, locks, accessors.
#include <cstring>

#include "base/allocator.h"
#include "base/config.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/os_settings.h"
#include "storage/pager_internal.h"

namespace korvex {

namespace {

// Builds, configures and tears down the page manager, the object that ties a database file, its
// journals and a page cache together. pagerOpen lays out the names, file slots, cache and buffers,
// and pagerClose rolls back unfinished work before releasing them. In between, the lock level and
// the state field steer the methods: lockDb and unlockDb move the first, while pagerError and
// pagerUnlock move the second into and out of the error state. Setters either apply a request or
// leave the old value, and several hand back the value in force.
constexpr uint32_t kDefaultPageSize = 1024;
// These bits tell what kind of file is opened. pagerOpen tests them to supply a default kind when
// the caller names none.
constexpr int kFileKindMask = OpenMainDb | OpenTempDb | OpenTransientDb | OpenMainJournal |
                              OpenTempJournal | OpenSubJournal | OpenMasterJournal | OpenWal;

// Clearing the lowest set bit leaves zero only for a power of two: 4096 & 4095 is 0, but 1536 &
// 1535 is 1024, so 1536 is refused.
bool validPageSize(uint32_t n) { return n >= 512 && n <= 65536 && (n & (n - 1)) == 0; }

// The sector size that governs journal layout: the file's, kept within
// 32..65536 (512 below 32). A device that promises power-safe overwrites
// never damages bytes outside a write, so pages need no sector grouping and
// the smallest sector serves.
void setSectorSize(PageManager* pm) {
  if (pm->tempFile || !isOpen(pm->dbFile) ||
      (osDeviceCharacteristics(pm->dbFile) & CapPowersafeOverwrite)) {
    pm->sectorSize = 512;
    return;
  }
  int s = osSectorSize(pm->dbFile);
  if (s < 32) s = 512;
  if (s > 65536) s = 65536;
  pm->sectorSize = s;
}

// The match is exact and case-sensitive, so "TRUE" counts as false, as does a missing parameter
// (null).
bool uriTrue(const char* v) {
  if (!v) return false;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "yes") == 0 ||
         std::strcmp(v, "on") == 0;
}

// Length of a URI parameter list (key, zero, value, zero, ..., empty key),
// including the final zero.
size_t uriListLength(const char* p) {
  // For the key "nolock" with value "1" the walk covers 7 + 2 bytes, and the final zero makes 10.
  // An empty list gives 1. The caller must supply the closing empty key, or the walk runs past the
  // list.
  const char* start = p;
  while (*p) {
    p += std::strlen(p) + 1;  // key
    p += std::strlen(p) + 1;  // value
  }
  return size_t(p - start) + 1;
}

// Releases memory only; it closes neither files nor the cache, so callers do that first. pagerOpen
// also uses it on a half-built manager, whose unset pointers are still null from memAllocZero. The
// URI, journal and log names lie inside the fileName block and must not be freed separately.
void freeManager(PageManager* pm) {
  if (!pm) return;
  pageSetDestroy(pm->inJournal);
  memFree(pm->savepoints);
  memFree(pm->scratch);
  memFree(pm->masterName);
  memFree(pm->readAhead.buffer);
  memFree(pm->journalBuffer.bytes);
  memFree(pm->dbFile);
  memFree(pm->journal);
  memFree(pm->subJournal);
  memFree(pm->fileName);
  memFree(pm);
}

}  // namespace

// Pages count from 1, hence the added one: an offset of 10240 with 1024-byte pages would give page
// 11. The result changes with the page size, so it must not be kept across pagerSetPageSize.
uint32_t lockBytePage(const PageManager* pm) {
  return uint32_t(pendingByteOffset() / pm->pageSize) + 1;
}

// Extended I/O codes carry KORVEX_IOERR in their low byte, so the mask catches the whole family.
bool isStickyError(int rc) { return rc == KORVEX_FULL || (rc & 0xFF) == KORVEX_IOERR; }

// Only the first sticky error is recorded, with the state it struck in; later ones leave both
// untouched. The code comes back unchanged, so a caller can return the result of this call
// directly.
int pagerError(PageManager* pm, int rc) {
  if (isStickyError(rc) && pm->state != PmError) {
    pm->errorFromState = pm->state;
    pm->errorCode = rc;
    pm->state = PmError;
  }
  return rc;
}

// --- locks -------------------------------------------------------------------

int lockDb(PageManager* pm, int level) {
  int rc = KORVEX_OK;
  // A level already held needs no call to the system. LockUnknown forces one, since the recorded
  // level then proves nothing.
  if (pm->lock < level || pm->lock == LockUnknown) {
    rc = (pm->noLock || !isOpen(pm->dbFile)) ? KORVEX_OK : osLock(pm->dbFile, level);
    // From LockUnknown only an exclusive grant settles the level; a weaker one does not show what
    // else is still held.
    if (rc == KORVEX_OK && (pm->lock != LockUnknown || level == LockExclusive)) {
      pm->lock = uint8_t(level);
    }
  }
  return rc;
}

int unlockDb(PageManager* pm, int level) {
  int rc = KORVEX_OK;
  // Without the lock another connection may change the file.
  dropReadAhead(pm);
  if (isOpen(pm->dbFile)) {
    rc = pm->noLock ? KORVEX_OK : osUnlock(pm->dbFile, level);
    // The level is recorded even if osUnlock failed; the caller learns of that from rc.
    // LockUnknown stays until lockDb gains an exclusive lock.
    if (pm->lock != LockUnknown) pm->lock = uint8_t(level);
  }
  return rc;
}

// Only KORVEX_BUSY is retried, and the handler decides how long: the loop ends when it returns
// false. Without a handler there is a single attempt.
int waitOnLock(PageManager* pm, int level) {
  int rc;
  do {
    rc = lockDb(pm, level);
  } while (rc == KORVEX_BUSY && pm->busyHandler && pm->busyHandler(pm->busyArg));
  return rc;
}

// --- reset and unlock ----------------------------------------------------------

void pagerReset(PageManager* pm) {
  // The new version tells holders of an earlier pagerDataVersion value that the cached content
  // they relied on has been discarded.
  pm->dataVersion++;
  dropReadAhead(pm);
  pageCacheClear(&pm->cache);
  restartBackups(pm);
}

void pagerUnlock(PageManager* pm) {
  pageSetDestroy(pm->inJournal);
  pm->inJournal = nullptr;
  releaseAllSavepoints(pm);
  // Read before the branches below overwrite the state, because the cleanup at the end depends on
  // it.
  bool failed = pm->state == PmError;
  if (usesWal(pm)) {
    // With a log, only the read on the log ends here; the lock on the database file is kept.
    walEndRead(pm->wal);
    pm->state = PmOpen;
  } else if (!pm->exclusiveMode || (failed && !pm->tempFile)) {
    // A journal kept open between transactions saves reopening it, but
    // only where an open file cannot be deleted under us.
    int dc = isOpen(pm->dbFile) ? osDeviceCharacteristics(pm->dbFile) : 0;
    bool keepOpen = !failed && (dc & CapUndeletableWhenOpen) &&
                    (pm->journalMode == JournalPersist || pm->journalMode == JournalTruncate);
    if (!keepOpen) osClose(pm->journal);
    int rc = unlockDb(pm, LockNone);
    // After a failed unlock the real level is in doubt, so lockDb must ask the system again rather
    // than trust the field.
    if (rc != KORVEX_OK && failed) pm->lock = LockUnknown;
    pm->state = PmOpen;
  }
  if (failed) {
    if (!pm->tempFile) {
      // After an error the cache may differ from the file, so it is emptied and the next reader
      // starts from the file.
      pagerReset(pm);
      pm->changeCountDone = false;
      pm->state = PmOpen;
    } else {
      // A temporary database has no other user and may exist only in the cache, so its pages are
      // kept and it returns to PmReader, the state it was opened in.
      pageCacheCleanAll(&pm->cache);
      pm->state = PmReader;
    }
    pm->errorCode = KORVEX_OK;
  }
  pm->journalOffset = 0;
  pm->journalHeader = 0;
  pm->setMaster = false;
}

// A page still referenced keeps the lock, since its content is valid only under it. A write
// transaction in progress is also left alone, as is a reader in exclusive mode.
void pagerUnlockIfUnused(PageManager* pm) {
  if (pageCacheReferenceTotal(&pm->cache) != 0) return;
  if (pm->state == PmError) {
    // Nobody uses a page any more: restore what the journal can restore;
    // failing that, drop the locks so the journal is found hot.
    pagerRollback(pm);
    if (pm->state == PmError) pagerUnlock(pm);
    return;
  }
  if (pm->state == PmReader && !pm->exclusiveMode) pagerUnlock(pm);
}

int pagerPageCountFromFile(PageManager* pm, uint32_t* pages) {
  // A log that reports zero pages has no size to offer, so the file is measured instead.
  uint32_t n = usesWal(pm) ? walDatabaseSize(pm->wal) : 0;
  if (n == 0 && isOpen(pm->dbFile)) {
    int64_t bytes = 0;
    int rc = osFileSize(pm->dbFile, &bytes);
    if (rc != KORVEX_OK) return rc;
    pm->lockedFileBytes = bytes;
    // A partial last page counts as a page: 2500 bytes at 1024 per page give 3523 / 1024 = 3.
    n = uint32_t((bytes + pm->pageSize - 1) / pm->pageSize);
  }
  // A file already larger than the limit raises the limit, so an existing database stays usable.
  if (n > pm->maxPageCount) pm->maxPageCount = n;
  *pages = n;
  return KORVEX_OK;
}

// --- open and close --------------------------------------------------------------

int pagerOpen(Vfs* vfs, const char* fileName, int extraBytes, int flags, int openFlags,
              PagerReinit reinit, PageManager** out) {
  *out = nullptr;
  int rc = pageCacheInitialize();
  if (rc != KORVEX_OK) return rc;
  bool memDb = (flags & PagerMemory) != 0;
  bool temp = !memDb && (!fileName || !fileName[0]);

  // Names: one block holding the full path, its URI parameters, the
  // journal name and the log name.
  char* path = nullptr;
  size_t pathLength = 0;
  const char* uri = nullptr;
  // Even without parameters one byte is reserved; it is the empty key that ends the list for
  // pagerUriParameter.
  size_t uriLength = 1;
  if (!memDb && !temp) {
    int maxPath = vfs->maxPathLength;
    path = static_cast<char*>(memAlloc(maxPath + 1));
    if (!path) return KORVEX_NOMEM;
    rc = osFullPathname(vfs, fileName, maxPath + 1, path);
    if (rc != KORVEX_OK) {
      memFree(path);
      return rc;
    }
    pathLength = std::strlen(path);
    // Leaves room for "-journal", the longer of the two suffixes: with a maximum of 512, a path of
    // 504 bytes passes and 505 is refused.
    if (int(pathLength) + 8 > maxPath) {
      memFree(path);
      return reportCantOpen(__LINE__);
    }
    if (openFlags & OpenUri) {
      // With OpenUri the caller's buffer must hold the parameter list directly after the
      // terminated file name.
      uri = fileName + std::strlen(fileName) + 1;
      uriLength = uriListLength(uri);
    }
  }

  auto* pm = static_cast<PageManager*>(memAllocZero(sizeof(PageManager)));
  if (!pm) {
    memFree(path);
    return KORVEX_NOMEM;
  }
  // Each part includes its own zero. A 7-byte path without parameters takes 8 + 1 + 16 + 12 = 37
  // bytes. The block is zeroed, so the copies below need not write terminators.
  size_t names = pathLength + 1 + uriLength + (pathLength + 9) + (pathLength + 5);
  pm->fileName = static_cast<char*>(memAllocZero(int64_t(names)));
  int64_t fileBytes = vfs->fileSize;
  // A journal slot may hold either a file of this Vfs or a MemoryJournal, so it takes the larger
  // size.
  int64_t journalBytes = fileBytes > int64_t(sizeof(MemoryJournal)) ? fileBytes : sizeof(MemoryJournal);
  pm->dbFile = static_cast<OsFile*>(memAllocZero(fileBytes));
  pm->journal = static_cast<OsFile*>(memAllocZero(journalBytes));
  pm->subJournal = static_cast<OsFile*>(memAllocZero(journalBytes));
  if (!pm->fileName || !pm->dbFile || !pm->journal || !pm->subJournal) {
    memFree(path);
    freeManager(pm);
    return KORVEX_NOMEM;
  }
  char* cursor = pm->fileName;
  if (path) std::memcpy(cursor, path, pathLength);
  cursor += pathLength + 1;
  pm->uriParams = cursor;
  if (uri) std::memcpy(cursor, uri, uriLength);
  cursor += uriLength;
  pm->journalName = cursor;
  if (path) {
    std::memcpy(cursor, path, pathLength);
    std::memcpy(cursor + pathLength, "-journal", 8);
  }
  cursor += pathLength + 9;
  pm->walName = cursor;
  if (path) {
    std::memcpy(cursor, path, pathLength);
    std::memcpy(cursor + pathLength, "-wal", 4);
  }
  memFree(path);

  pm->vfs = vfs;
  pm->memDb = memDb;
  pm->reinit = reinit;
  // Rounds up to a multiple of 8: 20 becomes 27 & ~7 = 24.
  pm->extraBytes = (extraBytes + 7) & ~7;
  pm->useJournal = (flags & PagerOmitJournal) == 0;
  pm->journalSizeLimit = -1;
  pm->lockedFileBytes = -1;
  pm->maxPageCount = kDefaultMaxPageCount;
  pm->mmapLimit = globalConfig().defaultMmapSize;

  if (!memDb && !temp) {
    if ((openFlags & kFileKindMask) == 0) openFlags |= OpenMainDb;
    pm->openFlags = openFlags;
    // Works only now that uriParams has been filled in above.
    pm->immutable = uriTrue(pagerUriParameter(pm, "immutable"));
    // An immutable file does not change, so there is nothing to lock against.
    pm->noLock = pm->immutable || uriTrue(pagerUriParameter(pm, "nolock"));
    int granted = 0;
    int vfsFlags = openFlags;
    if (pm->immutable) vfsFlags = (vfsFlags & ~(OpenReadWrite | OpenCreate)) | OpenReadOnly;
    rc = osOpen(vfs, pm->fileName, pm->dbFile, vfsFlags, &granted);
    if (rc != KORVEX_OK) {
      freeManager(pm);
      return rc;
    }
    // The system may grant less than was asked, so the granted flags decide, not the requested
    // ones.
    pm->readOnly = (granted & OpenReadOnly) != 0 || pm->immutable;
    pm->state = PmOpen;
    pm->lock = LockNone;
  } else {
    // Temporary and in-memory databases: one user, never shared.
    pm->openFlags = (openFlags & ~kFileKindMask) | OpenReadWrite | OpenCreate | OpenDeleteOnClose |
                    ((openFlags & kFileKindMask) ? (openFlags & kFileKindMask) : OpenTempDb);
    // Set for in-memory databases too, so tests of tempFile elsewhere cover both kinds.
    pm->tempFile = true;
    pm->exclusiveMode = true;
    pm->noLock = true;
    pm->readOnly = (openFlags & OpenReadOnly) != 0;
    pm->state = PmReader;
    // Starting at the highest level means lockDb finds each request already met.
    pm->lock = LockExclusive;
  }
  setSectorSize(pm);

  // An in-memory database gets no spill callback, as it has no file to write pages to.
  rc = pageCacheOpen(&pm->cache, int(kDefaultPageSize), pm->extraBytes, !memDb,
                     memDb ? nullptr : pagerSpill, pm);
  if (rc == KORVEX_OK) {
    // The extra 8 bytes let the buffer hold a whole main-journal record: page number, page and
    // checksum, 4 + 1024 + 4 = 1032 bytes.
    pm->scratch = static_cast<uint8_t*>(memAllocZero(kDefaultPageSize + 8));
    pm->masterName = static_cast<char*>(memAlloc(pm->vfs->maxPathLength + 2));
    if (!pm->scratch || !pm->masterName) rc = KORVEX_NOMEM;
  }
  if (rc != KORVEX_OK) {
    if (pm->cache.store) pageCacheClose(&pm->cache);
    osClose(pm->dbFile);
    freeManager(pm);
    return rc;
  }
  pm->pageSize = int(kDefaultPageSize);

  if (memDb) pm->journalMode = JournalMemory;
  else if (!pm->useJournal) pm->journalMode = JournalOff;
  else pm->journalMode = JournalDelete;

  // A temporary database is not meant to outlive its connection, so syncing it would gain nothing.
  pm->noSync = pm->tempFile;
  if (pm->noSync) {
    pm->fullSync = false;
    pm->syncFlags = 0;
    pm->checkpointSyncFlags = 0;
    pm->walSyncFlags = 0;
  } else {
    pm->fullSync = true;
    pm->syncFlags = SyncNormal;
    pm->checkpointSyncFlags = SyncNormal;
    pm->walSyncFlags = SyncNormal | WalSyncTransactions;
  }
  *out = pm;
  return KORVEX_OK;
}

// Reports KORVEX_OK whatever the steps below return. The manager is gone afterwards, along with
// the name pointers handed out by the accessors.
int pagerClose(PageManager* pm) {
  if (!pm) return KORVEX_OK;
  if (pm->state >= PmWriterLocked) pagerRollback(pm);  // also recovers from PmError
  bool failed = pm->state == PmError;
  if (usesWal(pm)) {
    // Checkpoint everything unless the state is in doubt.
    walClose(pm->wal, pm->checkpointSyncFlags, pm->pageSize, failed ? nullptr : pm->scratch);
    pm->wal = nullptr;
  }
  if (failed) pagerUnlock(pm);  // leaves the journal on disk, hot
  pagerReset(pm);
  if (!pm->memDb && !pm->tempFile && isOpen(pm->journal) && !isMemoryJournal(pm->journal) &&
      pm->journalMode == JournalDelete && pm->lock >= LockReserved) {
    // Exclusive mode kept a zeroed journal between transactions; in delete
    // mode it goes with the connection.
    osClose(pm->journal);
    osDelete(pm->vfs, pm->journalName, false);
  }
  pageSetDestroy(pm->inJournal);
  pm->inJournal = nullptr;
  releaseAllSavepoints(pm);
  osClose(pm->journal);
  osClose(pm->subJournal);
  // Closing the file drops whatever locks are still held.
  osClose(pm->dbFile);
  pageCacheClose(&pm->cache);
  freeManager(pm);
  return KORVEX_OK;
}

// --- settings ----------------------------------------------------------------------

void pagerSetBusyHandler(PageManager* pm, PagerBusyHandler handler, void* arg) {
  pm->busyHandler = handler;
  pm->busyArg = arg;
}

// A size that cannot be applied is not an error: *pageSize comes back with the size in force, and
// the caller must compare, as readJournalHeader does.
int pagerSetPageSize(PageManager* pm, uint32_t* pageSize, int reserved) {
  int rc = KORVEX_OK;
  uint32_t want = *pageSize;
  // Never while the journal holds records of the old size.
  if ((!pm->memDb || pm->dbSize == 0) && pageCacheReferenceTotal(&pm->cache) == 0 &&
      !pm->cache.dirtyHead && pm->state < PmWriterCacheMod && validPageSize(want) &&
      want != uint32_t(pm->pageSize)) {
    int64_t bytes = 0;
    if (pm->state > PmOpen && isOpen(pm->dbFile)) rc = osFileSize(pm->dbFile, &bytes);
    uint8_t* fresh = nullptr;
    if (rc == KORVEX_OK) {
      // Allocated before the cache is touched, so running out of memory here leaves the old size
      // fully in place.
      fresh = static_cast<uint8_t*>(memAllocZero(int64_t(want) + 8));
      if (!fresh) rc = KORVEX_NOMEM;
    }
    if (rc == KORVEX_OK) {
      rc = pageCacheSetPageSize(&pm->cache, int(want));
      if (rc == KORVEX_OK) pm->dataVersion++;
    }
    if (rc == KORVEX_OK) {
      freeReadAhead(pm);
      memFree(pm->scratch);
      pm->scratch = fresh;
      // Recounts the file in new pages, rounding up: 10240 bytes at 4096 give 14335 / 4096 = 3. In
      // PmOpen bytes is still 0, and so is the count.
      pm->dbSize = uint32_t((bytes + want - 1) / want);
      pm->pageSize = int(want);
    } else {
      memFree(fresh);
    }
  }
  *pageSize = uint32_t(pm->pageSize);
  // Applied even when the page size was left as it was; a negative value keeps the current
  // reserve.
  if (rc == KORVEX_OK && reserved >= 0) pm->reservedBytes = uint16_t(reserved);
  return rc;
}

int pagerPageSize(const PageManager* pm) { return pm->pageSize; }
int pagerReservedBytes(const PageManager* pm) { return pm->reservedBytes; }

void pagerSetCacheSize(PageManager* pm, int64_t size) { pageCacheSetSize(&pm->cache, size); }
void pagerShrink(PageManager* pm) { pageCacheShrink(&pm->cache); }

void pagerSetFlags(PageManager* pm, unsigned flags) {
  unsigned level = flags & PagerSafetyMask;
  if (pm->tempFile) {
    pm->noSync = true;
    pm->fullSync = false;
  } else {
    pm->noSync = level == PagerSafetyOff;
    pm->fullSync = level >= PagerSafetyFull;
  }
  if (pm->noSync) {
    pm->syncFlags = 0;
    pm->checkpointSyncFlags = 0;
  } else if (flags & PagerFullFsync) {
    pm->syncFlags = SyncFull;
    pm->checkpointSyncFlags = SyncFull;
  } else if (flags & PagerCheckpointFullFsync) {
    pm->syncFlags = SyncNormal;
    pm->checkpointSyncFlags = SyncFull;
  } else {
    pm->syncFlags = SyncNormal;
    pm->checkpointSyncFlags = SyncNormal;
  }
  // Must follow the choice above, which it builds on. Full safety with PagerCheckpointFullFsync
  // gives SyncNormal for the journal, SyncFull for checkpoints and SyncNormal |
  // WalSyncTransactions for the log.
  pm->walSyncFlags = pm->syncFlags;
  if (pm->fullSync) pm->walSyncFlags |= WalSyncTransactions;
  // The stored bit has the opposite sense of the flag: set means no spilling. Other bits, such as
  // SpillRollback during playback, are left alone.
  if (flags & PagerCacheSpill) pm->spillFlags &= uint8_t(~SpillOff);
  else pm->spillFlags |= SpillOff;
}

// Returns the mode in force, so an out-of-range value such as -1 serves as a query.
int pagerSetJournalMode(PageManager* pm, int mode) {
  int old = pm->journalMode;
  if (mode < 0 || mode > JournalWal) return old;
  if (pm->memDb && mode != JournalMemory && mode != JournalOff) mode = old;
  // The log is entered and left only through pagerOpenWal / pagerCloseWal.
  if ((mode == JournalWal) != (old == JournalWal)) mode = old;
  if (mode == old) return old;
  pm->journalMode = uint8_t(mode);
  bool oldKeepsFile = old == JournalPersist || old == JournalTruncate;
  bool newKeepsFile = mode == JournalPersist || mode == JournalTruncate;
  if (!pm->exclusiveMode && oldKeepsFile && !newKeepsFile && !pm->tempFile) {
    // A persisted journal left behind by the old mode must not linger:
    // close it, and delete the file under a reserved lock.
    osClose(pm->journal);
    if (pm->lock >= LockReserved) {
      osDelete(pm->vfs, pm->journalName, false);
    } else {
      int rc = KORVEX_OK;
      // Remembered so that the lock can go back to where it was: a reader drops to LockShared, and
      // a manager that began in PmOpen is unlocked entirely, even if a lock could not be had.
      int state = pm->state;
      if (state == PmOpen) rc = pagerSharedLock(pm);
      if (rc == KORVEX_OK && pm->state == PmReader) rc = lockDb(pm, LockReserved);
      if (rc == KORVEX_OK) osDelete(pm->vfs, pm->journalName, false);
      if (rc == KORVEX_OK && state == PmReader) {
        unlockDb(pm, LockShared);
      } else if (state == PmOpen) {
        pagerUnlock(pm);
      }
    }
  } else if (mode == JournalOff || mode == JournalMemory) {
    if (!isMemoryJournal(pm->journal) || mode == JournalOff) {
      // From PmWriterCacheMod on, the open journal may be needed to roll back, so it is not
      // closed.
      if (pm->state < PmWriterCacheMod) osClose(pm->journal);
    }
  }
  return pm->journalMode;
}

int pagerJournalMode(const PageManager* pm) { return pm->journalMode; }

// Once a transaction has reached PmWriterCacheMod, or an open journal has a nonzero offset,
// rollback depends on the present mode.
bool pagerOkToChangeJournalMode(const PageManager* pm) {
  if (pm->state >= PmWriterCacheMod) return false;
  if (isOpen(pm->journal) && pm->journalOffset > 0) return false;
  return true;
}

// A negative mode only queries. Temporary databases stay exclusive. No lock is taken or dropped
// here; pagerUnlock consults the flag later.
int pagerSetLockingMode(PageManager* pm, int mode) {
  if (mode >= 0 && !pm->tempFile && !(usesWal(pm) && walHeapMemory(pm->wal))) {
    pm->exclusiveMode = mode != 0;
  }
  return pm->exclusiveMode ? 1 : 0;
}

// A limit below -1 changes nothing and returns the current one; an accepted limit is passed on to
// an active log as well.
int64_t pagerSetJournalSizeLimit(PageManager* pm, int64_t limit) {
  if (limit >= -1) {
    pm->journalSizeLimit = limit;
    if (usesWal(pm)) walSetSizeLimit(pm->wal, limit);
  }
  return pm->journalSizeLimit;
}

uint32_t pagerSetMaxPageCount(PageManager* pm, uint32_t n) {
  if (n > 0) pm->maxPageCount = n;
  // The limit cannot fall below the present size: asking for 10 with 25 pages gives 25. In PmOpen
  // dbSize is not consulted.
  if (pm->state != PmOpen && pm->maxPageCount < pm->dbSize) pm->maxPageCount = pm->dbSize;
  return pm->maxPageCount;
}

void pagerSetMmapLimit(PageManager* pm, int64_t limit) {
  pm->mmapLimit = limit;
  if (isOpen(pm->dbFile) && pm->dbFile->methods->version >= 3) {
    // The control call takes a pointer, so it gets a copy, and mmapLimit keeps the value that was
    // asked for.
    int64_t value = limit;
    osFileControl(pm->dbFile, FileControlMmapSize, &value);
  }
  pm->useFetch = limit > 0;
}

// --- accessors ------------------------------------------------------------------------

uint32_t pagerPageCount(const PageManager* pm) { return pm->dbSize; }
int64_t pagerLockedFileBytes(const PageManager* pm) { return pm->lockedFileBytes; }
PagerState pagerState(const PageManager* pm) { return PagerState(pm->state); }
int pagerErrorCode(const PageManager* pm) { return pm->errorCode; }
int pagerLockLevel(const PageManager* pm) { return pm->lock; }
bool pagerIsReadOnly(const PageManager* pm) { return pm->readOnly; }
bool pagerIsMemory(const PageManager* pm) { return pm->memDb; }
bool pagerIsTemporary(const PageManager* pm) { return pm->tempFile; }
// This name and the next two point into one block owned by the manager and are valid until
// pagerClose.
const char* pagerFileName(const PageManager* pm) { return pm->fileName; }
const char* pagerJournalName(const PageManager* pm) { return pm->journalName; }
const char* pagerWalName(const PageManager* pm) { return pm->walName; }
Vfs* pagerVfs(const PageManager* pm) { return pm->vfs; }
OsFile* pagerDatabaseFile(PageManager* pm) { return pm->dbFile; }
OsFile* pagerJournalFile(PageManager* pm) { return pm->journal; }
uint32_t pagerDataVersion(const PageManager* pm) { return pm->dataVersion; }
PageCache* pagerCache(PageManager* pm) { return &pm->cache; }
int pagerCachedPages(PageManager* pm) { return pageCachePageCount(&pm->cache); }
bool pagerUsesWal(const PageManager* pm) { return usesWal(pm); }

// Steps over key and value pairs until the empty key; the first match wins. The result points into
// the manager's name block and must not be freed.
const char* pagerUriParameter(const PageManager* pm, const char* key) {
  const char* p = pm->uriParams;
  if (!p) return nullptr;
  while (*p) {
    const char* value = p + std::strlen(p) + 1;
    if (std::strcmp(p, key) == 0) return value;
    p = value + std::strlen(value) + 1;
  }
  return nullptr;
}

void pagerStats(const PageManager* pm, PagerStats* out, bool reset) {
  *out = pm->stats;
  // Resetting writes through a const pointer, so the manager itself must not be a const object.
  // The counters have been copied out by then.
  if (reset) const_cast<PageManager*>(pm)->stats = PagerStats{};
}

// The caller owns the link and must detach it before its memory goes away. Attaching a link that
// is already first would make it its own successor, and the walks below would never end.
void pagerAttachBackup(PageManager* pm, PagerBackupLink* link) {
  link->next = pm->backups;
  pm->backups = link;
}

void pagerDetachBackup(PageManager* pm, PagerBackupLink* link) {
  // Walking the address of each next pointer lets the first link be removed like the others. A
  // link not in the list is left untouched.
  for (PagerBackupLink** p = &pm->backups; *p; p = &(*p)->next) {
    if (*p == link) {
      *p = link->next;
      link->next = nullptr;
      return;
    }
  }
}

// The next link is read after the callback returns, so a callback must not detach its own link:
// its next would be null and the remaining backups would be passed over.
void restartBackups(PageManager* pm) {
  for (PagerBackupLink* b = pm->backups; b; b = b->next) {
    if (b->restart) b->restart(b);
  }
}

// playbackOne calls this after writing a restored page to the file, so that a running backup can
// pick up the new content. The same rule about detaching applies.
void notifyBackups(PageManager* pm, uint32_t pgno, const uint8_t* data) {
  for (PagerBackupLink* b = pm->backups; b; b = b->next) {
    if (b->pageWritten) b->pageWritten(b, pgno, data);
  }
}

}  // namespace korvex
