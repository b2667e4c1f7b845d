// PRAGMA integrity_check and quick_check.
//
// For each database: the B-tree check of every tree (IntegrityCk), whose
// report comes back as one row. integrity_check then checks each table
// that has indices against them: NOT NULL columns, an entry in every index
// for every row, no repeated key in a unique index, and the entry count of
// each index. Every problem is one row and spends one unit of the error
// budget (100, or the value); when the budget is spent the statement
// stops. A database without problems gives one row "ok".
//
// The row-by-row form seeks every index once per row, which costs a
// random page access per row and index. So each table is first checked by
// scanning: a sum of hashes of the index entries its rows should have, per
// index, against the same sum over the entries the index holds (and the
// counts, the NOT NULL columns and neighbouring keys of unique indices).
// Only when that finds something does the row-by-row form run, so the
// rows and messages are always those of the row-by-row check; a clean
// table costs one pass over the table and one over each index.

#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "storage/btree.h"
#include "vm/function_context.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr int kDefaultBudget = 100;

// --- the entry hash ---------------------------------------------------------------------

// The aggregate summing entry hashes: the order of the entries does not
// matter, and an entry missing or added changes the sum.
void hashStep(FunctionContext* ctx, int, Value** argv) {
  Value* record = argv[0];
  if (!(record->flags & VAL_BLOB)) return;
  auto* sum = static_cast<uint64_t*>(aggregateContext(ctx, int(sizeof(uint64_t))));
  if (!sum) return;
  const int64_t zeros = (record->flags & VAL_ZEROTAIL) ? record->u.zeroCount : 0;
  *sum += btreeEntryHash(record->z, record->n, zeros);
}

void hashFinal(FunctionContext* ctx) {
  auto* sum = static_cast<uint64_t*>(aggregateContext(ctx, 0));
  resultInt64(ctx, sum ? int64_t(*sum) : 0);
}

// Not registered: only the integrity check's programs call it.
FunctionDef kEntryHash = {1, 0, nullptr, nullptr, nullptr, hashStep, hashFinal,
                          "korvex_entry_hash", nullptr, nullptr};

// --- emitting ---------------------------------------------------------------------------

struct Checker {
  PragmaCall* call;
  CompileContext* ctx;
  Program* v;
  int database;
  int budget;   // register: problems that may still be reported
  int message;  // register: the text of the problem
  int scratch;  // register
  // The B-tree check's sum of each index tree's entries: the register of
  // the index at position i of the schema's index hash, or 0.
  int* indexSums;
  int indexSumCount;
};

// The register holding the B-tree check's entry sum of index, or 0.
int walkSumOf(Checker* k, const IndexDef* index) {
  SchemaCatalog* schema = index->schema;
  int i = 0;
  for (HashElement* e = schema->indices.first; e && i < k->indexSumCount; e = e->next, i++) {
    if (e->data == index) return k->indexSums[i];
  }
  return 0;
}

// Returns the problem in register message as a row, spends one unit of
// the budget and stops the statement when it is spent.
void reportProblem(Checker* k) {
  Program* v = k->v;
  emitOp(v, op::ResultRow, k->message, 1);
  emitOp(v, op::AddImm, k->budget, -1);
  const int more = emitOp(v, op::IfPos, k->budget);
  emitOp(v, op::Halt);
  jumpHere(v, more);
}

// The message "<text>" (a fixed text) into register message.
void loadMessage(Checker* k, char* text) {
  if (!text) return;
  emitOp4(k->v, op::String8, 0, k->message, 0, text, P4Formatted);
}

bool checksIndex(const TableDef* t, const IndexDef* index) {
  // A table without row ids is stored in its primary key's tree: that tree
  // is what is scanned, not an index of it.
  return tableHasRowidStorage(t) || !isPrimaryKeyIndex(index);
}

int indexCount(const TableDef* t) {
  int n = 0;
  for (IndexDef* index = t->indices; index; index = index->next) n += checksIndex(t, index);
  return n;
}

bool columnNotNull(const TableDef* t, int column) {
  return column < 0 || t->columns[column].notNull != 0 || column == t->integerKey;
}

