// openBlob (core/blob_handle.h): finds the table and the column, refuses
// what cannot be read or written in place, and builds and runs the small
// program that positions a cursor on the row:
//
//   0 Transaction  db, write, cookie, generation (checked)
//   1 TableLock    db, root, write, table name
//   2 OpenRead / OpenWrite  cursor 0 on the table's root, columns + 1
//   3 Variable     parameter 1 (the row id) into r1
//   4 NotExists    cursor 0, r1, to 9
//   5 Column       cursor 0, column = the table's column count, into r1
//   6 ResultRow    r1, 0 columns
//   7 Goto         3
//   8 Close        cursor 0
//   9 Halt
//
// Asking for the column after the last one makes the cursor parse the
// whole record header, so the serial type and body offset of every column
// are known when the program stops at its row. The program then stays
// stopped there: its transaction and cursor live until closeBlob finalizes
// it, which ends the transaction (committing what was written, in
// autocommit mode).
#include <cstring>

#include "base/ctype.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_walker.h"
#include "core/blob_handle.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "sql/schema.h"
#include "storage/btree_cursor.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

namespace {

constexpr int kMaxAttempts = 50;

int findColumn(const TableDef* t, const char* name) {
  for (int i = 0; i < t->columnCount; i++) {
    if (compareNoCase(t->columns[i].name, name) == 0) return i;
  }
  return -1;
}

int findColumnReference(TreeWalker* w, ExprNode* p) {
  if (p->kind == NODE_COLUMN_REF && p->column == w->u.n) return WALK_ABORT;
  return WALK_CONTINUE;
}

// Whether an index of t keeps column in its keys, or decides by it which
// rows it holds (a partial index): a change in place would leave that index
// disagreeing with the table.
bool columnIsIndexed(const TableDef* t, int column) {
  for (const IndexDef* index = t->indices; index; index = index->next) {
    for (int i = 0; i < index->keyColumnCount; i++) {
      if (index->columns[i] == column) return true;
    }
    if (index->partialWhere) {
      TreeWalker w{};
      w.exprCallback = findColumnReference;
      w.u.n = column;
      if (walkExpr(&w, index->partialWhere) == WALK_ABORT) return true;
    }
  }
  return false;
}

bool columnIsForeignKeyChild(const TableDef* t, int column) {
  for (const ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild) {
    for (int i = 0; i < fk->columnCount; i++) {
      if (fk->columns[i].childColumn == column) return true;
    }
  }
  return false;
}

// The checks on the table and column; null (with the message in ctx) when
// the value cannot be opened.
TableDef* checkTarget(CompileContext* ctx, const char* database, const char* table,
                      const char* columnName, bool write, int* column) {
  Connection* c = ctx->connection;
  TableDef* t = locateTable(ctx, false, table, database);
  if (!t) return nullptr;
  if (isVirtualTable(t)) {
    compileError(ctx, "cannot open virtual table: %s", table);
    return nullptr;
  }
  if (!tableHasRowidStorage(t)) {
    compileError(ctx, "cannot open table without rowid: %s", table);
    return nullptr;
  }
  if (t->select) {
    compileError(ctx, "cannot open view: %s", table);
    return nullptr;
  }
  *column = findColumn(t, columnName);
  if (*column < 0) {
    compileError(ctx, "no such column: \"%s\"", columnName);
    return nullptr;
  }
  if (write) {
    const char* refusal = nullptr;
    if ((c->optionFlags & OPT_FOREIGN_KEYS) && columnIsForeignKeyChild(t, *column)) {
      refusal = "foreign key";
    }
    if (columnIsIndexed(t, *column)) refusal = "indexed";
    if (refusal) {
      compileError(ctx, "cannot open %s column for writing", refusal);
      return nullptr;
    }
  }
  return t;
}

// The positioning program over table t of database db, wrapped in a
// statement with no SQL text; null when memory ran out.
Statement* buildProgram(Connection* c, TableDef* t, int db, bool write) {
  Program* v = newProgram(c);
  if (!v) return nullptr;
  const SchemaCatalog* s = t->schema;
  const int root = int(t->root);
  emitOp4Int(v, op::Transaction, db, write ? 1 : 0, int32_t(s->schemaCookie),
             int32_t(s->generation));
  setP5(v, -1, 1);
  emitOp4(v, op::TableLock, db, root, write ? 1 : 0, t->name, 0);
  emitOp4Int(v, write ? op::OpenWrite : op::OpenRead, 0, root, db, t->columnCount + 1);
  const int variable = emitOp(v, op::Variable, 1, 1);
  const int notExists = emitOp(v, op::NotExists, 0, 0, 1);
  emitOp(v, op::Column, 0, t->columnCount, 1);
  emitOp(v, op::ResultRow, 1, 0);
  emitOp(v, op::Goto, 0, variable);
  emitOp(v, op::Close, 0);
  jumpHere(v, notExists);
  emitOp(v, op::Halt);
  v->databasesUsed |= uint32_t(1) << db;

  ProgramLayout layout{};
  layout.registerCount = 1;
  layout.cursorCount = 1;
  layout.parameterCount = 1;
  if (c->mallocFailed || finishProgram(v, layout) != KORVEX_OK) {
    freeProgram(v);
    noteMemoryFailure(c);
    return nullptr;
  }
  Statement* statement = nullptr;
  if (makeStatement(c, v, nullptr, 0, false, &statement) != KORVEX_OK) {
    noteMemoryFailure(c);
    return nullptr;
  }
  return statement;
}

// The storage class name of a value that is not a blob or text.
const char* typeName(uint32_t serialType) {
  if (serialType == 0) return "null";
  if (serialType == 7) return "real";
  return "integer";
}

const char* valueTypeName(const Value* v) {
  switch (v ? v->datatypeOf() : 5) {
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    case 4: return "blob";
    default: return "null";
  }
}

// The outcome of one attempt.
struct Attempt {
  int rc;
  char* message;     // owned; none when the connection's own error stands
  bool ownMessage;   // rc's message is the connection's already
};

// One attempt: the lookups, the program, the seek. On success h holds the
// program and the cursor.
Attempt attemptOpen(Connection* c, BlobHandle* h, const char* database, const char* table,
                    const char* columnName, int64_t rowid, bool write) {
  Attempt result{KORVEX_OK, nullptr, false};
  CompileContext ctx;
  initCompileContext(&ctx, c);
  int column = -1;
  TableDef* t = checkTarget(&ctx, database, table, columnName, write, &column);
  if (!t) {
    result.rc = ctx.resultCode != KORVEX_OK ? ctx.resultCode : KORVEX_ERROR;
    if (c->mallocFailed) result.rc = KORVEX_NOMEM;
    // A table another connection created after this one read its schema:
    // read it again.
    if (result.rc == KORVEX_ERROR && ctx.checkSchema && schemaChangedOnDisk(c)) {
      result.rc = KORVEX_SCHEMA;
    }
    result.message = ctx.errorMessage;
    ctx.errorMessage = nullptr;
    releaseCompileContext(&ctx);
    return result;
  }
  releaseCompileContext(&ctx);

  const int db = databaseOfSchema(c, t->schema);
  Statement* program = buildProgram(c, t, db, write);
  if (!program) {
    result.rc = KORVEX_NOMEM;
    return result;
  }
  h->writable = write;
  h->column = column;
  h->connection = c;
  int rc = bindInt64(program, 1, rowid);
  if (rc == KORVEX_OK) rc = stepStatement(program);
  if (rc == KORVEX_ROW) {
    VmCursor* cursor = program->program->cursors[0];
    const ColumnCache& cache = cursor->cache;
    uint32_t type = 0;
    Value* fallback = nullptr;
    if (column < cache.parsedCount) {
      type = cache.serialTypes[column];
    } else {
      // The row was stored before the column existed: it reads as the
      // column's default, which is not in the row to be opened.
      fallback = tableColumnDefault(c, t, column);
    }
    if (type >= 12) {
      h->payloadOffset = int32_t(cache.offsets[column]);
      h->size = int32_t((type - 12) / 2);
      h->cursor = cursor->treeCursor;
      cursorEnableIncrblob(h->cursor);
      h->program = program;
      return result;
    }
    const char* name = fallback ? valueTypeName(fallback) : typeName(type);
    result.message = formatForConnection(c, "cannot open value of type %s", name);
    if (fallback) {
      fallback->releaseFull();
      dbFree(c, fallback);
    }
    finalizeStatement(program);
    result.rc = c->mallocFailed ? KORVEX_NOMEM : KORVEX_ERROR;
    return result;
  }
  rc = finalizeStatement(program);
  if (rc == KORVEX_OK) {
    result.message = formatForConnection(c, "no such rowid: %lld", static_cast<long long>(rowid));
    result.rc = c->mallocFailed ? KORVEX_NOMEM : KORVEX_ERROR;
  } else {
    result.rc = rc;
    result.ownMessage = true;
  }
  return result;
}

}  // namespace

int openBlob(Connection* c, const char* database, const char* table, const char* column,
             int64_t rowid, bool write, BlobHandle** out) {
  if (out) *out = nullptr;
  if (!isOpenConnection(c) || !table || !column || !out) return reportMisuse(__LINE__);
  if (!database) database = "main";
  mutexEnter(c->mutex);
  auto* h = static_cast<BlobHandle*>(dbAllocZero(c, sizeof(BlobHandle)));
  Attempt attempt{KORVEX_NOMEM, nullptr, false};
  for (int i = 0; h && i < kMaxAttempts; i++) {
    dbFree(c, attempt.message);
    attempt = attemptOpen(c, h, database, table, column, rowid, write);
    if (attempt.rc != KORVEX_SCHEMA) break;
  }
  if (attempt.rc == KORVEX_OK) {
    *out = h;
    setError(c, KORVEX_OK, nullptr);
  } else {
    dbFree(c, h);
    if (attempt.message) {
      setError(c, attempt.rc, "%s", attempt.message);
    } else if (!attempt.ownMessage) {
      setError(c, attempt.rc, nullptr);
    }
  }
  dbFree(c, attempt.message);
  const int rc = finishApiCall(c, attempt.rc);
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace korvex
