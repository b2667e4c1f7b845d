// The cursor family: opening cursors on trees, temporary trees and pseudo
// rows, closing them, and moving them (rewind, last, next, previous, the
// seeks, the existence tests, the index-key comparisons).
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "vm/execute_ops.h"
#include "vm/upper_layers.h"
#include "vm/program_internal.h"
#include "vm/sorter.h"

namespace korvex {

// Returns null for an index out of range or a database without a tree, with the message already
// set, so callers just return KORVEX_INTERNAL.
BtreeFile* databaseTree(Program* p, int db) {
  Connection* c = p->connection;
  BtreeFile* b = db >= 0 && db < c->databaseCount ? c->databases[db].btree : nullptr;
  if (!b) setProgramError(p, "database %d is not open", db);
  return b;
}

// Cursors on a sorter or a pseudo row have no treeCursor. Operations that work on the tree call
// this first, so that they never pass a null one on.
int requireTree(Program* p, const VmCursor* cursor) {
  if (cursor->treeCursor) return KORVEX_OK;
  setProgramError(p, "cursor is not on a table or index");
  return KORVEX_INTERNAL;
}

VmCursor* openCursorOf(Program* p, const Instruction* in) {
  VmCursor* cursor = in->p1 >= 0 && in->p1 < p->cursorCount ? p->cursors[in->p1] : nullptr;
  if (!cursor) setProgramError(p, "cursor %d is not open", in->p1);
  return cursor;
}

// Writes *rc only when it returns null. On success the caller's rc keeps whatever it held, so it
// must be assigned before it is read.
VmCursor* newCursorAt(Program* p, const Instruction* in, int columns, int database, int* rc,
                      bool withTree) {
  if (in->p1 < 0 || in->p1 >= p->cursorCount || columns < 0) {
    setProgramError(p, "cursor %d is out of range", in->p1);
    *rc = KORVEX_INTERNAL;
    return nullptr;
  }
  VmCursor* cursor = allocateCursor(p, in->p1, columns, database, withTree);
  if (!cursor) *rc = kExitNoMemory;
  return cursor;
}

// Brings the cursor onto the row it stands for before its content is read: either by running the
// seek that execDeferredSeek put off, or by restoring a position the tree has moved. If the seek
// fails, it stays pending.
int settleCursor(VmCursor* cursor) {
  if (cursor->deferredSeek) {
    int result;
    int rc = cursorSeekRowid(cursor->treeCursor, cursor->deferredRowid, false, &result);
    if (rc != KORVEX_OK) return rc;
    // The recorded row id must exist in the table, so anything but an exact hit means the index
    // and the table disagree.
    if (result != 0) return reportCorruption(__LINE__);
    cursor->deferredSeek = false;
    cursor->nullRow = false;
    columnCacheInvalidate(&cursor->cache);
  } else if (cursor->treeCursor && !cursor->nullRow && cursorHasMoved(cursor->treeCursor)) {
    bool different;
    int rc = cursorRestore(cursor->treeCursor, &different);
    if (rc != KORVEX_OK) return rc;
    // The restore ended on another entry, so the old row is gone and the cursor reads as a null
    // row instead of showing its neighbour.
    if (different) cursor->nullRow = true;
    columnCacheInvalidate(&cursor->cache);
  }
  return KORVEX_OK;
}

// Builds a search key straight over count registers from first on. The values are not copied, so
// those registers must stay unchanged while the key is in use. defaultResult is the outcome when
// all the given fields are equal, which lets callers choose on which side of equal entries a
// search ends.
int registerKey(Program* p, VmCursor* cursor, int first, int count, int8_t defaultResult,
                UnpackedKey* key) {
  Value* values = &p->registers[first];
  for (int i = 0; i < count; i++) {
    // A value with an unexpanded tail of zeros does not have all its bytes in memory, so it is
    // written out in full before the key uses it.
    if ((values[i].flags & VAL_ZEROTAIL) && values[i].expandZeros() != KORVEX_OK) {
      return kExitNoMemory;
    }
  }
  key->keyInfo = cursor->keyDescription;
  key->values = values;
  key->fieldCount = uint16_t(count);
  key->defaultResult = defaultResult;
  key->errorCode = 0;
  key->lessResult = -1;
  key->greaterResult = 1;
  return KORVEX_OK;
}

namespace {

// The cursor moved: its cached columns are stale and no seek is pending.
inline void noteMoved(VmCursor* cursor) {
  cursor->deferredSeek = false;
  columnCacheInvalidate(&cursor->cache);
}

}  // namespace

// ---- opening ------------------------------------------------------------------------

int execOpenTree(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  if (in->opcode == op::ReopenIdx && in->p1 >= 0 && in->p1 < p->cursorCount) {
    VmCursor* open = p->cursors[in->p1];
    // The cursor is already open on the same root page, so it is kept and only its hints are set
    // again. In all other cases ReopenIdx goes on like a normal open.
    if (open && open->treeCursor && open->rootPage == uint32_t(in->p2)) {
      cursorSetHints(open->treeCursor, in->p5 & (BTREE_BULKLOAD | BTREE_SEEK_EQ));
      return KORVEX_OK;
    }
  }
  if (p->statement && p->statement->expired) return KORVEX_ABORT_ROLLBACK;
  const int db = in->p3;
  BtreeFile* tree = databaseTree(p, db);
  if (!tree) return KORVEX_INTERNAL;
  const bool write = in->opcode == op::OpenWrite;
  if (write) {
    const uint8_t format = schemaFileFormat(c, db);
    // Keeps the lowest file format among the databases this program opens for writing.
    if (format < p->minWriteFileFormat) p->minWriteFileFormat = format;
  }
  uint32_t root = uint32_t(in->p2);
  // With this bit set, P2 names a register that holds the root page instead of being the page
  // number itself. The value is checked as a 64-bit number before it is narrowed, so a page of 0
  // or 1, or one beyond 32 bits, is reported as corruption.
  if (in->p5 & 0x04) {
    Value* r = &p->registers[in->p2];
    const int64_t value = r->intValue();
    r->setInt64(value);
    if (value < 2 || value > int64_t(UINT32_MAX)) return reportCorruption(__LINE__);
    root = uint32_t(value);
  }
  KeyDescription* key = in->p4Kind == P4Key ? in->p4.key : nullptr;
  // An index cursor counts its key columns and the extra ones, so 2 and 1 give 3. A table cursor
  // takes the count from an integer P4, and without either the count is 0.
  const int columns = key ? key->keyColumns + key->extraColumns : in->p4Kind == P4Int32 ? in->p4.i : 0;
  int rc;
  VmCursor* cursor = newCursorAt(p, in, columns, db, &rc, true);
  if (!cursor) return rc;
  // No row is current until the cursor is first moved.
  cursor->nullRow = true;
  cursor->ordered = true;
  cursor->rootPage = root;
  cursor->isTable = key == nullptr;
  // The cursor takes its own reference to the description, apart from the one the instruction
  // holds.
  cursor->keyDescription = retainKeyDescription(key);
  rc = cursorOpen(tree, root, write, key, cursor->treeMemory, &cursor->treeCursor);
  if (rc == KORVEX_NOMEM) return kExitNoMemory;
  if (rc != KORVEX_OK) return rc;
  cursorSetHints(cursor->treeCursor, in->p5 & (BTREE_BULKLOAD | BTREE_SEEK_EQ));
  return KORVEX_OK;
}

// Creates a private tree that belongs to the cursor and to none of the connection's databases,
// hence the database number -1. The tree has to be open and in a write transaction before a root
// can be created or a writing cursor placed on it.
int execOpenEphemeral(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  int rc;
  VmCursor* cursor = newCursorAt(p, in, in->p2, -1, &rc, true);
  if (!cursor) return rc;
  int treeFlags = in->p5 | BTREE_OMIT_JOURNAL | BTREE_SINGLE;
  if (c->tempStore == 2) treeFlags |= BTREE_MEMORY;
  const int fileFlags =
      OpenReadWrite | OpenCreate | OpenExclusive | OpenDeleteOnClose | OpenTransientDb;
  BtreeOwner owner;
  connectionBtreeOwner(c, &owner);
  rc = btreeOpen(c->vfs, nullptr, &owner, &cursor->privateTree, treeFlags, fileFlags);
  if (rc == KORVEX_OK) rc = btreeBeginTransaction(cursor->privateTree, 1);
  if (rc != KORVEX_OK) return rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM ? kExitNoMemory : rc;
  KeyDescription* key = in->p4Kind == P4Key ? in->p4.key : nullptr;
  // Without a key the cursor uses root page 1, which is there from the start. An index needs a
  // tree of its own with blob keys, and btreeCreateTree replaces the root number.
  uint32_t root = 1;
  if (key) {
    rc = btreeCreateTree(cursor->privateTree, BTREE_BLOBKEY, &root);
    if (rc != KORVEX_OK) return storageResult(rc);
    cursor->keyDescription = retainKeyDescription(key);
  }
  cursor->isTable = key == nullptr;
  cursor->rootPage = root;
  rc = cursorOpen(cursor->privateTree, root, true, key, cursor->treeMemory, &cursor->treeCursor);
  if (rc != KORVEX_OK) return storageResult(rc);
  cursor->ephemeral = true;
  cursor->nullRow = true;
  cursor->ordered = in->p5 != BTREE_UNORDERED;
  return KORVEX_OK;
}

// The cursor has no tree: its single row is the record in register P2, with P3 columns. Moves and
// seeks on it are refused by requireTree.
int execOpenPseudo(Program* p, const Instruction* in) {
  int rc;
  VmCursor* cursor = newCursorAt(p, in, in->p3, -1, &rc);
  if (!cursor) return rc;
  cursor->nullRow = true;
  cursor->isTable = true;
  cursor->pseudoRegister = in->p2;
  return KORVEX_OK;
}

// Closing a cursor that is not open, or a number out of range, does nothing. The slot is cleared
// after the free, so later instructions find it closed instead of reaching freed memory.
void execClose(Program* p, const Instruction* in) {
  if (in->p1 < 0 || in->p1 >= p->cursorCount || !p->cursors[in->p1]) return;
  freeCursor(p, p->cursors[in->p1]);
  p->cursors[in->p1] = nullptr;
}

int execNullRow(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  cursor->nullRow = true;
  // A seek still pending from the last row must not bring that row back.
  cursor->deferredSeek = false;
  columnCacheInvalidate(&cursor->cache);
  if (cursor->treeCursor) cursorClearPosition(cursor->treeCursor);
  return KORVEX_OK;
}

// ---- moving -------------------------------------------------------------------------

int execRewind(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  if (in->opcode == op::Sort) p->statusCounters[STMT_STATUS_SORT]++;
  bool empty;
  int rc;
  if (cursor->sorter) {
    rc = sorterSort(cursor->sorter, &empty);
  } else {
    rc = requireTree(p, cursor);
    if (rc == KORVEX_OK) rc = cursorFirst(cursor->treeCursor, &empty);
  }
  if (rc != KORVEX_OK) return storageResult(rc);
  noteMoved(cursor);
  // noteMoved does not touch nullRow, so it is set here: an empty tree or sorter leaves the cursor
  // without a row.
  cursor->nullRow = empty;
  *jump = empty;
  return KORVEX_OK;
}

int execLast(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  bool empty = true;
  if (rc == KORVEX_OK) rc = cursorLast(cursor->treeCursor, &empty);
  if (rc != KORVEX_OK) return rc;
  noteMoved(cursor);
  cursor->nullRow = empty;
  *jump = empty && in->p2 > 0;
  return KORVEX_OK;
}

// Jumps when there is another row, the reverse of execRewind, so that the jump leads back to the
// start of the loop. At the end it falls through with nullRow set.
int execNext(Program* p, const Instruction* in, bool* jump) {
  *jump = false;
  VmCursor* cursor = in->p1 >= 0 && in->p1 < p->cursorCount ? p->cursors[in->p1] : nullptr;
  if (!cursor) {
    if (in->opcode == op::NextIfOpen || in->opcode == op::PrevIfOpen) return KORVEX_OK;
    // The cursor is known to be missing here; the call is made for the error message it records.
    return openCursorOf(p, in) ? KORVEX_OK : KORVEX_INTERNAL;
  }
  int rc;
  bool atEnd;
  if (cursor->sorter) {
    rc = sorterNext(cursor->sorter, &atEnd);
  } else {
    rc = requireTree(p, cursor);
    int end = 1;
    if (rc == KORVEX_OK) {
      // P4 can carry the step function itself. Otherwise the opcode picks the direction, and
      // whatever is not a Prev form goes forward.
      CursorStep step = in->p4Kind == P4Advance ? in->p4.advance
                        : (in->opcode == op::Prev || in->opcode == op::PrevIfOpen)
                            ? treeCursorPrevious
                            : treeCursorNext;
      rc = step(cursor->treeCursor, &end);
    }
    atEnd = end != 0;
  }
  if (rc != KORVEX_OK) return storageResult(rc);
  columnCacheInvalidate(&cursor->cache);
  if (atEnd) {
    cursor->nullRow = true;
    return KORVEX_OK;
  }
  cursor->nullRow = false;
  // P5 picks the statement counter to raise for each row stepped to. Only 1 to 4 are accepted; 0
  // means no counting.
  if (in->p5 > 0 && in->p5 < 5) p->statusCounters[in->p5]++;
  *jump = true;
  return KORVEX_OK;
}

int execSequence(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  // Sequence stores the number before raising it, so the first call gives 0. The other opcode
  // jumps on the first call only, when the number is still 0.
  if (in->opcode == op::Sequence) {
    p->registers[in->p2].setInt64(cursor->sequence++);
  } else {
    *jump = cursor->sequence == 0;
    cursor->sequence++;
  }
  return KORVEX_OK;
}

// ---- seeking ------------------------------------------------------------------------

int execSeek(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  TreeCursor* tree = cursor->treeCursor;
  int opcode = in->opcode;
  int result = 0;
  cursor->nullRow = false;
  if (cursor->isTable) {
    Value* r = &p->registers[in->p3];
    if ((r->flags & (VAL_TEXT | VAL_INT | VAL_REAL)) == VAL_TEXT) r->tryNumericFromText(false);
    if (!(r->flags & (VAL_INT | VAL_REAL))) {
      // A key that is no number matches no row id.
      *jump = true;
      return KORVEX_OK;
    }
    int64_t k;
    if (r->flags & VAL_INT) {
      k = r->u.i;
    } else {
      // A real between two row ids moves the comparison to one of them.
      const double real = r->u.r;
      k = clampRealToInt64(real);
      // If 4.5 becomes k = 4, "at least 4.5" must turn into "above 4", and "below 4.5" into "at
      // most 4", or row 4 would land on the wrong side. If k lies above the real, the change goes
      // the other way.
      if (real < double(k)) {
        if (opcode & 1) opcode--;  // SeekLE -> SeekLT, SeekGT -> SeekGE
      } else if (real > double(k)) {
        if (!(opcode & 1)) opcode++;  // SeekLT -> SeekLE, SeekGE -> SeekGT
      }
    }
    rc = cursorSeekRowid(tree, k, false, &result);
    cursor->deferredRowid = k;
  } else {
    UnpackedKey key;
    // Odd opcodes (SeekLE, SeekGT) land after equal prefixes, even ones
    // before them.
    rc = registerKey(p, cursor, in->p3, in->p4.i, (opcode & 1) ? -1 : 1, &key);
    if (rc != KORVEX_OK) return rc;
    rc = cursorSeekKey(tree, &key, false, &result);
    // A comparison can fail while the seek itself returns success; the failure is then left in the
    // key, so both have to be checked.
    if (rc == KORVEX_OK && key.errorCode) rc = key.errorCode;
  }
  if (rc != KORVEX_OK) return storageResult(rc);
  noteMoved(cursor);
  bool none;
  // The seek may stop on either side of the key, and result tells which: negative means the entry
  // is smaller than the key. For SeekGE and SeekGT a smaller entry is one too early, so the cursor
  // steps forward once. Index keys never give 0 for equal fields, because their default is -1 or
  // 1.
  if (opcode >= op::SeekGE) {
    if (result < 0 || (result == 0 && opcode == op::SeekGT)) {
      bool atEnd;
      rc = cursorNext(tree, &atEnd);
      if (rc != KORVEX_OK) return rc;
      none = atEnd;
    } else {
      // No step was needed, but the tree may hold no entry at all, and then the cursor is on
      // nothing.
      none = !cursorIsValid(tree);
    }
  } else {
    // The mirror case: an entry above the key, or equal to it for SeekLT, is one too far, so the
    // cursor steps back once.
    if (result > 0 || (result == 0 && opcode == op::SeekLT)) {
      bool atEnd;
      rc = cursorPrevious(tree, &atEnd);
      if (rc != KORVEX_OK) return rc;
      none = atEnd;
    } else {
      none = !cursorIsValid(tree);
    }
  }
  *jump = none;
  return KORVEX_OK;
}

// Only notes the row id; the tree is not touched. settleCursor does the seek when the row is
// needed, so rows whose columns are never read cost no search.
int execDeferredSeek(Program* p, const Instruction* in) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  cursor->nullRow = false;
  cursor->deferredRowid = p->registers[in->p2].intValue();
  cursor->deferredSeek = true;
  columnCacheInvalidate(&cursor->cache);
  return KORVEX_OK;
}

