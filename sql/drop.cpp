// DROP TABLE, DROP VIEW and DROP INDEX.
//
// The trees of a table go in decreasing order of root page: in an
// auto-vacuum file dropping a tree moves the last root page into the freed
// place, so destroying the largest first keeps the page numbers of the
// trees still to be dropped valid. Whatever tree did move gets its
// master-table row re-pointed.
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "base/format.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Forgets the column lists computed for views: a dropped table may be
// what they read.
void resetViewColumns(Connection* c, SchemaCatalog* s) {
  // establishViewColumns sets this flag when it works out a view's columns; while it is clear
  // there is nothing to forget and the walk over the schema is saved.
  if (!(s->flags & SCHEMA_VIEW_COLUMNS)) return;
  for (HashElement* e = s->tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    // Ordinary tables must keep their columns: those come from their own definition and would not
    // be worked out again.
    if (!t->select) continue;
    for (int i = 0; i < t->columnCount; i++) {
      ColumnDef& column = t->columns[i];
      dbFree(c, column.name);
      dbFree(c, column.type);
      dbFree(c, column.collation);
    }
    dbFree(c, t->columns);
    t->columns = nullptr;
    // A count of 0 is what makes establishViewColumns compute the list afresh at the next use. The
    // cached affinity string below goes too, since it describes the old columns.
    t->columnCount = 0;
    dbFree(c, t->columnAffinity);
    t->columnAffinity = nullptr;
  }
  s->flags &= uint8_t(~SCHEMA_VIEW_COLUMNS);
}

// Emits Destroy for every tree of t, the largest root page first.
void destroyTableTrees(CompileContext* ctx, TableDef* t, int database) {
  // The root emitted last, or 0 before the first. Each pass takes the largest root below it, so
  // roots 5, 9 and 7 come out as 9, 7, 5 without sorting or extra memory.
  uint32_t destroyed = 0;
  for (;;) {
    uint32_t largest = 0;
    if (destroyed == 0 || t->root < destroyed) largest = t->root;
    for (IndexDef* index = t->indices; index; index = index->next) {
      const uint32_t root = index->root;
      // The comparison is strict, so a root shared by the table and one of its indices is
      // destroyed once.
      if ((destroyed == 0 || root < destroyed) && root > largest) largest = root;
    }
    // Nothing lies below the last root, so the work is done. A root of 0 names no tree and is
    // passed over in the same way.
    if (largest == 0) return;
    dropTreeCode(ctx, int(largest), database);
    destroyed = largest;
  }
}

}  // namespace

// A null name takes in every open database. The DROP ... IF EXISTS paths call this when they find
// nothing, since that answer holds only as long as the schemas searched stay as they were.
void verifyNamedSchema(CompileContext* ctx, const char* database) {
  Connection* c = ctx->connection;
  for (int i = 0; i < c->databaseCount; i++) {
    const DatabaseSlot& slot = c->databases[i];
    if (slot.btree && (!database || compareNoCase(database, slot.name) == 0)) verifySchema(ctx, i);
  }
}

// At run time Destroy leaves in the register moved the old root page of the tree it had to
// relocate, and the code that follows uses it to correct the master table. The register may be
// released only after both are emitted.
void dropTreeCode(CompileContext* ctx, int page, int database) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int moved = allocTemp(ctx);
  emitOp(v, op::Destroy, page, moved, database);
  outermost(ctx)->mayAbort = true;
  codeRepointMovedRoot(ctx, database, page, moved);
  releaseTemp(ctx, moved);
}

// column says how the rows are matched: "tbl" with a table name when a table goes, "idx" with an
// index name when an index goes.
void deleteStatisticsRows(CompileContext* ctx, int database, const char* column,
                          const char* name) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  const char* databaseName = c->databases[database].name;
  for (int i = 1; i <= 4; i++) {
    char table[24];
    formatInto(int(sizeof table), table, "korvex_stat%d", i);
    TableDef* t = findTable(c, table, databaseName);
    // The statistics tables are optional, so each is looked up by name and passed over when it is
    // absent or lacks the wanted column.
    if (!t) continue;
    int k = 0;
    while (k < t->columnCount && compareNoCase(t->columns[k].name, column) != 0) k++;
    if (k >= t->columnCount) continue;
    emitOp4Int(v, op::OpenWrite, 0, int(t->root), database, t->columnCount);
    // Cursor 0 is used directly instead of being allocated, so the count has to be raised to cover
    // it. It is closed after each table, which frees the number for the next.
    if (ctx->cursorCount < 1) ctx->cursorCount = 1;
    codeDeleteMatchingRows(ctx, 0, k, name, -1, nullptr, true);
    emitOp(v, op::Close, 0);
  }
}

