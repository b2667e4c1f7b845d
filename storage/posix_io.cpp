// Reading, writing, truncating, syncing, sizing and closing files, and the
// file-control operation.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/port_file_control.h"
#include "storage/posix_internal.h"

namespace korvex {

int posixClose(OsFile* file) {
  PosixFile* f = asPosix(file);
  if (!f->base.methods) return KORVEX_OK;
  if (f->shm) posixShmUnmap(file, false);
  posixUnmapFile(f);
  int rc = KORVEX_OK;
  // Linux releases the descriptor even when close reports an error (EINTR
  // or a deferred write error), so close is never retried: a retry could
  // close a descriptor another thread has just been given.
  if (f->fd >= 0 && sysClose(f->fd) != 0) {
    f->lastError = errno;
    rc = posixLogError(KORVEX_IOERR_CLOSE, errno, "posixClose", f->path, __LINE__);
  }
  f->fd = -1;
  f->base.methods = nullptr;
  return rc;
}

int posixRead(OsFile* file, void* buffer, int amount, int64_t offset) {
  PosixFile* f = asPosix(file);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  int got = 0;
  // The part of the request that the mapping covers is copied from it.
  if (offset < f->mapSize) {
    int64_t covered = f->mapSize - offset;
    int n = covered >= amount ? amount : int(covered);
    std::memcpy(out, f->mapRegion + offset, size_t(n));
    got = n;
  }
  int retries = 0;
  while (got < amount) {
    ssize_t n = sysPread(f->fd, out + got, size_t(amount - got), off_t(offset + got));
    if (n > 0) {
      got += int(n);
      continue;
    }
    if (n == 0) break;  // end of file
    int err = errno;
    if (posixRetryTransient(err, &retries)) continue;
    f->lastError = err;
    return posixLogError(KORVEX_IOERR_READ, err, "posixRead", f->path, __LINE__);
  }
  posixLogRetries(retries, __LINE__);
  if (got < amount) {
    // The pager reads pages past the end as zeros.
    std::memset(out + got, 0, size_t(amount - got));
    f->lastError = 0;
    return KORVEX_IOERR_SHORT_READ;
  }
  return KORVEX_OK;
}

int posixWrite(OsFile* file, const void* buffer, int amount, int64_t offset) {
  PosixFile* f = asPosix(file);
  // Writes go to the file even where it is mapped: Linux keeps a shared
  // mapping and the file's pages the same, so the mapping sees the bytes at
  // once and the mapping itself can stay read-only.
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  int done = 0;
  int retries = 0;
  int err = 0;
  while (done < amount) {
    ssize_t n = sysPwrite(f->fd, in + done, size_t(amount - done), off_t(offset + done));
    if (n > 0 && n <= amount - done) {
      done += int(n);
      continue;
    }
    if (n == 0) {
      // Nothing accepted without an error: the device has no room left.
      err = ENOSPC;
      break;
    }
    if (n > 0) {
      err = EIO;  // more than asked: the call cannot be trusted
      break;
    }
    err = errno;
    if (posixRetryTransient(err, &retries)) continue;
    break;
  }
  if (done < amount) {
    f->lastError = err;
    if (err == ENOSPC || err == EDQUOT) {
      return posixLogError(KORVEX_FULL, err, "posixWrite1", f->path, __LINE__);
    }
    return posixLogError(KORVEX_IOERR_WRITE, err, "posixWrite2", f->path, __LINE__);
  }
  posixLogRetries(retries, __LINE__);
  return KORVEX_OK;
}

int posixTruncate(OsFile* file, int64_t size) {
  PosixFile* f = asPosix(file);
  if (f->chunkSize > 0) size = ((size + f->chunkSize - 1) / f->chunkSize) * f->chunkSize;
  int r;
  do {
    r = sysFtruncate(f->fd, off_t(size));
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    f->lastError = errno;
    return posixLogError(KORVEX_IOERR_TRUNCATE, errno, "posixTruncate", f->path, __LINE__);
  }
  // Bytes past the new end must not be served from the mapping.
  if (f->mapRegion && size < f->mapSize) f->mapSize = size;
  return KORVEX_OK;
}

int posixSync(OsFile* file, int flags) {
  PosixFile* f = asPosix(file);
  // The mapping is read-only, so it holds nothing that needs flushing.
  // Linux fsync reaches the medium, so SyncFull needs no stronger call.
  int r;
  do {
    r = (flags & SyncDataOnly) ? sysFdatasync(f->fd) : sysFsync(f->fd);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    f->lastError = errno;
    return posixLogError(KORVEX_IOERR_FSYNC, errno, "posixSync", f->path, __LINE__);
  }
  if ((f->controlFlags & kPosixSyncDirectory) && f->path) {
    int rc = posixSyncDirectoryOf(f->path);
    if (rc != KORVEX_OK) return rc;
    f->controlFlags &= uint8_t(~kPosixSyncDirectory);
  }
  return KORVEX_OK;
}

int posixFileSize(OsFile* file, int64_t* size) {
  PosixFile* f = asPosix(file);
  struct stat st;
  if (sysFstat(f->fd, &st) != 0) {
    f->lastError = errno;
    *size = 0;
    return posixLogError(KORVEX_IOERR_FSTAT, errno, "posixFileSize", f->path, __LINE__);
  }
  *size = int64_t(st.st_size);
  return KORVEX_OK;
}

int posixFileControl(OsFile* file, int op, void* arg) {
  PosixFile* f = asPosix(file);
  if (op == FileControlFileIdentity) {
    // Device and inode: the file whatever name reached it.
    struct stat st;
    if (f->fd < 0 || sysFstat(f->fd, &st) != 0) return KORVEX_NOTFOUND;
    auto* id = static_cast<uint64_t*>(arg);
    id[0] = uint64_t(st.st_dev);
    id[1] = uint64_t(st.st_ino);
    return KORVEX_OK;
  }
  static const PortFileHooks<PosixFile> kHooks = {posixFileSize,     posixTruncate,
                                                  posixTempName,     posixSetMmapLimit,
                                                  kPosixPersistWal,  kPosixPowersafe};
  return portFileControl(f, op, arg, kHooks);
}

int posixSectorSize(OsFile*) { return 4096; }

int posixDeviceCharacteristics(OsFile* file) {
  // Linux lets an open file be deleted, so CapUndeletableWhenOpen is never
  // reported.
  PosixFile* f = asPosix(file);
  return (f->controlFlags & kPosixPowersafe) ? CapPowersafeOverwrite : 0;
}

}  // namespace korvex
