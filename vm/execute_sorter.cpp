// The sorter family: opening a sorter cursor, reading its current record,
// comparing with it, and resetting it. Adding records (SorterInsert, the
// IdxInsert body), sorting (SorterSort, Sort, Rewind) and stepping
// (SorterNext) share the cursor family's bodies, which look at the cursor.
#include "base/result_codes.h"
#include "core/connection.h"
#include "storage/btree_cursor.h"
#include "vm/execute_ops.h"
#include "vm/program_internal.h"
#include "vm/sorter.h"

namespace korvex {

int execSorterOpen(Program* p, const Instruction* in) {
  if (in->p4Kind != P4Key || !in->p4.key) {
    setProgramError(p, "SorterOpen needs a key description");
    return KORVEX_INTERNAL;
  }
  int rc;
  VmCursor* cursor = newCursorAt(p, in, in->p2, -1, &rc);
  if (!cursor) return rc;
  cursor->keyDescription = retainKeyDescription(in->p4.key);
  cursor->nullRow = true;
  rc = sorterOpen(p->connection, in->p4.key, in->p3, &cursor->sorter);
  return storageResult(rc);
}

namespace {

Sorter* sorterOf(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (cursor && !cursor->sorter) {
    setProgramError(p, "cursor %d is not a sorter", in->p1);
    return nullptr;
  }
  return cursor ? cursor->sorter : nullptr;
}

}  // namespace

int execSorterData(Program* p, const Instruction* in) {
  Sorter* s = sorterOf(p, in);
  if (!s) return KORVEX_INTERNAL;
  int size;
  const uint8_t* record = sorterData(s, &size);
  Value* out = &p->registers[in->p2];
  // A copy: the sorter's record goes when it moves on.
  if (out->setText(record, record ? size : 0, 0, VALUE_TRANSIENT) == KORVEX_TOOBIG) return kExitTooBig;
  if (p->connection->mallocFailed) return kExitNoMemory;
  if (in->p3 >= 0 && in->p3 < p->cursorCount && p->cursors[in->p3]) {
    columnCacheInvalidate(&p->cursors[in->p3]->cache);
  }
  return KORVEX_OK;
}

int execSorterCompare(Program* p, const Instruction* in, bool* jump) {
  Sorter* s = sorterOf(p, in);
  if (!s) return KORVEX_INTERNAL;
  Value* record = &p->registers[in->p3];
  if ((record->flags & VAL_ZEROTAIL) && record->expandZeros() != KORVEX_OK) return kExitNoMemory;
  int result;
  const int rc = sorterCompare(s, reinterpret_cast<const uint8_t*>(record->z), record->n,
                               in->p4.i, &result);
  if (rc != KORVEX_OK) return storageResult(rc);
  *jump = result != 0;
  return KORVEX_OK;
}

int execResetSorter(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  if (cursor->sorter) {
    sorterReset(cursor->sorter);
    return KORVEX_OK;
  }
  if (!cursor->treeCursor) return KORVEX_OK;
  columnCacheInvalidate(&cursor->cache);
  cursor->nullRow = true;
  const int rc = cursorClearTree(cursor->treeCursor);
  return storageResult(rc);
}

}  // namespace korvex
