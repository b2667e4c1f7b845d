// The PageManager record and the helpers its source files share. Only
// storage/pager_*.cpp (and white-box tests) include this.
#pragma once

#include <cstdint>

#include "storage/memory_journal.h"
#include "storage/page_cache.h"
#include "storage/page_set.h"
#include "storage/pager.h"
#include "storage/wal.h"

namespace korvex {

struct SavepointRecord {
  int64_t offset;        // journal offset when it began
  int64_t headerOffset;  // first segment header written after it, or 0
  PageSet* inSavepoint;  // pages saved (journal or sub-journal) since
  uint32_t origSize;     // database size when it began
  int subRecords;        // sub-journal records when it began
  uint32_t walData[4];
};

// Pages read from the file beyond the one asked for, while pages are asked
// for in ascending order. Valid only while nothing but this manager can
// change the file and this manager has not written it since the read.
struct ReadAhead {
  uint8_t* buffer;    // kReadAheadBytes, taken at the first sequential miss
  uint32_t first;     // page number of the buffer's first page
  uint32_t count;     // pages held; 0: nothing valid
  uint32_t lastMiss;  // the page the last file read was for
};

// Journal records not yet written: one write per buffer instead of one per
// page. Every record held here is of a page whose new content has not
// reached the database file, since the buffer is written before anything
// is written, cut or synced there or read back from the journal.
struct JournalBuffer {
  uint8_t* bytes;    // capacity bytes, taken at the first record
  int capacity;
  int used;          // bytes held
  int64_t start;     // journal offset of the first byte held
};

struct PageManager {
  // identity
  Vfs* vfs;
  char* fileName;     // full path ("" when temporary or in memory)
  char* uriParams;    // key\0value\0...\0 (may be the empty list)
  char* journalName;  // fileName + "-journal" ("" when none)
  char* walName;      // fileName + "-wal"
  int openFlags;      // flags for the database file

  // files
  OsFile* dbFile;
  OsFile* journal;     // storage for a Vfs file or a MemoryJournal
  OsFile* subJournal;  // likewise
  WalLog* wal;

  // configuration
  bool exclusiveMode;
  uint8_t journalMode;
  bool useJournal;  // false when opened with PagerOmitJournal
  bool noSync;
  bool fullSync;
  uint8_t syncFlags;
  uint8_t checkpointSyncFlags;
  uint8_t walSyncFlags;
  bool tempFile;
  bool noLock;
  bool immutable;
  bool readOnly;
  bool memDb;
  bool subjInMemory;
  uint8_t spillFlags;
  bool useFetch;
  int64_t mmapLimit;
  int64_t journalSizeLimit;
  uint32_t maxPageCount;
  int pageSize;
  uint16_t reservedBytes;
  int sectorSize;
  int extraBytes;

  // state
  uint8_t state;
  uint8_t lock;
  int errorCode;
  uint8_t errorFromState;  // the state the error interrupted
  bool changeCountDone;
  bool setMaster;
  bool hasHeldSharedLock;

  // sizes (pages)
  uint32_t dbSize;
  uint32_t dbOrigSize;
  uint32_t dbFileSize;
  uint32_t dbHintSize;
  // Bytes of the database file as last measured, reset to -1 by every
  // pagerSharedLock call: a value is a measure taken under the lock held.
  int64_t lockedFileBytes;

  // journal
  int journalRecords;      // records in the current segment
  uint32_t nonce;          // checksum nonce of the current segment
  int subRecords;          // records in the sub-journal
  int64_t journalOffset;   // where the next record goes
  int64_t journalHeader;   // offset of the current segment header
  PageSet* inJournal;

  // savepoints
  SavepointRecord* savepoints;
  int savepointCount;

