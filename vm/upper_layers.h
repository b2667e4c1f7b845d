// What the machine calls in the layers above it: the schema catalogue and
// its loader, ANALYZE and VACUUM, the virtual-table framework (sql/), and
// the text a trace callback receives. The machine owns these declarations
// (with the contract it relies on), so it never includes those layers; the
// owning layer defines them. Until it has, a placeholder in
// sql/layer_placeholders.cpp stands in and reports that its feature is
// missing (or, where nothing can exist yet, answers as an empty layer
// would).
//
// The B-tree and the pager are below the machine and are called through
// their own headers (storage/btree.h, storage/btree_cursor.h,
// storage/pager.h); the connection's hooks through core/.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct Program;
struct VtabLink;

// ---- The schema catalogue (sql/) -------------------------------------------------
// Each database slot's in-memory schema. A database whose schema is not
// loaded answers cookie 0, generation 0 and file format 4 (what new files
// get).

// resetDatabaseSchema (declared with the connection's lifecycle,
// core/connection_lifecycle.h) discards the loaded schema of a database
// (and of temp): its objects go, the loaded mark is cleared and the
// generation advances.
// Discards every schema of the connection and clears its internal-changes
// flag.
void resetAllSchemas(Connection* c);
// The schema cookie the in-memory schema was loaded with (kept in step
// with changes made through this connection), and its generation.
uint32_t schemaCookie(Connection* c, int db);
uint32_t schemaGeneration(Connection* c, int db);
// SetCookie keeps the in-memory schema in step with header words 1 (the
// schema cookie) and 2 (the schema file format).
void setSchemaCookie(Connection* c, int db, uint32_t cookie);
void setSchemaFileFormat(Connection* c, int db, uint8_t format);
// The schema file format of the database (1..4).
uint8_t schemaFileFormat(Connection* c, int db);

// ParseSchema hands each master-table row it reads (name, rootpage, sql)
// to the schema loader's row callback with this state. The callback
// records a failure in rc (and the message in *errorMessage, allocated
// with the connection's allocator) and returns non-zero to stop.
struct SchemaLoadState {
  Connection* connection;
  int database;
  char** errorMessage;
  int rc;
};
int schemaRowCallback(void* state, int columns, char** values, char** names);

// Destroy under auto-vacuum moved the root page `from` into `to`: every
// table and index of the database rooted at `from` is now rooted at `to`.
void schemaRootMoved(Connection* c, int db, uint32_t from, uint32_t to);
// DropTable, DropIndex, DropTrigger: the named object leaves the in-memory
// schema of the database (an index leaves its table's list, a trigger its
// table's).
void unlinkSchemaTable(Connection* c, int db, const char* name);
void unlinkSchemaIndex(Connection* c, int db, const char* name);
void unlinkSchemaTrigger(Connection* c, int db, const char* name);

// ---- Maintenance (sql/) ------------------------------------------------------------
// LoadAnalysis: reloads the statistics of database db into its schema.
int loadAnalysis(Connection* c, int db);
// Vacuum: rebuilds the main database. On failure *errorMessage may receive
// a message (connection allocator).
int vacuumMainDatabase(Connection* c, char** errorMessage);

// ---- Virtual tables (sql/) ---------------------------------------------------------
// A per-connection link to a virtual table, locked while a program refers
// to it (P4 kind Vtab); the last unlock disconnects it.
void vtabLinkLock(VtabLink* link);
void vtabLinkUnlock(VtabLink* link);
// The module's table object (what EXPLAIN prints for a Vtab P4).
void* vtabLinkInstance(VtabLink* link);
// VBegin: starts the table's transaction once per transaction (the link
// joins the connection's transaction list). KORVEX_LOCKED while a commit
// walks that list. The module's message goes to *errorMessage.
int vtabBegin(Connection* c, VtabLink* link, char** errorMessage);
// VCreate / VDestroy: creates the table `name` of database db through its
// module, or destroys it (KORVEX_LOCKED while an instance is in use).
int vtabCreate(Connection* c, int db, const char* name, char** errorMessage);
int vtabDestroy(Connection* c, int db, const char* name);
// The transaction of every virtual table in the connection's list: the
// first phase of commit (sync; the first error stops, its message to
// *errorMessage), then commit or rollback (which also empties the list).
int vtabSync(Connection* c, char** errorMessage);
void vtabCommit(Connection* c);
void vtabRollback(Connection* c);
// Savepoint operation on every virtual table in the transaction.
int vtabSavepoint(Connection* c, int operation, int index);

// ---- The SQL front end (sql/trace_sql.cpp) ------------------------------------------
// The text a trace callback receives for sql: lines prefixed with "-- "
// when the statement runs nested inside another; otherwise sql with every
// parameter replaced by its bound value. Owned by the caller (dbFree); null
// when memory runs out.
char* expandSqlForTrace(Program* p, const char* sql);

}  // namespace korvex