// The cursors of one table's check: the table's at tableCursor, then one
// per checked index in list order.
void openCursors(Checker* k, TableDef* t, int tableCursor) {
  Program* v = k->v;
  openTableCursor(k->ctx, tableCursor, t, op::OpenRead);
  int cursor = tableCursor + 1;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (!checksIndex(t, index)) continue;
    emitOp(v, op::OpenRead, cursor++, int(index->root), k->database);
    if (KeyDescription* kd = indexKeyDescription(k->ctx, index)) setP4(v, -1, kd, P4Key);
  }
}

// NOT NULL columns of the current row: in the quick pass a NULL jumps to
// failed; in the row-by-row form it is reported (failed 0).
void checkNotNull(Checker* k, TableDef* t, int tableCursor, int failed) {
  Connection* c = k->ctx->connection;
  Program* v = k->v;
  for (int j = 0; j < t->columnCount; j++) {
    if (!t->columns[j].notNull || j == t->integerKey) continue;
    codeColumnOfTable(k->ctx, t, tableCursor, j, k->scratch);
    const int ok = emitOp(v, op::NotNull, k->scratch);
    if (failed) {
      emitOp(v, op::Goto, 0, failed);
    } else {
      loadMessage(k, formatForConnection(c, "NULL value in %s.%s", t->name, t->columns[j].name));
      reportProblem(k);
    }
    jumpHere(v, ok);
  }
  cacheClear(k->ctx);
}

// The quick pass over one table and its indices; jumps to failed when
// anything may be wrong.
void quickPass(Checker* k, TableDef* t, int tableCursor, int failed) {
  CompileContext* ctx = k->ctx;
  Program* v = k->v;
  // A missing or extra entry changes the sum, so the counts need no check
  // of their own here.
  const int n = indexCount(t);
  const int sums = newRegisters(ctx, n);  // hashes of the entries the rows call for
  const int record = newRegister(ctx);
  for (int i = 0; i < n; i++) emitOp(v, op::Null, 0, sums + i);
  const int empty = emitOp(v, op::Rewind, tableCursor);
  const int loop = currentAddress(v);
  checkNotNull(k, t, tableCursor, failed);
  int i = 0;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (!checksIndex(t, index)) continue;
    const int skip = newLabel(v);
    const int base = codeIndexKey(ctx, index, tableCursor, record, skip);
    releaseTempRange(ctx, base, index->columnCount);
    emitOp4(v, op::AggStep, 0, record, sums + i, &kEntryHash, P4Function);
    setP5(v, -1, 1);
    placeLabel(v, skip);
    i++;
  }
  emitOp(v, op::Next, tableCursor, loop);
  jumpHere(v, empty);

  // Each index: the same sum over its entries, and no two neighbours of a
  // unique index with equal keys and no NULL.
  const int sum = newRegister(ctx);
  i = 0;
  int cursor = tableCursor + 1;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (!checksIndex(t, index)) continue;
    emitOp(v, op::AggFinal, sums + i, 1);
    setP4(v, -1, &kEntryHash, P4Function);
    // The B-tree check summed the index's entries already, unless some lay
    // partly on overflow pages; a unique index is read again anyway for its
    // neighbouring keys.
    const int walked = index->onError == 0 ? walkSumOf(k, index) : 0;
    int done = 0;
    if (walked) {
      const int unsummed = emitOp(v, op::IsNull, walked);
      emitOp(v, op::Ne, walked, failed, sums + i);
      done = emitOp(v, op::Goto);
      jumpHere(v, unsummed);
    }
    emitOp(v, op::Null, 0, sum);
    const int keys = index->keyColumnCount;
    const bool unique = index->onError != 0;
    int previous = 0;
    int current = 0;
    int havePrevious = 0;
    if (unique) {
      previous = newRegisters(ctx, keys);
      current = newRegisters(ctx, keys);
      havePrevious = newRegister(ctx);
      emitOp(v, op::Integer, 0, havePrevious);
    }
    const int none = emitOp(v, op::Rewind, cursor);
    const int top = currentAddress(v);
    emitOp(v, op::RowKey, cursor, record);
    emitOp4(v, op::AggStep, 0, record, sum, &kEntryHash, P4Function);
    setP5(v, -1, 1);
    if (unique) {
      const int noCompare = newLabel(v);
      for (int j = 0; j < keys; j++) emitOp(v, op::Column, cursor, j, current + j);
      for (int j = 0; j < keys; j++) {
        if (!columnNotNull(t, index->columns[j])) emitOp(v, op::IsNull, current + j, noCompare);
      }
      const int first = emitOp(v, op::IfNot, havePrevious);
      emitOp(v, op::Compare, previous, current, keys);
      if (KeyDescription* kd = indexKeyDescription(ctx, index)) setP4(v, -1, kd, P4Key);
      // Jump's first and third targets are addresses, not labels.
      const int differ = currentAddress(v) + 1;
      emitOp(v, op::Jump, differ, failed, differ);
      jumpHere(v, first);
      emitOp(v, op::Copy, current, previous, keys - 1);
      emitOp(v, op::Integer, 1, havePrevious);
      const int next = emitOp(v, op::Goto);
      placeLabel(v, noCompare);
      emitOp(v, op::Integer, 0, havePrevious);
      jumpHere(v, next);
    }
    emitOp(v, op::Next, cursor, top);
    jumpHere(v, none);
    emitOp(v, op::AggFinal, sum, 1);
    setP4(v, -1, &kEntryHash, P4Function);
    emitOp(v, op::Ne, sum, failed, sums + i);
    if (done) jumpHere(v, done);
    cursor++;
    i++;
  }
}

