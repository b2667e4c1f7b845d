// PageManager: the bridge to the write-ahead log (storage/wal_bridge.h).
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
  int rc = KORVEX_OK;
  // In exclusive mode the index lives in heap memory, which needs the
  // exclusive lock to be safe.
  if (pm->exclusiveMode) rc = pagerExclusiveLock(pm);
  if (rc == KORVEX_OK) {
    rc = walHooks()->open(pm->vfs, pm->dbFile, pm->walName, pm->exclusiveMode, pm->journalSizeLimit,
                          &pm->wal);
  }
  return rc;
}

}  // namespace

bool pagerWalSupported(PageManager* pm) {
  if (!walHooks() || pm->tempFile || pm->memDb || !isOpen(pm->dbFile)) return false;
  return pm->exclusiveMode || pm->dbFile->methods->xShmMap != nullptr;
}

int pagerOpenWalIfPresent(PageManager* pm, uint32_t pages) {
  if (pm->tempFile || pm->immutable) return KORVEX_OK;
  int rc = KORVEX_OK;
  bool isWal = false;
  if (pages > 0) {
    rc = osAccess(pm->vfs, pm->walName, AccessExists, &isWal);
    if (rc != KORVEX_OK) return rc;
  }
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
  const WalHooks* wal = walHooks();
  wal->endRead(pm->wal);
  bool changed = false;
  int rc = wal->beginRead(pm->wal, &changed);
  if (rc == KORVEX_OK && changed) pagerReset(pm);
  return rc;
}

int pagerRollbackWal(PageManager* pm) {
  pm->dbSize = pm->dbOrigSize;
  int rc = walHooks()->undo(pm->wal, undoPage, pm);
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
  int rc = walHooks()->writeFrames(pm->wal, pm->pageSize, list, dbSize, isCommit, pm->walSyncFlags);
  if (rc == KORVEX_OK && pm->backups) {
    for (PageHandle* p = list; p; p = p->sortedNext) {
      notifyBackups(pm, p->pageNumber, static_cast<const uint8_t*>(p->data));
    }
  }
  return rc;
}

int pagerOpenWal(PageManager* pm, bool* wasOpen) {
  if (wasOpen) *wasOpen = pm->wal != nullptr;
  if (pm->tempFile || pm->wal) return KORVEX_OK;
  if (!pagerWalSupported(pm)) return KORVEX_CANTOPEN;
  // The rollback journal is not used while the log is.
  osClose(pm->journal);
  int rc = openWalLog(pm);
  if (rc == KORVEX_OK) {
    pm->journalMode = JournalWal;
    pm->state = PmOpen;
  }
  return rc;
}

int pagerCloseWal(PageManager* pm) {
  int rc = KORVEX_OK;
  if (!pm->wal) {
    // A log left by another connection must be checkpointed before the
    // database can be used without it.
    if (!walHooks()) return KORVEX_OK;
    rc = lockDb(pm, LockShared);
    bool exists = false;
    if (rc == KORVEX_OK) rc = osAccess(pm->vfs, pm->walName, AccessExists, &exists);
    if (rc == KORVEX_OK && exists) rc = openWalLog(pm);
  }
  if (rc == KORVEX_OK && pm->wal) {
    rc = lockDb(pm, LockExclusive);
    if (rc == KORVEX_OK) {
      rc = walHooks()->close(pm->wal, pm->checkpointSyncFlags, pm->pageSize, pm->scratch);
      pm->wal = nullptr;
      pm->journalMode = JournalDelete;
    }
    if (rc != KORVEX_OK && !pm->exclusiveMode) unlockDb(pm, LockShared);
  }
  return rc;
}

int pagerCheckpoint(PageManager* pm, int mode, int* logFrames, int* checkpointed) {
  if (logFrames) *logFrames = -1;
  if (checkpointed) *checkpointed = -1;
  if (!pm->wal) return KORVEX_OK;
  int a = 0;
  int b = 0;
  int rc = walHooks()->checkpoint(pm->wal, mode, mode == 0 ? nullptr : pm->busyHandler, pm->busyArg,
                                  pm->checkpointSyncFlags, pm->pageSize, pm->scratch, &a, &b);
  if (logFrames) *logFrames = a;
  if (checkpointed) *checkpointed = b;
  return rc;
}

}  // namespace korvex
