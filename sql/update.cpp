// UPDATE. The WHERE loop finds the rows: in one pass when the planner
// proves at most one row, else their keys are collected first (row ids in
// a RowSet, primary keys in an ephemeral index) and each row is changed in
// a second loop, so a changed row is never met again by the scan. Each row
// gets a NEW image (the SET values, the other columns read from the row),
// checked like an insertion; the old index entries (and the old row when
// its key moves) go before the new ones are written.
#include <cstring>

#include "base/ctype.h"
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


bool inMask(uint32_t mask, int column) {
  return mask == 0xffffffffu || column > 31 || (mask & (uint32_t(1) << column));
}

}  // namespace

void codeUpdate(CompileContext* ctx, FromList* tableList, ExprNodeList* setList, ExprNode* where,
                int onError) {
  Connection* c = ctx->connection;
  int* columnMap = nullptr;  // per column: its SET item, -1 unchanged
  int* indexRegs = nullptr;
  uint8_t* toOpen = nullptr;
  const char* savedAuthContext = ctx->authContext;

  do {
    if (ctx->errorCount || c->mallocFailed) break;
    ChangeTarget target;
    if (!findChangeTarget(ctx, tableList, TOKEN_UPDATE, setList, &target)) break;
    TableDef* t = target.table;
    TriggerDef* triggers = target.triggers;
    const int timeMask = target.timeMask;
    const bool isView = target.isView;
    const int database = target.database;
    const char* databaseName = c->databases[database].name;
    const int columnCount = t->columnCount;
    IndexDef* pk = tableHasRowidStorage(t) ? nullptr : primaryKeyIndex(t);
    const int keyCount = pk ? pk->keyColumnCount : 1;

    int indexCount = 0;
    for (IndexDef* index = t->indices; index; index = index->next) indexCount++;
    FromItem* item = &tableList->items[0];
    const int baseCursor = item->cursor = ctx->cursorCount;
    ctx->cursorCount += 1 + indexCount;
    // Without row ids the rows are the primary key's entries: the WHERE
    // loop and the SET values read them through that index's cursor.
    if (pk) item->cursor = baseCursor + 1 + indexPosition(t, pk);

    columnMap = static_cast<int*>(dbAllocZero(c, int64_t(columnCount + 1) * int64_t(sizeof(int))));
    indexRegs = static_cast<int*>(dbAllocZero(c, int64_t(indexCount + 1) * int64_t(sizeof(int))));
    toOpen = static_cast<uint8_t*>(dbAllocZero(c, indexCount + 2));
    if (!columnMap || !indexRegs || !toOpen) break;
    for (int i = 0; i < columnCount; i++) columnMap[i] = -1;
    std::memset(toOpen, 1, size_t(indexCount + 1));

    // The SET items: resolved against the table, matched to its columns.
    ResolveScope scope;
    initScope(&scope, ctx, tableList, 0, nullptr);
    ExprNode* rowidExpr = nullptr;
    bool pkChange = false;
    bool failed = false;
    for (int i = 0; i < setList->count && !failed; i++) {
      ExprListItem& set = setList->items[i];
      if (resolveExpr(&scope, set.expr)) {
        failed = true;
        break;
      }
      int j = 0;
      while (j < columnCount && compareNoCase(t->columns[j].name, set.name) != 0) j++;
      if (j < columnCount) {
        if (j == t->integerKey) {
          rowidExpr = set.expr;
        } else if (pk && indexColumnPosition(pk, j) >= 0 &&
                   indexColumnPosition(pk, j) < pk->keyColumnCount) {
          pkChange = true;
        }
        columnMap[j] = i;
      } else if (isRowidName(set.name) && !pk) {
        j = -1;
        rowidExpr = set.expr;
      } else {
        compileError(ctx, "no such column: %s", set.name);
        ctx->checkSchema = true;
        failed = true;
        break;
      }
      const int auth = authorizeAction(ctx, KORVEX_UPDATE, t->name,
                                       j < 0 ? "ROWID" : t->columns[j].name, databaseName);
      if (auth == KORVEX_IGNORE) {
        // The column keeps its value; a row id the authorizer hides from
        // change stays as it is.
        if (j >= 0) columnMap[j] = -1;
        if (j < 0 || j == t->integerKey) rowidExpr = nullptr;
      } else if (auth != KORVEX_OK) {
        failed = true;
      }
    }
    if (failed) break;
    const bool rowidChange = rowidExpr != nullptr;
    const bool keyChanged = rowidChange || pkChange;
    const bool hasFK = fkRequired(ctx, t, columnMap, keyChanged);

    // Which indices get new keys (and are opened).
    bool anyReplace = onError == ActionReplace;
    int i = 0;
    for (IndexDef* index = t->indices; index; index = index->next, i++) {
      bool touched = keyChanged || hasFK || index->partialWhere || index == pk;
      for (int k = 0; !touched && k < index->keyColumnCount; k++) {
        const int column = index->columns[k];
        if (column >= 0 && columnMap[column] >= 0) touched = true;
      }
      if (touched) {
        indexRegs[i] = newRegister(ctx);
      } else {
        toOpen[i + 1] = 0;
      }
      if (index->onError == ActionReplace) anyReplace = true;
    }
    // A REPLACE may delete any row, with all its index entries.
    if (anyReplace) std::memset(toOpen, 1, size_t(indexCount + 1));

    Program* v = getProgram(ctx);
    if (!v) break;
    if (!ctx->nested) v->countChanges = true;
    markWriteIntent(ctx, true, database);

    // Registers: the row set, the old row id (and OLD image), the new row
    // id (NEW image after it).
    const int rowSet = pk ? 0 : newRegister(ctx);
    const int oldRowid = newRegister(ctx);
    int oldImage = 0;
    if (pkChange || triggers || hasFK) oldImage = newRegisters(ctx, columnCount);
    int newRowid = oldRowid;
    if (keyChanged || triggers || hasFK) newRowid = newRegister(ctx);
    newRegisters(ctx, columnCount);  // the NEW image, at newRowid + 1

    if (isView) {
      ctx->authContext = t->name;
      materializeView(ctx, t, where, baseCursor);
    }
    if (where && resolveExpr(&scope, where)) break;

    // Collection: the keys of the rows to change.
    int keys = 0;
    int key = 0;
    int keyCursor = -1;
    int openKeys = -1;
    if (pk) {
      keys = newRegisters(ctx, keyCount);
      key = newRegister(ctx);
      keyCursor = newCursor(ctx);
      openKeys = emitOp(v, op::OpenEphemeral, keyCursor, keyCount);
      if (KeyDescription* kd = indexKeyDescription(ctx, pk)) setP4(v, openKeys, kd, P4Key);
      emitOp(v, op::Null, 0, keys, keys + keyCount - 1);
    } else {
      emitOp(v, op::Null, 0, rowSet, oldRowid);
    }
    LoopPlan* plan = beginWhereLoop(ctx, tableList, where, nullptr, nullptr, WF_ONE_PASS,
                                    baseCursor + 1);
    if (!plan) break;
    const bool onePass = plan->okOnePass;
    if (pk) {
      for (int k = 0; k < keyCount; k++) {
        codeColumnOfTable(ctx, t, item->cursor, pk->columns[k], keys + k);
      }
      if (onePass) {
        makeNoop(v, openKeys);
        key = keys;
      } else {
        emitOp(v, op::MakeRecord, keys, keyCount, key);
        if (const char* affinity = indexAffinity(c, pk)) setP4(v, -1, affinity, keyCount);
        emitOp(v, op::IdxInsert, keyCursor, key);
      }
    } else {
      emitOp(v, op::Rowid, baseCursor, oldRowid);
      if (!onePass) emitOp(v, op::RowSetAdd, rowSet, oldRowid);
    }
    if (onePass) {
      for (int cursor : plan->onePassCursors) {
        if (cursor >= baseCursor) toOpen[cursor - baseCursor] = 0;
      }
    }
    endWhereLoop(plan);

    int rowCounter = 0;
    if ((c->optionFlags & OPT_COUNT_CHANGES) && !ctx->nested && !ctx->triggerTable) {
      rowCounter = newRegister(ctx);
      emitOp(v, op::Integer, 0, rowCounter);
    }

    int dataCursor = baseCursor;
    int firstIndexCursor = baseCursor + 1;
    if (!isView) {
      openTableAndIndices(ctx, t, op::OpenWrite, baseCursor, toOpen, &dataCursor,
                          &firstIndexCursor);
    }

    // The change loop.
    const int breakLabel = newLabel(v);
    int continueLabel = breakLabel;
    int top = -1;
    const uint8_t seek = pk ? op::NotFound : op::NotExists;
    const int seekKey = pk ? key : oldRowid;
    // One-pass keys sit in registers; collected ones come back as records.
    const int seekCount = pk && onePass ? keyCount : 0;
    if (onePass) {
      if (!isView && toOpen[dataCursor - baseCursor]) {
        emitOp4Int(v, seek, dataCursor, breakLabel, seekKey, seekCount);
      }
      emitOp(v, op::IsNull, seekKey, breakLabel);
    } else if (pk) {
      continueLabel = newLabel(v);
      emitOp(v, op::Rewind, keyCursor, breakLabel);
      top = emitOp(v, op::RowKey, keyCursor, key);
      emitOp4Int(v, op::NotFound, dataCursor, continueLabel, key, 0);
    } else {
      continueLabel = newLabel(v);
      placeLabel(v, continueLabel);
      emitOp(v, op::RowSetRead, rowSet, breakLabel, oldRowid);
      emitOp(v, op::NotExists, dataCursor, continueLabel, oldRowid);
    }
    cacheClear(ctx);

    if (rowidChange) {
      codeInto(ctx, rowidExpr, newRowid);
      emitOp(v, op::MustBeInt, newRowid);
    }
    if (oldImage) {
      const uint32_t mask = fkOldMask(ctx, t) |
                            triggerColumnMask(ctx, triggers, setList, false,
                                              TRIGGER_BEFORE | TRIGGER_AFTER, t, onError);
      for (int col = 0; col < columnCount; col++) {
        const bool inKey = pk && indexColumnPosition(pk, col) >= 0 &&
                           indexColumnPosition(pk, col) < pk->keyColumnCount;
        if (inMask(mask, col) || inKey) {
          codeColumnOfTable(ctx, t, dataCursor, col, oldImage + col);
        } else {
          emitOp(v, op::Null, 0, oldImage + col);
        }
      }
    }
    if (newRowid != oldRowid && !rowidChange && !pk) emitOp(v, op::Copy, oldRowid, newRowid);

    // The NEW image.
    const uint32_t newMask = (timeMask & TRIGGER_BEFORE)
                                 ? triggerColumnMask(ctx, triggers, setList, true, TRIGGER_BEFORE,
                                                     t, onError)
                                 : 0;
    const int image = newRowid + 1;
    for (int col = 0; col < columnCount; col++) {
      if (col == t->integerKey) {
        emitOp(v, op::Null, 0, image + col);
      } else if (columnMap[col] >= 0) {
        codeInto(ctx, setList->items[columnMap[col]].expr, image + col);
      } else if (!(timeMask & TRIGGER_BEFORE) || inMask(newMask, col)) {
        codeColumnOfTable(ctx, t, dataCursor, col, image + col);
      } else {
        emitOp(v, op::Null, 0, image + col);
      }
    }

    if (timeMask & TRIGGER_BEFORE) {
      tableAffinity(v, t, image);
      codeRowTriggers(ctx, triggers, TOKEN_UPDATE, setList, TRIGGER_BEFORE, t, oldRowid, onError,
                      continueLabel);
      // A trigger may have changed or removed the row.
      cacheClear(ctx);
      emitOp4Int(v, seek, dataCursor, continueLabel, seekKey, seekCount);
      for (int col = 0; col < columnCount; col++) {
        if (columnMap[col] < 0 && col != t->integerKey) {
          codeColumnOfTable(ctx, t, dataCursor, col, image + col);
        }
      }
    }

    if (!isView) {
      bool mayReplace = false;
      generateConstraintChecks(ctx, t, indexRegs, dataCursor, firstIndexCursor, newRowid,
                               oldRowid, oldImage, keyChanged, onError, continueLabel,
                               &mayReplace);
      if (hasFK) fkCheck(ctx, t, oldRowid, 0, columnMap, keyChanged);
      int gone = -1;
      if (mayReplace || keyChanged) {
        // A REPLACE may have moved the cursor, or deleted this very row.
        gone = emitOp4Int(v, seek, dataCursor, 0, seekKey, seekCount);
      }
      generateIndexDeletes(ctx, t, dataCursor, firstIndexCursor, indexRegs);
      if (hasFK || keyChanged || pk) emitOp(v, op::Delete, dataCursor, 0);
      if (gone >= 0) jumpHere(v, gone);
      if (hasFK) fkCheck(ctx, t, 0, newRowid, columnMap, keyChanged);
      completeInsertion(ctx, t, dataCursor, firstIndexCursor, newRowid, indexRegs, true, false,
                        false);
      if (hasFK) fkActions(ctx, t, setList, oldRowid, columnMap, keyChanged);
    }

    if (rowCounter) emitOp(v, op::AddImm, rowCounter, 1);
    if (triggers) {
      codeRowTriggers(ctx, triggers, TOKEN_UPDATE, setList, TRIGGER_AFTER, t, oldRowid, onError,
                      continueLabel);
    }

    if (!onePass && pk) {
      placeLabel(v, continueLabel);
      emitOp(v, op::Next, keyCursor, top);
    } else if (!onePass) {
      // The row-id loop's continue label sits at its top.
      emitOp(v, op::Goto, 0, continueLabel);
    }
    placeLabel(v, breakLabel);
    cacheClear(ctx);
    if (!isView) {
      for (int k = 0; k < indexCount; k++) {
        if (toOpen[k + 1]) emitOp(v, op::Close, firstIndexCursor + k);
      }
      if (dataCursor < firstIndexCursor) emitOp(v, op::Close, dataCursor);
    }

    finishChangeStatement(ctx, rowCounter, "rows updated");
  } while (false);

  ctx->authContext = savedAuthContext;
  dbFree(c, columnMap);
  dbFree(c, indexRegs);
  dbFree(c, toOpen);
  freeFromList(c, tableList);
  freeList(c, setList);
  freeExpr(c, where);
}

}  // namespace korvex
