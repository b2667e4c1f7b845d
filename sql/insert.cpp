// INSERT: one VALUES row, DEFAULT VALUES, or the rows of any SELECT (a
// co-routine hands them over one at a time; a temporary table holds them
// first when the SELECT reads the target or triggers may change it). Each
// row image is built in registers (row id, then the columns in order),
// checked against the constraints and written with its index entries.
#include <cstring>

#include "base/ctype.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/select_dest.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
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

// Whether the program so far reads table t (or one of its indices) of
// database, or the same virtual table: rows the SELECT has not yet read
// could then be rows this INSERT wrote.
bool readsTable(Program* v, int database, TableDef* t) {
  for (int i = 0; i < v->opCount; i++) {
    const Instruction& in = v->ops[i];
    if (in.opcode == op::OpenRead && in.p3 == database) {
      if (uint32_t(in.p2) == t->root) return true;
      for (IndexDef* index = t->indices; index; index = index->next) {
        if (uint32_t(in.p2) == index->root) return true;
      }
    }
    if (in.opcode == op::VOpen && isVirtualTable(t) && in.p4.p == tableVtabLink(v->connection, t)) {
      return true;
    }
  }
  return false;
}

// The value of column i when the statement gives none: its default.
void codeColumnDefault(CompileContext* ctx, TableDef* t, int i, int target) {
  ExprNode* value = t->columns[i].defaultValue;
  if (!value) {
    emitOp(ctx->program, op::Null, 0, target);
  } else if (ctx->factorConstants && isConstant(value)) {
    // The same for every row: coded once at the start.
    codeAtInit(ctx, value, target, false);
  } else {
    codeInto(ctx, value, target);
  }
}


}  // namespace

