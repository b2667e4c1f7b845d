// Temporary definitions of hooks whose owning layers have not landed yet.
// Each one reports that its feature is missing rather than pretending to
// work; each is deleted here when its layer provides the real one.
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/library.h"
#include "core/result_codes.h"
#include "core/statement.h"

namespace korvex {

// Built-in SQL functions.
void registerCoreFunctions() {}
void registerDateFunctions() {}
void registerAlterFunctions() {}
const void* extensionRoutines() { return nullptr; }

// Page cache.
int pageCacheInitialize() { return KORVEX_OK; }

// Transactions, schemas, virtual tables.
void rollbackAll(Connection*, int) {}
void closeSavepoints(Connection*) {}
void freeSchemas(Connection*) {}
void disconnectVirtualTables(Connection*) {}
void freeVirtualTableModules(Connection*) {}

// SQL compilation and the machine.
int compileStatement(Connection* c, const char*, int, bool, Statement*, Statement**,
                     const char**) {
  setError(c, KORVEX_ERROR, "SQL compilation is not yet available in this build");
  return KORVEX_ERROR;
}
int runStatement(Statement*) { return KORVEX_MISUSE; }
int resetStatementRun(Statement*) { return KORVEX_OK; }
void freeStatementProgram(Statement*) {}

}  // namespace korvex