// Jumps if no row has the id in P3. If one does, the cursor is left on it, so the instructions
// that follow can use the row.
int execNotExists(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  const int64_t rowid = p->registers[in->p3].intValue();
  int result = 0;
  rc = cursorSeekRowid(cursor->treeCursor, rowid, false, &result);
  if (rc != KORVEX_OK) return rc;
  cursor->deferredRowid = rowid;
  cursor->nullRow = false;
  noteMoved(cursor);
  cursor->seekResult = result;
  *jump = result != 0;
  return KORVEX_OK;
}

int execFound(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  if (rc != KORVEX_OK) return rc;
  UnpackedKey stackKey;
  UnpackedKey* key = &stackKey;
  void* block = nullptr;
  alignas(8) char space[512];
  if (in->p4Kind == P4Int32 && in->p4.i > 0) {
    rc = registerKey(p, cursor, in->p3, in->p4.i, 0, key);
    if (rc != KORVEX_OK) return rc;
  } else {
    // r[P3] is a whole record: decode it with the cursor's description.
    Value* record = &p->registers[in->p3];
    if ((record->flags & VAL_ZEROTAIL) && record->expandZeros() != KORVEX_OK) return kExitNoMemory;
    if (!cursor->keyDescription) {
      setProgramError(p, "cursor is not on an index");
      return KORVEX_INTERNAL;
    }
    // The key is built in the local space if it fits. Otherwise block receives an allocation,
    // which has to be freed on each way out, including a failed decode.
    key = newUnpackedKey(cursor->keyDescription, space, int(sizeof(space)), &block);
    if (!key) return kExitNoMemory;
    if (decodeRecordKey(cursor->keyDescription, record->n, record->z, key) != KORVEX_OK) {
      dbFree(p->connection, block);
      return KORVEX_CORRUPT;
    }
    // Equal fields count as a hit even if the index entry has more columns after them.
    key->defaultResult = 0;
  }
  bool hasNull = false;
  if (in->opcode == op::NoConflict) {
    for (int i = 0; i < key->fieldCount; i++) {
      // In SQL a null is never equal to another null, so a key that contains one cannot conflict,
      // and NoConflict jumps even if the seek finds an entry.
      if (key->values[i].flags & VAL_NULL) hasNull = true;
    }
  }
  int result = 0;
  rc = cursorSeekKey(cursor->treeCursor, key, false, &result);
  if (rc == KORVEX_OK && key->errorCode) rc = key->errorCode;
  // The key's values may lie in block, so it is freed only after the seek and the NULL test have
  // used them.
  dbFree(p->connection, block);
  if (rc != KORVEX_OK) return storageResult(rc);
  cursor->seekResult = result;
  const bool exists = result == 0;
  cursor->nullRow = !exists;
  noteMoved(cursor);
  if (in->opcode == op::Found) {
    *jump = exists;
  } else {
    *jump = !exists || hasNull;
  }
  return KORVEX_OK;
}

