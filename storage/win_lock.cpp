// The five lock levels of a database file, on LockFileEx byte-range locks.
//
// Byte ranges (P = pendingByteOffset()):
//   pending byte   P          taken exclusively by a writer on its way to
//                             LockExclusive, and for a moment by every reader
//                             on its way to LockShared, so that a waiting
//                             writer keeps new readers out;
//   reserved byte  P+1        exclusive: the one writer that may write;
//   shared range   P+2..+511  the read lock: a shared lock over all of it
//                             (on systems outside the NT family, which have
//                             no shared locks, an exclusive lock on one
//                             random byte of it); LockExclusive holds the
//                             whole range exclusively.
// Windows locks belong to one handle, never merge and never convert: a
// shared lock must be released before the same range is locked exclusively,
// and an unlock names exactly the range that was locked. No call waits: a
// conflict is KORVEX_BUSY and the busy handler decides.
#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

struct LockBytes {
  int64_t pending;
  int64_t reserved;
  int64_t shared;
};

LockBytes lockBytes() {
  int64_t p = pendingByteOffset();
  return {p, p + kReservedByteDelta, p + kSharedRangeDelta};
}

// Takes the read lock on the shared range.
bool getReadLock(WinFile* f, const LockBytes& b) {
  if (winIsNT()) return winLockRange(f->handle, false, b.shared, kSharedRangeSize);
  uint32_t r = 0;
  randomBytes(int(sizeof r), &r);
  f->sharedLockByte = int16_t((r & 0x7fffffffu) % (kSharedRangeSize - 1));
  return winLockRange(f->handle, true, b.shared + f->sharedLockByte, 1);
}

bool releaseReadLock(WinFile* f, const LockBytes& b) {
  if (winIsNT()) return winUnlockRange(f->handle, b.shared, kSharedRangeSize);
  return winUnlockRange(f->handle, b.shared + f->sharedLockByte, 1);
}

}  // namespace

int winLock(OsFile* file, int level) {
  WinFile* f = asWin(file);
  const int current = f->lockLevel;
  if (current >= level) return KORVEX_OK;
  if (level < LockShared || level > LockExclusive) return KORVEX_MISUSE;
  const LockBytes b = lockBytes();

  int newLevel = current;
  bool ok = true;
  bool gotPending = false;
  DWORD error = 0;

  // The pending byte, to become a reader or an exclusive writer. A reader
  // passing through may hold it for a moment, hence the three tries.
  if (current == LockNone || (level == LockExclusive && current < LockPending)) {
    for (int attempt = 0;; ++attempt) {
      ok = winLockRange(f->handle, true, b.pending, 1);
      if (ok) break;
      error = KORVEX_WIN(GetLastError)();
      if (error == ERROR_INVALID_HANDLE) {
        f->lastError = error;
        return winLogError(KORVEX_IOERR_LOCK, error, "winLock", f->path, __LINE__);
      }
      if (attempt == 2) break;
      winSleepMs(1);
    }
    gotPending = ok;
  }

  // The read lock.
  if (level == LockShared && current == LockNone && ok) {
    ok = getReadLock(f, b);
    if (ok) {
      newLevel = LockShared;
    } else {
      error = KORVEX_WIN(GetLastError)();
    }
  }

  // The reserved byte.
  if (level == LockReserved && current == LockShared) {
    ok = winLockRange(f->handle, true, b.reserved, 1);
    if (ok) {
      newLevel = LockReserved;
    } else {
      error = KORVEX_WIN(GetLastError)();
    }
  }

  // The whole shared range, exclusively, once the pending byte is held.
  // Windows cannot convert the read lock, so it is released first and taken
  // again if the range is not free; the file then stays at LockPending.
  if (level == LockExclusive && (gotPending || current == LockPending)) {
    newLevel = LockPending;
    releaseReadLock(f, b);
    ok = winLockRange(f->handle, true, b.shared, kSharedRangeSize);
    if (ok) {
      newLevel = LockExclusive;
    } else {
      error = KORVEX_WIN(GetLastError)();
      // Nothing can hold the range exclusively while this file holds the
      // pending byte, so the read lock comes back.
      getReadLock(f, b);
    }
  }

  // A reader needs the pending byte only while taking its read lock.
  if (gotPending && newLevel < LockPending) winUnlockRange(f->handle, b.pending, 1);

  f->lockLevel = uint8_t(newLevel);
  if (newLevel == level) return KORVEX_OK;
  f->lastError = error;
  return KORVEX_BUSY;
}

int winUnlock(OsFile* file, int level) {
  WinFile* f = asWin(file);
  const int current = f->lockLevel;
  if (level > LockShared) return KORVEX_MISUSE;
  if (current <= level) return KORVEX_OK;
  const LockBytes b = lockBytes();
  int rc = KORVEX_OK;

  if (current >= LockExclusive) {
    winUnlockRange(f->handle, b.shared, kSharedRangeSize);
    if (level == LockShared && !getReadLock(f, b)) {
      f->lastError = KORVEX_WIN(GetLastError)();
      rc = winLogError(KORVEX_IOERR_UNLOCK, f->lastError, "winUnlock", f->path, __LINE__);
    }
  }
  if (current >= LockReserved) winUnlockRange(f->handle, b.reserved, 1);
  if (level == LockNone && current >= LockShared && current < LockExclusive) {
    if (!releaseReadLock(f, b)) {
      DWORD error = KORVEX_WIN(GetLastError)();
      if (error != ERROR_NOT_LOCKED) {
        f->lastError = error;
        winLogError(KORVEX_IOERR_UNLOCK, error, "winUnlockReadLock", f->path, __LINE__);
      }
    }
  }
  if (current >= LockPending) winUnlockRange(f->handle, b.pending, 1);
  f->lockLevel = uint8_t(level);
  return rc;
}

int winCheckReservedLock(OsFile* file, bool* reserved) {
  WinFile* f = asWin(file);
  if (f->lockLevel >= LockReserved) {
    *reserved = true;
    return KORVEX_OK;
  }
  const int64_t byte = pendingByteOffset() + kReservedByteDelta;
  if (winLockRange(f->handle, false, byte, 1)) {
    winUnlockRange(f->handle, byte, 1);
    *reserved = false;
  } else {
    *reserved = true;
  }
  return KORVEX_OK;
}

}  // namespace korvex
