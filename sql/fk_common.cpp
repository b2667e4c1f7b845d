// Foreign keys, the questions the statements ask before they code a change:
// which keys refer to a table, whether a change needs foreign-key code at
// all, and which OLD columns that code reads.
#include "base/ctype.h"
#include "compiler/compile_context.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/fk_internal.h"
#include "sql/foreign_key.h"
#include "sql/schema.h"
#include "sql/trigger_calls.h"

namespace korvex {

bool fkChildIsModified(const TableDef* t, const ForeignKeyDef* fk, const int* columnMap,
                       bool keyChanged) {
  for (int i = 0; i < fk->columnCount; i++) {
    const int column = fk->columns[i].childColumn;
    if (columnMap[column] >= 0) return true;
    if (column == t->integerKey && keyChanged) return true;
  }
  return false;
}

bool fkParentIsModified(const TableDef* t, const ForeignKeyDef* fk, const int* columnMap,
                        bool keyChanged) {
  for (int i = 0; i < fk->columnCount; i++) {
    const char* key = fk->columns[i].parentColumn;
    for (int column = 0; column < t->columnCount; column++) {
      if (columnMap[column] < 0 && !(column == t->integerKey && keyChanged)) continue;
      const ColumnDef& def = t->columns[column];
      if (key ? compareNoCase(def.name, key) == 0 : (def.flags & COLUMN_PRIMARY_KEY) != 0) {
        return true;
      }
    }
  }
  return false;
}

bool fkLocateParentKey(CompileContext* ctx, TableDef* parent, ForeignKeyDef* fk,
                       IndexDef** index, int** columnMap) {
  Connection* c = ctx->connection;
  if (ctx->disableTriggers) c->suppressErrors++;
  const bool found = fkLocateIndex(ctx, parent, fk, index, columnMap);
  if (ctx->disableTriggers) c->suppressErrors--;
  return found;
}

bool fkRequired(CompileContext* ctx, TableDef* t, const int* columnMap, bool keyChanged) {
  if (!(ctx->connection->optionFlags & OPT_FOREIGN_KEYS)) return false;
  if (!columnMap) return t->foreignKeys != nullptr || fkParentsOf(t) != nullptr;
  for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild) {
    if (fkChildIsModified(t, fk, columnMap, keyChanged)) return true;
  }
  for (ForeignKeyDef* fk = fkParentsOf(t); fk; fk = fk->nextOfParent) {
    if (fkParentIsModified(t, fk, columnMap, keyChanged)) return true;
  }
  return false;
}

uint32_t fkOldMask(CompileContext* ctx, TableDef* t) {
  if (!(ctx->connection->optionFlags & OPT_FOREIGN_KEYS)) return 0;
  uint32_t mask = 0;
  for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild) {
    for (int i = 0; i < fk->columnCount; i++) mask |= columnBit(fk->columns[i].childColumn);
  }
  for (ForeignKeyDef* fk = fkParentsOf(t); fk; fk = fk->nextOfParent) {
    IndexDef* index = nullptr;
    if (!fkLocateParentKey(ctx, t, fk, &index, nullptr) || !index) continue;
    for (int i = 0; i < index->keyColumnCount; i++) mask |= columnBit(index->columns[i]);
  }
  return mask;
}

}  // namespace korvex
