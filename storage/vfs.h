// The OS interface: every file operation, byte-range lock, shared-memory
// mapping, temporary name, random byte and clock reading of the engine goes
// through a `Vfs` and the `OsFile` objects its open operation fills in.
// Nothing above storage/ calls the operating system for these.
//
// A `Vfs` is a named set of file-system operations kept in a process-wide
// registry; its open operation fills caller-provided storage of `fileSize`
// bytes whose first member is an `OsFile` (the `FileMethods` pointer). The
// upper layers test that pointer for null to know whether a file is open.
//
// The default `Vfs` on Linux is "posix" (storage/posix_vfs.h). Test builds
// add a fault-injecting `Vfs` that wraps it (tests/support/fault_vfs.h).
//
// Lock bytes and shared-memory lock slots (see below) are a contract between
// processes: every implementation places them at exactly these offsets.
#pragma once

#include <cstdint>

#include "base/open_flags.h"

namespace korvex {

struct Vfs;
struct FileMethods;

// The generic file object. Implementations put it first in their own file
// structure. `methods` is null until open succeeds and again after close.
struct OsFile {
  const FileMethods* methods;
};

// Lock levels of a database file. A file's level only moves up through
// xLock and down through xUnlock; closing the file drops every lock.
constexpr int LockNone = 0;
constexpr int LockShared = 1;
constexpr int LockReserved = 2;
constexpr int LockPending = 3;
constexpr int LockExclusive = 4;

// Lock bytes, relative to pendingByteOffset() (storage/os_settings.h):
// the pending byte, then the reserved byte, then the shared range. No data
// is ever stored in them; the B-tree never uses the page that holds them.
constexpr int kReservedByteDelta = 1;  // reserved byte = pending byte + 1
constexpr int kSharedRangeDelta = 2;   // shared range starts at pending byte + 2
constexpr int kSharedRangeSize = 510;

// Access queries (xAccess).
constexpr int AccessExists = 0;     // exists and is not empty
constexpr int AccessReadWrite = 1;  // exists and may be written
constexpr int AccessRead = 2;       // exists

// Sync flags (xSync). The low bits say how thoroughly; SyncDataOnly says
// the file's metadata (times) need not be made durable, only its bytes and
// size.
constexpr int SyncNormal = 0x02;
constexpr int SyncFull = 0x03;
constexpr int SyncDataOnly = 0x10;

// Shared-memory lock flags (xShmLock): exactly one of ShmUnlock/ShmLock
// combined with exactly one of ShmShared/ShmExclusive.
constexpr int ShmUnlock = 1;
constexpr int ShmLock = 2;
constexpr int ShmShared = 4;
constexpr int ShmExclusive = 8;
constexpr int kShmSlotCount = 8;
// Slot k is the byte kShmLockBase + k of the "-shm" file; byte
// kShmLivenessByte is held shared by every process that uses the index.
constexpr int kShmLockBase = 120;
constexpr int kShmLivenessByte = 128;

// Device characteristics (xDeviceCharacteristics), a bit set.
constexpr int CapAtomic = 0x00000001;       // every write of any size is atomic
constexpr int CapAtomic512 = 0x00000002;    // aligned writes of this size are atomic
constexpr int CapAtomic1K = 0x00000004;
constexpr int CapAtomic2K = 0x00000008;
constexpr int CapAtomic4K = 0x00000010;
constexpr int CapAtomic8K = 0x00000020;
constexpr int CapAtomic16K = 0x00000040;
constexpr int CapAtomic32K = 0x00000080;
constexpr int CapAtomic64K = 0x00000100;
constexpr int CapSafeAppend = 0x00000200;   // the size grows only after the data is written
constexpr int CapSequential = 0x00000400;   // writes reach the medium in order
constexpr int CapUndeletableWhenOpen = 0x00000800;  // an open file cannot be deleted
constexpr int CapPowersafeOverwrite = 0x00001000;   // a write never damages bytes outside it

// File-control opcodes (xFileControl). An implementation returns
// KORVEX_NOTFOUND for an opcode it does not handle; callers treat that as
// "not supported".
constexpr int FileControlLockState = 1;           // out int: current lock level
constexpr int FileControlLastErrno = 4;           // out int: last OS error of the file
constexpr int FileControlSizeHint = 5;            // in int64: expected final size
constexpr int FileControlChunkSize = 6;           // in int: truncation granularity
constexpr int FileControlRetryPolicy = 9;         // in/out int[2]: retry count, delay in ms
constexpr int FileControlPersistWal = 10;         // in/out int: <0 query, 0 clear, >0 set
constexpr int FileControlOverwrite = 11;          // in int64: the whole file is about to be rewritten
constexpr int FileControlVfsName = 12;            // out char*: new copy of the Vfs name (memFree)
constexpr int FileControlPowersafeOverwrite = 13; // in/out int: as FileControlPersistWal
constexpr int FileControlPragma = 14;             // in/out char*[3]: result, pragma name, value
constexpr int FileControlTempFilename = 16;       // out char*: new temporary name (memFree)
constexpr int FileControlMmapSize = 18;           // in/out int64: mapping limit
constexpr int FileControlCommitPhaseTwo = 22;     // none: a commit has just completed
// out uint64_t[2]: what identifies the open file whatever name reached it
// (device and inode on POSIX); KORVEX_NOTFOUND when the file has none.
constexpr int FileControlFileIdentity = 40;

// Per-file operations. Unless stated otherwise each returns a result code.
struct FileMethods {
  int version;  // 3: every operation through xUnfetch exists

