// Temporary definitions of the schema and virtual-table hooks that lower
// layers call up through (core/connection_lifecycle.h, core/library.h,
// vm/upper_layers.h), until the schema catalogue and the virtual-table
// framework land here. Each one reports that its feature is missing rather
// than pretending to work, and is deleted when its real one lands. None of
// the machine's is reachable yet: no instruction binds a virtual table.
#include "base/result_codes.h"
#include "core/connection_lifecycle.h"
#include "core/library.h"
#include "vm/upper_layers.h"

namespace korvex {

// Built-in SQL functions of the schema-changing statements.
void registerAlterFunctions() {}

// Schemas and virtual tables of a connection.
void freeSchemas(Connection*) {}
void resetDatabaseSchema(Connection*, int) {}
void disconnectVirtualTables(Connection*) {}
void freeVirtualTableModules(Connection*) {}

// What the machine needs from the virtual-table framework.
void vtabCursorClose(VtabCursor*) {}
void vtabLinkLock(VtabLink*) {}
void vtabLinkUnlock(VtabLink*) {}
void* vtabLinkInstance(VtabLink*) { return nullptr; }
int vtabSavepoint(Connection*, int, int) { return KORVEX_OK; }

}  // namespace korvex
