// Interim database-file handle until the B-tree layer lands: it opens and
// closes the file through the VFS so that connections can be opened and
// closed, and nothing more. The B-tree layer replaces this file.
#include "core/connection.h"
#include "core/allocator.h"
#include "core/db_alloc.h"
#include "core/result_codes.h"
#include "storage/btree.h"
#include "storage/os.h"

namespace korvex {

struct BtreeFile {
  OsFile* file;
};

int btreeOpen(Vfs* vfs, const char* name, Connection* c, BtreeFile** out, int, int vfsFlags) {
  *out = nullptr;
  auto* b = static_cast<BtreeFile*>(dbAllocZero(c, sizeof(BtreeFile)));
  if (!b) return KORVEX_NOMEM;
  int outFlags = 0;
  int rc = osOpenMalloc(vfs, name, vfsFlags, &outFlags, &b->file);
  if (rc != KORVEX_OK) {
    dbFree(c, b);
    return rc;
  }
  *out = b;
  return KORVEX_OK;
}

int btreeClose(BtreeFile* b) {
  if (!b) return KORVEX_OK;
  int rc = osCloseFree(b->file);
  memFree(b);
  return rc;
}

}  // namespace korvex
