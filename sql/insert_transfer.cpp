// INSERT INTO dest SELECT * FROM src between tables of the same shape:
// the stored records are copied as they are, rows and then each index
// tree, with no decoding, checking or key building. When the copy could
// meet a conflict (a unique index, or indices without an integer primary
// key to keep row ids apart) it is only done into an empty dest; a
// non-empty one falls back to the ordinary row-by-row INSERT coded after
// it.
#include <cstring>

#include "base/ctype.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "sql/dml.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "compiler/token_codes.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

bool sameName(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return compareNoCase(a, b) == 0;
}

// Whether src's index can stand for dest's: the same key, conflict
// action, columns, orders, collations and partial condition.
bool compatibleIndex(const IndexDef* dest, const IndexDef* src) {
  if (dest->keyColumnCount != src->keyColumnCount || dest->onError != src->onError) return false;
  for (int i = 0; i < src->keyColumnCount; i++) {
    if (src->columns[i] != dest->columns[i]) return false;
    if (src->sortOrders[i] != dest->sortOrders[i]) return false;
    if (!sameName(src->collations[i], dest->collations[i])) return false;
  }
  if (!src->partialWhere != !dest->partialWhere) return false;
  if (src->partialWhere && compareExpr(src->partialWhere, dest->partialWhere, -1) != 0) {
    return false;
  }
  return true;
}

// The source table when the statement is a plain copy of one table into
// dest, else null.
TableDef* transferSource(CompileContext* ctx, TableDef* dest, SelectTree* select) {
  Connection* c = ctx->connection;
  if (ctx->with || select->with || ctx->triggerTable) return nullptr;
  if (isVirtualTable(dest)) return nullptr;
  if (c->optionFlags & OPT_COUNT_CHANGES) return nullptr;
  if ((c->optionFlags & OPT_FOREIGN_KEYS) && dest->foreignKeys) return nullptr;
  if (select->prior || select->where || select->orderBy || select->groupBy || select->having ||
      select->limit || (select->selFlags & SEL_DISTINCT)) {
    return nullptr;
  }
  if (!select->from || select->from->count != 1) return nullptr;
  const FromItem& item = select->from->items[0];
  if (!item.tableName || item.subquery) return nullptr;
  if (!select->resultList || select->resultList->count != 1) return nullptr;
  const ExprNode* star = select->resultList->items[0].expr;
  if (!star || star->kind != NODE_ALL_COLUMNS) return nullptr;

  TableDef* src = findTable(c, item.tableName, itemDatabaseName(c, item));
  if (!src || src == dest) return nullptr;
  if (tableHasRowidStorage(src) != tableHasRowidStorage(dest)) return nullptr;
  if (isVirtualTable(src) || src->select) return nullptr;
  if (src->columnCount != dest->columnCount || src->integerKey != dest->integerKey) return nullptr;
  for (int i = 0; i < dest->columnCount; i++) {
    const ColumnDef& d = dest->columns[i];
    const ColumnDef& s = src->columns[i];
    if (d.affinity != s.affinity) return nullptr;
    if (!sameName(d.collation, s.collation)) return nullptr;
    if (d.notNull && !s.notNull) return nullptr;
    // (Column 0's default never matters when the source has every row's
    // value; the others must agree for rows stored before they existed.)
    if (i > 0) {
      if (!d.defaultText != !s.defaultText) return nullptr;
      if (d.defaultText && std::strcmp(d.defaultText, s.defaultText) != 0) return nullptr;
    }
  }
  for (IndexDef* d = dest->indices; d; d = d->next) {
    IndexDef* s = src->indices;
    while (s && !compatibleIndex(d, s)) s = s->next;
    if (!s) return nullptr;
  }
  if (dest->checks && compareExprList(src->checks, dest->checks, -1) != 0) return nullptr;
  return src;
}

IndexDef* matchingIndex(TableDef* src, const IndexDef* d) {
  for (IndexDef* s = src->indices; s; s = s->next) {
    if (compatibleIndex(d, s)) return s;
  }
  return nullptr;
}

}  // namespace