void codeInsert(CompileContext* ctx, FromList* tableList, SelectTree* select, IdentList* columns,
                int onError) {
  Connection* c = ctx->connection;
  ExprNodeList* values = nullptr;
  int* valueOf = nullptr;     // per column: the index of its value, -1 none
  int* indexRegs = nullptr;   // per index: its key register
  int* valueRegs = nullptr;   // per value: the register it was coded into once, 0 none
  TableDef* t = nullptr;

  do {
    if (ctx->errorCount || c->mallocFailed) break;
    // A single VALUES row is the value list itself.
    if (select && (select->selFlags & SEL_VALUES) && !select->prior) {
      values = select->resultList;
      select->resultList = nullptr;
      freeSelect(c, select);
      select = nullptr;
    }

    t = locateTargetTable(ctx, tableList);
    if (!t) break;
    const int database = databaseOfSchema(c, t->schema);
    if (database < 0) break;
    const char* databaseName = c->databases[database].name;
    if (authorizeAction(ctx, KORVEX_INSERT, t->name, nullptr, databaseName) != KORVEX_OK) break;

    int timeMask = 0;
    TriggerDef* triggers = triggersExist(ctx, t, TOKEN_INSERT, nullptr, &timeMask);
    const bool isView = t->select != nullptr;
    if (checkWritable(ctx, t, triggers != nullptr)) break;
    const bool isVirtual = isVirtualTable(t);
    if (isVirtual) {
      compileError(ctx, "changing virtual tables is not yet available in this build");
      break;
    }

    Program* v = getProgram(ctx);
    if (!v) break;
    if (!ctx->nested) v->countChanges = true;
    markWriteIntent(ctx, select || triggers, database);

    // INSERT INTO t SELECT * FROM same-shaped table: copied record by record.
    if (!columns && select && !triggers &&
        codeInsertTransfer(ctx, t, database, select, onError)) {
      finishChangeStatement(ctx, 0, nullptr);
      break;
    }
    if (ctx->errorCount || c->mallocFailed) break;

    const int autoincCounter = autoincBegin(ctx, database, t);
    const int columnCount = t->columnCount;
    // The row image: the row id, then one register per column.
    const int rowid = newRegisters(ctx, columnCount + 1);
    const int data = rowid + 1;

    // The named columns, matched by name; row-id names stand for the row id.
    int ipkValue = -1;  // the value that supplies the row id, -1 none
    bool inOrder = true;
    if (columns) {
      for (int i = 0; i < columns->count; i++) {
        const char* name = columns->items[i].name;
        int j = 0;
        while (j < columnCount && compareNoCase(t->columns[j].name, name) != 0) j++;
        if (j < columnCount) {
          columns->items[i].index = j;
          if (i != j) inOrder = false;
          if (j == t->integerKey) ipkValue = i;
        } else if (isRowidName(name) && tableHasRowidStorage(t)) {
          columns->items[i].index = -1;
          ipkValue = i;
          inOrder = false;
        } else {
          compileError(ctx, "table %S has no column named %s", tableList, 0, name);
          ctx->checkSchema = true;
          break;
        }
      }
      if (ctx->errorCount) break;
    }

    // The source rows.
    int valueCount = 0;
    int yieldRegister = 0;
    int fromSelect = 0;  // first register of the SELECT's row
    int tempCursor = -1;
    int tempRecord = 0;
    int tempRowid = 0;
    if (select) {
      yieldRegister = newRegister(ctx);
      const int start = currentAddress(v) + 1;
      const int init = emitOp(v, op::InitCoroutine, yieldRegister, 0, start);
      SelectDest dest;
      initSelectDest(&dest, DEST_COROUTINE, yieldRegister);
      if (!columns || inOrder) dest.firstResultReg = data;
      dest.resultRegCount = columnCount;
      if (selectCode(ctx, select, &dest) || ctx->errorCount || c->mallocFailed) break;
      fromSelect = dest.firstResultReg;
      valueCount = select->resultList->count;
      emitOp(v, op::EndCoroutine, yieldRegister);
      jumpHere(v, init);
      if (triggers || readsTable(v, database, t)) {
        // The rows go into a temporary table first: reading the target
        // while writing it could read rows this statement wrote.
        tempCursor = newCursor(ctx);
        tempRecord = allocTemp(ctx);
        tempRowid = allocTemp(ctx);
        emitOp(v, op::OpenEphemeral, tempCursor, valueCount);
        const int loop = emitOp(v, op::Yield, yieldRegister);
        emitOp(v, op::MakeRecord, fromSelect, valueCount, tempRecord);
        emitOp(v, op::NewRowid, tempCursor, tempRowid);
        emitOp(v, op::Insert, tempCursor, tempRecord, tempRowid);
        emitOp(v, op::Goto, 0, loop);
        jumpHere(v, loop);
        releaseTemp(ctx, tempRecord);
        releaseTemp(ctx, tempRowid);
      }
    } else if (values) {
      ResolveScope scope;
      initScope(&scope, ctx, nullptr, 0, nullptr);
      if (resolveExprList(&scope, values)) break;
      valueCount = values->count;
    }
    if (!columns && valueCount > 0) ipkValue = t->integerKey;

    int hidden = 0;
    for (int i = 0; i < columnCount; i++) {
      if (t->columns[i].flags & COLUMN_HIDDEN) hidden++;
    }
    if (columns && valueCount != columns->count) {
      compileError(ctx, "%d values for %d columns", valueCount, columns->count);
      break;
    }
    if (!columns && valueCount > 0 && valueCount != columnCount - hidden) {
      compileError(ctx, "table %S has %d columns but %d values were supplied", tableList, 0,
                   columnCount - hidden, valueCount);
      break;
    }

    // Which value feeds each column.
    valueOf = static_cast<int*>(dbAllocZero(c, int64_t(columnCount + 1) * int64_t(sizeof(int))));
    if (!valueOf) break;
    for (int i = 0; i < columnCount; i++) valueOf[i] = -1;
    if (columns) {
      for (int i = 0; i < columns->count; i++) {
        if (columns->items[i].index >= 0) valueOf[columns->items[i].index] = i;
      }
    } else if (valueCount > 0) {
      for (int i = 0, j = 0; i < columnCount; i++) {
        if (!(t->columns[i].flags & COLUMN_HIDDEN)) valueOf[i] = j++;
      }
    }

    int rowCounter = 0;
    if ((c->optionFlags & OPT_COUNT_CHANGES) && !ctx->nested && !ctx->triggerTable) {
      rowCounter = newRegister(ctx);
      emitOp(v, op::Integer, 0, rowCounter);
    }

    int dataCursor = -1;
    int firstIndexCursor = -1;
    int indexCount = 0;
    if (!isView) {
      indexCount = openTableAndIndices(ctx, t, op::OpenWrite, -1, nullptr, &dataCursor,
                                       &firstIndexCursor);
      indexRegs = static_cast<int*>(dbAllocZero(c, int64_t(indexCount + 1) * int64_t(sizeof(int))));
      if (!indexRegs) break;
      for (int i = 0; i < indexCount; i++) indexRegs[i] = newRegister(ctx);
    }

    // The loop over the source rows.
    int loopTop = -1;   // the instruction that ends the loop (Rewind or Yield)
    int loopNext = -1;  // where the next row begins
    if (tempCursor >= 0) {
      loopTop = emitOp(v, op::Rewind, tempCursor);
      loopNext = currentAddress(v);
    } else if (select) {
      loopTop = loopNext = emitOp(v, op::Yield, yieldRegister);
    }
    const int nextRow = newLabel(v);

    // The source value of column i (j its value) into target.
    auto codeValue = [&](int j, int target) {
      if (tempCursor >= 0) {
        emitOp(v, op::Column, tempCursor, j, target);
      } else if (select) {
        if (fromSelect + j != target) emitOp(v, op::SCopy, fromSelect + j, target);
      } else if (valueRegs && valueRegs[j]) {
        emitOp(v, op::SCopy, valueRegs[j], target);
      } else {
        codeInto(ctx, values->items[j].expr, target);
      }
    };

    if (timeMask & TRIGGER_BEFORE) {
      // NEW for BEFORE (and INSTEAD OF) triggers; a row id yet to be chosen
      // shows as -1. Each value expression is coded once: the row build
      // below copies it.
      const int base = newRegisters(ctx, columnCount + 1);
      if (ipkValue < 0) {
        emitOp(v, op::Integer, -1, base);
      } else {
        if (values) {
          valueRegs = static_cast<int*>(dbAllocZero(c, int64_t(valueCount + 1) * int64_t(sizeof(int))));
          if (!valueRegs) break;
        }
        codeValue(ipkValue, base);
        if (valueRegs) {
          valueRegs[ipkValue] = newRegister(ctx);
          emitOp(v, op::Copy, base, valueRegs[ipkValue]);
        }
        const int known = emitOp(v, op::NotNull, base);
        emitOp(v, op::Integer, -1, base);
        jumpHere(v, known);
        emitOp(v, op::MustBeInt, base);
      }
      if (values && !valueRegs) {
        valueRegs = static_cast<int*>(dbAllocZero(c, int64_t(valueCount + 1) * int64_t(sizeof(int))));
        if (!valueRegs) break;
      }
      for (int i = 0; i < columnCount; i++) {
        const int j = valueOf[i];
        if (j < 0) {
          codeColumnDefault(ctx, t, i, base + 1 + i);
        } else {
          codeValue(j, base + 1 + i);
          if (valueRegs && !valueRegs[j]) {
            valueRegs[j] = newRegister(ctx);
            emitOp(v, op::Copy, base + 1 + i, valueRegs[j]);
          }
        }
      }
      if (!isView) tableAffinity(v, t, base + 1);
      codeRowTriggers(ctx, triggers, TOKEN_INSERT, nullptr, TRIGGER_BEFORE, t,
                      base - (columnCount + 1), onError, nextRow);
    }

    bool appendHint = false;
    if (!isView) {
      // The row id.
      if (ipkValue >= 0) {
        bool chosen = false;
        if (tempCursor >= 0) {
          emitOp(v, op::Column, tempCursor, ipkValue, rowid);
        } else if (select) {
          emitOp(v, op::Copy, fromSelect + ipkValue, rowid);
        } else if (valueRegs && valueRegs[ipkValue]) {
          emitOp(v, op::SCopy, valueRegs[ipkValue], rowid);
        } else {
          const int before = currentAddress(v);
          codeInto(ctx, values->items[ipkValue].expr, rowid);
          Instruction* in = instructionAt(v, before);
          if (currentAddress(v) == before + 1 && in && in->opcode == op::Null) {
            // NULL written as the row id: a new one is chosen at the end.
            in->opcode = op::NewRowid;
            in->p1 = dataCursor;
            in->p2 = rowid;
            in->p3 = autoincCounter;
            chosen = appendHint = true;
          }
        }
        if (!chosen) {
          const int known = emitOp(v, op::NotNull, rowid);
          emitOp(v, op::NewRowid, dataCursor, rowid, autoincCounter);
          jumpHere(v, known);
          emitOp(v, op::MustBeInt, rowid);
        }
      } else if (!tableHasRowidStorage(t)) {
        emitOp(v, op::Null, 0, rowid);
      } else {
        emitOp(v, op::NewRowid, dataCursor, rowid, autoincCounter);
        appendHint = true;
      }
      if (autoincCounter) emitOp(v, op::MemMax, autoincCounter, rowid);

      // The columns.
      for (int i = 0; i < columnCount; i++) {
        const int target = data + i;
        if (i == t->integerKey) {
          // Its value is the row id.
          emitOp(v, op::SoftNull, target);
          continue;
        }
        const int j = valueOf[i];
        if (j < 0) {
          codeColumnDefault(ctx, t, i, target);
        } else {
          codeValue(j, target);
        }
      }

      bool mayReplace = false;
      generateConstraintChecks(ctx, t, indexRegs, dataCursor, firstIndexCursor, rowid, 0, 0,
                               ipkValue >= 0, onError, nextRow, &mayReplace);
      fkCheck(ctx, t, 0, rowid, nullptr, false);
      completeInsertion(ctx, t, dataCursor, firstIndexCursor, rowid, indexRegs, false,
                        appendHint, !mayReplace);
    }

    if (rowCounter) emitOp(v, op::AddImm, rowCounter, 1);
    if (triggers) {
      codeRowTriggers(ctx, triggers, TOKEN_INSERT, nullptr, TRIGGER_AFTER, t,
                      rowid - (columnCount + 1), onError, nextRow);
    }

    placeLabel(v, nextRow);
    cacheClear(ctx);
    if (tempCursor >= 0) {
      emitOp(v, op::Next, tempCursor, loopNext);
      jumpHere(v, loopTop);
      emitOp(v, op::Close, tempCursor);
    } else if (select) {
      emitOp(v, op::Goto, 0, loopNext);
      jumpHere(v, loopTop);
    }
    if (!isView) {
      for (int i = 0; i < indexCount; i++) emitOp(v, op::Close, firstIndexCursor + i);
      if (dataCursor < firstIndexCursor) emitOp(v, op::Close, dataCursor);
    }

    finishChangeStatement(ctx, rowCounter, "rows inserted");
  } while (false);

  dbFree(c, valueOf);
  dbFree(c, indexRegs);
  dbFree(c, valueRegs);
  freeFromList(c, tableList);
  freeSelect(c, select);
  freeList(c, values);
  freeIdentList(c, columns);
}

}  // namespace korvex
