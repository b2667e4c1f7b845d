// PageManager: commit, end of transaction, rollback, error recovery.
#include <cstring>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/journal_format.h"
#include "storage/os.h"
#include "storage/pager_internal.h"

namespace korvex {

namespace {

// Ends write transactions, by commit or by rollback. Phase one syncs the journal before dirty
// pages reach the database file and then syncs that file; phase two calls endTransaction, which
// finalizes the journal and, outside exclusive mode, drops back to a shared lock. With a log,
// phase one appends frames instead. Rollback plays the journal or log back, and a failed one
// leaves the manager in PmError, where a later pagerRollback tries again. The state values are
// compared by rank, so their order matters.
constexpr uint32_t kLibraryVersionNumber = 3008009;

// Page 1 goes through pagerWrite first, so the change belongs to this transaction and must come
// before phase one syncs the journal. A counter of 7 at offset 24 becomes 8 and is copied to
// offset 92. The flag prevents a second bump until endTransaction or pagerUnlock clears it. An
// empty database has no page 1 to change.
int incrementChangeCounter(PageManager* pm) {
  if (pm->changeCountDone || pm->dbSize == 0) return KORVEX_OK;
  PageHandle* one = nullptr;
  int rc = pagerGet(pm, 1, &one, 0);
  if (rc == KORVEX_OK) rc = pagerWrite(one);
  if (rc == KORVEX_OK) {
    auto* data = static_cast<uint8_t*>(one->data);
    uint32_t counter = get32(data + 24) + 1;
    put32(data + 24, counter);
    put32(data + 92, counter);
    put32(data + 96, kLibraryVersionNumber);
    pm->changeCountDone = true;
  }
  if (one) pageCacheRelease(one);
  return rc;
}

int writeMasterRecord(PageManager* pm, const char* master) {
  if (!master || pm->journalMode == JournalMemory || !isOpen(pm->journal) ||
      isMemoryJournal(pm->journal)) {
    return KORVEX_OK;
  }
  int rc = flushJournalBuffer(pm);
  if (rc != KORVEX_OK) return rc;
  pm->setMaster = true;
  int length = int(std::strlen(master));
  if (pm->fullSync) pm->journalOffset = journalSegmentStart(pm->journalOffset, pm->sectorSize);
  auto* record = static_cast<uint8_t*>(memAlloc(length + 20));
  if (!record) return KORVEX_NOMEM;
  int bytes = encodeMasterRecord(record, master, length, lockBytePage(pm));
  rc = osWrite(pm->journal, record, bytes, pm->journalOffset);
  memFree(record);
  if (rc != KORVEX_OK) return rc;
  pm->journalOffset += bytes;
  // Whatever followed (an older, longer journal in persist mode) must not
  // hide the record that now ends the journal.
  int64_t size = 0;
  rc = osFileSize(pm->journal, &size);
  if (rc == KORVEX_OK && size > pm->journalOffset) rc = osTruncate(pm->journal, pm->journalOffset);
  return rc;
}

// Invalidates a journal that stays on disk. A limit of -1 just overwrites the first 28 bytes, 0
// truncates the file to nothing, and a positive limit zeroes first and trims afterwards: with
// limit 4096, a 10000-byte journal keeps 4096 bytes. A zero journalOffset skips all of it.
int zeroJournalHeader(PageManager* pm, bool doTruncate) {
  int rc = KORVEX_OK;
  if (pm->journalOffset) {
    int64_t limit = pm->journalSizeLimit;
    if (doTruncate || limit == 0) {
      rc = osTruncate(pm->journal, 0);
    } else {
      static const uint8_t zeros[28] = {};
      rc = osWrite(pm->journal, zeros, int(sizeof(zeros)), 0);
    }
    if (rc == KORVEX_OK && !pm->noSync) rc = osSync(pm->journal, SyncDataOnly | pm->syncFlags);
    if (rc == KORVEX_OK && limit > 0) {
      int64_t size = 0;
      rc = osFileSize(pm->journal, &size);
      if (rc == KORVEX_OK && size > limit) rc = osTruncate(pm->journal, limit);
    }
  }
  return rc;
}

// A rollback that could not finish leaves the transaction in doubt: it
// must not go on as if nothing happened, whatever the failure was.
int rollbackFailed(PageManager* pm, int rc) {
  if (pm->state != PmError) {
    pm->errorFromState = pm->state;
    pm->state = PmError;
  }
  pm->errorCode = rc;
  return rc;
}

int rollbackWriter(PageManager* pm);

// Leaves PmError: undoes the interrupted transaction as a rollback from
// the state the error interrupted would have. On failure the manager
// stays in PmError.
int recoverFromError(PageManager* pm) {
  // rollbackWriter sets this code when there was no journal to play back, so trying again cannot
  // help; pagerUnlock clears it.
  if (pm->errorCode == KORVEX_ABORT) return KORVEX_ABORT;
  // rollbackWriter picks its route by state, so the interrupted state must be back in place before
  // the call.
  pm->state = pm->errorFromState;
  pm->errorCode = KORVEX_OK;
  if (pm->state >= PmWriterLocked) return rollbackWriter(pm);
  // The error came after the transaction had ended (finishing its
  // journal): the cache matches the file; a journal left behind is judged
  // hot or not by the next reader.
  pageCacheCleanAll(&pm->cache);
  pageCacheTruncate(&pm->cache, pm->dbSize);
  if (pm->lock >= LockReserved && !pm->exclusiveMode) unlockDb(pm, LockShared);
  return KORVEX_OK;
}

int rollbackWriter(PageManager* pm) {
  undoJournalBuffer(pm);
  int rc;
  if (usesWal(pm)) {
    rc = pagerSavepoint(pm, SavepointRollback, -1);
    int rc2 = endTransaction(pm, pm->setMaster, false);
    if (rc != KORVEX_OK) {
      // The log has forgotten the transaction's frames, but a page in use
      // that could not be read again still holds what the transaction
      // wrote, now marked clean. Nothing cached may be trusted: readers
      // start over once every page is released and the cache emptied.
      pm->errorFromState = PmReader;
      pm->errorCode = KORVEX_ABORT;
      pm->state = PmError;
      return rc;
    }
    rc = rc2;
  } else if (!isOpen(pm->journal) || pm->state == PmWriterLocked) {
    int state = pm->state;
    rc = endTransaction(pm, false, false);
    if (!pm->memDb && state > PmWriterLocked) {
      // No journal: the changes cannot be undone. Readers must start over
      // once the manager has unlocked and emptied its cache.
      pm->errorFromState = PmReader;
      pm->errorCode = KORVEX_ABORT;
      pm->state = PmError;
      return rc;
    }
  } else {
    rc = playbackJournal(pm, false);
  }
  return rc == KORVEX_OK ? KORVEX_OK : rollbackFailed(pm, rc);
}

}  // namespace

// In exclusive mode a sub-journal file stays open, while one in memory is closed. Pointer and
// count are reset, so a second call, as pagerClose can make after pagerUnlock, finds no savepoints
// to free.
void releaseAllSavepoints(PageManager* pm) {
  for (int i = 0; i < pm->savepointCount; ++i) pageSetDestroy(pm->savepoints[i].inSavepoint);
  memFree(pm->savepoints);
  pm->savepoints = nullptr;
  pm->savepointCount = 0;
  pm->subRecords = 0;
  if (!pm->exclusiveMode || isMemoryJournal(pm->subJournal)) osClose(pm->subJournal);
}

int endTransaction(PageManager* pm, bool hasMaster, bool commit) {
  if (pm->state < PmWriterLocked && pm->lock < LockReserved) return KORVEX_OK;
  releaseAllSavepoints(pm);
  discardJournalBuffer(pm);
  int rc = KORVEX_OK;
  if (isOpen(pm->journal)) {
    if (isMemoryJournal(pm->journal)) {
      osClose(pm->journal);
    } else if (pm->journalMode == JournalTruncate) {
      if (pm->journalOffset != 0) {
        // The truncation is synced at every level but off. Left unsynced,
        // a power cut could bring back part of this journal, overwritten
        // in places by the next transaction's unsynced records, and its
        // playback would roll part of this committed transaction back
        // beside the rest: two transactions mixed. Only a barrier between
        // this journal's end and the next one's first write prevents that,
        // and a sync is that barrier.
        rc = osTruncate(pm->journal, 0);
        if (rc == KORVEX_OK && !pm->noSync) rc = osSync(pm->journal, pm->syncFlags);
      }
      pm->journalOffset = 0;
    } else if (pm->journalMode == JournalPersist ||
               (pm->exclusiveMode && pm->journalMode != JournalWal)) {
      rc = zeroJournalHeader(pm, hasMaster || pm->tempFile);
      pm->journalOffset = 0;
    } else {
      // Deleting the journal is what commits: under full safety the
      // deletion itself is made durable.
      osClose(pm->journal);
      if (!pm->tempFile) {
        rc = osDelete(pm->vfs, pm->journalName, pm->fullSync);
        if (rc == KORVEX_IOERR_DELETE_NOENT) rc = KORVEX_OK;
      }
    }
  }
  pageSetDestroy(pm->inJournal);
  pm->inJournal = nullptr;
  pm->journalRecords = 0;
  if (rc == KORVEX_OK) {
    pageCacheCleanAll(&pm->cache);
    pageCacheTruncate(&pm->cache, pm->dbSize);
  }
  int rc2 = KORVEX_OK;
  if (usesWal(pm)) {
    walEndWrite(pm->wal);
  } else if (rc == KORVEX_OK && commit && pm->dbFileSize > pm->dbSize) {
    rc = truncateDatabaseFile(pm, pm->dbSize);
  }
  if (rc == KORVEX_OK && commit && isOpen(pm->dbFile)) {
    rc = osFileControl(pm->dbFile, FileControlCommitPhaseTwo, nullptr);
    if (rc == KORVEX_NOTFOUND) rc = KORVEX_OK;
  }
  if (!pm->exclusiveMode && (!usesWal(pm) || walExclusiveMode(pm->wal, 0))) {
    rc2 = unlockDb(pm, LockShared);
    pm->changeCountDone = false;
  }
  pm->state = PmReader;
  pm->setMaster = false;
  return rc == KORVEX_OK ? rc2 : rc;
}

int pagerCommitPhaseOne(PageManager* pm, const char* master, bool noSync) {
  if (pm->state == PmError) return pm->errorCode;
  if (pm->state < PmWriterCacheMod) return KORVEX_OK;
  int rc = KORVEX_OK;
  if (pm->memDb) {
    restartBackups(pm);
  } else if (usesWal(pm)) {
    PageHandle* list = pageCacheDirtyList(&pm->cache);
    PageHandle* one = nullptr;
    if (!list) {
      rc = pagerGet(pm, 1, &one, 0);
      list = one;
      if (list) list->sortedNext = nullptr;
    }
    if (rc == KORVEX_OK && list) rc = pagerWalFrames(pm, list, pm->dbSize, true);
    if (one) pageCacheRelease(one);
    if (rc == KORVEX_OK) pageCacheCleanAll(&pm->cache);
  } else {
    rc = incrementChangeCounter(pm);
    if (rc == KORVEX_OK) rc = writeMasterRecord(pm, master);
    if (rc == KORVEX_OK) rc = syncJournal(pm, false);
    if (rc == KORVEX_OK) rc = writePageList(pm, pageCacheDirtyList(&pm->cache));
    if (rc == KORVEX_OK) {
      pageCacheCleanAll(&pm->cache);
      if (pm->dbSize > pm->dbFileSize) {
        // Never end the file with the lock-byte page.
        uint32_t pages = pm->dbSize - (pm->dbSize == lockBytePage(pm) ? 1 : 0);
        rc = truncateDatabaseFile(pm, pages);
      }
    }
    if (rc == KORVEX_OK && !noSync) rc = pagerSync(pm);
  }
  if (rc == KORVEX_OK && !usesWal(pm)) pm->state = PmWriterFinished;
  return pagerError(pm, rc);
}

int pagerCommitPhaseTwo(PageManager* pm) {
  if (pm->state == PmError) return pm->errorCode;
  if (pm->state < PmWriterLocked) return KORVEX_OK;
  // No page was changed and exclusive mode keeps its locks, so there is no journal to finalize.
  if (pm->state == PmWriterLocked && pm->exclusiveMode && pm->journalMode == JournalPersist) {
    pm->state = PmReader;
    return KORVEX_OK;
  }
  pm->dataVersion++;
  int rc = endTransaction(pm, pm->setMaster, true);
  return pagerError(pm, rc);
}

int pagerRollback(PageManager* pm) {
  if (pm->state == PmError) return recoverFromError(pm);
  if (pm->state <= PmReader) return KORVEX_OK;
  return rollbackWriter(pm);
}

}  // namespace korvex
