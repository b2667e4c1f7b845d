// BtreeFile: every table and index of one database file as B-trees.
//
// A BtreeFile is one open database file seen through the PageManager it
// owns (created by btreeOpen, destroyed by btreeClose). Tables are trees
// keyed by a 64-bit rowid whose leaves hold each row's record; indices are
// trees whose keys are records. The tree layer also owns page allocation,
// the freelist, the pointer map of auto-vacuum files, the header's meta
// values and the integrity check. Cursors (storage/btree_cursor.h) read and
// change the trees inside the transactions started here.
//
// Transactions: none -> read (btreeBeginTransaction(0): shared lock, page 1
// read and validated) -> write (1, or 2 for an exclusive lock). Commit in
// two phases (btreeCommitPhaseOne / btreeCommitPhaseTwo) or at once
// (btreeCommit); btreeRollback undoes the write transaction. Savepoints
// (statement and named) wrap the page manager's: btreeBeginStatement(n)
// opens savepoints up to n, btreeSavepoint releases or rolls back.
//
// Errors: structural problems found while reading are KORVEX_CORRUPT (logged
// "database corruption at line %d of [%.10s]"); a file that is not a
// database, or whose header parameters are impossible, is KORVEX_NOTADB;
// memory failures are KORVEX_NOMEM; a full database KORVEX_FULL; I/O errors
// come through from the page manager unchanged.
//
// One connection per BtreeFile: a shared cache (OpenSharedCache) is opened
// as a private one, so no table locks between connections exist.
//
// Not thread-safe: the owning connection's mutex protects a BtreeFile.
#pragma once

#include <cstdint>

