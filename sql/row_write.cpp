// Writing and removing rows with their index entries: index keys built
// from the row under a cursor, the insertion of a checked row image with
// its index records, and the deletion of a row (with its triggers and
// foreign-key steps) or of its index entries alone.
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "core/connection.h"
#include "sql/dml.h"
#include "sql/schema.h"
#include "compiler/token_codes.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

// For a WITHOUT ROWID table the primary-key index is the table's own storage, so its entry is the
// row itself. Insertion counts that entry as the row change, and index deletion leaves it to the
// row's Delete.
bool isStoragePrimaryKey(const TableDef* t, const IndexDef* index) {
  return !tableHasRowidStorage(t) && isPrimaryKeyIndex(index);
}

}  // namespace

// Loads the key columns into consecutive temporary registers and, when out is nonzero, packs them
// into a record there. The range is already released on return, so the caller must use the
// returned base before allocating other temporaries.
int generateIndexKey(CompileContext* ctx, IndexDef* index, int dataCursor, int out,
                     bool prefixOnly, int* partialLabel, IndexDef* previous, int previousBase) {
  Program* v = ctx->program;
  TableDef* t = index->table;
  // With no partialLabel the index condition is not tested at all, so the caller must know the row
  // belongs to the index. A label left at 0 means there is nothing to place and no cache level to
  // pop.
  if (partialLabel) {
    *partialLabel = 0;
    if (index->partialWhere) {
      *partialLabel = newLabel(v);
      // Columns cached from here on are loaded only when the condition holds. The caller undoes
      // this push with cachePop once it has placed the label, as generateIndexDeletes does.
      cachePush(ctx);
      // The condition is stored without a real cursor, so this tells the expression coder where to
      // read its columns. A NULL result jumps too, as such a row has no entry in the index.
      ctx->selfCursor = dataCursor;
      codeJumpIfFalse(ctx, index->partialWhere, *partialLabel, CMP_JUMP_IF_NULL);
      // The columns fetched for the condition may sit where the key goes.
      previous = nullptr;
    }
  }
  // When every key column is unique and NOT NULL, the key alone identifies the entry. With two key
  // columns and the row id after them, a prefix takes 2 registers, not 3.
  const int count =
      prefixOnly && index->uniqueNotNull ? index->keyColumnCount : index->columnCount;
  const int base = allocTempRange(ctx, count);
  // Reuse works only if the allocator handed back the same registers. A partial predecessor is
  // excluded because its loads may be jumped over at run time.
  if (previous && (previousBase != base || previous->partialWhere)) previous = nullptr;
  const int previousCount =
      !previous ? 0
      : prefixOnly && previous->uniqueNotNull ? previous->keyColumnCount
                                              : previous->columnCount;
  for (int j = 0; j < count; j++) {
    const int column = index->columns[j];
    // If the previous index covered columns 2 and 5 at base 10 and this one covers 2 and 7,
    // register 10 is kept and only register 11 is loaded.
    if (j < previousCount && previous->columns[j] == column) continue;
    codeColumnOfTable(ctx, t, dataCursor, column, base + j);
    // An index keeps the stored (integer) form of a REAL column.
    const int last = currentAddress(v) - 1;
    if (Instruction* in = instructionAt(v, last); in && in->opcode == op::RealAffinity) {
      makeNoop(v, last);
    }
  }
  if (out) emitOp(v, op::MakeRecord, base, count, out);
  releaseTempRange(ctx, base, count);
  return base;
}

void completeInsertion(CompileContext* ctx, TableDef* t, int dataCursor, int firstIndexCursor,
                       int newRowid, const int* indexRegs, bool isUpdate, bool appendHint,
                       bool useSeekResult) {
  Program* v = ctx->program;
  if (!v) return;
  bool affinityDone = false;
  int i = 0;
  // The position i advances for skipped indexes too, since both indexRegs and the index cursors
  // are numbered by place in the table's list.
  for (IndexDef* index = t->indices; index; index = index->next, i++) {
    if (!indexRegs[i]) continue;
    affinityDone = true;
    int skip = 0;
    // A NULL record register means the row is outside the partial index, so the program jumps over
    // the insert.
    if (index->partialWhere) skip = emitOp(v, op::IsNull, indexRegs[i]);
    uint8_t flags = useSeekResult ? INS_USE_SEEK : 0;
    if (isStoragePrimaryKey(t, index) && !ctx->nested) flags |= INS_COUNT;
    emitOp(v, op::IdxInsert, firstIndexCursor + i, indexRegs[i]);
    setP5(v, -1, flags);
    if (skip) jumpHere(v, skip);
  }
  // Without row id storage, the primary-key entry inserted in the loop was the row, and there is
  // nothing more to write.
  if (!tableHasRowidStorage(t)) return;
  const int record = allocTemp(ctx);
  // The column values follow the row id register: with newRowid 5 and three columns, registers 6
  // to 8 form the record.
  emitOp(v, op::MakeRecord, newRowid + 1, t->columnCount, record);
  if (!affinityDone) tableAffinity(v, t, 0);
  // The affinities change the column registers.
  cacheRemove(ctx, newRowid + 1, t->columnCount);
  emitOp(v, op::Insert, dataCursor, record, newRowid);
  uint8_t flags = 0;
  // Nested statements leave the change count and last row id alone. Otherwise an update is marked
  // as such, and only a plain insert sets the last row id.
  if (!ctx->nested) {
    setP4(v, -1, t->name, 0);
    flags = INS_COUNT | (isUpdate ? INS_IS_UPDATE : INS_LAST_ROWID);
  }
  if (appendHint) flags |= INS_APPEND;
  if (useSeekResult) flags |= INS_USE_SEEK;
  setP5(v, -1, flags);
  releaseTemp(ctx, record);
}

