// The row and record family: reading columns and whole entries, building
// records, counting, row ids, and changing rows (new row ids, insert,
// delete, index entries) with the update hook.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "storage/btree_cursor.h"
#include "storage/vfs.h"
#include "vm/execute_ops.h"
#include "vm/program_internal.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/vtab_module.h"

namespace korvex {

namespace {

// The name the update hook receives for the cursor's database.
const char* databaseName(Connection* c, const VmCursor* cursor) {
  // An index outside the connection's databases gives an empty name instead of reading past the
  // array. A cursor can carry such an index: execSorterOpen opens its cursor with database -1.
  if (cursor->database < 0 || cursor->database >= c->databaseCount) return "";
  return c->databases[cursor->database].name;
}

// Yields P4 as text only for the string kinds, so an integer or value operand is never read as a
// pointer. P4None passes too, so the result can be null either way, and callers test it before
// use.
const char* p4Text(const Instruction* in) {
  return (in->p4Kind == P4None || in->p4Kind == P4Dynamic || in->p4Kind == P4Static ||
          in->p4Kind == P4Formatted) ? in->p4.z : nullptr;
}

}  // namespace

// Describes to readColumn where the row's bytes come from: a tree entry, a pseudo row held in a
// register, or nothing, which counts as a NULL row. The cursor's cache goes along with
// p->cacheCounter.
int execColumn(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  // Must come before the row source is built: settling can move the tree cursor, or set nullRow
  // when the row has vanished.
  int rc = settleCursor(cursor);
  if (rc != KORVEX_OK) return storageResult(rc);
  RowSource source;
  source.payload = cursor->treeCursor && !cursor->nullRow ? cursorPayloadSource(cursor->treeCursor)
                                                          : nullptr;
  source.isIndexKey = !cursor->isTable;
  // Register number 0 means that the cursor has no pseudo row.
  source.pseudoRow = cursor->pseudoRegister ? &p->registers[cursor->pseudoRegister] : nullptr;
  // A cursor with neither a tree nor a pseudo row has no columns to give.
  source.nullRow = cursor->nullRow || (!source.payload && !source.pseudoRow);
  // P4 is used as the column's default only when it holds a value; for another kind readColumn
  // gets null.
  const Value* defaultValue = in->p4Kind == P4Value ? in->p4.value : nullptr;
  Value* out = &p->registers[in->p3];
  rc = readColumn(&cursor->cache, source, p->cacheCounter, in->p2, in->p5, defaultValue,
                  p->connection->encoding, out);
  if (rc == KORVEX_TOOBIG) return kExitTooBig;
  return storageResult(rc);
}

// Builds one record from the P2 registers starting at r[P1] and puts it in r[P3]. An integer P4
// means there is no affinity string, so it must not be read as one.
int execMakeRecord(Program* p, const Instruction* in) {
  const char* affinity = in->p4Kind == P4Int32 ? nullptr : in->p4.z;
  const int rc = buildRecord(&p->registers[in->p1], in->p2, affinity, p->minWriteFileFormat,
                             p->connection->encoding, &p->registers[in->p3]);
  if (rc == KORVEX_TOOBIG) return kExitTooBig;
  return storageResult(rc);
}

// r[P2] is written only after the count succeeded; on an error it keeps its old value.
int execCount(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  int64_t count = 0;
  if (rc == KORVEX_OK) rc = cursorCount(cursor->treeCursor, &count);
  if (rc != KORVEX_OK) return storageResult(rc);
  p->registers[in->p2].setInt64(count);
  return KORVEX_OK;
}

// Tries the sources from cheapest to dearest: a NULL row, the row id of a pending deferred seek,
// the virtual table's own method, and last the settled tree cursor.
int execRowid(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  Value* out = &p->registers[in->p2];
  if (cursor->nullRow) {
    out->setNull();
    return KORVEX_OK;
  }
  // The pending seek already knows its row id, so it is answered without being carried out. This
  // has to precede settleCursor, which would do the seek.
  if (cursor->deferredSeek) {
    out->setInt64(cursor->deferredRowid);
    return KORVEX_OK;
  }
  if (cursor->vtabCursor) {
    VtabCursor* vc = cursor->vtabCursor;
    int64_t rowid = 0;
    const int rc = vc->vtab->module->xRowid(vc, &rowid);
    // The module's message is moved to the program even when xRowid succeeded. It is freed and
    // cleared here, so that a later call does not report or free it again.
    if (vc->vtab->errorMessage) {
      setProgramError(p, "%s", vc->vtab->errorMessage);
      memFree(vc->vtab->errorMessage);
      vc->vtab->errorMessage = nullptr;
    }
    if (rc != KORVEX_OK) return storageResult(rc);
    out->setInt64(rowid);
    return KORVEX_OK;
  }
  int rc = requireTree(p, cursor);
  if (rc == KORVEX_OK) rc = settleCursor(cursor);
  if (rc != KORVEX_OK) return storageResult(rc);
  // nullRow is tested a second time because settleCursor may just have set it.
  if (cursor->nullRow || !cursorIsValid(cursor->treeCursor)) {
    out->setNull();
  } else {
    out->setInt64(cursorRowid(cursor->treeCursor));
  }
  return KORVEX_OK;
}

int execIdxRowid(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  Value* out = &p->registers[in->p2];
  // Set first, so that an error or a NULL row leaves NULL in the register and not a stale row id.
  out->setNull();
  int rc = requireTree(p, cursor);
  if (rc == KORVEX_OK) rc = settleCursor(cursor);
  if (rc != KORVEX_OK) return storageResult(rc);
  if (cursor->nullRow) return KORVEX_OK;
  int64_t rowid;
  rc = indexEntryRowid(p->connection, cursorPayloadSource(cursor->treeCursor), &rowid);
  if (rc != KORVEX_OK) return storageResult(rc);
  out->setInt64(rowid);
  return KORVEX_OK;
}

// Copies the whole entry under the cursor, undecoded, into r[P2] as a blob.
int execRowBytes(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  Value* out = &p->registers[in->p2];
  int rc = requireTree(p, cursor);
  if (rc == KORVEX_OK) rc = settleCursor(cursor);
  if (rc != KORVEX_OK) return storageResult(rc);
  if (cursor->nullRow) {
    out->setNull();
    return KORVEX_OK;
  }
  const uint32_t size = cursorPayloadSize(cursor->treeCursor);
  // The length limit is checked before any memory is reserved, so an oversized entry costs no
  // allocation.
  if (int64_t(size) > int64_t(p->connection->limits[LIMIT_LENGTH])) return kExitTooBig;
  // At least 32 bytes are reserved: a 10-byte entry gets 32, a 500-byte entry 500.
  if (out->reserve(size < 32 ? 32 : size, false) != KORVEX_OK) return kExitNoMemory;
  rc = size ? cursorReadPayload(cursor->treeCursor, 0, size, out->z) : KORVEX_OK;
  // The buffer may be partly filled by now, so the register becomes NULL rather than exposing it.
  // Length and flags are set only after a full read.
  if (rc != KORVEX_OK) {
    out->setNull();
    return storageResult(rc);
  }
  out->n = int32_t(size);
  out->flags = VAL_BLOB;
  out->enc = p->connection->encoding;
  return KORVEX_OK;
}

// Picks an unused row id: normally the largest in the table plus one, or 1 for an empty table.
// With P3 it must also exceed the counter in that register. Once INT64_MAX is in use, random ids
// are tried instead.
int execNewRowid(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  TreeCursor* tree = cursor->treeCursor;
  int64_t v = 0;
  if (!cursor->randomRowids) {
    bool empty;
    rc = cursorLast(tree, &empty);
    if (rc != KORVEX_OK) return storageResult(rc);
    if (empty) {
      v = 1;
    } else {
      const int64_t last = cursorRowid(tree);
      if (last == INT64_MAX) {
        // Adding one would overflow. The flag stays on the cursor, so later calls skip the look at
        // the last row and go straight to random ids.
        cursor->randomRowids = true;
      } else {
        v = last + 1;
      }
    }
  }
  if (in->p3) {
    // The largest row id of AUTOINCREMENT lives in the outermost program.
    Value* registers = p->registers;
    if (Frame* f = p->frame) {
      while (f->parent) f = f->parent;
      registers = f->registers;
    }
    Value* largest = &registers[in->p3];
    const int64_t m = largest->intValue();
    largest->setInt64(m);
    // An AUTOINCREMENT id must be greater than all earlier ones, which a random id cannot promise,
    // so the table counts as full.
    if (m == INT64_MAX || cursor->randomRowids) return KORVEX_FULL;
    // With a counter of 10 and a last row of 7, v goes from 8 to 11. With a last row of 20, v
    // stays 21. The counter then takes the chosen value.
    if (v < m + 1) v = m + 1;
    largest->setInt64(v);
  }
  if (cursor->randomRowids) {
    // Every row id up to the largest is taken: try random ones.
    bool found = false;
    for (int attempt = 0; attempt < 100 && !found; attempt++) {
      uint64_t bits;
      randomBytes(8, &bits);
      // The mask keeps 62 bits and the added one excludes zero, so v lies between 1 and 2^62 and
      // is always positive.
      v = int64_t(bits & (UINT64_MAX >> 2)) + 1;
      int result;
      rc = cursorSeekRowid(tree, v, false, &result);
      if (rc != KORVEX_OK) return storageResult(rc);
      // A nonzero result means that the seek met no row with this id, so it is free. After 100
      // taken ids the search gives up with KORVEX_FULL.
      found = result != 0;
    }
    if (!found) return KORVEX_FULL;
  }
  // The seeks above moved the tree cursor, so a pending seek and the cached columns no longer
  // describe its position.
  cursor->deferredSeek = false;
  columnCacheInvalidate(&cursor->cache);
  p->registers[in->p2].setInt64(v);
  return KORVEX_OK;
}

// Writes the record in r[P2] under a row id that is P3 itself for InsertInt and the content of
// r[P3] otherwise. The bits of P5 choose the side effects, such as counting the change.
int execInsert(Program* p, const Instruction* in, int64_t* lastRowid) {
  Connection* c = p->connection;
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  const int64_t key = in->opcode == op::InsertInt ? in->p3 : p->registers[in->p3].intValue();
  const Value* data = &p->registers[in->p2];
  const char* bytes = nullptr;
  int size = 0;
  int zeros = 0;
  // A NULL register stores a row without bytes. A zero tail is passed on as a count, not expanded:
  // n = 20 with zeroCount 1000 hands over 20 bytes and the number 1000.
  if (!(data->flags & VAL_NULL)) {
    bytes = data->z;
    size = data->n;
    if (data->flags & VAL_ZEROTAIL) zeros = data->u.zeroCount;
  }
  if (in->p5 & 0x01) p->changeCount++;
  if (in->p5 & 0x02) *lastRowid = key;
  rc = cursorInsertRow(cursor->treeCursor, key, bytes, size, zeros, (in->p5 & 0x08) != 0,
                       (in->p5 & 0x10) ? cursor->seekResult : 0);
  cursor->deferredSeek = false;
  columnCacheInvalidate(&cursor->cache);
  if (rc != KORVEX_OK) return storageResult(rc);
  const char* table = p4Text(in);
  if (c->updateHook && table) {
    // Brought up to date before the call, so that a hook asking the connection for the last row id
    // sees the loop's current value.
    c->lastInsertRowid = *lastRowid;
    c->updateHook(c->updateArg, (in->p5 & 0x04) ? 23 : 18, databaseName(c, cursor), table, key);
  }
  return KORVEX_OK;
}

int execDelete(Program* p, const Instruction* in, int64_t* lastRowid) {
  Connection* c = p->connection;
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  const char* table = p4Text(in);
  // Decided once, before the row goes, so that the row id read below and the call after the delete
  // agree. Deletes on index cursors are not reported.
  const bool hook = c->updateHook && table && cursor->isTable;
  // The hook names the row that goes: read its id before it does.
  const int64_t rowid = hook && cursorIsValid(cursor->treeCursor) ? cursorRowid(cursor->treeCursor)
                                                                 : cursor->deferredRowid;
  rc = cursorDelete(cursor->treeCursor);
  columnCacheInvalidate(&cursor->cache);
  if (rc != KORVEX_OK) return storageResult(rc);
  if (hook) {
    c->lastInsertRowid = *lastRowid;
    c->updateHook(c->updateArg, 9, databaseName(c, cursor), table, rowid);
  }
  // The counting flag is in P2 here, while the inserts take theirs from P5. Only a delete that
  // succeeded is counted.
  if (in->p2 & 0x01) p->changeCount++;
  return KORVEX_OK;
}

int execIdxInsert(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  Value* record = &p->registers[in->p2];
  // Both the sorter and the index insert take plain bytes and a length, with no count of trailing
  // zeros, so the tail must be written out first.
  if ((record->flags & VAL_ZEROTAIL) && record->expandZeros() != KORVEX_OK) return kExitNoMemory;
  if (in->p5 & 0x01) p->changeCount++;
  int rc;
  if (cursor->sorter) {
    rc = sorterInsert(cursor->sorter, reinterpret_cast<const uint8_t*>(record->z), record->n);
  } else {
    rc = requireTree(p, cursor);
    if (rc == KORVEX_OK) {
      rc = cursorInsertKey(cursor->treeCursor, record->z, record->n, in->p3 != 0,
                           (in->p5 & 0x10) ? cursor->seekResult : 0);
    }
  }
  cursor->deferredSeek = false;
  columnCacheInvalidate(&cursor->cache);
  return storageResult(rc);
}

// Looks up the entry whose key is in the P3 registers from r[P2] and deletes it. An entry that is
// not there is no error.
int execIdxDelete(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  UnpackedKey key;
  rc = registerKey(p, cursor, in->p2, in->p3, 0, &key);
  if (rc != KORVEX_OK) return rc;
  int result = 1;
  rc = cursorSeekKey(cursor->treeCursor, &key, false, &result);
  // Comparing keys can fail without the seek returning it; the error is left in the key and must
  // be taken up before the result is believed.
  if (rc == KORVEX_OK && key.errorCode) rc = key.errorCode;
  // Only an exact match, result 0, is deleted. Otherwise the cursor stands on a neighbouring
  // entry, which has to stay.
  if (rc == KORVEX_OK && result == 0) rc = cursorDelete(cursor->treeCursor);
  cursor->deferredSeek = false;
  columnCacheInvalidate(&cursor->cache);
  return storageResult(rc);
}

}  // namespace korvex
