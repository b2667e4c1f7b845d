// The catalogue's records: allocation, the derived facts built on demand
// (affinity strings, key descriptions, estimates) and release.
#include <cstring>

#include "compiler/compile_context.h"
#include "compiler/log_count.h"
#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "compiler/trigger_steps.h"
#include "base/allocator.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "vm/key.h"
#include "vm/value.h"

namespace korvex {

// Creates, fills in and tears down the in-memory description of one database: a catalogue whose
// four name hashes reach its tables, indices, triggers and foreign keys. Ownership mostly runs
// through the table: releaseTable drops one reference and, with the last, frees the table's
// indices, foreign keys and columns, while named triggers belong to the trigger hash. Affinity
// strings and key descriptions are computed on first request and cached in the record that later
// frees them. clearSchema empties a catalogue in place, ready to be loaded again.
const char* const kMasterTableText =
    "CREATE TABLE korvex_master(\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";
// loadSchema compiles this text for database 1 and the one above for the others, so the master
// table exists before its rows are queried by column name.
const char* const kTempMasterTableText =
    "CREATE TEMP TABLE korvex_temp_master(\n"
    "  type text,\n"
    "  name text,\n"
    "  tbl_name text,\n"
    "  rootpage integer,\n"
    "  sql text\n"
    ")";

namespace {

// A schema may hold thousands of names, and every statement looks some up:
// the catalogue's hashes may grow past the default bucket limit.
constexpr uint32_t kCatalogBuckets = 1u << 16;

void setLimits(SchemaCatalog* s) {
  hashSetBucketLimit(&s->tables, kCatalogBuckets);
  hashSetBucketLimit(&s->indices, kCatalogBuckets);
  hashSetBucketLimit(&s->triggers, kCatalogBuckets);
  hashSetBucketLimit(&s->foreignKeys, kCatalogBuckets);
}

}  // namespace

SchemaCatalog* newSchemaCatalog(Connection* c) {
  auto* s = static_cast<SchemaCatalog*>(memAllocZero(sizeof(SchemaCatalog)));
  if (!s) {
    noteMemoryFailure(c);
    return nullptr;
  }
  setLimits(s);
  // Starting values only: loadSchema replaces both once it has read the file's header values.
  s->encoding = ENC_UTF8;
  s->fileFormat = 1;
  return s;
}

// The catalogue comes from memAllocZero, not from the connection's allocator, so it goes back
// through memFree, after its contents.
void freeSchemaCatalog(Connection* c, SchemaCatalog* s) {
  if (!s) return;
  clearSchema(c, s);
  memFree(s);
}

void clearSchema(Connection* c, SchemaCatalog* s) {
  if (!s) return;
  // Triggers belong to the hash; foreign keys and indices to their tables.
  for (HashElement* e = s->triggers.first; e; e = e->next) {
    freeTrigger(c, static_cast<TriggerDef*>(e->data));
  }
  // Emptying these two hashes before the tables go means releaseTable and unlinkForeignKeys find
  // no entry of their own left to maintain.
  hashClear(&s->triggers);
  hashClear(&s->foreignKeys);
  hashClear(&s->indices);
  // Tables are released from a detached list: releasing one must not see
  // the hash it is being removed from.
  NameHash tables = s->tables;
  hashInit(&s->tables);
  setLimits(s);
  for (HashElement* e = tables.first; e; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    // A table still referenced by a statement being compiled outlives the
    // clearing: it must not keep pointers to the triggers freed above.
    t->triggers = nullptr;
    releaseTable(c, t);
  }
  hashClear(&tables);
  // This pointer borrows a table from the hash and would dangle after the loop above.
  s->sequenceTable = nullptr;
  // Compiled statements carry the generation in their Transaction instruction, so raising it marks
  // them stale. Clearing an already cleared catalogue leaves it alone.
  if (s->flags & SCHEMA_LOADED) {
    s->generation++;
    s->flags &= uint8_t(~SCHEMA_LOADED);
  }
}

// --- tables -----------------------------------------------------------------

void unlinkForeignKeys(Connection*, TableDef* t) {
  // Each foreign key sits on two lists: its own table's (nextOfChild) and the doubly linked chain
  // of keys naming the same parent, whose head is in the hash. Only the second is undone here;
  // releaseTable still walks the first.
  SchemaCatalog* s = t->schema;
  for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild) {
    if (!s) continue;
    if (fk->previousOfParent) {
      fk->previousOfParent->nextOfParent = fk->nextOfParent;
    } else if (hashFind(&s->foreignKeys, fk->parentTable) == fk) {
      // The chain's head keys the hash entry: the next one takes its place
      // in the same element (its name is equal, so nothing is allocated).
      if (ForeignKeyDef* next = fk->nextOfParent) {
        hashInsert(&s->foreignKeys, next->parentTable, next);
      } else {
        hashInsert(&s->foreignKeys, fk->parentTable, nullptr);
      }
    }
    if (fk->nextOfParent) fk->nextOfParent->previousOfParent = fk->previousOfParent;
    fk->nextOfParent = fk->previousOfParent = nullptr;
  }
}

