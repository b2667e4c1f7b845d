// The file-control operation of the platform ports (storage/posix_*,
// storage/win_*): every opcode whose meaning does not depend on the system.
// Each port's file record has the fields used here under these names; the
// calls that do depend on the system come in `PortFileHooks`.
#pragma once

#include <cstdint>

#include "base/allocator.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/vfs.h"

namespace korvex {

template <typename File>
struct PortFileHooks {
  int (*fileSize)(OsFile* file, int64_t* size);
  int (*truncate)(OsFile* file, int64_t size);
  int (*tempName)(Vfs* vfs, int size, char* buffer);  // FileControlTempFilename
  int (*setMmapLimit)(File* file, int64_t* inOut);    // FileControlMmapSize
  uint8_t persistWalBit;                              // bits of File::controlFlags
  uint8_t powersafeBit;
};

// FileControlPersistWal and FileControlPowersafeOverwrite: a negative
// argument reads the flag back (0 or 1), 0 clears it, a positive one sets it.
inline void portFlagControl(uint8_t* flags, uint8_t bit, int* arg) {
  if (*arg < 0) {
    *arg = (*flags & bit) ? 1 : 0;
  } else if (*arg == 0) {
    *flags &= uint8_t(~bit);
  } else {
    *flags |= bit;
  }
}

template <typename File>
int portFileControl(File* f, int op, void* arg, const PortFileHooks<File>& hooks) {
  OsFile* file = &f->base;
  switch (op) {
    case FileControlLockState:
      *static_cast<int*>(arg) = f->lockLevel;
      return KORVEX_OK;
    case FileControlLastErrno:
      *static_cast<int*>(arg) = int(f->lastError);
      return KORVEX_OK;
    case FileControlSizeHint: {
      if (f->chunkSize <= 0) return KORVEX_OK;
      int64_t hint = *static_cast<int64_t*>(arg);
      int64_t size;
      int rc = hooks.fileSize(file, &size);
      if (rc != KORVEX_OK) return rc;
      if (size < hint) return hooks.truncate(file, hint);
      return KORVEX_OK;
    }
    case FileControlChunkSize:
      f->chunkSize = *static_cast<int*>(arg);
      return KORVEX_OK;
    case FileControlRetryPolicy: {
      int* a = static_cast<int*>(arg);
      int count, delay;
      getRetryPolicy(&count, &delay);
      if (a[0] > 0) count = a[0]; else a[0] = count;
      if (a[1] > 0) delay = a[1]; else a[1] = delay;
      setRetryPolicy(count, delay);
      return KORVEX_OK;
    }
    case FileControlPersistWal:
      portFlagControl(&f->controlFlags, hooks.persistWalBit, static_cast<int*>(arg));
      return KORVEX_OK;
    case FileControlPowersafeOverwrite:
      portFlagControl(&f->controlFlags, hooks.powersafeBit, static_cast<int*>(arg));
      return KORVEX_OK;
    case FileControlVfsName: {
      char* name = formatNew("%s", f->vfs->name);
      *static_cast<char**>(arg) = name;
      return name ? KORVEX_OK : KORVEX_NOMEM;
    }
    case FileControlTempFilename: {
      *static_cast<char**>(arg) = nullptr;
      char* name = static_cast<char*>(memAlloc(f->vfs->maxPathLength + 2));
      if (!name) return KORVEX_NOMEM;
      int rc = hooks.tempName(f->vfs, f->vfs->maxPathLength + 2, name);
      if (rc != KORVEX_OK) {
        memFree(name);
        return rc;
      }
      *static_cast<char**>(arg) = name;
      return KORVEX_OK;
    }
    case FileControlMmapSize:
      return hooks.setMmapLimit(f, static_cast<int64_t*>(arg));
    default:
      return KORVEX_NOTFOUND;
  }
}

}  // namespace korvex
