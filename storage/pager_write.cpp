// PageManager: write transactions, journalling, spilling, writing pages.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/journal_format.h"
#include "storage/os.h"
#include "storage/pager_internal.h"

namespace korvex {

namespace {

constexpr int kJournalBufferBytes = 64 * 1024;

// Where the next record of `bytes` goes: the end of the journal buffer
// (written first when full), or null when it goes straight to the journal
// (a memory journal, or no memory for the buffer).
int journalBufferSlot(PageManager* pm, int bytes, uint8_t** slot) {
  *slot = nullptr;
  JournalBuffer& b = pm->journalBuffer;
  if (isMemoryJournal(pm->journal)) return KORVEX_OK;
  if (b.used && (b.start + b.used != pm->journalOffset || b.used + bytes > b.capacity)) {
    int rc = flushJournalBuffer(pm);
    if (rc != KORVEX_OK) return rc;
  }
  if (b.capacity < 2 * bytes && b.used == 0) {
    const int capacity = kJournalBufferBytes > 2 * bytes ? kJournalBufferBytes : 2 * bytes;
    memFree(b.bytes);
    b.bytes = static_cast<uint8_t*>(memAlloc(capacity));
    b.capacity = b.bytes ? capacity : 0;
  }
  if (!b.bytes) return KORVEX_OK;
  if (b.used == 0) b.start = pm->journalOffset;
  *slot = b.bytes + b.used;
  return KORVEX_OK;
}

}  // namespace

int flushJournalBuffer(PageManager* pm) {
  JournalBuffer& b = pm->journalBuffer;
  if (b.used == 0) return KORVEX_OK;
  int rc = osWrite(pm->journal, b.bytes, b.used, b.start);
  if (rc == KORVEX_OK) b.used = 0;
  return rc;
}

namespace {

// Appends the page's current (pre-transaction) content to the journal. The
// record is counted only once the page is in the journalled set, so a
// failure at any step leaves the journal and the set as they were (an
// uncounted record is overwritten by the next one).
int journalPage(PageManager* pm, PageHandle* page) {
  uint32_t pgno = page->pageNumber;
  int P = pm->pageSize;
  uint8_t* rec = nullptr;
  int rc = journalBufferSlot(pm, P + 8, &rec);
  if (rc != KORVEX_OK) return rc;
  const bool buffered = rec != nullptr;
  if (!buffered) rec = pm->scratch;
  put32(rec, pgno);
  std::memcpy(rec + 4, page->data, size_t(P));
  put32(rec + 4 + P, journalChecksum(pm->nonce, static_cast<const uint8_t*>(page->data), P));
  if (!buffered) {
    rc = osWrite(pm->journal, rec, P + 8, pm->journalOffset);
    if (rc != KORVEX_OK) return rc;
  }
  rc = pageSetSet(pm->inJournal, pgno);
  if (rc != KORVEX_OK) return rc;
  if (buffered) pm->journalBuffer.used += P + 8;
  pm->journalOffset += P + 8;
  pm->journalRecords++;
  page->flags |= PageNeedSync;
  return addToSavepointSets(pm, pgno);
}

// One savepoint without a copy is enough. A page above a savepoint's origSize did not exist when
// it was opened, so there is nothing to keep for it.
bool subjRequiresPage(PageManager* pm, uint32_t pgno) {
  for (int i = 0; i < pm->savepointCount; ++i) {
    SavepointRecord* sp = &pm->savepoints[i];
    if (pgno <= sp->origSize && !pageSetTest(sp->inSavepoint, pgno)) return true;
  }
  return false;
}

// Opened on first need and reused while open. The file variant has no name and is deleted on
// close.
int openSubJournal(PageManager* pm) {
  if (isOpen(pm->subJournal)) return KORVEX_OK;
  if (pm->subjInMemory || pm->memDb || pm->journalMode == JournalMemory) {
    memoryJournalOpen(reinterpret_cast<MemoryJournal*>(pm->subJournal));
    return KORVEX_OK;
  }
  int flags = OpenReadWrite | OpenCreate | OpenExclusive | OpenDeleteOnClose | OpenSubJournal;
  return osOpen(pm->vfs, nullptr, pm->subJournal, flags, nullptr);
}

// Saves the page's current content in the sub-journal for the open
// savepoints that do not hold it yet.
int subjournalPage(PageManager* pm, PageHandle* page) {
  if (pm->journalMode == JournalOff) return KORVEX_OK;
  int rc = openSubJournal(pm);
  if (rc != KORVEX_OK) return rc;
  int P = pm->pageSize;
  uint8_t* rec = pm->scratch;
  put32(rec, page->pageNumber);
  std::memcpy(rec + 4, page->data, size_t(P));
  // Records carry no checksum and have a fixed size, so the count gives the position: with
  // 1024-byte pages and two records stored, the third goes to 2 * 1028 = 2056. The count rises
  // after the write, so a failed record is overwritten by the next.
  int64_t offset = int64_t(pm->subRecords) * (P + 4);
  rc = osWrite(pm->subJournal, rec, P + 4, offset);
  if (rc != KORVEX_OK) return rc;
  pm->subRecords++;
  return addToSavepointSets(pm, page->pageNumber);
}

// Must run before the caller changes page->data, because both journals copy the content as it is
// now.
int writeOne(PageHandle* page) {
  PageManager* pm = page->manager;
  uint32_t pgno = page->pageNumber;
  // The first page written in a transaction opens the journal; openJournal then moves the state
  // on, so later pages skip this.
  if (pm->state == PmWriterLocked) {
    int rc = openJournal(pm);
    if (rc != KORVEX_OK) return rc;
  }
  bool wasDirty = (page->flags & PageDirty) != 0;
  pageCacheMakeDirty(page);
  // inJournal is null when no rollback journal is in use, which skips the whole step.
  if (pm->inJournal && !pageSetTest(pm->inJournal, pgno)) {
    if (pgno <= pm->dbOrigSize) {
      int rc = journalPage(pm, page);
      if (rc != KORVEX_OK) {
        // The caller will not change the page: it must not be written.
        if (!wasDirty && !pageSetTest(pm->inJournal, pgno)) pageCacheMakeClean(page);
        return rc;
      }
    } else if (pm->state != PmWriterDbMod) {
      // A page added by this transaction has no old content to record, but it still waits for the
      // sync: the journal header holds the original size, needed to undo the growth. In
      // PmWriterDbMod that header has already been through syncJournal.
      page->flags |= PageNeedSync;
    }
  }
  // A page journalled just above is already in the savepoint sets. This catches pages journalled
  // before a savepoint was opened and now changed again.
  if (pm->savepointCount > 0 && subjRequiresPage(pm, pgno)) {
    int rc = subjournalPage(pm, page);
    if (rc != KORVEX_OK) return rc;
  }
  if (pgno > pm->dbSize) pm->dbSize = pgno;
  return KORVEX_OK;
}

// With sectors larger than pages, a torn sector could damage any page in
// it, so every page of the sector is journalled (and kept from the file
// until the journal is synced) together.
int writeSectorGroup(PageHandle* page) {
  PageManager* pm = page->manager;
  uint32_t perSector = uint32_t(pm->sectorSize / pm->pageSize);
  // The mask needs a power of two pages per sector. With 4096-byte sectors and 1024-byte pages,
  // page 6 gives (5 & ~3) + 1 = 5, so the group is pages 5 to 8.
  uint32_t first = ((page->pageNumber - 1) & ~(perSector - 1)) + 1;
  uint32_t count;
  // The group stops at the end of the database, or at the page itself when that is new. With
  // dbSize 6, page 6 gives pages 5 and 6, and page 7 gives pages 5 to 7.
  if (page->pageNumber > pm->dbSize) count = page->pageNumber - first + 1;
  else if (first + perSector - 1 > pm->dbSize) count = pm->dbSize + 1 - first;
  else count = perSector;
  uint32_t lockPage = lockBytePage(pm);
  bool needSync = false;
  int rc = KORVEX_OK;
  // Loading neighbours can make the cache spill. While this is set, pagerSpill leaves pages with
  // PageNeedSync alone, so none of them reaches the file with the group half journalled.
  pm->spillFlags |= SpillNoSync;
  for (uint32_t i = 0; i < count && rc == KORVEX_OK; ++i) {
    uint32_t pg = first + i;
    // The requested page goes through writeOne even if journalled, since it must become dirty and
    // may be needed by a savepoint. Neighbours go only if they are not journalled yet.
    if (pg == page->pageNumber || !pageSetTest(pm->inJournal, pg)) {
      if (pg == lockPage) continue;
      PageHandle* p = nullptr;
      rc = (pg == page->pageNumber) ? KORVEX_OK : pagerGet(pm, pg, &p, 0);
      if (rc == KORVEX_OK) {
        PageHandle* target = p ? p : page;
        rc = writeOne(target);
        if (target->flags & PageNeedSync) needSync = true;
        if (p) pageCacheRelease(p);
      }
    } else if (PageHandle* p = pagerLookup(pm, pg)) {
      if (p->flags & PageNeedSync) needSync = true;
      pageCacheRelease(p);
    }
  }
  if (rc == KORVEX_OK && needSync) {
    // One unsynced record holds back the whole sector. Pages that are not in the cache have
    // nothing to write and need no flag.
    for (uint32_t i = 0; i < count; ++i) {
      if (PageHandle* p = pagerLookup(pm, first + i)) {
        p->flags |= PageNeedSync;
        pageCacheRelease(p);
      }
    }
  }
  pm->spillFlags &= uint8_t(~SpillNoSync);
  return rc;
}

}  // namespace

// A failure does not stop the loop, so the remaining savepoints still learn of the page; the last
// error is returned.
int addToSavepointSets(PageManager* pm, uint32_t pgno) {
  int rc = KORVEX_OK;
  for (int i = 0; i < pm->savepointCount; ++i) {
    SavepointRecord* sp = &pm->savepoints[i];
    // Each set covers its savepoint's database size only.
    if (pgno <= sp->origSize) {
      int r = pageSetSet(sp->inSavepoint, pgno);
      if (r != KORVEX_OK) rc = r;
    }
  }
  return rc;
}

int subjournalPageIfRequired(PageHandle* page) {
  PageManager* pm = page->manager;
  if (pm->savepointCount > 0 && subjRequiresPage(pm, page->pageNumber)) {
    return subjournalPage(pm, page);
  }
  return KORVEX_OK;
}

int pagerBegin(PageManager* pm, bool exclusive, bool subjInMemory) {
  if (pm->state == PmError) return pm->errorCode;
  if (pm->state == PmOpen) return reportMisuse(__LINE__);
  if (pm->state != PmReader) return KORVEX_OK;
  if (pm->readOnly) return KORVEX_READONLY;
  pm->subjInMemory = subjInMemory;
  int rc;
  if (usesWal(pm)) {
    if (pm->exclusiveMode && walExclusiveMode(pm->wal, -1)) {
      rc = lockDb(pm, LockExclusive);
      if (rc != KORVEX_OK) return rc;
      walExclusiveMode(pm->wal, 1);
    }
    rc = walBeginWrite(pm->wal);
  } else {
    rc = lockDb(pm, LockReserved);
    if (rc == KORVEX_OK && (exclusive || pm->exclusiveMode)) rc = waitOnLock(pm, LockExclusive);
  }
  if (rc == KORVEX_OK) {
    pm->state = PmWriterLocked;
    pm->dbHintSize = pm->dbSize;
    pm->dbFileSize = pm->dbSize;
    pm->dbOrigSize = pm->dbSize;
    pm->journalOffset = 0;
  }
  return rc;
}

int openJournal(PageManager* pm) {
  if (pm->state == PmError) return pm->errorCode;
  int rc = KORVEX_OK;
  if (!usesWal(pm) && pm->journalMode != JournalOff) {
    pm->inJournal = pageSetCreate(pm->dbOrigSize);
    if (!pm->inJournal) return KORVEX_NOMEM;
    if (!isOpen(pm->journal)) {
      if (pm->journalMode == JournalMemory || pm->memDb) {
        memoryJournalOpen(reinterpret_cast<MemoryJournal*>(pm->journal));
      } else if (pm->tempFile) {
        rc = osOpen(pm->vfs, nullptr, pm->journal,
                    OpenReadWrite | OpenCreate | OpenDeleteOnClose | OpenTempJournal, nullptr);
      } else {
        rc = osOpen(pm->vfs, pm->journalName, pm->journal, OpenReadWrite | OpenCreate | OpenMainJournal,
                    nullptr);
      }
    }
    if (rc == KORVEX_OK) {
      discardJournalBuffer(pm);
      pm->journalRecords = 0;
      pm->journalOffset = 0;
      pm->journalHeader = 0;
      pm->setMaster = false;
      rc = writeJournalHeader(pm);
    }
  }
  if (rc != KORVEX_OK) {
    pageSetDestroy(pm->inJournal);
    pm->inJournal = nullptr;
  } else {
    pm->state = PmWriterCacheMod;
  }
  return rc;
}

// Fills a whole sector, so that records never share one with their header. Overwrites pm->scratch.
int writeJournalHeader(PageManager* pm) {
  int S = pm->sectorSize;
  int block = pm->pageSize < S ? pm->pageSize : S;
  // Zero means no header has been written since the savepoint was opened. The value is taken
  // before rounding up, so it marks where the records of the previous segment end.
  for (int i = 0; i < pm->savepointCount; ++i) {
    if (pm->savepoints[i].headerOffset == 0) pm->savepoints[i].headerOffset = pm->journalOffset;
  }
  pm->journalOffset = journalSegmentStart(pm->journalOffset, S);
  pm->journalHeader = pm->journalOffset;
  // The real count goes in when the journal is synced; a device that
  // appends safely, an unsynced journal and a memory journal never get
  // there, so they say "count from the size" at once.
  bool finalForm = pm->noSync || pm->journalMode == JournalMemory || isMemoryJournal(pm->journal) ||
                   (isOpen(pm->dbFile) && (osDeviceCharacteristics(pm->dbFile) & CapSafeAppend));
  // Checksums of the records that follow depend on this value, so leftovers written under another
  // nonce do not pass for records of this segment.
  randomBytes(int(sizeof(pm->nonce)), &pm->nonce);
  JournalHeader h{finalForm ? kJournalCountFromSize : 0, pm->nonce, pm->dbOrigSize, uint32_t(S),
                  uint32_t(pm->pageSize)};
  encodeJournalHeader(pm->scratch, block, h, finalForm);
  // The same block is repeated until the sector is full: 1024-byte pages and 4096-byte sectors
  // take four writes.
  for (int written = 0; written < S; written += block) {
    int rc = osWrite(pm->journal, pm->scratch, block, pm->journalOffset);
    if (rc != KORVEX_OK) return rc;
    pm->journalOffset += block;
  }
  return KORVEX_OK;
}

// Call it after pagerBegin and before changing the page's content. On failure the content must be
// left as it is.
int pagerWrite(PageHandle* page) {
  PageManager* pm = page->manager;
  if (pm->state == PmError) return pm->errorCode;
  if (pm->state < PmWriterLocked) return reportMisuse(__LINE__);
  int rc;
  if (pm->sectorSize > pm->pageSize && !usesWal(pm) && pm->journalMode != JournalOff && !pm->memDb) {
    rc = writeSectorGroup(page);
  } else {
    rc = writeOne(page);
  }
  return pagerError(pm, rc);
}

// writePageList skips pages with this flag. The request is ignored for a clean page or while a
// savepoint is open.
void pagerDontWrite(PageHandle* page) {
  PageManager* pm = page->manager;
  if ((page->flags & PageDirty) && pm->savepointCount == 0) page->flags |= PageDontWrite;
}

int pagerMovePage(PageManager* pm, PageHandle* page, uint32_t pgno, bool isCommit) {
  if (pm->state == PmError) return pm->errorCode;
  int rc;
  bool keepsContent = pm->tempFile;  // temporary and in-memory: the cache is the only copy
  if (keepsContent) {
    rc = pagerWrite(page);
    if (rc != KORVEX_OK) return rc;
  }
  // The copy must be made while the page still has its old number, since the record is filed under
  // it.
  if (page->flags & PageDirty) {
    rc = subjournalPageIfRequired(page);
    if (rc != KORVEX_OK) return pagerError(pm, rc);
  }
  // The journal record of the page's old location is not synced yet: the
  // page that will live there next must not reach the file before it is.
  uint32_t needSyncPgno = 0;
  if ((page->flags & PageNeedSync) && !isCommit) needSyncPgno = page->pageNumber;
  page->flags &= uint16_t(~PageNeedSync);
  PageHandle* old = pagerLookup(pm, pgno);
  if (old) {
    // The page takes over the place of the old one, and with it the duty to wait for that place's
    // journal record.
    page->flags |= uint16_t(old->flags & PageNeedSync);
    if (keepsContent) {
      // A number past the end serves as a parking place, as two pages cannot share one. Moving
      // page 9 to 4 with dbSize 9: the old page 4 goes to 10, page 9 becomes 4, then 10 becomes 9.
      pageCacheMove(old, pm->dbSize + 1);
    } else {
      pageCacheDrop(old);
      old = nullptr;
    }
  }
  uint32_t origPgno = page->pageNumber;
  pageCacheMove(page, pgno);
  pageCacheMakeDirty(page);
  if (keepsContent && old) {
    pageCacheMove(old, origPgno);
    pageCacheRelease(old);
  }
  if (needSyncPgno) {
    PageHandle* p = nullptr;
    rc = pagerGet(pm, needSyncPgno, &p, 0);
    if (rc != KORVEX_OK) {
      if (needSyncPgno <= pm->dbOrigSize) {
        uint8_t scratch[kPageSetScratchBytes];
        // With no cached page to carry the flag, the page is taken out of the set, so its next
        // write journals it again and sets PageNeedSync anew.
        pageSetClear(pm->inJournal, needSyncPgno, scratch);
      }
      return rc;
    }
    p->flags |= PageNeedSync;
    pageCacheMakeDirty(p);
    pageCacheRelease(p);
  }
  return KORVEX_OK;
}

// Changes the count only. writePageList then skips pages above it, and truncateDatabaseFile cuts
// the file.
void pagerTruncateImage(PageManager* pm, uint32_t pages) { pm->dbSize = pages; }

// A write-ahead log needs no exclusive lock here, because changed pages go to the log and not over
// the database.
int pagerExclusiveLock(PageManager* pm) {
  if (pm->state == PmError) return pm->errorCode;
  if (usesWal(pm)) return KORVEX_OK;
  return waitOnLock(pm, LockExclusive);
}

int syncJournal(PageManager* pm, bool newHeader) {
  int rc = flushJournalBuffer(pm);
  if (rc == KORVEX_OK) rc = pagerExclusiveLock(pm);
  if (rc != KORVEX_OK) return rc;
  if (!pm->noSync) {
    if (isOpen(pm->journal) && !isMemoryJournal(pm->journal)) {
      int dc = osDeviceCharacteristics(pm->dbFile);
      if (!(dc & CapSafeAppend)) {
        // A stale header of an earlier transaction right after our records
        // would make a reader take its segment for ours: spoil it first.
        int64_t next = journalSegmentStart(pm->journalOffset, pm->sectorSize);
        uint8_t magic[8];
        rc = osRead(pm->journal, magic, 8, next);
        if (rc == KORVEX_OK && std::memcmp(magic, kJournalMagic, 8) == 0) {
          static const uint8_t zero = 0;
          rc = osWrite(pm->journal, &zero, 1, next);
        }
        if (rc != KORVEX_OK && rc != KORVEX_IOERR_SHORT_READ) return rc;
        // Under full sync the records are durable before the header that
        // makes them count.
        if (pm->fullSync && !(dc & CapSequential)) {
          rc = osSync(pm->journal, pm->syncFlags);
          if (rc != KORVEX_OK) return rc;
        }
        uint8_t header[12];
        std::memcpy(header, kJournalMagic, 8);
        put32(header + 8, uint32_t(pm->journalRecords));
        rc = osWrite(pm->journal, header, 12, pm->journalHeader);
        if (rc != KORVEX_OK) return rc;
      }
      if (!(dc & CapSequential)) {
        int flags = pm->syncFlags | (pm->syncFlags == SyncFull ? SyncDataOnly : 0);
        rc = osSync(pm->journal, flags);
        if (rc != KORVEX_OK) return rc;
      }
      pm->journalHeader = pm->journalOffset;
      if (newHeader && !(dc & CapSafeAppend)) {
        pm->journalRecords = 0;
        rc = writeJournalHeader(pm);
        if (rc != KORVEX_OK) return rc;
      }
    } else {
      pm->journalHeader = pm->journalOffset;
    }
  }
  pageCacheClearSyncFlags(&pm->cache);
  pm->state = PmWriterDbMod;
  return KORVEX_OK;
}

int openTempDatabaseFile(PageManager* pm) {
  return osOpen(pm->vfs, nullptr, pm->dbFile, pm->openFlags, nullptr);
}

namespace {

// A run of adjacent pages is written with one call: one 4 KiB write per
// page costs the kernel far more per byte than the copy into a buffer.
constexpr int kWriteRunBytes = 256 * 1024;

int writeRunPages(const PageManager* pm) {
  return kWriteRunBytes / pm->pageSize > 1 ? kWriteRunBytes / pm->pageSize : 1;
}

bool writable(const PageManager* pm, const PageHandle* p, uint32_t lockPage) {
  return p->pageNumber <= pm->dbSize && !(p->flags & PageDontWrite) && p->pageNumber != lockPage;
}

// The pages after `first` in the sorted list that continue its run: page
// numbers one apart, every one to be written, at most `limit` pages.
PageHandle* runEnd(const PageManager* pm, PageHandle* first, uint32_t lockPage, int limit) {
  PageHandle* last = first;
  for (int n = 1; n < limit; n++) {
    PageHandle* next = last->sortedNext;
    if (!next || next->pageNumber != last->pageNumber + 1 || !writable(pm, next, lockPage)) break;
    last = next;
  }
  return last;
}

}  // namespace

int writePageList(PageManager* pm, PageHandle* list) {
  // No page may reach the file before its journal record.
  int rc = flushJournalBuffer(pm);
  if (rc != KORVEX_OK) return rc;
  dropReadAhead(pm);
  if (!isOpen(pm->dbFile)) {
    rc = openTempDatabaseFile(pm);
    if (rc != KORVEX_OK) return rc;
  }
  if (list && pm->dbHintSize < pm->dbSize &&
      (list->sortedNext || list->pageNumber > pm->dbHintSize)) {
    int64_t size = int64_t(pm->pageSize) * pm->dbSize;
    osFileControl(pm->dbFile, FileControlSizeHint, &size);
    pm->dbHintSize = pm->dbSize;
  }
  const uint32_t lockPage = lockBytePage(pm);
  const int P = pm->pageSize;
  const int runLimit = writeRunPages(pm);
  // Taken when the first run of two pages or more shows up; without it
  // (no memory) every page is written by itself, as correct, only slower.
  uint8_t* buffer = nullptr;
  bool bufferTried = false;
  for (PageHandle* p = list; p;) {
    if (!writable(pm, p, lockPage)) {
      p = p->sortedNext;
      continue;
    }
    PageHandle* last = runEnd(pm, p, lockPage, runLimit);
    if (last != p && !bufferTried) {
      bufferTried = true;
      buffer = static_cast<uint8_t*>(memAlloc(int64_t(runLimit) * P));
    }
    if (!buffer) last = p;
    const int64_t offset = int64_t(p->pageNumber - 1) * P;
    if (last == p) {
      rc = osWrite(pm->dbFile, p->data, P, offset);
    } else {
      uint8_t* out = buffer;
      for (PageHandle* q = p;; q = q->sortedNext) {
        std::memcpy(out, q->data, size_t(P));
        out += P;
        if (q == last) break;
      }
      rc = osWrite(pm->dbFile, buffer, int(out - buffer), offset);
    }
    if (rc != KORVEX_OK) {
      // Part of the run may have reached the file and grown it.
      if (last->pageNumber > pm->dbFileSize) pm->dbFileSize = last->pageNumber;
      break;
    }
    // Backups hear of a page only once it is in the file.
    PageHandle* after = last->sortedNext;
    for (PageHandle* q = p; q != after; q = q->sortedNext) {
      const auto* data = static_cast<const uint8_t*>(q->data);
      if (q->pageNumber == 1) std::memcpy(pm->dbFileVersion, data + 24, sizeof(pm->dbFileVersion));
      pm->stats.writes++;
      notifyBackups(pm, q->pageNumber, data);
    }
    if (last->pageNumber > pm->dbFileSize) pm->dbFileSize = last->pageNumber;
    p = after;
  }
  memFree(buffer);
  return rc;
}

namespace {

// Brings the file to `pages` pages: cut when longer; when shorter by a whole
// page or more and `mayGrow`, extended by writing its last page as zeros.
int resizeDatabaseFile(PageManager* pm, uint32_t pages, bool mayGrow) {
  int rc = flushJournalBuffer(pm);
  if (rc != KORVEX_OK) return rc;
  dropReadAhead(pm);
  if (!isOpen(pm->dbFile) || !(pm->state >= PmWriterDbMod || pm->state == PmOpen)) return KORVEX_OK;
  int64_t current = 0;
  rc = osFileSize(pm->dbFile, &current);
  int64_t wanted = int64_t(pm->pageSize) * pages;
  if (rc != KORVEX_OK || current == wanted) return rc;
  if (current > wanted) {
    rc = osTruncate(pm->dbFile, wanted);
  } else if (!mayGrow) {
    return KORVEX_OK;
  } else if (current + pm->pageSize <= wanted) {
    std::memset(pm->scratch, 0, size_t(pm->pageSize));
    rc = osWrite(pm->dbFile, pm->scratch, pm->pageSize, wanted - pm->pageSize);
  }
  if (rc == KORVEX_OK) pm->dbFileSize = pages;
  return rc;
}

}  // namespace

int truncateDatabaseFile(PageManager* pm, uint32_t pages) {
  return resizeDatabaseFile(pm, pages, true);
}

int cutDatabaseFile(PageManager* pm, uint32_t pages) {
  return resizeDatabaseFile(pm, pages, false);
}

int pagerSync(PageManager* pm) {
  if (pm->noSync || !isOpen(pm->dbFile)) return KORVEX_OK;
  return osSync(pm->dbFile, pm->syncFlags);
}

int pagerSpill(void* arg, PageHandle* page) {
  auto* pm = static_cast<PageManager*>(arg);
  if (pm->state == PmError) return KORVEX_OK;
  if (pm->spillFlags && ((pm->spillFlags & (SpillRollback | SpillOff)) || (page->flags & PageNeedSync))) {
    return KORVEX_OK;
  }
  pm->stats.spills++;
  page->sortedNext = nullptr;
  int rc;
  if (usesWal(pm)) {
    rc = subjournalPageIfRequired(page);
    if (rc == KORVEX_OK) rc = pagerWalFrames(pm, page, 0, false);
  } else {
    rc = KORVEX_OK;
    if ((page->flags & PageNeedSync) || pm->state == PmWriterCacheMod) rc = syncJournal(pm, true);
    if (rc == KORVEX_OK) {
      // The victim's dirty neighbours go with it: one write instead of one
      // per page, and fewer spills later.
      PageHandle* run = pageCacheSpillRun(&pm->cache, page, writeRunPages(pm), pm->dbSize);
      rc = writePageList(pm, run);
      for (PageHandle* p = run; rc == KORVEX_OK && p;) {
        PageHandle* next = p->sortedNext;
        pageCacheMakeClean(p);
        p = next;
      }
    }
    return pagerError(pm, rc);
  }
  if (rc == KORVEX_OK) pageCacheMakeClean(page);
  return pagerError(pm, rc);
}

}  // namespace korvex
