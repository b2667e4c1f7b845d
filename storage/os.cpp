#include "storage/os.h"

#include "base/allocator.h"
#include "base/result_codes.h"

namespace korvex {

int osOpenMalloc(Vfs* vfs, const char* name, int flags, int* outFlags, OsFile** out) {
  *out = nullptr;
  auto* file = static_cast<OsFile*>(memAllocZero(vfs->fileSize));
  if (!file) return KORVEX_NOMEM;
  int rc = vfs->xOpen(vfs, name, file, flags, outFlags);
  if (rc != KORVEX_OK) {
    // A file the open left half-made is closed before its storage goes.
    osClose(file);
    memFree(file);
    return rc;
  }
  *out = file;
  return KORVEX_OK;
}

int osCloseFree(OsFile* file) {
  if (!file) return KORVEX_OK;
  int rc = osClose(file);
  memFree(file);
  return rc;
}

}  // namespace korvex
