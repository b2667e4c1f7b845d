// PageManager: atomic, durable transactions over the pages of one file.
//
// The page manager turns a database file into pages numbered from 1. It
// reads them through its PageCache, takes the file locks of the Vfs, and
// before any page of the file is overwritten it saves the page's old
// content in a rollback journal (in write-ahead-log mode the changed pages
// go to the log instead, through storage/wal.h). After a crash the
// next connection finds the journal hot and plays it back, so a
// transaction either happens completely or not at all.
//
// States: PmOpen (no transaction; the cache may be stale) -> PmReader
// (shared lock) -> PmWriterLocked (begin: reserved lock) -> PmWriterCacheMod
// (first write: journal open) -> PmWriterDbMod (journal synced, the file
// may change) -> PmWriterFinished (commit phase one) -> PmReader (commit
// phase two or rollback). Releasing the last page reference in PmReader
// drops the shared lock (PmOpen) unless in exclusive locking mode.
//
// PmError: an I/O error or a full disk while changing the file or the
// journal leaves the cache and the file in doubt. The error is sticky:
// every operation except rollback returns it. A successful rollback
// restores the file from the journal and leaves the state; otherwise, when
// the last page reference goes, the manager drops its locks and its cache
// and the journal stays behind, hot, for the next reader to play back.
//
// Journal modes: JournalDelete (deleted at commit), JournalPersist (header
// zeroed, file kept), JournalOff (no journal, no rollback), JournalTruncate
// (truncated to 0), JournalMemory (a MemoryJournal), JournalWal (the log).
//
// Not thread-safe: the owning B-tree's mutex protects a page manager.
#pragma once

#include <cstdint>

#include "storage/page_cache.h"
#include "storage/vfs.h"

