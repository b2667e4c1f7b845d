// The "posix" Vfs object and its file-method table.
#include <unistd.h>

#include <atomic>

#include "storage/os_platform.h"
#include "storage/posix_internal.h"

namespace korvex {
namespace {

// Binds the port's functions into two tables, one for file-system operations and one for
// operations on an open file, and holds the memory page size. Both tables are filled by position,
// so their entries must follow the member order of Vfs and FileMethods.
std::atomic<int64_t> gPageSize{4096};

// Not const, because the registry links Vfs objects through `next`.
Vfs gPosixVfs = {
    3,                      // version
    int(sizeof(PosixFile)), // file object size
    kPosixMaxPath,
    nullptr,  // next
    "posix",
    nullptr,  // application data
    posixOpen,
    posixDelete,
    posixAccess,
    posixFullPathname,
    posixDlOpen,
    posixDlError,
    posixDlSym,
    posixDlClose,
    posixRandomness,
    posixSleep,
    posixCurrentTime,
    posixGetLastError,
    posixCurrentTimeInt64,
    posixSetSystemCall,
    posixGetSystemCall,
    posixNextSystemCall,
};

}  // namespace

const FileMethods kPosixFileMethods = {
    3,
    posixClose,
    posixRead,
    posixWrite,
    posixTruncate,
    posixSync,
    posixFileSize,
    posixLock,
    posixUnlock,
    posixCheckReservedLock,
    posixFileControl,
    posixSectorSize,
    posixDeviceCharacteristics,
    posixShmMap,
    posixShmLock,
    posixShmBarrier,
    posixShmUnmap,
    posixFetch,
    posixUnfetch,
};

Vfs* posixVfs() { return &gPosixVfs; }

void platformInitSystemInfo() {
  long page = sysSysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1; the initial 4096 then stays in force.
  if (page > 0) gPageSize.store(page);
}

Vfs* platformVfs(int index) { return index == 0 ? &gPosixVfs : nullptr; }

// Relaxed order is enough because the number stands alone: no other data is published through it.
int64_t posixPageSize() { return gPageSize.load(std::memory_order_relaxed); }

}  // namespace korvex
