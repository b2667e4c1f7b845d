// Tree cursors: opening and closing, moving (first, last, next, previous,
// seek), saving and restoring positions, and counting entries.
#include <new>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "storage/btree_internal.h"

namespace korvex {

// Walks a B-tree with a stack of page references, pages[0] to pages[depth], and one cell index per
// level; a depth of -1 means no pages are held. Seeks and the first and last moves start from
// moveToRoot and descend through moveToChild, while next and previous climb with moveToParent when
// a page runs out. Open cursors are linked from the BtreeFile, so saveAllCursors can turn
// positions into saved keys and let go of the pages. A saved cursor seeks its key again when it is
// restored or stepped, and skipNext records on which side of a vanished key it landed.
int treeCursorSize() { return int(sizeof(TreeCursor)); }

BtreeFile* cursorBtree(const TreeCursor* cur) { return cur->bt; }

int cursorOpen(BtreeFile* bt, uint32_t root, bool forWrite, IndexKeyInfo* key, void* memory,
               TreeCursor** out) {
  *out = nullptr;
  if (bt->inTransaction == TransNone || !bt->page1) return reportMisuse(__LINE__);
  if (forWrite && ((bt->flags & BTS_READ_ONLY) || bt->inTransaction != TransWrite)) {
    return KORVEX_READONLY;
  }
  if (root == 0) return BTREE_CORRUPT();
  // Reading the schema table of a file that has no pages yet: an empty tree.
  if (root == 1 && btreePageCount(bt) == 0) root = 0;
  else if (root > btreePageCount(bt)) return BTREE_CORRUPT();
  auto* cur = new (memory) TreeCursor();
  cur->bt = bt;
  cur->rootPage = root;
  cur->keyInfo = key;
  cur->intKeyTree = key == nullptr;
  if (forWrite) cur->flags |= CUR_WRITE;
  cur->next = bt->cursors;
  if (bt->cursors) bt->cursors->prev = cur;
  bt->cursors = cur;
  *out = cur;
  return KORVEX_OK;
}

// Once depth is -1 the loop has nothing to visit, so a second call does no harm. The next
// moveToRoot fetches the root page again.
void releaseCursorPages(TreeCursor* cur) {
  for (int i = 0; i <= cur->depth; i++) {
    releasePage(cur->pages[i]);
    cur->pages[i] = nullptr;
  }
  cur->depth = -1;
}

// Forgets the saved key and the pending skip but keeps the page references; callers that want
// those gone too call releaseCursorPages as well.
void cursorClearPosition(TreeCursor* cur) {
  memFree(cur->savedKey);
  cur->savedKey = nullptr;
  cur->state = CursorInvalid;
  cur->skipNext = 0;
}

// Unlinks the cursor and frees what it owns, but not the cursor's own memory, which may belong to
// the caller. Clearing bt at the end makes a second close return at once.
void cursorClose(TreeCursor* cur) {
  if (!cur || !cur->bt) return;
  BtreeFile* bt = cur->bt;
  cursorClearPosition(cur);
  if (cur->prev) cur->prev->next = cur->next;
  else bt->cursors = cur->next;
  if (cur->next) cur->next->prev = cur->prev;
  releaseCursorPages(cur);
  memFree(cur->overflowCache);
  cur->overflowCache = nullptr;
  cur->bt = nullptr;
}

int treeCursorOpen(BtreeFile* bt, uint32_t root, bool forWrite, IndexKeyInfo* key,
                   TreeCursor** out) {
  *out = nullptr;
  void* memory = memAlloc(treeCursorSize());
  if (!memory) return KORVEX_NOMEM;
  int rc = cursorOpen(bt, root, forWrite, key, memory, out);
  if (rc != KORVEX_OK) memFree(memory);
  return rc;
}

void treeCursorClose(TreeCursor* cur) {
  if (!cur) return;
  cursorClose(cur);
  // The object was made with placement new, so its destructor is called by hand before the memory
  // is freed.
  cur->~TreeCursor();
  memFree(cur);
}

void cursorSetHints(TreeCursor* cur, uint8_t hints) { cur->hints = hints; }

void cursorEnableIncrblob(TreeCursor* cur) { cur->flags |= CUR_INCRBLOB; }

// --- saving and restoring positions ---------------------------------------------------

int saveCursorPosition(TreeCursor* cur) {
  // The cursor must stand on an entry. The key is read while the pages are still held, and an
  // error returns before they are released. A rowid goes into savedKeySize with no buffer; an
  // index key is copied whole, including any part on overflow pages.
  int rc = loadCellInfo(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->intKeyTree) {
    cur->savedKeySize = cur->info.key;
  } else {
    uint32_t size = cur->info.payloadSize;
    // At least one byte is requested even for an empty key, because seekEncodedKey takes a null
    // key to mean that the size argument is a rowid.
    void* key = memAlloc(size ? size : 1);
    if (!key) return KORVEX_NOMEM;
    rc = cursorReadPayload(cur, 0, size, key);
    if (rc != KORVEX_OK) {
      memFree(key);
      return rc;
    }
    cur->savedKey = key;
    cur->savedKeySize = size;
  }
  releaseCursorPages(cur);
  cur->state = CursorRequireSeek;
  cur->flags &= uint8_t(~(CUR_VALID_KEY | CUR_VALID_OVERFLOW | CUR_AT_LAST));
  cur->infoValid = false;
  return rc;
}

// A root of 0 selects the cursors of all trees, and `except` is left untouched. Cursors that are
// not on an entry just drop their pages, so one that is already saved keeps its key. The first
// failure stops the walk, with the earlier cursors already saved.
int saveAllCursors(BtreeFile* bt, uint32_t root, TreeCursor* except) {
  for (TreeCursor* p = bt->cursors; p; p = p->next) {
    if (p == except || (root != 0 && p->rootPage != root)) continue;
    if (p->state == CursorValid) {
      int rc = saveCursorPosition(p);
      if (rc != KORVEX_OK) return rc;
    } else {
      releaseCursorPages(p);
    }
  }
  return KORVEX_OK;
}

void invalidateOverflowCaches(BtreeFile* bt) {
  for (TreeCursor* p = bt->cursors; p; p = p->next) p->flags &= uint8_t(~CUR_VALID_OVERFLOW);
}

void invalidateIncrblobCursors(BtreeFile* bt, uint32_t root, int64_t rowid, bool wholeTree) {
  // Drops the position of incremental-blob cursors on the given row, or on any row of the tree
  // when wholeTree is set. They end up invalid rather than saved, so they do not seek the row
  // again.
  for (TreeCursor* p = bt->cursors; p; p = p->next) {
    if (!(p->flags & CUR_INCRBLOB) || p->rootPage != root) continue;
    bool sameRow = false;
    // For a saved table cursor savedKeySize holds the rowid itself, so no page has to be read.
    if (p->state == CursorRequireSeek) sameRow = p->savedKeySize == rowid;
    else if (p->state == CursorValid) sameRow = loadCellInfo(p) == KORVEX_OK && p->info.key == rowid;
    if (wholeTree || sameRow) {
      cursorClearPosition(p);
      releaseCursorPages(p);
    }
  }
}

// Seeks the key saved by saveCursorPosition (or handed in by insert).
int seekEncodedKey(TreeCursor* cur, const void* key, int64_t keySize, bool biasRight, int* result) {
  if (!key) return cursorSeekRowid(cur, keySize, biasRight, result);
  IndexKeyInfo* info = cur->keyInfo;
  if (!info) return reportMisuse(__LINE__);  // an index cursor opened without its description
  alignas(8) char space[256];
  void* allocation = nullptr;
  int rc = KORVEX_OK;
  SearchKey* unpacked =
      info->decodeSavedKey(info, key, int(keySize), space, int(sizeof(space)), &allocation, &rc);
  if (unpacked) rc = cursorSeekKey(cur, unpacked, biasRight, result);
  memFree(allocation);
  return rc;
}

// Does nothing unless the position was saved, and hands back the stored error of a faulted cursor.
// The saved key is freed only after a successful seek.
int restoreCursorPosition(TreeCursor* cur) {
  if (cur->state == CursorFault) return cur->faultCode;
  if (cur->state != CursorRequireSeek) return KORVEX_OK;
  // This has to precede the seek: moveToRoot clears the position of a cursor that still requires a
  // seek, which would free savedKey while it is being sought.
  cur->state = CursorInvalid;
  int skip = 0;
  int rc = seekEncodedKey(cur, cur->savedKey, cur->savedKeySize, false, &skip);
  if (rc == KORVEX_OK) {
    memFree(cur->savedKey);
    cur->savedKey = nullptr;
    // A nonzero value means the key is gone and the cursor is on a neighbour. With 5 removed from
    // 3, 5, 8, the seek ends on 8 with +1, so the next step forward must stay there, while a step
    // back moves to 3.
    if (skip) cur->skipNext = skip;
  }
  return rc;
}

// A saved cursor counts as valid because its position can be restored, yet cursorHasMoved reports
// it as moved because it has no current cell until then.
bool cursorIsValid(const TreeCursor* cur) {
  return cur->state == CursorValid || cur->state == CursorRequireSeek;
}

bool cursorHasMoved(const TreeCursor* cur) { return cur->state != CursorValid; }

// Sets differentRow when the old entry was not found again, when the tree turned out empty, and on
// any error.
int cursorRestore(TreeCursor* cur, bool* differentRow) {
  int rc = restoreCursorPosition(cur);
  if (rc != KORVEX_OK) {
    *differentRow = true;
    return rc;
  }
  *differentRow = cur->state != CursorValid || cur->skipNext != 0;
  return KORVEX_OK;
}

// --- moving ------------------------------------------------------------------------------

int moveToChild(TreeCursor* cur, uint32_t child) {
  // Keeps the stack inside its arrays, whose last slot is kMaxTreeDepth - 1. It also ends the
  // descent when damaged links form a loop.
  if (cur->depth >= kMaxTreeDepth - 1) return BTREE_CORRUPT();
  // Page 1 is always a root, never anyone's child.
  if (child < 2) return BTREE_CORRUPT();
  TreePage* page;
  int rc = getAndInitPage(cur->bt, child, &page, (cur->flags & CUR_WRITE) ? 0 : PagerGetReadOnly);
  if (rc != KORVEX_OK) return rc;
  TreePage* parent = cur->pages[cur->depth];
  cur->depth++;
  cur->pages[cur->depth] = page;
  cur->indices[cur->depth] = 0;
  cur->infoValid = false;
  cur->flags &= uint8_t(~(CUR_VALID_KEY | CUR_VALID_OVERFLOW));
  // The child is checked after it is on the stack, so a rejected page is released along with the
  // others. Refusing empty children is what lets moveToRightmost use cellCount - 1 and the seeks
  // start with at least one cell.
  if (page->cellCount < 1 || page->intKey != parent->intKey) return BTREE_CORRUPT();
  return KORVEX_OK;
}

// Needs a depth above 0. The parent's index is left as it was and still names the child just left,
// which the step functions use to find the neighbouring entry.
void moveToParent(TreeCursor* cur) {
  releasePage(cur->pages[cur->depth]);
  cur->pages[cur->depth] = nullptr;
  cur->depth--;
  cur->infoValid = false;
  cur->flags &= uint8_t(~(CUR_VALID_KEY | CUR_VALID_OVERFLOW));
}

// On success the state tells the result: CursorInvalid for an empty tree, otherwise CursorValid. A
// saved position is discarded. If pages are held, the cursor pops back to the root it already has
// instead of fetching it again.
int moveToRoot(TreeCursor* cur) {
  if (cur->state == CursorFault) return cur->faultCode;
  if (cur->state == CursorRequireSeek) cursorClearPosition(cur);
  cur->skipNext = 0;
  if (cur->depth >= 0) {
    while (cur->depth > 0) moveToParent(cur);
  } else if (cur->rootPage == 0) {
    cur->state = CursorInvalid;
    return KORVEX_OK;
  } else {
    TreePage* root;
    int rc = getAndInitPage(cur->bt, cur->rootPage, &root,
                            (cur->flags & CUR_WRITE) ? 0 : PagerGetReadOnly);
    if (rc != KORVEX_OK) {
      cur->state = CursorInvalid;
      return rc;
    }
    cur->pages[0] = root;
    cur->depth = 0;
  }
  TreePage* root = cur->pages[0];
  // The root may have been re-read (or belong to another structure in a
  // damaged file): it must be decoded and of the kind the cursor expects.
  if (!root->isInit || root->intKey != cur->intKeyTree) return BTREE_CORRUPT();
  cur->indices[0] = 0;
  cur->infoValid = false;
  cur->flags &= uint8_t(~(CUR_AT_LAST | CUR_VALID_KEY | CUR_VALID_OVERFLOW));
  if (root->cellCount > 0) {
    cur->state = CursorValid;
    return KORVEX_OK;
  }
  if (!root->leaf) {
    // Only page 1 can be an interior root without cells (its header leaves
    // too little room to take its only child's content back).
    if (root->pgno != 1) return BTREE_CORRUPT();
    cur->state = CursorValid;
    return moveToChild(cur, load32(root->data + root->hdrOffset + PH_RIGHT_CHILD));
  }
  cur->state = CursorInvalid;
  return KORVEX_OK;
}

namespace {

// A page with n cells has n + 1 children. With three cells, indices 0 to 2 read the pointer at the
// start of the cell, and index 3 reads the right-most child field of the header.
int childOfCell(TreePage* page, int index, uint32_t* child) {
  if (index >= page->cellCount) {
    *child = load32(page->data + page->hdrOffset + PH_RIGHT_CHILD);
    return KORVEX_OK;
  }
  uint8_t* cell;
  int rc = checkedCell(page, index, &cell);
  if (rc == KORVEX_OK) *child = load32(cell);
  return rc;
}

// Starts with the child at the current index, not at 0, so a caller can pick a subtree by setting
// the index first. The levels below start at 0 because moveToChild resets them.
int moveToLeftmost(TreeCursor* cur) {
  TreePage* page;
  while (!(page = cur->pages[cur->depth])->leaf) {
    uint32_t child;
    int rc = childOfCell(page, cur->indices[cur->depth], &child);
    if (rc == KORVEX_OK) rc = moveToChild(cur, child);
    if (rc != KORVEX_OK) return rc;
  }
  return KORVEX_OK;
}

int moveToRightmost(TreeCursor* cur) {
  TreePage* page;
  while (!(page = cur->pages[cur->depth])->leaf) {
    // Setting the index to cellCount marks this level as used up, so that stepNext keeps climbing
    // when it comes back here.
    cur->indices[cur->depth] = page->cellCount;
    int rc = moveToChild(cur, load32(page->data + page->hdrOffset + PH_RIGHT_CHILD));
    if (rc != KORVEX_OK) return rc;
  }
  cur->indices[cur->depth] = uint16_t(page->cellCount - 1);
  return KORVEX_OK;
}

int cellRowid(const TreePage* page, const uint8_t* cell, int64_t* rowid);

}  // namespace

int cursorFirst(TreeCursor* cur, bool* empty) {
  int rc = moveToRoot(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->state == CursorInvalid) {
    *empty = true;
    return KORVEX_OK;
  }
  *empty = false;
  return moveToLeftmost(cur);
}

int cursorLast(TreeCursor* cur, bool* empty) {
  if (cur->state == CursorValid && (cur->flags & CUR_AT_LAST) && cur->skipNext == 0) {
    *empty = false;
    return KORVEX_OK;
  }
  int rc = moveToRoot(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->state == CursorInvalid) {
    *empty = true;
    return KORVEX_OK;
  }
  *empty = false;
  rc = moveToRightmost(cur);
  if (rc != KORVEX_OK) return rc;
  cur->flags |= CUR_AT_LAST;
  // The last rowid, known at once, lets the inserts that append after it
  // skip their seek.
  if (cur->intKeyTree) {
    TreePage* page = cur->pages[cur->depth];
    uint8_t* cell;
    int64_t key;
    if (checkedCell(page, cur->indices[cur->depth], &cell) == KORVEX_OK &&
        cellRowid(page, cell, &key) == KORVEX_OK) {
      cur->info.key = key;
      cur->flags |= CUR_VALID_KEY;
    }
  }
  return KORVEX_OK;
}

namespace {

// The cursor left its cell: what was known about it no longer holds.
void noteMove(TreeCursor* cur) {
  cur->infoValid = false;
  cur->flags &= uint8_t(~(CUR_VALID_KEY | CUR_VALID_OVERFLOW | CUR_AT_LAST));
}

// The slow part of next: restoring a saved position, leaving a page.
int stepNext(TreeCursor* cur, bool* atEnd) {
  // A valid cursor with just a skip pending passes through restoreCursorPosition unchanged. One
  // that is invalid, or whose tree is now empty, reports the end.
  if (cur->state != CursorValid || cur->skipNext) {
    int rc = restoreCursorPosition(cur);
    if (rc != KORVEX_OK) return rc;
    if (cur->state == CursorInvalid) {
      *atEnd = true;
      return KORVEX_OK;
    }
    if (cur->skipNext) {
      int skip = cur->skipNext;
      cur->skipNext = 0;
      if (skip > 0) return KORVEX_OK;  // already on the following entry
    }
    noteMove(cur);
  }
  for (;;) {
    TreePage* page = cur->pages[cur->depth];
    int index = ++cur->indices[cur->depth];
    // A damaged file can link a page into two trees, so a page may have
    // fewer cells than the index left behind: treat it as the end.
    if (index >= page->cellCount) {
      if (!page->leaf) {
        // The cursor stood on the page's last cell, so what follows is in the right-most child.
        // The index is pinned to cellCount so that the later climb passes over this level.
        cur->indices[cur->depth] = page->cellCount;
        int rc = moveToChild(cur, load32(page->data + page->hdrOffset + PH_RIGHT_CHILD));
        if (rc != KORVEX_OK) return rc;
        return moveToLeftmost(cur);
      }
      do {
        if (cur->depth == 0) {
          *atEnd = true;
          cur->state = CursorInvalid;
          return KORVEX_OK;
        }
        // Climbs until a level still has a cell after the child just left. In an index tree that
        // cell is the next entry. In a table the loop runs again: coming from child 0, the index
        // goes from 0 to 1 and the walk goes down into child 1.
        moveToParent(cur);
        page = cur->pages[cur->depth];
      } while (cur->indices[cur->depth] >= page->cellCount);
      // A table interior cell is only a divider: go on into the next child.
      if (page->intKey) continue;
      return KORVEX_OK;
    }
    if (page->leaf) return KORVEX_OK;
    return moveToLeftmost(cur);
  }
}

int stepPrevious(TreeCursor* cur, bool* atEnd) {
  if (cur->state != CursorValid || cur->skipNext) {
    int rc = restoreCursorPosition(cur);
    if (rc != KORVEX_OK) return rc;
    if (cur->state == CursorInvalid) {
      *atEnd = true;
      return KORVEX_OK;
    }
    if (cur->skipNext) {
      int skip = cur->skipNext;
      cur->skipNext = 0;
      if (skip < 0) return KORVEX_OK;  // already on the preceding entry
    }
    noteMove(cur);
  }
  for (;;) {
    TreePage* page = cur->pages[cur->depth];
    // The entry before an interior cell is the right-most one below its left child. Table dividers
    // reach this point through the `continue` below, index entries when the cursor rests on an
    // interior page.
    if (!page->leaf) {
      uint32_t child;
      int rc = childOfCell(page, cur->indices[cur->depth], &child);
      if (rc == KORVEX_OK) rc = moveToChild(cur, child);
      if (rc != KORVEX_OK) return rc;
      return moveToRightmost(cur);
    }
    while (cur->indices[cur->depth] == 0) {
      if (cur->depth == 0) {
        *atEnd = true;
        cur->state = CursorInvalid;
        return KORVEX_OK;
      }
      moveToParent(cur);
    }
    // The index names the child just left, so the cell before it is one lower. Leaving child 2
    // gives cell 1, which is the entry in an index tree; a table goes on down into child 1.
    cur->indices[cur->depth]--;
    page = cur->pages[cur->depth];
    if (page->intKey && !page->leaf) continue;
    return KORVEX_OK;
  }
}

}  // namespace

// Handles a step within one page here and leaves the rest to stepNext. When *atEnd becomes true
// the cursor is invalid. The unnamed last argument is ignored.
int cursorNext(TreeCursor* cur, bool* atEnd, int) {
  *atEnd = false;
  cur->flags &= uint8_t(~(CUR_AT_LAST | CUR_VALID_KEY | CUR_VALID_OVERFLOW));
  cur->infoValid = false;
  if (cur->state == CursorValid && cur->skipNext == 0) {
    TreePage* page = cur->pages[cur->depth];
    if (cur->indices[cur->depth] + 1 < page->cellCount) {
      cur->indices[cur->depth]++;
      if (page->leaf) return KORVEX_OK;
      // From interior cell 0 the index becomes 1, and child 1 holds the entries between cells 0
      // and 1, so its leftmost entry comes next.
      return moveToLeftmost(cur);
    }
  }
  return stepNext(cur, atEnd);
}

int cursorPrevious(TreeCursor* cur, bool* atEnd, int) {
  *atEnd = false;
  cur->flags &= uint8_t(~(CUR_AT_LAST | CUR_VALID_KEY | CUR_VALID_OVERFLOW));
  cur->infoValid = false;
  if (cur->state == CursorValid && cur->skipNext == 0) {
    TreePage* page = cur->pages[cur->depth];
    // Only a leaf can take this short way; on an interior page the previous entry lies in a
    // subtree, which stepPrevious enters.
    if (page->leaf && cur->indices[cur->depth] > 0) {
      cur->indices[cur->depth]--;
      return KORVEX_OK;
    }
  }
  return stepPrevious(cur, atEnd);
}

int treeCursorNext(TreeCursor* cur, int* atEnd) {
  bool end = false;
  int rc = cursorNext(cur, &end);
  *atEnd = end ? 1 : 0;
  return rc;
}

int treeCursorPrevious(TreeCursor* cur, int* atEnd) {
  bool end = false;
  int rc = cursorPrevious(cur, &end);
  *atEnd = end ? 1 : 0;
  return rc;
}

// --- seeking ----------------------------------------------------------------------------

namespace {

// The rowid of a table cell (leaf: after the payload-size varint).
int cellRowid(const TreePage* page, const uint8_t* cell, int64_t* rowid) {
  const uint8_t* q = cell + page->childPtrSize;
  const uint8_t* end = page->dataEnd;
  uint64_t key;
  // With room for two varints of full length, both can be read without checking the end. Closer to
  // the end of the page the limited reader is used, and a result of 0 from it is treated as
  // corruption.
  if (end - q >= 2 * kMaxVarintBytes) {
    if (page->intKeyLeaf) {
      // A varint is at most 9 bytes however many high bits a damaged
      // page sets; the room for two of them was checked above.
      int i = 0;
      while (i < kMaxVarintBytes - 1 && (q[i] & 0x80)) ++i;
      q += i + 1;
    }
    readVarint(q, &key);
  } else {
    if (page->intKeyLeaf) {
      uint64_t ignored;
      int n = readVarintLimited(q, end, &ignored);
      if (n == 0) return BTREE_CORRUPT();
      q += n;
    }
    if (readVarintLimited(q, end, &key) == 0) return BTREE_CORRUPT();
  }
  *rowid = int64_t(key);
  return KORVEX_OK;
}

// The end of a seek's binary search on one page, shared by the rowid and
// the key seeks: on a leaf the cursor rests on cell index with *result = c
// and *done set; on an interior page it descends into the child left of
// cell lo. An error leaves the cursor noted as moved.
int endPageSearch(TreeCursor* cur, TreePage* page, int index, int lo, int c, int* result,
                  bool* done) {
  *done = page->leaf;
  if (page->leaf) {
    cur->indices[cur->depth] = uint16_t(index);
    noteMove(cur);
    *result = c;
    return KORVEX_OK;
  }
  uint32_t child;
  int rc = childOfCell(page, lo, &child);
  cur->indices[cur->depth] = uint16_t(lo);
  if (rc == KORVEX_OK) rc = moveToChild(cur, child);
  if (rc != KORVEX_OK) noteMove(cur);
  return rc;
}

}  // namespace

int cursorSeekRowid(TreeCursor* cur, int64_t rowid, bool biasRight, int* result) {
  if (cur->state == CursorValid && (cur->flags & CUR_VALID_KEY) && cur->intKeyTree &&
      cur->skipNext == 0) {
    if (cur->info.key == rowid) {
      *result = 0;
      return KORVEX_OK;
    }
    if ((cur->flags & CUR_AT_LAST) && cur->info.key < rowid) {
      *result = -1;
      return KORVEX_OK;
    }
  }
  if (!cur->intKeyTree) return reportMisuse(__LINE__);
  int rc = moveToRoot(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->state == CursorInvalid) {
    *result = -1;
    return KORVEX_OK;
  }
  for (;;) {
    TreePage* page = cur->pages[cur->depth];
    int lo = 0;
    int hi = page->cellCount - 1;
    int index = biasRight ? hi : hi / 2;
    int c;
    for (;;) {
      uint8_t* cell;
      int64_t key = 0;
      rc = checkedCell(page, index, &cell);
      if (rc == KORVEX_OK) rc = cellRowid(page, cell, &key);
      if (rc != KORVEX_OK) {
        noteMove(cur);
        return rc;
      }
      if (key < rowid) {
        lo = index + 1;
        if (lo > hi) {
          c = -1;
          break;
        }
      } else if (key > rowid) {
        hi = index - 1;
        if (lo > hi) {
          c = 1;
          break;
        }
      } else {
        cur->indices[cur->depth] = uint16_t(index);
        if (!page->leaf) {
          // An equal divider: the entry lives in the cell's left child.
          lo = index;
          c = 0;
          break;
        }
        noteMove(cur);
        cur->info.key = key;
        cur->flags |= CUR_VALID_KEY;
        *result = 0;
        return KORVEX_OK;
      }
      index = (lo + hi) >> 1;
    }
    bool done;
    rc = endPageSearch(cur, page, index, lo, c, result, &done);
    if (rc != KORVEX_OK || done) return rc;
  }
}

namespace {

// Compares the key of the index cell at `index` of the cursor's current
// page with `key`, reading the payload from overflow pages when needed.
int compareIndexCell(TreeCursor* cur, TreePage* page, int index, SearchKey* key,
                     RecordComparator compare, int* c) {
  uint8_t* cell;
  int rc = checkedCell(page, index, &cell);
  if (rc != KORVEX_OK) return rc;
  const uint8_t* q = cell + page->childPtrSize;
  const uint8_t* end = page->dataEnd;
  uint32_t size = q[0];
  if (size <= page->max1bytePayload) {
    if (q + 1 + size <= end) {
      *c = compare(int(size), q + 1, key);
      return KORVEX_OK;
    }
  } else if (q + 2 <= end && !(q[1] & 0x80) &&
             (size = ((size & 0x7f) << 7) + q[1]) <= page->maxLocal) {
    if (q + 2 + size <= end) {
      *c = compare(int(size), q + 2, key);
      return KORVEX_OK;
    }
  }
  // The general case: the whole key, following overflow pages.
  cur->indices[cur->depth] = uint16_t(index);
  cur->infoValid = false;
  cur->flags &= uint8_t(~CUR_VALID_OVERFLOW);
  CellInfo info;
  rc = parseCellChecked(page, cell, &info);
  if (rc != KORVEX_OK) return rc;
  size = info.payloadSize;
  // A key longer than the whole file cannot be real.
  if (size < 1 || size / cur->bt->usableSize > btreePageCount(cur->bt)) return BTREE_CORRUPT();
  auto* buffer = static_cast<uint8_t*>(memAlloc(size));
  if (!buffer) return KORVEX_NOMEM;
  cur->info = info;
  cur->infoValid = true;
  rc = cursorReadPayload(cur, 0, size, buffer);
  if (rc == KORVEX_OK) *c = compare(int(size), buffer, key);
  memFree(buffer);
  return rc;
}

}  // namespace

int cursorSeekKey(TreeCursor* cur, SearchKey* key, bool biasRight, int* result) {
  if (cur->intKeyTree) return reportMisuse(__LINE__);
  RecordComparator compare = key->keyInfo->chooseComparator(key);
  key->errorCode = 0;
  int rc = moveToRoot(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->state == CursorInvalid) {
    *result = -1;
    return KORVEX_OK;
  }
  for (;;) {
    TreePage* page = cur->pages[cur->depth];
    int lo = 0;
    int hi = page->cellCount - 1;
    int index = biasRight ? hi : hi / 2;
    int c = 0;
    for (;;) {
      rc = compareIndexCell(cur, page, index, key, compare, &c);
      if (rc != KORVEX_OK) {
        noteMove(cur);
        return rc;
      }
      if (key->errorCode) {
        noteMove(cur);
        return key->errorCode;  // the record layer has logged a corruption
      }
      if (c < 0) {
        lo = index + 1;
      } else if (c > 0) {
        hi = index - 1;
      } else {
        // Equal, on a leaf or an interior page: interior cells of an index
        // are entries too, so the search ends here.
        cur->indices[cur->depth] = uint16_t(index);
        noteMove(cur);
        *result = 0;
        return KORVEX_OK;
      }
      if (lo > hi) break;
      index = (lo + hi) >> 1;
    }
    bool done;
    rc = endPageSearch(cur, page, index, lo, c, result, &done);
    if (rc != KORVEX_OK || done) return rc;
  }
}

// --- counting -------------------------------------------------------------------------------

int cursorCount(TreeCursor* cur, int64_t* count) {
  *count = 0;
  int rc = moveToRoot(cur);
  if (rc != KORVEX_OK) return rc;
  // moveToRoot loads nothing for rootPage 0, so there is no page to look at.
  if (cur->depth < 0) return KORVEX_OK;  // a file without pages
  int64_t n = 0;
  for (;;) {
    TreePage* page = cur->pages[cur->depth];
    // Interior cells are entries in an index but mere dividers in a table. Two interior cells over
    // leaves of 4, 5 and 6 cells count as 17 in an index and 15 in a table.
    if (page->leaf || !page->intKey) n += page->cellCount;
    if (page->leaf) {
      do {
        if (cur->depth == 0) {
          *count = n;
          // The walk used the cursor's own stack, so its former position is lost and it is left at
          // the root. *count is filled in just before this, and an error on the way leaves it at
          // 0.
          return moveToRoot(cur);
        }
        moveToParent(cur);
        page = cur->pages[cur->depth];
      } while (cur->indices[cur->depth] >= page->cellCount);
      cur->indices[cur->depth]++;
    }
    uint32_t child;
    rc = childOfCell(page, cur->indices[cur->depth], &child);
    if (rc == KORVEX_OK) rc = moveToChild(cur, child);
    if (rc != KORVEX_OK) return rc;
  }
}

}  // namespace korvex
