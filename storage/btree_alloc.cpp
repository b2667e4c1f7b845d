// Page allocation and freeing through the freelist, the pointer map of
// auto-vacuum files, and the freeing of a cell's overflow chain.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"

namespace korvex {

uint32_t btreePageCount(const BtreeFile* bt) { return bt->pageCount; }

// --- pages freed in this transaction ---------------------------------------------------

int markHasContent(BtreeFile* bt, uint32_t pgno) {
  if (!bt->hasContent) {
    bt->hasContent = pageSetCreate(bt->pageCount);
    if (!bt->hasContent) return KORVEX_NOMEM;
  }
  if (pgno <= pageSetSize(bt->hasContent)) return pageSetSet(bt->hasContent, pgno);
  return KORVEX_OK;
}

bool hasContent(const BtreeFile* bt, uint32_t pgno) {
  // Pages beyond the set's range were added after it was made: they may
  // have been freed since, so they count as holding content.
  const PageSet* s = bt->hasContent;
  return s && (pgno > pageSetSize(s) || pageSetTest(s, pgno));
}

void clearHasContent(BtreeFile* bt) {
  pageSetDestroy(bt->hasContent);
  bt->hasContent = nullptr;
}

// --- pointer map --------------------------------------------------------------------------

int ptrmapPut(BtreeFile* bt, uint32_t key, uint8_t type, uint32_t parent) {
  if (key < 2) return BTREE_CORRUPT();
  uint32_t map = ptrmapPageFor(key, bt->usableSize, bt->lockPage);
  if (map >= key) return BTREE_CORRUPT();  // a map page has no entry of its own
  PageHandle* h = nullptr;
  int rc = pagerGet(bt->pager, map, &h, 0);
  if (rc != KORVEX_OK) return rc;
  uint8_t* entry = static_cast<uint8_t*>(h->data) + ptrmapEntryOffset(key, map);
  if (entry[0] != type || load32(entry + 1) != parent) {
    rc = pagerWrite(h);
    if (rc == KORVEX_OK) {
      entry[0] = type;
      store32(entry + 1, parent);
    }
  }
  pagerRelease(h);
  return rc;
}

int ptrmapGet(BtreeFile* bt, uint32_t key, uint8_t* type, uint32_t* parent) {
  if (key < 2) return BTREE_CORRUPT();
  uint32_t map = ptrmapPageFor(key, bt->usableSize, bt->lockPage);
  if (map >= key) return BTREE_CORRUPT();
  PageHandle* h = nullptr;
  int rc = pagerGet(bt->pager, map, &h, 0);
  if (rc != KORVEX_OK) return rc;
  const uint8_t* entry = static_cast<const uint8_t*>(h->data) + ptrmapEntryOffset(key, map);
  *type = entry[0];
  if (parent) *parent = load32(entry + 1);
  pagerRelease(h);
  if (*type < PTRMAP_ROOTPAGE || *type > PTRMAP_BTREE) return BTREE_CORRUPT();
  return KORVEX_OK;
}

int ptrmapPutOverflow(TreePage* p, const uint8_t* cell) {
  CellInfo info;
  int rc = parseCellChecked(p, cell, &info);
  if (rc != KORVEX_OK) return rc;
  if (info.overflowOffset == 0) return KORVEX_OK;
  return ptrmapPut(p->bt, load32(cell + info.overflowOffset), PTRMAP_OVERFLOW1, p->pgno);
}

int setChildPtrmaps(TreePage* p) {
  int rc = KORVEX_OK;
  if (!p->isInit) rc = decodePage(p);
  for (int i = 0; rc == KORVEX_OK && i < p->cellCount; i++) {
    uint8_t* cell;
    rc = checkedCell(p, i, &cell);
    if (rc == KORVEX_OK) rc = ptrmapPutOverflow(p, cell);
    if (rc == KORVEX_OK && !p->leaf) rc = ptrmapPut(p->bt, load32(cell), PTRMAP_BTREE, p->pgno);
  }
  if (rc == KORVEX_OK && !p->leaf) {
    rc = ptrmapPut(p->bt, load32(p->data + p->hdrOffset + PH_RIGHT_CHILD), PTRMAP_BTREE, p->pgno);
  }
  return rc;
}

// --- allocation -----------------------------------------------------------------------------

namespace {

// Takes free page pgno for a new use, made writable. Nobody may hold it: a
// freelist entry naming a page in use is corruption, and is found before
// anything zeroes the page.
int takeFreePage(BtreeFile* bt, uint32_t pgno, bool noContent, TreePage** out) {
  *out = nullptr;
  if (pgno < 2 || pgno > btreePageCount(bt)) return BTREE_CORRUPT();
  if (TreePage* cached = lookupPage(bt, pgno)) {
    bool used = pageRefCount(cached) > 1;
    releasePage(cached);
    if (used) return BTREE_CORRUPT();
  }
  TreePage* p;
  int rc = getPage(bt, pgno, &p, noContent ? PagerGetNoContent : 0);
  if (rc != KORVEX_OK) return rc;
  rc = makeWritable(p);
  if (rc != KORVEX_OK) {
    releasePage(p);
    return rc;
  }
  *out = p;
  return KORVEX_OK;
}

// The leaf of a trunk to reuse: the first one without a wanted page; in
// at-most mode the first one not above it; otherwise the closest.
uint32_t chooseLeaf(const uint8_t* trunk, uint32_t leaves, uint32_t nearby, AllocMode mode) {
  if (nearby == 0) return 0;
  if (mode == AllocAtMost) {
    for (uint32_t i = 0; i < leaves; i++) {
      if (load32(trunk + 8 + 4 * i) <= nearby) return i;
    }
    return 0;
  }
  uint32_t closest = 0;
  int64_t best = -1;
  for (uint32_t i = 0; i < leaves; i++) {
    int64_t d = int64_t(load32(trunk + 8 + 4 * i)) - nearby;
    if (d < 0) d = -d;
    if (best < 0 || d < best) {
      best = d;
      closest = i;
    }
  }
  return closest;
}

int allocateFromFreelist(BtreeFile* bt, uint32_t freeCount, TreePage** out, uint32_t* pgno,
                         uint32_t nearby, AllocMode mode) {
  TreePage* page1 = bt->page1;
  const uint32_t maxPage = btreePageCount(bt);
  bool searchList = false;
  int rc;
  if (mode == AllocExact) {
    if (nearby <= maxPage) {
      uint8_t type = 0;
      rc = ptrmapGet(bt, nearby, &type, nullptr);
      if (rc != KORVEX_OK) return rc;
      searchList = type == PTRMAP_FREEPAGE;
    }
  } else if (mode == AllocAtMost) {
    searchList = true;
  }
  rc = makeWritable(page1);
  if (rc != KORVEX_OK) return rc;
  store32(page1->data + HDR_FREELIST_COUNT, freeCount - 1);

  TreePage* trunk = nullptr;
  TreePage* prevTrunk = nullptr;
  uint32_t searched = 0;
  do {
    prevTrunk = trunk;
    trunk = nullptr;
    uint32_t trunkPgno = prevTrunk ? load32(prevTrunk->data) : load32(page1->data + HDR_FREELIST_TRUNK);
    if (trunkPgno < 2 || trunkPgno > maxPage || searched++ > freeCount) {
      rc = BTREE_CORRUPT();
      break;
    }
    rc = getPage(bt, trunkPgno, &trunk, 0);
    if (rc != KORVEX_OK) break;
    uint8_t* t = trunk->data;
    uint32_t leaves = load32(t + 4);
    if (leaves == 0 && !searchList) {
      // An empty trunk is itself the page handed out (only the first trunk
      // is ever looked at without a search).
      rc = makeWritable(trunk);
      if (rc != KORVEX_OK) break;
      *pgno = trunkPgno;
      std::memcpy(page1->data + HDR_FREELIST_TRUNK, t, 4);
      *out = trunk;
      trunk = nullptr;
    } else if (leaves > maxTrunkLeaves(bt->usableSize)) {
      rc = BTREE_CORRUPT();
      break;
    } else if (searchList && (nearby == trunkPgno || (trunkPgno < nearby && mode == AllocAtMost))) {
      // The trunk itself is wanted; its first leaf takes over the rest.
      rc = makeWritable(trunk);
      if (rc != KORVEX_OK) break;
      searchList = false;
      if (leaves == 0) {
        if (!prevTrunk) {
          std::memcpy(page1->data + HDR_FREELIST_TRUNK, t, 4);
        } else {
          rc = makeWritable(prevTrunk);
          if (rc != KORVEX_OK) break;
          std::memcpy(prevTrunk->data, t, 4);
        }
      } else {
        uint32_t newTrunkPgno = load32(t + 8);
        if (newTrunkPgno < 2 || newTrunkPgno > maxPage) {
          rc = BTREE_CORRUPT();
          break;
        }
        TreePage* newTrunk = nullptr;
        rc = takeFreePage(bt, newTrunkPgno, false, &newTrunk);
        if (rc != KORVEX_OK) break;
        std::memcpy(newTrunk->data, t, 4);
        store32(newTrunk->data + 4, leaves - 1);
        std::memcpy(newTrunk->data + 8, t + 12, size_t(leaves - 1) * 4);
        newTrunk->isInit = false;
        releasePage(newTrunk);
        if (!prevTrunk) {
          store32(page1->data + HDR_FREELIST_TRUNK, newTrunkPgno);
        } else {
          rc = makeWritable(prevTrunk);
          if (rc != KORVEX_OK) break;
          store32(prevTrunk->data, newTrunkPgno);
        }
      }
      *pgno = trunkPgno;
      *out = trunk;
      trunk = nullptr;
    } else if (leaves > 0) {
      uint32_t closest = chooseLeaf(t, leaves, nearby, mode);
      uint32_t leafPgno = load32(t + 8 + 4 * closest);
      if (leafPgno < 2 || leafPgno > maxPage) {
        rc = BTREE_CORRUPT();
        break;
      }
      if (!searchList || leafPgno == nearby || (leafPgno < nearby && mode == AllocAtMost)) {
        rc = makeWritable(trunk);
        if (rc != KORVEX_OK) break;
        if (closest < leaves - 1) std::memcpy(t + 8 + 4 * closest, t + 4 + 4 * leaves, 4);
        store32(t + 4, leaves - 1);
        // A leaf that was free when the transaction began has no content
        // worth reading or journalling.
        rc = takeFreePage(bt, leafPgno, !hasContent(bt, leafPgno), out);
        if (rc != KORVEX_OK) break;
        *pgno = leafPgno;
        searchList = false;
      }
    }
    releasePage(prevTrunk);
    prevTrunk = nullptr;
  } while (searchList);
  releasePage(trunk);
  releasePage(prevTrunk);
  return rc;
}

int allocateAtEnd(BtreeFile* bt, TreePage** out, uint32_t* pgno) {
  // Pages an incremental-vacuum step cut off in this transaction may come
  // back: their old content must then be read and journalled.
  const bool noContent = !bt->doTruncate;
  int rc = makeWritable(bt->page1);
  if (rc != KORVEX_OK) return rc;
  uint32_t size = bt->pageCount + 1;
  if (size == bt->lockPage) size++;
  if (bt->autoVacuum && isPtrmap(bt, size)) {
    // The page at this position is a pointer-map page: it comes first.
    TreePage* map = nullptr;
    rc = getPage(bt, size, &map, noContent ? PagerGetNoContent : 0);
    if (rc == KORVEX_OK) {
      rc = makeWritable(map);
      releasePage(map);
    }
    size++;
    if (size == bt->lockPage) size++;
  }
  TreePage* p = nullptr;
  if (rc == KORVEX_OK) rc = getPage(bt, size, &p, noContent ? PagerGetNoContent : 0);
  if (rc == KORVEX_OK) {
    rc = makeWritable(p);
    if (rc != KORVEX_OK) releasePage(p);
  }
  if (rc != KORVEX_OK) {
    pagerTruncateImage(bt->pager, bt->pageCount);
    return rc;
  }
  bt->pageCount = size;
  store32(bt->page1->data + HDR_DATABASE_SIZE, size);
  *pgno = size;
  *out = p;
  return KORVEX_OK;
}

}  // namespace

int allocatePage(BtreeFile* bt, TreePage** out, uint32_t* pgno, uint32_t nearby, AllocMode mode) {
  *out = nullptr;
  *pgno = 0;
  uint32_t freeCount = load32(bt->page1->data + HDR_FREELIST_COUNT);
  if (freeCount >= btreePageCount(bt)) return BTREE_CORRUPT();
  int rc = freeCount > 0 ? allocateFromFreelist(bt, freeCount, out, pgno, nearby, mode)
                         : allocateAtEnd(bt, out, pgno);
  if (rc != KORVEX_OK) {
    releasePage(*out);
    *out = nullptr;
    return rc;
  }
  if (!*out) return BTREE_CORRUPT();  // a search that found nothing
  if (pageRefCount(*out) > 1) {
    releasePage(*out);
    *out = nullptr;
    return BTREE_CORRUPT();
  }
  (*out)->isInit = false;
  return KORVEX_OK;
}

// --- freeing -------------------------------------------------------------------------------

int freePage(BtreeFile* bt, TreePage* page, uint32_t pgno) {
  // A corrupt pointer must never turn page 1, the lock-byte page or a page
  // outside the file into a freelist page.
  if (pgno < 2 || pgno > btreePageCount(bt) || pgno == bt->lockPage) return BTREE_CORRUPT();
  TreePage* page1 = bt->page1;
  TreePage* p = page;
  if (p) {
    pagerAddReference(p->handle);
  } else {
    p = lookupPage(bt, pgno);
  }
  TreePage* trunk = nullptr;
  uint32_t freeCount = 0;
  uint32_t trunkPgno = 0;
  int rc = makeWritable(page1);
  if (rc != KORVEX_OK) goto done;
  freeCount = load32(page1->data + HDR_FREELIST_COUNT);
  store32(page1->data + HDR_FREELIST_COUNT, freeCount + 1);
  if (bt->flags & BTS_SECURE_DELETE) {
    if (!p) rc = getPage(bt, pgno, &p, 0);
    if (rc == KORVEX_OK) rc = makeWritable(p);
    if (rc != KORVEX_OK) goto done;
    std::memset(p->data, 0, bt->pageSize);
  }
  if (bt->autoVacuum) {
    rc = ptrmapPut(bt, pgno, PTRMAP_FREEPAGE, 0);
    if (rc != KORVEX_OK) goto done;
  }
  if (freeCount != 0) {
    trunkPgno = load32(page1->data + HDR_FREELIST_TRUNK);
    if (trunkPgno < 2 || trunkPgno > btreePageCount(bt)) {
      rc = BTREE_CORRUPT();
      goto done;
    }
    rc = getPage(bt, trunkPgno, &trunk, 0);
    if (rc != KORVEX_OK) goto done;
    uint32_t leaves = load32(trunk->data + 4);
    if (leaves > maxTrunkLeaves(bt->usableSize)) {
      rc = BTREE_CORRUPT();
      goto done;
    }
    if (leaves < trunkLeafLimit(bt->usableSize)) {
      rc = makeWritable(trunk);
      if (rc == KORVEX_OK) {
        store32(trunk->data + 4, leaves + 1);
        store32(trunk->data + 8 + 4 * leaves, pgno);
        // A free leaf's content is never read again: skip writing it.
        if (p && !(bt->flags & BTS_SECURE_DELETE)) pagerDontWrite(p->handle);
        rc = markHasContent(bt, pgno);
      }
      goto done;
    }
  }
  // The page becomes the new first trunk.
  if (!p) rc = getPage(bt, pgno, &p, 0);
  if (rc == KORVEX_OK) rc = makeWritable(p);
  if (rc != KORVEX_OK) goto done;
  store32(p->data, trunkPgno);
  store32(p->data + 4, 0);
  store32(page1->data + HDR_FREELIST_TRUNK, pgno);
done:
  if (p) {
    p->isInit = false;
    releasePage(p);
  }
  releasePage(trunk);
  return rc;
}

int clearCell(TreePage* p, uint8_t* cell, uint16_t* size) {
  BtreeFile* bt = p->bt;
  CellInfo info;
  int rc = parseCellChecked(p, cell, &info);
  *size = info.size;
  if (rc != KORVEX_OK || info.overflowOffset == 0) return rc;
  uint32_t ovfl = load32(cell + info.overflowOffset);
  uint32_t count = overflowPageCount(uint64_t(info.payloadSize) - info.localSize, bt->usableSize);
  while (count--) {
    if (ovfl < 2 || ovfl > btreePageCount(bt)) return BTREE_CORRUPT();
    uint32_t next = 0;
    TreePage* o = nullptr;
    if (count) {
      rc = getPage(bt, ovfl, &o, 0);
      if (rc != KORVEX_OK) return rc;
      next = load32(o->data);
    } else {
      o = lookupPage(bt, ovfl);
    }
    // Nobody else can hold a page of a chain being freed: if someone does,
    // the "overflow page" is really something else.
    if (o && pageRefCount(o) != 1) {
      rc = BTREE_CORRUPT();
    } else {
      rc = freePage(bt, o, ovfl);
    }
    releasePage(o);
    if (rc != KORVEX_OK) return rc;
    ovfl = next;
  }
  return KORVEX_OK;
}

}  // namespace korvex
