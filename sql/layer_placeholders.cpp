// Temporary definitions of hooks whose owning layers have not landed yet.
// Each one reports that its feature is missing rather than pretending to
// work; each is deleted here when its layer provides the real one.
#include "base/result_codes.h"
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "core/library.h"
#include "core/statement.h"
#include "vm/upper_layers.h"

namespace korvex {

// Virtual tables.
void disconnectVirtualTables(Connection*) {}
void freeVirtualTableModules(Connection*) {}

// No virtual table can exist before the framework: nothing is ever in a
// connection's transaction list.
void vtabLinkLock(VtabLink*) {}
void vtabLinkUnlock(VtabLink*) {}
void* vtabLinkInstance(VtabLink*) { return nullptr; }
int vtabBegin(Connection*, VtabLink*, char**) { return KORVEX_OK; }
int vtabCreate(Connection* c, int, const char*, char** errorMessage) {
  *errorMessage = dbStrDup(c, "virtual tables are not yet available in this build");
  return KORVEX_ERROR;
}
int vtabDestroy(Connection*, int, const char*) { return KORVEX_ERROR; }
int vtabSync(Connection*, char**) { return KORVEX_OK; }
void vtabCommit(Connection*) {}
void vtabRollback(Connection*) {}
int vtabSavepoint(Connection*, int, int) { return KORVEX_OK; }

}  // namespace korvex
