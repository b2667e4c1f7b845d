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
#include "vm/lower_layers.h"

namespace korvex {

// Built-in SQL functions of the schema-changing statements.
void registerAlterFunctions() {}

// Schemas, virtual tables.
void freeSchemas(Connection*) {}
void disconnectVirtualTables(Connection*) {}
void freeVirtualTableModules(Connection*) {}

// What the machine needs from the schema, maintenance, virtual-table and
// log layers (vm/lower_layers.h). Until the schema catalogue exists no
// schema is ever loaded, so the schema answers are those of an unloaded
// schema; operations that need a missing layer report it.
void resetDatabaseSchema(Connection*, int) {}
void resetAllSchemas(Connection* c) { c->internalChanges = false; }
uint32_t schemaCookie(Connection*, int) { return 0; }
uint32_t schemaGeneration(Connection*, int) { return 0; }
void setSchemaCookie(Connection*, int, uint32_t) {}
void setSchemaFileFormat(Connection*, int, uint8_t) {}
uint8_t schemaFileFormat(Connection*, int) { return 4; }
int schemaRowCallback(void* state, int, char**, char**) {
  auto* load = static_cast<SchemaLoadState*>(state);
  load->rc = KORVEX_ERROR;
  if (load->errorMessage && !*load->errorMessage) {
    *load->errorMessage = dbStrDup(load->connection, "the schema catalogue is not yet available in this build");
  }
  return 1;
}
void schemaRootMoved(Connection*, int, uint32_t, uint32_t) {}
void unlinkSchemaTable(Connection*, int, const char*) {}
void unlinkSchemaIndex(Connection*, int, const char*) {}
void unlinkSchemaTrigger(Connection*, int, const char*) {}

int loadAnalysis(Connection*, int) { return KORVEX_OK; }
int vacuumMainDatabase(Connection* c, char** errorMessage) {
  *errorMessage = dbStrDup(c, "VACUUM is not yet available in this build");
  return KORVEX_ERROR;
}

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
