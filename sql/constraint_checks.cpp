// Checking a new row image against its table's constraints: NOT NULL,
// CHECK, the row id, and every index that gets a key (UNIQUE and PRIMARY
// KEY conflicts), each with its conflict action. Halting actions stop the
// statement through Halt (ROLLBACK, ABORT, FAIL); IGNORE skips the row;
// REPLACE uses the default value of a NOT NULL column or deletes the rows
// in the way.
#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/dml.h"
#include "sql/schema.h"
#include "compiler/token_codes.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

struct CheckState {
  CompileContext* ctx;
  Program* v;
  TableDef* t;
  int newRowid;  // R: the row id; columns at R + 1 + c
  int onError;
  int ignoreLabel;
};

void checkNotNull(const CheckState& s) {
  CompileContext* ctx = s.ctx;
  Connection* c = ctx->connection;
  Program* v = s.v;
  TableDef* t = s.t;
  for (int i = 0; i < t->columnCount; i++) {
    const ColumnDef& column = t->columns[i];
    if (i == t->integerKey || !column.notNull) continue;
    uint8_t action = resolveConflictAction(s.onError, column.notNull);
    // Without a default there is nothing to put in the NULL's place.
    if (action == ActionReplace && !column.defaultValue) action = ActionAbort;
    const int reg = s.newRowid + 1 + i;
    switch (action) {
      case ActionIgnore:
        emitOp(v, op::IsNull, reg, s.ignoreLabel);
        break;
      case ActionReplace: {
        const int skip = emitOp(v, op::NotNull, reg);
        codeInto(ctx, column.defaultValue, reg);
        jumpHere(v, skip);
        break;
      }
      default: {
        char* message = formatForConnection(c, "%s.%s", t->name, column.name);
        const int address = emitOp(v, op::HaltIfNull, KORVEX_CONSTRAINT_NOTNULL, action, reg);
        if (message) setP4(v, address, message, P4Formatted);
        setP5(v, address, HALT_NOTNULL);
        if (action == ActionAbort) outermost(ctx)->mayAbort = true;
        break;
      }
    }
  }
}

void checkChecks(const CheckState& s) {
  CompileContext* ctx = s.ctx;
  Connection* c = ctx->connection;
  TableDef* t = s.t;
  if (!t->checks || (c->optionFlags & OPT_IGNORE_CHECKS)) return;
  Program* v = s.v;
  ctx->checkBase = s.newRowid + 1;
  uint8_t action = s.onError == ActionDefault ? uint8_t(ActionAbort) : uint8_t(s.onError);
  if (action == ActionReplace) action = ActionAbort;
  for (int i = 0; i < t->checks->count; i++) {
    const ExprListItem& item = t->checks->items[i];
    const int ok = newLabel(v);
    // A NULL result passes.
    codeJumpIfTrue(ctx, item.expr, ok, CMP_JUMP_IF_NULL);
    if (action == ActionIgnore) {
      emitOp(v, op::Goto, 0, s.ignoreLabel);
    } else {
      codeConstraintHalt(ctx, KORVEX_CONSTRAINT_CHECK, action, item.name ? item.name : t->name,
                         HALT_CHECK);
    }
    placeLabel(v, ok);
  }
  ctx->checkBase = 0;
}

}  // namespace

