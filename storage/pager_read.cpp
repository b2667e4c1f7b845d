// PageManager: read transactions, hot-journal detection, page access.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/pager_internal.h"

namespace korvex {

namespace {

// Whether a journal left by another connection must be played back: it
// exists, no connection holds the reserved lock (a writer would), the
// database has pages, and the journal's first byte is not zero. A journal
// that exists but cannot be opened is taken to be hot. A leftover journal
// of an empty database is deleted.
int hasHotJournal(PageManager* pm, bool* hot) {
  *hot = false;
  bool journalOpen = isOpen(pm->journal);
  bool exists = true;
  int rc = KORVEX_OK;
  if (!journalOpen) rc = osAccess(pm->vfs, pm->journalName, AccessExists, &exists);
  if (rc != KORVEX_OK || !exists) return rc;
  bool reserved = false;
  rc = osCheckReservedLock(pm->dbFile, &reserved);
  if (rc != KORVEX_OK || reserved) return rc;
  uint32_t pages = 0;
  rc = pagerPageCountFromFile(pm, &pages);
  if (rc != KORVEX_OK) return rc;
  if (pages == 0 && !journalOpen) {
    if (lockDb(pm, LockReserved) == KORVEX_OK) {
      osDelete(pm->vfs, pm->journalName, false);
      if (!pm->exclusiveMode) unlockDb(pm, LockShared);
    }
    return KORVEX_OK;
  }
  if (!journalOpen) {
    int granted = 0;
    rc = osOpen(pm->vfs, pm->journalName, pm->journal, OpenReadOnly | OpenMainJournal, &granted);
  }
  if (rc == KORVEX_OK) {
    uint8_t first = 0;
    rc = osRead(pm->journal, &first, 1, 0);
    if (rc == KORVEX_IOERR_SHORT_READ) rc = KORVEX_OK;
    if (!journalOpen) osClose(pm->journal);
    *hot = first != 0;
  } else if ((rc & 0xFF) == KORVEX_CANTOPEN) {
    *hot = true;
    rc = KORVEX_OK;
  }
  return rc;
}

// Before playing a hot journal back, make it durable (the crashed writer
// may not have) and note its size: every record in it counts as synced.
int syncHotJournal(PageManager* pm) {
  int rc = KORVEX_OK;
  if (!pm->noSync) rc = osSync(pm->journal, SyncNormal);
  if (rc == KORVEX_OK) rc = osFileSize(pm->journal, &pm->journalHeader);
  return rc;
}

}  // namespace

int pagerSharedLock(PageManager* pm) {
  pm->lockedFileBytes = -1;
  if (pm->state == PmError) return pm->errorCode;
  if (pm->state == PmOpen) dropReadAhead(pm);
  int rc = KORVEX_OK;
  uint32_t pages = 0;  // file size in pages once locked (and played back)
  bool havePages = false;
  if (!usesWal(pm) && pm->state == PmOpen) {
    bool hot = false;
    rc = waitOnLock(pm, LockShared);
    if (rc != KORVEX_OK) goto failed;
    if (pm->lock <= LockShared && !pm->immutable) {
      rc = hasHotJournal(pm, &hot);
      if (rc != KORVEX_OK) goto failed;
    }
    if (hot) {
      if (pm->readOnly) {
        rc = KORVEX_READONLY_ROLLBACK;
        goto failed;
      }
      rc = lockDb(pm, LockExclusive);
      if (rc != KORVEX_OK) goto failed;
      // Whatever our own journal mode, another connection's hot journal is
      // the only record of the pages it overwrote: play it back.
      if (!isOpen(pm->journal)) {
        bool exists = false;
        rc = osAccess(pm->vfs, pm->journalName, AccessExists, &exists);
        if (rc == KORVEX_OK && exists) {
          int granted = 0;
          rc = osOpen(pm->vfs, pm->journalName, pm->journal, OpenReadWrite | OpenMainJournal, &granted);
          if (rc == KORVEX_OK && (granted & OpenReadOnly)) {
            osClose(pm->journal);
            rc = reportCantOpen(__LINE__);
          }
        }
      }
      if (rc == KORVEX_OK && isOpen(pm->journal)) {
        rc = syncHotJournal(pm);
        if (rc == KORVEX_OK) {
          rc = playbackJournal(pm, true);
          pm->state = PmOpen;
        }
      } else if (rc == KORVEX_OK && !pm->exclusiveMode) {
        unlockDb(pm, LockShared);
      }
      if (rc != KORVEX_OK) {
        if (pagerError(pm, rc) != KORVEX_OK && pm->state != PmError) {
          // A journal that was refused stays hot: the next reader, this
          // one too in exclusive mode, must judge it again.
          osClose(pm->journal);
          unlockDb(pm, LockNone);
        }
        goto failed;
      }
    }
    rc = pagerPageCountFromFile(pm, &pages);
    if (rc != KORVEX_OK) goto failed;
    havePages = true;
    if (!pm->tempFile && pm->hasHeldSharedLock) {
      // Another process may have changed the file since our last
      // transaction: compare the change counter and version fields.
      uint8_t version[16];
      std::memset(version, 0, sizeof(version));
      if (pages > 0) {
        rc = osRead(pm->dbFile, version, int(sizeof(version)), 24);
        if (rc == KORVEX_IOERR_SHORT_READ) {
          std::memset(version, 0, sizeof(version));
          rc = KORVEX_OK;
        }
        if (rc != KORVEX_OK) goto failed;
      }
      if (std::memcmp(pm->dbFileVersion, version, sizeof(version)) != 0) pagerReset(pm);
    }
    rc = pagerOpenWalIfPresent(pm, pages);
    if (rc != KORVEX_OK) goto failed;
  }
  // A new snapshot only where no read is under way: while pages are held
  // (a transaction in exclusive mode stays a reader) the snapshot stands.
  if (usesWal(pm) && (pm->state == PmOpen ||
                      (pm->state == PmReader && pageCacheReferenceTotal(&pm->cache) == 0))) {
    rc = pagerBeginWalRead(pm);
  }
  if (!pm->tempFile && pm->state == PmOpen && rc == KORVEX_OK) {
    if (havePages && !usesWal(pm)) pm->dbSize = pages;
    else rc = pagerPageCountFromFile(pm, &pm->dbSize);
  }

failed:
  if (rc != KORVEX_OK) {
    pagerUnlock(pm);
  } else if (pm->state < PmReader) {
    pm->state = PmReader;
    pm->hasHeldSharedLock = true;
  }
  return rc;
}

void freeReadAhead(PageManager* pm) {
  dropReadAhead(pm);
  memFree(pm->readAhead.buffer);
  pm->readAhead.buffer = nullptr;
}

namespace {

// One read of the file per run of pages asked for in ascending order (a
// scan, a backup, a rebuild), instead of one per page.
constexpr int kReadAheadBytes = 64 * 1024;

// Reads page pgno of the file into out, from the pages read ahead, with
// them, or alone. Only where this manager is the file's one writer: no log,
// and a transaction or a read lock that keeps other connections out.
int readFilePage(PageManager* pm, uint32_t pgno, uint8_t* out) {
  const int P = pm->pageSize;
  ReadAhead& ra = pm->readAhead;
  const bool mayReadAhead = !usesWal(pm) && pm->state >= PmReader && pm->state < PmWriterFinished;
  if (!mayReadAhead) dropReadAhead(pm);
  if (ra.count && pgno >= ra.first && pgno - ra.first < ra.count) {
    std::memcpy(out, ra.buffer + size_t(pgno - ra.first) * size_t(P), size_t(P));
    ra.lastMiss = pgno;
    return KORVEX_OK;
  }
  const bool sequential = mayReadAhead && ra.lastMiss != 0 && pgno == ra.lastMiss + 1;
  ra.count = 0;
  ra.lastMiss = pgno;
  uint32_t run = uint32_t(kReadAheadBytes / P);
  if (run > pm->dbSize - pgno + 1) run = pm->dbSize - pgno + 1;
  if (sequential && run > 1 && !ra.buffer) {
    ra.buffer = static_cast<uint8_t*>(memAlloc(kReadAheadBytes));
  }
  if (!sequential || run <= 1 || !ra.buffer) {
    int rc = osRead(pm->dbFile, out, P, int64_t(pgno - 1) * P);
    return rc == KORVEX_IOERR_SHORT_READ ? KORVEX_OK : rc;
  }
  // Past the end of the file the pages read as zeros, as one by one.
  int rc = osRead(pm->dbFile, ra.buffer, int(run) * P, int64_t(pgno - 1) * P);
  if (rc == KORVEX_IOERR_SHORT_READ) rc = KORVEX_OK;
  if (rc != KORVEX_OK) return rc;
  ra.first = pgno;
  ra.count = run;
  std::memcpy(out, ra.buffer, size_t(P));
  return KORVEX_OK;
}

}  // namespace

int readDatabasePage(PageManager* pm, PageHandle* page) {
  uint32_t pgno = page->pageNumber;
  uint32_t frame = 0;
  int rc = KORVEX_OK;
  if (usesWal(pm)) {
    rc = walFindFrame(pm->wal, pgno, &frame);
    if (rc != KORVEX_OK) return rc;
  }
  if (frame) {
    rc = walReadFrame(pm->wal, frame, pm->pageSize, static_cast<uint8_t*>(page->data));
  } else {
    rc = readFilePage(pm, pgno, static_cast<uint8_t*>(page->data));
  }
  if (pgno == 1) {
    // A failed read must look like a change next time.
    if (rc != KORVEX_OK) std::memset(pm->dbFileVersion, 0xFF, sizeof(pm->dbFileVersion));
    else std::memcpy(pm->dbFileVersion, static_cast<uint8_t*>(page->data) + 24, sizeof(pm->dbFileVersion));
  }
  return rc;
}

int pagerGet(PageManager* pm, uint32_t pgno, PageHandle** out, int flags) {
  *out = nullptr;
  if (pm->state == PmError) return pm->errorCode;
  if (pm->state == PmOpen) return reportMisuse(__LINE__);
  if (pgno == 0) return reportCorruption(__LINE__);
  PageHandle* p = nullptr;
  int rc = pageCacheFetch(&pm->cache, pgno, true, &p);
  if (rc != KORVEX_OK) {
    pagerUnlockIfUnused(pm);
    return rc;
  }
  bool noContent = (flags & PagerGetNoContent) != 0;
  if (p->manager && !noContent) {
    pm->stats.hits++;
    *out = p;
    return KORVEX_OK;
  }
  if (pgno == lockBytePage(pm)) {
    rc = reportCorruption(__LINE__);
    goto failed;
  }
  p->manager = pm;
  if (!isOpen(pm->dbFile) || pm->dbSize < pgno || noContent) {
    if (pgno > pm->maxPageCount) {
      rc = KORVEX_FULL;
      goto failed;
    }
    if (noContent) {
      // The caller will overwrite the whole page and needs none of its old
      // bytes: count it as saved already (a failure here only costs a
      // needless journal record later).
      if (pgno <= pm->dbOrigSize) pageSetSet(pm->inJournal, pgno);
      addToSavepointSets(pm, pgno);
    }
    std::memset(p->data, 0, size_t(pm->pageSize));
  } else {
    pm->stats.misses++;
    rc = readDatabasePage(pm, p);
    if (rc != KORVEX_OK) goto failed;
  }
  *out = p;
  return KORVEX_OK;

failed:
  if (p->refCount == 1) {
    pageCacheDrop(p);
  } else {
    pageCacheRelease(p);
  }
  pagerUnlockIfUnused(pm);
  return rc;
}

PageHandle* pagerLookup(PageManager* pm, uint32_t pgno) {
  PageHandle* p = nullptr;
  if (pageCacheFetch(&pm->cache, pgno, false, &p) != KORVEX_OK || !p) return nullptr;
  if (!p->manager) {
    pageCacheRelease(p);
    return nullptr;
  }
  return p;
}

void pagerAddReference(PageHandle* page) { pageCacheAddReference(page); }

void pagerRelease(PageHandle* page) {
  if (!page) return;
  PageManager* pm = page->manager;
  pageCacheRelease(page);
  pagerUnlockIfUnused(pm);
}

}  // namespace korvex
