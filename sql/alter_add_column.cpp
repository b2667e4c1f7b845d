// ALTER TABLE ... ADD COLUMN: the column definition is parsed by the
// CREATE TABLE column steps into a scratch copy of the table; when it
// passes the checks its text is spliced into the stored CREATE TABLE text
// after the last column definition, and the table is read again. Rows
// stored before the column existed read its default (Column's P4), which
// is why only constant defaults are accepted.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/schema_access.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/alter_table.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "vm/value.h"

namespace korvex {

namespace {

constexpr const char* kScratchPrefix = "korvex_altertab_";
constexpr int kScratchPrefixLength = 16;

// The refusals every form of ALTER TABLE shares with ADD COLUMN's own.
bool mayAddColumn(CompileContext* ctx, TableDef* t) {
  if (isVirtualTable(t)) {
    compileError(ctx, "virtual tables may not be altered");
    return false;
  }
  if (t->select) {
    compileError(ctx, "Cannot add a column to a view");
    return false;
  }
  if (compareNoCaseN(t->name, "korvex_", 7) == 0) {
    compileError(ctx, "table %s may not be altered", t->name);
    return false;
  }
  return true;
}

// A copy of t with its column names (types, collations and defaults left
// out) that the new column's definition is parsed into.
TableDef* scratchCopy(Connection* c, TableDef* t) {
  auto* copy = static_cast<TableDef*>(dbAllocZero(c, sizeof(TableDef)));
  if (!copy) return nullptr;
  copy->refCount = 1;
  copy->integerKey = -1;
  copy->schema = t->schema;
  copy->addColumnOffset = t->addColumnOffset;
  copy->rowEstimate = t->rowEstimate;
  copy->name = formatForConnection(c, "%s%s", kScratchPrefix, t->name);
  const int capacity = (t->columnCount + 7) / 8 * 8;
  copy->columns = static_cast<ColumnDef*>(dbAllocZero(c, int64_t(capacity) * int64_t(sizeof(ColumnDef))));
  if (!copy->name || !copy->columns) {
    releaseTable(c, copy);
    return nullptr;
  }
  for (int i = 0; i < t->columnCount; i++) {
    ColumnDef& column = copy->columns[i];
    column = t->columns[i];
    column.type = nullptr;
    column.collation = nullptr;
    column.defaultValue = nullptr;
    column.defaultText = nullptr;
    column.name = dbStrDup(c, t->columns[i].name);
    copy->columnCount = int16_t(i + 1);
    if (!column.name) {
      releaseTable(c, copy);
      return nullptr;
    }
  }
  return copy;
}

// Whether the default is a constant value (what old rows can read). Out of
// memory marks the connection.
bool isConstantDefault(Connection* c, const ExprNode* value) {
  Value v;
  v.init(c);
  const bool constant = literalDefaultValue(c, value, &v);
  v.releaseFull();
  return constant;
}

// Emits raising the schema file format of database d to at least format.
void requireFileFormat(CompileContext* ctx, int database, int format) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int stored = allocTemp(ctx);
  const int wanted = allocTemp(ctx);
  emitOp(v, op::ReadCookie, database, stored, META_FILE_FORMAT);
  emitOp(v, op::Integer, format, wanted);
  const int ge = emitOp(v, op::Ge, wanted, 0, stored);
  setP5(v, ge, CMP_NULL_EQ | CMP_JUMP_IF_NULL);
  emitOp(v, op::SetCookie, database, META_FILE_FORMAT, wanted);
  jumpHere(v, ge);
  releaseTemp(ctx, wanted);
  releaseTemp(ctx, stored);
}

// The stored CREATE TABLE text gets ", <definition>" at character offset.
void spliceDefinition(CompileContext* ctx, int database, TableDef* t, const char* definition) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  const FunctionDef* substr2 = builtinFunction(ctx, "substr", 2);
  const FunctionDef* substr3 = builtinFunction(ctx, "substr", 3);
  char* inserted = formatForConnection(c, ", %s", definition);
  if (!v || !substr2 || !substr3 || !inserted) {
    dbFree(c, inserted);
    return;
  }
  const int offset = t->addColumnOffset;
  openMasterCursor(ctx, database);
  const int field = newRegister(ctx);
  codeRewriteRows(
      ctx, 0, kMasterRowColumns, kMasterRowAffinity,
      [&](int skip) {
        emitOp(v, op::Column, 0, 0, field);
        codeJumpUnlessText(ctx, field, "table", skip, false);
        emitOp(v, op::Column, 0, 1, field);
        codeJumpUnlessText(ctx, field, t->name, skip, false);
      },
      [&](int base) {
        const int sql = base + 4;
        const int args = newRegisters(ctx, 3);
        const int head = newRegister(ctx);
        const int tail = newRegister(ctx);
        emitOp(v, op::SCopy, sql, args);
        emitOp(v, op::Integer, 1, args + 1);
        emitOp(v, op::Integer, offset, args + 2);
        codeBuiltinCall(ctx, substr3, args, 3, head);
        emitOp(v, op::Integer, offset + 1, args + 1);
        codeBuiltinCall(ctx, substr2, args, 2, tail);
        emitOp4(v, op::String8, 0, args, 0, inserted, 0);
        emitOp(v, op::Concat, args, head, head);  // head || ', ' || definition
        emitOp(v, op::Concat, tail, head, sql);   // ... || tail
      });
  emitOp(v, op::Close, 0);
  dbFree(c, inserted);
}

