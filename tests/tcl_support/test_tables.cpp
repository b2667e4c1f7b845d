// Test-only ways to put rows into tables and read a connection's switches,
// for script tests of the schema statements (index building, WITHOUT ROWID
// layout, DROP under auto-vacuum) that need data in tables:
//
//   korvex3_put_rows DB TABLE ROWS ?DATABASE?
//       appends ROWS (a list of rows, each a list of column values) to
//       TABLE's own tree in one write transaction, with the next row ids
//       (or the INTEGER PRIMARY KEY's value). Values that read as integers
//       are stored as integers, the word NULL as NULL, x'HEX' as a blob,
//       anything else as
//       text, each after the column's affinity. Indices are NOT updated:
//       CREATE INDEX and REINDEX are what fill them. For a table without
//       row ids the rows go into its primary-key tree. When TABLE names an
//       index, each row is a whole entry (its key columns, then the row
//       id or primary key) put into the index's tree alone: how tests
//       make an index disagree with its table.
//   korvex3_tree_rows DB NAME ?DATABASE?
//       the entries of the tree of table or index NAME in order: for a
//       table with row ids {rowid value...} per row, otherwise the fields
//       of each key record (NULL as the word NULL).
//   korvex3_auto_vacuum DB MODE       ;# 0 none, 1 full, 2 incremental (an empty file)
//   korvex3_integrity DB ?DATABASE?   ;# the B-tree check over every tree: "ok" or the report
//   korvex3_option_flags DB ?FLAGS?   ;# the connection's option flags
//   korvex3_index_estimates DB INDEX ESTIMATES
//       sets the index's row estimates (LogCounts, key columns + 1), as
//       loaded statistics would; they last until the schema is read again
//   korvex3_meta DB INDEX ?VALUE?    ;# a header word of main (1 cookie, 3 cache
//                                     ;# size, 5 encoding, 6 user version, 8 app id)
//   korvex3_pending DB PAGESIZE AUTOVACUUM
//       what PRAGMA page_size and auto_vacuum leave for the next VACUUM
//       (0 and 255: none)
//   korvex3_estimates DB NAME ?DATABASE?
//       the planner's estimates of index NAME: {rows per prefix...} (the
//       LogCounts), unordered, noskipscan, width; or of table NAME:
//       {rows} and width.
//
// Writing records below the machine keeps these tests independent of
// INSERT, which is not part of what they test.
#include <tcl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/schema_load.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "tests/tcl_support/test_support.h"
#include "vm/key.h"
#include "vm/record.h"
#include "vm/value.h"

namespace korvex::testing {
namespace {

void setValue(Connection* c, Value* v, Tcl_Obj* obj) {
  v->init(c);
  Tcl_WideInt wide = 0;
  const char* text = Tcl_GetString(obj);
  if (std::strcmp(text, "NULL") == 0) return;
  const size_t length = std::strlen(text);
  if (length >= 3 && (text[0] == 'x' || text[0] == 'X') && text[1] == '\'' &&
      text[length - 1] == '\'' && length % 2 == 1) {
    // x'HEX' is a blob.
    std::vector<uint8_t> bytes(1);
    for (size_t i = 2; i + 2 < length; i += 2) {
      auto digit = [](char ch) { return ch <= '9' ? ch - '0' : (ch | 0x20) - 'a' + 10; };
      bytes.push_back(uint8_t(digit(text[i]) * 16 + digit(text[i + 1])));
    }
    v->setText(bytes.data() + 1, int64_t(bytes.size() - 1), 0, VALUE_TRANSIENT);
    return;
  }
  if (Tcl_GetWideIntFromObj(nullptr, obj, &wide) == TCL_OK) {
    v->setInt64(wide);
  } else {
    v->setText(text, -1, ENC_UTF8, VALUE_TRANSIENT);
  }
}

int fail(Tcl_Interp* interp, const char* what, int rc) {
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s failed: %d", what, rc));
  return TCL_ERROR;
}

// Reads the connection's schemas (the commands look tables up in them).
bool readSchemas(Tcl_Interp* interp, Connection* c) {
  char* message = nullptr;
  const int rc = loadAllSchemas(c, &message);
  if (rc != KORVEX_OK) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("schema load failed: %d %s", rc, message ? message : ""));
  }
  dbFree(c, message);
  return rc == KORVEX_OK;
}

