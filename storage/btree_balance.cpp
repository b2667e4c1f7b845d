// Balancing: after an insert or delete, pages with overflow cells or too
// much free space are rebuilt together with their siblings, walking up the
// cursor's stack; the root grows a level when it overflows and loses one
// when its only child fits back into it.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "storage/btree_internal.h"

namespace korvex {

namespace {

constexpr int kMaxSiblings = 3;
constexpr int kMaxNewPages = kMaxSiblings + 2;
// Bytes after each copied page so that reading a cell's header varints
// near the end of a copy never leaves the block.
constexpr int kCopySlack = 32;

// Copies the B-tree content of `from` into `to` (header at the offset `to`
// needs) and decodes `to`; under auto-vacuum the pointer map follows.
int copyNodeContent(TreePage* from, TreePage* to) {
  const BtreeFile* bt = from->bt;
  const int fromHdr = from->hdrOffset;
  const int toHdr = to->hdrOffset;
  const uint32_t start = load16NotZero(from->data + fromHdr + PH_CONTENT_START);
  if (start > bt->usableSize) return BTREE_CORRUPT();
  const uint32_t headerBytes = (from->cellOffset - fromHdr) + 2u * from->cellCount;
  if (toHdr + headerBytes > start) return BTREE_CORRUPT();
  std::memcpy(to->data + start, from->data + start, bt->usableSize - start);
  std::memcpy(to->data + toHdr, from->data + fromHdr, headerBytes);
  to->isInit = false;
  int rc = decodePage(to);
  if (rc == KORVEX_OK && bt->autoVacuum) rc = setChildPtrmaps(to);
  return rc;
}

// The root overflows: its whole content (overflow cells included) moves
// into a new child, and the root becomes an interior page of the same kind
// whose only child that is.
int balanceDeeper(TreePage* root, TreePage** childOut) {
  BtreeFile* bt = root->bt;
  *childOut = nullptr;
  int rc = makeWritable(root);
  TreePage* child = nullptr;
  uint32_t pgno = 0;
  if (rc == KORVEX_OK) rc = allocatePage(bt, &child, &pgno, root->pgno, AllocAny);
  if (rc == KORVEX_OK) rc = copyNodeContent(root, child);
  if (rc == KORVEX_OK && bt->autoVacuum) rc = ptrmapPut(bt, pgno, PTRMAP_BTREE, root->pgno);
  if (rc != KORVEX_OK) {
    releasePage(child);
    return rc;
  }
  child->overflowCount = root->overflowCount;
  for (int i = 0; i < root->overflowCount; i++) {
    child->overflowCell[i] = root->overflowCell[i];
    child->overflowIndex[i] = root->overflowIndex[i];
  }
  zeroPage(root, uint8_t(child->data[0] & ~PTF_LEAF));
  store32(root->data + root->hdrOffset + PH_RIGHT_CHILD, pgno);
  *childOut = child;
  return KORVEX_OK;
}

// A table leaf whose only overflow cell comes after all its cells, as the
// right-most child of a parent other than page 1: the cell goes alone into
// a new right-most leaf. `space` holds the new divider (13 bytes).
int balanceQuick(TreePage* parent, TreePage* page, uint8_t* space) {
  BtreeFile* bt = page->bt;
  if (page->cellCount == 0) return BTREE_CORRUPT();
  TreePage* fresh = nullptr;
  uint32_t pgno = 0;
  int rc = allocatePage(bt, &fresh, &pgno, 0, AllocAny);
  if (rc != KORVEX_OK) return rc;
  uint8_t* cell = page->overflowCell[0];
  uint16_t size = uint16_t(builtCellSize(page, cell));
  zeroPage(fresh, PTF_INTKEY | PTF_LEAFDATA | PTF_LEAF);
  assemblePage(fresh, 1, &cell, &size);
  if (bt->autoVacuum) {
    rc = ptrmapPut(bt, pgno, PTRMAP_BTREE, parent->pgno);
    if (rc == KORVEX_OK && size > fresh->minLocal) rc = ptrmapPutOverflow(fresh, cellAt(fresh, 0));
  }
  // The divider: the old page's number and its largest rowid.
  uint8_t* last = nullptr;
  CellInfo info;
  if (rc == KORVEX_OK) rc = checkedCell(page, page->cellCount - 1, &last);
  if (rc == KORVEX_OK) rc = parseCellChecked(page, last, &info);
  if (rc == KORVEX_OK) {
    int n = 4 + writeVarint(space + 4, uint64_t(info.key));
    rc = insertCell(parent, parent->cellCount, space, n, nullptr, page->pgno);
  }
  if (rc == KORVEX_OK) store32(parent->data + parent->hdrOffset + PH_RIGHT_CHILD, pgno);
  releasePage(fresh);
  return rc;
}

// The parent's cells with its overflow cell (at most one, left by a delete)
// in its place: v is an index into that list.
struct VirtualParent {
  TreePage* page;
  int overflowAt;  // virtual index of the overflow cell, -1 if none
  int count;       // cells including the overflow one

