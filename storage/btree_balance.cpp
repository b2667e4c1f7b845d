// Balancing: after an insert or delete, pages with overflow cells or too
// much free space are rebuilt together with their siblings, walking up the
// cursor's stack; the root grows a level when it overflows and loses one
// when its only child fits back into it.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"
#include "vm/varint.h"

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

int balanceNonroot(TreePage* parent, int parentIdx, uint8_t* dividerSpace, bool isRoot, bool bulk) {
  BtreeFile* bt = parent->bt;
  if (parent->overflowCount > 1) return BTREE_CORRUPT();
  VirtualParent vp{parent, parent->overflowCount ? int(parent->overflowIndex[0]) : -1,
                   parent->cellCount + parent->overflowCount};
  if (parentIdx > vp.count) return BTREE_CORRUPT();
  // A divider left by a delete must be one of the dividers taken out here.
  if (vp.overflowAt >= 0) bulk = false;

  // Choose the siblings: children nxDiv .. nxDiv + nOld - 1.
  int nOld;
  int nxDiv;
  if (vp.count < 2) {
    nxDiv = 0;
    nOld = vp.count + 1;
  } else if (bulk) {
    nOld = 2;
    nxDiv = parentIdx == 0 ? 0 : parentIdx - 1;
  } else {
    nOld = kMaxSiblings;
    nxDiv = parentIdx == 0 ? 0 : parentIdx == vp.count ? vp.count - 2 : parentIdx - 1;
  }
  const int lastChild = nxDiv + nOld - 1;
  if (vp.overflowAt >= 0 && (vp.overflowAt < nxDiv || vp.overflowAt >= lastChild)) {
    return BTREE_CORRUPT();
  }

  // The pointer that follows the siblings: the right-most child field, or
  // the child pointer of the cell after the last divider.
  uint8_t* rightPointer;
  if (lastChild == vp.count) {
    rightPointer = parent->data + parent->hdrOffset + PH_RIGHT_CHILD;
  } else {
    uint32_t ignored;
    int rc = vp.cell(lastChild, &rightPointer, &ignored);
    if (rc != KORVEX_OK) return rc;
  }

  // Load the siblings and take the dividers out of the parent.
  Sibling sib[kMaxSiblings] = {};
  uint8_t* dividers[kMaxSiblings - 1] = {};
  uint32_t dividerSize[kMaxSiblings - 1] = {};
  uint8_t* block = nullptr;
  TreePage* fresh[kMaxNewPages] = {};
  int nNew = 0;
  int rc = KORVEX_OK;
  int maxCells = 0;
  uint8_t** cells = nullptr;
  uint16_t* sizes = nullptr;
  uint8_t* dividerCopies = nullptr;
  int nCell = 0;
  int usableSpace = 0;
  int pagesNeeded = 0;
  int sizeNew[kMaxNewPages + 1] = {};
  int countNew[kMaxNewPages + 1] = {};
  uint8_t pageType = 0;
  bool leafData = false;
  int leafCorrection = 0;
  int dividerSpaceUsed = 0;

  for (int i = 0; i < nOld; i++) {
    uint32_t pgno;
    if (i < nOld - 1) {
      uint8_t* cell;
      uint32_t size;
      rc = vp.cell(nxDiv + i, &cell, &size);
      if (rc != KORVEX_OK) goto cleanup;
      pgno = load32(cell);
      dividers[i] = cell;
      dividerSize[i] = size;
    } else {
      pgno = load32(rightPointer);
    }
    rc = getAndInitPage(bt, pgno, &sib[i].page, 0);
    if (rc != KORVEX_OK) goto cleanup;
    maxCells += 1 + sib[i].page->cellCount + sib[i].page->overflowCount;
  }
  pageType = sib[0].page->data[sib[0].page->hdrOffset];
  for (int i = 0; i < nOld; i++) {
    TreePage* p = sib[i].page;
    // Siblings of different kinds, a root among them, or a page listed
    // twice: the tree's links are damaged.
    if (p->data[p->hdrOffset] != pageType || p->hdrOffset != 0) {
      rc = BTREE_CORRUPT();
      goto cleanup;
    }
    // Only the cursor holds the page being balanced (and its ancestors);
    // a sibling held by anyone else is linked in twice.
    const int expected = (i == parentIdx - nxDiv) ? 2 : 1;
    if (p == parent || pageRefCount(p) != expected) {
      rc = BTREE_CORRUPT();
      goto cleanup;
    }
  }
  leafData = sib[0].page->intKeyLeaf;
  leafCorrection = sib[0].page->leaf ? 4 : 0;

  // One block: cell pointers, sizes, divider copies, page copies.
  {
    const int64_t pointerBytes = int64_t(maxCells) * int64_t(sizeof(uint8_t*));
    const int64_t sizeBytes = (int64_t(maxCells) * 2 + 7) & ~int64_t(7);
    const int64_t dividerBytes = int64_t(bt->pageSize) + 64;
    const int64_t copyBytes = int64_t(bt->pageSize) + kCopySlack;
    block = static_cast<uint8_t*>(memAlloc(pointerBytes + sizeBytes + dividerBytes + copyBytes * nOld));
    if (!block) {
      rc = KORVEX_NOMEM;
      goto cleanup;
    }
    cells = reinterpret_cast<uint8_t**>(block);
    sizes = reinterpret_cast<uint16_t*>(block + pointerBytes);
    dividerCopies = block + pointerBytes + sizeBytes;
    uint8_t* copies = dividerCopies + dividerBytes;
    for (int i = 0; i < nOld; i++) {
      uint8_t* c = copies + copyBytes * i;
      std::memcpy(c, sib[i].page->data, bt->usableSize);
      std::memset(c + bt->usableSize, 0, size_t(copyBytes - bt->usableSize));
      sib[i].copy = *sib[i].page;
      sib[i].copy.data = c;
      sib[i].copy.dataEnd = c + bt->usableSize;
    }
  }

  // Copy the dividers out and drop them from the parent (highest first, so
  // the indices of the others stay right).
  {
    int used = 0;
    for (int i = 0; i < nOld - 1; i++) {
      uint8_t* copy = dividerCopies + used;
      std::memcpy(copy, dividers[i], dividerSize[i]);
      std::memset(copy + dividerSize[i], 0, 4);  // padding for very short leaf cells
      dividers[i] = copy;
      used += int(dividerSize[i]) + 4;
    }
    for (int i = nOld - 2; i >= 0; i--) {
      int v = nxDiv + i;
      if (v == vp.overflowAt) continue;
      rc = dropCell(parent, vp.realIndex(v), int(dividerSize[i]));
      if (rc != KORVEX_OK) goto cleanup;
    }
    parent->overflowCount = 0;
  }

  // Gather every cell in key order: each sibling's cells (overflow cells in
  // their places), then the divider that followed it (not for table leaves,
  // which hold every key themselves).
  for (int i = 0; i < nOld; i++) {
    TreePage* old = &sib[i].copy;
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
        if (r >= old->cellCount) {
          rc = BTREE_CORRUPT();
          goto cleanup;
        }
        rc = checkedCell(old, r++, &cell);
        CellInfo info;
        if (rc == KORVEX_OK) rc = parseCellChecked(old, cell, &info);
        if (rc != KORVEX_OK) goto cleanup;
        size = info.size;
      }
      cells[nCell] = cell;
      sizes[nCell] = uint16_t(size);
      nCell++;
    }
    if (k != old->overflowCount || r != old->cellCount) {
      rc = BTREE_CORRUPT();
      goto cleanup;
    }
    if (i < nOld - 1 && !leafData) {
      uint8_t* divider = dividers[i];
      uint32_t size = dividerSize[i];
      if (old->leaf) {
        // An index leaf holds the divider without its child pointer.
        divider += 4;
        size -= 4;
        if (size < kMinCellSize) size = kMinCellSize;
      } else {
        // The left sibling's right-most child becomes the divider's child.
        std::memcpy(divider, old->data + old->hdrOffset + PH_RIGHT_CHILD, 4);
      }
      cells[nCell] = divider;
      sizes[nCell] = uint16_t(size);
      nCell++;
    }
  }

  // Fill pages from the left, then even them out from the right.
  usableSpace = int(bt->usableSize) - 12 + leafCorrection;
  {
    int subtotal = 0;
    int k = 0;
    for (int i = 0; i < nCell; i++) {
      subtotal += sizes[i] + 2;
      if (subtotal > usableSpace) {
        sizeNew[k] = subtotal - sizes[i] - 2;
        countNew[k] = i;
        if (leafData) i--;
        subtotal = 0;
        k++;
        if (k > kMaxNewPages - 1) {
          rc = BTREE_CORRUPT();
          goto cleanup;
        }
      }
    }
    sizeNew[k] = subtotal;
    countNew[k] = nCell;
    pagesNeeded = k + 1;
  }
  for (int i = pagesNeeded - 1; i > 0; i--) {
    int right = sizeNew[i];
    int left = sizeNew[i - 1];
    const int leftStart = i > 1 ? countNew[i - 2] + (leafData ? 0 : 1) : 0;
    int r = countNew[i - 1] - 1;
    int d = r + 1 - (leafData ? 1 : 0);
    while (right == 0 || (!bulk && right + sizes[d] + 2 <= left - (sizes[r] + 2))) {
      // The left page must keep at least one cell.
      if (r <= leftStart || d >= nCell) {
        rc = BTREE_CORRUPT();
        goto cleanup;
      }
      right += sizes[d] + 2;
      left -= sizes[r] + 2;
      countNew[i - 1]--;
      r = countNew[i - 1] - 1;
      d = r + 1 - (leafData ? 1 : 0);
    }
    sizeNew[i] = right;
    sizeNew[i - 1] = left;
  }

  // Pages for the new layout: the old ones first, then new ones.
  for (int i = 0; i < pagesNeeded; i++) {
    if (i < nOld) {
      fresh[i] = sib[i].page;
      sib[i].page = nullptr;
      rc = makeWritable(fresh[i]);
      nNew++;
      if (rc != KORVEX_OK) goto cleanup;
    } else {
      uint32_t pgno = 0;
      uint32_t nearby = bulk ? 1 : fresh[i - 1]->pgno;
      rc = allocatePage(bt, &fresh[i], &pgno, nearby, AllocAny);
      if (rc != KORVEX_OK) goto cleanup;
      nNew++;
      if (bt->autoVacuum) {
        rc = ptrmapPut(bt, pgno, PTRMAP_BTREE, parent->pgno);
        if (rc != KORVEX_OK) goto cleanup;
      }
    }
  }
  // A page handed out twice means the freelist is damaged.
  for (int i = 0; i < nNew; i++) {
    for (int j = i + 1; j < nNew; j++) {
      if (fresh[j]->pgno == fresh[i]->pgno) {
        rc = BTREE_CORRUPT();
        goto cleanup;
      }
    }
  }
  // Ascending page numbers keep a scan moving forward through the file.
  for (int i = 0; i < nNew - 1; i++) {
    int minIndex = i;
    for (int j = i + 1; j < nNew; j++) {
      if (fresh[j]->pgno < fresh[minIndex]->pgno) minIndex = j;
    }
    if (minIndex != i) {
      TreePage* t = fresh[i];
      fresh[i] = fresh[minIndex];
      fresh[minIndex] = t;
    }
  }

  store32(rightPointer, fresh[nNew - 1]->pgno);

  // Fill the pages and put a divider into the parent after each but the last.
  {
    int j = 0;
    for (int i = 0; i < nNew; i++) {
      TreePage* page = fresh[i];
      zeroPage(page, pageType);
      assemblePage(page, countNew[i] - j, cells + j, sizes + j);
      j = countNew[i];
      if (j >= nCell) continue;
      uint8_t* cell = cells[j];
      int size = sizes[j] + leafCorrection;
      uint8_t* temp = dividerSpace + dividerSpaceUsed;
      if (!page->leaf) {
        // The cell moves up; its child becomes this page's right-most child.
        std::memcpy(page->data + PH_RIGHT_CHILD, cell, 4);
      } else if (leafData) {
        // Table leaves: the divider is this page's largest rowid.
        CellInfo info;
        parseCellBounded(page, cells[j - 1], cells[j - 1] + 4 + 2 * kMaxVarintBytes + 8, &info);
        j--;
        size = 4 + writeVarint(temp + 4, uint64_t(info.key));
        cell = temp;
        temp = nullptr;
      } else {
        // An index leaf cell moves up: it needs room for a child pointer.
        std::memcpy(temp + 4, cell, sizes[j]);
        cell = temp;
        temp = nullptr;
        size = int(builtCellSize(parent, cell));
      }
      dividerSpaceUsed += size;
      rc = insertCell(parent, nxDiv, cell, size, temp, page->pgno);
      if (rc != KORVEX_OK) goto cleanup;
      j++;
      nxDiv++;
    }
  }
  if (!(pageType & PTF_LEAF)) {
    const Sibling& last = sib[nOld - 1];
    std::memcpy(fresh[nNew - 1]->data + PH_RIGHT_CHILD, last.copy.data + PH_RIGHT_CHILD, 4);
  }

  if (isRoot && parent->cellCount == 0 && parent->overflowCount == 0 &&
      parent->hdrOffset <= fresh[0]->freeBytes) {
    // The root's only child fits back into it: the tree loses a level.
    rc = copyNodeContent(fresh[0], parent);
    if (rc == KORVEX_OK) rc = freePage(bt, fresh[0], fresh[0]->pgno);
  } else if (bt->autoVacuum) {
    // Child pages and overflow chains may have moved to another page.
    for (int i = 0; rc == KORVEX_OK && i < nNew; i++) rc = setChildPtrmaps(fresh[i]);
  }
  if (rc != KORVEX_OK) goto cleanup;

  // Old pages the new layout does not need go to the freelist.
  for (int i = nNew; i < nOld; i++) {
    TreePage* old = sib[i].page;
    rc = freePage(bt, old, old->pgno);
    if (rc != KORVEX_OK) goto cleanup;
  }

cleanup:
  for (int i = 0; i < nOld; i++) releasePage(sib[i].page);
  for (int i = 0; i < nNew; i++) releasePage(fresh[i]);
  memFree(block);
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