int execIdxCompare(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor = openCursorOf(p, in);
  if (!cursor) return KORVEX_INTERNAL;
  int rc = requireTree(p, cursor);
  // The comparison reads the entry under the cursor, so a pending seek or a lost position has to
  // be settled first.
  if (rc == KORVEX_OK) rc = settleCursor(cursor);
  if (rc != KORVEX_OK) return rc;
  const bool odd = in->opcode & 1;  // IdxLE, IdxLT
  const int8_t defaultResult = (in->opcode == op::IdxLE || in->opcode == op::IdxGT) ? -1 : 0;
  UnpackedKey key;
  rc = registerKey(p, cursor, in->p3, in->p4.i, defaultResult, &key);
  if (rc != KORVEX_OK) return rc;
  int res;
  rc = compareIndexEntry(p->connection, cursorPayloadSource(cursor->treeCursor), &key, &res);
  if (rc == KORVEX_OK && key.errorCode) rc = key.errorCode;
  if (rc != KORVEX_OK) return storageResult(rc);
  // After this a positive res means jump. For an equal entry, IdxLE has -1 and gets 1 (jump),
  // IdxLT keeps 0 (none), IdxGE goes from 0 to 1 (jump), and IdxGT goes from -1 to 0 (none).
  res = odd ? -res : res + 1;
  *jump = res > 0;
  return KORVEX_OK;
}

}  // namespace korvex