// The row-by-row form over one table: every problem reported.
void rowByRow(Checker* k, TableDef* t, int tableCursor) {
  CompileContext* ctx = k->ctx;
  Connection* c = ctx->connection;
  Program* v = k->v;
  const int n = indexCount(t);
  const int counts = newRegisters(ctx, n);
  const int row = newRegister(ctx);
  const int record = newRegister(ctx);
  const int prefix = newRegister(ctx);
  emitOp(v, op::Integer, 0, row);
  for (int i = 0; i < n; i++) emitOp(v, op::Integer, 0, counts + i);
  const int empty = emitOp(v, op::Rewind, tableCursor);
  const int loop = currentAddress(v);
  emitOp(v, op::AddImm, row, 1);
  checkNotNull(k, t, tableCursor, 0);
  int i = 0;
  int cursor = tableCursor + 1;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (!checksIndex(t, index)) continue;
    const int done = newLabel(v);
    const int base = codeIndexKey(ctx, index, tableCursor, record, done);
    emitOp(v, op::AddImm, counts + i, 1);
    const int found = emitOp(v, op::Found, cursor, 0, record);
    setP4Int32(v, found, 0);
    // "row N missing from index I"
    emitOp4(v, op::String8, 0, k->message, 0, "row ", P4Static);
    emitOp(v, op::Concat, row, k->message, k->message);
    emitOp4(v, op::String8, 0, prefix, 0,
            formatForConnection(c, " missing from index %s", index->name), P4Formatted);
    emitOp(v, op::Concat, prefix, k->message, k->message);
    reportProblem(k);
    emitOp(v, op::Goto, 0, done);
    jumpHere(v, found);
    if (index->onError != 0) {
      // The next entry must not repeat a key without NULLs.
      for (int j = 0; j < index->keyColumnCount; j++) {
        if (!columnNotNull(t, index->columns[j])) emitOp(v, op::IsNull, base + j, done);
      }
      const int hasNext = emitOp(v, op::Next, cursor);
      emitOp(v, op::Goto, 0, done);
      jumpHere(v, hasNext);
      emitOp4Int(v, op::IdxGT, cursor, done, base, index->keyColumnCount);
      loadMessage(k, formatForConnection(c, "non-unique entry in index %s", index->name));
      reportProblem(k);
    }
    placeLabel(v, done);
    releaseTempRange(ctx, base, index->columnCount);
    cacheClear(ctx);
    cursor++;
    i++;
  }
  emitOp(v, op::Next, tableCursor, loop);
  jumpHere(v, empty);

  // Each index holds as many entries as the rows called for.
  i = 0;
  cursor = tableCursor + 1;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (!checksIndex(t, index)) continue;
    emitOp(v, op::Count, cursor, k->scratch);
    const int same = emitOp(v, op::Eq, k->scratch, 0, counts + i);
    loadMessage(k, formatForConnection(c, "wrong # of entries in index %s", index->name));
    reportProblem(k);
    jumpHere(v, same);
    cursor++;
    i++;
  }
}