// The stored rows go before the trees, and the DropTable instruction comes after both. The code
// still reads t throughout, which works because the definition stays in place while the program is
// being compiled.
void emitDropTable(CompileContext* ctx, TableDef* t, int database, bool isView) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  markWriteIntent(ctx, true, database);
  // Its triggers: those of its own schema, and temporary ones on it.
  for (TriggerDef* trigger = t->triggers; trigger; trigger = trigger->next) {
    dropTriggerDef(ctx, trigger);
  }
  // Slot 1 is the temporary database, whose triggers may sit on tables of other schemas. When t is
  // itself temporary its triggers were handled by the loop above, and the schema test keeps them
  // from being dropped twice.
  if (SchemaCatalog* temp = c->databases[1].schema; temp && temp != t->schema) {
    for (HashElement* e = temp->triggers.first; e; e = e->next) {
      auto* trigger = static_cast<TriggerDef*>(e->data);
      // The schema is compared as well as the name, because another database may have a table of
      // the same name with temporary triggers of its own.
      if (trigger->tableSchema == t->schema && compareNoCase(trigger->tableName, t->name) == 0) {
        dropTriggerDef(ctx, trigger);
      }
    }
  }
  // The counter row is keyed by table name; if it stayed, a new table of that name would carry on
  // from the old numbers.
  if (t->flags & TABLE_AUTOINCREMENT) {
    if (TableDef* sequence = t->schema->sequenceTable) {
      emitOp4Int(v, op::OpenWrite, 0, int(sequence->root), database, sequence->columnCount);
      if (ctx->cursorCount < 1) ctx->cursorCount = 1;
      codeDeleteMatchingRows(ctx, 0, 0, t->name, -1, nullptr, true);
      emitOp(v, op::Close, 0);
    }
  }
  // Its master-table rows and those of its indices (triggers went above).
  openMasterCursor(ctx, database);
  // Column 2 holds the name of the table a row belongs to, so one pass catches the table and its
  // indices. The final false turns the test on column 0 into "is not trigger"; dropIndex passes
  // true for "is index".
  codeDeleteMatchingRows(ctx, 0, 2, t->name, 0, "trigger", false);
  emitOp(v, op::Close, 0);
  // Views and virtual tables have no trees of their own here. For the rest, the master rows are
  // already gone, so a tree moved into a freed page does not share its number with a row of the
  // dropped table.
  if (!isView && !isVirtualTable(t)) destroyTableTrees(ctx, t, database);
  emitOp4(v, op::DropTable, database, 0, 0, t->name, 0);
  bumpSchemaCookie(ctx, database);
  resetViewColumns(c, c->databases[database].schema);
}

