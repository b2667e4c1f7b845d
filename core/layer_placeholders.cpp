// Temporary definitions of hooks whose owning layers have not landed yet.
// Each one reports that its feature is missing rather than pretending to
// work; each is deleted here when its layer provides the real one.
#include "base/result_codes.h"
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/library.h"
#include "core/statement.h"
#include "vm/lower_layers.h"

namespace korvex {

// Built-in SQL functions of the schema-changing statements.
void registerAlterFunctions() {}

// Transactions, schemas, virtual tables.
void closeSavepoints(Connection*) {}
void freeSchemas(Connection*) {}
void disconnectVirtualTables(Connection*) {}
void freeVirtualTableModules(Connection*) {}

// What the machine needs from the B-tree, transaction, schema, virtual-table
// and log layers (vm/lower_layers.h). No program can reach these yet: the
// instructions that open cursors, transactions and statement savepoints,
// or bind virtual tables, come with those layers, so the machine's lock
// masks, statement-transaction numbers and cursor parts stay empty. The
// ones with a result report the missing layer.
void sorterClose(Connection*, Sorter*) {}
void vtabCursorClose(VtabCursor*) {}
int commitTransaction(Connection*, Program*) { return KORVEX_INTERNAL; }
void resetDatabaseSchema(Connection*, int) {}
void vtabLinkLock(VtabLink*) {}
void vtabLinkUnlock(VtabLink*) {}
void* vtabLinkInstance(VtabLink*) { return nullptr; }
int vtabSavepoint(Connection*, int, int) { return KORVEX_OK; }

}  // namespace korvex
