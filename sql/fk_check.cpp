// Foreign-key checks of a changed row. Violations are counted, not
// reported at once: a row that breaks a constraint adds one to a counter
// (the statement's for immediate keys, the connection's for deferred
// ones), a row that repairs one subtracts one, and the counters are tested
// when the statement ends or at COMMIT. A top-level statement that writes
// a single row halts at once instead, since nothing later in it could
// repair the violation.
//
// As child (a row enters or leaves t): the parent key is looked up with a
// seek on the parent's row id or unique index. As parent (a parent row
// enters or leaves): the children that refer to its key are counted with
// a WHERE loop over the child table.
#include <cstring>

#include "base/ctype.h"
#include "base/result_codes.h"
#include "base/token_span.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_builders.h"
#include "compiler/where.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/dml.h"
#include "sql/fk_internal.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Whether a missing parent stops the statement at once: an immediate key
// in a top-level statement that writes one row.
bool haltsAtOnce(CompileContext* ctx, const ForeignKeyDef* fk) {
  return !fk->deferred && !(ctx->connection->optionFlags & OPT_DEFER_FOREIGN_KEYS) &&
         !ctx->topLevel && !ctx->isMultiWrite;
}

// Looks for the parent row of the child row image at image (its row id
// register) on cursor: increment +1 counts a missing parent as a new
// violation, -1 a child row that leaves while its parent is missing as a
// violation repaired. cols: the child column of each key column (-1: the
// row id), in the parent index's column order. A NULL in any key column
// satisfies the constraint.
void fkLookupParent(CompileContext* ctx, int database, TableDef* parent, IndexDef* index,
                    ForeignKeyDef* fk, const int* cols, int image, int increment, int cursor) {
  Program* v = ctx->program;
  TableDef* child = fk->child;
  const int n = fk->columnCount;
  const int ok = newLabel(v);
  // The parent's cursor is opened once per run of the program and stays
  // open: every row of the statement seeks on it.
  ctx->parentCursorsOpen = true;
  const int once = codeOnce(ctx);
  if (!index) {
    openTableCursor(ctx, cursor, parent, op::OpenRead);
  } else {
    verifySchema(ctx, database);
    emitOp(v, op::OpenRead, cursor, int(index->root), database);
    if (KeyDescription* kd = indexKeyDescription(ctx, index)) setP4(v, -1, kd, P4Key);
  }
  jumpHere(v, once);
  // Nothing is outstanding: removing a child row repairs nothing.
  if (increment < 0) emitOp(v, op::FkIfZero, fk->deferred, ok);
  for (int i = 0; i < n; i++) emitOp(v, op::IsNull, imageRegister(child, image, cols[i]), ok);

  const bool selfInsert = parent == child && increment > 0;
  if (!index) {
    // The parent key is the parent's row id.
    const int key = allocTemp(ctx);
    emitOp(v, op::SCopy, imageRegister(child, image, cols[0]), key);
    const int mustBeInt = emitOp(v, op::MustBeInt, key, 0);
    if (selfInsert) {
      // The row refers to itself.
      emitOp(v, op::Eq, image, ok, key);
      setP5(v, -1, CMP_NOT_NULL);
    }
    emitOp(v, op::NotExists, cursor, currentAddress(v) + 2, key);
    emitOp(v, op::Goto, 0, ok);
    jumpHere(v, mustBeInt);
    releaseTemp(ctx, key);
  } else {
    const int keys = allocTempRange(ctx, n);
    for (int i = 0; i < n; i++) emitOp(v, op::Copy, imageRegister(child, image, cols[i]), keys + i);
    if (selfInsert) {
      // The row refers to itself when each key column equals the parent
      // column of the same row.
      const int lookup = newLabel(v);
      for (int i = 0; i < n; i++) {
        const int childRegister = imageRegister(child, image, cols[i]);
        const int parentRegister = imageRegister(parent, image, index->columns[i]);
        emitOp(v, op::Ne, childRegister, lookup, parentRegister);
        setP5(v, -1, CMP_JUMP_IF_NULL);
      }
      emitOp(v, op::Goto, 0, ok);
      placeLabel(v, lookup);
    }
    // The key is searched for straight from its registers, with the
    // index's affinities applied.
    if (const char* affinity = indexAffinity(ctx->connection, index)) {
      emitOp4(v, op::Affinity, keys, n, 0, affinity, n);
    }
    emitOp4Int(v, op::Found, cursor, ok, keys, n);
    releaseTempRange(ctx, keys, n);
  }

  // The parent is missing.
  if (increment > 0 && haltsAtOnce(ctx, fk)) {
    codeConstraintHalt(ctx, KORVEX_CONSTRAINT_FOREIGNKEY, ActionAbort, nullptr, HALT_FOREIGNKEY);
  } else {
    if (increment > 0 && !fk->deferred) outermost(ctx)->mayAbort = true;
    emitOp(v, op::FkCounter, fk->deferred, increment);
  }
  placeLabel(v, ok);
  cacheClear(ctx);
}

