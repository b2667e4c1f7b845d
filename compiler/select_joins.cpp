// Joins during expansion: NATURAL and USING become equality terms, ON
// clauses join the WHERE clause; the terms of an outer join are marked as
// coming from its ON clause (NF_FROM_JOIN with the right table's cursor),
// so that the planner keeps them with their join.
#include <cstring>

#include "base/ctype.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"

namespace korvex {

namespace {

int columnIndex(const TableDef* t, const char* name) {
  if (!t) return -1;
  for (int j = 0; j < tableColumnCount(t); j++) {
    if (compareNoCase(tableColumnName(t, j), name) == 0) return j;
  }
  return -1;
}

// The first item left of `right` whose table has a column named name.
int leftItemWithColumn(FromList* from, int right, const char* name, int* column) {
  for (int k = 0; k < right; k++) {
    const int j = columnIndex(from->items[k].tableDef, name);
    if (j >= 0) {
      *column = j;
      return k;
    }
  }
  return -1;
}

// Marks every node of e (not inside sub-queries) as part of the ON clause
// of the outer join whose right table is on cursor.
void markFromJoin(ExprNode* e, int cursor) {
  while (e && !(e->flags & NF_TOKEN_ONLY)) {
    e->flags |= NF_FROM_JOIN;
    if (isFullNode(e)) e->rightJoinCursor = int16_t(cursor);
    if (ExprNodeList* list = exprList(e)) {
      for (int i = 0; i < list->count; i++) markFromJoin(list->items[i].expr, cursor);
    }
    markFromJoin(e->left, cursor);
    e = e->right;
  }
  if (e) e->flags |= NF_FROM_JOIN;
}

ExprNode* columnNode(Connection* c, FromItem* item, int column) {
  ExprNode* e = newNode(c, NODE_COLUMN_REF, nullptr, false);
  if (!e) return nullptr;
  TableDef* t = item->tableDef;
  e->cursor = item->cursor;
  e->table = t;
  e->column = int16_t(column == tableIntegerKey(t) ? -1 : column);
  e->affinity = tableColumnAffinity(t, column);
  e->flags |= NF_RESOLVED;
  const int bit = column >= 63 ? 63 : column;
  if (e->column >= 0) item->columnsUsed |= uint64_t(1) << bit;
  return e;
}

// left.column = right.column, AND-ed into p's WHERE.
bool addEquality(CompileContext* ctx, SelectTree* p, FromItem* left, int leftColumn,
                 FromItem* right, int rightColumn, bool outer) {
  Connection* c = ctx->connection;
  ExprNode* a = columnNode(c, left, leftColumn);
  ExprNode* b = columnNode(c, right, rightColumn);
  ExprNode* eq = newNode(c, NODE_EQ, nullptr, false);
  attachChildren(c, eq, a, b);
  if (!eq) return false;
  if (outer) {
    eq->flags |= NF_FROM_JOIN;
    eq->rightJoinCursor = int16_t(right->cursor);
  }
  p->where = makeAnd(c, p->where, eq);
  return p->where != nullptr;
}

}  // namespace

bool processJoins(CompileContext* ctx, SelectTree* p) {
  Connection* c = ctx->connection;
  FromList* from = p->from;
  for (int i = 1; from && i < from->count; i++) {
    FromItem* right = &from->items[i];
    const bool outer = (right->joinType & JOIN_LEFT) != 0;
    if (!right->tableDef) continue;
    if (right->joinType & JOIN_NATURAL) {
      if (right->on || right->usingList) {
        compileError(ctx, "a NATURAL join may not have an ON or USING clause");
        return false;
      }
      const TableDef* t = right->tableDef;
      for (int j = 0; j < tableColumnCount(t); j++) {
        if (tableColumnHidden(t, j)) continue;
        int leftColumn = 0;
        const int k = leftItemWithColumn(from, i, tableColumnName(t, j), &leftColumn);
        if (k < 0) continue;
        if (!addEquality(ctx, p, &from->items[k], leftColumn, right, j, outer)) return false;
      }
    }
    if (right->on && right->usingList) {
      compileError(ctx, "cannot have both ON and USING clauses in the same join");
      return false;
    }
    if (right->on) {
      if (outer) markFromJoin(right->on, right->cursor);
      p->where = makeAnd(c, p->where, right->on);
      right->on = nullptr;
      if (!p->where) return false;
    }
    if (IdentList* names = right->usingList) {
      for (int n = 0; n < names->count; n++) {
        const char* name = names->items[n].name;
        const int j = columnIndex(right->tableDef, name);
        int leftColumn = 0;
        const int k = j < 0 ? -1 : leftItemWithColumn(from, i, name, &leftColumn);
        if (k < 0) {
          compileError(ctx, "cannot join using column %s - column not present in both tables",
                       name);
          return false;
        }
        if (!addEquality(ctx, p, &from->items[k], leftColumn, right, j, outer)) return false;
      }
    }
  }
  return !c->mallocFailed;
}

}  // namespace korvex
