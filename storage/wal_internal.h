// The WalLog and WalIndex records and the helpers the log's source files
// share. Only storage/wal_*.cpp (and white-box tests) include this.
#pragma once

#include <cstdint>

#include "storage/vfs.h"
#include "storage/wal.h"
#include "storage/wal_format.h"

namespace korvex {

// The index as one connection sees it: the blocks mapped so far, from the
// "-shm" file or (heap mode) from this process's heap.
struct WalIndex {
  volatile uint32_t** blocks;  // blockCount entries; null where not mapped yet
  int blockCount;
  bool heap;      // blocks live in the heap: only this connection uses the log
  bool readOnly;  // the shared memory could only be mapped for reading
};

// How the connection uses the index's lock slots.
enum WalLockMode : uint8_t {
  WalNormalLocks = 0,  // every slot is taken through the shared memory
  WalExclusive = 1,    // the database is locked exclusively: slots are implied
  WalHeapMemory = 2,   // exclusive for good, and the index is on the heap
};

struct WalLog {
  Vfs* vfs;
  OsFile* db;          // the database file (the page manager's)
  OsFile* log;         // the "-wal" file (storage owned here)
  const char* name;    // the log's name (the page manager's)
  WalIndex index;
  WalIndexHeader hdr;  // this connection's copy of the index header
  uint32_t pageSize;   // of the log's frames (0 until known)
  uint32_t sequence;   // checkpoint sequence the next new header carries
  int64_t sizeLimit;   // the journal size limit (-1 none)
  uint32_t callbackFrames;  // log size at the last commit, for the log hook
  int16_t readMark;    // -1 none, 0 database only, 1..4 the mark held
  uint8_t lockMode;    // WalLockMode
  bool writeLock;      // slot 0 held
  bool checkpointLock; // slot 1 held
  bool readOnly;       // the log must not be written (read-only database)
  bool logAbsent;      // read-only and the log file did not exist yet
  bool privateIndex;   // read-only, no log and no "-shm": a heap index of our own
  bool truncateOnCommit;  // the log was restarted: trim it at the next commit
  bool syncHeader;     // sync a new log header before frames follow it
  bool padToSector;    // pad synced commits to a sector boundary
  WalIndexHeader previous;  // the snapshot before the current one
  bool rebuilt;        // recovery ran during the current walBeginRead
  uint8_t* writeBuffer;  // frames gathered for one write (owned)
  int writeBufferBytes;
};

// --- the index (wal_index.cpp) ---------------------------------------------------------

// Entry i (0-based) of block k's page array is frame walBlockBase(k) + 1 + i.
inline volatile uint32_t* walPageNumbers(volatile uint32_t* block, int k) {
  return block + (k == 0 ? kWalHeaderAreaBytes / 4 : 0);
}
inline uint32_t walBlockEntries(int k) { return k == 0 ? kWalFirstBlockFrames : kWalBlockFrames; }
inline volatile uint16_t* walHashSlots(volatile uint32_t* block) {
  return reinterpret_cast<volatile uint16_t*>(block + kWalBlockFrames);
}

// Maps block k into *out. Writers (slot 0 held) and heap indexes extend the
// shared memory as needed; otherwise a block beyond its end is null.
int walIndexBlock(WalLog* w, int k, volatile uint32_t** out);
// The two header copies and the checkpoint information (block 0 mapped).
volatile WalIndexHeader* walSharedHeaders(WalLog* w);
volatile WalCheckpointInfo* walCheckpointInfo(WalLog* w);
// Reads both header copies. False when they differ, are not initialised or
// fail their checksum; otherwise the connection's copy becomes the shared
// one and *changed is set when it differed.
bool walTryReadHeader(WalLog* w, bool* changed);
// Publishes the connection's copy: second copy, barrier, first copy.
void walWriteHeader(WalLog* w);
// Whether the shared header equals the connection's copy.
bool walHeaderUnchanged(WalLog* w);
// Records that frame `frame` holds page pgno (the writer, or recovery).
int walIndexAppend(WalLog* w, uint32_t frame, uint32_t pgno);
// Forgets the entries of frames beyond hdr.lastFrame (an undone tail).
void walCleanupHash(WalLog* w);
// The page number frame `frame` holds (its block is mapped).
uint32_t walFramePage(WalLog* w, uint32_t frame);
// Unmaps or frees the blocks; deleteFile removes the "-shm" file when this
// was its last user in the process.
void walIndexClose(WalLog* w, bool deleteFile);

// Slot locks; with WalExclusive or WalHeapMemory they are implied and these
// succeed at once.
int walLockShared(WalLog* w, int slot);
void walUnlockShared(WalLog* w, int slot);
int walLockExclusive(WalLog* w, int slot, int count);
void walUnlockExclusive(WalLog* w, int slot, int count);
// walLockExclusive, asking `busy` for another try while it is busy.
int walBusyLock(WalLog* w, int (*busy)(void*), void* busyArg, int slot, int count);
void walBarrier(WalLog* w);

// --- writing (wal_write.cpp) --------------------------------------------------------------

// Starts the log over (frame 0, checkpoint sequence + 1, salt-1 + 1, salt-2
// given) and publishes that. The caller holds slot 0 and marks 1..4
// exclusively, so no reader uses a mark it resets.
void walRestartHeader(WalLog* w, uint32_t salt2);

// --- recovery (wal_recovery.cpp) ----------------------------------------------------------

// Reads the index header into the connection's copy, rebuilding the index
// from the log when it is not valid. *changed: the snapshot differs.
int walReadIndexHeader(WalLog* w, bool* changed);

// --- reading (wal_read.cpp) -----------------------------------------------------------------

// One attempt at a read transaction (see walBeginRead); useLog skips the
// header read and the database-only path (a writer restarting the log).
// kWalRetry asks for another attempt.
constexpr int kWalRetry = -1;
int walTryBeginRead(WalLog* w, bool* changed, bool useLog, int attempt);
// Opens a log file that was absent when a read-only connection opened.
int walOpenAbsentLog(WalLog* w);

}  // namespace korvex
