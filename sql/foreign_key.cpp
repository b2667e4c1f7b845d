// Foreign-key clauses of CREATE TABLE: the ForeignKeyDef of the table being
// defined, entered in its catalogue's hash by parent table name so that
// changes to the parent find every child. Enforcement is generated from
// these records by the data-changing statements.
#include <cstring>

#include "compiler/compile_context.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_name.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "sql/foreign_key.h"
#include "sql/schema.h"

namespace korvex {

void createForeignKey(CompileContext* ctx, ExprNodeList* fromColumns, const TokenSpan* parent,
                      ExprNodeList* toColumns, int actions) {
  Connection* c = ctx->connection;
  TableDef* t = ctx->newTable;
  ForeignKeyDef* fk = nullptr;
  char* parentName = nullptr;
  int count = 0;
  int64_t size = 0;
  char* z = nullptr;
  if (!t || t->columnCount == 0) goto done;
  if (!fromColumns) {
    if (toColumns && toColumns->count != 1) {
      compileError(ctx, "foreign key on %s should reference only one column of table %T",
                   t->columns[t->columnCount - 1].name, parent);
      goto done;
    }
    count = 1;
  } else if (toColumns && toColumns->count != fromColumns->count) {
    compileError(ctx,
                 "number of columns in foreign key does not match the number of columns in the "
                 "referenced table");
    goto done;
  } else {
    count = fromColumns->count;
  }
  parentName = copyTokenName(c, parent);
  if (!parentName) goto done;
  // One block: the record, its column pairs, the parent's name and the
  // parent column names.
  size = int64_t(sizeof(ForeignKeyDef)) + int64_t(count - 1) * int64_t(sizeof(ForeignKeyColumn)) +
         int64_t(std::strlen(parentName)) + 1;
  if (toColumns) {
    for (int i = 0; i < toColumns->count; i++) {
      size += int64_t(std::strlen(toColumns->items[i].name ? toColumns->items[i].name : "")) + 1;
    }
  }
  fk = static_cast<ForeignKeyDef*>(dbAllocZero(c, size));
  if (!fk) goto done;
  fk->child = t;
  z = reinterpret_cast<char*>(&fk->columns[count]);
  fk->parentTable = z;
  std::memcpy(z, parentName, std::strlen(parentName) + 1);
  z += std::strlen(parentName) + 1;
  fk->columnCount = count;
  if (!fromColumns) {
    fk->columns[0].childColumn = int16_t(t->columnCount - 1);
  } else {
    for (int i = 0; i < count; i++) {
      const char* name = fromColumns->items[i].name;
      int j = 0;
      while (j < t->columnCount && !(name && compareNoCase(t->columns[j].name, name) == 0)) j++;
      if (j >= t->columnCount) {
        compileError(ctx, "unknown column \"%s\" in foreign key definition", name ? name : "");
        goto done;
      }
      fk->columns[i].childColumn = int16_t(j);
    }
  }
  if (toColumns) {
    for (int i = 0; i < count; i++) {
      const char* name = toColumns->items[i].name ? toColumns->items[i].name : "";
      const size_t n = std::strlen(name) + 1;
      std::memcpy(z, name, n);
      fk->columns[i].parentColumn = z;
      z += n;
    }
  }
  fk->onDelete = uint8_t(actions & 0xff);
  fk->onUpdate = uint8_t((actions >> 8) & 0xff);
  {
    // The newest foreign key heads the chain of its parent's name.
    auto* next = static_cast<ForeignKeyDef*>(hashInsert(&t->schema->foreignKeys, fk->parentTable, fk));
    if (next == fk) {
      noteMemoryFailure(c);
      goto done;
    }
    if (next) {
      fk->nextOfParent = next;
      next->previousOfParent = fk;
    }
  }
  fk->nextOfChild = t->foreignKeys;
  t->foreignKeys = fk;
  fk = nullptr;
done:
  dbFree(c, fk);
  dbFree(c, parentName);
  freeList(c, fromColumns);
  freeList(c, toColumns);
}

void deferForeignKey(CompileContext* ctx, bool deferred) {
  TableDef* t = ctx->newTable;
  if (t && t->foreignKeys) t->foreignKeys->deferred = deferred ? 1 : 0;
}

bool fkLocateIndex(CompileContext* ctx, TableDef* parent, ForeignKeyDef* fk, IndexDef** index,
                   int** columnMap) {
  Connection* c = ctx->connection;
  const int n = fk->columnCount;
  const char* firstKey = fk->columns[0].parentColumn;
  *index = nullptr;
  if (columnMap) *columnMap = nullptr;
  if (n == 1 && parent->integerKey >= 0 &&
      (!firstKey || compareNoCase(parent->columns[parent->integerKey].name, firstKey) == 0)) {
    return true;
  }
  int* map = nullptr;
  if (n > 1 && columnMap) {
    map = static_cast<int*>(dbAlloc(c, int64_t(n) * int64_t(sizeof(int))));
    if (!map) return false;
  }
  for (IndexDef* candidate = parent->indices; candidate; candidate = candidate->next) {
    // Only a unique index over every row can hold each parent key once.
    if (candidate->keyColumnCount != n || candidate->onError == 0 || candidate->partialWhere) {
      continue;
    }
    bool matches = true;
    if (!firstKey) {
      matches = isPrimaryKeyIndex(candidate);
      for (int i = 0; matches && i < n; i++) {
        if (map) map[i] = fk->columns[i].childColumn;
      }
    } else {
      for (int i = 0; matches && i < n; i++) {
        const int column = candidate->columns[i];
        if (column < 0) {
          matches = false;
          break;
        }
        const ColumnDef& parentColumn = parent->columns[column];
        const char* collation = parentColumn.collation ? parentColumn.collation : "BINARY";
        if (compareNoCase(candidate->collations[i], collation) != 0) {
          matches = false;
          break;
        }
        int j = 0;
        while (j < n && !(fk->columns[j].parentColumn &&
                          compareNoCase(fk->columns[j].parentColumn, parentColumn.name) == 0)) {
          j++;
        }
        if (j == n) {
          matches = false;
        } else if (map) {
          map[i] = fk->columns[j].childColumn;
        }
      }
    }
    if (matches) {
      *index = candidate;
      if (columnMap) *columnMap = map;
      return true;
    }
  }
  dbFree(c, map);
  compileError(ctx, "foreign key mismatch - \"%w\" referencing \"%w\"", fk->child->name,
               fk->parentTable);
  return false;
}

}  // namespace korvex
