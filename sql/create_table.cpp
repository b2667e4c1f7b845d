// CREATE TABLE: startTable, the column and constraint steps, endTable.
//
// startTable makes the TableDef that the following steps fill in (the
// compile context's newTable); outside schema loading it also emits the
// prologue: the file format and encoding of an empty database, the new
// tree, and the reservation of the table's master-table row, which
// endTable fills in once the stored text is known. Reserving the row first
// keeps the table's row ahead of the rows of its constraint indices, so a
// schema load meets the table before them.
#include <cstring>

#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/select_dest.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_name.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "base/format.h"
#include "base/utf.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "storage/btree.h"
#include "storage/pager.h"
#include "vm/program.h"

namespace korvex {

namespace {

inline bool hasText(const TokenSpan* t) { return t && t->text && t->length > 0; }

ColumnDef* lastColumn(CompileContext* ctx) {
  TableDef* t = ctx->newTable;
  return t && t->columnCount > 0 ? &t->columns[t->columnCount - 1] : nullptr;
}

// The stored text of a sequence table; AUTOINCREMENT creates it on first use.
constexpr const char* kSequenceTableText = "CREATE TABLE korvex_sequence(name,seq)";

// Emits the creation of database d's sequence table: its tree, its
// master-table row and its reload.
void codeCreateSequenceTable(CompileContext* ctx, int database) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int root = newRegister(ctx);
  emitOp(v, op::CreateTable, database, root);
  openMasterCursor(ctx, database);
  codeMasterRowInsert(ctx, database, "table", kSequenceName, kSequenceName, root,
                      kSequenceTableText);
  emitOp(v, op::Close, 0);
  emitSchemaReload(ctx, database,
                   formatForConnection(ctx->connection, "tbl_name='%q' AND type!='trigger'",
                                       kSequenceName));
}

// Whether the database being written is read-only (its CHECKs are never
// needed then).
bool databaseIsReadOnly(Connection* c, int database) {
  BtreeFile* tree = c->databases[database].btree;
  return tree && pagerIsReadOnly(btreePager(tree));
}

}  // namespace

void startTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, bool isTemp,
                bool isView, bool isVirtual, bool ifNotExists) {
  Connection* c = ctx->connection;
  const TokenSpan* name = nullptr;
  int database = resolveQualifiedName(ctx, name1, name2, &name);
  if (database < 0) return;
  if (isTemp && hasText(name2) && database != 1) {
    compileError(ctx, "temporary table name must be unqualified");
    return;
  }
  if (isTemp) database = 1;
  ctx->newTableName = *name;
  ctx->primaryKeyPlaceholder = -1;
  ctx->createTableAddress = -1;
  char* tableName = copyTokenName(c, name);
  if (!tableName) return;
  if (rejectReservedName(ctx, tableName)) {
    dbFree(c, tableName);
    return;
  }
  // The rows of the temporary master table are temporary tables.
  if (c->initBusy && c->initDatabase == 1) isTemp = true;
  const char* databaseName = c->databases[database].name;
  if (authorizeAction(ctx, KORVEX_INSERT, masterTableName(isTemp ? 1 : database), nullptr,
                      databaseName) != KORVEX_OK) {
    dbFree(c, tableName);
    return;
  }
  if (!isVirtual) {
    const int action = isView ? (isTemp ? KORVEX_CREATE_TEMP_VIEW : KORVEX_CREATE_VIEW)
                              : (isTemp ? KORVEX_CREATE_TEMP_TABLE : KORVEX_CREATE_TABLE);
    if (authorizeAction(ctx, action, tableName, nullptr, databaseName) != KORVEX_OK) {
      dbFree(c, tableName);
      return;
    }
  }
  if (readSchema(ctx) != KORVEX_OK) {
    dbFree(c, tableName);
    return;
  }
  if (findTable(c, tableName, databaseName)) {
    if (ifNotExists) {
      verifySchema(ctx, database);
    } else {
      compileError(ctx, "table %T already exists", name);
    }
    dbFree(c, tableName);
    return;
  }
  if (findIndex(c, tableName, databaseName)) {
    compileError(ctx, "there is already an index named %s", tableName);
    dbFree(c, tableName);
    return;
  }

  auto* t = static_cast<TableDef*>(dbAllocZero(c, sizeof(TableDef)));
  if (!t) {
    dbFree(c, tableName);
    ctx->resultCode = KORVEX_NOMEM;
    ctx->errorCount++;
    return;
  }
  t->name = tableName;
  t->integerKey = -1;
  t->schema = c->databases[database].schema;
  t->refCount = 1;
  t->rowEstimate = 200;
  if (!ctx->nested && std::strcmp(tableName, kSequenceName) == 0) t->schema->sequenceTable = t;
  ctx->newTable = t;
  if (c->initBusy) return;

  // The prologue.
  Program* v = getProgram(ctx);
  if (!v) return;
  markWriteIntent(ctx, false, database);
  const int rowid = ctx->newTableRowidRegister = newRegister(ctx);
  const int root = ctx->newTableRootRegister = newRegister(ctx);
  const int scratch = ctx->newTableScratchRegister = newRegister(ctx);
  // An empty database gets its file format and text encoding now.
  emitOp(v, op::ReadCookie, database, scratch, META_FILE_FORMAT);
  const int formatKnown = emitOp(v, op::If, scratch);
  const int format = (c->optionFlags & OPT_LEGACY_FILE_FORMAT) ? 1 : kMaxFileFormat;
  emitOp(v, op::Integer, format, scratch);
  emitOp(v, op::SetCookie, database, META_FILE_FORMAT, scratch);
  emitOp(v, op::Integer, c->encoding, scratch);
  emitOp(v, op::SetCookie, database, META_TEXT_ENCODING, scratch);
  jumpHere(v, formatKnown);
  if (isView || isVirtual) {
    emitOp(v, op::Integer, 0, root);
  } else {
    ctx->createTableAddress = emitOp(v, op::CreateTable, database, root);
  }
  openMasterCursor(ctx, database);
  emitOp(v, op::NewRowid, 0, rowid);
  emitOp(v, op::Null, 0, scratch);
  emitOp(v, op::Insert, 0, scratch, rowid);
  setP5(v, -1, 0x08);  // the new row goes at the end
  emitOp(v, op::Close, 0);
}

void addColumn(CompileContext* ctx, const TokenSpan* name) {
  Connection* c = ctx->connection;
  TableDef* t = ctx->newTable;
  if (!t) return;
  if (t->columnCount + 1 > c->limits[LIMIT_COLUMN]) {
    compileError(ctx, "too many columns on %s", t->name);
    return;
  }
  char* columnName = copyTokenName(c, name);
  if (!columnName) return;
  for (int i = 0; i < t->columnCount; i++) {
    if (compareNoCase(columnName, t->columns[i].name) == 0) {
      compileError(ctx, "duplicate column name: %s", columnName);
      dbFree(c, columnName);
      return;
    }
  }
  if ((t->columnCount & 7) == 0) {
    auto* grown = static_cast<ColumnDef*>(
        dbReallocOrKeep(c, t->columns, int64_t(t->columnCount + 8) * int64_t(sizeof(ColumnDef))));
    if (!grown) {
      dbFree(c, columnName);
      return;
    }
    t->columns = grown;
  }
  ColumnDef& column = t->columns[t->columnCount];
  std::memset(&column, 0, sizeof column);
  column.name = columnName;
  // A column declared without a type stores what it is given.
  column.affinity = AFFINITY_BLOB;
  column.sizeEstimate = 1;
  t->columnCount++;
}

void addColumnType(CompileContext* ctx, const TokenSpan* type) {
  ColumnDef* column = lastColumn(ctx);
  if (!column) return;
  dbFree(ctx->connection, column->type);
  column->type = copyTokenName(ctx->connection, type);
  int size = 1;
  column->affinity = affinityOfType(column->type, &size);
  column->sizeEstimate = uint8_t(size);
}

void addNotNull(CompileContext* ctx, int onError) {
  if (ColumnDef* column = lastColumn(ctx)) column->notNull = uint8_t(onError);
}

