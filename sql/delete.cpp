// DELETE. Without WHERE, triggers or foreign keys the table's trees are
// cleared whole (the rows still count as changes). Otherwise the WHERE
// loop finds the rows: when the planner proves at most one row the row is
// deleted as it is found (one pass); else the keys are collected first (row
// ids in a RowSet, primary keys in an ephemeral index) and the rows deleted
// in a second loop, so deleting never disturbs the scan.
#include <cstring>

#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/where.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/dml.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "compiler/token_codes.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {


}  // namespace

void codeDelete(CompileContext* ctx, FromList* tableList, ExprNode* where) {
  Connection* c = ctx->connection;
  uint8_t* toOpen = nullptr;
  const char* savedAuthContext = ctx->authContext;

  do {
    if (ctx->errorCount || c->mallocFailed) break;
    ChangeTarget target;
    if (!findChangeTarget(ctx, tableList, TOKEN_DELETE, nullptr, &target)) break;
    TableDef* t = target.table;
    TriggerDef* triggers = target.triggers;
    const bool isView = target.isView;
    const int database = target.database;
    const int auth =
        authorizeAction(ctx, KORVEX_DELETE, t->name, nullptr, c->databases[database].name);
    if (auth != KORVEX_OK && auth != KORVEX_IGNORE) break;

    // The table's cursor, then one per index.
    int indexCount = 0;
    for (IndexDef* index = t->indices; index; index = index->next) indexCount++;
    FromItem* item = &tableList->items[0];
    const int tableCursor = item->cursor = ctx->cursorCount;
    ctx->cursorCount += 1 + indexCount;
    // Without row ids the rows are the primary key's entries: the WHERE
    // loop reads them through that index's cursor.
    if (!tableHasRowidStorage(t)) {
      item->cursor = tableCursor + 1 + indexPosition(t, primaryKeyIndex(t));
    }

    if (isView) ctx->authContext = t->name;
    Program* v = getProgram(ctx);
    if (!v) break;
    if (!ctx->nested) v->countChanges = true;
    markWriteIntent(ctx, true, database);
    if (isView) materializeView(ctx, t, where, tableCursor);

    ResolveScope scope;
    initScope(&scope, ctx, tableList, 0, nullptr);
    if (where && resolveExpr(&scope, where)) break;

    int rowCounter = 0;
    if ((c->optionFlags & OPT_COUNT_CHANGES) && !ctx->nested && !ctx->triggerTable) {
      rowCounter = newRegister(ctx);
      emitOp(v, op::Integer, 0, rowCounter);
    }

    if (auth == KORVEX_OK && !where && !triggers && !isView && !fkRequired(ctx, t, nullptr, false)) {
      // Every row goes: the trees are cleared whole.
      const int counted = rowCounter ? rowCounter : -1;
      if (tableHasRowidStorage(t)) {
        emitOp(v, op::Clear, int(t->root), database, counted);
        setP4(v, -1, t->name, 0);
      }
      for (IndexDef* index = t->indices; index; index = index->next) {
        const bool rows = !tableHasRowidStorage(t) && isPrimaryKeyIndex(index);
        emitOp(v, op::Clear, int(index->root), database, rows ? counted : 0);
      }
    } else {
      IndexDef* pk = tableHasRowidStorage(t) ? nullptr : primaryKeyIndex(t);
      const int keyCount = pk ? pk->keyColumnCount : 1;
      int rowSet = 0;
      int keys = 0;       // the primary-key columns (WITHOUT ROWID)
      int keyCursor = -1; // their ephemeral index
      int openKeys = -1;
      if (pk) {
        keys = newRegisters(ctx, keyCount);
        keyCursor = newCursor(ctx);
        openKeys = emitOp(v, op::OpenEphemeral, keyCursor, keyCount);
        if (KeyDescription* kd = indexKeyDescription(ctx, pk)) setP4(v, openKeys, kd, P4Key);
      } else {
        rowSet = newRegister(ctx);
        emitOp(v, op::Null, 0, rowSet);
      }
      LoopPlan* plan = beginWhereLoop(ctx, tableList, where, nullptr, nullptr,
                                      WF_ONE_PASS | WF_ALLOW_DUPLICATES, tableCursor + 1);
      if (!plan) break;
      if (rowCounter) emitOp(v, op::AddImm, rowCounter, 1);
      int key;
      if (pk) {
        for (int i = 0; i < keyCount; i++) {
          codeColumnOfTable(ctx, t, item->cursor, pk->columns[i], keys + i);
        }
        key = keys;
      } else {
        key = newRegister(ctx);
        emitOp(v, op::Rowid, tableCursor, key);
      }
      const bool onePass = plan->okOnePass;
      int toDelete = -1;
      if (onePass) {
        toOpen = static_cast<uint8_t*>(dbAllocZero(c, indexCount + 2));
        if (!toOpen) {
          endWhereLoop(plan);
          break;
        }
        std::memset(toOpen, 1, size_t(indexCount + 1));
        for (int cursor : plan->onePassCursors) {
          if (cursor >= tableCursor) toOpen[cursor - tableCursor] = 0;
        }
        if (openKeys >= 0) makeNoop(v, openKeys);
        toDelete = emitOp(v, op::Goto);
      } else if (pk) {
        key = newRegister(ctx);
        emitOp(v, op::MakeRecord, keys, keyCount, key);
        if (const char* affinity = indexAffinity(c, pk)) setP4(v, -1, affinity, keyCount);
        emitOp(v, op::IdxInsert, keyCursor, key);
      } else {
        emitOp(v, op::RowSetAdd, rowSet, key);
      }
      endWhereLoop(plan);

      int bypass = -1;
      if (onePass) {
        bypass = emitOp(v, op::Goto);
        jumpHere(v, toDelete);
      }
      int dataCursor = tableCursor;
      int firstIndexCursor = tableCursor + 1;
      if (!isView) {
        openTableAndIndices(ctx, t, op::OpenWrite, tableCursor, toOpen, &dataCursor,
                            &firstIndexCursor);
        if (onePass && toOpen[dataCursor - tableCursor]) {
          emitOp4Int(v, pk ? op::NotFound : op::NotExists, dataCursor, bypass, key, keyCount);
        }
      }
      int loop = -1;
      int loopEnd = -1;
      if (!onePass) {
        if (pk) {
          loopEnd = emitOp(v, op::Rewind, keyCursor);
          loop = emitOp(v, op::RowKey, keyCursor, key);
        } else {
          loop = loopEnd = emitOp(v, op::RowSetRead, rowSet, 0, key);
        }
      }
      // Collected primary keys come back as whole records (count 0).
      generateRowDelete(ctx, t, triggers, dataCursor, firstIndexCursor, key,
                        pk && !onePass ? 0 : keyCount, !ctx->nested, ActionDefault, onePass);
      if (onePass) {
        jumpHere(v, bypass);
      } else if (pk) {
        emitOp(v, op::Next, keyCursor, loop);
        jumpHere(v, loopEnd);
      } else {
        emitOp(v, op::Goto, 0, loop);
        jumpHere(v, loopEnd);
      }
      if (!isView) {
        for (int i = 0; i < indexCount; i++) emitOp(v, op::Close, tableCursor + 1 + i);
        if (!pk) emitOp(v, op::Close, tableCursor);
      }
    }

    finishChangeStatement(ctx, rowCounter, "rows deleted");
  } while (false);

  ctx->authContext = savedAuthContext;
  dbFree(c, toOpen);
  freeFromList(c, tableList);
  freeExpr(c, where);
}

}  // namespace korvex
