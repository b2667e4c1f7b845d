// Whole trees: creating, clearing and dropping them.
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"

namespace korvex {

int btreeCreateTree(BtreeFile* bt, int kind, uint32_t* rootOut) {
  *rootOut = 0;
  if (bt->inTransaction != TransWrite || (bt->flags & BTS_READ_ONLY)) return KORVEX_READONLY;
  TreePage* root = nullptr;
  uint32_t rootPgno = 0;
  int rc;
  if (bt->autoVacuum) {
    // Roots stay at the front of the file: the new one goes right after the
    // largest, and whatever lives there moves to the page allocated.
    invalidateOverflowCaches(bt);
    rootPgno = load32(bt->page1->data + metaOffset(META_LARGEST_ROOT_PAGE)) + 1;
    while (isPtrmap(bt, rootPgno) || rootPgno == bt->lockPage) rootPgno++;
    if (rootPgno < 3) return BTREE_CORRUPT();
    TreePage* moveTo = nullptr;
    uint32_t moveToPgno = 0;
    rc = allocatePage(bt, &moveTo, &moveToPgno, rootPgno, AllocExact);
    if (rc != KORVEX_OK) return rc;
    if (moveToPgno != rootPgno) {
      // Any cursor may be looking at the page about to move.
      rc = saveAllCursors(bt, 0, nullptr);
      releasePage(moveTo);
      if (rc != KORVEX_OK) return rc;
      rc = getPage(bt, rootPgno, &root, 0);
      if (rc != KORVEX_OK) return rc;
      uint8_t type = 0;
      uint32_t parent = 0;
      rc = ptrmapGet(bt, rootPgno, &type, &parent);
      if (rc == KORVEX_OK && (type == PTRMAP_ROOTPAGE || type == PTRMAP_FREEPAGE)) rc = BTREE_CORRUPT();
      if (rc == KORVEX_OK) rc = relocatePage(bt, root, type, parent, moveToPgno, false);
      releasePage(root);
      root = nullptr;
      if (rc != KORVEX_OK) return rc;
      rc = getPage(bt, rootPgno, &root, 0);
      if (rc != KORVEX_OK) return rc;
      rc = makeWritable(root);
      if (rc != KORVEX_OK) {
        releasePage(root);
        return rc;
      }
    } else {
      root = moveTo;
    }
    rc = ptrmapPut(bt, rootPgno, PTRMAP_ROOTPAGE, 0);
    if (rc == KORVEX_OK) rc = btreeUpdateMeta(bt, META_LARGEST_ROOT_PAGE, rootPgno);
    if (rc != KORVEX_OK) {
      releasePage(root);
      return rc;
    }
  } else {
    rc = allocatePage(bt, &root, &rootPgno, 1, AllocAny);
    if (rc != KORVEX_OK) return rc;
  }
  zeroPage(root, kind == BTREE_INTKEY ? uint8_t(PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF)
                                      : uint8_t(PTF_ZERODATA | PTF_LEAF));
  releasePage(root);
  *rootOut = rootPgno;
  return KORVEX_OK;
}

namespace {

// Frees every page below `pgno` (and pgno itself when freeIt, else it
// becomes an empty leaf). Cells of leaves are counted in *changes, and the
// entries of index interior pages too.
int clearPage(BtreeFile* bt, uint32_t pgno, bool freeIt, int64_t* changes, int depth) {
  if (depth > kMaxTreeDepth) return BTREE_CORRUPT();
  TreePage* page;
  int rc = getAndInitPage(bt, pgno, &page, 0);
  if (rc != KORVEX_OK) return rc;
  if (page->busy) {
    // The page is already being cleared further up: a cycle.
    releasePage(page);
    return BTREE_CORRUPT();
  }
  page->busy = true;
  const int hdr = page->hdrOffset;
  for (int i = 0; rc == KORVEX_OK && i < page->cellCount; i++) {
    uint8_t* cell;
    rc = checkedCell(page, i, &cell);
    if (rc == KORVEX_OK && !page->leaf) rc = clearPage(bt, load32(cell), true, changes, depth + 1);
    uint16_t size;
    if (rc == KORVEX_OK) rc = clearCell(page, cell, &size);
  }
  if (rc == KORVEX_OK) {
    if (!page->leaf) {
      rc = clearPage(bt, load32(page->data + hdr + PH_RIGHT_CHILD), true, changes, depth + 1);
      if (changes && !page->intKey) *changes += page->cellCount;
    } else if (changes) {
      *changes += page->cellCount;
    }
  }
  if (rc == KORVEX_OK) {
    if (freeIt) {
      rc = freePage(bt, page, pgno);
    } else {
      rc = makeWritable(page);
      if (rc == KORVEX_OK) zeroPage(page, uint8_t(page->data[hdr] | PTF_LEAF));
    }
  }
  page->busy = false;
  releasePage(page);
  return rc;
}

}  // namespace

int btreeClearTree(BtreeFile* bt, uint32_t root, int64_t* changes) {
  if (changes) *changes = 0;
  if (bt->inTransaction != TransWrite) return KORVEX_READONLY;
  int rc = saveAllCursors(bt, root, nullptr);
  if (rc != KORVEX_OK) return rc;
  invalidateIncrblobCursors(bt, root, 0, true);
  return clearPage(bt, root, false, changes, 0);
}

int cursorClearTree(TreeCursor* cur) {
  if (cur->state == CursorFault) return cur->faultCode;
  if (!(cur->flags & CUR_WRITE)) return KORVEX_READONLY;
  if (cur->rootPage == 0) return KORVEX_OK;
  cur->state = CursorInvalid;
  return btreeClearTree(cur->bt, cur->rootPage, nullptr);
}

int btreeDropTree(BtreeFile* bt, uint32_t root, uint32_t* moved) {
  *moved = 0;
  if (bt->inTransaction != TransWrite) return KORVEX_READONLY;
  // Under auto-vacuum another root may move into this one's place, which
  // would pull the page out from under any open cursor.
  if (bt->cursors) return KORVEX_LOCKED;
  if (root < 1 || root > btreePageCount(bt)) return BTREE_CORRUPT();
  TreePage* page = nullptr;
  int rc = getPage(bt, root, &page, 0);
  if (rc != KORVEX_OK) return rc;
  rc = btreeClearTree(bt, root, nullptr);
  if (rc != KORVEX_OK) {
    releasePage(page);
    return rc;
  }
  if (root == 1) {
    // Only a damaged schema asks for this: page 1 stays, empty.
    zeroPage(page, PTF_INTKEY | PTF_LEAF | PTF_LEAFDATA);
    releasePage(page);
    return KORVEX_OK;
  }
  if (!bt->autoVacuum) {
    rc = freePage(bt, page, root);
    releasePage(page);
    return rc;
  }
  uint32_t maxRoot = load32(bt->page1->data + metaOffset(META_LARGEST_ROOT_PAGE));
  if (root == maxRoot) {
    rc = freePage(bt, page, root);
    releasePage(page);
    if (rc != KORVEX_OK) return rc;
  } else {
    // The largest root moves into the freed place.
    releasePage(page);
    if (maxRoot < 2 || maxRoot > btreePageCount(bt)) return BTREE_CORRUPT();
    TreePage* move = nullptr;
    rc = getPage(bt, maxRoot, &move, 0);
    if (rc != KORVEX_OK) return rc;
    rc = relocatePage(bt, move, PTRMAP_ROOTPAGE, 0, root, false);
    releasePage(move);
    if (rc != KORVEX_OK) return rc;
    move = nullptr;
    rc = getPage(bt, maxRoot, &move, 0);
    if (rc == KORVEX_OK) rc = freePage(bt, move, maxRoot);
    releasePage(move);
    if (rc != KORVEX_OK) return rc;
    *moved = maxRoot;
  }
  // The largest root is now the one before, skipping pages that cannot be
  // roots.
  maxRoot--;
  while (maxRoot == bt->lockPage || isPtrmap(bt, maxRoot)) maxRoot--;
  return btreeUpdateMeta(bt, META_LARGEST_ROOT_PAGE, maxRoot);
}

}  // namespace korvex