  // other
  uint8_t dbFileVersion[16];  // bytes 24..39 of page 1 as last read or written
  uint8_t* scratch;           // pageSize + 8 bytes
  // Room for a master journal name (the Vfs's longest path + 2), held from
  // open so that a rollback never has to allocate: a rollback that fails
  // for want of memory would leave an in-memory database half undone.
  char* masterName;
  ReadAhead readAhead;
  JournalBuffer journalBuffer;
  PagerStats stats;
  uint32_t dataVersion;
  PagerBusyHandler busyHandler;
  void* busyArg;
  PagerReinit reinit;
  PagerBackupLink* backups;
  PageCache cache;
};

inline bool isOpen(const OsFile* f) { return f && f->methods != nullptr; }
inline bool usesWal(const PageManager* pm) { return pm->wal != nullptr; }
// Page number of the page holding the lock bytes.
uint32_t lockBytePage(const PageManager* pm);
inline int64_t journalPageRecordSize(const PageManager* pm) { return int64_t(pm->pageSize) + 8; }

// Records an I/O error or full disk as the sticky error state; returns rc.
int pagerError(PageManager* pm, int rc);
bool isStickyError(int rc);

// Locks.
int lockDb(PageManager* pm, int level);
int unlockDb(PageManager* pm, int level);
int waitOnLock(PageManager* pm, int level);

// Drops the read transaction and locks (pager_unlock), resets the cache
// after an error.
void pagerUnlock(PageManager* pm);
// Empties the cache (the file may have changed).
void pagerReset(PageManager* pm);
void pagerUnlockIfUnused(PageManager* pm);
// File size in pages (rounded up), from the log when it has frames.
int pagerPageCountFromFile(PageManager* pm, uint32_t* pages);

// Reads page content from the log or the file (zeros past the end).
int readDatabasePage(PageManager* pm, PageHandle* page);
// Forgets the pages read ahead: the file changes, or may have changed.
inline void dropReadAhead(PageManager* pm) {
  pm->readAhead.count = 0;
  pm->readAhead.lastMiss = 0;
}
// Frees the read-ahead buffer (closing, or a new page size).
void freeReadAhead(PageManager* pm);
// Writes the journal records held in memory; on failure they stay held.
int flushJournalBuffer(PageManager* pm);
// Forgets the records held (the transaction ends).
inline void discardJournalBuffer(PageManager* pm) { pm->journalBuffer.used = 0; }
// Rollback: puts the content of the records held back into the pages
// still cached, then forgets them. Their pages never reached the file, so
// the file needs nothing.
void undoJournalBuffer(PageManager* pm);
// Writes the pages of a sorted dirty list to the file.
int writePageList(PageManager* pm, PageHandle* list);
// Sets the file size to `pages` pages (only when the file may change).
int truncateDatabaseFile(PageManager* pm, uint32_t pages);
// The same, but only ever making the file shorter (journal playback).
int cutDatabaseFile(PageManager* pm, uint32_t pages);
int openTempDatabaseFile(PageManager* pm);

// Journal.
int openJournal(PageManager* pm);
int writeJournalHeader(PageManager* pm);
int syncJournal(PageManager* pm, bool newHeader);
int endTransaction(PageManager* pm, bool hasMaster, bool commit);
int playbackJournal(PageManager* pm, bool isHot);
int playbackSavepoint(PageManager* pm, SavepointRecord* sp);
void releaseAllSavepoints(PageManager* pm);
int addToSavepointSets(PageManager* pm, uint32_t pgno);
int subjournalPageIfRequired(PageHandle* page);

// Log.
// pages: the file's size in pages, just read.
int pagerOpenWalIfPresent(PageManager* pm, uint32_t pages);
int pagerBeginWalRead(PageManager* pm);
int pagerRollbackWal(PageManager* pm);
int pagerWalFrames(PageManager* pm, PageHandle* list, uint32_t dbSize, bool isCommit);

// The spill callback of the cache.
int pagerSpill(void* arg, PageHandle* page);

// Backups.
void notifyBackups(PageManager* pm, uint32_t pgno, const uint8_t* data);
// The file changed in a way not told page by page (another connection's
// commit, an undone log transaction, an in-memory commit): every job
// starts again from page 1.
void restartBackups(PageManager* pm);

}  // namespace korvex