void generateConstraintChecks(CompileContext* ctx, TableDef* t, const int* indexRegs,
                              int dataCursor, int firstIndexCursor, int newRowid, int oldRowid,
                              int oldImage, bool keyChanged, int onError, int ignoreLabel,
                              bool* mayReplace) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  *mayReplace = false;
  if (!v) return;
  const bool isUpdate = oldRowid != 0;
  const CheckState s{ctx, v, t, newRowid, onError, ignoreLabel};
  checkNotNull(s);
  checkChecks(s);

  // The row id: another row may hold it already.
  int postponedTop = -1;
  int postponedBottom = -1;
  if (keyChanged && tableHasRowidStorage(t)) {
    const int ok = newLabel(v);
    const uint8_t action = resolveConflictAction(onError, t->keyConflict);
    if (action == ActionReplace && onError != ActionReplace) {
      // Indices that IGNORE or FAIL must be checked before a REPLACE of
      // the row id deletes anything. The test of an unchanged row id comes
      // after this jump: were it before, an unchanged row id would skip
      // the index checks, and their records, altogether.
      for (IndexDef* index = t->indices; index; index = index->next) {
        if (index->onError == ActionIgnore || index->onError == ActionFail) {
          postponedTop = emitOp(v, op::Goto);
          break;
        }
      }
    }
    if (isUpdate) {
      // Unchanged: no conflict with itself.
      emitOp(v, op::Eq, newRowid, ok, oldRowid);
      setP5(v, -1, CMP_NOT_NULL);
    }
    emitOp(v, op::NotExists, dataCursor, ok, newRowid);
    switch (action) {
      case ActionIgnore:
        emitOp(v, op::Goto, 0, ignoreLabel);
        break;
      case ActionReplace: {
        TriggerDef* triggers = nullptr;
        int mask = 0;
        if (c->optionFlags & OPT_RECURSIVE_TRIGGERS) {
          triggers = triggersExist(ctx, t, TOKEN_DELETE, nullptr, &mask);
        }
        if (triggers || fkRequired(ctx, t, nullptr, false)) {
          generateRowDelete(ctx, t, triggers, dataCursor, firstIndexCursor, newRowid, 1, false,
                            ActionReplace, true);
        } else if (t->indices) {
          // The row itself is overwritten by the insertion.
          generateIndexDeletes(ctx, t, dataCursor, firstIndexCursor, nullptr);
        }
        outermost(ctx)->isMultiWrite = true;
        *mayReplace = true;
        break;
      }
      default:
        rowidConflictHalt(ctx, action, t);
        break;
    }
    placeLabel(v, ok);
    cacheClear(ctx);
    if (postponedTop >= 0) {
      postponedBottom = emitOp(v, op::Goto);
      jumpHere(v, postponedTop);
    }
  }

  // Index records, and the UNIQUE checks.
  IndexDef* pk = tableHasRowidStorage(t) ? nullptr : primaryKeyIndex(t);
  const int pkWidth = pk ? pk->keyColumnCount : 1;
  bool affinityDone = false;
  int rowidInRange = 0;  // the register that already holds the row id, 0 none
  int i = 0;
  for (IndexDef* index = t->indices; index; index = index->next, i++) {
    const int key = indexRegs[i];
    if (!key) continue;
    if (!affinityDone) {
      tableAffinity(v, t, newRowid + 1);
      cacheRemove(ctx, newRowid + 1, t->columnCount);
      affinityDone = true;
    }
    const int uniqueOk = newLabel(v);
    if (index->partialWhere) {
      emitOp(v, op::Null, 0, key);
      ctx->checkBase = newRowid + 1;
      codeJumpIfFalse(ctx, index->partialWhere, uniqueOk, CMP_JUMP_IF_NULL);
      ctx->checkBase = 0;
      // The condition's code may have used the registers of the range.
      rowidInRange = 0;
    }
    const int n = index->columnCount;
    const int range = allocTempRange(ctx, n);
    for (int j = 0; j < n; j++) {
      const int column = index->columns[j];
      if (column < 0 || column == t->integerKey) {
        if (range + j == rowidInRange) continue;
        emitOp(v, op::SCopy, newRowid, range + j);
        rowidInRange = index->partialWhere ? 0 : range + j;
      } else {
        emitOp(v, op::SCopy, newRowid + 1 + column, range + j);
      }
    }
    emitOp(v, op::MakeRecord, range, n, key);

    bool check = isUniqueIndex(index);
    // The primary key of a WITHOUT ROWID row that keeps its key cannot
    // collide with another row.
    if (isUpdate && index == pk && !keyChanged) check = false;
    if (check) {
      const uint8_t action = resolveConflictAction(onError, index->onError);
      emitOp4Int(v, op::NoConflict, firstIndexCursor + i, uniqueOk, range,
                 index->keyColumnCount);
      // The key of the row in the way.
      const int conflict = index == pk ? range : allocTempRange(ctx, pkWidth);
      if (isUpdate || action == ActionReplace) {
        if (!pk) {
          emitOp(v, op::IdxRowid, firstIndexCursor + i, conflict);
          if (isUpdate) {
            emitOp(v, op::Eq, conflict, uniqueOk, oldRowid);
            setP5(v, -1, CMP_NOT_NULL);
          }
        } else {
          if (index != pk) {
            for (int k = 0; k < pk->keyColumnCount; k++) {
              emitOp(v, op::Column, firstIndexCursor + i,
                     indexColumnPosition(index, pk->columns[k]), conflict + k);
            }
          }
          if (isUpdate) {
            // The entry found is the row itself when its key equals the
            // row's own (unchanged) key. Without an OLD image the key did
            // not change, so the new image holds it.
            const int own = oldImage ? oldImage : newRowid + 1;
            const int past = currentAddress(v) + pk->keyColumnCount;
            for (int k = 0; k < pk->keyColumnCount; k++) {
              const bool last = k == pk->keyColumnCount - 1;
              const int address = emitOp(v, last ? op::Eq : op::Ne, own + pk->columns[k],
                                         last ? uniqueOk : past, conflict + k);
              if (CollationDef* coll = getCollation(ctx, pk->collations[k])) {
                setP4(v, address, coll, P4Collation);
              }
              setP5(v, address, CMP_NOT_NULL);
            }
          }
        }
      }
      switch (action) {
        case ActionIgnore:
          emitOp(v, op::Goto, 0, ignoreLabel);
          break;
        case ActionReplace: {
          outermost(ctx)->isMultiWrite = true;
          TriggerDef* triggers = nullptr;
          int mask = 0;
          if (c->optionFlags & OPT_RECURSIVE_TRIGGERS) {
            triggers = triggersExist(ctx, t, TOKEN_DELETE, nullptr, &mask);
          }
          generateRowDelete(ctx, t, triggers, dataCursor, firstIndexCursor, conflict, pkWidth,
                            false, ActionReplace, index == pk);
          *mayReplace = true;
          break;
        }
        default:
          uniqueConflictHalt(ctx, action, index);
          break;
      }
      if (conflict != range) releaseTempRange(ctx, conflict, pkWidth);
    }
    placeLabel(v, uniqueOk);
    cacheClear(ctx);
    releaseTempRange(ctx, range, n);
  }

  if (postponedTop >= 0) {
    emitOp(v, op::Goto, 0, postponedTop + 1);
    jumpHere(v, postponedBottom);
  }
}

}  // namespace korvex
