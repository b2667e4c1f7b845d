// WITHOUT ROWID: the primary-key index becomes the table itself. Its tree
// is the table's tree (made as a blob-key tree), it stores every column,
// and every other index ends with the primary-key columns instead of a
// row id.
#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "vm/program.h"

namespace korvex {

namespace {

bool hasColumn(const int16_t* columns, int count, int column) {
  for (int i = 0; i < count; i++) {
    if (columns[i] == column) return true;
  }
  return false;
}

}  // namespace

void makePrimaryKeyStorage(CompileContext* ctx, TableDef* t) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  // The table's tree holds keys, not rows by row id.
  if (v && ctx->createTableAddress >= 0) {
    if (Instruction* create = instructionAt(v, ctx->createTableAddress)) create->opcode = op::CreateIndex;
  }

  IndexDef* pk = nullptr;
  if (t->integerKey >= 0) {
    // An INTEGER PRIMARY KEY is an ordinary key here.
    ExprNodeList* list = listAppend(ctx, nullptr, nullptr);
    if (!list) return;
    list->items[0].name = dbStrDup(c, t->columns[t->integerKey].name);
    list->items[0].sortOrder = ctx->integerKeySortOrder;
    pk = createIndexDef(ctx, nullptr, nullptr, nullptr, list, t->keyConflict, nullptr, nullptr, 0,
                        false, true);
    if (!pk) return;
    pk->kind = INDEX_PRIMARY_KEY;
    t->integerKey = -1;
  } else {
    pk = primaryKeyIndex(t);
    if (!pk) return;
    // A column named twice in the key counts once.
    int kept = 1;
    for (int i = 1; i < pk->keyColumnCount; i++) {
      if (hasColumn(pk->columns, kept, pk->columns[i])) {
        pk->columnCount--;
      } else {
        pk->collations[kept] = pk->collations[i];
        pk->sortOrders[kept] = pk->sortOrders[i];
        pk->columns[kept++] = pk->columns[i];
      }
    }
    pk->keyColumnCount = uint16_t(kept);
  }
  // Creating the key's own tree and master-table row is skipped.
  if (v && pk->codeStart >= 0) {
    if (Instruction* skip = instructionAt(v, pk->codeStart)) skip->opcode = op::Goto;
  }
  pk->covering = 1;
  const int keyCount = pk->keyColumnCount;
  for (int i = 0; i < keyCount; i++) t->columns[pk->columns[i]].notNull = ActionAbort;
  pk->uniqueNotNull = 1;
  pk->root = t->root;

  // Other indices end with the key columns they lack.
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (index == pk) continue;
    int missing = 0;
    for (int i = 0; i < keyCount; i++) {
      if (!hasColumn(index->columns, index->keyColumnCount, pk->columns[i])) missing++;
    }
    if (missing == 0) {
      index->columnCount = index->keyColumnCount;
      continue;
    }
    if (!resizeIndex(c, index, index->keyColumnCount + missing)) return;
    int j = index->keyColumnCount;
    for (int i = 0; i < keyCount; i++) {
      if (!hasColumn(index->columns, index->keyColumnCount, pk->columns[i])) {
        index->columns[j] = pk->columns[i];
        index->collations[j] = pk->collations[i];
        index->sortOrders[j] = 0;
        j++;
      }
    }
    index->columnCount = uint16_t(j);
  }

  // The key index stores whole rows.
  if (keyCount < t->columnCount) {
    if (!resizeIndex(c, pk, t->columnCount)) return;
    int j = keyCount;
    for (int i = 0; i < t->columnCount; i++) {
      if (!hasColumn(pk->columns, j, i)) {
        pk->columns[j] = int16_t(i);
        pk->collations[j] = "BINARY";
        pk->sortOrders[j] = 0;
        j++;
      }
    }
    pk->columnCount = uint16_t(j);
  } else {
    pk->columnCount = uint16_t(t->columnCount);
  }
}

}  // namespace korvex