void setColumnDefault(CompileContext* ctx, ExprSpan* value) {
  Connection* c = ctx->connection;
  if (ColumnDef* column = lastColumn(ctx)) {
    if (!isConstantOrFunction(value->expr, c->initBusy)) {
      compileError(ctx, "default value of column [%s] is not constant", column->name);
    } else {
      freeExpr(c, column->defaultValue);
      column->defaultValue = copyExpr(c, value->expr, true);
      dbFree(c, column->defaultText);
      column->defaultText = dbStrNDup(c, value->start, value->end - value->start);
    }
  }
  freeExpr(c, value->expr);
  value->expr = nullptr;
}

void addPrimaryKey(CompileContext* ctx, ExprNodeList* columns, int onError, bool autoincrement,
                   int sortOrder) {
  Connection* c = ctx->connection;
  TableDef* t = ctx->newTable;
  if (!t) {
    freeList(c, columns);
    return;
  }
  if (t->flags & TABLE_HAS_PRIMARY_KEY) {
    compileError(ctx, "table \"%s\" has more than one primary key", t->name);
    freeList(c, columns);
    return;
  }
  t->flags |= TABLE_HAS_PRIMARY_KEY;
  int keyColumn = -1;
  int count = 1;
  if (!columns) {
    keyColumn = t->columnCount - 1;
    if (keyColumn >= 0) t->columns[keyColumn].flags |= COLUMN_PRIMARY_KEY;
  } else {
    count = columns->count;
    for (int i = 0; i < count; i++) {
      for (int j = 0; j < t->columnCount; j++) {
        if (columns->items[i].name && compareNoCase(columns->items[i].name, t->columns[j].name) == 0) {
          t->columns[j].flags |= COLUMN_PRIMARY_KEY;
          keyColumn = j;
          break;
        }
      }
    }
  }
  const char* type = keyColumn >= 0 ? t->columns[keyColumn].type : nullptr;
  // Only a single column declared with exactly the word INTEGER, in
  // ascending order, becomes the row id itself.
  if (count == 1 && type && compareNoCase(type, "INTEGER") == 0 && sortOrder == 0) {
    t->integerKey = int16_t(keyColumn);
    t->keyConflict = uint8_t(onError);
    if (autoincrement) t->flags |= TABLE_AUTOINCREMENT;
    ctx->integerKeySortOrder = columns ? columns->items[0].sortOrder : 0;
    freeList(c, columns);
    return;
  }
  if (autoincrement) {
    compileError(ctx, "AUTOINCREMENT is only allowed on an INTEGER PRIMARY KEY");
    freeList(c, columns);
    return;
  }
  IndexDef* pk = createIndexDef(ctx, nullptr, nullptr, nullptr, columns, onError, nullptr, nullptr,
                                sortOrder, false, true);
  if (pk) {
    pk->kind = INDEX_PRIMARY_KEY;
    // The code that makes the key's own tree; WITHOUT ROWID skips it.
    ctx->primaryKeyPlaceholder = pk->codeStart;
  }
}

void setColumnCollation(CompileContext* ctx, const TokenSpan* name) {
  Connection* c = ctx->connection;
  TableDef* t = ctx->newTable;
  if (!t || t->columnCount == 0) return;
  const int i = t->columnCount - 1;
  char* collation = copyTokenName(c, name);
  if (!collation) return;
  // While a schema is read the collation may be registered later: a
  // placeholder stands in until then.
  const bool known = c->initBusy ? findCollation(c, c->encoding, collation, true) != nullptr
                                 : getCollation(ctx, collation) != nullptr;
  if (!known) {
    dbFree(c, collation);
    return;
  }
  dbFree(c, t->columns[i].collation);
  t->columns[i].collation = collation;
  // Indices made by this column's own constraints take it too.
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (index->columns[0] == i) index->collations[0] = collation;
  }
}

void addCheck(CompileContext* ctx, ExprNode* check) {
  Connection* c = ctx->connection;
  TableDef* t = ctx->newTable;
  // A read-only database never writes a row its CHECKs could refuse. (The
  // table's own database decides: a temporary table's CHECKs hold even
  // when main is read-only.)
  if (!t || databaseIsReadOnly(c, databaseOfSchema(c, t->schema))) {
    freeExpr(c, check);
    return;
  }
  t->checks = listAppend(ctx, t->checks, check);
  if (t->checks && ctx->constraintName.text) {
    listSetName(ctx, t->checks, &ctx->constraintName, true);
  }
}

