// The "win32" and "win32-longpath" Vfs objects and their file-method table.
#include "storage/os_platform.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

// The two differ only in name and in the longest path they take; they share
// every operation.
#define KORVEX_WIN_VFS(vfsName, maxPath)                                                   \
  {                                                                                        \
    3, int(sizeof(WinFile)), maxPath, nullptr, vfsName, nullptr, winOpen, winDelete,       \
        winAccess, winFullPathname, winDlOpen, winDlError, winDlSym, winDlClose,           \
        winRandomness, winSleep, winCurrentTime, winGetLastError, winCurrentTimeInt64,     \
        winSetSystemCall, winGetSystemCall, winNextSystemCall,                             \
  }

Vfs gWinVfs = KORVEX_WIN_VFS("win32", kWinMaxPath);
Vfs gWinLongPathVfs = KORVEX_WIN_VFS("win32-longpath", kWinLongPathMaxPath);

}  // namespace

const FileMethods kWinFileMethods = {
    3,
    winClose,
    winRead,
    winWrite,
    winTruncate,
    winSync,
    winFileSize,
    winLock,
    winUnlock,
    winCheckReservedLock,
    winFileControl,
    winSectorSize,
    winDeviceCharacteristics,
    winShmMap,
    winShmLock,
    winShmBarrier,
    winShmUnmap,
    winFetch,
    winUnfetch,
};

Vfs* winVfs() { return &gWinVfs; }
Vfs* winLongPathVfs() { return &gWinLongPathVfs; }

Vfs* platformVfs(int index) {
  switch (index) {
    case 0: return &gWinVfs;
    case 1: return &gWinLongPathVfs;
    default: return nullptr;
  }
}

}  // namespace korvex
