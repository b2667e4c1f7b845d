// REINDEX: rebuilding indices from their tables, all of them, those using
// one collation (after its definition changed), those of a table, or one.
#include "compiler/compile_context.h"
#include "compiler/statement_generators.h"
#include "compiler/token_name.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"

namespace korvex {

namespace {

// Emits the code that rebuilds indices, with reindex as the entry. Without a name it covers every
// database that has a schema; a single name is tried as a collation first and then as a table or
// index, and a qualified name skips the collation step. These paths end in rebuildIndexCode, after
// write intent is marked for the index's database. A null collation selects every index; otherwise
// one qualifies if a column with a non-negative number uses that collation, ignoring case.
bool usesCollation(const IndexDef* index, const char* collation) {
  for (int i = 0; i < index->columnCount; i++) {
    if (index->columns[i] >= 0 && index->collations[i] &&
        compareNoCase(index->collations[i], collation) == 0) {
      return true;
    }
  }
  return false;
}

void reindexTable(CompileContext* ctx, TableDef* t, const char* collation) {
  const int database = databaseOfSchema(ctx->connection, t->schema);
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (collation && !usesCollation(index, collation)) continue;
    // Marked inside the loop, so a table without a matching index asks for no write.
    markWriteIntent(ctx, false, database);
    rebuildIndexCode(ctx, index, -1);
  }
}

void reindexDatabases(CompileContext* ctx, const char* collation) {
  Connection* c = ctx->connection;
  for (int i = 0; i < c->databaseCount; i++) {
    SchemaCatalog* s = c->databases[i].schema;
    if (!s) continue;
    for (HashElement* e = s->tables.first; e; e = e->next) {
      reindexTable(ctx, static_cast<TableDef*>(e->data), collation);
    }
  }
}

}  // namespace

void reindex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  Connection* c = ctx->connection;
  if (readSchema(ctx) != KORVEX_OK) return;
  if (!name1) {
    reindexDatabases(ctx, nullptr);
    return;
  }
  if (!(name2 && name2->text && name2->length > 0)) {
    char* collation = copyTokenName(c, name1);
    if (!collation) return;
    const bool known = findCollation(c, c->encoding, collation, false) != nullptr;
    // A known collation wins over a table or index of the same name, which then has to be
    // qualified to be reached.
    if (known) reindexDatabases(ctx, collation);
    dbFree(c, collation);
    if (known) return;
  }
  const TokenSpan* name = nullptr;
  const int database = resolveQualifiedName(ctx, name1, name2, &name);
  if (database < 0) return;
  char* objectName = copyTokenName(c, name);
  if (!objectName) return;
  const char* databaseName = c->databases[database].name;
  TableDef* t = findTable(c, objectName, databaseName);
  IndexDef* index = t ? nullptr : findIndex(c, objectName, databaseName);
  // Both lookups are done and the name is not used again, so the copy is freed once here for all
  // three outcomes.
  dbFree(c, objectName);
  if (t) {
    reindexTable(ctx, t, nullptr);
  } else if (index) {
    markWriteIntent(ctx, false, database);
    rebuildIndexCode(ctx, index, -1);
  } else {
    compileError(ctx, "unable to identify the object to be reindexed");
  }
}

}  // namespace korvex