// The key description of a table's primary-key index (built here: no
// statement is being compiled).
KeyDescription* keyOf(Connection* c, IndexDef* pk) {
  KeyDescription* kd =
      newKeyDescription(c, pk->keyColumnCount, pk->columnCount - pk->keyColumnCount);
  if (!kd) return nullptr;
  for (int i = 0; i < pk->columnCount; i++) {
    const char* name = pk->collations[i];
    kd->collations[i] = name && std::strcmp(name, "BINARY") != 0
                            ? findCollation(c, c->encoding, name, false)
                            : nullptr;
    kd->sortOrder[i] = pk->sortOrders[i];
  }
  return kd;
}

// The end of a put: the cursor and key closed, the transaction committed
// (or rolled back after a failure).
int finishPut(Tcl_Interp* interp, BtreeFile* tree, TreeCursor* cursor, KeyDescription* kd,
              Value* record, int rc) {
  record->releaseFull();
  treeCursorClose(cursor);
  if (kd) releaseKeyDescription(kd);
  if (rc == KORVEX_OK) {
    rc = btreeCommit(tree);
  } else {
    btreeRollback(tree, KORVEX_OK, false);
  }
  if (rc != KORVEX_OK) return fail(interp, "insert", rc);
  return TCL_OK;
}

// Entries put straight into an index's tree, each after the index's
// column affinities.
int putEntries(Tcl_Interp* interp, Connection* c, IndexDef* index, Tcl_Obj* list) {
  BtreeFile* tree = c->databases[databaseOfSchema(c, index->schema)].btree;
  int count = 0;
  Tcl_Obj** entries = nullptr;
  if (Tcl_ListObjGetElements(interp, list, &count, &entries) != TCL_OK) return TCL_ERROR;
  int rc = btreeBeginTransaction(tree, 1);
  if (rc != KORVEX_OK) return fail(interp, "begin", rc);
  KeyDescription* kd = keyOf(c, index);
  TreeCursor* cursor = nullptr;
  rc = treeCursorOpen(tree, index->root, true, kd, &cursor);
  const char* affinity = indexAffinity(c, index);
  std::vector<Value> values(index->columnCount);
  Value record;
  record.init(c);
  for (int e = 0; rc == KORVEX_OK && e < count; e++) {
    int n = 0;
    Tcl_Obj** fields = nullptr;
    if (Tcl_ListObjGetElements(interp, entries[e], &n, &fields) != TCL_OK ||
        n != index->columnCount) {
      rc = KORVEX_MISUSE;
      break;
    }
    for (int i = 0; i < n; i++) setValue(c, &values[size_t(i)], fields[i]);
    rc = buildRecord(values.data(), n, affinity, 4, c->encoding, &record);
    if (rc == KORVEX_OK) rc = cursorInsertKey(cursor, record.z, record.n, false, 0);
    for (Value& v : values) v.releaseFull();
  }
  return finishPut(interp, tree, cursor, kd, &record, rc);
}

int putRowsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 4 && objc != 5) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB TABLE ROWS ?DATABASE?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  int rc = KORVEX_OK;
  if (!readSchemas(interp, c)) return TCL_ERROR;
  const char* database = objc == 5 ? Tcl_GetString(objv[4]) : nullptr;
  TableDef* t = findTable(c, Tcl_GetString(objv[2]), database);
  if (!t) {
    if (IndexDef* index = findIndex(c, Tcl_GetString(objv[2]), database)) {
      return putEntries(interp, c, index, objv[3]);
    }
  }
  if (!t || t->select) {
    Tcl_AppendResult(interp, "no such table: ", Tcl_GetString(objv[2]), nullptr);
    return TCL_ERROR;
  }
  const int db = databaseOfSchema(c, t->schema);
  BtreeFile* tree = c->databases[db].btree;
  int rowCount = 0;
  Tcl_Obj** rows = nullptr;
  if (Tcl_ListObjGetElements(interp, objv[3], &rowCount, &rows) != TCL_OK) return TCL_ERROR;
  IndexDef* pk = tableHasRowidStorage(t) ? nullptr : primaryKeyIndex(t);
  if ((rc = btreeBeginTransaction(tree, 1)) != KORVEX_OK) return fail(interp, "begin", rc);
  KeyDescription* kd = pk ? keyOf(c, pk) : nullptr;
  TreeCursor* cursor = nullptr;
  rc = treeCursorOpen(tree, pk ? pk->root : t->root, true, kd, &cursor);
  int64_t rowid = 0;
  if (rc == KORVEX_OK && !pk) {
    bool empty = true;
    rc = cursorLast(cursor, &empty);
    if (rc == KORVEX_OK && !empty) rowid = cursorRowid(cursor);
  }
  std::vector<Value> values(size_t(t->columnCount) + 1);
  Value record;
  record.init(c);
  const char* affinity = tableAffinity(c, t);
  for (int r = 0; rc == KORVEX_OK && r < rowCount; r++) {
    int n = 0;
    Tcl_Obj** fields = nullptr;
    if (Tcl_ListObjGetElements(interp, rows[r], &n, &fields) != TCL_OK || n != t->columnCount) {
      rc = KORVEX_MISUSE;
      break;
    }
    for (int i = 0; i < t->columnCount; i++) {
      setValue(c, &values[size_t(i)], fields[i]);
      values[size_t(i)].coerceToAffinity(affinity[i], c->encoding);
    }
    if (pk) {
      std::vector<Value> key(pk->columnCount);
      for (int i = 0; i < pk->columnCount; i++) key[size_t(i)].borrowCopy(values[size_t(pk->columns[i])], VAL_BORROWED);
      rc = buildRecord(key.data(), pk->columnCount, nullptr, 4, c->encoding, &record);
      if (rc == KORVEX_OK) rc = cursorInsertKey(cursor, record.z, record.n, false, 0);
    } else {
      if (t->integerKey >= 0 && !values[size_t(t->integerKey)].isNull()) {
        rowid = values[size_t(t->integerKey)].intValue();
      } else {
        rowid++;
      }
      if (t->integerKey >= 0) values[size_t(t->integerKey)].setNull();
      rc = buildRecord(values.data(), t->columnCount, nullptr, 4, c->encoding, &record);
      if (rc == KORVEX_OK) rc = cursorInsertRow(cursor, rowid, record.z, record.n, 0, true, 0);
    }
    for (Value& v : values) v.releaseFull();
  }
  return finishPut(interp, tree, cursor, kd, &record, rc);
}


Tcl_Obj* valueObj(Value* v) {
  switch (v->datatypeOf()) {
    case 1: return Tcl_NewWideIntObj(v->u.i);
    case 2: return Tcl_NewDoubleObj(v->u.r);
    case 3: return Tcl_NewStringObj(v->textValue(ENC_UTF8), -1);
    case 4: return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(v->z), v->n);
    default: return Tcl_NewStringObj("NULL", -1);
  }
}

int treeRowsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB NAME ?DATABASE?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  int rc = KORVEX_OK;
  if (!readSchemas(interp, c)) return TCL_ERROR;
  const char* database = objc == 4 ? Tcl_GetString(objv[3]) : nullptr;
  const char* name = Tcl_GetString(objv[2]);
  TableDef* t = findTable(c, name, database);
  IndexDef* index = t ? (tableHasRowidStorage(t) ? nullptr : primaryKeyIndex(t)) : findIndex(c, name, database);
  if (!t && !index) {
    Tcl_AppendResult(interp, "no such table or index: ", name, nullptr);
    return TCL_ERROR;
  }
  SchemaCatalog* schema = t ? t->schema : index->schema;
  BtreeFile* tree = c->databases[databaseOfSchema(c, schema)].btree;
  const int columns = index ? index->columnCount : t->columnCount;
  KeyDescription* kd = newKeyDescription(c, columns, 0);
  void* allocation = nullptr;
  UnpackedKey* key = kd ? newUnpackedKey(kd, nullptr, 0, &allocation) : nullptr;
  TreeCursor* cursor = nullptr;
  if (!key || (rc = btreeBeginTransaction(tree, 0)) != KORVEX_OK) {
    dbFree(c, allocation);
    if (kd) releaseKeyDescription(kd);
    return fail(interp, "read", rc);
  }
  rc = treeCursorOpen(tree, index ? index->root : t->root, false, index ? kd : nullptr, &cursor);
  Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
  bool atEnd = true;
  if (rc == KORVEX_OK) rc = cursorFirst(cursor, &atEnd);
  std::vector<uint8_t> payload;
  while (rc == KORVEX_OK && !atEnd) {
    payload.resize(cursorPayloadSize(cursor));
    rc = cursorReadPayload(cursor, 0, uint32_t(payload.size()), payload.data());
    if (rc != KORVEX_OK) break;
    key->fieldCount = uint16_t(columns);
    decodeRecordKey(kd, int(payload.size()), payload.data(), key);
    Tcl_Obj* row = Tcl_NewListObj(0, nullptr);
    if (!index) Tcl_ListObjAppendElement(nullptr, row, Tcl_NewWideIntObj(cursorRowid(cursor)));
    for (int i = 0; i < key->fieldCount; i++) {
      Tcl_ListObjAppendElement(nullptr, row, valueObj(&key->values[i]));
    }
    Tcl_ListObjAppendElement(nullptr, result, row);
    rc = cursorNext(cursor, &atEnd);
  }
  treeCursorClose(cursor);
  btreeCommit(tree);
  dbFree(c, allocation);
  releaseKeyDescription(kd);
  if (rc != KORVEX_OK) {
    Tcl_DecrRefCount(result);
    return fail(interp, "read", rc);
  }
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

int autoVacuumCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  int mode = 0;
  if (objc != 3 || Tcl_GetIntFromObj(interp, objv[2], &mode) != TCL_OK) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB MODE");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  const int rc = btreeSetAutoVacuum(c->databases[0].btree, mode);
  if (rc != KORVEX_OK) return fail(interp, "auto_vacuum", rc);
  return TCL_OK;
}

int integrityCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB ?DATABASE?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  int rc = KORVEX_OK;
  if (!readSchemas(interp, c)) return TCL_ERROR;
  const int db = objc == 3 ? findDatabase(c, Tcl_GetString(objv[2])) : 0;
  if (db < 0) return fail(interp, "database", db);
  SchemaCatalog* s = c->databases[db].schema;
  std::vector<uint32_t> roots{1};
  for (HashElement* e = s->tables.first; e; e = e->next) {
    roots.push_back(static_cast<TableDef*>(e->data)->root);
  }
  for (HashElement* e = s->indices.first; e; e = e->next) {
    roots.push_back(static_cast<IndexDef*>(e->data)->root);
  }
  // A table without row ids shares its root with its primary key.
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  BtreeFile* tree = c->databases[db].btree;
  if ((rc = btreeBeginTransaction(tree, 0)) != KORVEX_OK) return fail(interp, "read", rc);
  int errors = 0;
  char* report = btreeIntegrityCheck(tree, roots.data(), int(roots.size()), 100, &errors);
  btreeCommit(tree);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(report ? report : (errors ? "out of memory" : "ok"), -1));
  memFree(report);
  return TCL_OK;
}