// Takes over name and frees it on every way out.
void dropTable(CompileContext* ctx, FromList* name, bool isView, bool ifExists) {
  Connection* c = ctx->connection;
  if (c->mallocFailed || !name || name->count < 1) {
    freeFromList(c, name);
    return;
  }
  FromItem* item = &name->items[0];
  // With IF EXISTS a missing table is no error, so reporting is switched off for this one lookup.
  // The counter is restored right after it, before the checks whose errors must be seen.
  if (ifExists) c->suppressErrors++;
  TableDef* t = locateTable(ctx, isView, item->tableName, item->databaseName);
  if (ifExists) c->suppressErrors--;
  if (!t) {
    if (ifExists) verifyNamedSchema(ctx, item->databaseName);
    freeFromList(c, name);
    return;
  }
  const int database = databaseOfSchema(c, t->schema);
  const char* databaseName = c->databases[database].name;
  bool allowed =
      authorizeAction(ctx, KORVEX_DELETE, masterTableName(database), nullptr, databaseName) ==
      KORVEX_OK;
  if (allowed) {
    int action;
    if (isView) {
      action = database == 1 ? KORVEX_DROP_TEMP_VIEW : KORVEX_DROP_VIEW;
    } else {
      action = database == 1 ? KORVEX_DROP_TEMP_TABLE : KORVEX_DROP_TABLE;
    }
    // Three permissions are needed in all: deleting from the master table, the drop itself, and
    // deleting the table's rows. The first refusal ends the questions.
    allowed = authorizeAction(ctx, action, t->name, nullptr, databaseName) == KORVEX_OK &&
              authorizeAction(ctx, KORVEX_DELETE, t->name, nullptr, databaseName) == KORVEX_OK;
  }
  if (!allowed) {
    freeFromList(c, name);
    return;
  }
  // Names starting with korvex_ are reserved, whatever their case. Those starting with korvex_stat
  // are the exception, so korvex_stat1 can be dropped and korvex_abc cannot.
  if (compareNoCaseN(t->name, "korvex_", 7) == 0 && compareNoCaseN(t->name, "korvex_stat", 11) != 0) {
    compileError(ctx, "table %s may not be dropped", t->name);
  } else if (isView && !t->select) {
    compileError(ctx, "use DROP TABLE to delete table %s", t->name);
  } else if (!isView && t->select) {
    compileError(ctx, "use DROP VIEW to delete view %s", t->name);
  } else if (getProgram(ctx)) {
    markWriteIntent(ctx, true, database);
    deleteStatisticsRows(ctx, database, "tbl", t->name);
    // Must precede emitDropTable: it deletes the rows through the table's trees to check the
    // foreign keys, and those trees are destroyed next.
    fkDropTable(ctx, name, t);
    emitDropTable(ctx, t, database, isView);
  }
  freeFromList(c, name);
}

// Takes over name, like dropTable. The schema is read first because findIndex searches the
// definitions in memory.
void dropIndex(CompileContext* ctx, FromList* name, bool ifExists) {
  Connection* c = ctx->connection;
  if (c->mallocFailed || !name || name->count < 1 || readSchema(ctx) != KORVEX_OK) {
    freeFromList(c, name);
    return;
  }
  FromItem* item = &name->items[0];
  IndexDef* index = findIndex(c, item->tableName, item->databaseName);
  if (!index) {
    if (ifExists) {
      verifyNamedSchema(ctx, item->databaseName);
    } else {
      compileError(ctx, "no such index: %S", name, 0);
    }
    ctx->checkSchema = true;
    freeFromList(c, name);
    return;
  }
  // An index made for a UNIQUE or PRIMARY KEY constraint enforces it, so it can go only together
  // with its table.
  if (index->kind != INDEX_CREATED) {
    compileError(ctx, "index associated with UNIQUE or PRIMARY KEY constraint cannot be dropped");
    freeFromList(c, name);
    return;
  }
  const int database = databaseOfSchema(c, index->schema);
  const char* databaseName = c->databases[database].name;
  // Only an index of the temporary database is a temporary index; one of
  // an attached database is authorized as an index.
  const int action = database == 1 ? KORVEX_DROP_TEMP_INDEX : KORVEX_DROP_INDEX;
  if (authorizeAction(ctx, KORVEX_DELETE, masterTableName(database), nullptr, databaseName) !=
          KORVEX_OK ||
      authorizeAction(ctx, action, index->name, index->table->name, databaseName) != KORVEX_OK) {
    freeFromList(c, name);
    return;
  }
  if (Program* v = getProgram(ctx)) {
    markWriteIntent(ctx, true, database);
    openMasterCursor(ctx, database);
    // Matches column 1, the object's name, among rows of type "index", so a trigger of the same
    // name keeps its row.
    codeDeleteMatchingRows(ctx, 0, 1, index->name, 0, "index", true);
    emitOp(v, op::Close, 0);
    deleteStatisticsRows(ctx, database, "idx", index->name);
    bumpSchemaCookie(ctx, database);
    // The index's own master row is deleted by now, so re-pointing a moved tree to this page
    // cannot leave two rows claiming it.
    dropTreeCode(ctx, int(index->root), database);
    emitOp4(v, op::DropIndex, database, 0, 0, index->name, 0);
  }
  freeFromList(c, name);
}

}  // namespace korvex