namespace korvex {

struct PageManager;
struct Vfs;
struct BtreeFile;

// Flags of btreeOpen.
constexpr int BTREE_OMIT_JOURNAL = 0x1;  // no rollback journal (temporary files)
constexpr int BTREE_MEMORY = 0x2;        // in-memory database
constexpr int BTREE_SINGLE = 0x4;        // private, single-user (ephemeral tables)
constexpr int BTREE_UNORDERED = 0x8;     // an ephemeral table whose order does not matter

// Tree kinds for btreeCreateTree.
constexpr int BTREE_INTKEY = 1;   // a table: rowid keys, payload in the leaves
constexpr int BTREE_BLOBKEY = 2;  // an index: record keys, no data

// Auto-vacuum modes.
constexpr int AUTOVACUUM_NONE = 0;
constexpr int AUTOVACUUM_FULL = 1;
constexpr int AUTOVACUUM_INCR = 2;

// Savepoint operations (the page manager's values).
constexpr int BTREE_SAVEPOINT_RELEASE = 1;
constexpr int BTREE_SAVEPOINT_ROLLBACK = 2;

// Deepest tree a cursor can walk; a deeper tree is corruption.
constexpr int kMaxTreeDepth = 20;

// --- the owner ------------------------------------------------------------------------

// What a BtreeFile asks of the connection that owns it. The connection fills
// these in (core/connection_open.cpp), so the B-tree never reads the
// connection record. btreeOpen copies the record; every entry may be null:
// a B-tree opened without an owner (tests, tools) retries no busy lock,
// sees no savepoints and no other readers, and is not in recovery mode.
struct BtreeOwner {
  void* context;
  // A lock is busy: non-zero to try again (asked once per retry).
  int (*retryBusy)(void* context);
  // Named savepoints open on the connection: a write transaction opens as
  // many in the page manager.
  int (*openSavepoints)(void* context);
  // Statements of the connection that read: while more than one does,
  // ending a transaction keeps a read transaction open.
  int (*activeReaders)(void* context);
  // Recovery mode (writable_schema): a database size in the header larger
  // than the file is tolerated.
  bool (*recoveryMode)(void* context);
};

// --- open and close ------------------------------------------------------------------

// Opens the database file name (as produced by parseFileName: path followed
// by its URI parameters) with the VFS. vfsFlags are the open flags passed
// to the VFS (including the file-kind bit). A null or empty name is a
// temporary database, ":memory:" (or OpenMemory, or BTREE_MEMORY) an
// in-memory one. The page size is taken from the file's header when it
// holds a valid one, else 1024; the cache is set to 2000 pages. On failure
// *out is null and the result is the error code (3082 for out of memory in
// the I/O layer). owner (may be null) is copied.
int btreeOpen(Vfs* vfs, const char* name, const BtreeOwner* owner, BtreeFile** out,
              int btreeFlags, int vfsFlags);
// Closes every cursor still open, rolls back any transaction, closes the
// page manager and frees the B-tree.
int btreeClose(BtreeFile* b);

PageManager* btreePager(BtreeFile* b);
// Full path of the file ("" for temporary and in-memory databases).
const char* btreeFileName(BtreeFile* b);

// --- settings --------------------------------------------------------------------------

void btreeSetCacheSize(BtreeFile* b, int64_t pages);
// The page manager's flags (PagerSafety*, PagerFullFsync, ...).
void btreeSetPagerFlags(BtreeFile* b, unsigned flags);
// Asks for a page size (a power of two from 512 to 65536; others keep the
// current one) and reserved bytes per page (< 0 keeps the current count).
// Effective only while the file is empty and no transaction holds pages;
// fixSize forbids later changes. KORVEX_READONLY when the size is already
// fixed (nothing changes then), KORVEX_NOMEM.
int btreeSetPageSize(BtreeFile* b, int pageSize, int reserved, bool fixSize);
int btreeGetPageSize(BtreeFile* b);
int btreeGetReserve(BtreeFile* b);
// n > 0 sets the maximum page count (never below the current size);
// returns the maximum in force.
uint32_t btreeMaxPageCount(BtreeFile* b, uint32_t n);
// Database size in pages (of the transaction when one is open).
uint32_t btreeLastPage(BtreeFile* b);
// newValue 0 or 1 sets secure delete (freed space and pages are zeroed);
// -1 only queries. Returns the setting in force.
int btreeSecureDelete(BtreeFile* b, int newValue);
// AUTOVACUUM_NONE / FULL / INCR. Switching between on and off is only
// possible before the file has content (KORVEX_READONLY otherwise);
// switching between full and incremental is done through meta value 7.
int btreeSetAutoVacuum(BtreeFile* b, int mode);
int btreeGetAutoVacuum(BtreeFile* b);
// Sets the file-format read and write versions (1 rollback journal, 2 log)
// in the header, starting a write transaction when none is open.
int btreeSetVersion(BtreeFile* b, int version);

// --- journal mode and the write-ahead log -----------------------------------------------

// The entry point of the JournalMode instruction. *mode: the mode asked for
// (JournalDelete .. JournalWal of storage/pager.h; JournalQuery only
// reads), replaced by the mode in force afterwards. A mode that cannot be
// set now is ignored (the old one stays and is reported): any mode while
// the current write transaction has changed pages; JournalWal for a file
// without a name, or without shared memory outside exclusive locking mode;
// an in-memory database takes only JournalMemory and JournalOff.
// Into or out of JournalWal the file header's versions change (2 log, 1
// rollback journal) in a transaction of its own, committed here; leaving
// copies every logged page back and deletes the log first, which fails
// with KORVEX_BUSY while another connection uses the file. No transaction
// may be open on the file for that switch (KORVEX_LOCKED); the caller
// checks the connection-level rules (autocommit, no other statement
// reading) and reports "cannot change %s wal mode from within a
// transaction". Errors leave the old mode in force (reported in *mode).
int btreeSetJournalMode(BtreeFile* b, int* mode);
// Runs a checkpoint of the file's log (mode WalCheckpointPassive ..
// WalCheckpointTruncate of storage/wal.h): KORVEX_LOCKED while a
// transaction is open on the file; KORVEX_BUSY when the mode could not do
// all it asks for (the counts are still set). *logFrames and *checkpointed
// (may be null) receive the frames in the log and those copied back, -1
// when the file is not in log mode.
int btreeCheckpoint(BtreeFile* b, int mode, int* logFrames, int* checkpointed);
// The log's size in frames after this connection's last commit since the
// previous call (0 when it committed nothing to the log): what the
// connection's log hook is told after each statement.
int btreeWalFrames(BtreeFile* b);

// --- transactions -----------------------------------------------------------------------

// 0 read, 1 write, 2 write with the exclusive lock. A write on a read-only
// file is KORVEX_READONLY. A busy lock is retried through the owner's
// retryBusy while no transaction was open; otherwise KORVEX_BUSY returns.
// For a write, the page manager then holds as many savepoints as the owner
// has open (named savepoints opened before this file was written), or
// openSavepoints when that is more.
int btreeBeginTransaction(BtreeFile* b, int wrflag, int openSavepoints = 0);
// Auto-vacuum (full mode) shrinks the file, then the page manager's phase
// one (master journal name or null).
int btreeCommitPhaseOne(BtreeFile* b, const char* master);
// The page manager's phase two; the write transaction ends (a read
// transaction stays open while other statements of the connection read).
// With cleanup the transaction ends even when phase two fails (the commit
// of several files, past its commit point).
int btreeCommitPhaseTwo(BtreeFile* b, bool cleanup);
int btreeCommit(BtreeFile* b);
// Undoes the write transaction. tripCode != 0 puts cursors into the fault
// state with that code (only cursors that may write when writeOnly; the
// others save their positions); with 0 every cursor saves its position,
// and when that fails they are tripped with the failure.
int btreeRollback(BtreeFile* b, int tripCode, bool writeOnly);
// Opens savepoints until `count` are open (inside a write transaction).
int btreeBeginStatement(BtreeFile* b, int count);
// BTREE_SAVEPOINT_RELEASE or _ROLLBACK of savepoint `index` (-1: the whole
// transaction for a rollback). Cursors save their positions first.
int btreeSavepoint(BtreeFile* b, int op, int index);
// Puts every cursor into the fault state with errorCode (only cursors that
// may write when writeOnly; the others save their positions).
int btreeTripAllCursors(BtreeFile* b, int errorCode, bool writeOnly);
// The machine enters and leaves the mutex of every B-tree a program uses.
// A BtreeFile serves one connection, whose mutex already covers it: these
// do nothing.
void btreeEnter(BtreeFile* b);
void btreeLeave(BtreeFile* b);
bool btreeIsInTransaction(const BtreeFile* b);      // a write transaction
bool btreeIsInReadTransaction(const BtreeFile* b);  // read or write
bool btreeHasOpenCursors(const BtreeFile* b);

// --- trees and meta values ------------------------------------------------------------------

// Creates an empty tree of kind BTREE_INTKEY or BTREE_BLOBKEY and returns
// its root page. Under auto-vacuum roots are kept at the front of the file
// (meta value 4 is the largest root), moving whatever page was there.
int btreeCreateTree(BtreeFile* b, int kind, uint32_t* root);
// Frees every page of the tree, root included. Under auto-vacuum the last
// root moves into the freed place: *moved receives its old number (0 when
// nothing moved). Cursors must not be open on the tree (KORVEX_LOCKED).
int btreeDropTree(BtreeFile* b, uint32_t root, uint32_t* moved);
// Removes every entry; the root stays, as an empty leaf. *changes (may be
// null) counts the removed rows of a table or entries of an index.
int btreeClearTree(BtreeFile* b, uint32_t root, int64_t* changes);
// Meta value i (0..8, 0 = freelist count; up to 14 reads the header word
// at 36 + 4i) of the file header; i = META_DATA_VERSION (15) gives
// btreeDataVersion. A file without pages reads 0 everywhere.
int btreeGetMeta(BtreeFile* b, int i, uint32_t* value);
// Meta values 1..8 (inside a write transaction). Value 7 also switches
// between full and incremental vacuum.
int btreeUpdateMeta(BtreeFile* b, int i, uint32_t value);
// Changes whenever the file's content may have changed (own commits and
// other connections' writes).
uint32_t btreeDataVersion(BtreeFile* b);

// --- vacuum and checking ---------------------------------------------------------------------

// One incremental-vacuum step (an auto-vacuum file inside a write
// transaction): the last page is freed or moved into a free page further
// down and the file shrinks by at least one page. KORVEX_DONE when the
// freelist is empty or the file is not in auto-vacuum mode (nothing to do).
int btreeIncrementalVacuum(BtreeFile* b);

// The sum (wrapping) of btreeEntryHash over the entries of one tree, and
// whether it covers them all.
struct TreeEntrySum {
  uint64_t sum;
  bool complete;  // an index tree without problems whose entries all lie on its pages
};

// Walks the freelist and every tree whose root is in roots[0..count)
// (entries of 0 are skipped), marking each page seen, and reports what is
// wrong: one message per problem, separated by newlines, at most maxErrors
// of them. *errors receives the number found (plus 1 when memory ran out);
// the result is the report (memFree it), or null when nothing was found or
// memory ran out. With sums (count entries) each tree's entries are also
// summed on the way, so a caller can compare an index with what its table
// calls for without reading the index again. Needs a read transaction.
char* btreeIntegrityCheck(BtreeFile* b, const uint32_t* roots, int count, int maxErrors,
                          int* errors, TreeEntrySum* sums = nullptr);
// A keyed 64-bit hash of an entry's bytes (a zero tail counts as that many
// zero bytes). The key is random per process: stored content cannot be
// made to collide on purpose.
uint64_t btreeEntryHash(const void* bytes, int64_t n, int64_t zeros);

}  // namespace korvex
