// Pragmas that report what the schema and the connection hold:
// table_info, index_info, index_xinfo, index_list, foreign_key_list,
// stats, database_list, collation_list, compile_options. Each builds its
// rows while it is compiled; the program only returns them.
#include "base/name_hash.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/log_count.h"
#include "compiler/schema_access.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "storage/btree.h"
#include "vm/program.h"

namespace korvex {

namespace {

// The database name a qualified pragma restricts lookups to.
const char* databaseName(PragmaCall* call) {
  return call->qualified ? call->ctx->connection->databases[call->database].name : nullptr;
}

// Emits one result row of count registers from base.
void emitRow(PragmaCall* call, int base, int count) {
  emitOp(call->program, op::ResultRow, base, count);
}

// Codes 6 to 9 have their own text. Any other code, 0 included, reads as NO ACTION, so the result
// is never null and can be loaded without a check.
const char* foreignKeyAction(uint8_t action) {
  switch (action) {
    case 6: return "RESTRICT";
    case 7: return "SET NULL";
    case 8: return "SET DEFAULT";
    case 9: return "CASCADE";
    default: return "NO ACTION";
  }
}

}  // namespace

void pragmaTableInfo(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  if (!call->value) return;
  TableDef* t = findTable(c, call->value, databaseName(call));
  if (!t) return;
  // A view's columns come from its SELECT, computed on first need.
  if (!establishViewColumns(ctx, t)) return;
  static const char* const kNames[] = {"cid", "name", "type", "notnull", "dflt_value", "pk"};
  pragmaColumns(call, 6, kNames);
  // Stays null when no index in the list is the primary key's; every primary key column then
  // reports position 1.
  IndexDef* pk = nullptr;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (isPrimaryKeyIndex(index)) pk = index;
  }
  // One block of registers serves every row: the loads for a row must be emitted before its
  // ResultRow, and the next row overwrites them.
  const int base = newRegisters(ctx, 6);
  // Counts the columns shown, not the places in the table: with a hidden column between a and b, b
  // is at i = 2 but gets cid 1.
  int cid = 0;
  for (int i = 0; i < t->columnCount; i++) {
    const ColumnDef& column = t->columns[i];
    if (column.flags & COLUMN_HIDDEN) continue;
    // 0 marks a column outside the primary key, so places within the key count from 1.
    int position = 0;
    if (column.flags & COLUMN_PRIMARY_KEY) {
      // The row id alias, or the column's place in the primary key.
      position = 1;
      if (pk && t->integerKey != i) {
        // For columns a, b and PRIMARY KEY (b, a) the index holds {1, 0}: a (i = 0) is found at k
        // = 1 and reports 2, b reports 1.
        for (int k = 0; k < pk->keyColumnCount; k++) {
          if (pk->columns[k] == i) position = k + 1;
        }
      }
    }
    pragmaLoadInt(call, base, cid++);
    pragmaLoadText(call, base + 1, column.name);
    // A null type becomes empty text, while the default text below is passed on as it is, null or
    // not.
    pragmaLoadText(call, base + 2, column.type ? column.type : "");
    pragmaLoadInt(call, base + 3, column.notNull != 0);
    pragmaLoadText(call, base + 4, column.defaultText);
    pragmaLoadInt(call, base + 5, position);
    emitRow(call, base, 6);
  }
}

// Serves two forms, told apart by the definition's arg. The plain one returns the first three
// labels and only the key columns; the extended one returns all six and also the columns stored
// after the key. An index with two key columns out of three gives 2 rows or 3.
void pragmaIndexInfo(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  if (!call->value) return;
  IndexDef* index = findIndex(c, call->value, databaseName(call));
  if (!index) return;
  const bool extended = call->def->arg == 1;
  static const char* const kNames[] = {"seqno", "cid", "name", "desc", "coll", "key"};
  const int width = extended ? 6 : 3;
  pragmaColumns(call, width, kNames);
  const int count = extended ? index->columnCount : index->keyColumnCount;
  const int base = newRegisters(ctx, width);
  for (int i = 0; i < count; i++) {
    const int column = index->columns[i];
    pragmaLoadInt(call, base, i);
    pragmaLoadInt(call, base + 1, column);
    // A negative column number is no place in the table's column array, so it must not be used as
    // a subscript; the row keeps the number and has no name.
    pragmaLoadText(call, base + 2, column >= 0 ? index->table->columns[column].name : nullptr);
    if (extended) {
      pragmaLoadInt(call, base + 3, index->sortOrders[i]);
      pragmaLoadText(call, base + 4, index->collations[i]);
      // Key columns come first in the index, so comparing the position with their count is enough:
      // 1 for them, 0 for the rest.
      pragmaLoadInt(call, base + 5, i < index->keyColumnCount);
    }
    emitRow(call, base, width);
  }
}

void pragmaIndexList(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  if (!call->value) return;
  TableDef* t = findTable(c, call->value, databaseName(call));
  if (!t) return;
  static const char* const kNames[] = {"seq", "name", "unique", "origin", "partial"};
  static const char* const kOrigins[] = {"c", "u", "pk"};
  pragmaColumns(call, 5, kNames);
  const int base = newRegisters(ctx, 5);
  int seq = 0;
  for (IndexDef* index = t->indices; index; index = index->next) {
    pragmaLoadInt(call, base, seq++);
    pragmaLoadText(call, base + 1, index->name);
    // A nonzero onError is what marks an index as unique.
    pragmaLoadInt(call, base + 2, index->onError != 0);
    // The kind is the subscript into kOrigins: 0 gives c, 1 gives u, 2 gives pk. A larger kind
    // falls back to c, which keeps the read inside the array.
    pragmaLoadText(call, base + 3, kOrigins[index->kind < 3 ? index->kind : 0]);
    pragmaLoadInt(call, base + 4, index->partialWhere != nullptr);
    emitRow(call, base, 5);
  }
}

