// The write-ahead log as the page manager uses it.
//
// The page manager never calls the log module directly: it goes through
// this table, which the log module installs with setWalHooks during library
// initialisation. Without a table the engine has no write-ahead log: a
// database whose "-wal" file exists cannot be opened (KORVEX_CANTOPEN, since
// committed pages may live only in the log) and the journal mode cannot
// become JournalWal.
//
// Contract of each entry (all return result codes unless stated):
#pragma once

#include <cstdint>

#include "storage/vfs.h"

namespace korvex {

struct PageHandle;
struct WalLog;

struct WalHooks {
  // Opens the log `walName` of the open database file `db`. heapMemory: the
  // index lives in this process's heap (exclusive locking mode) instead of
  // the "-shm" file. sizeLimit: the journal size limit (-1 none).
  int (*open)(Vfs* vfs, OsFile* db, const char* walName, bool heapMemory, int64_t sizeLimit,
              WalLog** out);
  // Closes the log. With a scratch buffer (pageSize bytes) it first tries
  // to checkpoint everything and, when that succeeds, deletes the log file.
  int (*close)(WalLog* wal, int checkpointSyncFlags, int pageSize, uint8_t* scratch);
  void (*setSizeLimit)(WalLog* wal, int64_t limit);
  // Starts a read transaction on the newest snapshot; *changed tells
  // whether it differs from the previous one (the cache must be emptied).
  int (*beginRead)(WalLog* wal, bool* changed);
  void (*endRead)(WalLog* wal);
  // The frame holding the snapshot's copy of pgno, or 0 (read the file).
  int (*findFrame)(WalLog* wal, uint32_t pgno, uint32_t* frame);
  int (*readFrame)(WalLog* wal, uint32_t frame, int bytes, uint8_t* out);
  // Database size in pages of the snapshot (0: take it from the file).
  uint32_t (*databaseSize)(WalLog* wal);
  // KORVEX_BUSY when another writer holds the log, KORVEX_BUSY_SNAPSHOT
  // when the read snapshot is not the newest.
  int (*beginWrite)(WalLog* wal);
  int (*endWrite)(WalLog* wal);
  // Forgets the uncommitted frames, calling back with each page they held
  // so the cache can reload it.
  int (*undo)(WalLog* wal, int (*callback)(void* arg, uint32_t pgno), void* arg);
  // Saves / restores the four words that mark a savepoint in the log.
  void (*savepoint)(WalLog* wal, uint32_t data[4]);
  int (*savepointUndo)(WalLog* wal, uint32_t data[4]);
  // Appends the pages of `list` (linked through sortedNext, ascending) as
  // frames; with isCommit the last frame commits the transaction and
  // records dbSizeAfter.
  int (*writeFrames)(WalLog* wal, int pageSize, PageHandle* list, uint32_t dbSizeAfter,
                     bool isCommit, int syncFlags);
  // Checkpoint mode 0 passive, 1 full, 2 restart, 3 truncate.
  int (*checkpoint)(WalLog* wal, int mode, int (*busy)(void*), void* busyArg, int syncFlags,
                    int bufferSize, uint8_t* buffer, int* logFrames, int* checkpointed);
  // Frames committed since the last call (for the connection's log hook).
  int (*callback)(WalLog* wal);
  // op > 0 enter, 0 leave, < 0 query the log's exclusive (heap) mode;
  // returns whether it is, or could be made, exclusive.
  int (*exclusiveMode)(WalLog* wal, int op);
  bool (*heapMemory)(WalLog* wal);
};

// Installs the log module's table (copied by pointer; null uninstalls).
void setWalHooks(const WalHooks* hooks);
// The installed table, or null.
const WalHooks* walHooks();

}  // namespace korvex