void finishChecked(CompileContext* ctx, TableDef* scratch, const TokenSpan* definitionToken) {
  Connection* c = ctx->connection;
  const int database = databaseOfSchema(c, scratch->schema);
  const char* databaseName = c->databases[database].name;
  TableDef* t = findTable(c, scratch->name + kScratchPrefixLength, databaseName);
  if (!t || scratch->columnCount < 1) return;
  const ColumnDef& column = scratch->columns[scratch->columnCount - 1];
  const ExprNode* value = column.defaultValue;
  if (value && value->kind == NODE_NULL) value = nullptr;

  if (authorizeAction(ctx, KORVEX_ALTER_TABLE, databaseName, t->name, nullptr) != KORVEX_OK) {
    return;
  }
  if (column.flags & COLUMN_PRIMARY_KEY) {
    compileError(ctx, "Cannot add a PRIMARY KEY column");
    return;
  }
  if (scratch->indices) {
    compileError(ctx, "Cannot add a UNIQUE column");
    return;
  }
  if ((c->optionFlags & OPT_FOREIGN_KEYS) && scratch->foreignKeys && value) {
    compileError(ctx, "Cannot add a REFERENCES column with non-NULL default value");
    return;
  }
  if (column.notNull && !value) {
    compileError(ctx, "Cannot add a NOT NULL column with default value NULL");
    return;
  }
  if (value && !isConstantDefault(c, value)) {
    if (!c->mallocFailed) compileError(ctx, "Cannot add a column with non-constant default");
    return;
  }

  // The definition as written, without a trailing ";" or white space.
  int64_t n = definitionToken->length;
  const char* z = definitionToken->text;
  while (n > 0 && (z[n - 1] == ';' || isSpace(uint8_t(z[n - 1])))) n--;
  char* definition = dbStrNDup(c, z, n);
  if (!definition) return;
  spliceDefinition(ctx, database, t, definition);
  dbFree(c, definition);
  requireFileFormat(ctx, database, value ? 3 : 2);
  reparseTable(ctx, t, t->name);
}

}  // namespace

void beginAddColumn(CompileContext* ctx, FromList* table) {
  Connection* c = ctx->connection;
  if (c->mallocFailed || !table || table->count < 1) {
    freeFromList(c, table);
    return;
  }
  const FromItem& item = table->items[0];
  TableDef* t = locateTable(ctx, false, item.tableName, item.databaseName);
  if (t && mayAddColumn(ctx, t)) {
    TableDef* scratch = scratchCopy(c, t);
    if (scratch && getProgram(ctx)) {
      ctx->newTable = scratch;
      const int database = databaseOfSchema(c, t->schema);
      markWriteIntent(ctx, true, database);
      bumpSchemaCookie(ctx, database);
    } else if (scratch) {
      releaseTable(c, scratch);
    }
  }
  freeFromList(c, table);
}

void finishAddColumn(CompileContext* ctx, const TokenSpan* definition) {
  Connection* c = ctx->connection;
  TableDef* scratch = ctx->newTable;
  if (!scratch || ctx->errorCount || c->mallocFailed ||
      std::strncmp(scratch->name, kScratchPrefix, kScratchPrefixLength) != 0) {
    return;  // what is left in newTable is released with the statement
  }
  finishChecked(ctx, scratch, definition);
  ctx->newTable = nullptr;
  releaseTable(c, scratch);
}

}  // namespace korvex