// A reference to a register holding a column of the parent row image, with
// the parent column's affinity and collation (the row id: integer).
ExprNode* parentImageValue(CompileContext* ctx, TableDef* parent, int image, int column) {
  Connection* c = ctx->connection;
  ExprNode* e = newNode(c, NODE_REG_VALUE, nullptr, false);
  if (!e) return nullptr;
  e->cursor = imageRegister(parent, image, column);
  e->column = -1;
  if (column < 0 || column == parent->integerKey) {
    e->affinity = AFFINITY_INTEGER;
    return e;
  }
  const ColumnDef& def = parent->columns[column];
  e->affinity = def.affinity;
  const char* collation = def.collation ? def.collation : "BINARY";
  const TokenSpan name{collation, uint32_t(std::strlen(collation))};
  return makeCollate(ctx, e, &name);
}

ExprNode* columnName(CompileContext* ctx, const char* name) {
  const TokenSpan token{name, uint32_t(std::strlen(name))};
  return newNode(ctx->connection, NODE_NAME, &token, false);
}

// Counts the children that refer to the parent row image at image: each
// adds increment. For increment -1 nothing is done while no violation is
// outstanding.
void fkScanChildren(CompileContext* ctx, FromList* childList, TableDef* parent, IndexDef* index,
                    ForeignKeyDef* fk, const int* map, int image, int increment) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  TableDef* child = fk->child;
  const FromItem& item = childList->items[0];
  int skip = -1;
  if (increment < 0) skip = emitOp(v, op::FkIfZero, fk->deferred, 0);

  ExprNode* where = nullptr;
  for (int i = 0; i < fk->columnCount && !c->mallocFailed; i++) {
    const int parentColumn = index ? index->columns[i] : -1;
    ExprNode* left = parentImageValue(ctx, parent, image, parentColumn);
    ExprNode* right = columnName(ctx, child->columns[fkChildColumn(fk, map, i)].name);
    where = makeAnd(c, where, newNodeWithChildren(ctx, NODE_EQ, left, right, nullptr));
  }
  if (child == parent && increment > 0) {
    // The parent row itself is no child of itself here.
    ExprNode* exclude = nullptr;
    if (tableHasRowidStorage(child)) {
      ExprNode* self = newNode(c, NODE_COLUMN_REF, nullptr, false);
      if (self) {
        self->cursor = item.cursor;
        self->column = -1;
        self->table = child;
        self->affinity = AFFINITY_INTEGER;
      }
      exclude = newNodeWithChildren(ctx, NODE_NE, parentImageValue(ctx, parent, image, -1), self,
                                    nullptr);
    } else {
      IndexDef* pk = primaryKeyIndex(child);
      ExprNode* same = nullptr;
      for (int i = 0; pk && i < pk->keyColumnCount && !c->mallocFailed; i++) {
        const int column = pk->columns[i];
        ExprNode* eq = newNodeWithChildren(ctx, NODE_EQ, parentImageValue(ctx, parent, image, column),
                                           columnName(ctx, child->columns[column].name), nullptr);
        same = makeAnd(c, same, eq);
      }
      exclude = newNodeWithChildren(ctx, NODE_NOT, same, nullptr, nullptr);
    }
    where = makeAnd(c, where, exclude);
  }

  if (where && !c->mallocFailed) {
    ResolveScope scope;
    initScope(&scope, ctx, childList, 0, nullptr);
    if (!resolveExpr(&scope, where)) {
      if (LoopPlan* plan = beginWhereLoop(ctx, childList, where, nullptr, nullptr, 0, 0)) {
        emitOp(v, op::FkCounter, fk->deferred, increment);
        endWhereLoop(plan);
      }
    }
  }
  freeExpr(c, where);
  if (skip >= 0) jumpHere(v, skip);
}