  // Releases the file (and any mapping and shared memory). Locks held
  // through it vanish; locks held through other OsFiles of the same file,
  // in this process or another, are untouched. The methods pointer is null
  // afterwards, whatever the result.
  int (*xClose)(OsFile* file);
  // Reads exactly `amount` bytes at `offset`. When the file ends first the
  // rest of the buffer is zero-filled and the result is
  // KORVEX_IOERR_SHORT_READ (callers treat it as a page past the end).
  // Failure: KORVEX_IOERR_READ. Never allocates.
  int (*xRead)(OsFile* file, void* buffer, int amount, int64_t offset);
  // Writes all `amount` bytes at `offset`, extending the file as needed.
  // Disk full: KORVEX_FULL; other failures: KORVEX_IOERR_WRITE.
  int (*xWrite)(OsFile* file, const void* buffer, int amount, int64_t offset);
  // Sets the file size (grow or shrink); a positive chunk size rounds the
  // size up to a multiple of it. Failure: KORVEX_IOERR_TRUNCATE.
  int (*xTruncate)(OsFile* file, int64_t size);
  // Makes everything written durable (flags: SyncNormal/SyncFull, plus
  // SyncDataOnly). Failure: KORVEX_IOERR_FSYNC.
  int (*xSync)(OsFile* file, int flags);
  // Current size in bytes. Failure: KORVEX_IOERR_FSTAT.
  int (*xFileSize)(OsFile* file, int64_t* size);
  // Raises the lock to at least `level`; KORVEX_BUSY when another OsFile
  // (this process or another) prevents it. Never waits. Callers ask only
  // for LockShared, LockReserved and LockExclusive and never skip
  // LockShared. A failed LockExclusive leaves the file at LockPending.
  int (*xLock)(OsFile* file, int level);
  // Lowers the lock to `level` (LockShared or LockNone).
  int (*xUnlock)(OsFile* file, int level);
  // *reserved = some OsFile, this one included, holds LockReserved or more.
  int (*xCheckReservedLock)(OsFile* file, bool* reserved);
  // See the FileControl opcodes above; unknown ones: KORVEX_NOTFOUND.
  int (*xFileControl)(OsFile* file, int op, void* arg);
  // Smallest unit written atomically, in bytes.
  int (*xSectorSize)(OsFile* file);
  // Cap* bit set.
  int (*xDeviceCharacteristics)(OsFile* file);
  // Maps region `region` (regions are consecutive, `regionSize` bytes each)
  // of the "-shm" file of this database into *out. A region beyond the end
  // of that file with extend false gives KORVEX_OK and a null pointer; with
  // extend the file grows. Every connection of every process that maps the
  // same region sees the same bytes. KORVEX_READONLY means the index could
  // only be opened for reading: *out is then a read-only mapping.
  int (*xShmMap)(OsFile* file, int region, int regionSize, bool extend, volatile void** out);
  // Takes or releases a run of `count` slots starting at `first`
  // (0 <= first, first + count <= 8) shared or exclusive; KORVEX_BUSY when a
  // conflicting lock is held by another connection, in this process or not.
  int (*xShmLock)(OsFile* file, int first, int count, int flags);
  // A full memory barrier between threads and processes.
  void (*xShmBarrier)(OsFile* file);
  // Detaches this connection from the shared memory. The last detacher in
  // the process unmaps it and, when deleteFile is set, deletes the file.
  int (*xShmUnmap)(OsFile* file, bool deleteFile);
  // If the file is memory-mapped far enough, *out points at `amount` bytes
  // at `offset` inside the mapping (read-only), counted as an outstanding
  // fetch; otherwise *out is null and the caller reads instead.
  int (*xFetch)(OsFile* file, int64_t offset, int amount, void** out);
  // Releases a pointer from xFetch; a null pointer drops the whole mapping
  // (only when no fetched pointer is outstanding).
  int (*xUnfetch)(OsFile* file, int64_t offset, void* pointer);
};

// An entry point of the replaceable system-call table.
using SystemCallPtr = void (*)();
// A symbol found in a dynamic library.
using DlSymbol = void (*)();

// A file system. The registry links Vfs objects through `next`; the upper
// layers never copy one.
struct Vfs {
  int version;        // 3: every operation through xNextSystemCall exists
  int fileSize;       // bytes of storage the caller provides for one file
  int maxPathLength;  // longest full path name produced or accepted, in bytes
  Vfs* next;          // registry link
  const char* name;
  void* appData;