void endTable(CompileContext* ctx, const TokenSpan* constraintStart, const TokenSpan* end,
              int options, SelectTree* select) {
  Connection* c = ctx->connection;
  TableDef* t = ctx->newTable;
  if ((!end && !select) || c->mallocFailed || !t) return;
  if (c->initBusy) t->root = c->initRoot;

  if (options & TABLE_OPTION_WITHOUT_ROWID) {
    if (t->flags & TABLE_AUTOINCREMENT) {
      compileError(ctx, "AUTOINCREMENT not allowed on WITHOUT ROWID tables");
      return;
    }
    if (!(t->flags & TABLE_HAS_PRIMARY_KEY)) {
      compileError(ctx, "PRIMARY KEY missing on table %s", t->name);
      return;
    }
    t->flags |= TABLE_WITHOUT_ROWID;
    makePrimaryKeyStorage(ctx, t);
  }
  const int database = databaseOfSchema(c, t->schema);
  if (t->checks) resolveSelfReference(ctx, t, SCOPE_IS_CHECK, nullptr, t->checks);
  estimateTableWidth(t);
  for (IndexDef* index = t->indices; index; index = index->next) estimateIndexWidth(index);
  if (ctx->errorCount > 0) return;

  if (!c->initBusy) {
    Program* v = getProgram(ctx);
    if (!v) return;
    emitOp(v, op::Close, 0);
    const bool isView = t->select != nullptr;
    char* text = nullptr;
    if (select) {
      // CREATE TABLE ... AS: the rows go straight into the new tree, and
      // the columns are those of the result.
      emitOp(v, op::OpenWrite, 1, ctx->newTableRootRegister, database);
      setP5(v, -1, 0x04);  // the root page is in a register
      if (ctx->cursorCount < 2) ctx->cursorCount = 2;
      SelectDest dest;
      initSelectDest(&dest, DEST_TABLE, 1);
      selectCode(ctx, select, &dest);
      emitOp(v, op::Close, 1);
      if (ctx->errorCount > 0) return;
      if (!setColumnsFromSelect(ctx, t, select)) return;
      text = createTableText(ctx, t);
    } else {
      // From the name to the end token; with table options to the last
      // token read.
      const TokenSpan* last = options ? &ctx->lastToken : end;
      int64_t n = last->text - ctx->newTableName.text;
      if (last->text[0] != ';') n += last->length;
      text = formatForConnection(c, "CREATE %s %.*s", isView ? "VIEW" : "TABLE", int(n),
                                 ctx->newTableName.text);
    }
    if (!text) return;
    openMasterCursor(ctx, database);
    codeMasterRowWrite(ctx, database, ctx->newTableRowidRegister, isView ? "view" : "table", t->name,
                       t->name, ctx->newTableRootRegister, text);
    emitOp(v, op::Close, 0);
    dbFree(c, text);
    bumpSchemaCookie(ctx, database);
    if ((t->flags & TABLE_AUTOINCREMENT) && !c->databases[database].schema->sequenceTable) {
      codeCreateSequenceTable(ctx, database);
    }
    emitSchemaReload(ctx, database, formatForConnection(c, "tbl_name='%q' AND type!='trigger'", t->name));
    return;
  }

  // Schema loading: the table joins its catalogue.
  SchemaCatalog* s = t->schema;
  if (hashInsert(&s->tables, t->name, t) == t) {
    noteMemoryFailure(c);
    return;
  }
  ctx->newTable = nullptr;
  c->internalChanges = true;
  if (!t->select && end) {
    // ALTER TABLE ADD COLUMN inserts its text where the constraints (or
    // the closing parenthesis) begin: 13 characters of "CREATE TABLE "
    // plus the characters from the name there.
    const TokenSpan* at = constraintStart && constraintStart->text ? constraintStart : end;
    const int bytes = int(at->text - ctx->newTableName.text);
    t->addColumnOffset = 13 + utf8CharCount(ctx->newTableName.text, bytes);
  }
}

}  // namespace korvex
