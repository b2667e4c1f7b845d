// CREATE [UNIQUE] INDEX and the indices of UNIQUE and PRIMARY KEY
// constraints.
//
// A constraint index belongs to the table being created: it is linked into
// the table's list at once (REPLACE indices after the others, so that
// constraint checks meet them last) and its tree and master-table row are
// made by the CREATE TABLE's program, behind a Noop that WITHOUT ROWID
// turns into a jump for the primary key. A CREATE INDEX statement makes
// the tree, fills it from the table through the sorter, writes the row and
// re-reads it; the IndexDef compiled here is only a template for that code.
#include <cstring>

#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_name.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "base/format.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "vm/program.h"

namespace korvex {

namespace {

inline bool hasText(const TokenSpan* t) { return t && t->text && t->length > 0; }

// An index of the table being created with the same key columns and
// collations (sort orders do not matter).
IndexDef* equivalentIndex(TableDef* t, const IndexDef* index) {
  for (IndexDef* other = t->indices; other; other = other->next) {
    if (other->keyColumnCount != index->keyColumnCount) continue;
    int k = 0;
    for (; k < other->keyColumnCount; k++) {
      if (other->columns[k] != index->columns[k]) break;
      const char* a = other->collations[k];
      const char* b = index->collations[k];
      if (a != b && compareNoCase(a, b) != 0) break;
    }
    if (k == other->keyColumnCount) return other;
  }
  return nullptr;
}

// Links an index into its table's list: REPLACE indices stay behind all
// others.
void linkIntoTable(TableDef* t, IndexDef* index) {
  if (index->onError != ActionReplace || !t->indices || t->indices->onError == ActionReplace) {
    index->next = t->indices;
    t->indices = index;
    return;
  }
  IndexDef* before = t->indices;
  while (before->next && before->next->onError != ActionReplace) before = before->next;
  index->next = before->next;
  before->next = index;
}

// The collation a known name stands for, or reports it missing.
bool collationExists(CompileContext* ctx, const char* name) {
  Connection* c = ctx->connection;
  if (c->initBusy) return true;
  if (compareNoCase(name, "BINARY") == 0) return true;
  return getCollation(ctx, name) != nullptr;
}

}  // namespace

IndexDef* createIndexDef(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                         FromList* table, ExprNodeList* columns, int onError,
                         const TokenSpan* start, ExprNode* where, int sortOrder,
                         bool ifNotExists, bool isPrimaryKey) {
  Connection* c = ctx->connection;
  IndexDef* result = nullptr;
  IndexDef* index = nullptr;
  char* indexName = nullptr;
  TableDef* t = nullptr;
  TableDef* held = nullptr;  // a reference taken by the lookup of CREATE INDEX
  IndexDef* pk = nullptr;
  const TokenSpan* name = nullptr;
  int database = 0;
  DatabaseSlot* slot = nullptr;
  int extra = 0;
  int extraColumns = 0;
  char* extraSpace = nullptr;
  int formatMask = 0;

  if (c->mallocFailed || ctx->errorCount > 0) goto done;
  if (readSchema(ctx) != KORVEX_OK) goto done;

  if (table) {
    database = resolveQualifiedName(ctx, name1, name2, &name);
    if (database < 0) goto done;
    FromItem& item = table->items[0];
    if (!c->initBusy) {
      // An unqualified index on a temporary table is temporary.
      TableDef* found = findTable(c, item.tableName, item.databaseName);
      if (!hasText(name2) && found && found->schema == c->databases[1].schema) database = 1;
    }
    DatabaseBinding binding;
    initDatabaseBinding(&binding, ctx, database, "index", name);
    if (!bindFromList(&binding, table)) goto done;
    // The binding tied the reference to the index's database (a temporary
    // index's table may be found anywhere, and must then be temporary).
    t = locateTable(ctx, false, item.tableName, itemDatabaseName(c, item));
    if (!t) goto done;
    held = t;
    t->refCount++;
    if (database == 1 && c->databases[1].schema != t->schema) {
      compileError(ctx, "cannot create a TEMP index on non-TEMP table \"%s\"", t->name);
      goto done;
    }
    if (!tableHasRowidStorage(t)) pk = primaryKeyIndex(t);
  } else {
    t = ctx->newTable;
    if (!t) goto done;
    database = databaseOfSchema(c, t->schema);
  }
  slot = &c->databases[database];

  if (compareNoCaseN(t->name, "korvex_", 7) == 0 && !c->initBusy &&
      compareNoCaseN(t->name + 7, "altertab_", 9) != 0) {
    compileError(ctx, "table %s may not be indexed", t->name);
    goto done;
  }
  if (t->select) {
    compileError(ctx, "views may not be indexed");
    goto done;
  }
  if (isVirtualTable(t)) {
    compileError(ctx, "virtual tables may not be indexed");
    goto done;
  }

  if (name) {
    indexName = copyTokenName(c, name);
    if (!indexName) goto done;
    if (rejectReservedName(ctx, indexName)) goto done;
    if (!c->initBusy && findTable(c, indexName, nullptr)) {
      compileError(ctx, "there is already a table named %s", indexName);
      goto done;
    }
    if (findIndex(c, indexName, slot->name)) {
      if (ifNotExists) {
        verifySchema(ctx, database);
      } else {
        compileError(ctx, "index %s already exists", indexName);
      }
      goto done;
    }
  } else {
    int n = 1;
    for (IndexDef* other = t->indices; other; other = other->next) n++;
    indexName = formatForConnection(c, "korvex_autoindex_%s_%d", t->name, n);
    if (!indexName) goto done;
  }

  {
    const char* databaseName = slot->name;
    if (authorizeAction(ctx, KORVEX_INSERT, masterTableName(database), nullptr, databaseName) !=
        KORVEX_OK) {
      goto done;
    }
    const int action = database == 1 ? KORVEX_CREATE_TEMP_INDEX : KORVEX_CREATE_INDEX;
    if (authorizeAction(ctx, action, indexName, t->name, databaseName) != KORVEX_OK) goto done;
  }

  // A column constraint indexes its own column.
  if (!columns) {
    if (t->columnCount == 0) goto done;
    columns = listAppend(ctx, nullptr, nullptr);
    if (!columns) goto done;
    columns->items[0].name = dbStrDup(c, t->columns[t->columnCount - 1].name);
    columns->items[0].sortOrder = uint8_t(sortOrder);
    if (!columns->items[0].name) goto done;
  }

  for (int i = 0; i < columns->count; i++) {
    if (const ExprNode* collate = columns->items[i].expr) {
      extra += int(std::strlen(collate->token ? collate->token : "")) + 1;
    }
  }
  extraColumns = pk ? pk->keyColumnCount : 1;
  index = allocateIndex(c, columns->count + extraColumns, indexName, extra, &extraSpace);
  if (!index) goto done;
  index->table = t;
  index->onError = uint8_t(onError);
  index->uniqueNotNull = onError != 0;
  index->kind = name ? INDEX_CREATED : INDEX_UNIQUE;
  index->schema = slot->schema;
  index->keyColumnCount = uint16_t(columns->count);
  index->codeStart = -1;
  if (where) {
    // Kept resolved (full-size nodes): index maintenance codes it as is.
    if (resolveSelfReference(ctx, t, SCOPE_PART_INDEX, where, nullptr)) goto done;
    index->partialWhere = where;
    where = nullptr;
  }

  // Descending keys exist from file format 4 on; older files keep every
  // column ascending.
  formatMask = slot->schema->fileFormat >= 4 ? 1 : 0;
  {
    int i = 0;
    for (; i < columns->count; i++) {
      const ExprListItem& item = columns->items[i];
      int j = 0;
      for (; j < t->columnCount; j++) {
        if (item.name && compareNoCase(item.name, t->columns[j].name) == 0) break;
      }
      if (j >= t->columnCount) {
        compileError(ctx, "table %s has no column named %s", t->name, item.name ? item.name : "");
        ctx->checkSchema = true;
        goto done;
      }
      index->columns[i] = int16_t(j);
      const char* collation;
      if (item.expr) {
        const char* written = item.expr->token ? item.expr->token : "";
        const size_t n = std::strlen(written) + 1;
        std::memcpy(extraSpace, written, n);
        collation = extraSpace;
        extraSpace += n;
      } else {
        collation = t->columns[j].collation ? t->columns[j].collation : "BINARY";
      }
      if (!collationExists(ctx, collation)) goto done;
      index->collations[i] = collation;
      index->sortOrders[i] = uint8_t(item.sortOrder & formatMask);
      if (t->columns[j].notNull == 0) index->uniqueNotNull = 0;
    }
    // What follows the key: the row id, or the primary-key columns the key
    // does not already hold.
    if (pk) {
      for (int j = 0; j < pk->keyColumnCount; j++) {
        const int x = pk->columns[j];
        bool present = false;
        for (int k = 0; k < index->keyColumnCount; k++) present = present || index->columns[k] == x;
        if (present) {
          index->columnCount--;
        } else {
          index->columns[i] = int16_t(x);
          index->collations[i] = pk->collations[j];
          index->sortOrders[i] = pk->sortOrders[j];
          i++;
        }
      }
    } else {
      index->columns[i] = -1;
      index->collations[i] = "BINARY";
    }
  }
  defaultIndexEstimates(index);
  if (!ctx->newTable) estimateIndexWidth(index);

  if (t == ctx->newTable) {
    // Two constraints over the same columns make one index.
    if (IndexDef* existing = equivalentIndex(t, index)) {
      if (existing->onError != index->onError) {
        if (existing->onError != ActionDefault && index->onError != ActionDefault) {
          compileError(ctx, "conflicting ON CONFLICT clauses specified");
        }
        if (existing->onError == ActionDefault) existing->onError = index->onError;
      }
      // A primary key that repeats a UNIQUE constraint takes its index.
      if (isPrimaryKey && ctx->errorCount == 0) result = existing;
      goto done;
    }
  }

  if (c->initBusy) {
    if (hashInsert(&index->schema->indices, index->name, index) == index) {
      noteMemoryFailure(c);
      goto done;
    }
    c->internalChanges = true;
    if (table) index->root = c->initRoot;
  } else if (ctx->errorCount == 0 && (tableHasRowidStorage(t) || table)) {
    Program* v = getProgram(ctx);
    if (!v) goto done;
    if (!table) index->codeStart = emitOp(v, op::Noop);
    const int root = newRegister(ctx);
    markWriteIntent(ctx, true, database);
    emitOp(v, op::CreateIndex, database, root);
    char* text = nullptr;
    if (start) {
      // From the index name to the last token read, without a final ";".
      int64_t n = ctx->lastToken.text + ctx->lastToken.length - name->text;
      if (n > 0 && name->text[n - 1] == ';') n--;
      text = formatForConnection(c, "CREATE%s INDEX %.*s", onError ? " UNIQUE" : "", int(n),
                                 name->text);
      if (!text) goto done;
    }
    openMasterCursor(ctx, database);
    codeMasterRowInsert(ctx, database, "index", index->name, t->name, root, text);
    emitOp(v, op::Close, 0);
    dbFree(c, text);
    if (table) {
      rebuildIndexCode(ctx, index, root);
      bumpSchemaCookie(ctx, database);
      emitSchemaReload(ctx, database,
                       formatForConnection(c, "name='%q' AND type='index'", index->name));
      emitOp(v, op::Expire, 0);
    } else {
      setP2(v, index->codeStart, currentAddress(v));
    }
  }

  if (c->initBusy || !table) {
    linkIntoTable(t, index);
    result = index;
    index = nullptr;
  }

done:
  freeIndex(c, index);
  freeExpr(c, where);
  freeList(c, columns);
  freeFromList(c, table);
  dbFree(c, indexName);
  releaseTable(c, held);
  return result;
}

void createIndex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                 FromList* table, ExprNodeList* columns, int onError, const TokenSpan* start,
                 ExprNode* where, int sortOrder, bool ifNotExists) {
  createIndexDef(ctx, name1, name2, table, columns, onError, start, where, sortOrder, ifNotExists,
                 false);
}

}  // namespace korvex
