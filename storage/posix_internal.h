// Internal declarations shared by the files of the POSIX port
// (storage/posix_*.cpp). Nothing outside the port includes this header.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "storage/posix_vfs.h"
#include "storage/vfs.h"

namespace korvex {

struct ShmLink;

// Control flags of a PosixFile.
constexpr uint8_t kPosixReadOnly = 0x02;
constexpr uint8_t kPosixPersistWal = 0x04;
constexpr uint8_t kPosixSyncDirectory = 0x08;  // sync the directory at the next sync
constexpr uint8_t kPosixPowersafe = 0x10;

// The file object of the "posix" Vfs. `base` comes first so that an
// OsFile* and a PosixFile* point at the same address.
//
// The interface's one-byte read lock of old Windows systems has no
// counterpart here: Linux always has shared byte-range locks, so the read
// lock is one shared lock over the whole shared range.
struct PosixFile {
  OsFile base;
  Vfs* vfs;
  int fd;                  // -1 when closed
  uint8_t lockLevel;       // LockNone .. LockExclusive
  uint8_t controlFlags;    // kPosix* bits
  int lastError;           // last errno seen on this file
  ShmLink* shm;            // null until the log index is first mapped
  const char* path;        // the name given to open (not copied); null for a temporary file
  int chunkSize;           // when positive, truncation sizes round up to a multiple of it
  int fetchesOutstanding;  // pointers handed out by xFetch and not yet released
  unsigned char* mapRegion;  // start of the read-only mapping, or null
  int64_t mapSize;           // bytes of the file the mapping covers
  int64_t mapSizeActual;     // length of the mapping as created
  int64_t mapLimit;          // largest mapping this file may use
};

inline PosixFile* asPosix(OsFile* f) { return reinterpret_cast<PosixFile*>(f); }

// ---------------------------------------------------------------------------
// The system-call table. Every OS call of the port goes through the current
// pointer of its entry, so a test can replace any of them at run time (with
// a function of exactly the signature noted). Entries are in a fixed order.
// ---------------------------------------------------------------------------
enum PosixCall : int {
  SysOpen,          // int (const char* path, int flags, mode_t mode)
  SysClose,         // int (int fd)
  SysFaccessat,     // int (int dirfd, const char* path, int mode, int flags)
  SysGetcwd,        // char* (char* buffer, size_t size)
  SysStat,          // int (const char* path, struct stat* out)
  SysFstat,         // int (int fd, struct stat* out)
  SysFtruncate,     // int (int fd, off_t size)
  SysFcntl,         // int (int fd, int command, struct flock* lock)
  SysPread,         // ssize_t (int fd, void* buffer, size_t count, off_t offset)
  SysPwrite,        // ssize_t (int fd, const void* buffer, size_t count, off_t offset)
  SysFsync,         // int (int fd)
  SysFdatasync,     // int (int fd)
  SysUnlink,        // int (const char* path)
  SysMmap,          // void* (void* address, size_t length, int protection, int flags, int fd, off_t offset)
  SysMunmap,        // int (void* address, size_t length)
  SysSysconf,       // long (int name)
  SysGetrandom,     // ssize_t (void* buffer, size_t count, unsigned flags)
  SysGetpid,        // pid_t ()
  SysNanosleep,     // int (const struct timespec* wanted, struct timespec* remaining)
  SysClockGettime,  // int (clockid_t clock, struct timespec* out)
  SysDlopen,        // void* (const char* path, int mode)
  SysDlerror,       // char* ()
  SysDlsym,         // void* (void* library, const char* symbol)
  SysDlclose,       // int (void* library)
  SysGetenv,        // char* (const char* name)
  kPosixCallCount
};

struct SystemCall {
  const char* name;
  SystemCallPtr current;
  SystemCallPtr saved;  // the default, once the entry has been overridden
};

extern SystemCall gPosixSystemCalls[kPosixCallCount];

template <typename F>
inline F sysCall(PosixCall c) {
  return reinterpret_cast<F>(gPosixSystemCalls[c].current);
}

inline int sysOpen(const char* path, int flags, mode_t mode) {
  return sysCall<int (*)(const char*, int, mode_t)>(SysOpen)(path, flags, mode);
}
inline int sysClose(int fd) { return sysCall<int (*)(int)>(SysClose)(fd); }
inline int sysFaccessat(int dirfd, const char* path, int mode, int flags) {
  return sysCall<int (*)(int, const char*, int, int)>(SysFaccessat)(dirfd, path, mode, flags);
}
inline char* sysGetcwd(char* buffer, size_t size) {
  return sysCall<char* (*)(char*, size_t)>(SysGetcwd)(buffer, size);
}
inline int sysStat(const char* path, struct stat* out) {
  return sysCall<int (*)(const char*, struct stat*)>(SysStat)(path, out);
}
inline int sysFstat(int fd, struct stat* out) {
  return sysCall<int (*)(int, struct stat*)>(SysFstat)(fd, out);
}
inline int sysFtruncate(int fd, off_t size) {
  return sysCall<int (*)(int, off_t)>(SysFtruncate)(fd, size);
}
inline int sysFcntl(int fd, int command, struct flock* lock) {
  return sysCall<int (*)(int, int, struct flock*)>(SysFcntl)(fd, command, lock);
}
inline ssize_t sysPread(int fd, void* buffer, size_t count, off_t offset) {
  return sysCall<ssize_t (*)(int, void*, size_t, off_t)>(SysPread)(fd, buffer, count, offset);
}
inline ssize_t sysPwrite(int fd, const void* buffer, size_t count, off_t offset) {
  return sysCall<ssize_t (*)(int, const void*, size_t, off_t)>(SysPwrite)(fd, buffer, count,
                                                                          offset);
}
inline int sysFsync(int fd) { return sysCall<int (*)(int)>(SysFsync)(fd); }
inline int sysFdatasync(int fd) { return sysCall<int (*)(int)>(SysFdatasync)(fd); }
inline int sysUnlink(const char* path) { return sysCall<int (*)(const char*)>(SysUnlink)(path); }
inline void* sysMmap(void* address, size_t length, int protection, int flags, int fd,
                     off_t offset) {
  return sysCall<void* (*)(void*, size_t, int, int, int, off_t)>(SysMmap)(address, length,
                                                                         protection, flags, fd,
                                                                         offset);
}
inline int sysMunmap(void* address, size_t length) {
  return sysCall<int (*)(void*, size_t)>(SysMunmap)(address, length);
}
inline long sysSysconf(int name) { return sysCall<long (*)(int)>(SysSysconf)(name); }
inline ssize_t sysGetrandom(void* buffer, size_t count, unsigned flags) {
  return sysCall<ssize_t (*)(void*, size_t, unsigned)>(SysGetrandom)(buffer, count, flags);
}
inline pid_t sysGetpid() { return sysCall<pid_t (*)()>(SysGetpid)(); }
inline int sysNanosleep(const struct timespec* wanted, struct timespec* remaining) {
  return sysCall<int (*)(const struct timespec*, struct timespec*)>(SysNanosleep)(wanted,
                                                                                 remaining);
}
inline int sysClockGettime(clockid_t clock, struct timespec* out) {
  return sysCall<int (*)(clockid_t, struct timespec*)>(SysClockGettime)(clock, out);
}
inline void* sysDlopen(const char* path, int mode) {
  return sysCall<void* (*)(const char*, int)>(SysDlopen)(path, mode);
}
inline char* sysDlerror() { return sysCall<char* (*)()>(SysDlerror)(); }
inline void* sysDlsym(void* library, const char* symbol) {
  return sysCall<void* (*)(void*, const char*)>(SysDlsym)(library, symbol);
}
inline int sysDlclose(void* library) { return sysCall<int (*)(void*)>(SysDlclose)(library); }
inline char* sysGetenv(const char* name) {
  return sysCall<char* (*)(const char*)>(SysGetenv)(name);
}

int posixSetSystemCall(Vfs* vfs, const char* name, SystemCallPtr pointer);
SystemCallPtr posixGetSystemCall(Vfs* vfs, const char* name);
const char* posixNextSystemCall(Vfs* vfs, const char* name);

// ---------------------------------------------------------------------------
// Errors and retries.
// ---------------------------------------------------------------------------

// Logs "os_posix:<line>: (<errno>) <step>(<path>) - <OS text>" with `code`
// as the log code and returns code. Never allocates.
int posixLogError(int code, int osError, const char* step, const char* path, int line);

// The retry policy for transient errors. Usage:
//   int retries = 0;
//   while (call fails) { if (!posixRetryTransient(errno, &retries)) break; }
//   posixLogRetries(retries, __LINE__);
// EINTR is retried at once without counting. A transient error (see
// posix_errors.cpp) sleeps (retries + 1) x delay ms and counts a retry,
// while fewer than the retry count were made.
bool posixRetryTransient(int osError, int* retries);
// After success with retries > 0: logs the KORVEX_NOTICE
// "delayed %dms for lock/sharing conflict at line %d".
void posixLogRetries(int retries, int line);

// Sleeps `milliseconds` (resuming after signals).
void posixSleepMs(int milliseconds);

// Memory page size recorded at initialisation (mapping granularity).
int64_t posixPageSize();

// ---------------------------------------------------------------------------
// Byte-range locks (open-file-description locks, never waiting).
// ---------------------------------------------------------------------------

// Sets a lock of `type` (F_RDLCK, F_WRLCK or F_UNLCK) on [start, start+len)
// through fd. Returns 0, or the errno of the failure (EAGAIN or EACCES for a
// conflict with a lock held through another open file).
int posixSetLock(int fd, short type, int64_t start, int64_t length);
// True when err reports a conflicting lock (as opposed to a broken call).
inline bool posixIsLockConflict(int err) { return err == EAGAIN || err == EACCES; }

// ---------------------------------------------------------------------------
// Operations, by file.
// ---------------------------------------------------------------------------

// posix_open.cpp
int posixOpen(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags);
int posixDelete(Vfs* vfs, const char* name, bool syncDirectory);
int posixAccess(Vfs* vfs, const char* name, int query, bool* result);
int posixFullPathname(Vfs* vfs, const char* name, int outSize, char* out);
// fsyncs the directory that holds `path`; KORVEX_IOERR_DIR_FSYNC on failure.
int posixSyncDirectoryOf(const char* path);

// posix_temp.cpp: writes a new temporary name into buffer (size bytes,
// at least maxPathLength + 2).
int posixTempName(Vfs* vfs, int size, char* buffer);

// posix_io.cpp
extern const FileMethods kPosixFileMethods;
int posixClose(OsFile* file);
int posixRead(OsFile* file, void* buffer, int amount, int64_t offset);
int posixWrite(OsFile* file, const void* buffer, int amount, int64_t offset);
int posixTruncate(OsFile* file, int64_t size);
int posixSync(OsFile* file, int flags);
int posixFileSize(OsFile* file, int64_t* size);
int posixFileControl(OsFile* file, int op, void* arg);
int posixSectorSize(OsFile* file);
int posixDeviceCharacteristics(OsFile* file);

// posix_lock.cpp
int posixLock(OsFile* file, int level);
int posixUnlock(OsFile* file, int level);
int posixCheckReservedLock(OsFile* file, bool* reserved);

// posix_shm.cpp
int posixShmMap(OsFile* file, int region, int regionSize, bool extend, volatile void** out);
int posixShmLock(OsFile* file, int first, int count, int flags);
void posixShmBarrier(OsFile* file);
int posixShmUnmap(OsFile* file, bool deleteFile);

// posix_mmap.cpp
int posixFetch(OsFile* file, int64_t offset, int amount, void** out);
int posixUnfetch(OsFile* file, int64_t offset, void* pointer);
// Drops the mapping (if any).
void posixUnmapFile(PosixFile* f);
// (Re)creates the mapping for the current file size capped at the limit;
// a failure to map is logged and leaves the file unmapped (KORVEX_OK).
int posixMapFile(PosixFile* f);
// FileControlMmapSize.
int posixSetMmapLimit(PosixFile* f, int64_t* inOut);

// posix_system.cpp
void* posixDlOpen(Vfs* vfs, const char* path);
void posixDlError(Vfs* vfs, int size, char* buffer);
DlSymbol posixDlSym(Vfs* vfs, void* library, const char* symbol);
void posixDlClose(Vfs* vfs, void* library);
int posixRandomness(Vfs* vfs, int count, char* buffer);
int posixSleep(Vfs* vfs, int microseconds);
int posixCurrentTime(Vfs* vfs, double* julianDay);
int posixGetLastError(Vfs* vfs, int size, char* buffer);
int posixCurrentTimeInt64(Vfs* vfs, int64_t* julianMs);

// Julian milliseconds of the Unix epoch (1970-01-01 00:00 UTC).
constexpr int64_t kUnixEpochJulianMs = 210866760000000;

}  // namespace korvex