bool codeInsertTransfer(CompileContext* ctx, TableDef* dest, int database, SelectTree* select,
                        int onError) {
  int timeMask = 0;
  if (triggersExist(ctx, dest, TOKEN_INSERT, nullptr, &timeMask)) return false;
  TableDef* src = transferSource(ctx, dest, select);
  if (!src) return false;
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return false;
  if (onError == ActionDefault) {
    onError = dest->integerKey >= 0 ? dest->keyConflict : uint8_t(ActionAbort);
    if (onError == ActionDefault) onError = ActionAbort;
  }
  const int srcDatabase = databaseOfSchema(c, src->schema);
  if (srcDatabase < 0 || !verifySchema(ctx, srcDatabase)) return false;
  const int srcCursor = newCursor(ctx);
  const int destCursor = newCursor(ctx);
  const int autoincCounter = autoincBegin(ctx, database, dest);
  const int data = allocTemp(ctx);
  const int rowid = allocTemp(ctx);
  openTableCursor(ctx, destCursor, dest, op::OpenWrite);

  bool hasUnique = false;
  for (IndexDef* index = dest->indices; index; index = index->next) {
    if (isUniqueIndex(index)) hasUnique = true;
  }
  int emptyTest = -1;
  if ((dest->integerKey < 0 && dest->indices) || hasUnique ||
      (onError != ActionAbort && onError != ActionRollback)) {
    // Only into an empty table can no copied record meet a conflict.
    emptyTest = emitOp(v, op::Rewind, destCursor, currentAddress(v) + 2);
    emptyTest = emitOp(v, op::Goto);
  }

  if (tableHasRowidStorage(src)) {
    openTableCursor(ctx, srcCursor, src, op::OpenRead);
    const int rewind = emitOp(v, op::Rewind, srcCursor);
    const int top = currentAddress(v);
    if (dest->integerKey >= 0) {
      emitOp(v, op::Rowid, srcCursor, rowid);
      const int free = emitOp(v, op::NotExists, destCursor, 0, rowid);
      rowidConflictHalt(ctx, onError, dest);
      jumpHere(v, free);
      if (autoincCounter) emitOp(v, op::MemMax, autoincCounter, rowid);
    } else if (dest->indices) {
      // The index records copied below name these row ids.
      emitOp(v, op::Rowid, srcCursor, rowid);
    } else {
      emitOp(v, op::NewRowid, destCursor, rowid);
    }
    emitOp(v, op::RowData, srcCursor, data);
    emitOp(v, op::Insert, destCursor, data, rowid);
    setP4(v, -1, dest->name, 0);
    setP5(v, -1, INS_COUNT | INS_LAST_ROWID | INS_APPEND);
    emitOp(v, op::Next, srcCursor, top);
    jumpHere(v, rewind);
    emitOp(v, op::Close, srcCursor);
    emitOp(v, op::Close, destCursor);
  } else {
    verifySchema(ctx, srcDatabase);
  }

  for (IndexDef* d = dest->indices; d; d = d->next) {
    IndexDef* s = matchingIndex(src, d);
    if (!s) continue;
    emitOp(v, op::OpenRead, srcCursor, int(s->root), srcDatabase);
    if (KeyDescription* kd = indexKeyDescription(ctx, s)) setP4(v, -1, kd, P4Key);
    emitOp(v, op::OpenWrite, destCursor, int(d->root), database);
    if (KeyDescription* kd = indexKeyDescription(ctx, d)) setP4(v, -1, kd, P4Key);
    setP5(v, -1, 1);
    const int rewind = emitOp(v, op::Rewind, srcCursor);
    const int top = emitOp(v, op::RowKey, srcCursor, data);
    emitOp(v, op::IdxInsert, destCursor, data, 1);
    // The primary key of a WITHOUT ROWID table is its rows: they count.
    if (!tableHasRowidStorage(dest) && isPrimaryKeyIndex(d)) setP5(v, -1, INS_COUNT);
    emitOp(v, op::Next, srcCursor, top);
    jumpHere(v, rewind);
    emitOp(v, op::Close, srcCursor);
    emitOp(v, op::Close, destCursor);
  }
  releaseTemp(ctx, data);
  releaseTemp(ctx, rowid);
  if (emptyTest < 0) return true;

  // The copy is the whole statement; its AUTOINCREMENT counter is written
  // back before it ends here, or the copied row ids could be used again.
  if (!ctx->nested) autoincEnd(ctx);
  emitOp(v, op::Halt);
  jumpHere(v, emptyTest);
  emitOp(v, op::Close, destCursor);
  return false;
}

}  // namespace korvex
