// Changing a tree through a cursor: building cells (with their overflow
// chains), inserting, replacing and deleting entries.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "storage/btree_internal.h"

namespace korvex {

int fillCell(TreePage* p, uint8_t* cell, const void* key, int64_t keySize, const void* data,
             int dataSize, int zeros, int* size) {
  BtreeFile* bt = p->bt;
  // The header: child pointer room, payload size, rowid.
  int header = p->childPtrSize;
  const uint8_t* source;
  int64_t sourceSize;
  int64_t payload;
  if (p->intKey) {
    payload = int64_t(dataSize) + zeros;
    if (payload > 0x7fffffff) return KORVEX_TOOBIG;
    if (p->intKeyLeaf) header += writeVarint32(cell + header, uint32_t(payload));
    header += writeVarint(cell + header, uint64_t(keySize));
    source = static_cast<const uint8_t*>(data);
    sourceSize = dataSize;
  } else {
    payload = keySize + zeros;
    if (keySize < 0 || payload > 0x7fffffff || !key) return KORVEX_TOOBIG;
    header += writeVarint32(cell + header, uint32_t(payload));
    source = static_cast<const uint8_t*>(key);
    sourceSize = keySize;
  }

  uint32_t local = localPayloadSize(uint64_t(payload), p->maxLocal, p->minLocal, bt->usableSize);
  uint8_t* prior;  // where the next overflow page number goes
  if (uint64_t(payload) <= p->maxLocal) {
    int n = header + int(payload);
    *size = n < kMinCellSize ? kMinCellSize : n;
    prior = nullptr;
  } else {
    *size = header + int(local) + 4;
    prior = cell + header + local;
  }
  uint8_t* out = cell + header;
  int64_t spaceLeft = local;
  TreePage* toRelease = nullptr;
  uint32_t previousPgno = 0;
  uint32_t nearby = p->pgno;
  int64_t remaining = payload;
  while (remaining > 0) {
    if (spaceLeft == 0) {
      TreePage* ovfl = nullptr;
      uint32_t pgno = 0;
      int rc = allocatePage(bt, &ovfl, &pgno, nearby, AllocAny);
      if (rc == KORVEX_OK && bt->autoVacuum) {
        // The first page's parent is written when the cell lands on a
        // page; until then the entry must not be left uninitialised.
        rc = ptrmapPut(bt, pgno, previousPgno ? PTRMAP_OVERFLOW2 : PTRMAP_OVERFLOW1, previousPgno);
        if (rc != KORVEX_OK) releasePage(ovfl);
      }
      if (rc != KORVEX_OK) {
        releasePage(toRelease);
        return rc;
      }
      store32(prior, pgno);
      releasePage(toRelease);
      toRelease = ovfl;
      prior = ovfl->data;
      store32(prior, 0);
      out = ovfl->data + 4;
      spaceLeft = bt->usableSize - 4;
      previousPgno = pgno;
      nearby = pgno;
    }
    int64_t n = remaining < spaceLeft ? remaining : spaceLeft;
    if (sourceSize > 0) {
      if (n > sourceSize) n = sourceSize;
      std::memcpy(out, source, size_t(n));
      source += n;
      sourceSize -= n;
    } else {
      std::memset(out, 0, size_t(n));
    }
    remaining -= n;
    out += n;
    spaceLeft -= n;
  }
  releasePage(toRelease);
  return KORVEX_OK;
}

namespace {

int insertEntry(TreeCursor* cur, const void* key, int64_t keySize, const void* data, int dataSize,
                int zeros, bool appendHint, int seekResult) {
  if (cur->state == CursorFault) return cur->faultCode;
  BtreeFile* bt = cur->bt;
  if (!(cur->flags & CUR_WRITE) || bt->inTransaction != TransWrite || (bt->flags & BTS_READ_ONLY)) {
    return KORVEX_READONLY;
  }
  if (cur->rootPage == 0) return BTREE_CORRUPT();
  int rc = saveAllCursors(bt, cur->rootPage, cur);
  if (rc != KORVEX_OK) return rc;

  int loc = cur->state == CursorValid ? seekResult : 0;
  bool appending = false;
  if (cur->intKeyTree) {
    invalidateIncrblobCursors(bt, cur->rootPage, keySize, false);
    // Appending after the last row: the position is known already, and
    // the new row is the last one after it.
    if (cur->state == CursorValid && cur->skipNext == 0 && (cur->flags & CUR_AT_LAST) &&
        (cur->flags & CUR_VALID_KEY) && cur->info.key < keySize) {
      loc = -1;
      appending = true;
    }
  }
  if (loc == 0) {
    rc = seekEncodedKey(cur, cur->intKeyTree ? nullptr : key, keySize, appendHint, &loc);
    if (rc != KORVEX_OK) return rc;
  }

  TreePage* page = cur->pages[cur->depth];
  uint8_t* cell = bt->scratch;
  int size = 0;
  rc = fillCell(page, cell, key, keySize, data, dataSize, zeros, &size);
  if (rc != KORVEX_OK) return rc;
  int index = cur->indices[cur->depth];
  if (loc == 0 && cur->state == CursorValid) {
    // Replace the equal entry (on an index tree it may be an interior one).
    rc = makeWritable(page);
    if (rc != KORVEX_OK) return rc;
    uint8_t* old;
    rc = checkedCell(page, index, &old);
    if (rc != KORVEX_OK) return rc;
    if (!page->leaf) std::memcpy(cell, old, 4);
    uint16_t oldSize;
    rc = clearCell(page, old, &oldSize);
    if (rc == KORVEX_OK) rc = dropCell(page, index, oldSize);
    if (rc != KORVEX_OK) return rc;
  } else if (loc < 0 && page->cellCount > 0) {
    index = ++cur->indices[cur->depth];
  } else if (!page->leaf) {
    return BTREE_CORRUPT();
  }
  rc = insertCell(page, index, cell, size, nullptr, 0);
  cur->infoValid = false;
  cur->flags &= uint8_t(~CUR_VALID_OVERFLOW);
  if (rc == KORVEX_OK && page->overflowCount) {
    cur->flags &= uint8_t(~(CUR_VALID_KEY | CUR_AT_LAST));
    rc = balance(cur);
    // Whatever happened, no page may keep overflow cells pointing at
    // scratch space, and the cursor no longer knows where it is.
    cur->pages[cur->depth]->overflowCount = 0;
    cur->state = CursorInvalid;
    return rc;
  }
  if (rc != KORVEX_OK) return rc;
  cur->state = CursorValid;
  cur->skipNext = 0;
  if (!appending) cur->flags &= uint8_t(~CUR_AT_LAST);
  if (cur->intKeyTree) {
    cur->info.key = keySize;
    cur->flags |= CUR_VALID_KEY;
  } else {
    cur->flags &= uint8_t(~CUR_VALID_KEY);
  }
  return KORVEX_OK;
}

}  // namespace

int cursorInsertRow(TreeCursor* cur, int64_t rowid, const void* data, int dataSize, int zeros,
                    bool appendHint, int seekResult) {
  if (!cur->intKeyTree) return reportMisuse(__LINE__);
  if (dataSize < 0 || zeros < 0) return reportMisuse(__LINE__);
  return insertEntry(cur, nullptr, rowid, data, dataSize, zeros, appendHint, seekResult);
}

int cursorInsertKey(TreeCursor* cur, const void* keyBytes, int64_t keySize, bool appendHint,
                    int seekResult) {
  if (cur->intKeyTree) return reportMisuse(__LINE__);
  if (keySize < 0) return reportMisuse(__LINE__);
  return insertEntry(cur, keyBytes, keySize, nullptr, 0, 0, appendHint, seekResult);
}

int cursorDelete(TreeCursor* cur) {
  if (cur->state == CursorFault) return cur->faultCode;
  BtreeFile* bt = cur->bt;
  if (!(cur->flags & CUR_WRITE) || bt->inTransaction != TransWrite) return KORVEX_READONLY;
  int rc = restoreCursorPosition(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->state != CursorValid || cur->skipNext != 0) return reportMisuse(__LINE__);
  const int cellDepth = cur->depth;
  const int cellIndex = cur->indices[cellDepth];
  TreePage* page = cur->pages[cellDepth];
  if (cellIndex >= page->cellCount) return BTREE_CORRUPT();
  uint8_t* cell;
  rc = checkedCell(page, cellIndex, &cell);
  if (rc != KORVEX_OK) return rc;

  // An entry on an interior page (index trees) is replaced by the entry
  // before it, which always lies on a leaf of the cell's left subtree.
  if (!page->leaf) {
    bool atEnd = false;
    rc = cursorPrevious(cur, &atEnd);
    if (rc == KORVEX_OK && (atEnd || cur->depth <= cellDepth)) rc = BTREE_CORRUPT();
    if (rc != KORVEX_OK) return rc;
  }
  rc = saveAllCursors(bt, cur->rootPage, cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->intKeyTree) {
    int64_t rowid = cursorRowid(cur);
    invalidateIncrblobCursors(bt, cur->rootPage, rowid, false);
  }
  rc = makeWritable(page);
  if (rc != KORVEX_OK) return rc;
  uint16_t size;
  rc = clearCell(page, cell, &size);
  if (rc == KORVEX_OK) rc = dropCell(page, cellIndex, size);
  if (rc != KORVEX_OK) return rc;

  if (!page->leaf) {
    TreePage* leaf = cur->pages[cur->depth];
    uint8_t* last;
    rc = checkedCell(leaf, leaf->cellCount - 1, &last);
    if (rc != KORVEX_OK) return rc;
    CellInfo info;
    rc = parseCellChecked(leaf, last, &info);
    if (rc != KORVEX_OK) return rc;
    uint32_t child = cur->pages[cellDepth + 1]->pgno;
    // The leaf cell with the child pointer room in front of it.
    uint8_t* temp = bt->scratch;
    std::memcpy(temp + 4, last, info.size);
    rc = makeWritable(leaf);
    if (rc == KORVEX_OK) rc = insertCell(page, cellIndex, temp, info.size + 4, nullptr, child);
    if (rc == KORVEX_OK) rc = dropCell(leaf, leaf->cellCount - 1, info.size);
    if (rc != KORVEX_OK) return rc;
  }

  // Balance the leaf; when the deleted entry was higher up, balance the
  // page it was on as well, unless balancing the leaf already got there.
  rc = balance(cur);
  if (rc == KORVEX_OK && cur->depth > cellDepth) {
    while (cur->depth > cellDepth) moveToParent(cur);
    rc = balance(cur);
  }
  if (rc == KORVEX_OK) rc = moveToRoot(cur);
  cur->state = CursorInvalid;
  return rc;
}

}  // namespace korvex
