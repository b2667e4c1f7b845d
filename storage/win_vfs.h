// The Windows file layer: the "win32" Vfs (the default on Windows) and its
// twin "win32-longpath", which differ only in the longest path they accept.
//
// Every operation of storage/vfs.h is written against the Windows API:
// - byte-range locks are LockFileEx/UnlockFile on the same offsets as every
//   other port (the pending byte, the reserved byte, the shared range), and
//   no lock call ever waits;
// - the "-shm" index is mapped through file mappings, one per region;
// - transient errors (sharing and lock violations, access denied while a
//   scanner holds the file, network hiccups) are retried with a growing
//   delay;
// - OS failures are logged as "os_win:%d: (%lu) %s(%s) - %s".
//
// Only the files storage/win_*.cpp call the operating system, and only
// through the replaceable system-call table.
#pragma once

#include "storage/vfs.h"

namespace korvex {

// The "win32" Vfs object (registered as default by osInit on Windows).
Vfs* winVfs();
// The "win32-longpath" Vfs object (registered, not default).
Vfs* winLongPathVfs();

// Longest full path name, in bytes, of each Vfs.
constexpr int kWinMaxPath = 1040;
constexpr int kWinLongPathMaxPath = 65534;

}  // namespace korvex
