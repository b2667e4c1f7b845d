// The tables FROM sub-queries, views and common table expressions are read
// through: ephemeral TableDefs of their result columns (names, declared
// types, affinities, collations, width), and the column lists of views read
// from a file, established when a statement first uses them.
#include <cstring>

#include "base/format.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/syntax_tree.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "vm/value.h"

namespace korvex {

// The caller receives the one reference. Null results give a table without columns, and a null
// name is replaced by one made from the table's own address, which no other live table shares.
TableDef* newEphemeralTable(CompileContext* ctx, const char* name, ExprNodeList* results) {
  Connection* c = ctx->connection;
  auto* t = static_cast<TableDef*>(dbAllocZero(c, sizeof(TableDef)));
  if (!t) return nullptr;
  t->refCount = 1;
  t->integerKey = -1;
  t->rowEstimate = 200;
  t->flags = TABLE_EPHEMERAL;
  t->name = name ? dbStrDup(c, name) : formatForConnection(c, "korvex_sq_%p", static_cast<void*>(t));
  // A failed setEphemeralColumnNames leaves no columns behind, so the name and the table are all
  // there is to free.
  if (!t->name || (results && !setEphemeralColumnNames(ctx, t, results))) {
    dbFree(c, t->name);
    dbFree(c, t);
    return nullptr;
  }
  estimateTableWidth(t);
  return t;
}

// Replaces the columns of t. The old ones are freed only once the new array exists, so on failure
// t is unchanged.
bool setEphemeralColumnNames(CompileContext* ctx, TableDef* t, ExprNodeList* list) {
  Connection* c = ctx->connection;
  int count = 0;
  char** names = columnsFromResultList(ctx, list, &count);
  if (!names) return false;
  // Rounds up to a multiple of eight: 5 columns get room for 8, and 9 for 16. With none, eight are
  // still allocated, so null can only mean that memory ran out.
  const int capacity = (count + 7) & ~7;
  auto* columns = static_cast<ColumnDef*>(
      dbAllocZero(c, int64_t(capacity > 0 ? capacity : 8) * int64_t(sizeof(ColumnDef))));
  if (!columns) {
    for (int i = 0; i < count; i++) dbFree(c, names[i]);
    dbFree(c, names);
    return false;
  }
  for (int i = 0; i < count; i++) {
    // The string itself moves into the column, which is why only the array of pointers is freed
    // below.
    columns[i].name = names[i];
    columns[i].affinity = AFFINITY_BLOB;
    columns[i].sizeEstimate = 1;
  }
  dbFree(c, names);
  for (int i = 0; i < t->columnCount; i++) {
    dbFree(c, t->columns[i].name);
    dbFree(c, t->columns[i].type);
    dbFree(c, t->columns[i].collation);
  }
  dbFree(c, t->columns);
  t->columns = columns;
  t->columnCount = int16_t(count);
  estimateTableWidth(t);
  return true;
}

// Expects the columns to be named already. In a compound select the leftmost part decides the
// types, and the shorter of the two lists bounds the loop.
void setEphemeralColumnTypes(CompileContext* ctx, TableDef* t, SelectTree* leftmost) {
  Connection* c = ctx->connection;
  ExprNodeList* results = leftmost->resultList;
  const int count = results->count < t->columnCount ? results->count : t->columnCount;
  for (int i = 0; i < count; i++) {
    ColumnDef& column = t->columns[i];
    ExprNode* e = results->items[i].expr;
    const char affinity = exprAffinity(e);
    column.affinity = affinity ? affinity : AFFINITY_BLOB;
    // A type that is already set is kept, and so is a collation below; the affinity, in contrast,
    // is overwritten each time.
    if (const char* type = resultDeclaredType(leftmost->from, e); type && !column.type) {
      column.type = dbStrDup(c, type);
      int size = 1;
      affinityOfType(type, &size);
      column.sizeEstimate = uint8_t(size);
    }
    CollationDef* coll = exprCollation(ctx, e);
    if (coll && coll->name && !column.collation) column.collation = dbStrDup(c, coll->name);
  }
  // The cached string was built from the old affinities and must go, or later code would apply
  // those.
  dbFree(c, t->columnAffinity);
  t->columnAffinity = nullptr;
  estimateTableWidth(t);
}

// Puts t at the head of a list linked through its own nextToFree, so a table may be on the list
// once at a time. The reference passes to the list.
void deferTableRelease(CompileContext* ctx, TableDef* t) {
  if (!t) return;
  t->nextToFree = ctx->tablesToFree;
  ctx->tablesToFree = t;
}

void releaseDeferredTables(CompileContext* ctx) {
  while (TableDef* t = ctx->tablesToFree) {
    // The table is unlinked before it is released, as releasing may free it along with its link.
    ctx->tablesToFree = t->nextToFree;
    t->nextToFree = nullptr;
    releaseTable(ctx->connection, t);
  }
}

void setTableRowEstimate(TableDef* t, int16_t rows) {
  if (t) t->rowEstimate = rows;
}

SelectTree* tableViewSelect(const TableDef* t) { return t ? t->select : nullptr; }

// Works on a copy because preparing a select rewrites it, and the stored body must stay as parsed
// for later statements. Tables, and views whose columns are known, return at once.
bool establishViewColumns(CompileContext* ctx, TableDef* view) {
  if (!view->select || view->columnCount > 0) return true;
  Connection* c = ctx->connection;
  SelectTree* copy = copySelect(c, view->select, false);
  if (!copy) return false;
  auto* authorizer = c->authorizer;
  // Finding the column names is not yet a read by the user, so no permission is asked. There is no
  // return before the authorizer is put back.
  c->authorizer = nullptr;
  // A view whose body reads itself (through other views) never finishes.
  view->columnCount = -1;
  selectPrepare(ctx, copy, nullptr);
  // Back to 0, meaning unknown, so that a view that fails here is tried again at its next use.
  view->columnCount = 0;
  c->authorizer = authorizer;
  const bool ok = ctx->errorCount == 0 && !c->mallocFailed && setColumnsFromSelect(ctx, view, copy);
  freeSelect(c, copy);
  if (ok && view->schema) view->schema->flags |= SCHEMA_VIEW_COLUMNS;
  return ok;
}

// The count is negative only while establishViewColumns prepares the body, so true here means that
// the view has been reached again from within itself.
bool viewIsBeingExpanded(const TableDef* t) { return t && t->select && t->columnCount < 0; }

}  // namespace korvex
