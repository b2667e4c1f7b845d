// Foreign-key actions: ON DELETE and ON UPDATE of a parent row carried out
// by a trigger generated from the key the first time it is needed and kept
// in the ForeignKeyDef (freed with it, or when the parent table goes).
//
// For parent key column "to" and child column "from" the trigger is, by
// action:
//   CASCADE on DELETE:  DELETE FROM child WHERE old.to = from
//   CASCADE on UPDATE:  UPDATE child SET from = new.to WHERE old.to = from
//   SET NULL / DEFAULT: UPDATE child SET from = NULL (or its default) WHERE ...
//   RESTRICT:           SELECT RAISE(ABORT, 'FOREIGN KEY constraint failed')
//                       FROM child WHERE ...
// with old.to on the left so that the parent's affinity and collation
// decide the comparison. ON UPDATE triggers have WHEN NOT (old.to IS
// new.to AND ...): they fire only when the key really changes.
#include <cstring>

#include "base/format.h"
#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_codes.h"
#include "compiler/tree_builders.h"
#include "compiler/trigger_steps.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/fk_internal.h"
#include "sql/schema.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

TokenSpan spanOf(const char* text) { return TokenSpan{text, uint32_t(std::strlen(text))}; }

ExprNode* name(CompileContext* ctx, const char* text) {
  const TokenSpan token = spanOf(text);
  return newNode(ctx->connection, NODE_NAME, &token, false);
}

// old.column or new.column.
ExprNode* pseudoColumn(CompileContext* ctx, const char* row, const char* column) {
  return newNodeWithChildren(ctx, NODE_DOT, name(ctx, row), name(ctx, column), nullptr);
}

// The trigger's one step; takes over where, setList and select.
TriggerStepDef* actionStep(CompileContext* ctx, ForeignKeyDef* fk, int action, bool onUpdate,
                           ExprNode* where, ExprNodeList* setList) {
  Connection* c = ctx->connection;
  TableDef* child = fk->child;
  if (action == FK_RESTRICT) {
    freeList(c, setList);
    const TokenSpan message = spanOf("FOREIGN KEY constraint failed");
    ExprSpan raise{makeRaise(ctx, ActionAbort, &message), nullptr, nullptr};
    ExprNodeList* results = raise.expr ? resultListAppend(ctx, nullptr, &raise, nullptr) : nullptr;
    FromList* from = fromListAppend(ctx, nullptr, nullptr, nullptr);
    if (from) {
      from->items[0].tableName = dbStrDup(c, child->name);
      const int database = databaseOfSchema(c, child->schema);
      if (database >= 0) from->items[0].databaseName = dbStrDup(c, c->databases[database].name);
    }
    if (!results || !from || !from->items[0].tableName) {
      freeList(c, results);
      freeFromList(c, from);
      freeExpr(c, where);
      return nullptr;
    }
    SelectTree* select = newSelect(ctx, results, from, where, nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr);
    return select ? makeTriggerSelectStep(ctx, select) : nullptr;
  }
  // The target as a quoted name, so that dequoting it gives the name back.
  char* quoted = formatForConnection(c, "\"%w\"", child->name);
  if (!quoted) {
    freeExpr(c, where);
    freeList(c, setList);
    return nullptr;
  }
  const TokenSpan target = spanOf(quoted);
  TriggerStepDef* step;
  if (action == FK_CASCADE && !onUpdate) {
    freeList(c, setList);
    step = makeTriggerDeleteStep(ctx, &target, where);
  } else {
    step = makeTriggerUpdateStep(ctx, &target, setList, where, ActionDefault);
  }
  dbFree(c, quoted);
  return step;
}