  // Opens `name` (UTF-8) into `file` (fileSize bytes of caller storage).
  // A null name opens a new, uniquely named temporary file that is deleted
  // on close. On success file->methods is set and *outFlags (when not null)
  // holds the flags in force, with OpenReadWrite or OpenReadOnly saying
  // what was granted: a read-write open that is refused is retried
  // read-only. Errors: KORVEX_CANTOPEN, KORVEX_CANTOPEN_ISDIR for a
  // directory. With OpenUri and OpenMainDb set the name must be followed
  // by its URI parameters (key, zero, value, zero, ..., an empty key).
  int (*xOpen)(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags);
  // Removes a file; KORVEX_IOERR_DELETE_NOENT when it does not exist
  // (callers treat it as success). With syncDirectory the removal is made
  // durable before returning.
  int (*xDelete)(Vfs* vfs, const char* name, bool syncDirectory);
  // Answers an Access* query in *result.
  int (*xAccess)(Vfs* vfs, const char* name, int query, bool* result);
  // Writes the absolute path of `name` into out (at most
  // min(outSize, maxPathLength) bytes with the terminator).
  int (*xFullPathname)(Vfs* vfs, const char* name, int outSize, char* out);
  // Dynamic libraries for run-time loadable extensions.
  void* (*xDlOpen)(Vfs* vfs, const char* path);
  void (*xDlError)(Vfs* vfs, int size, char* buffer);  // text of the last failure
  DlSymbol (*xDlSym)(Vfs* vfs, void* library, const char* symbol);
  void (*xDlClose)(Vfs* vfs, void* library);
  // Fills up to `count` bytes with unpredictable bytes; returns how many.
  int (*xRandomness)(Vfs* vfs, int count, char* buffer);
  // Suspends the thread at least that long; returns microseconds slept.
  int (*xSleep)(Vfs* vfs, int microseconds);
  // Current time as a Julian day number (days and fraction).
  int (*xCurrentTime)(Vfs* vfs, double* julianDay);
  // Text of the last OS error into buffer; returns the OS error number.
  int (*xGetLastError)(Vfs* vfs, int size, char* buffer);
  // Current time as a Julian day number times 86400000 (milliseconds).
  int (*xCurrentTimeInt64)(Vfs* vfs, int64_t* julianMs);
  // The system-call table: set(name, pointer) replaces an entry (null
  // pointer: its default; null name: every entry back to its default;
  // unknown name: KORVEX_NOTFOUND); get(name) gives the current pointer or
  // null; next(name) gives the name of the next entry in use after `name`
  // (the first with a null name), null at the end.
  int (*xSetSystemCall)(Vfs* vfs, const char* name, SystemCallPtr pointer);
  SystemCallPtr (*xGetSystemCall)(Vfs* vfs, const char* name);
  const char* (*xNextSystemCall)(Vfs* vfs, const char* name);
};

// ---------------------------------------------------------------------------
// Registry. The list is guarded by the static master mutex; its head is the
// default Vfs. The OS layer is initialised (the "posix" Vfs registered as
// default) on first use of any of these, or by osInit.
// ---------------------------------------------------------------------------

// The first registered Vfs whose name equals `name` byte for byte; with a
// null name, the default. Null when there is none.
Vfs* findVfs(const char* name);
// Unlinks vfs if registered, then links it at the head when makeDefault is
// set or the list is empty, else right after the head. Null: KORVEX_MISUSE.
int registerVfs(Vfs* vfs, bool makeDefault);
// Unlinks vfs; if it was the default, the next one becomes the default.
int unregisterVfs(Vfs* vfs);

// Library initialisation of the OS layer (idempotent, thread-safe):
// records the memory page size and registers the built-in Vfs objects.
int osInit();
// Shutdown: unregisters the built-in Vfs objects. Only when no file is open.
void osEnd();

// ---------------------------------------------------------------------------
// RandomSource: the process-wide pseudo-random byte stream (RC4), keyed with
// 256 bytes from the default Vfs's randomness operation on first use, after
// a reset, and in a child process after fork. Guarded by the static PRNG
// mutex. Used for temporary names, journal nonces, log salts, master
// journal names, new row ids and the random SQL functions.
// ---------------------------------------------------------------------------
struct RandomSource {
  bool initialised;
  uint8_t i;
  uint8_t j;
  uint8_t s[256];
  uint32_t keyedPid;  // the process that keyed the stream (a child of fork re-keys)
};

// Fills buffer with `count` bytes of the stream. A count of 0 or less, or a
// null buffer, resets the source so that the next request re-keys it.
void randomBytes(int count, void* buffer);

}  // namespace korvex