// A one-item FROM list of the child table of fk on a new cursor.
FromList* childFromList(CompileContext* ctx, ForeignKeyDef* fk) {
  Connection* c = ctx->connection;
  FromList* list = fromListAppend(ctx, nullptr, nullptr, nullptr);
  if (!list) return nullptr;
  FromItem& item = list->items[0];
  item.tableName = dbStrDup(c, fk->child->name);
  if (!item.tableName) {
    freeFromList(c, list);
    return nullptr;
  }
  item.tableDef = fk->child;
  retainFromTable(fk->child);
  item.schema = fk->child->schema;
  item.cursor = newCursor(ctx);
  return list;
}

// Whether the parent key columns may be read; an authorizer that says
// "ignore" makes the check pass (as if the parent row were there).
bool parentKeyReadable(CompileContext* ctx, TableDef* parent, IndexDef* index, ForeignKeyDef* fk,
                       const char* databaseName) {
  if (!ctx->connection->authorizer) return true;
  bool readable = true;
  for (int i = 0; i < fk->columnCount; i++) {
    const int column = index ? index->columns[i] : parent->integerKey;
    const char* name = column >= 0 ? parent->columns[column].name : "ROWID";
    const int answer = authorizeAction(ctx, KORVEX_READ, parent->name, name, databaseName);
    if (answer == KORVEX_IGNORE) readable = false;
  }
  return readable;
}

// The SET NULL action trigger of fk is what is being compiled: the rows it
// writes have NULL keys, which need no parent.
bool inOwnSetNullAction(CompileContext* ctx, const ForeignKeyDef* fk) {
  const TriggerDef* current = ctx->trigger;
  if (!current) return false;
  return (current == fk->actionTriggers[0] && fk->onDelete == FK_SET_NULL) ||
         (current == fk->actionTriggers[1] && fk->onUpdate == FK_SET_NULL);
}

}  // namespace