// Builds the action trigger of fk for a delete or an update of a row of
// parent; null when the key has no such action or its parent key cannot be
// located (or memory ran out).
TriggerDef* buildActionTrigger(CompileContext* ctx, TableDef* parent, ForeignKeyDef* fk,
                               bool onUpdate, int action) {
  Connection* c = ctx->connection;
  IndexDef* index = nullptr;
  int* map = nullptr;
  if (!fkLocateParentKey(ctx, parent, fk, &index, &map)) return nullptr;
  TableDef* child = fk->child;
  ExprNode* where = nullptr;
  ExprNode* when = nullptr;
  ExprNodeList* setList = nullptr;
  for (int i = 0; i < fk->columnCount && !c->mallocFailed; i++) {
    const char* to = index ? parent->columns[index->columns[i]].name : "oid";
    const int fromColumn = fkChildColumn(fk, map, i);
    const ColumnDef& from = child->columns[fromColumn];
    where = makeAnd(c, where, newNodeWithChildren(ctx, NODE_EQ, pseudoColumn(ctx, "old", to),
                                                  name(ctx, from.name), nullptr));
    if (onUpdate) {
      when = makeAnd(c, when, makeIs(ctx, pseudoColumn(ctx, "old", to),
                                     pseudoColumn(ctx, "new", to), false));
    }
    if (action != FK_RESTRICT && (action != FK_CASCADE || onUpdate)) {
      ExprNode* value;
      if (action == FK_CASCADE) {
        value = pseudoColumn(ctx, "new", to);
      } else if (action == FK_SET_DEFAULT && from.defaultValue) {
        value = copyExpr(c, from.defaultValue, false);
      } else {
        value = newNode(c, NODE_NULL, nullptr, false);
      }
      setList = listAppend(ctx, setList, value);
      const TokenSpan column = spanOf(from.name);
      listSetName(ctx, setList, &column, false);
    }
  }
  dbFree(c, map);

  TriggerDef* trigger = nullptr;
  TriggerStepDef* step = nullptr;
  if (!c->mallocFailed) {
    step = actionStep(ctx, fk, action, onUpdate, where, setList);
    where = nullptr;
    setList = nullptr;
    trigger = step ? static_cast<TriggerDef*>(dbAllocZero(c, sizeof(TriggerDef))) : nullptr;
  }
  if (trigger) {
    trigger->tableName = dbStrDup(c, parent->name);
    trigger->operation = uint8_t(onUpdate ? TOKEN_UPDATE : TOKEN_DELETE);
    trigger->timing = TRIGGER_AFTER;
    trigger->schema = parent->schema;
    trigger->tableSchema = parent->schema;
    trigger->steps = step;
    step->trigger = trigger;
    step = nullptr;
    if (when) {
      ExprNode* changed = newNodeWithChildren(ctx, NODE_NOT, when, nullptr, nullptr);
      when = nullptr;
      trigger->when = copyExpr(c, changed, true);
      freeExpr(c, changed);
    }
    if (!trigger->tableName || (onUpdate && !trigger->when) || c->mallocFailed) {
      freeTrigger(c, trigger);
      trigger = nullptr;
    }
  }
  freeTriggerSteps(c, step);
  freeExpr(c, where);
  freeExpr(c, when);
  freeList(c, setList);
  return trigger;
}

}  // namespace

void fkActions(CompileContext* ctx, TableDef* t, ExprNodeList* setList, int oldImage,
               const int* columnMap, bool keyChanged) {
  if (!(ctx->connection->optionFlags & OPT_FOREIGN_KEYS)) return;
  const bool onUpdate = setList != nullptr;
  for (ForeignKeyDef* fk = fkParentsOf(t); fk; fk = fk->nextOfParent) {
    if (onUpdate && !fkParentIsModified(t, fk, columnMap, keyChanged)) continue;
    const int action = onUpdate ? fk->onUpdate : fk->onDelete;
    if (action == 0) continue;
    TriggerDef*& trigger = fk->actionTriggers[onUpdate ? 1 : 0];
    if (!trigger) trigger = buildActionTrigger(ctx, t, fk, onUpdate, action);
    if (trigger) codeTriggerCall(ctx, trigger, t, oldImage, ActionAbort, 0);
  }
}

}  // namespace korvex
