// ANALYZE: one scan of every index (of every database, one database, one
// table or one index) counting how many entries share each key prefix;
// one row per index goes into "korvex_stat1" (tbl, idx, stat), and tables
// without an index get their row count. LoadAnalysis then reads the rows
// back into the catalogue's estimates (sql/statistics_load.cpp), and every
// statement is prepared again so plans see them.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "compiler/statement_generators.h"
#include "compiler/token_name.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/analyze_internal.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr const char* kStat1 = "korvex_stat1";
constexpr const char* kStat1Text = "CREATE TABLE korvex_stat1(tbl,idx,stat)";
constexpr int kStatColumns = 3;
constexpr uint8_t kAppend = 0x08;
constexpr uint8_t kRootInRegister = 0x04;

void codeCall(Program* v, const FunctionDef* def, int constMask, int first, int target) {
  const int call = emitOp(v, op::Function, constMask, first, target);
  setP4(v, call, def, P4Function);
  setP5(v, call, uint8_t(def->argCount));
}

// Empties (or, for one object, prunes) the statistics tables of database d
// and opens korvex_stat1 for writing on cursor s, creating it when missing.
// With a name only the rows whose column (tbl or idx) is that name go.
void openStatisticsTables(CompileContext* ctx, int database, int s, const char* name,
                          const char* column) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  const char* databaseName = c->databases[database].name;
  int root = 0;
  int rootRegister = 0;
  for (const char* table : {kStat1, "korvex_stat3", "korvex_stat4"}) {
    TableDef* t = findTable(c, table, databaseName);
    if (t) {
      if (table == kStat1) root = int(t->root);
      if (name) {
        emitOp4Int(v, op::OpenWrite, s, int(t->root), database, t->columnCount);
        codeDeleteMatchingRows(ctx, s, std::strcmp(column, "tbl") == 0 ? 0 : 1, name, -1,
                               nullptr, true);
        emitOp(v, op::Close, s);
      } else {
        emitOp(v, op::Clear, int(t->root), database);
      }
    } else if (table == kStat1) {
      // Made here the way the sequence table is: its tree, its master row
      // and its reload; the root stays in a register for the writes below.
      rootRegister = newRegister(ctx);
      emitOp(v, op::CreateTable, database, rootRegister);
      openMasterCursor(ctx, database);
      codeMasterRowInsert(ctx, database, "table", kStat1, kStat1, rootRegister, kStat1Text);
      emitOp(v, op::Close, 0);
      bumpSchemaCookie(ctx, database);
      emitSchemaReload(ctx, database, formatForConnection(c, "tbl_name='%q'", kStat1));
    }
  }
  if (rootRegister) {
    emitOp4Int(v, op::OpenWrite, s, rootRegister, database, kStatColumns);
    setP5(v, -1, kRootInRegister);
  } else {
    emitOp4Int(v, op::OpenWrite, s, root, database, kStatColumns);
  }
}

// One statistics row from registers tableName, indexName, statText.
void codeStatisticsRow(CompileContext* ctx, int s, int rowid, int first, int record) {
  Program* v = ctx->program;
  emitOp4(v, op::MakeRecord, first, kStatColumns, record, "BBB", 0);
  emitOp(v, op::NewRowid, s, rowid);
  emitOp(v, op::Insert, s, record, rowid);
  setP5(v, -1, kAppend);
}

bool hasFullIndex(const TableDef* t) {
  for (const IndexDef* index = t->indices; index; index = index->next) {
    if (!index->partialWhere) return true;
  }
  return false;
}