// Drops one reference; only the last one frees anything. The table's own entry in the tables hash
// is not touched, so the caller must have removed it.
void releaseTable(Connection* c, TableDef* t) {
  if (!t || --t->refCount > 0) return;
  for (IndexDef* index = t->indices; index;) {
    IndexDef* next = index->next;
    // The hash may be empty by now or hold another index under this name, so only an entry for
    // this very index is removed. That must precede freeIndex, because the name lies inside the
    // index's block.
    if (SchemaCatalog* s = index->schema; s && hashFind(&s->indices, index->name) == index) {
      hashInsert(&s->indices, index->name, nullptr);
    }
    freeIndex(c, index);
    index = next;
  }
  // Keys of other tables may be chained to these, so they are unlinked before their memory goes.
  unlinkForeignKeys(c, t);
  for (ForeignKeyDef* fk = t->foreignKeys; fk;) {
    ForeignKeyDef* next = fk->nextOfChild;
    for (TriggerDef* action : fk->actionTriggers) freeTrigger(c, action);
    dbFree(c, fk);
    fk = next;
  }
  for (int i = 0; i < t->columnCount; i++) {
    ColumnDef& col = t->columns[i];
    dbFree(c, col.name);
    freeExpr(c, col.defaultValue);
    dbFree(c, col.defaultText);
    dbFree(c, col.type);
    dbFree(c, col.collation);
  }
  dbFree(c, t->columns);
  dbFree(c, t->columnAffinity);
  freeList(c, t->checks);
  freeSelect(c, t->select);
  for (int i = 0; i < t->moduleArgCount; i++) dbFree(c, t->moduleArgs[i]);
  dbFree(c, t->moduleArgs);
  dbFree(c, t->name);
  dbFree(c, t);
}

// Builds one affinity byte per column plus a terminating zero, once. The table owns the string;
// after a failed allocation nothing is cached and the next call tries again.
const char* tableAffinity(Connection* c, TableDef* t) {
  if (!t->columnAffinity) {
    auto* s = static_cast<char*>(dbAlloc(c, t->columnCount + 1));
    if (!s) return nullptr;
    for (int i = 0; i < t->columnCount; i++) s[i] = t->columns[i].affinity;
    s[t->columnCount] = 0;
    t->columnAffinity = s;
  }
  return t->columnAffinity;
}

void estimateTableWidth(TableDef* t) {
  // A table without an integer key column counts 1 extra. With column estimates 1 and 5 and no
  // such key, the sum is 7 and the width logCount(28).
  uint64_t sum = t->integerKey < 0 ? 1 : 0;
  for (int i = 0; i < t->columnCount; i++) sum += t->columns[i].sizeEstimate;
  t->rowWidth = logCount(4 * sum);
}

// --- indices ----------------------------------------------------------------

