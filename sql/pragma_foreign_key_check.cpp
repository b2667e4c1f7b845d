// PRAGMA foreign_key_check: every row of a child table whose foreign key
// names a parent row that does not exist, as (table, rowid, parent, fkid).
// A key with a NULL column refers to nothing and passes; a missing parent
// table makes every other key a violation.
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/foreign_key.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "vm/program.h"

namespace korvex {

namespace {

// How to find the parent row of one foreign key. checkTable keeps an array of these in the order
// of the child's key list, fills it while opening cursors, reads it while emitting the loop, and
// frees each map.
struct ParentLookup {
  TableDef* parent;  // null: the parent table does not exist
  IndexDef* index;   // null: the parent key is the row id
  int* map;          // child column of each index column (keys of several columns)
  int cursor;
};

// Gives the child column for position i of the probe key. With a map the order is that of the
// index, so a map of {2, 0} puts child column 2 first; without one it is the order of the foreign
// key itself.
int keyColumn(const ForeignKeyDef* fk, const ParentLookup& lookup, int i) {
  return lookup.map ? lookup.map[i] : fk->columns[i].childColumn;
}

// Emits one scan of the child table with a block of tests per foreign key. Parent cursors are
// opened in a first pass so that the opening code runs once, ahead of the row loop.
void checkTable(PragmaCall* call, TableDef* t, int out) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  Program* v = call->program;
  const int database = databaseOfSchema(c, t->schema);
  if (database < 0) return;
  int count = 0;
  for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild) count++;
  // Zeroed memory matters: if the first pass stops early, the entries it did not reach have a null
  // map for the cleanup at the end.
  auto* lookups = static_cast<ParentLookup*>(dbAllocZero(c, int64_t(count) * int64_t(sizeof(ParentLookup))));
  if (!lookups) return;

  const int child = newCursor(ctx);
  openTableCursor(ctx, child, t, op::OpenRead);
  int i = 0;
  bool ok = true;
  for (ForeignKeyDef* fk = t->foreignKeys; ok && fk; fk = fk->nextOfChild, i++) {
    ParentLookup& lookup = lookups[i];
    lookup.parent = findTable(c, fk->parentTable, c->databases[database].name);
    // A parent with a select or a virtual table is treated as missing. No cursor is opened for it.
    if (!lookup.parent || lookup.parent->select || isVirtualTable(lookup.parent)) {
      lookup.parent = nullptr;
      continue;
    }
    ok = fkLocateIndex(ctx, lookup.parent, fk, &lookup.index, &lookup.map);
    if (!ok) break;
    lookup.cursor = newCursor(ctx);
    if (lookup.index) {
      emitOp(v, op::OpenRead, lookup.cursor, int(lookup.index->root), database);
      if (KeyDescription* kd = indexKeyDescription(ctx, lookup.index)) setP4(v, -1, kd, P4Key);
    } else {
      openTableCursor(ctx, lookup.cursor, lookup.parent, op::OpenRead);
    }
  }

  if (ok) {
    // The jump target for an empty child table is filled in by jumpHere, after the loop.
    const int empty = emitOp(v, op::Rewind, child);
    const int loop = currentAddress(v);
    i = 0;
    for (ForeignKeyDef* fk = t->foreignKeys; fk; fk = fk->nextOfChild, i++) {
      const ParentLookup& lookup = lookups[i];
      const int passes = newLabel(v);
      const int violation = newLabel(v);
      const int n = fk->columnCount;
      const int key = allocTempRange(ctx, n);
      for (int j = 0; j < n; j++) {
        codeColumnOfTable(ctx, t, child, keyColumn(fk, lookup, j), key + j);
        // Tested before any parent lookup, so a NULL passes even when the parent is missing.
        emitOp(v, op::IsNull, key + j, passes);
      }
      if (lookup.parent && !lookup.index) {
        // A row id parent is probed with the single key register: a value such as 'abc' fails
        // MustBeInt, an integer without a row fails NotExists, and falling through both means the
        // parent exists.
        emitOp(v, op::MustBeInt, key, violation);
        emitOp(v, op::NotExists, lookup.cursor, violation, key);
        emitOp(v, op::Goto, 0, passes);
      } else if (lookup.parent) {
        const int record = allocTemp(ctx);
        const int address = emitOp(v, op::MakeRecord, key, n, record);
        // The index's affinity is applied so that the probe record compares like the stored
        // entries. Found jumps to passes; a miss falls into the violation code.
        if (const char* affinity = indexAffinity(c, lookup.index)) setP4(v, address, affinity, 0);
        emitOp4Int(v, op::Found, lookup.cursor, passes, record, 0);
        releaseTemp(ctx, record);
      }
      // With no parent, neither branch above emitted code, so a key without NULLs arrives here
      // directly.
      placeLabel(v, violation);
      pragmaLoadText(call, out, t->name);
      if (tableHasRowidStorage(t)) {
        emitOp(v, op::Rowid, child, out + 1);
      } else {
        emitOp(v, op::Null, 0, out + 1);
      }
      pragmaLoadText(call, out + 2, fk->parentTable);
      // The key's zero-based place in the list: the third key reports 2.
      pragmaLoadInt(call, out + 3, i);
      emitOp(v, op::ResultRow, out, 4);
      // Goes on to the next key, so one child row can yield several result rows.
      placeLabel(v, passes);
      releaseTempRange(ctx, key, n);
      // IsNull may have jumped past some column loads, so the next key must not rely on cached
      // registers.
      cacheClear(ctx);
    }
    emitOp(v, op::Next, child, loop);
    jumpHere(v, empty);
  }
  for (i = 0; i < count; i++) dbFree(c, lookups[i].map);
  dbFree(c, lookups);
}

}  // namespace

void pragmaForeignKeyCheck(PragmaCall* call) {
  CompileContext* ctx = call->ctx;
  Connection* c = ctx->connection;
  static const char* const kNames[] = {"table", "rowid", "parent", "fkid"};
  // Unqualified, a named table is looked up without a database name, while the full scan below
  // uses call->database, which is then main.
  const char* database = call->qualified ? c->databases[call->database].name : nullptr;
  TableDef* named = nullptr;
  if (call->value) {
    named = locateTable(ctx, false, call->value, database);
    if (!named) return;
  }
  pragmaColumns(call, 4, kNames);
  // All tables share these four registers; each row is returned before they are refilled.
  const int out = newRegisters(ctx, 4);
  if (named) {
    if (named->foreignKeys && !named->select && !isVirtualTable(named)) checkTable(call, named, out);
    return;
  }
  SchemaCatalog* schema = c->databases[call->database].schema;
  // Stops at the first counted error, leaving the remaining tables uncompiled.
  for (HashElement* e = schema->tables.first; e && ctx->errorCount == 0; e = e->next) {
    auto* t = static_cast<TableDef*>(e->data);
    if (t->foreignKeys && !t->select && !isVirtualTable(t)) checkTable(call, t, out);
  }
}

}  // namespace korvex