void checkTable(Checker* k, TableDef* t) {
  CompileContext* ctx = k->ctx;
  Program* v = k->v;
  const int tableCursor = ctx->cursorCount;
  ctx->cursorCount += 1 + indexCount(t);
  openCursors(k, t, tableCursor);
  const int thorough = newLabel(v);
  quickPass(k, t, tableCursor, thorough);
  const int clean = emitOp(v, op::Goto);
  placeLabel(v, thorough);
  rowByRow(k, t, tableCursor);
  jumpHere(v, clean);
  for (int i = 0; i <= indexCount(t); i++) emitOp(v, op::Close, tableCursor + i);
}

// The budget left: stop when it is spent.
void stopWhenSpent(Checker* k) {
  const int more = emitOp(k->v, op::IfPos, k->budget);
  emitOp(k->v, op::Halt);
  jumpHere(k->v, more);
}

void checkDatabase(Checker* k, bool quick) {
  CompileContext* ctx = k->ctx;
  Connection* c = ctx->connection;
  Program* v = k->v;
  const int i = k->database;
  SchemaCatalog* schema = c->databases[i].schema;
  if (!schema || !verifySchema(ctx, i)) return;
  stopWhenSpent(k);

  // The root of every tree: tables with row ids, then indices.
  int roots = 0;
  for (HashElement* e = schema->tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    if (t->root && tableHasRowidStorage(t)) roots++;
  }
  int indices = 0;
  for (HashElement* e = schema->indices.first; e; e = e->next) indices++;
  roots += indices;
  // Below the roots, the B-tree check's entry sums of each tree.
  const int base = newRegisters(ctx, roots > 0 ? 2 * roots : 1);
  int r = base;
  for (HashElement* e = schema->tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    if (t->root && tableHasRowidStorage(t)) emitOp(v, op::Integer, int(t->root), r++);
  }
  for (HashElement* e = schema->indices.first; e; e = e->next) {
    emitOp(v, op::Integer, int(static_cast<IndexDef*>(e->data)->root), r++);
  }
  emitOp(v, op::IntegrityCk, base, roots, k->budget);
  setP5(v, -1, uint8_t(i));
  if (!quick) setP4Int32(v, -1, 1);
  const int clean = emitOp(v, op::IsNull, base);
  emitOp4(v, op::String8, 0, k->message, 0,
          formatForConnection(c, "*** in database %s ***\n", c->databases[i].name), P4Formatted);
  emitOp(v, op::Concat, base, k->message, k->message);
  emitOp(v, op::ResultRow, k->message, 1);
  jumpHere(v, clean);
  if (quick) return;

  // The sums of the index trees follow those of the tables.
  int* indexSums = static_cast<int*>(dbAlloc(c, int64_t(indices + 1) * int64_t(sizeof(int))));
  if (!indexSums) return;
  for (int j = 0; j < indices; j++) indexSums[j] = base + roots + (roots - indices) + j;
  k->indexSums = indexSums;
  k->indexSumCount = indices;
  for (HashElement* e = schema->tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    if (!t->root || isVirtualTable(t) || indexCount(t) == 0) continue;
    stopWhenSpent(k);
    checkTable(k, t);
  }
  k->indexSums = nullptr;
  k->indexSumCount = 0;
  dbFree(c, indexSums);
}

}  // namespace

void pragmaIntegrityCheck(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  Program* v = call->program;
  int limit = 0;
  if (!pragmaInt32(call->value, &limit) || limit <= 0) limit = kDefaultBudget;
  static const char* const kLabel = "integrity_check";
  pragmaColumns(call, 1, &kLabel);

  Checker k{};
  k.call = call;
  k.ctx = ctx;
  k.v = v;
  k.budget = newRegister(ctx);
  k.message = newRegister(ctx);
  k.scratch = newRegister(ctx);
  emitOp(v, op::Integer, limit, k.budget);
  for (int i = 0; i < c->databaseCount; i++) {
    if (call->qualified && i != call->database) continue;
    if (!c->databases[i].btree) continue;
    k.database = i;
    checkDatabase(&k, call->def->arg == 1);
  }
  // Nothing reported: "ok".
  emitOp(v, op::Integer, limit, k.scratch);
  const int spent = emitOp(v, op::Ne, k.scratch, 0, k.budget);
  emitOp4(v, op::String8, 0, k.message, 0, "ok", P4Static);
  emitOp(v, op::ResultRow, k.message, 1);
  jumpHere(v, spent);
}

}  // namespace korvex