namespace {

// Gives the next multiple of 8: 13 becomes 16, and 16 stays 16.
int64_t roundUp8(int64_t n) { return (n + 7) & ~int64_t(7); }

}  // namespace

// The record, its arrays, its name and the caller's extra bytes share one zeroed block, so a
// single dbFree releases them. With 3 columns and 8-byte pointers the parts take 24, 8, 8 and 3
// bytes, then the name. The extra space follows the name's terminator and has no particular
// alignment.
IndexDef* allocateIndex(Connection* c, int columnCount, const char* name, int extra,
                        char** extraSpace) {
  const int nameLength = name ? int(std::strlen(name)) : 0;
  // Pointers first, then the 16-bit arrays, then bytes: every part stays
  // aligned for its type.
  const int64_t collations = roundUp8(int64_t(sizeof(char*)) * columnCount);
  const int64_t estimates = roundUp8(int64_t(sizeof(int16_t)) * (columnCount + 1));
  const int64_t columns = roundUp8(int64_t(sizeof(int16_t)) * columnCount);
  const int64_t orders = columnCount;
  const int64_t total = roundUp8(sizeof(IndexDef)) + collations + estimates + columns + orders +
                        nameLength + 1 + extra;
  auto* index = static_cast<IndexDef*>(dbAllocZero(c, total));
  if (!index) return nullptr;
  char* p = reinterpret_cast<char*>(index) + roundUp8(sizeof(IndexDef));
  index->collations = reinterpret_cast<const char**>(p);
  p += collations;
  index->rowEstimates = reinterpret_cast<int16_t*>(p);
  p += estimates;
  index->columns = reinterpret_cast<int16_t*>(p);
  p += columns;
  index->sortOrders = reinterpret_cast<uint8_t*>(p);
  p += orders;
  index->name = p;
  if (nameLength) std::memcpy(p, name, size_t(nameLength));
  p += nameLength + 1;
  if (extraSpace) *extraSpace = p;
  index->columnCount = uint16_t(columnCount);
  return index;
}

// Only grows; a smaller or equal count succeeds without change. New slots are zero for the caller
// to fill, and on failure the index is left as it was. rowEstimates is not enlarged: it keeps the
// room allocateIndex gave it.
bool resizeIndex(Connection* c, IndexDef* index, int columnCount) {
  if (columnCount <= index->columnCount) return true;
  const int64_t collations = roundUp8(int64_t(sizeof(char*)) * columnCount);
  const int64_t columns = roundUp8(int64_t(sizeof(int16_t)) * columnCount);
  auto* block = static_cast<char*>(dbAllocZero(c, collations + columns + columnCount));
  if (!block) return false;
  const int old = index->columnCount;
  auto* newCollations = reinterpret_cast<const char**>(block);
  auto* newColumns = reinterpret_cast<int16_t*>(block + collations);
  auto* newOrders = reinterpret_cast<uint8_t*>(block + collations + columns);
  std::memcpy(newCollations, index->collations, sizeof(char*) * size_t(old));
  std::memcpy(newColumns, index->columns, sizeof(int16_t) * size_t(old));
  std::memcpy(newOrders, index->sortOrders, size_t(old));
  // All three arrays share one block that starts at collations, so this frees them together. The
  // first arrays lie inside the index's own block and must not be freed separately.
  if (index->resized) dbFree(c, index->collations);
  index->collations = newCollations;
  index->columns = newColumns;
  index->sortOrders = newOrders;
  index->columnCount = uint16_t(columnCount);
  index->resized = 1;
  return true;
}

// Unlinks nothing: callers first take the index out of the hash and, if the table lives on, out of
// its list. The key description is released rather than freed, since indexKeyDescription hands out
// further references.
void freeIndex(Connection* c, IndexDef* index) {
  if (!index) return;
  if (index->keyDescription) releaseKeyDescription(index->keyDescription);
  freeExpr(c, index->partialWhere);
  dbFree(c, index->columnAffinity);
  if (index->resized) dbFree(c, index->collations);
  dbFree(c, index);
}