// The scan of each index of t (only `only` when given) into rows of
// korvex_stat1 on cursor s.
void codeIndexStatistics(CompileContext* ctx, TableDef* t, IndexDef* only, int s) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v || t->root == 0 || compareNoCaseN(t->name, "korvex_", 7) == 0) return;
  const int database = databaseOfSchema(c, t->schema);
  const char* databaseName = c->databases[database].name;
  if (authorizeAction(ctx, KORVEX_ANALYZE, t->name, nullptr, databaseName) != KORVEX_OK) return;

  int widest = 0;
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (index->columnCount > widest) widest = index->columnCount;
  }
  // m: new row id; m+1 accumulator; m+2 changed column; m+3 scratch and
  // record; m+4 table name; m+5 index name; m+6 statistics text; m+7...
  // the previous entry's key.
  const int m = newRegisters(ctx, 7 + widest);
  const int tableCursor = newCursor(ctx);
  const int indexCursor = newCursor(ctx);
  emitOp4Int(v, op::OpenRead, tableCursor, int(t->root), database, t->columnCount);
  emitOp4(v, op::String8, 0, m + 4, 0, t->name, 0);

  for (IndexDef* index = t->indices; index; index = index->next) {
    if (only && index != only) continue;
    int columns, keys, tested;
    const char* name;
    if (!tableHasRowidStorage(t) && isPrimaryKeyIndex(index)) {
      columns = keys = index->keyColumnCount;
      name = t->name;
      tested = keys - 1;
    } else {
      columns = index->columnCount;
      keys = index->keyColumnCount;
      name = index->name;
      tested = index->uniqueNotNull ? keys - 1 : columns - 1;
    }
    KeyDescription* kd = indexKeyDescription(ctx, index);
    if (!kd) return;
    emitOp4(v, op::String8, 0, m + 5, 0, name, 0);
    emitOp(v, op::OpenRead, indexCursor, int(index->root), database);
    setP4(v, -1, kd, P4Key);
    emitOp(v, op::Integer, columns, m + 2);
    emitOp(v, op::Integer, keys, m + 3);
    codeCall(v, &kStatInitFunction, 0, m + 2, m + 1);
    const int rewind = emitOp(v, op::Rewind, indexCursor);
    emitOp(v, op::Integer, 0, m + 2);
    int next;
    if (tested > 0) {
      const int toLoad = emitOp(v, op::Goto);
      next = currentAddress(v);
      const int done = newLabel(v);
      if (tested == 1 && keys == 1 && isUniqueIndex(index)) {
        // A single-column unique index: after the first non-NULL entry
        // every entry differs from the one before.
        emitOp(v, op::NotNull, m + 7, done);
      }
      int changedAt[64];
      int* jumps = changedAt;
      if (tested > 64) jumps = static_cast<int*>(dbAlloc(c, int64_t(tested) * int64_t(sizeof(int))));
      if (!jumps) return;
      for (int i = 0; i < tested; i++) {
        emitOp(v, op::Integer, i, m + 2);
        emitOp(v, op::Column, indexCursor, i, m + 3);
        const char* collation = index->collations[i];
        CollationDef* coll = collation ? getCollation(ctx, collation) : nullptr;
        jumps[i] = emitOp(v, op::Ne, m + 3, 0, m + 7 + i);
        if (coll) setP4(v, jumps[i], coll, P4Collation);
        setP5(v, jumps[i], CMP_NULL_EQ);
      }
      emitOp(v, op::Integer, tested, m + 2);
      emitOp(v, op::Goto, 0, done);
      jumpHere(v, toLoad);
      for (int i = 0; i < tested; i++) {
        jumpHere(v, jumps[i]);
        emitOp(v, op::Column, indexCursor, i, m + 7 + i);
      }
      if (jumps != changedAt) dbFree(c, jumps);
      placeLabel(v, done);
    } else {
      next = currentAddress(v);
    }
    codeCall(v, &kStatPushFunction, 1, m + 1, m + 3);
    emitOp(v, op::Next, indexCursor, next);
    codeCall(v, &kStatGetFunction, 0, m + 1, m + 6);
    codeStatisticsRow(ctx, s, m, m + 4, m + 3);
    jumpHere(v, rewind);
    emitOp(v, op::Close, indexCursor);
  }

  if (!only && !hasFullIndex(t)) {
    // No index counts the rows: the table's row count, with idx NULL.
    emitOp(v, op::Count, tableCursor, m + 6);
    const int empty = emitOp(v, op::IfNot, m + 6);
    emitOp(v, op::Null, 0, m + 5);
    codeStatisticsRow(ctx, s, m, m + 4, m + 3);
    jumpHere(v, empty);
  }
  emitOp(v, op::Close, tableCursor);
  cacheClear(ctx);
}

void analyzeDatabase(CompileContext* ctx, int database) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  SchemaCatalog* schema = c->databases[database].schema;
  if (!v || !schema) return;
  markWriteIntent(ctx, false, database);
  const int s = newCursor(ctx);
  openStatisticsTables(ctx, database, s, nullptr, nullptr);
  for (HashElement* e = schema->tables.first; e; e = e->next) {
    codeIndexStatistics(ctx, static_cast<TableDef*>(e->data), nullptr, s);
  }
  emitOp(v, op::Close, s);
  emitOp(v, op::LoadAnalysis, database);
}

void analyzeTable(CompileContext* ctx, TableDef* t, IndexDef* only) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  const int database = databaseOfSchema(c, t->schema);
  markWriteIntent(ctx, false, database);
  const int s = newCursor(ctx);
  if (only) {
    openStatisticsTables(ctx, database, s, only->name, "idx");
  } else {
    openStatisticsTables(ctx, database, s, t->name, "tbl");
  }
  codeIndexStatistics(ctx, t, only, s);
  emitOp(v, op::Close, s);
  emitOp(v, op::LoadAnalysis, database);
}

// One name, or database.name: an index first, then a table.
void analyzeObject(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  Connection* c = ctx->connection;
  const TokenSpan* unqualified = nullptr;
  const char* databaseName = nullptr;
  if (name2 && name2->text && name2->length > 0) {
    const int database = resolveQualifiedName(ctx, name1, name2, &unqualified);
    if (database < 0) return;
    databaseName = c->databases[database].name;
  } else {
    unqualified = name1;
  }
  char* name = copyTokenName(c, unqualified);
  if (!name) return;
  if (IndexDef* index = findIndex(c, name, databaseName)) {
    analyzeTable(ctx, index->table, index);
  } else if (TableDef* t = locateTable(ctx, false, name, databaseName)) {
    analyzeTable(ctx, t, nullptr);
  }
  dbFree(c, name);
}

}  // namespace

void analyzeStatement(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  Connection* c = ctx->connection;
  if (readSchema(ctx) != KORVEX_OK) return;
  const bool twoNames = name2 && name2->text && name2->length > 0;
  if (!name1) {
    for (int i = 0; i < c->databaseCount; i++) {
      if (i != 1) analyzeDatabase(ctx, i);
    }
  } else if (!twoNames) {
    char* name = copyTokenName(c, name1);
    if (!name) return;
    const int database = findDatabase(c, name);
    dbFree(c, name);
    if (database >= 0) {
      analyzeDatabase(ctx, database);
    } else {
      analyzeObject(ctx, name1, nullptr);
    }
  } else {
    analyzeObject(ctx, name1, name2);
  }
  if (Program* v = getProgram(ctx)) emitOp(v, op::Expire, 0);
}

}  // namespace korvex
