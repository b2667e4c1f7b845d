// PageManager: playing journals back (hot journals, rollback, savepoints)
// and the master journal of multi-database commits.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_format.h"
#include "storage/journal_format.h"
#include "storage/os.h"
#include "storage/pager_internal.h"

namespace korvex {

namespace {

// Largest master journal whose child list is read (it names one journal
// per database of a transaction).
constexpr int64_t kMaxMasterJournalBytes = 1 << 20;

bool isPowerOfTwo(uint32_t n) { return n && (n & (n - 1)) == 0; }

bool endsWith(const char* s, const char* suffix) {
  size_t n = std::strlen(s);
  size_t m = std::strlen(suffix);
  return n > m && std::memcmp(s + n - m, suffix, m) == 0;
}

// Reads a whole master journal (terminated) into a new buffer. An absent
// or oversized file gives null with KORVEX_OK.
int readMasterJournal(PageManager* pm, const char* master, char** out, int64_t* size) {
  *out = nullptr;
  *size = 0;
  OsFile* file = static_cast<OsFile*>(memAllocZero(pm->vfs->fileSize));
  if (!file) return KORVEX_NOMEM;
  int granted = 0;
  int rc = osOpen(pm->vfs, master, file, OpenReadOnly | OpenMasterJournal, &granted);
  if (rc == KORVEX_OK) {
    int64_t bytes = 0;
    rc = osFileSize(file, &bytes);
    if (rc == KORVEX_OK && bytes <= kMaxMasterJournalBytes) {
      char* text = static_cast<char*>(memAlloc(bytes + 1));
      if (!text) {
        rc = KORVEX_NOMEM;
      } else {
        rc = bytes ? osRead(file, text, int(bytes), 0) : KORVEX_OK;
        if (rc == KORVEX_OK) {
          text[bytes] = 0;
          *out = text;
          *size = bytes;
        } else {
          memFree(text);
        }
      }
    }
    osClose(file);
  }
  memFree(file);
  return rc;
}

// True when the zero-separated child list names `journal`.
bool listNames(const char* list, int64_t size, const char* journal) {
  for (const char* p = list; p < list + size; p += std::strlen(p) + 1) {
    if (std::strcmp(p, journal) == 0) return true;
  }
  return false;
}

// A master-journal name read from a journal is outside input. It is used
// only when it is an absolute path of this engine's master-journal form;
// everything else counts as no master, so a planted journal can never make
// us open an arbitrary file, and a master is deleted only when its child
// list names this journal. The master may lie in another directory: it
// sits beside the main database of the transaction, and an attached
// database elsewhere must still take its absence as the commit, or it
// would roll back its part of a committed transaction.
bool masterNameAcceptable(const char* master) {
  return isAbsolutePath(master) && hasMasterJournalForm(master);
}

// Deletes the master journal unless a child journal it lists is still
// there and still refers back to it.
int deleteMasterIfUnused(PageManager* pm, const char* master) {
  char* list = nullptr;
  int64_t size = 0;
  int rc = readMasterJournal(pm, master, &list, &size);
  if (rc != KORVEX_OK || !list) return rc;
  int maxPath = pm->vfs->maxPathLength;
  char* childMaster = static_cast<char*>(memAlloc(maxPath + 2));
  OsFile* child = static_cast<OsFile*>(memAllocZero(pm->vfs->fileSize));
  bool inUse = false;
  if (!childMaster || !child) rc = KORVEX_NOMEM;
  for (const char* p = list; rc == KORVEX_OK && p < list + size; p += std::strlen(p) + 1) {
    if (!endsWith(p, "-journal")) continue;  // not a journal: never opened
    bool exists = false;
    rc = osAccess(pm->vfs, p, AccessExists, &exists);
    if (rc != KORVEX_OK || !exists) continue;
    int granted = 0;
    rc = osOpen(pm->vfs, p, child, OpenReadOnly | OpenMainJournal, &granted);
    if (rc != KORVEX_OK) break;
    rc = readMasterJournalName(child, childMaster, maxPath + 2, maxPath);
    osClose(child);
    if (rc == KORVEX_OK && childMaster[0] && std::strcmp(childMaster, master) == 0) inUse = true;
    if (inUse) break;
  }
  memFree(child);
  memFree(childMaster);
  memFree(list);
  if (rc == KORVEX_OK && !inUse) {
    rc = osDelete(pm->vfs, master, false);
    if (rc == KORVEX_IOERR_DELETE_NOENT) rc = KORVEX_OK;
  }
  return rc;
}

// Reads the segment header at the next sector boundary. KORVEX_DONE: no
// further segment (nothing fits, or its magic does not match).
int readJournalHeader(PageManager* pm, bool isHot, int64_t journalSize, uint32_t* records,
                      uint32_t* databaseSize) {
  pm->journalOffset = journalSegmentStart(pm->journalOffset, pm->sectorSize);
  int64_t start = pm->journalOffset;
  // The first header states the sector size; until it is read only its
  // fields must fit.
  int64_t need = start == 0 ? kJournalHeaderFields : pm->sectorSize;
  if (start + need > journalSize) return KORVEX_DONE;
  uint8_t h[kJournalHeaderFields];
  int rc = osRead(pm->journal, h, kJournalHeaderFields, start);
  if (rc != KORVEX_OK) return rc;
  if ((isHot || start != pm->journalHeader) && std::memcmp(h, kJournalMagic, 8) != 0) {
    return KORVEX_DONE;
  }
  *records = get32(h + 8);
  pm->nonce = get32(h + 12);
  *databaseSize = get32(h + 16);
  if (start == 0) {
    uint32_t sector = get32(h + 20);
    uint32_t page = get32(h + 24);
    if (page == 0) page = uint32_t(pm->pageSize);
    if (page < 512 || page > 65536 || sector < 32 || sector > 65536 || !isPowerOfTwo(page) ||
        !isPowerOfTwo(sector)) {
      return KORVEX_DONE;
    }
    if (int64_t(sector) > journalSize) return KORVEX_DONE;
    uint32_t size = page;
    rc = pagerSetPageSize(pm, &size, -1);
    if (rc != KORVEX_OK) return rc;
    // Records of another page size cannot be applied to this cache.
    if (size != page) return reportCorruption(__LINE__);
    pm->sectorSize = int(sector);
  }
  pm->journalOffset += pm->sectorSize;
  return KORVEX_OK;
}

// Plays one record at *offset of the main journal (isMain) or of the
// sub-journal. KORVEX_DONE: the record ends the journal (page 0, the
// lock-byte page, or a checksum mismatch in a full playback). *applied
// (may be null) tells whether the record restored a page: records of pages
// beyond the database or already restored are skipped.
int playbackOne(PageManager* pm, OsFile* file, int64_t* offset, PageSet* done, bool isMain,
                bool isSavepoint, bool* applied = nullptr) {
  if (applied) *applied = false;
  int P = pm->pageSize;
  int size = P + (isMain ? 8 : 4);
  uint8_t* rec = pm->scratch;
  int rc = osRead(file, rec, size, *offset);
  if (rc != KORVEX_OK) return rc;
  *offset += size;
  uint32_t pgno = get32(rec);
  uint8_t* data = rec + 4;
  if (pgno == 0 || pgno == lockBytePage(pm)) return KORVEX_DONE;
  if (pgno > pm->dbSize || pageSetTest(done, pgno)) return KORVEX_OK;
  if (isMain && !isSavepoint && journalChecksum(pm->nonce, data, P) != get32(data + P)) {
    return KORVEX_DONE;
  }
  if (done) {
    rc = pageSetSet(done, pgno);
    if (rc != KORVEX_OK) return rc;
  }
  if (pgno == 1 && pm->reservedBytes != data[20]) pm->reservedBytes = data[20];
  PageHandle* page = usesWal(pm) ? nullptr : pagerLookup(pm, pgno);
  // Only content whose journal record is durable may reach the file: a
  // record in the unsynced tail (or a sub-journal record of a page still
  // waiting for a sync) belongs to a page the file never received.
  bool synced = isMain ? (pm->noSync || *offset <= pm->journalHeader)
                       : (!page || !(page->flags & PageNeedSync));
  if (isOpen(pm->dbFile) && (pm->state >= PmWriterDbMod || pm->state == PmOpen) && synced) {
    dropReadAhead(pm);
    rc = osWrite(pm->dbFile, data, P, int64_t(pgno - 1) * P);
    if (pgno > pm->dbFileSize) pm->dbFileSize = pgno;
    notifyBackups(pm, pgno, data);
    if (applied && rc == KORVEX_OK) *applied = true;
  } else if (!isMain && !page) {
    // A sub-journal record for a page that left the cache without reaching
    // the file: bring it back dirty so commit writes it.
    pm->spillFlags |= SpillRollback;
    rc = pagerGet(pm, pgno, &page, PagerGetNoContent);
    pm->spillFlags &= uint8_t(~SpillRollback);
    if (rc != KORVEX_OK) return rc;
    pageCacheMakeDirty(page);
  }
  if (page) {
    std::memcpy(page->data, data, size_t(P));
    if (pm->reinit) pm->reinit(page);
    if (pgno == 1) std::memcpy(pm->dbFileVersion, data + 24, sizeof(pm->dbFileVersion));
    pageCacheRelease(page);
    if (applied) *applied = true;
  }
  return rc;
}

// Where a walk over the journal's segments stands. A dry walk reads and
// checks every record as playback would, without changing anything, and
// notes the first bytes of the last page-1 record it would apply.
struct JournalWalk {
  bool dry = false;
  int restored = 0;               // pages restored (playback)
  uint32_t sizeBefore = 0;        // the first segment's database size
  bool sawPage1 = false;          // dry: a page-1 record would be applied
  uint8_t page1Header[18] = {};   // dry: its magic and page-size field
};

// One record of a dry walk: the checks of playbackOne, nothing written.
int checkOne(PageManager* pm, JournalWalk* walk) {
  int P = pm->pageSize;
  uint8_t* rec = pm->scratch;
  int rc = osRead(pm->journal, rec, P + 8, pm->journalOffset);
  if (rc != KORVEX_OK) return rc;
  pm->journalOffset += P + 8;
  uint32_t pgno = get32(rec);
  const uint8_t* data = rec + 4;
  if (pgno == 0 || pgno == lockBytePage(pm)) return KORVEX_DONE;
  if (pgno > walk->sizeBefore) return KORVEX_OK;
  if (journalChecksum(pm->nonce, data, P) != get32(data + P)) return KORVEX_DONE;
  if (pgno == 1) {
    walk->sawPage1 = true;
    std::memcpy(walk->page1Header, data, sizeof(walk->page1Header));
  }
  return KORVEX_OK;
}

// Walks the segments from offset 0: plays their records back, or with a
// dry walk only checks them. Ends quietly where the journal does (no
// further header, a record that ends playback, a short read).
int walkSegments(PageManager* pm, bool isHot, int64_t journalSize, JournalWalk* walk) {
  bool needReset = isHot && !walk->dry;
  pm->journalOffset = 0;
  for (;;) {
    uint32_t records = 0;
    uint32_t sizeBefore = 0;
    int rc = readJournalHeader(pm, isHot, journalSize, &records, &sizeBefore);
    if (rc != KORVEX_OK) return rc == KORVEX_DONE ? KORVEX_OK : rc;
    int64_t recordBytes = journalPageRecordSize(pm);
    if (records == kJournalCountFromSize) {
      int64_t left = journalSize - pm->journalOffset;
      records = left > 0 ? uint32_t(left / recordBytes) : 0;
    }
    // The current segment of our own journal may not have been synced, so
    // its count was never written: count its records from the size.
    if (records == 0 && !isHot && pm->journalHeader + pm->sectorSize == pm->journalOffset) {
      int64_t left = journalSize - pm->journalOffset;
      records = left > 0 ? uint32_t(left / recordBytes) : 0;
    }
    if (pm->journalOffset == pm->sectorSize) {
      walk->sizeBefore = sizeBefore;
      if (!walk->dry) {
        // Only ever cut: a journal's size-before is no reason to grow a
        // file (every page the transaction took away from the file was
        // journalled and is written back below).
        rc = cutDatabaseFile(pm, sizeBefore);
        if (rc != KORVEX_OK) return rc;
        pm->dbSize = sizeBefore;
      }
    }
    for (uint32_t u = 0; u < records; ++u) {
      if (needReset) {
        pagerReset(pm);
        needReset = false;
      }
      bool applied = false;
      rc = walk->dry ? checkOne(pm, walk)
                     : playbackOne(pm, pm->journal, &pm->journalOffset, nullptr, true, false, &applied);
      if (applied) walk->restored++;
      if (rc == KORVEX_DONE) {
        pm->journalOffset = journalSize;
        break;
      }
      if (rc == KORVEX_IOERR_SHORT_READ) return KORVEX_OK;
      if (rc != KORVEX_OK) return rc;
    }
  }
}

// A hot journal must agree with the database it would restore: playback
// leaves page 1 as the journal's last page-1 record has it (or as the file
// has it when the journal holds none), and the page size that header
// states must be the one the journal's records were written in. A crashed
// writer's journal always agrees (its transaction began with the pager at
// the header's page size, and page 1's old content is what it journalled);
// one that does not belongs to another file or another time, and playing
// it back could only damage a valid database. It is reported as corruption
// and left in place: nothing is written, nothing is deleted.
int checkHotJournal(PageManager* pm, int64_t journalSize) {
  JournalWalk walk;
  walk.dry = true;
  int rc = walkSegments(pm, true, journalSize, &walk);
  if (rc != KORVEX_OK) return rc;
  uint8_t header[18];
  if (walk.sawPage1) {
    std::memcpy(header, walk.page1Header, sizeof(header));
  } else if (walk.sizeBefore == 0) {
    return KORVEX_OK;  // the file had no pages: nothing to agree with
  } else {
    rc = osRead(pm->dbFile, header, int(sizeof(header)), 0);
    if (rc == KORVEX_IOERR_SHORT_READ) return KORVEX_OK;
    if (rc != KORVEX_OK) return rc;
  }
  if (std::memcmp(header, kFileMagic, sizeof(kFileMagic)) != 0) return KORVEX_OK;
  uint32_t stated = decodePageSize(header);
  if (isValidPageSize(stated) && stated != uint32_t(pm->pageSize)) return reportCorruption(__LINE__);
  return KORVEX_OK;
}

}  // namespace

int playbackJournal(PageManager* pm, bool isHot) {
  int64_t journalSize = 0;
  int restored = 0;
  bool masterExists = true;
  int maxPath = pm->vfs->maxPathLength;
  char* master = pm->masterName;
  master[0] = 0;

  int rc = osFileSize(pm->journal, &journalSize);
  if (rc != KORVEX_OK) goto done;
  rc = readMasterJournalName(pm->journal, master, maxPath + 2, maxPath);
  if (rc != KORVEX_OK) goto done;
  if (master[0] && !masterNameAcceptable(master)) master[0] = 0;
  if (master[0]) {
    rc = osAccess(pm->vfs, master, AccessExists, &masterExists);
    if (rc != KORVEX_OK) goto done;
    if (masterExists) {
      // Ours only if its child list names this journal.
      char* list = nullptr;
      int64_t size = 0;
      rc = readMasterJournal(pm, master, &list, &size);
      if (rc == KORVEX_NOMEM) goto done;
      if (rc != KORVEX_OK || !list || !listNames(list, size, pm->journalName)) master[0] = 0;
      rc = KORVEX_OK;
      memFree(list);
    } else {
      // The master is gone: the multi-database commit completed.
      goto done;
    }
  }

  if (isHot) {
    const int pageSizeBefore = pm->pageSize;
    const int sectorSizeBefore = pm->sectorSize;
    rc = checkHotJournal(pm, journalSize);
    if (rc != KORVEX_OK) {
      // Refused: the journal stays as it is, and so does the pager.
      uint32_t size = uint32_t(pageSizeBefore);
      pagerSetPageSize(pm, &size, -1);
      pm->sectorSize = sectorSizeBefore;
      return rc;
    }
  }
  {
    JournalWalk walk;
    walk.dry = false;
    rc = walkSegments(pm, isHot, journalSize, &walk);
    restored = walk.restored;
  }

done:
  pm->changeCountDone = pm->tempFile;
  if (rc == KORVEX_OK && masterExists &&
      (pm->state >= PmWriterDbMod || pm->state == PmOpen)) {
    rc = pagerSync(pm);
  }
  if (rc == KORVEX_OK) rc = endTransaction(pm, master[0] != 0, false);
  if (rc == KORVEX_OK && master[0] && masterExists) rc = deleteMasterIfUnused(pm, master);
  if (isHot && restored) {
    logMessage(KORVEX_NOTICE_RECOVER_ROLLBACK, "recovered %d pages from %s", restored,
               pm->journalName);
  }
  return rc;
}

void undoJournalBuffer(PageManager* pm) {
  JournalBuffer& b = pm->journalBuffer;
  const int P = pm->pageSize;
  for (int at = 0; at + P + 8 <= b.used; at += P + 8) {
    const uint8_t* rec = b.bytes + at;
    PageHandle* page = pagerLookup(pm, get32(rec));
    if (!page) continue;
    std::memcpy(page->data, rec + 4, size_t(P));
    if (pm->reinit) pm->reinit(page);
    if (page->pageNumber == 1) std::memcpy(pm->dbFileVersion, rec + 4 + 24, sizeof(pm->dbFileVersion));
    pageCacheRelease(page);
  }
  discardJournalBuffer(pm);
}

int playbackSavepoint(PageManager* pm, SavepointRecord* sp) {
  // The records are read back from the file.
  int flushed = flushJournalBuffer(pm);
  if (flushed != KORVEX_OK) return flushed;
  PageSet* done = nullptr;
  if (sp) {
    done = pageSetCreate(sp->origSize);
    if (!done) return KORVEX_NOMEM;
  }
  pm->dbSize = sp ? sp->origSize : pm->dbOrigSize;
  pm->changeCountDone = pm->tempFile;
  if (!sp && usesWal(pm)) return pagerRollbackWal(pm);

  int64_t journalSize = pm->journalOffset;
  int rc = KORVEX_OK;
  if (sp && !usesWal(pm)) {
    // Records written since the savepoint began, up to the next segment
    // header; checksums are not needed for our own records.
    int64_t end = sp->headerOffset ? sp->headerOffset : journalSize;
    pm->journalOffset = sp->offset;
    while (rc == KORVEX_OK && pm->journalOffset < end) {
      rc = playbackOne(pm, pm->journal, &pm->journalOffset, done, true, true);
    }
  } else {
    pm->journalOffset = 0;
  }
  while (rc == KORVEX_OK && pm->journalOffset < journalSize && isOpen(pm->journal)) {
    uint32_t records = 0;
    uint32_t unused = 0;
    rc = readJournalHeader(pm, false, journalSize, &records, &unused);
    if (rc == KORVEX_DONE) {
      rc = KORVEX_OK;
      break;
    }
    if (records == 0 && pm->journalHeader + pm->sectorSize == pm->journalOffset) {
      records = uint32_t((journalSize - pm->journalOffset) / journalPageRecordSize(pm));
    }
    for (uint32_t i = 0; rc == KORVEX_OK && i < records && pm->journalOffset < journalSize; ++i) {
      rc = playbackOne(pm, pm->journal, &pm->journalOffset, done, true, true);
    }
  }
  if (sp) {
    int64_t offset = int64_t(sp->subRecords) * (pm->pageSize + 4);
    if (rc == KORVEX_OK && usesWal(pm)) {
      restartBackups(pm);
      rc = walSavepointUndo(pm->wal, sp->walData);
    }
    for (int i = sp->subRecords; rc == KORVEX_OK && i < pm->subRecords; ++i) {
      rc = playbackOne(pm, pm->subJournal, &offset, done, false, true);
    }
  }
  pageSetDestroy(done);
  if (rc == KORVEX_OK) pm->journalOffset = journalSize;
  return rc;
}

}  // namespace korvex
