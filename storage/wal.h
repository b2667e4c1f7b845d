// WalLog: the write-ahead log of one database connection.
//
// In log mode a committing transaction appends its changed pages as frames
// to "<database>-wal" instead of overwriting the database. Readers combine
// the database file with the frames committed before they began (their
// snapshot); a checkpoint copies logged pages back into the database. The
// connections of every process that use the database find frames through
// the shared WalIndex in "<database>-shm" and coordinate through its eight
// lock slots: 0 writer, 1 checkpointer, 2 recovery, 3..7 read marks 0..4.
//
// Lifecycle: no lock -> read transaction (a read mark held: walBeginRead)
// -> write transaction (plus slot 0: walBeginWrite) -> commit (the index
// header is published by walWriteFrames) -> walEndWrite -> walEndRead.
// Checkpoints hold slot 1 while they run; recovery holds slots 1..7.
//
// Ownership: the page manager opens a WalLog on its database file and
// closes it; the WalLog owns the log file and its view of the index. It
// borrows the database file and the log's name, which must outlive it.
//
// Not thread-safe: one connection (under its mutex) uses a WalLog.
#pragma once

#include <cstdint>

#include "storage/vfs.h"

namespace korvex {

struct PageHandle;
struct WalLog;

// Checkpoint modes.
constexpr int WalCheckpointPassive = 0;   // copy what no reader needs; never wait
constexpr int WalCheckpointFull = 1;      // wait for the writer, copy everything
constexpr int WalCheckpointRestart = 2;   // full, then wait for readers so the log restarts
constexpr int WalCheckpointTruncate = 3;  // restart, then cut the log to 0 bytes

// The default automatic-checkpoint threshold in frames.
constexpr int kWalDefaultAutocheckpoint = 1000;

// Opens the log `walName` of the open database file `db`. heapMemory: the
// index lives in this process's heap (exclusive locking mode, the database
// locked exclusively first) instead of the "-shm" file. readOnly: the
// connection may only read (the log is opened read-only, and need not
// exist yet). sizeLimit: the journal size limit (-1 none). Nothing is read
// until the first read transaction.
int walOpen(Vfs* vfs, OsFile* db, const char* walName, bool heapMemory, bool readOnly,
            int64_t sizeLimit, WalLog** out);
// Closes the log and frees it. With a scratch buffer (pageSize bytes) and
// when the database can be locked exclusively (no other connection uses
// it), everything is first checkpointed and the log deleted (or, with the
// persist-log file control, kept at its size limit), and the "-shm" file
// goes too. A failure of that checkpoint keeps the log for the next user.
int walClose(WalLog* wal, int syncFlags, int pageSize, uint8_t* scratch);
void walSetSizeLimit(WalLog* wal, int64_t limit);

// Starts a read transaction on the newest snapshot; *changed says whether
// it differs from the previous one (cached pages must be dropped).
// KORVEX_BUSY_RECOVERY: another connection is rebuilding the index;
// KORVEX_READONLY_RECOVERY: the index needs rebuilding but is read-only;
// KORVEX_READONLY_CANTLOCK: a read-only index offers no usable read mark;
// KORVEX_PROTOCOL: more than 100 attempts failed; KORVEX_CANTOPEN: a log or
// index of an unknown version.
int walBeginRead(WalLog* wal, bool* changed);
// After walBeginRead reported a change: when the new snapshot is a later
// state of the same log as the previous one and at most `limit` frames
// newer, calls back with the page number of each new frame (the only pages
// that can differ) and returns true; a callback failure, or any other
// change, returns false: then every cached page is suspect.
bool walChangedPages(WalLog* wal, uint32_t limit, int (*callback)(void* arg, uint32_t pgno),
                     void* arg);
// Ends the read transaction (and a write transaction still open).
void walEndRead(WalLog* wal);
// The frame holding the snapshot's newest copy of pgno, or 0 when the page
// is read from the database. KORVEX_CORRUPT for a damaged index.
int walFindFrame(WalLog* wal, uint32_t pgno, uint32_t* frame);
// Reads the page content of `frame` (bytes of it) into out.
int walReadFrame(WalLog* wal, uint32_t frame, int bytes, uint8_t* out);
// Database size in pages of the snapshot (0: take it from the file).
uint32_t walDatabaseSize(WalLog* wal);

// Starts a write transaction inside a read transaction. KORVEX_READONLY
// for a read-only log; KORVEX_BUSY when another writer holds slot 0;
// KORVEX_BUSY_SNAPSHOT when the read snapshot is no longer the newest.
int walBeginWrite(WalLog* wal);
void walEndWrite(WalLog* wal);
// Forgets the uncommitted frames of the write transaction, calling back
// with the page number of each so that cached copies can be reloaded.
int walUndo(WalLog* wal, int (*callback)(void* arg, uint32_t pgno), void* arg);
// The four words that mark a savepoint: last frame, running checksum,
// checkpoint sequence. walSavepointUndo drops the frames written since.
void walSavepoint(WalLog* wal, uint32_t data[4]);
int walSavepointUndo(WalLog* wal, uint32_t data[4]);
// Appends the pages of `list` (linked through sortedNext) as frames. With
// isCommit the last frame commits the transaction with dbSizeAfter pages
// and the new snapshot is published. syncFlags: the sync flags, plus
// WalSyncTransactions when every commit must be durable before it returns.
int walWriteFrames(WalLog* wal, int pageSize, PageHandle* list, uint32_t dbSizeAfter,
                   bool isCommit, int syncFlags);

// Copies logged pages back into the database (mode: WalCheckpoint*). busy
// is asked while a lock is busy (never in passive mode). *logFrames and
// *checkpointed (may be null) receive the frames in the log and the frames
// copied so far. KORVEX_BUSY: not everything the mode asks for could be
// done (the counts are still reported); KORVEX_READONLY for a read-only
// log; KORVEX_CORRUPT when the log's page size is not bufferSize. The
// connection must not be in a read transaction.
int walCheckpoint(WalLog* wal, int mode, int (*busy)(void*), void* busyArg, int syncFlags,
                  int bufferSize, uint8_t* buffer, int* logFrames, int* checkpointed);
// The log's size in frames at the last commit of this connection since the
// previous call (0 when none), for the connection's log hook.
int walCallback(WalLog* wal);
// Exclusive locking mode. op > 0: the database is now locked exclusively,
// so the slots need not be taken (needs a read transaction); returns 1.
// op 0: back to normal locking; returns 1 when it just left exclusive mode
// (the database lock may drop to shared), 0 when it was not in it or could
// not take its read mark again. op < 0: returns 1 when normal locking is in
// force. A heap index never leaves exclusive mode.
int walExclusiveMode(WalLog* wal, int op);
bool walHeapMemory(const WalLog* wal);

}  // namespace korvex
