// Auto-vacuum: moving pages (relocation with pointer fix-up through the
// pointer map), the incremental-vacuum step, and the full vacuum at commit.
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"

namespace korvex {

namespace {

// On page `page` (the parent found in the pointer map), the pointer to
// `from` becomes `to`.
int modifyPagePointer(TreePage* page, uint32_t from, uint32_t to, uint8_t type) {
  if (type == PTRMAP_OVERFLOW2) {
    // The previous page of an overflow chain: its first four bytes.
    if (load32(page->data) != from) return BTREE_CORRUPT();
    store32(page->data, to);
    return KORVEX_OK;
  }
  page->isInit = false;
  int rc = decodePage(page);
  if (rc != KORVEX_OK) return rc;
  for (int i = 0; i < page->cellCount; i++) {
    uint8_t* cell;
    rc = checkedCell(page, i, &cell);
    if (rc != KORVEX_OK) return rc;
    if (type == PTRMAP_OVERFLOW1) {
      CellInfo info;
      rc = parseCellChecked(page, cell, &info);
      if (rc != KORVEX_OK) return rc;
      if (info.overflowOffset && load32(cell + info.overflowOffset) == from) {
        store32(cell + info.overflowOffset, to);
        return KORVEX_OK;
      }
    } else if (load32(cell) == from) {
      store32(cell, to);
      return KORVEX_OK;
    }
  }
  uint8_t* right = page->data + page->hdrOffset + PH_RIGHT_CHILD;
  if (type != PTRMAP_BTREE || page->leaf || load32(right) != from) return BTREE_CORRUPT();
  store32(right, to);
  return KORVEX_OK;
}

// Pointer-map pages among 2..n.
uint32_t ptrmapPagesUpTo(const BtreeFile* bt, uint32_t n) {
  if (n < 2) return 0;
  const uint32_t perMap = bt->usableSize / 5 + 1;
  uint32_t count = (n - 2) / perMap + 1;
  // A map page that would fall on the lock-byte page sits one further on.
  if (n == bt->lockPage && isPtrmapPage(n + 1, bt->usableSize, bt->lockPage)) count--;
  return count;
}

}  // namespace

int relocatePage(BtreeFile* bt, TreePage* page, uint8_t type, uint32_t ptrPage, uint32_t freePgno,
                 bool isCommit) {
  const uint32_t oldPgno = page->pgno;
  if (oldPgno < 3 || freePgno < 3) return BTREE_CORRUPT();
  int rc = pagerMovePage(bt->pager, page->handle, freePgno, isCommit);
  if (rc != KORVEX_OK) return rc;
  page->pgno = freePgno;

  // Whatever the moved page points at now has a new parent.
  if (type == PTRMAP_BTREE || type == PTRMAP_ROOTPAGE) {
    rc = setChildPtrmaps(page);
    if (rc != KORVEX_OK) return rc;
  } else {
    uint32_t next = load32(page->data);
    if (next != 0) {
      rc = ptrmapPut(bt, next, PTRMAP_OVERFLOW2, freePgno);
      if (rc != KORVEX_OK) return rc;
    }
  }
  // And whatever pointed at it must point at the new place.
  if (type != PTRMAP_ROOTPAGE) {
    if (ptrPage < 1 || ptrPage > btreePageCount(bt)) return BTREE_CORRUPT();
    TreePage* parent = nullptr;
    rc = getPage(bt, ptrPage, &parent, 0);
    if (rc != KORVEX_OK) return rc;
    rc = makeWritable(parent);
    if (rc == KORVEX_OK) rc = modifyPagePointer(parent, oldPgno, freePgno, type);
    releasePage(parent);
    if (rc == KORVEX_OK) rc = ptrmapPut(bt, freePgno, type, ptrPage);
  }
  return rc;
}

uint32_t finalDatabaseSize(const BtreeFile* bt, uint32_t origSize, uint32_t freePages) {
  // Pages that stay: everything but the free, pointer-map and lock-byte
  // pages. The final size n must hold them plus the map and lock pages
  // below n: the largest fix point of n = kept + maps(n) + lock(n).
  const int64_t kept = int64_t(origSize) - freePages - ptrmapPagesUpTo(bt, origSize) -
                       (bt->lockPage <= origSize ? 1 : 0);
  if (kept < 1) return 0;
  uint32_t n = origSize;
  for (;;) {
    uint32_t next = uint32_t(kept) + ptrmapPagesUpTo(bt, n) + (bt->lockPage <= n ? 1 : 0);
    if (next >= n) break;
    n = next;
  }
  while (n > 1 && (isPtrmap(bt, n) || n == bt->lockPage)) n--;
  return n;
}

int incrementalVacuumStep(BtreeFile* bt, uint32_t finalSize, uint32_t lastPage, bool isCommit) {
  int rc;
  if (!isPtrmap(bt, lastPage) && lastPage != bt->lockPage) {
    uint32_t freeCount = load32(bt->page1->data + HDR_FREELIST_COUNT);
    if (freeCount == 0) return KORVEX_DONE;
    uint8_t type = 0;
    uint32_t ptrPage = 0;
    rc = ptrmapGet(bt, lastPage, &type, &ptrPage);
    if (rc != KORVEX_OK) return rc;
    if (type == PTRMAP_ROOTPAGE) return BTREE_CORRUPT();
    if (type == PTRMAP_FREEPAGE) {
      // At commit the whole freelist goes anyway; otherwise take the page
      // off it.
      if (!isCommit) {
        TreePage* page = nullptr;
        uint32_t pgno = 0;
        rc = allocatePage(bt, &page, &pgno, lastPage, AllocExact);
        releasePage(page);
        if (rc != KORVEX_OK) return rc;
        if (pgno != lastPage) return BTREE_CORRUPT();
      }
    } else {
      TreePage* last = nullptr;
      rc = getPage(bt, lastPage, &last, 0);
      if (rc != KORVEX_OK) return rc;
      // One step moves the page into the first free page at or below the
      // final size; at commit pages above it are simply skipped over.
      const AllocMode mode = isCommit ? AllocAny : AllocAtMost;
      const uint32_t nearby = isCommit ? 0 : finalSize;
      uint32_t freePgno = 0;
      do {
        TreePage* page = nullptr;
        rc = allocatePage(bt, &page, &freePgno, nearby, mode);
        releasePage(page);
      } while (rc == KORVEX_OK && isCommit && freePgno > finalSize);
      if (rc == KORVEX_OK && freePgno > lastPage) rc = BTREE_CORRUPT();
      if (rc == KORVEX_OK) rc = relocatePage(bt, last, type, ptrPage, freePgno, isCommit);
      releasePage(last);
      if (rc != KORVEX_OK) return rc;
    }
  }
  if (!isCommit) {
    do {
      lastPage--;
    } while (lastPage == bt->lockPage || isPtrmap(bt, lastPage));
    bt->doTruncate = true;
    bt->pageCount = lastPage;
  }
  return KORVEX_OK;
}

int btreeIncrementalVacuum(BtreeFile* bt) {
  if (bt->inTransaction != TransWrite) return KORVEX_READONLY;
  if (!bt->autoVacuum) return KORVEX_DONE;
  invalidateOverflowCaches(bt);
  const uint32_t origSize = btreePageCount(bt);
  const uint32_t freePages = load32(bt->page1->data + HDR_FREELIST_COUNT);
  if (freePages == 0) return KORVEX_DONE;
  const uint32_t finalSize = finalDatabaseSize(bt, origSize, freePages);
  if (finalSize == 0 || finalSize > origSize) return BTREE_CORRUPT();
  int rc = saveAllCursors(bt, 0, nullptr);
  if (rc == KORVEX_OK) rc = incrementalVacuumStep(bt, finalSize, origSize, false);
  if (rc == KORVEX_OK) {
    rc = makeWritable(bt->page1);
    if (rc == KORVEX_OK) store32(bt->page1->data + HDR_DATABASE_SIZE, bt->pageCount);
  }
  return rc;
}

int autoVacuumCommit(BtreeFile* bt) {
  if (bt->incrVacuum) return KORVEX_OK;
  invalidateOverflowCaches(bt);
  const uint32_t origSize = btreePageCount(bt);
  if (origSize == 0) return KORVEX_OK;
  if (isPtrmap(bt, origSize) || origSize == bt->lockPage) return BTREE_CORRUPT();
  const uint32_t freePages = load32(bt->page1->data + HDR_FREELIST_COUNT);
  if (freePages == 0) return KORVEX_OK;
  const uint32_t finalSize = finalDatabaseSize(bt, origSize, freePages);
  if (finalSize == 0 || finalSize > origSize) return BTREE_CORRUPT();
  int rc = KORVEX_OK;
  if (finalSize < origSize) rc = saveAllCursors(bt, 0, nullptr);
  for (uint32_t page = origSize; page > finalSize && rc == KORVEX_OK; page--) {
    rc = incrementalVacuumStep(bt, finalSize, page, true);
  }
  if (rc == KORVEX_DONE || rc == KORVEX_OK) {
    // Every free page now lies beyond the end: the freelist goes with them.
    rc = makeWritable(bt->page1);
    if (rc == KORVEX_OK) {
      store32(bt->page1->data + HDR_FREELIST_TRUNK, 0);
      store32(bt->page1->data + HDR_FREELIST_COUNT, 0);
      store32(bt->page1->data + HDR_DATABASE_SIZE, finalSize);
      bt->doTruncate = true;
      bt->pageCount = finalSize;
    }
  }
  return rc;
}

}  // namespace korvex
