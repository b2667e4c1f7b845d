// The POSIX port of the OS interface: the "posix" Vfs, default on Linux.
//
// It gives every operation of storage/vfs.h the same results and error codes
// as the interface promises, with Linux calls:
// - byte-range locks are open-file-description locks (F_OFD_SETLK and
//   F_OFD_GETLK), which belong to one open file like the locks of the
//   interface do: two OsFiles of one process exclude each other as two
//   processes would, and closing one never drops another's locks;
// - the "-shm" index is mapped with mmap(MAP_SHARED);
// - sync is fdatasync (SyncDataOnly) or fsync, and the directory is synced
//   after creating a database, journal, master journal or log file and on
//   delete with the sync-directory flag;
// - OS failures are logged as "os_posix:%d: (%lu) %s(%s) - %s".
//
// Only the files storage/posix_*.cpp call the operating system.
#pragma once

#include "storage/vfs.h"

namespace korvex {

// The "posix" Vfs object (registered as default by osInit).
Vfs* posixVfs();

// Longest path the port produces or accepts, in bytes (Linux PATH_MAX).
constexpr int kPosixMaxPath = 4096;

}  // namespace korvex