namespace korvex {

struct PageManager;

enum PagerState : uint8_t {
  PmOpen = 0,
  PmReader = 1,
  PmWriterLocked = 2,
  PmWriterCacheMod = 3,
  PmWriterDbMod = 4,
  PmWriterFinished = 5,
  PmError = 6,
};

constexpr int JournalDelete = 0;
constexpr int JournalPersist = 1;
constexpr int JournalOff = 2;
constexpr int JournalTruncate = 3;
constexpr int JournalMemory = 4;
constexpr int JournalWal = 5;
constexpr int JournalQuery = -1;

// Lock level while the real level is not known (after a failed unlock).
constexpr int LockUnknown = 5;

// pagerOpen flags.
constexpr int PagerOmitJournal = 0x1;  // journal mode JournalOff
constexpr int PagerMemory = 0x2;       // in-memory database

// pagerGet flags.
constexpr int PagerGetNoContent = 0x1;  // the caller overwrites the whole page
constexpr int PagerGetReadOnly = 0x2;   // read-only access may use a mapping

// Spill-suppression flags.
constexpr uint8_t SpillOff = 1;       // cache_spill is off
constexpr uint8_t SpillRollback = 2;  // a savepoint playback is fetching a page
constexpr uint8_t SpillNoSync = 4;    // the pages of one sector are being journalled

// pagerSetFlags bits.
constexpr unsigned PagerSafetyMask = 0x03;  // 1 off, 2 normal, 3 full
constexpr unsigned PagerSafetyOff = 1;
constexpr unsigned PagerSafetyNormal = 2;
constexpr unsigned PagerSafetyFull = 3;
constexpr unsigned PagerFullFsync = 0x04;
constexpr unsigned PagerCheckpointFullFsync = 0x08;
constexpr unsigned PagerCacheSpill = 0x10;

// WAL sync flag added to the sync flags of log writes under full safety.
constexpr int WalSyncTransactions = 0x20;

// pagerSavepoint operations.
constexpr int SavepointRelease = 1;
constexpr int SavepointRollback = 2;

constexpr uint32_t kDefaultMaxPageCount = 1073741823;

// Asked while waiting for a lock: non-zero means "try again".
using PagerBusyHandler = int (*)(void* arg);
// Called after the manager replaced a cached page's content (playback), so
// the B-tree can drop what it decoded from the page.
using PagerReinit = void (*)(PageHandle* page);

struct PagerStats {
  int64_t hits;    // get() found the page cached
  int64_t misses;  // get() read the page
  int64_t writes;  // pages written to the database file
  int64_t spills;  // dirty pages written early to make room
};

// --- open and close --------------------------------------------------------

// Opens a page manager on `fileName` through `vfs`.
// - null or "" fileName: a temporary database, created lazily on first
//   write and deleted on close (exclusive, no locks, no syncs);
// - flags & PagerMemory: an in-memory database (no file at all);
// - flags & PagerOmitJournal: journal mode JournalOff.
// openFlags are passed to the Vfs (OpenReadOnly/OpenReadWrite, OpenCreate,
// the file-kind bits; with OpenUri the name is followed by its parameters,
// of which "nolock" and "immutable" are honoured here). extraBytes of
// zeroed per-page data are kept beside every page for the caller.
// The file is opened but not locked or read.
int pagerOpen(Vfs* vfs, const char* fileName, int extraBytes, int flags, int openFlags,
              PagerReinit reinit, PageManager** out);
// Rolls back any transaction, closes the log (checkpointing it), the files
// and the cache, and frees the manager. No page may be referenced.
int pagerClose(PageManager* pm);

// --- settings ----------------------------------------------------------------

void pagerSetBusyHandler(PageManager* pm, PagerBusyHandler handler, void* arg);
// Changes the page size when no page is referenced, the size is a power of
// two from 512 to 65536, and (for an in-memory database) it is still empty;
// reserved < 0 keeps the reserved-byte count. *pageSize receives the size
// in force. Fails only with KORVEX_NOMEM (nothing changes then).
int pagerSetPageSize(PageManager* pm, uint32_t* pageSize, int reserved);
int pagerPageSize(const PageManager* pm);
int pagerReservedBytes(const PageManager* pm);
// Cache size in pages (>= 0) or KiB (< 0).
void pagerSetCacheSize(PageManager* pm, int64_t size);
// Releases every unreferenced clean page.
void pagerShrink(PageManager* pm);
// PagerSafety*, PagerFullFsync, PagerCheckpointFullFsync, PagerCacheSpill.
void pagerSetFlags(PageManager* pm, unsigned flags);
// Sets the journal mode (JournalQuery only reads it) and returns the mode
// in force. An in-memory database accepts only JournalMemory and
// JournalOff; JournalWal is set by pagerOpenWal. Leaving JournalPersist or
// JournalTruncate for a mode without a journal file deletes the leftover
// journal.
int pagerSetJournalMode(PageManager* pm, int mode);
int pagerJournalMode(const PageManager* pm);
// False once the current write transaction changed pages or its journal
// holds data: the mode must not change then.
bool pagerOkToChangeJournalMode(const PageManager* pm);
// -1 queries, 0 normal, 1 exclusive (locks kept between transactions).
// Temporary files stay exclusive. Returns the mode in force.
int pagerSetLockingMode(PageManager* pm, int mode);
// n >= -1 replaces the limit (-1: none); returns the limit in force.
int64_t pagerSetJournalSizeLimit(PageManager* pm, int64_t limit);
// n > 0 replaces the maximum page count (never below the current size);
// returns the maximum in force.
uint32_t pagerSetMaxPageCount(PageManager* pm, uint32_t n);
// Memory-mapping limit handed to the file (pages are still read through
// the Vfs).
void pagerSetMmapLimit(PageManager* pm, int64_t limit);

// --- reading -----------------------------------------------------------------

// Starts a read transaction (PmOpen -> PmReader): shared lock (waiting
// through the busy handler), hot-journal playback, cache invalidation when
// another process changed the file, log detection. Idempotent in PmReader
// and above.
int pagerSharedLock(PageManager* pm);
// The referenced page pgno (reading it if needed). Page 0 and the lock-byte
// page: KORVEX_CORRUPT; beyond the maximum page count: KORVEX_FULL. A page
// beyond the end of the file reads as zeros. With PagerGetNoContent the
// page is zeroed instead of read, and its old content is not journalled.
int pagerGet(PageManager* pm, uint32_t pgno, PageHandle** out, int flags);
// The page if it is cached (referenced), else null.
PageHandle* pagerLookup(PageManager* pm, uint32_t pgno);
void pagerAddReference(PageHandle* page);
// Drops a reference (null allowed). When the last reference of the cache
// goes, an idle reader unlocks (unless in exclusive mode).
void pagerRelease(PageHandle* page);

inline void* pagerPageData(PageHandle* page) { return page->data; }
inline void* pagerPageExtra(PageHandle* page) { return page->extra; }
inline uint32_t pagerPageNumber(const PageHandle* page) { return page->pageNumber; }
inline bool pagerPageIsDirty(const PageHandle* page) { return (page->flags & PageDirty) != 0; }

// --- writing -----------------------------------------------------------------

// Starts a write transaction from PmReader: the reserved lock (not waiting:
// KORVEX_BUSY goes back to the caller), or with `exclusive` or in exclusive
// locking mode the exclusive lock (waiting through the busy handler). In
// log mode the log's write lock. subjInMemory keeps the statement journal
// in memory.
int pagerBegin(PageManager* pm, bool exclusive, bool subjInMemory);
// Makes a page writable: journals its old content once per transaction
// (and in the sub-journal once per savepoint), marks it dirty. When a
// sector holds several pages, all pages of the sector are journalled
// together. On failure the page is as it was.
int pagerWrite(PageHandle* page);
// A dirty page that need not be written (it became free), when no
// savepoint is open.
void pagerDontWrite(PageHandle* page);
// Relocates a page (auto-vacuum); isCommit: done during commit.
int pagerMovePage(PageManager* pm, PageHandle* page, uint32_t pgno, bool isCommit);
// Sets the database size of the current transaction.
void pagerTruncateImage(PageManager* pm, uint32_t pages);
// Takes the exclusive lock now (waiting through the busy handler).
int pagerExclusiveLock(PageManager* pm);
// Syncs the database file (after the commit-phase-two file control).
int pagerSync(PageManager* pm);

// Phase one: change counter, master-journal record (when master is not
// null), journal sync, every dirty page written in page order, file size,
// database sync (unless noSync). PmWriterFinished afterwards.
int pagerCommitPhaseOne(PageManager* pm, const char* master, bool noSync);
// Phase two: finishes the journal by mode and returns to PmReader.
int pagerCommitPhaseTwo(PageManager* pm);
// Restores the state before the write transaction and returns to PmReader.
// In JournalOff mode nothing can be restored: the cache is emptied and the
// result is KORVEX_ABORT until the manager unlocks.
int pagerRollback(PageManager* pm);

// Opens savepoints until n are open.
int pagerOpenSavepoint(PageManager* pm, int n);
// SavepointRelease: forgets savepoint `index` and every newer one.
// SavepointRollback: undoes everything since savepoint `index` began (it
// stays open; newer ones go); index -1 undoes the whole transaction.
int pagerSavepoint(PageManager* pm, int op, int index);
int pagerSavepointCount(const PageManager* pm);

// --- accessors ---------------------------------------------------------------

// Database size in pages of the current transaction.
uint32_t pagerPageCount(const PageManager* pm);
// Bytes of the database file as measured since the latest pagerSharedLock
// call began, under the lock it took (after any hot journal was played
// back), or -1 when nothing was measured (the lock was held already, an
// unopened file). Saves lockBtree a second look at the file's size.
int64_t pagerLockedFileBytes(const PageManager* pm);
PagerState pagerState(const PageManager* pm);
int pagerErrorCode(const PageManager* pm);
int pagerLockLevel(const PageManager* pm);
bool pagerIsReadOnly(const PageManager* pm);
bool pagerIsMemory(const PageManager* pm);
bool pagerIsTemporary(const PageManager* pm);
// Full path of the database ("" for temporary and in-memory databases),
// and of its journal and log.
const char* pagerFileName(const PageManager* pm);
const char* pagerJournalName(const PageManager* pm);
const char* pagerWalName(const PageManager* pm);
// A URI parameter given at open, or null.
const char* pagerUriParameter(const PageManager* pm, const char* key);
Vfs* pagerVfs(const PageManager* pm);
OsFile* pagerDatabaseFile(PageManager* pm);
OsFile* pagerJournalFile(PageManager* pm);
// Changes whenever the content may have changed: own commits and
// invalidations after another process wrote the file.
uint32_t pagerDataVersion(const PageManager* pm);
void pagerStats(const PageManager* pm, PagerStats* out, bool reset);
PageCache* pagerCache(PageManager* pm);
// Pages the cache holds now.
int pagerCachedPages(PageManager* pm);

// --- online backup -----------------------------------------------------------

// A backup job registered with a source page manager hears of every page
// the manager writes to its file (commit, log frames, journal playback),
// and, for an in-memory source, of every commit.
struct PagerBackupLink {
  PagerBackupLink* next;
  void (*pageWritten)(PagerBackupLink* link, uint32_t pgno, const uint8_t* data);
  void (*restart)(PagerBackupLink* link);
};
void pagerAttachBackup(PageManager* pm, PagerBackupLink* link);
void pagerDetachBackup(PageManager* pm, PagerBackupLink* link);

// --- write-ahead log -----------------------------------------------------------

// True when the log can be used: a log module is installed, the database
// has a file, and its file offers shared memory or the manager is in
// exclusive locking mode.
bool pagerWalSupported(PageManager* pm);
// Switches to JournalWal, opening the log (the B-tree calls it when page 1
// says the file is in log mode). *wasOpen (may be null) is false when the
// log was opened now, so page 1 must be read again through it. A file
// opened immutable is read without its log: nothing is opened then.
int pagerOpenWal(PageManager* pm, bool* wasOpen);
// Checkpoints and closes the log (taking the exclusive lock), deleting it,
// and leaves JournalDelete. KORVEX_BUSY while another connection uses the
// database. No transaction may be open.
int pagerCloseWal(PageManager* pm);
// Checkpoint mode 0..3 (WalCheckpoint*); frame counts (may be null) are -1
// when the file has no log open. No read transaction may be open.
int pagerCheckpoint(PageManager* pm, int mode, int* logFrames, int* checkpointed);
// The log's size in frames after this connection's last commit since the
// previous call, or 0 (storage/wal.h walCallback).
int pagerWalCallback(PageManager* pm);
bool pagerUsesWal(const PageManager* pm);

}  // namespace korvex
