// PageManager: the bridge to the write-ahead log (storage/wal.h).
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/journal_format.h"
#include "storage/os.h"
#include "storage/pager_internal.h"

namespace korvex {

namespace {

// After the log forgot uncommitted frames: a cached copy of the page is
// stale. Drop it when nobody uses it, else read it again.
int undoPage(void* arg, uint32_t pgno) {
  auto* pm = static_cast<PageManager*>(arg);
  PageHandle* page = pagerLookup(pm, pgno);
  if (!page) return KORVEX_OK;
  int rc = KORVEX_OK;
  if (page->refCount == 1) {
    pageCacheDrop(page);
    return KORVEX_OK;
  }
  rc = readDatabasePage(pm, page);
  if (rc == KORVEX_OK && pm->reinit) pm->reinit(page);
  pageCacheRelease(page);
  return rc;
}

int openWalLog(PageManager* pm) {
  dropReadAhead(pm);  // the log and its checkpoints change what the file holds
  int rc = KORVEX_OK;
  // In exclusive locking mode the index lives in heap memory, which is
  // only safe while the database is locked exclusively.
  const bool heap = pm->exclusiveMode && !pm->readOnly;
  if (heap) rc = pagerExclusiveLock(pm);
  if (rc == KORVEX_OK) {
    rc = walOpen(pm->vfs, pm->dbFile, pm->walName, heap, pm->readOnly, pm->journalSizeLimit,
                 &pm->wal);
  }
  return rc;
}

}  // namespace

bool pagerWalSupported(PageManager* pm) {
  if (pm->tempFile || pm->memDb || !isOpen(pm->dbFile)) return false;
  return pm->exclusiveMode || pm->dbFile->methods->xShmMap != nullptr;
}

int pagerOpenWalIfPresent(PageManager* pm, uint32_t pages) {
  if (pm->tempFile || pm->immutable) return KORVEX_OK;
  int rc = KORVEX_OK;
  bool isWal = false;
  if (pages == 0) {
    // A database in log mode always has its first page in the file: a log
    // beside an empty database belongs to an earlier file of that name and
    // must never be applied to this one.
    if (!pm->readOnly) {
      rc = osDelete(pm->vfs, pm->walName, false);
      if (rc == KORVEX_IOERR_DELETE_NOENT) rc = KORVEX_OK;
    }
  } else {
    rc = osAccess(pm->vfs, pm->walName, AccessExists, &isWal);
  }
  if (rc != KORVEX_OK) return rc;
  if (isWal) {
    // Committed pages may live only in the log: without it the database
    // cannot be read correctly.
    if (!pagerWalSupported(pm)) return reportCantOpen(__LINE__);
    rc = pagerOpenWal(pm, nullptr);
  } else if (pm->journalMode == JournalWal) {
    pm->journalMode = JournalDelete;
  }
  return rc;
}

int pagerBeginWalRead(PageManager* pm) {
  walEndRead(pm->wal);
  bool changed = false;
  int rc = walBeginRead(pm->wal, &changed);
  if (rc == KORVEX_OK && changed) {
    // When the log can tell which pages other connections' commits wrote,
    // only those leave the cache: readers beside a busy writer keep the
    // rest. Past the cache's own size a full reset is cheaper.
    uint32_t limit = uint32_t(pageCachePageCount(&pm->cache)) + 16;
    if (walChangedPages(pm->wal, limit, undoPage, pm)) {
      uint32_t pages = walDatabaseSize(pm->wal);
      if (pages > 0) pageCacheTruncate(&pm->cache, pages);
      pm->dataVersion++;
      restartBackups(pm);
    } else {
      pagerReset(pm);
    }
  }
  return rc;
}

int pagerRollbackWal(PageManager* pm) {
  // Frames already handed to backups are being taken back.
  restartBackups(pm);
  pm->dbSize = pm->dbOrigSize;
  int rc = walUndo(pm->wal, undoPage, pm);
  PageHandle* list = pageCacheDirtyList(&pm->cache);
  while (list && rc == KORVEX_OK) {
    PageHandle* next = list->sortedNext;
    rc = undoPage(pm, list->pageNumber);
    list = next;
  }
  return rc;
}

int pagerWalFrames(PageManager* pm, PageHandle* list, uint32_t dbSize, bool isCommit) {
  if (isCommit) {
    // Pages beyond the committed size are not part of the database.
    PageHandle** link = &list;
    while (*link) {
      if ((*link)->pageNumber <= dbSize) link = &(*link)->sortedNext;
      else *link = (*link)->sortedNext;
    }
    if (!list) return KORVEX_OK;
  }
  if (list->pageNumber == 1) {
    auto* data = static_cast<uint8_t*>(list->data);
    uint32_t counter = get32(data + 24) + 1;
    put32(data + 24, counter);
    put32(data + 92, counter);
    put32(data + 96, 3008009);
  }
  int rc = walWriteFrames(pm->wal, pm->pageSize, list, dbSize, isCommit, pm->walSyncFlags);
  if (rc == KORVEX_OK && pm->backups) {
    for (PageHandle* p = list; p; p = p->sortedNext) {
      notifyBackups(pm, p->pageNumber, static_cast<const uint8_t*>(p->data));
    }
  }
  return rc;
}

int pagerOpenWal(PageManager* pm, bool* wasOpen) {
  if (wasOpen) *wasOpen = true;
  // An immutable file is read as it is: no log can change it.
  if (pm->tempFile || pm->wal || pm->immutable) return KORVEX_OK;
  if (!pagerWalSupported(pm)) return KORVEX_CANTOPEN;
  // The rollback journal is not used while the log is.
  osClose(pm->journal);
  int rc = openWalLog(pm);
  if (rc == KORVEX_OK) {
    if (wasOpen) *wasOpen = false;
    pm->journalMode = JournalWal;
    pm->state = PmOpen;
  }
  return rc;
}

int pagerCloseWal(PageManager* pm) {
  dropReadAhead(pm);  // the log and its checkpoints change what the file holds
  int rc = KORVEX_OK;
  if (!pm->wal) {
    // A log left by another connection must be checkpointed before the
    // database can be used without it.
    rc = lockDb(pm, LockShared);
    bool exists = false;
    if (rc == KORVEX_OK) rc = osAccess(pm->vfs, pm->walName, AccessExists, &exists);
    if (rc == KORVEX_OK && exists) rc = openWalLog(pm);
  }
  if (rc == KORVEX_OK && pm->wal) {
    rc = lockDb(pm, LockExclusive);
    if (rc == KORVEX_OK) {
      // Whatever the outcome the log is closed; when it could not be copied
      // back and removed, the next read opens it again (the header still
      // says log mode).
      rc = walClose(pm->wal, pm->checkpointSyncFlags, pm->pageSize, pm->scratch);
      pm->wal = nullptr;
      pm->journalMode = JournalDelete;
    }
    if (rc != KORVEX_OK && !pm->exclusiveMode) unlockDb(pm, LockShared);
  }
  return rc;
}

int pagerCheckpoint(PageManager* pm, int mode, int* logFrames, int* checkpointed) {
  dropReadAhead(pm);  // the log and its checkpoints change what the file holds
  if (logFrames) *logFrames = -1;
  if (checkpointed) *checkpointed = -1;
  if (!pm->wal) return KORVEX_OK;
  return walCheckpoint(pm->wal, mode, mode == WalCheckpointPassive ? nullptr : pm->busyHandler,
                       pm->busyArg, pm->checkpointSyncFlags, pm->pageSize, pm->scratch, logFrames,
                       checkpointed);
}

int pagerWalCallback(PageManager* pm) { return pm->wal ? walCallback(pm->wal) : 0; }

}  // namespace korvex
