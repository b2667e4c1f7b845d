// The catalogue as the compiler sees it (compiler/schema_access.h): table
// and column facts, FROM-item lookup, and collation lookup with the
// collation-needed callbacks and synthesis from other encodings.
#include <cstring>
#include <initializer_list>

#include "compiler/compile_context.h"
#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "base/utf.h"
#include "compiler/expr_code.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "vm/key.h"
#include "vm/program.h"
#include "vm/vtab_module.h"

namespace korvex {

// A column of a FROM item the compiler could not tie to a table (an error
// it was told to keep quiet about) reads as a column of no table.
const char* tableName(const TableDef* t) { return t ? t->name : nullptr; }
int tableColumnCount(const TableDef* t) { return t ? t->columnCount : 0; }
int tableIntegerKey(const TableDef* t) { return t ? t->integerKey : -1; }
// A missing table counts as having a row id, which keeps callers off the primary-key path, where a
// real table is needed.
bool tableHasRowid(const TableDef* t) { return !t || tableHasRowidStorage(t); }
bool tableIsView(const TableDef* t) { return t && t->select != nullptr; }
bool tableIsVirtual(const TableDef* t) { return t && isVirtualTable(t); }
SchemaCatalog* tableSchema(const TableDef* t) { return t ? t->schema : nullptr; }
// The column number is not checked here or in the accessors below that index columns. It must be
// from 0 to columnCount - 1, so the row id's -1 has to be handled before the call.
const char* tableColumnName(const TableDef* t, int i) { return t ? t->columns[i].name : nullptr; }
const char* tableColumnType(const TableDef* t, int i) { return t ? t->columns[i].type : nullptr; }
const char* tableColumnCollation(const TableDef* t, int i) {
  return t ? t->columns[i].collation : nullptr;
}
char tableColumnAffinity(const TableDef* t, int i) {
  return t ? t->columns[i].affinity : AFFINITY_BLOB;
}
bool tableColumnNotNull(const TableDef* t, int i) { return t && t->columns[i].notNull != 0; }
bool tableColumnHidden(const TableDef* t, int i) {
  return t && (t->columns[i].flags & COLUMN_HIDDEN) != 0;
}

// Rows of a WITHOUT ROWID table are stored in primary-key index order. If that index lists columns
// 2, 0, 1, table column 2 is at position 0 and column 0 at position 1.
int tableColumnStoragePosition(const TableDef* t, int i) {
  if (!t || tableHasRowidStorage(t)) return i;
  const IndexDef* pk = primaryKeyIndex(t);
  return pk ? indexColumnPosition(pk, i) : i;
}

int schemaDatabaseIndex(Connection* c, const SchemaCatalog* s) { return databaseOfSchema(c, s); }

// The fallback of 200 equals the estimate a table carries before statistics are known.
int16_t tableRowEstimate(const TableDef* t) { return t ? t->rowEstimate : 200; }
int16_t tableRowWidth(const TableDef* t) { return t ? t->rowWidth : 0; }
uint32_t tableRootPage(const TableDef* t) { return t ? t->root : 0; }
bool tableIsEphemeral(const TableDef* t) { return t && (t->flags & TABLE_EPHEMERAL) != 0; }
// Ephemeral tables have no schema and give -1, which noteDatabaseRead accepts and ignores.
int tableDatabase(Connection* c, const TableDef* t) {
  return t && t->schema ? databaseOfSchema(c, t->schema) : -1;
}

// The links of all connections share one list, so the search is by connection. Null means this
// connection has not connected to the table, or that there is no table.
VtabLink* tableVtabLink(Connection* c, const TableDef* t) {
  for (VtabLink* link = t ? t->vtabLinks : nullptr; link; link = link->next) {
    if (link->connection == c) return link;
  }
  return nullptr;
}

void noteDatabaseRead(CompileContext* ctx, int database) {
  if (database >= 0) verifySchema(ctx, database);
}

IndexDef* firstIndexOf(const TableDef* t) { return t ? t->indices : nullptr; }
IndexDef* nextIndexOf(const IndexDef* index) { return index->next; }

// The arrays, the name and the condition are borrowed from the index record, not copied, so the
// facts must not be used after the index is freed or its column arrays are resized.
void readIndexFacts(const IndexDef* index, IndexFacts* out) {
  out->name = index->name;
  out->columns = index->columns;
  out->rowEstimates = index->rowEstimates;
  out->sortOrders = index->sortOrders;
  out->collations = index->collations;
  out->partialWhere = index->partialWhere;
  out->root = index->root;
  out->rowWidth = index->rowWidth;
  out->keyColumnCount = index->keyColumnCount;
  out->columnCount = index->columnCount;
  out->onError = index->onError;
  out->isPrimaryKey = isPrimaryKeyIndex(index);
  out->unordered = index->unordered;
  out->covering = index->covering;
  out->noSkipScan = index->noSkipScan;
}

// Null for a table with row id storage even if it has a primary-key index, because there the index
// is an ordinary one beside the rows.
IndexDef* tablePrimaryKey(const TableDef* t) {
  return t && !tableHasRowidStorage(t) ? primaryKeyIndex(t) : nullptr;
}
KeyDescription* indexKeyOf(CompileContext* ctx, IndexDef* index) {
  return indexKeyDescription(ctx, index);
}
const char* indexAffinityOf(Connection* c, IndexDef* index) { return indexAffinity(c, index); }

// Binds the item to its table and takes one reference, to be given back through releaseFromTable.
// Every failure returns before the item is changed or the count raised, so a failed item needs no
// release from this call.
bool locateFromTable(CompileContext* ctx, FromItem* item) {
  Connection* c = ctx->connection;
  // An item bound to a database (the body of a view or trigger) is looked
  // up there only.
  TableDef* t = locateTable(ctx, false, item->tableName, itemDatabaseName(c, *item));
  if (!t) return false;
  // The test comes before the increment: a count of 65534 may still grow to 65535, and the next
  // request is refused.
  if (t->refCount >= 65535) {
    compileError(ctx, "too many references to \"%s\": max 65535", t->name);
    return false;
  }
  if (isVirtualTable(t) && !tableVtabLink(c, t)) {
    // Connecting to a module on first use belongs to the virtual-table
    // framework, which this build does not have.
    compileError(ctx, "queries over virtual tables are not yet available in this build");
    return false;
  }
  item->tableDef = t;
  item->schema = t->schema;
  t->refCount++;
  return true;
}

void releaseFromTable(Connection* c, TableDef* t) { releaseTable(c, t); }
void retainFromTable(TableDef* t) { t->refCount++; }
void releaseTriggerDef(Connection* c, TriggerDef* trigger) { freeTrigger(c, trigger); }

// Emits the open instruction and registers what the statement needs from the database: write
// intent for OpenWrite, a schema check for other opcodes. Nothing is emitted when there is no
// program or the table's schema belongs to no database of the connection.
void openTableCursor(CompileContext* ctx, int cursor, TableDef* t, uint8_t opcode) {
  Connection* c = ctx->connection;
  const int database = databaseOfSchema(c, t->schema);
  Program* v = getProgram(ctx);
  if (!v || database < 0) return;
  if (opcode == op::OpenWrite) {
    markWriteIntent(ctx, false, database);
  } else {
    verifySchema(ctx, database);
  }
  if (tableHasRowidStorage(t)) {
    // A row id table is opened by its own root page, with the column count as the integer operand.
    emitOp4Int(v, opcode, cursor, int(t->root), database, t->columnCount);
  } else {
    IndexDef* pk = primaryKeyIndex(t);
    // Without row id storage the rows are in the primary-key tree, so that root is opened and the
    // key description attached to the instruction for comparing keys. The description's new
    // reference goes with the operand.
    emitOp(v, opcode, cursor, int(pk ? pk->root : t->root), database);
    if (KeyDescription* kd = pk ? indexKeyDescription(ctx, pk) : nullptr) setP4(v, -1, kd, P4Key);
  }
}

namespace {

// An entry can exist without a comparison function, for instance when the collation is defined for
// another encoding only, so finding one is not enough.
bool usable(const CollationDef* coll) { return coll && coll->compare; }

// Asks the application's collation-needed callbacks for name.
void askForCollation(Connection* c, uint8_t encoding, const char* name) {
  // The UTF-8 callback takes precedence, and the UTF-16 one is called only when the first is not
  // set. Neither returns a result here: getCollation looks the name up again to see whether
  // anything was registered.
  if (c->collationNeeded) {
    c->collationNeeded(c->collationNeededArg, c, encoding, name);
  } else if (c->collationNeeded16) {
    const int length = int(std::strlen(name));
    // UTF-16 takes at most two bytes for each UTF-8 byte, plus two for the terminator. The name
    // "abc" gets 8 bytes, of which 6 hold text and the last 2 are zeroed. If the allocation fails
    // the callback is skipped.
    auto* wide = static_cast<uint8_t*>(dbAlloc(c, 2 * int64_t(length) + 2));
    if (wide) {
      // UTF-16 in machine (little-endian) order.
      const int bytes = utf8ToUtf16(reinterpret_cast<const uint8_t*>(name), length, wide, false);
      wide[bytes] = wide[bytes + 1] = 0;
      c->collationNeeded16(c->collationNeededArg, c, c->encoding, wide);
      // The buffer lives only for the duration of the callback.
      dbFree(c, wide);
    }
  }
}

}  // namespace

// Tries the registered collation, then the application's callback, then a comparison borrowed from
// another encoding. A null result always comes with an error in ctx.
CollationDef* getCollation(CompileContext* ctx, const char* name) {
  Connection* c = ctx->connection;
  const uint8_t encoding = c->encoding;
  CollationDef* coll = findCollation(c, encoding, name, false);
  if (!usable(coll) && name) {
    askForCollation(c, encoding, name);
    coll = findCollation(c, encoding, name, false);
    if (coll && !coll->compare) {
      // Defined for another encoding only: borrow that comparison (its
      // destructor stays with the definition it belongs to).
      for (uint8_t other : {ENC_UTF16BE, ENC_UTF16LE, ENC_UTF8}) {
        // The connection's own encoding is in the list too, but its entry has just been found to
        // lack a comparison, so it is passed over. The borrowed function is stored in the entry,
        // so later lookups find it directly.
        const CollationDef* source = findCollation(c, other, name, false);
        if (usable(source)) {
          coll->compare = source->compare;
          coll->userArg = source->userArg;
          coll->destructor = nullptr;
          break;
        }
      }
    }
  }
  // A null name skips the callback and the borrowing, and is reported as BINARY if the lookup gave
  // nothing usable.
  if (!usable(coll)) {
    compileError(ctx, "no such collation sequence: %s", name ? name : "BINARY");
    return nullptr;
  }
  return coll;
}

}  // namespace korvex
