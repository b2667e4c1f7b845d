// Filling an index from its table (CREATE INDEX, REINDEX): every row's key
// goes into the sorter, then the sorted keys are appended to the empty
// tree in one pass, so the tree is built left to right without a search
// per entry. A unique index compares each key with the one before it; a
// NULL in the key never equals anything.
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "base/text_builder.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr int KORVEX_CONSTRAINT_PRIMARYKEY = 1555;
constexpr int KORVEX_CONSTRAINT_UNIQUE = 2067;
constexpr uint8_t kSorterInsertFlags = 0;
constexpr uint8_t kUseSeekResult = 0x10;
constexpr uint8_t kBulkLoad = 0x01;
constexpr uint8_t kRootInRegister = 0x04;

// Opens cursor for reading the rows of t: its own tree, or for a table
// without row ids the tree of its primary key.
void openTableForRead(CompileContext* ctx, int cursor, int database, TableDef* t) {
  Program* v = ctx->program;
  if (tableHasRowidStorage(t)) {
    emitOp4Int(v, op::OpenRead, cursor, int(t->root), database, t->columnCount);
    return;
  }
  IndexDef* pk = primaryKeyIndex(t);
  KeyDescription* kd = pk ? indexKeyDescription(ctx, pk) : nullptr;
  emitOp(v, op::OpenRead, cursor, pk ? int(pk->root) : int(t->root), database);
  if (kd) setP4(v, -1, kd, P4Key);
}

// The key of index for the current row of cursor into register record; a
// row outside a partial index jumps to skip.
void codeIndexRecord(CompileContext* ctx, IndexDef* index, int cursor, int record, int skip) {
  const int base = codeIndexKey(ctx, index, cursor, record, skip);
  releaseTempRange(ctx, base, index->columnCount);
}

// The halt of a duplicate key: "UNIQUE constraint failed: t.a, t.b".
void codeUniqueConflictHalt(CompileContext* ctx, int onError, IndexDef* index) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  TextBuilder b;
  textBuilderInit(&b, &c->mallocFailed, nullptr, 0, 200);
  for (int i = 0; i < index->keyColumnCount; i++) {
    if (i) textAppendAll(&b, ", ");
    textAppendAll(&b, index->table->name);
    textAppendAll(&b, ".");
    const int column = index->columns[i];
    textAppendAll(&b, column >= 0 ? index->table->columns[column].name : "rowid");
  }
  char* message = textFinish(&b);
  const int code =
      isPrimaryKeyIndex(index) ? KORVEX_CONSTRAINT_PRIMARYKEY : KORVEX_CONSTRAINT_UNIQUE;
  const int address = emitOp(v, op::Halt, code, onError);
  if (message) setP4(v, address, message, P4Formatted);
  setP5(v, address, HALT_UNIQUE);
  if (onError == ActionAbort) outermost(ctx)->mayAbort = true;
}

}  // namespace

int codeIndexKey(CompileContext* ctx, IndexDef* index, int cursor, int record, int skip) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  TableDef* t = index->table;
  if (index->partialWhere) {
    cacheClear(ctx);
    const int saved = ctx->selfCursor;
    ctx->selfCursor = cursor;
    codeJumpIfFalse(ctx, index->partialWhere, skip, CMP_JUMP_IF_NULL);
    ctx->selfCursor = saved;
  }
  const int base = allocTempRange(ctx, index->columnCount);
  for (int i = 0; i < index->columnCount; i++) {
    const int column = index->columns[i];
    codeColumnOfTable(ctx, t, cursor, column, base + i);
  }
  const int address = emitOp(v, op::MakeRecord, base, index->columnCount, record);
  if (const char* affinity = indexAffinity(c, index)) setP4(v, address, affinity, 0);
  cacheClear(ctx);
  return base;
}

void rebuildIndexCode(CompileContext* ctx, IndexDef* index, int rootRegister) {
  Connection* c = ctx->connection;
  TableDef* t = index->table;
  const int database = databaseOfSchema(c, index->schema);
  if (database < 0) return;
  if (authorizeAction(ctx, KORVEX_REINDEX, index->name, nullptr, c->databases[database].name) !=
      KORVEX_OK) {
    return;
  }
  Program* v = getProgram(ctx);
  if (!v) return;
  KeyDescription* kd = indexKeyDescription(ctx, index);
  if (!kd) return;
  const int tableCursor = newCursor(ctx);
  const int indexCursor = newCursor(ctx);
  const int sorterCursor = newCursor(ctx);

  // Every row's key into the sorter.
  emitOp(v, op::SorterOpen, sorterCursor, 0, index->keyColumnCount);
  setP4(v, -1, retainKeyDescription(kd), P4Key);
  openTableForRead(ctx, tableCursor, database, t);
  const int rewind = emitOp(v, op::Rewind, tableCursor);
  const int loop = currentAddress(v);
  const int record = allocTemp(ctx);
  const int skip = newLabel(v);
  codeIndexRecord(ctx, index, tableCursor, record, skip);
  emitOp(v, op::SorterInsert, sorterCursor, record);
  setP5(v, -1, kSorterInsertFlags);
  placeLabel(v, skip);
  emitOp(v, op::Next, tableCursor, loop);
  jumpHere(v, rewind);
  // Closed before the tree is cleared: for a table without row ids the
  // primary-key index being rebuilt is the tree just read.
  emitOp(v, op::Close, tableCursor);

  // The sorted keys appended to the (emptied) tree.
  const int root = rootRegister >= 0 ? rootRegister : int(index->root);
  if (rootRegister < 0) emitOp(v, op::Clear, root, database);
  emitOp(v, op::OpenWrite, indexCursor, root, database);
  setP4(v, -1, kd, P4Key);
  setP5(v, -1, uint8_t(kBulkLoad | (rootRegister >= 0 ? kRootInRegister : 0)));
  const int sort = emitOp(v, op::SorterSort, sorterCursor);
  int compare;
  if (index->onError != 0) {
    // The first key has nothing before it to repeat. (SorterCompare is no
    // jump the label pass resolves: its target is given as an address.)
    const int first = emitOp(v, op::Goto);
    compare = emitOp4Int(v, op::SorterCompare, sorterCursor, 0, record, index->keyColumnCount);
    codeUniqueConflictHalt(ctx, ActionAbort, index);
    setP2(v, compare, currentAddress(v));
    jumpHere(v, first);
  } else {
    compare = currentAddress(v);
  }
  emitOp(v, op::SorterData, sorterCursor, record, indexCursor);
  emitOp(v, op::IdxInsert, indexCursor, record, 1);
  setP5(v, -1, kUseSeekResult);
  emitOp(v, op::SorterNext, sorterCursor, compare);
  jumpHere(v, sort);
  releaseTemp(ctx, record);
  emitOp(v, op::Close, indexCursor);
  emitOp(v, op::Close, sorterCursor);
}

}  // namespace korvex