  int realIndex(int v) const { return overflowAt >= 0 && v > overflowAt ? v - 1 : v; }
  // The cell at v and its size.
  int cell(int v, uint8_t** out, uint32_t* size) const {
    if (v == overflowAt) {
      *out = page->overflowCell[0];
      *size = builtCellSize(page, *out);
      return KORVEX_OK;
    }
    int rc = checkedCell(page, realIndex(v), out);
    if (rc != KORVEX_OK) return rc;
    CellInfo info;
    rc = parseCellChecked(page, *out, &info);
    *size = info.size;
    return rc;
  }
};

struct Sibling {
  TreePage* page;  // the live page (one reference)
  TreePage copy;   // its decoded view over the copied bytes
};

// The state of one balancing step, shared by its phases: gather (choose
// the siblings, copy them and the dividers, take the dividers out of the
// parent, list every cell in key order), redistribute (how many cells go
// to each new page) and write back (pages for the new layout, their cells,
// the new dividers in the parent). Each phase returns a result code; the
// pages held and the block are released whatever happens.
struct Balancing {
  BtreeFile* bt;
  TreePage* parent;
  VirtualParent vp;
  bool bulk;
  int nxDiv = 0;                  // index in the parent of the first divider
  int nOld = 0;                   // siblings taken: children nxDiv .. nxDiv + nOld - 1
  uint8_t* rightPointer = nullptr;  // the parent's pointer after the last sibling
  Sibling sib[kMaxSiblings] = {};
  uint8_t* dividers[kMaxSiblings - 1] = {};
  uint32_t dividerSize[kMaxSiblings - 1] = {};
  uint8_t* block = nullptr;       // cell pointers, sizes, divider and page copies
  uint8_t** cells = nullptr;      // every cell in key order
  uint16_t* sizes = nullptr;
  int nCell = 0;
  uint8_t pageType = 0;
  bool leafData = false;          // table leaves: dividers are not cells
  int leafCorrection = 0;         // 4 on leaves: a divider gains a child pointer
  int pagesNeeded = 0;
  int sizeNew[kMaxNewPages + 1] = {};
  int countNew[kMaxNewPages + 1] = {};  // cells before the end of each new page
  TreePage* fresh[kMaxNewPages] = {};
  int nNew = 0;
};

// Picks the siblings around child parentIdx (three, or two in bulk mode,
// fewer when the parent has fewer children) and finds the pointer that
// follows them.
int chooseSiblings(Balancing* b, int parentIdx) {
  const VirtualParent& vp = b->vp;
  if (parentIdx > vp.count) return BTREE_CORRUPT();
  if (vp.count < 2) {
    b->nxDiv = 0;
    b->nOld = vp.count + 1;
  } else if (b->bulk) {
    b->nOld = 2;
    b->nxDiv = parentIdx == 0 ? 0 : parentIdx - 1;
  } else {
    b->nOld = kMaxSiblings;
    b->nxDiv = parentIdx == 0 ? 0 : parentIdx == vp.count ? vp.count - 2 : parentIdx - 1;
  }
  const int lastChild = b->nxDiv + b->nOld - 1;
  if (vp.overflowAt >= 0 && (vp.overflowAt < b->nxDiv || vp.overflowAt >= lastChild)) {
    return BTREE_CORRUPT();
  }
  // The right-most child field, or the child pointer of the cell after the
  // last divider.
  if (lastChild == vp.count) {
    b->rightPointer = b->parent->data + b->parent->hdrOffset + PH_RIGHT_CHILD;
    return KORVEX_OK;
  }
  uint32_t ignored;
  return vp.cell(lastChild, &b->rightPointer, &ignored);
}

// Loads the siblings and checks that they are what the parent says.
int loadSiblings(Balancing* b, int parentIdx, int* maxCells) {
  for (int i = 0; i < b->nOld; i++) {
    uint32_t pgno;
    if (i < b->nOld - 1) {
      uint8_t* cell;
      uint32_t size;
      int rc = b->vp.cell(b->nxDiv + i, &cell, &size);
      if (rc != KORVEX_OK) return rc;
      pgno = load32(cell);
      b->dividers[i] = cell;
      b->dividerSize[i] = size;
    } else {
      pgno = load32(b->rightPointer);
    }
    int rc = getAndInitPage(b->bt, pgno, &b->sib[i].page, 0);
    if (rc != KORVEX_OK) return rc;
    *maxCells += 1 + b->sib[i].page->cellCount + b->sib[i].page->overflowCount;
  }
  b->pageType = b->sib[0].page->data[b->sib[0].page->hdrOffset];
  for (int i = 0; i < b->nOld; i++) {
    TreePage* p = b->sib[i].page;
    // Siblings of different kinds, a root among them, or a page listed
    // twice: the tree's links are damaged.
    if (p->data[p->hdrOffset] != b->pageType || p->hdrOffset != 0) return BTREE_CORRUPT();
    // Only the cursor holds the page being balanced (and its ancestors);
    // a sibling held by anyone else is linked in twice.
    const int expected = (i == parentIdx - b->nxDiv) ? 2 : 1;
    if (p == b->parent || pageRefCount(p) != expected) return BTREE_CORRUPT();
  }
  b->leafData = b->sib[0].page->intKeyLeaf;
  b->leafCorrection = b->sib[0].page->leaf ? 4 : 0;
  return KORVEX_OK;
}

// One block for the cell pointers, sizes, divider copies and page copies;
// the siblings are copied into it, and the dividers copied out of the
// parent and dropped from it (highest first, so the indices of the others
// stay right).
int copySiblingsAndDividers(Balancing* b, int maxCells) {
  BtreeFile* bt = b->bt;
  const int64_t pointerBytes = int64_t(maxCells) * int64_t(sizeof(uint8_t*));
  const int64_t sizeBytes = (int64_t(maxCells) * 2 + 7) & ~int64_t(7);
  const int64_t dividerBytes = int64_t(bt->pageSize) + 64;
  const int64_t copyBytes = int64_t(bt->pageSize) + kCopySlack;
  b->block = static_cast<uint8_t*>(
      memAlloc(pointerBytes + sizeBytes + dividerBytes + copyBytes * b->nOld));
  if (!b->block) return KORVEX_NOMEM;
  b->cells = reinterpret_cast<uint8_t**>(b->block);
  b->sizes = reinterpret_cast<uint16_t*>(b->block + pointerBytes);
  uint8_t* dividerCopies = b->block + pointerBytes + sizeBytes;
  uint8_t* copies = dividerCopies + dividerBytes;
  for (int i = 0; i < b->nOld; i++) {
    uint8_t* c = copies + copyBytes * i;
    std::memcpy(c, b->sib[i].page->data, bt->usableSize);
    std::memset(c + bt->usableSize, 0, size_t(copyBytes - bt->usableSize));
    b->sib[i].copy = *b->sib[i].page;
    b->sib[i].copy.data = c;
    b->sib[i].copy.dataEnd = c + bt->usableSize;
  }
  int used = 0;
  for (int i = 0; i < b->nOld - 1; i++) {
    uint8_t* copy = dividerCopies + used;
    std::memcpy(copy, b->dividers[i], b->dividerSize[i]);
    std::memset(copy + b->dividerSize[i], 0, 4);  // padding for very short leaf cells
    b->dividers[i] = copy;
    used += int(b->dividerSize[i]) + 4;
  }
  for (int i = b->nOld - 2; i >= 0; i--) {
    const int v = b->nxDiv + i;
    if (v == b->vp.overflowAt) continue;
    int rc = dropCell(b->parent, b->vp.realIndex(v), int(b->dividerSize[i]));
    if (rc != KORVEX_OK) return rc;
  }
  b->parent->overflowCount = 0;
  return KORVEX_OK;
}

// Lists every cell in key order: each sibling's cells (overflow cells in
// their places), then the divider that followed it (not for table leaves,
// which hold every key themselves).
int listCells(Balancing* b) {
  for (int i = 0; i < b->nOld; i++) {
    TreePage* old = &b->sib[i].copy;
    const int total = old->cellCount + old->overflowCount;
    int k = 0;
    int r = 0;
    for (int v = 0; v < total; v++) {
      uint8_t* cell;
      uint32_t size;
      if (k < old->overflowCount && old->overflowIndex[k] == v) {
        cell = old->overflowCell[k++];
        size = builtCellSize(old, cell);
      } else {
        if (r >= old->cellCount) return BTREE_CORRUPT();
        int rc = checkedCell(old, r++, &cell);
        CellInfo info;
        if (rc == KORVEX_OK) rc = parseCellChecked(old, cell, &info);
        if (rc != KORVEX_OK) return rc;
        size = info.size;
      }
      b->cells[b->nCell] = cell;
      b->sizes[b->nCell] = uint16_t(size);
      b->nCell++;
    }
    if (k != old->overflowCount || r != old->cellCount) return BTREE_CORRUPT();
    if (i < b->nOld - 1 && !b->leafData) {
      uint8_t* divider = b->dividers[i];
      uint32_t size = b->dividerSize[i];
      if (old->leaf) {
        // An index leaf holds the divider without its child pointer.
        divider += 4;
        size -= 4;
        if (size < kMinCellSize) size = kMinCellSize;
      } else {
        // The left sibling's right-most child becomes the divider's child.
        std::memcpy(divider, old->data + old->hdrOffset + PH_RIGHT_CHILD, 4);
      }
      b->cells[b->nCell] = divider;
      b->sizes[b->nCell] = uint16_t(size);
      b->nCell++;
    }
  }
  return KORVEX_OK;
}

// Gathers the siblings of child parentIdx and every cell they and their
// dividers hold.
int gather(Balancing* b, int parentIdx) {
  int rc = chooseSiblings(b, parentIdx);
  int maxCells = 0;
  if (rc == KORVEX_OK) rc = loadSiblings(b, parentIdx, &maxCells);
  if (rc == KORVEX_OK) rc = copySiblingsAndDividers(b, maxCells);
  if (rc == KORVEX_OK) rc = listCells(b);
  return rc;
}

// Decides how many cells each new page takes: fill pages from the left,
// then even them out from the right (not in bulk mode, which packs full
// pages for entries arriving in order).
int redistribute(Balancing* b) {
  const int usableSpace = int(b->bt->usableSize) - 12 + b->leafCorrection;
  const uint16_t* sizes = b->sizes;
  int* sizeNew = b->sizeNew;
  int* countNew = b->countNew;
  int subtotal = 0;
  int k = 0;
  for (int i = 0; i < b->nCell; i++) {
    subtotal += sizes[i] + 2;
    if (subtotal > usableSpace) {
      sizeNew[k] = subtotal - sizes[i] - 2;
      countNew[k] = i;
      if (b->leafData) i--;
      subtotal = 0;
      k++;
      if (k > kMaxNewPages - 1) return BTREE_CORRUPT();
    }
  }
  sizeNew[k] = subtotal;
  countNew[k] = b->nCell;
  b->pagesNeeded = k + 1;
  for (int i = b->pagesNeeded - 1; i > 0; i--) {
    int right = sizeNew[i];
    int left = sizeNew[i - 1];
    const int leftStart = i > 1 ? countNew[i - 2] + (b->leafData ? 0 : 1) : 0;
    int r = countNew[i - 1] - 1;
    int d = r + 1 - (b->leafData ? 1 : 0);
    while (right == 0 || (!b->bulk && right + sizes[d] + 2 <= left - (sizes[r] + 2))) {
      // The left page must keep at least one cell.
      if (r <= leftStart || d >= b->nCell) return BTREE_CORRUPT();
      right += sizes[d] + 2;
      left -= sizes[r] + 2;
      countNew[i - 1]--;
      r = countNew[i - 1] - 1;
      d = r + 1 - (b->leafData ? 1 : 0);
    }
    sizeNew[i] = right;
    sizeNew[i - 1] = left;
  }
  return KORVEX_OK;
}

// Pages for the new layout: the old ones first, then new ones, in
// ascending page order.
int choosePages(Balancing* b) {
  BtreeFile* bt = b->bt;
  for (int i = 0; i < b->pagesNeeded; i++) {
    if (i < b->nOld) {
      b->fresh[i] = b->sib[i].page;
      b->sib[i].page = nullptr;
      b->nNew++;
      int rc = makeWritable(b->fresh[i]);
      if (rc != KORVEX_OK) return rc;
    } else {
      uint32_t pgno = 0;
      const uint32_t nearby = b->bulk ? 1 : b->fresh[i - 1]->pgno;
      int rc = allocatePage(bt, &b->fresh[i], &pgno, nearby, AllocAny);
      if (rc != KORVEX_OK) return rc;
      b->nNew++;
      if (bt->autoVacuum) {
        rc = ptrmapPut(bt, pgno, PTRMAP_BTREE, b->parent->pgno);
        if (rc != KORVEX_OK) return rc;
      }
    }
  }
  TreePage** fresh = b->fresh;
  // A page handed out twice means the freelist is damaged.
  for (int i = 0; i < b->nNew; i++) {
    for (int j = i + 1; j < b->nNew; j++) {
      if (fresh[j]->pgno == fresh[i]->pgno) return BTREE_CORRUPT();
    }
  }
  // Ascending page numbers keep a scan moving forward through the file.
  for (int i = 0; i < b->nNew - 1; i++) {
    int minIndex = i;
    for (int j = i + 1; j < b->nNew; j++) {
      if (fresh[j]->pgno < fresh[minIndex]->pgno) minIndex = j;
    }
    if (minIndex != i) {
      TreePage* t = fresh[i];
      fresh[i] = fresh[minIndex];
      fresh[minIndex] = t;
    }
  }
  return KORVEX_OK;
}

// Fills the new pages and puts a divider into the parent after each but
// the last (dividers built here go into dividerSpace).
int fillPages(Balancing* b, uint8_t* dividerSpace) {
  TreePage* parent = b->parent;
  int dividerSpaceUsed = 0;
  int nxDiv = b->nxDiv;
  int j = 0;
  for (int i = 0; i < b->nNew; i++) {
    TreePage* page = b->fresh[i];
    zeroPage(page, b->pageType);
    assemblePage(page, b->countNew[i] - j, b->cells + j, b->sizes + j);
    j = b->countNew[i];
    if (j >= b->nCell) continue;
    uint8_t* cell = b->cells[j];
    int size = b->sizes[j] + b->leafCorrection;
    uint8_t* temp = dividerSpace + dividerSpaceUsed;
    if (!page->leaf) {
      // The cell moves up; its child becomes this page's right-most child.
      std::memcpy(page->data + PH_RIGHT_CHILD, cell, 4);
    } else if (b->leafData) {
      // Table leaves: the divider is this page's largest rowid.
      CellInfo info;
      parseCellBounded(page, b->cells[j - 1], b->cells[j - 1] + 4 + 2 * kMaxVarintBytes + 8,
                       &info);
      j--;
      size = 4 + writeVarint(temp + 4, uint64_t(info.key));
      cell = temp;
      temp = nullptr;
    } else {
      // An index leaf cell moves up: it needs room for a child pointer.
      std::memcpy(temp + 4, cell, b->sizes[j]);
      cell = temp;
      temp = nullptr;
      size = int(builtCellSize(parent, cell));
    }
    dividerSpaceUsed += size;
    int rc = insertCell(parent, nxDiv, cell, size, temp, page->pgno);
    if (rc != KORVEX_OK) return rc;
    j++;
    nxDiv++;
  }
  if (!(b->pageType & PTF_LEAF)) {
    const Sibling& last = b->sib[b->nOld - 1];
    std::memcpy(b->fresh[b->nNew - 1]->data + PH_RIGHT_CHILD, last.copy.data + PH_RIGHT_CHILD, 4);
  }
  return KORVEX_OK;
}

// Writes the new layout back: its pages, their cells and the parent's new
// dividers; a root left without cells takes its only child's content (the
// tree loses a level); pages the layout does not need go to the freelist.
int writeBack(Balancing* b, uint8_t* dividerSpace, bool isRoot) {
  BtreeFile* bt = b->bt;
  TreePage* parent = b->parent;
  int rc = choosePages(b);
  if (rc != KORVEX_OK) return rc;
  store32(b->rightPointer, b->fresh[b->nNew - 1]->pgno);
  rc = fillPages(b, dividerSpace);
  if (rc != KORVEX_OK) return rc;
  if (isRoot && parent->cellCount == 0 && parent->overflowCount == 0 &&
      parent->hdrOffset <= b->fresh[0]->freeBytes) {
    rc = copyNodeContent(b->fresh[0], parent);
    if (rc == KORVEX_OK) rc = freePage(bt, b->fresh[0], b->fresh[0]->pgno);
  } else if (bt->autoVacuum) {
    // Child pages and overflow chains may have moved to another page.
    for (int i = 0; rc == KORVEX_OK && i < b->nNew; i++) rc = setChildPtrmaps(b->fresh[i]);
  }
  for (int i = b->nNew; rc == KORVEX_OK && i < b->nOld; i++) {
    TreePage* old = b->sib[i].page;
    rc = freePage(bt, old, old->pgno);
  }
  return rc;
}

int balanceNonroot(TreePage* parent, int parentIdx, uint8_t* dividerSpace, bool isRoot, bool bulk) {
  if (parent->overflowCount > 1) return BTREE_CORRUPT();
  Balancing b{parent->bt, parent,
              VirtualParent{parent, parent->overflowCount ? int(parent->overflowIndex[0]) : -1,
                            parent->cellCount + parent->overflowCount},
              bulk};
  // A divider left by a delete must be one of the dividers taken out here.
  if (b.vp.overflowAt >= 0) b.bulk = false;
  int rc = gather(&b, parentIdx);
  if (rc == KORVEX_OK) rc = redistribute(&b);
  if (rc == KORVEX_OK) rc = writeBack(&b, dividerSpace, isRoot);
  for (int i = 0; i < b.nOld; i++) releasePage(b.sib[i].page);
  for (int i = 0; i < b.nNew; i++) releasePage(b.fresh[i]);
  memFree(b.block);
  return rc;
}

}  // namespace

int balance(TreeCursor* cur) {
  BtreeFile* bt = cur->bt;
  const int minFree = int(bt->usableSize * 2 / 3);
  uint8_t quickSpace[16];
  uint8_t* pending = nullptr;  // dividers the parent may still hold as overflow cells
  int rc = KORVEX_OK;
  for (;;) {
    const int depth = cur->depth;
    TreePage* page = cur->pages[depth];
    if (depth == 0) {
      if (page->overflowCount == 0) break;
      TreePage* child = nullptr;
      rc = balanceDeeper(page, &child);
      if (rc != KORVEX_OK) break;
      cur->depth = 1;
      cur->pages[1] = child;
      cur->indices[0] = 0;
      cur->indices[1] = 0;
      continue;
    }
    if (page->overflowCount == 0 && page->freeBytes <= minFree) break;
    TreePage* parent = cur->pages[depth - 1];
    const int parentIdx = cur->indices[depth - 1];
    rc = makeWritable(parent);
    if (rc == KORVEX_OK) {
      if (page->intKeyLeaf && page->overflowCount == 1 && page->overflowIndex[0] == page->cellCount &&
          parent->pgno != 1 && parent->overflowCount == 0 && parent->cellCount == parentIdx) {
        rc = balanceQuick(parent, page, quickSpace);
      } else {
        auto* space = static_cast<uint8_t*>(memAlloc(int64_t(bt->pageSize) * 2));
        if (!space) {
          rc = KORVEX_NOMEM;
        } else {
          rc = balanceNonroot(parent, parentIdx, space, depth == 1,
                              (cur->hints & BTREE_BULKLOAD) != 0);
          memFree(pending);
          pending = space;
        }
      }
    }
    page->overflowCount = 0;
    moveToParent(cur);
    if (rc != KORVEX_OK) break;
  }
  memFree(pending);
  return rc;
}

}  // namespace korvex