void generateIndexDeletes(CompileContext* ctx, TableDef* t, int dataCursor, int firstIndexCursor,
                          const int* indexRegs) {
  Program* v = ctx->program;
  if (!v) return;
  IndexDef* previous = nullptr;
  int previousBase = 0;
  int i = 0;
  for (IndexDef* index = t->indices; index; index = index->next, i++) {
    if (indexRegs && !indexRegs[i]) continue;
    if (isStoragePrimaryKey(t, index)) continue;
    int partial = 0;
    // The previous index and its base are passed along so that leading columns shared by
    // neighbouring indexes are read from the row once.
    const int base =
        generateIndexKey(ctx, index, dataCursor, 0, true, &partial, previous, previousBase);
    // The register count must follow the same rule as the prefix key just built, or the delete
    // would read registers that were not loaded.
    emitOp(v, op::IdxDelete, firstIndexCursor + i, base,
           index->uniqueNotNull ? index->keyColumnCount : index->columnCount);
    if (partial) {
      placeLabel(v, partial);
      cachePop(ctx);
    }
    previous = index;
    previousBase = base;
  }
}

void generateRowDelete(CompileContext* ctx, TableDef* t, TriggerDef* triggers, int dataCursor,
                       int firstIndexCursor, int key, int keyCount, bool countIt, int onError,
                       bool noSeek) {
  Program* v = ctx->program;
  if (!v) return;
  const int end = newLabel(v);
  const uint8_t seek = tableHasRowidStorage(t) ? op::NotExists : op::NotFound;
  // With noSeek the cursor must already stand on the row. The key registers must still be valid,
  // because the seek after BEFORE triggers uses them regardless.
  if (!noSeek) emitOp4Int(v, seek, dataCursor, end, key, keyCount);

  // The OLD image, for the triggers and the foreign-key steps.
  int old = 0;
  if (triggers || fkRequired(ctx, t, nullptr, false)) {
    const uint32_t mask =
        triggerColumnMask(ctx, triggers, nullptr, false, TRIGGER_BEFORE | TRIGGER_AFTER, t,
                          onError) |
        fkOldMask(ctx, t);
    old = newRegisters(ctx, t->columnCount + 1);
    emitOp(v, op::Copy, key, old);
    for (int c = 0; c < t->columnCount; c++) {
      // The mask has bits for columns 0 to 31 only: mask 0x08 loads column 3 and not column 2,
      // while column 40 is loaded whatever the mask says. Shifting by more than 31 would be
      // undefined.
      if (mask == 0xffffffffu || c > 31 || (mask & (uint32_t(1) << c))) {
        codeColumnOfTable(ctx, t, dataCursor, c, old + 1 + c);
      }
    }
    const int before = currentAddress(v);
    codeRowTriggers(ctx, triggers, TOKEN_DELETE, nullptr, TRIGGER_BEFORE, t, old, onError, end);
    // A trigger may have moved the cursor, or removed the row.
    if (currentAddress(v) > before) {
      cacheClear(ctx);
      emitOp4Int(v, seek, dataCursor, end, key, keyCount);
    }
    fkCheck(ctx, t, old, 0, nullptr, false);
  }

  // A view has no stored row, so only its triggers run. For a table the index entries go first,
  // because their keys are read through dataCursor from the row that Delete removes.
  if (!t->select) {
    generateIndexDeletes(ctx, t, dataCursor, firstIndexCursor, nullptr);
    emitOp(v, op::Delete, dataCursor, countIt ? 1 : 0);
    if (countIt) setP4(v, -1, t->name, 0);
  }
  // The stored row is gone by now, so foreign-key actions and AFTER triggers work from the copy in
  // the old registers.
  if (old) {
    fkActions(ctx, t, nullptr, old, nullptr, false);
    codeRowTriggers(ctx, triggers, TOKEN_DELETE, nullptr, TRIGGER_AFTER, t, old, onError, end);
  }
  placeLabel(v, end);
  // Several jumps reach the end label from different points, so no cached column can be relied on
  // after it.
  cacheClear(ctx);
}

}  // namespace korvex