// Gives one row for each column pair of each foreign key. Rows of the same key share id, and seq
// restarts at 0: a two-column key followed by a single one gives (0,0), (0,1), (1,0).
void pragmaForeignKeyList(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  if (!call->value) return;
  TableDef* t = findTable(c, call->value, databaseName(call));
  // A table without foreign keys ends here too, before any column label is set.
  if (!t || !t->foreignKeys) return;
  static const char* const kNames[] = {"id",        "seq",       "table", "from",
                                       "to",        "on_update", "on_delete", "match"};
  pragmaColumns(call, 8, kNames);
  const int base = newRegisters(ctx, 8);
  int id = 0;
  for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild, id++) {
    for (int j = 0; j < fk->columnCount; j++) {
      const int child = fk->columns[j].childColumn;
      pragmaLoadInt(call, base, id);
      pragmaLoadInt(call, base + 1, j);
      pragmaLoadText(call, base + 2, fk->parentTable);
      pragmaLoadText(call, base + 3, child >= 0 ? t->columns[child].name : nullptr);
      pragmaLoadText(call, base + 4, fk->columns[j].parentColumn);
      pragmaLoadText(call, base + 5, foreignKeyAction(fk->onUpdate));
      pragmaLoadText(call, base + 6, foreignKeyAction(fk->onDelete));
      // The actions belong to the whole key, so they repeat on each of its rows. The match text
      // after them is constant.
      pragmaLoadText(call, base + 7, "NONE");
      emitRow(call, base, 8);
    }
  }
}

void pragmaStats(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  // No name is looked up here: the call's database number picks the schema, and every table in it
  // is reported.
  SchemaCatalog* schema = c->databases[call->database].schema;
  if (!schema) return;
  static const char* const kNames[] = {"table", "index", "width", "height"};
  pragmaColumns(call, 4, kNames);
  const int base = newRegisters(ctx, 4);
  for (HashElement* e = schema->tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    // The index rows below load only the three registers after this one, so they carry the table
    // name set here.
    pragmaLoadText(call, base, t->name);
    pragmaLoadText(call, base + 1, nullptr);
    pragmaLoadInt(call, base + 2, logCountToInt(t->rowWidth));
    // The label height stands for the row estimate; an index reports the first of its estimates.
    pragmaLoadInt(call, base + 3, logCountToInt(t->rowEstimate));
    emitRow(call, base, 4);
    for (IndexDef* index = t->indices; index; index = index->next) {
      pragmaLoadText(call, base + 1, index->name);
      pragmaLoadInt(call, base + 2, logCountToInt(index->rowWidth));
      pragmaLoadInt(call, base + 3, logCountToInt(index->rowEstimates[0]));
      emitRow(call, base, 4);
    }
  }
}

void pragmaDatabaseList(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  static const char* const kNames[] = {"seq", "name", "file"};
  pragmaColumns(call, 3, kNames);
  const int base = newRegisters(ctx, 3);
  // The slot number is the reported seq, so a slot without an open B-tree leaves a gap: with slot
  // 1 closed the rows are 0 and 2.
  for (int i = 0; i < c->databaseCount; i++) {
    BtreeFile* tree = c->databases[i].btree;
    if (!tree) continue;
    pragmaLoadInt(call, base, i);
    pragmaLoadText(call, base + 1, c->databases[i].name);
    pragmaLoadText(call, base + 2, btreeFileName(tree));
    emitRow(call, base, 3);
  }
}

void pragmaCollationList(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  static const char* const kNames[] = {"seq", "name"};
  pragmaColumns(call, 2, kNames);
  const int base = newRegisters(ctx, 2);
  int seq = 0;
  for (HashElement* e = c->collations.first; e; e = e->next) {
    // A triple made by a lookup that found nothing is not a collation.
    auto* triple = static_cast<CollationDef*>(e->data);
    // One usable comparison among the three entries is enough to list the collation. The skip
    // comes before seq is advanced, so the numbers have no gaps.
    if (!triple[0].compare && !triple[1].compare && !triple[2].compare) continue;
    pragmaLoadInt(call, base, seq++);
    pragmaLoadText(call, base + 1, triple[0].name);
    emitRow(call, base, 2);
  }
}

void pragmaCompileOptions(PragmaCall* call) {
  // The rows are this fixed list, in this order; nothing here derives them from the build's
  // macros, so a changed option has to be edited here as well.
  static const char* const kOptions[] = {"ENABLE_FTS3",   "ENABLE_FTS3_PARENTHESIS",
                                         "ENABLE_RTREE",  "OMIT_DEPRECATED",
                                         "SYSTEM_MALLOC", "THREADSAFE=1"};
  static const char* const kLabel = "compile_option";
  pragmaColumns(call, 1, &kLabel);
  const int r = newRegister(call->ctx);
  for (const char* option : kOptions) {
    pragmaLoadText(call, r, option);
    emitRow(call, r, 1);
  }
}

}  // namespace korvex
