// A fault-injecting Vfs for tests (never part of the product).
//
// It wraps a real Vfs (by default the one that is the default when it is
// installed) and registers itself as "faultvfs". Everything passes through
// to the real Vfs, with two additions:
//
// 1. Failing the Nth operation. armIoFault(kinds, n, persistent) makes the
//    n-th operation from now whose kind is in `kinds` fail (n = 1: the very
//    next one) and, when persistent, every later one of those kinds too.
//    A failed operation has no effect on the file. The result is the kind's
//    natural code (KORVEX_IOERR_READ, _WRITE, _FSYNC, _TRUNCATE, _LOCK,
//    KORVEX_CANTOPEN, KORVEX_IOERR_DELETE) unless another code is given
//    (e.g. KORVEX_FULL for writes, KORVEX_BUSY for locks). Unlock and close
//    never fail, so cleanup always works.
//
// 2. Power loss. For every file opened through it (except temporary and
//    delete-on-close files, which never survive a crash) it remembers the
//    durable state: the content as of the last successful sync of that file,
//    and whether the file's directory entry is durable. simulateCrash()
//    then rewrites the disk to what a power cut would have left:
//    - content written since the file's last sync is discarded (or, with
//      CrashMode::TearSectors, each unsynced sector independently either
//      kept or discarded, and the size either kept or reverted; sectors are
//      the real file's xSectorSize);
//    - a file created since the last sync of its directory disappears, and
//      one deleted since then comes back with the content it had durably.
//    A directory counts as synced by xDelete with syncDirectory, and by the
//    first successful sync of a file that the same handle created with a
//    main-database, journal, master-journal or log kind (the rule of the
//    posix Vfs, which syncs the directory then). syncDirectoryOf() syncs
//    one by hand.
//    CrashMode::KeepUnsynced models a process crash instead: nothing is
//    discarded, only the handles die.
//    Syncs are not passed on to the real files (durability is modelled
//    here, and real syncs only cost time) unless setRealSyncs(true).
//    The directory sync that follows a file's first sync, and the one a
//    delete asks for, are operations of their own (kind FaultSync, failing
//    with KORVEX_IOERR_DIR_FSYNC): a cut between a file's sync and its
//    directory's leaves the content durable and the directory entry not.
//
// After simulateCrash() every file opened before it is dead: its operations
// fail (reads and writes with I/O errors, writes never reach the disk)
// except close, unlock and shared-memory unlock/unmap, which pass through so
// the test can close the old connection and release its locks. Close every
// old handle before reopening (OS locks and the process's shared-memory
// node live until then); the new opens see exactly the durable state.
//
// Tracking is keyed by the name given to open, so open files by the same
// (full) name each time, as the engine does. A test that removes files
// behind the Vfs's back should call resetFaultVfsTracking() before reusing
// their names.
//
// Thread-safe; all state is process-wide.
#pragma once

#include <cstdint>

#include "storage/vfs.h"

namespace korvex::testing {

enum FaultKind : unsigned {
  FaultRead = 1u << 0,
  FaultWrite = 1u << 1,
  FaultSync = 1u << 2,
  FaultTruncate = 1u << 3,
  FaultLock = 1u << 4,
  FaultOpen = 1u << 5,
  FaultDelete = 1u << 6,
  FaultAnyKind = 0x7f,
};

// Registers "faultvfs" around `base` (null: the current default Vfs) and
// returns it; makeDefault makes it the default. Idempotent while installed.
Vfs* installFaultVfs(bool makeDefault = false, Vfs* base = nullptr);
// Unregisters it and forgets every tracked file. Close its files first.
void uninstallFaultVfs();
// The installed fault Vfs, or null.
Vfs* faultVfs();

void armIoFault(unsigned kinds, int countdown, bool persistent, int errorCode = 0);
void disarmIoFault();
// Operations made to fail since the last arm.
int ioFaultsHit();
// Operations of the armed kinds attempted since the last arm (to size a
// sweep: arm with a huge countdown, run once, read this).
int64_t ioOperationsSinceArm();

enum class CrashMode { DiscardUnsynced, TearSectors, KeepUnsynced };
// Simulates a power cut (see above). `seed` drives TearSectors.
void simulateCrash(CrashMode mode = CrashMode::DiscardUnsynced, uint32_t seed = 1);

// Sector size at which TearSectors tears files first opened after the call
// (0, the default: each file's own sector size). uninstallFaultVfs resets it.
void setTearSectorSize(int bytes);
// Pass syncs on to the real files too (off by default).
void setRealSyncs(bool on);

// Marks the directory holding `path` as synced.
void syncDirectoryOf(const char* path);
// Bytes of `path` written or cut since its last sync (whole sectors), for
// tests that check what is pending.
int64_t unsyncedBytes(const char* path);
// Writes and truncates made to `path` through this Vfs since it was
// installed (to tell whether a file was touched between two moments).
int64_t changesTo(const char* path);
// Forgets every tracked file (after a test removed its files by hand).
void resetFaultVfsTracking();

}  // namespace korvex::testing