void fkCheck(CompileContext* ctx, TableDef* t, int oldImage, int newImage, const int* columnMap,
             bool keyChanged) {
  Connection* c = ctx->connection;
  if (!(c->optionFlags & OPT_FOREIGN_KEYS)) return;
  Program* v = getProgram(ctx);
  const int database = databaseOfSchema(c, t->schema);
  if (!v || database < 0) return;
  const char* databaseName = c->databases[database].name;
  const bool dropping = ctx->disableTriggers;

  // As child: the parents of the row leaving and of the row entering.
  for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild) {
    if (columnMap && compareNoCase(t->name, fk->parentTable) != 0 &&
        !fkChildIsModified(t, fk, columnMap, keyChanged)) {
      continue;
    }
    TableDef* parent = dropping ? findTable(c, fk->parentTable, databaseName)
                                : locateTable(ctx, false, fk->parentTable, databaseName);
    IndexDef* index = nullptr;
    int* map = nullptr;
    if (!parent || !fkLocateParentKey(ctx, parent, fk, &index, &map)) {
      if (!dropping || c->mallocFailed) return;
      if (!parent && oldImage) {
        // The table is being dropped and its parent is gone: every row
        // whose key has no NULL was a violation that now goes away.
        const int past = currentAddress(v) + fk->columnCount + 1;
        for (int i = 0; i < fk->columnCount; i++) {
          emitOp(v, op::IsNull, imageRegister(t, oldImage, fk->columns[i].childColumn), past);
        }
        emitOp(v, op::FkCounter, fk->deferred, -1);
      }
      continue;
    }
    const int n = fk->columnCount;
    int* cols = static_cast<int*>(dbAlloc(c, int64_t(n) * int64_t(sizeof(int))));
    if (!cols) {
      dbFree(c, map);
      return;
    }
    for (int i = 0; i < n; i++) {
      const int column = fkChildColumn(fk, map, i);
      cols[i] = column == t->integerKey ? -1 : column;
    }
    dbFree(c, map);
    if (parentKeyReadable(ctx, parent, index, fk, databaseName)) {
      const int cursor = newCursor(ctx);
      if (oldImage) fkLookupParent(ctx, database, parent, index, fk, cols, oldImage, -1, cursor);
      if (newImage && !inOwnSetNullAction(ctx, fk)) {
        fkLookupParent(ctx, database, parent, index, fk, cols, newImage, +1, cursor);
      }
    }
    dbFree(c, cols);
  }

  // As parent: the children of the row leaving and of the row entering.
  for (ForeignKeyDef* fk = fkParentsOf(t); fk; fk = fk->nextOfParent) {
    if (columnMap && !fkParentIsModified(t, fk, columnMap, keyChanged)) continue;
    // One new parent row in a single-row statement can neither break nor
    // repair an immediate constraint.
    if (!oldImage && haltsAtOnce(ctx, fk)) continue;
    IndexDef* index = nullptr;
    int* map = nullptr;
    if (!fkLocateParentKey(ctx, t, fk, &index, &map)) {
      if (!dropping || c->mallocFailed) return;
      continue;
    }
    if (FromList* children = childFromList(ctx, fk)) {
      if (newImage) fkScanChildren(ctx, children, t, index, fk, map, newImage, -1);
      if (oldImage) {
        fkScanChildren(ctx, children, t, index, fk, map, oldImage, +1);
        const int action = columnMap ? fk->onUpdate : fk->onDelete;
        if (!fk->deferred && action != FK_CASCADE && action != FK_SET_NULL) {
          outermost(ctx)->mayAbort = true;
        }
      }
      freeFromList(c, children);
    }
    dbFree(c, map);
  }
}

void fkDropTable(CompileContext* ctx, FromList* tableList, TableDef* t) {
  Connection* c = ctx->connection;
  if (!(c->optionFlags & OPT_FOREIGN_KEYS) || isVirtualTable(t) || t->select) return;
  Program* v = getProgram(ctx);
  if (!v) return;
  const bool deferMode = (c->optionFlags & OPT_DEFER_FOREIGN_KEYS) != 0;
  int skip = 0;
  if (!fkParentsOf(t)) {
    // Only the table's own deferred keys can be broken now: dropping its
    // rows may repair them, and without outstanding ones there is nothing
    // to do.
    bool deferred = deferMode;
    for (ForeignKeyDef* fk = t->foreignKeys; fk && !deferred; fk = fk->nextOfChild) {
      deferred = fk->deferred != 0;
    }
    if (!deferred) return;
    skip = newLabel(v);
    emitOp(v, op::FkIfZero, 1, skip);
  }
  // The rows go first, with the constraints checked and the actions of
  // referring keys run, but no trigger fired.
  const int firstCursor = ctx->cursorCount;
  ctx->disableTriggers = true;
  codeDelete(ctx, copyFromList(c, tableList, false), nullptr);
  ctx->disableTriggers = false;
  // No cursor may stay open on a tree that is about to be destroyed.
  for (int i = firstCursor; ctx->parentCursorsOpen && i < ctx->cursorCount; i++) {
    emitOp(v, op::Close, i);
  }
  if (!deferMode) {
    // Fail before the schema changes.
    emitOp(v, op::FkIfZero, 0, currentAddress(v) + 2);
    codeConstraintHalt(ctx, KORVEX_CONSTRAINT_FOREIGNKEY, ActionAbort, nullptr, HALT_FOREIGNKEY);
  }
  if (skip) placeLabel(v, skip);
}

}  // namespace korvex