const char* indexAffinity(Connection* c, IndexDef* index) {
  if (!index->columnAffinity) {
    auto* s = static_cast<char*>(dbAlloc(c, index->columnCount + 1));
    if (!s) return nullptr;
    for (int i = 0; i < index->columnCount; i++) {
      const int x = index->columns[i];
      // A negative number names no entry of the table's columns. Columns {2, 0, -1} give the
      // affinities of columns 2 and 0, then AFFINITY_INTEGER.
      s[i] = x < 0 ? AFFINITY_INTEGER : index->table->columns[x].affinity;
    }
    s[index->columnCount] = 0;
    index->columnAffinity = s;
  }
  return index->columnAffinity;
}

KeyDescription* indexKeyDescription(CompileContext* ctx, IndexDef* index) {
  if (ctx->errorCount > 0) return nullptr;
  if (!index->keyDescription) {
    Connection* c = ctx->connection;
    // A unique index compares its key columns; the row id (or the primary
    // key) after them only tells entries apart, so a search for the key
    // alone finds any of its entries.
    const int key = index->uniqueNotNull ? index->keyColumnCount : index->columnCount;
    const int extra = index->columnCount - key;
    KeyDescription* kd = newKeyDescription(c, key, extra);
    if (!kd) return nullptr;
    for (int i = 0; i < index->columnCount; i++) {
      const char* name = index->collations[i];
      kd->collations[i] =
          !name || compareNoCase(name, "BINARY") == 0 ? nullptr : getCollation(ctx, name);
      kd->sortOrder[i] = index->sortOrders[i];
    }
    // getCollation may have reported an error, so a partly resolved description is dropped instead
    // of cached.
    if (ctx->errorCount > 0) {
      releaseKeyDescription(kd);
      return nullptr;
    }
    index->keyDescription = kd;
  }
  // The index keeps the first reference; the caller receives its own and must release it.
  return retainKeyDescription(index->keyDescription);
}

IndexDef* primaryKeyIndex(const TableDef* t) {
  for (IndexDef* index = t->indices; index; index = index->next) {
    if (isPrimaryKeyIndex(index)) return index;
  }
  return nullptr;
}

// Searches all columns, including those after the key, and gives the first match or -1.
int indexColumnPosition(const IndexDef* index, int column) {
  for (int i = 0; i < index->columnCount; i++) {
    if (index->columns[i] == column) return i;
  }
  return -1;
}

void defaultIndexEstimates(IndexDef* index) {
  static const int16_t kPrefix[] = {33, 32, 30, 28, 26};
  int16_t* e = index->rowEstimates;
  const int16_t rows = index->table->rowEstimate;
  // The floor of 33 keeps e[0] from falling below e[1], so the estimates never rise from left to
  // right.
  e[0] = rows < 33 ? 33 : rows;
  for (int i = 1; i <= index->keyColumnCount; i++) e[i] = i <= 5 ? kPrefix[i - 1] : 23;
  // Two key columns, a table estimate of 200 and a non-zero onError give {200, 33, 0}.
  if (index->onError != 0) e[index->keyColumnCount] = 0;
}

void estimateIndexWidth(IndexDef* index) {
  uint64_t sum = 0;
  for (int i = 0; i < index->columnCount; i++) {
    const int x = index->columns[i];
    // Columns outside the table's array count 1, as the missing integer key does in
    // estimateTableWidth.
    sum += x < 0 ? 1 : index->table->columns[x].sizeEstimate;
  }
  index->rowWidth = logCount(4 * sum);
}

// --- triggers ---------------------------------------------------------------

void freeTrigger(Connection* c, TriggerDef* trigger) {
  if (!trigger) return;
  freeTriggerSteps(c, trigger->steps);
  dbFree(c, trigger->name);
  dbFree(c, trigger->tableName);
  freeExpr(c, trigger->when);
  freeIdentList(c, trigger->columns);
  dbFree(c, trigger);
}

}  // namespace korvex
