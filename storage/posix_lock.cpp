// The five lock levels of a database file, on open-file-description locks.
//
// Byte ranges (P = pendingByteOffset()):
//   pending byte   P        taken exclusively by a writer on its way to
//                           LockExclusive, and for a moment by every reader
//                           on its way to LockShared, so that a waiting
//                           writer keeps new readers out;
//   reserved byte  P+1      exclusive: the one writer that may write;
//   shared range   P+2..+511  a read lock over all of it per reader;
//                           LockExclusive holds it all exclusively.
// No call waits: a conflict is KORVEX_BUSY and the busy handler decides.
//
// A reader takes the pending byte as a read lock, not an exclusive one.
// Linux refuses exclusive locks through a descriptor opened read-only, and
// a read lock on the byte does all the exclusive one did: it fails while a
// writer holds the byte, and the writer's exclusive lock on the byte fails
// while a reader is passing through. Readers no longer collide with each
// other there, which costs nothing.
#include <cerrno>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/posix_internal.h"

namespace korvex {
namespace {

// Non-conflict lock failures (a bad descriptor, no lock support on the file
// system) are I/O errors, not busy: no amount of waiting would fix them.
int lockFailure(PosixFile* f, int err, int line) {
  f->lastError = err;
  return posixLogError(KORVEX_IOERR_LOCK, err, "posixLock", f->path, line);
}

}  // namespace

int posixLock(OsFile* file, int level) {
  PosixFile* f = asPosix(file);
  const int current = f->lockLevel;
  if (current >= level) return KORVEX_OK;
  if (level < LockShared || level > LockExclusive) return KORVEX_MISUSE;

  const int64_t pending = pendingByteOffset();
  const int64_t reserved = pending + kReservedByteDelta;
  const int64_t shared = pending + kSharedRangeDelta;

  int newLevel = current;
  int err = 0;
  bool gotPending = false;

  // Step 1: the pending byte, to become a reader or an exclusive writer.
  if (current == LockNone || (level == LockExclusive && current < LockPending)) {
    const short type = (current == LockNone && level == LockShared) ? F_RDLCK : F_WRLCK;
    for (int attempt = 0;; ++attempt) {
      err = posixSetLock(f->fd, type, pending, 1);
      if (err == 0) break;
      if (!posixIsLockConflict(err)) return lockFailure(f, err, __LINE__);
      if (attempt == 2) break;
      posixSleepMs(1);
    }
    gotPending = err == 0;
  }

  // Step 2: the read lock on the shared range.
  if (level == LockShared && current == LockNone && gotPending) {
    err = posixSetLock(f->fd, F_RDLCK, shared, kSharedRangeSize);
    if (err == 0) {
      newLevel = LockShared;
    } else if (!posixIsLockConflict(err)) {
      posixSetLock(f->fd, F_UNLCK, pending, 1);
      return lockFailure(f, err, __LINE__);
    }
  }

  // Step 3: the reserved byte.
  if (level == LockReserved && current == LockShared) {
    err = posixSetLock(f->fd, F_WRLCK, reserved, 1);
    if (err == 0) {
      newLevel = LockReserved;
    } else if (!posixIsLockConflict(err)) {
      return lockFailure(f, err, __LINE__);
    }
  }

  // Step 4: the whole shared range, exclusively, once the pending byte is
  // held. The read lock is converted in one call, so on failure it is still
  // in place and the file stays at LockPending, keeping the pending byte.
  if (level == LockExclusive && (gotPending || current == LockPending)) {
    newLevel = LockPending;
    err = posixSetLock(f->fd, F_WRLCK, shared, kSharedRangeSize);
    if (err == 0) {
      newLevel = LockExclusive;
    } else if (!posixIsLockConflict(err)) {
      f->lockLevel = uint8_t(newLevel);
      return lockFailure(f, err, __LINE__);
    }
  }

  // A reader needs the pending byte only while taking its read lock; any
  // request that did not end at LockPending or above lets it go.
  if (gotPending && newLevel < LockPending) posixSetLock(f->fd, F_UNLCK, pending, 1);

  f->lockLevel = uint8_t(newLevel);
  if (newLevel == level) return KORVEX_OK;
  f->lastError = err;
  return KORVEX_BUSY;
}

int posixUnlock(OsFile* file, int level) {
  PosixFile* f = asPosix(file);
  const int current = f->lockLevel;
  if (level > LockShared) return KORVEX_MISUSE;
  if (current <= level) return KORVEX_OK;

  const int64_t pending = pendingByteOffset();
  const int64_t reserved = pending + kReservedByteDelta;
  const int64_t shared = pending + kSharedRangeDelta;
  int rc = KORVEX_OK;

  if (current >= LockExclusive) {
    // Back to a reader: the exclusive range becomes a read lock again in
    // one call; otherwise it is released with the read lock below.
    if (level == LockShared) {
      int err = posixSetLock(f->fd, F_RDLCK, shared, kSharedRangeSize);
      if (err != 0) {
        f->lastError = err;
        rc = posixLogError(KORVEX_IOERR_UNLOCK, err, "posixUnlock", f->path, __LINE__);
      }
    }
  }
  if (current >= LockReserved) posixSetLock(f->fd, F_UNLCK, reserved, 1);
  if (level == LockNone && current >= LockShared) {
    int err = posixSetLock(f->fd, F_UNLCK, shared, kSharedRangeSize);
    if (err != 0) {
      f->lastError = err;
      posixLogError(KORVEX_IOERR_UNLOCK, err, "posixUnlockReadLock", f->path, __LINE__);
    }
  }
  if (current >= LockPending) posixSetLock(f->fd, F_UNLCK, pending, 1);
  f->lockLevel = uint8_t(level);
  return rc;
}

int posixCheckReservedLock(OsFile* file, bool* reserved) {
  PosixFile* f = asPosix(file);
  if (f->lockLevel >= LockReserved) {
    *reserved = true;
    return KORVEX_OK;
  }
  // Probe the byte: would a read lock on it conflict with anyone's lock?
  struct flock probe = {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = off_t(pendingByteOffset() + kReservedByteDelta);
  probe.l_len = 1;
  probe.l_pid = 0;
  int r;
  do {
    r = sysFcntl(f->fd, F_OFD_GETLK, &probe);
  } while (r != 0 && errno == EINTR);
  if (r != 0) {
    *reserved = false;
    f->lastError = errno;
    return posixLogError(KORVEX_IOERR_CHECKRESERVEDLOCK, errno, "posixCheckReservedLock",
                         f->path, __LINE__);
  }
  *reserved = probe.l_type != F_UNLCK;
  return KORVEX_OK;
}

}  // namespace korvex