// Sets an index's row estimates (as statistics would), so that plans that
// depend on them (skip-scans) can be tested without ANALYZE.
int indexEstimatesCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB INDEX ESTIMATES");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c || !readSchemas(interp, c)) return TCL_ERROR;
  IndexDef* index = findIndex(c, Tcl_GetString(objv[2]), nullptr);
  if (!index) {
    Tcl_AppendResult(interp, "no such index: ", Tcl_GetString(objv[2]), nullptr);
    return TCL_ERROR;
  }
  int count = 0;
  Tcl_Obj** items = nullptr;
  if (Tcl_ListObjGetElements(interp, objv[3], &count, &items) != TCL_OK) return TCL_ERROR;
  if (count != index->keyColumnCount + 1) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("want %d estimates", index->keyColumnCount + 1));
    return TCL_ERROR;
  }
  for (int i = 0; i < count; i++) {
    int n = 0;
    if (Tcl_GetIntFromObj(interp, items[i], &n) != TCL_OK) return TCL_ERROR;
    index->rowEstimates[i] = int16_t(n);
  }
  return TCL_OK;
}

int optionFlagsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB ?FLAGS?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  if (objc == 3) {
    Tcl_WideInt flags = 0;
    if (Tcl_GetWideIntFromObj(interp, objv[2], &flags) != TCL_OK) return TCL_ERROR;
    c->optionFlags = uint32_t(flags);
  }
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(c->optionFlags));
  return TCL_OK;
}

int estimatesCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB NAME ?DATABASE?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c || !readSchemas(interp, c)) return TCL_ERROR;
  const char* database = objc == 4 ? Tcl_GetString(objv[3]) : nullptr;
  Tcl_Obj* result = Tcl_NewListObj(0, nullptr);
  if (IndexDef* index = findIndex(c, Tcl_GetString(objv[2]), database)) {
    Tcl_Obj* rows = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i <= index->keyColumnCount; i++) {
      Tcl_ListObjAppendElement(interp, rows, Tcl_NewIntObj(index->rowEstimates[i]));
    }
    Tcl_ListObjAppendElement(interp, result, rows);
    Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(index->unordered));
    Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(index->noSkipScan));
    Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(index->rowWidth));
  } else if (TableDef* t = findTable(c, Tcl_GetString(objv[2]), database)) {
    Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(t->rowEstimate));
    Tcl_ListObjAppendElement(interp, result, Tcl_NewIntObj(t->rowWidth));
  } else {
    Tcl_AppendResult(interp, "no such index or table: ", Tcl_GetString(objv[2]), nullptr);
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, result);
  return TCL_OK;
}

int metaCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB INDEX ?VALUE?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  int index = 0;
  Tcl_WideInt value = 0;
  if (!c || Tcl_GetIntFromObj(interp, objv[2], &index) != TCL_OK ||
      (objc == 4 && Tcl_GetWideIntFromObj(interp, objv[3], &value) != TCL_OK)) {
    return TCL_ERROR;
  }
  BtreeFile* tree = c->databases[0].btree;
  int rc = btreeBeginTransaction(tree, objc == 4 ? 1 : 0);
  uint32_t word = 0;
  if (rc == KORVEX_OK) {
    rc = objc == 4 ? btreeUpdateMeta(tree, index, uint32_t(value)) : btreeGetMeta(tree, index, &word);
    const int end = btreeCommit(tree);
    if (rc == KORVEX_OK) rc = end;
  }
  if (rc != KORVEX_OK) return fail(interp, "meta", rc);
  Tcl_SetObjResult(interp, Tcl_NewWideIntObj(objc == 4 ? value : Tcl_WideInt(word)));
  return TCL_OK;
}

int pendingCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB PAGESIZE AUTOVACUUM");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  int pageSize = 0, autoVacuum = 0;
  if (!c || Tcl_GetIntFromObj(interp, objv[2], &pageSize) != TCL_OK ||
      Tcl_GetIntFromObj(interp, objv[3], &autoVacuum) != TCL_OK) {
    return TCL_ERROR;
  }
  c->nextPageSize = pageSize;
  c->pendingAutoVacuum = uint8_t(autoVacuum);
  return TCL_OK;
}

}  // namespace

void registerTestTableCommands(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "korvex3_meta", metaCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_pending", pendingCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_estimates", estimatesCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_put_rows", putRowsCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_option_flags", optionFlagsCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_index_estimates", indexEstimatesCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_tree_rows", treeRowsCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_auto_vacuum", autoVacuumCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_integrity", integrityCommand, nullptr, nullptr);
}

}  // namespace korvex::testing
