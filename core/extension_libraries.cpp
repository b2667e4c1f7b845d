// Extension libraries loaded into a connection stay open until it is
// destroyed, because functions they registered may still be called.
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "storage/os.h"

namespace korvex {

void closeExtensionLibraries(Connection* c) {
  while (ExtensionLibrary* lib = c->extensions) {
    c->extensions = lib->next;
    if (c->vfs) c->vfs->xDlClose(c->vfs, lib->handle);
    dbFree(c, lib);
  }
}

}  // namespace korvex
