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

// Statement binding and columns (unreachable until statements can be made).
namespace korvex {
int bindNull(Statement*, int) { return KORVEX_MISUSE; }
int bindInt64(Statement*, int, int64_t) { return KORVEX_MISUSE; }
int bindDouble(Statement*, int, double) { return KORVEX_MISUSE; }
int bindText(Statement*, int, const char*, int64_t, ReleaseFn) { return KORVEX_MISUSE; }
int bindBlob(Statement*, int, const void*, int64_t, ReleaseFn) { return KORVEX_MISUSE; }
int parameterCount(Statement*) { return 0; }
const char* parameterName(Statement*, int) { return nullptr; }
int columnCount(Statement*) { return 0; }
const char* columnName(Statement*, int) { return nullptr; }
int columnType(Statement*, int) { return 5; }
int64_t columnInt64(Statement*, int) { return 0; }
double columnDouble(Statement*, int) { return 0; }
const char* columnText(Statement*, int) { return nullptr; }
const void* columnBlob(Statement*, int) { return nullptr; }
int columnBytes(Statement*, int) { return 0; }
int statementStatus(Statement*, int, bool) { return 0; }
}  // namespace korvex
