// B-tree pages: fetching and decoding, cell parsing, and the management of
// free space inside a page (freeblocks, fragments, defragmentation).
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "storage/btree_internal.h"

namespace korvex {

// --- fetching -----------------------------------------------------------------------

namespace {

// Turns raw pages from the page manager into decoded TreePage objects and edits the cells inside
// them. A fetch binds the TreePage to its handle and bytes, decodePage validates the header and
// computes freeBytes, and isInit records that this still holds. Cells are then reached through the
// pointer array, measured by the parsing functions, and added or removed by insertCell and
// dropCell. Those two rely on freeBytes, the ascending freeblock chain and the fragment count
// agreeing with one another, so an edit has to update them together. Defragmentation works through
// one scratch buffer shared by the whole BtreeFile.
void attach(BtreeFile* bt, PageHandle* h, TreePage** out) {
  TreePage* p = treePageOf(h);
  p->handle = h;
  p->data = static_cast<uint8_t*>(h->data);
  p->dataEnd = p->data + bt->usableSize;
  p->bt = bt;
  p->pgno = h->pageNumber;
  p->hdrOffset = uint8_t(headerOffsetOf(h->pageNumber));
  *out = p;
}

}  // namespace

// On success the caller holds a reference to give back with releasePage. The page may still be
// undecoded, so isInit has to be checked before fields such as cellCount are used.
int getPage(BtreeFile* bt, uint32_t pgno, TreePage** out, int flags) {
  PageHandle* h = nullptr;
  int rc = pagerGet(bt->pager, pgno, &h, flags);
  if (rc != KORVEX_OK) {
    *out = nullptr;
    return rc;
  }
  attach(bt, h, out);
  // The bytes were not read: whatever was decoded before no longer holds.
  if (flags & PagerGetNoContent) (*out)->isInit = false;
  return KORVEX_OK;
}

// Returns null when pagerLookup has no handle for the page. Like getPage it does not decode.
TreePage* lookupPage(BtreeFile* bt, uint32_t pgno) {
  PageHandle* h = pagerLookup(bt->pager, pgno);
  if (!h) return nullptr;
  TreePage* p;
  attach(bt, h, &p);
  return p;
}

int getAndInitPage(BtreeFile* bt, uint32_t pgno, TreePage** out, int flags) {
  *out = nullptr;
  // Page numbers run from 1 to btreePageCount, so 0 or a larger number is refused before the page
  // manager is asked for it.
  if (pgno == 0 || pgno > btreePageCount(bt)) return BTREE_CORRUPT();
  TreePage* p;
  int rc = getPage(bt, pgno, &p, flags);
  if (rc != KORVEX_OK) return rc;
  // attach leaves isInit alone, so a page decoded by an earlier fetch is not validated and summed
  // again.
  if (!p->isInit) {
    rc = decodePage(p);
    if (rc != KORVEX_OK) {
      // The caller gets null on this path and would have nothing to release, so the reference is
      // dropped here.
      releasePage(p);
      return rc;
    }
  }
  *out = p;
  return KORVEX_OK;
}

void releasePage(TreePage* page) {
  if (page) pagerRelease(page->handle);
}

int pageRefCount(const TreePage* page) { return int(page->handle->refCount); }

// This has to succeed before bytes in page->data change. insertCell calls it itself, while
// dropCell, defragmentPage and assemblePage leave it to their callers.
int makeWritable(TreePage* page) { return pagerWrite(page->handle); }

// Callback given to pagerOpen. It discards the decoded fields so that they do not outlive the
// bytes they were computed from.
void reinitPage(PageHandle* handle) {
  TreePage* p = treePageOf(handle);
  if (!p->isInit) return;
  p->isInit = false;
  // Holders other than the caller keep using the page: decode it again
  // now (a failure leaves it undecoded, and the next use reports it).
  if (handle->refCount > 1) decodePage(p);
}

// --- decoding ------------------------------------------------------------------------

namespace {

// Sets the kind flags from the type byte; false for an unknown type.
bool decodeKind(TreePage* p, uint8_t type) {
  const BtreeFile* bt = p->bt;
  p->leaf = (type & PTF_LEAF) != 0;
  p->childPtrSize = p->leaf ? 0 : 4;
  uint8_t kind = type & uint8_t(~PTF_LEAF);
  if (kind == (PTF_INTKEY | PTF_LEAFDATA)) {
    p->intKey = true;
    p->intKeyLeaf = p->leaf;
    // Interior pages of an integer-keyed tree hold just a child pointer and a key per cell, so
    // parseCellBounded reads no payload length there.
    p->noPayload = !p->leaf;
    p->maxLocal = bt->maxLeaf;
    p->minLocal = bt->minLeaf;
  } else if (kind == PTF_ZERODATA) {
    p->intKey = false;
    p->intKeyLeaf = false;
    p->noPayload = false;
    p->maxLocal = bt->maxLocal;
    p->minLocal = bt->minLocal;
  } else {
    return false;
  }
  p->max1bytePayload = bt->max1bytePayload;
  return true;
}

}  // namespace

// Derives the in-memory fields from the header and the freeblock chain. isInit is set last, so a
// page that fails a check stays undecoded. Cell pointers are not examined here; checkedCell bounds
// them on use.
int decodePage(TreePage* p) {
  const BtreeFile* bt = p->bt;
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  if (!decodeKind(p, data[hdr])) return BTREE_CORRUPT();
  // Offsets are 16-bit and bounded explicitly wherever a cell is reached.
  p->maskPage = 0xffff;
  p->cellOffset = uint16_t(hdr + 8 + p->childPtrSize);
  p->overflowCount = 0;
  uint32_t cells = load16(data + hdr + PH_CELL_COUNT);
  if (cells > maxCellCount(bt->pageSize)) return BTREE_CORRUPT();
  p->cellCount = uint16_t(cells);

  const uint32_t usable = bt->usableSize;
  const uint32_t top = load16NotZero(data + hdr + PH_CONTENT_START);
  const uint32_t pointersEnd = p->cellOffset + 2 * cells;
  // Free space is content start plus fragments plus freeblocks, less the end of the pointer array.
  // With the header at 0, a leaf of 10 cells has its pointers end at 28; content start 3900, 3
  // fragment bytes and one 20-byte freeblock give 3923 - 28 = 3895.
  int64_t free = int64_t(data[hdr + PH_FRAGMENTED]) + top;
  uint32_t pc = load16(data + hdr + PH_FIRST_FREEBLOCK);
  while (pc > 0) {
    // A freeblock needs 4 bytes for its link and size, so it can start no later than usable - 4.
    if (pc < pointersEnd || pc > usable - 4) return BTREE_CORRUPT();
    uint32_t next = load16(data + pc);
    uint32_t size = load16(data + pc + 2);
    // Blocks less than 4 bytes apart would have been merged by freeSpace: after a block at 200 of
    // size 20 the next may start at 224, not at 223. Strictly rising offsets also guarantee that
    // the loop ends.
    if ((next > 0 && next <= pc + size + 3) || pc + size > usable) return BTREE_CORRUPT();
    free += size;
    pc = next;
  }
  if (free > int64_t(usable)) return BTREE_CORRUPT();
  // A sum below the end of the pointer array would mean negative free space.
  free -= pointersEnd;
  if (free < 0) return BTREE_CORRUPT();
  p->freeBytes = int(free);
  p->isInit = true;
  return KORVEX_OK;
}

// Sets up an empty page and marks it decoded without running decodePage, so the header bytes and
// the fields written here must agree. Old content is wiped just under BTS_SECURE_DELETE.
void zeroPage(TreePage* p, uint8_t flags) {
  const BtreeFile* bt = p->bt;
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  if (bt->flags & BTS_SECURE_DELETE) std::memset(data + hdr, 0, bt->usableSize - hdr);
  data[hdr] = flags;
  const int first = hdr + ((flags & PTF_LEAF) ? kLeafHeaderSize : kInteriorHeaderSize);
  // These 4 bytes are the first-freeblock link and the cell count.
  std::memset(data + hdr + 1, 0, 4);
  data[hdr + PH_FRAGMENTED] = 0;
  store16(data + hdr + PH_CONTENT_START, bt->usableSize);  // 65536 is stored as 0
  if (!(flags & PTF_LEAF)) std::memset(data + hdr + PH_RIGHT_CHILD, 0, 4);
  decodeKind(p, flags);
  p->maskPage = 0xffff;
  p->cellOffset = uint16_t(first);
  p->freeBytes = int(bt->usableSize) - first;
  p->cellCount = 0;
  p->overflowCount = 0;
  p->isInit = true;
}

// --- cells -----------------------------------------------------------------------------

int checkedCell(const TreePage* p, int i, uint8_t** cell) {
  // Only the stored offset is checked, not the index: the caller must pass i below cellCount, as
  // loadCellInfo does.
  uint32_t offset = p->maskPage & load16(p->data + p->cellOffset + 2 * i);
  uint32_t top = load16NotZero(p->data + p->hdrOffset + PH_CONTENT_START);
  // Room for the smallest cell is enough at this point. Whether the real cell fits is known only
  // after parsing, and parseCellChecked tests that.
  if (offset < top || offset + kMinCellSize > p->bt->usableSize) {
    *cell = nullptr;
    return BTREE_CORRUPT();
  }
  *cell = p->data + offset;
  return KORVEX_OK;
}

// Splits a cell into key, payload position and sizes. Index cells have no integer key, so their
// key field carries the payload length instead.
void parseCellBounded(const TreePage* p, const uint8_t* cell, const uint8_t* end, CellInfo* info) {
  const uint8_t* q = cell + p->childPtrSize;
  uint32_t payload = 0;
  uint64_t key = 0;
  // With room for two of the longest varints, length and key cannot run past the end and the
  // unbounded readers will do. Closer to the end the limited readers return 0 when the bytes run
  // out.
  if (end - q >= 2 * kMaxVarintBytes) {
    if (p->intKey) {
      if (!p->noPayload) q += readVarint32(q, &payload);
      q += readVarint(q, &key);
    } else {
      q += readVarint32(q, &payload);
      key = payload;
    }
  } else {
    int n;
    if (p->intKey) {
      if (!p->noPayload) {
        n = readVarint32Limited(q, end, &payload);
        if (n == 0) goto runsPastEnd;
        q += n;
      }
      n = readVarintLimited(q, end, &key);
      if (n == 0) goto runsPastEnd;
      q += n;
    } else {
      n = readVarint32Limited(q, end, &payload);
      if (n == 0) goto runsPastEnd;
      q += n;
      key = payload;
    }
  }
  {
    info->key = int64_t(key);
    info->payload = const_cast<uint8_t*>(q);
    info->payloadSize = payload;
    const uint32_t header = uint32_t(q - cell);
    if (payload <= p->maxLocal) {
      info->localSize = uint16_t(payload);
      info->overflowOffset = 0;
      uint32_t size = header + payload;
      // A very short cell still counts as kMinCellSize bytes, because once freed its space must
      // hold a freeblock's link and size.
      info->size = uint16_t(size < kMinCellSize ? kMinCellSize : size);
    } else {
      uint32_t local = localPayloadSize(payload, p->maxLocal, p->minLocal, p->bt->usableSize);
      info->localSize = uint16_t(local);
      info->overflowOffset = uint16_t(header + local);
      // The 4 extra bytes hold the number of the first overflow page, right behind the local
      // payload.
      info->size = uint16_t(header + local + 4);
    }
    return;
  }
runsPastEnd:
  // Size 0 is below kMinCellSize, so callers that test the minimum, such as defragmentPage, treat
  // the cell as corrupt.
  info->key = 0;
  info->payload = const_cast<uint8_t*>(cell);
  info->payloadSize = 0;
  info->localSize = 0;
  info->overflowOffset = 0;
  info->size = 0;
}

uint32_t cellSize(const TreePage* p, const uint8_t* cell) {
  CellInfo info;
  parseCell(p, cell, &info);
  return info.size;
}

// Measures a cell without regard to where the page ends, since the bound is counted from the cell
// itself. Even after a 4-byte child pointer two full varints fit before it, so the unbounded
// readers are used.
uint32_t builtCellSize(const TreePage* p, const uint8_t* cell) {
  CellInfo info;
  parseCellBounded(p, cell, cell + 4 + 2 * kMaxVarintBytes + 8, &info);
  return info.size;
}

int parseCellChecked(const TreePage* p, const uint8_t* cell, CellInfo* info) {
  parseCell(p, cell, info);
  // This covers the part on the page; the overflow chain is checked when accessPayload walks it.
  if (info->size < kMinCellSize || cell + info->size > p->dataEnd) return BTREE_CORRUPT();
  return KORVEX_OK;
}

// --- free space ------------------------------------------------------------------------------

int freeSpace(TreePage* p, int start, int size) {
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  const uint32_t usable = p->bt->usableSize;
  const uint32_t last = usable - 4;  // largest possible freeblock offset
  const int origSize = size;
  uint32_t iStart = uint32_t(start);
  uint32_t iEnd = iStart + uint32_t(size);
  if (iEnd > usable) return BTREE_CORRUPT();
  if (p->bt->flags & BTS_SECURE_DELETE) std::memset(data + iStart, 0, size_t(size));

  // Find where the block goes in the ascending freeblock chain, merging it
  // with a neighbour that touches it (gaps of 1 to 3 bytes between them
  // are fragments that the merge absorbs).
  uint32_t ptr = hdr + PH_FIRST_FREEBLOCK;  // where the link to `block` lives
  uint32_t block;
  uint32_t mergedFragments = 0;
  if (data[ptr] == 0 && data[ptr + 1] == 0) {
    block = 0;
  } else {
    while ((block = load16(data + ptr)) > 0 && block < iStart) {
      // A block must start at least 4 bytes after the place that links to it, which keeps the
      // chain ascending and rules out a cycle.
      if (block < ptr + 4) return BTREE_CORRUPT();
      ptr = block;
    }
    if (block > last) return BTREE_CORRUPT();
    // Example: freeing 200 to 250 with a freeblock at 252 passes since 253 >= 252. The 2 bytes
    // between leave the fragment count and the block now ends where its neighbour did. An end
    // beyond the neighbour's start means overlap, as when the same bytes are freed twice.
    if (block && iEnd + 3 >= block) {
      if (iEnd > block) return BTREE_CORRUPT();
      mergedFragments = block - iEnd;
      iEnd = block + load16(data + block + 2);
      if (iEnd > usable) return BTREE_CORRUPT();
      block = load16(data + block);
    }
    // While ptr is still the header field, no freeblock precedes this one and there is nothing to
    // join on the left.
    if (ptr > uint32_t(hdr + PH_FIRST_FREEBLOCK)) {
      uint32_t ptrEnd = ptr + load16(data + ptr + 2);
      if (ptrEnd + 3 >= iStart) {
        if (ptrEnd > iStart) return BTREE_CORRUPT();
        mergedFragments += iStart - ptrEnd;
        iStart = ptr;
      }
    }
    if (mergedFragments > data[hdr + PH_FRAGMENTED]) return BTREE_CORRUPT();
    data[hdr + PH_FRAGMENTED] = uint8_t(data[hdr + PH_FRAGMENTED] - mergedFragments);
  }
  // Example: with content starting at 3900, freeing 3900 to 3950 beside a 20-byte freeblock at
  // 3950 moves the start to 3970, and that freeblock leaves the chain.
  if (iStart == load16NotZero(data + hdr + PH_CONTENT_START)) {
    // The block starts the content area: the area shrinks instead.
    if (ptr != uint32_t(hdr + PH_FIRST_FREEBLOCK)) return BTREE_CORRUPT();
    store16(data + hdr + PH_FIRST_FREEBLOCK, block);
    store16(data + hdr + PH_CONTENT_START, iEnd);
  } else {
    // After a merge with the preceding block iStart equals ptr, so this store is a link to itself
    // that the next one overwrites. The order of the two matters.
    store16(data + ptr, iStart);
    store16(data + iStart, block);
    store16(data + iStart + 2, iEnd - iStart);
  }
  // Merged neighbours and absorbed fragments were already part of freeBytes, so just the caller's
  // bytes are added.
  p->freeBytes += origSize;
  return KORVEX_OK;
}

// Packs the cells against the end of the page in pointer order, leaving one gap behind the pointer
// array. With 4096 usable bytes, cells of 100 and 50 bytes land at 3996 and 3946. Cells move, so
// offsets and addresses taken earlier no longer hold.
int defragmentPage(TreePage* p) {
  const BtreeFile* bt = p->bt;
  uint8_t* data = p->data;
  uint8_t* temp = bt->defragBuffer;
  const int hdr = p->hdrOffset;
  const uint32_t usable = bt->usableSize;
  const uint32_t cells = p->cellCount;
  const uint32_t first = p->cellOffset + 2 * cells;
  const uint32_t top = load16NotZero(data + hdr + PH_CONTENT_START);
  if (top > usable) return BTREE_CORRUPT();
  // Cells are read from this copy because packing in place could overwrite one not yet moved.
  // Offsets are the same in both buffers.
  std::memcpy(temp + top, data + top, usable - top);
  uint32_t brk = usable;
  for (uint32_t i = 0; i < cells; i++) {
    uint8_t* pointer = data + p->cellOffset + 2 * i;
    uint32_t pc = load16(pointer);
    if (pc < top || pc > usable - 4) return BTREE_CORRUPT();
    CellInfo info;
    parseCellBounded(p, temp + pc, temp + usable, &info);
    uint32_t size = info.size;
    // The test on brk stops duplicate or overlapping pointers, whose sizes add up to more than the
    // page holds, from writing into the pointer array.
    if (size < kMinCellSize || pc + size > usable || brk < first + size) return BTREE_CORRUPT();
    brk -= size;
    std::memcpy(data + brk, temp + pc, size);
    store16(pointer, brk);
  }
  store16(data + hdr + PH_CONTENT_START, brk);
  data[hdr + PH_FIRST_FREEBLOCK] = 0;
  data[hdr + PH_FIRST_FREEBLOCK + 1] = 0;
  data[hdr + PH_FRAGMENTED] = 0;
  std::memset(data + first, 0, brk - first);
  // The new gap must equal the free space computed from the old header and freeblocks; a
  // difference means that cells and free areas did not add up.
  if (int(brk - first) != p->freeBytes) return BTREE_CORRUPT();
  return KORVEX_OK;
}

namespace {

// Takes n bytes from the first freeblock that holds them. Null when none
// does; *defragment is set when using one would push the fragment count
// past its limit.
uint8_t* findSlot(TreePage* p, uint32_t n, int* rc, bool* defragment) {
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  const uint32_t usable = p->bt->usableSize;
  uint32_t link = hdr + PH_FIRST_FREEBLOCK;
  uint32_t pc;
  while ((pc = load16(data + link)) > 0) {
    if (pc > usable - 4 || pc < link + 4) {
      *rc = BTREE_CORRUPT();
      return nullptr;
    }
    uint32_t size = load16(data + pc + 2);
    if (size >= n) {
      if (pc + size > usable) {
        *rc = BTREE_CORRUPT();
        return nullptr;
      }
      // The slot is cut from the tail, so the block keeps its offset and link: taking 30 bytes
      // from 40 leaves a 10-byte block. A rest of 1 to 3 bytes cannot hold a freeblock header and
      // becomes fragments.
      uint32_t rest = size - n;
      if (rest < 4) {
        if (data[hdr + PH_FRAGMENTED] >= kMaxFragmentedBytes) {
          *defragment = true;
          return nullptr;
        }
        std::memcpy(data + link, data + pc, 2);  // unlink the block
        data[hdr + PH_FRAGMENTED] = uint8_t(data[hdr + PH_FRAGMENTED] + rest);
      } else {
        store16(data + pc + 2, rest);
      }
      return data + pc + rest;
    }
    link = pc;
  }
  return nullptr;
}

// Finds n bytes for a new cell (the caller checked that the page has
// n + 2 free bytes) and returns their offset in *index.
int allocateSpace(TreePage* p, uint32_t n, uint32_t* index) {
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  if (n < kMinCellSize) n = kMinCellSize;
  const uint32_t gap = p->cellOffset + 2u * p->cellCount;
  uint32_t top = load16NotZero(data + hdr + PH_CONTENT_START);
  // Only a pointer array running into the content is corruption. A gap of
  // 0 or 1 byte (no room for the new pointer) is a state valid pages reach
  // (a cell taken from the gap leaves 1 byte, a freeblock holds the rest):
  // the freeblock search is skipped and the page defragmented below.
  if (gap > top) return BTREE_CORRUPT();
  int rc = KORVEX_OK;
  // A freeblock supplies just the cell's bytes; the 2 bytes for its pointer must come from the
  // gap.
  if (gap + 2 <= top && (data[hdr + 1] || data[hdr + 2])) {
    bool defragment = false;
    uint8_t* space = findSlot(p, n, &rc, &defragment);
    if (rc != KORVEX_OK) return rc;
    if (space && !defragment) {
      *index = uint32_t(space - data);
      return KORVEX_OK;
    }
    if (defragment) {
      rc = defragmentPage(p);
      if (rc != KORVEX_OK) return rc;
      top = load16NotZero(data + hdr + PH_CONTENT_START);
    }
  }
  if (gap + 2 + n > top) {
    rc = defragmentPage(p);
    if (rc != KORVEX_OK) return rc;
    top = load16NotZero(data + hdr + PH_CONTENT_START);
    // The free bytes now form a single gap, so falling short here means the free space count was
    // wrong.
    if (gap + 2 + n > top) return BTREE_CORRUPT();
  }
  top -= n;
  store16(data + hdr + PH_CONTENT_START, top);
  *index = top;
  return KORVEX_OK;
}

}  // namespace

// The caller supplies the cell's size and must have made the page writable.
int dropCell(TreePage* p, int i, int size) {
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  uint8_t* pointer = data + p->cellOffset + 2 * i;
  uint32_t pc = load16(pointer);
  if (pc < load16NotZero(data + hdr + PH_CONTENT_START) || pc + size > p->bt->usableSize) {
    return BTREE_CORRUPT();
  }
  int rc = freeSpace(p, int(pc), size);
  if (rc != KORVEX_OK) return rc;
  p->cellCount--;
  // An emptied page is reset outright, discarding the freeblock freeSpace may just have made. The
  // 4 bytes cleared cover the cell count too.
  if (p->cellCount == 0) {
    std::memset(data + hdr + PH_FIRST_FREEBLOCK, 0, 4);
    data[hdr + PH_FRAGMENTED] = 0;
    store16(data + hdr + PH_CONTENT_START, p->bt->usableSize);
    p->freeBytes = int(p->bt->usableSize) - p->cellOffset;
  } else {
    // cellCount is already lowered: dropping cell 1 of 4 moves 2 * (3 - 1) = 4 bytes, the pointers
    // of cells 2 and 3.
    std::memmove(pointer, pointer + 2, size_t(2 * (p->cellCount - i)));
    store16(data + hdr + PH_CELL_COUNT, p->cellCount);
    p->freeBytes += 2;
  }
  return KORVEX_OK;
}

int insertCell(TreePage* p, int i, uint8_t* cell, int size, uint8_t* temp, uint32_t child) {
  // Once one cell is set aside, later ones join it even if they would fit, and the page's bytes
  // stay untouched.
  if (p->overflowCount || size + 2 > p->freeBytes) {
    // No room: keep the cell aside until the page is balanced.
    if (p->overflowCount >= kMaxOverflowCells) return BTREE_CORRUPT();
    // Only the address is kept in overflowCell, so without temp the caller's buffer must stay
    // intact until balancing.
    if (temp) {
      std::memcpy(temp, cell, size_t(size));
      cell = temp;
    }
    if (child) store32(cell, child);
    int j = p->overflowCount++;
    p->overflowCell[j] = cell;
    p->overflowIndex[j] = uint16_t(i);
    return KORVEX_OK;
  }
  int rc = makeWritable(p);
  if (rc != KORVEX_OK) return rc;
  uint8_t* data = p->data;
  uint32_t index = 0;
  rc = allocateSpace(p, uint32_t(size), &index);
  if (rc != KORVEX_OK) return rc;
  const uint32_t end = p->cellOffset + 2u * p->cellCount;
  const uint32_t at = p->cellOffset + 2u * uint32_t(i);
  p->cellCount++;
  // Mirrors allocateSpace, which rounds short cells up, plus 2 bytes for the pointer.
  p->freeBytes -= 2 + (size < kMinCellSize ? kMinCellSize : size);
  if (child) {
    // The child number takes the place of the cell's first 4 bytes, leaving the caller's buffer
    // unchanged.
    store32(data + index, child);
    std::memcpy(data + index + 4, cell + 4, size_t(size - 4));
  } else {
    std::memcpy(data + index, cell, size_t(size));
  }
  std::memmove(data + at + 2, data + at, end - at);
  store16(data + at, index);
  store16(data + p->hdrOffset + PH_CELL_COUNT, p->cellCount);
  if (p->bt->autoVacuum) return ptrmapPutOverflow(p, data + index);
  return KORVEX_OK;
}

// Expects an empty page: freeBytes must be that of a page without cells, and freeblocks and
// fragments must be zero, as zeroPage leaves them. Nothing here checks that the cells fit, and
// their sources must not lie in the area being filled.
void assemblePage(TreePage* p, int count, uint8_t** cells, const uint16_t* sizes) {
  uint8_t* data = p->data;
  const int hdr = p->hdrOffset;
  const uint32_t usable = p->bt->usableSize;
  uint8_t* pointer = data + p->cellOffset + 2 * count;
  uint32_t body = usable;
  for (int i = count - 1; i >= 0; i--) {
    pointer -= 2;
    body -= sizes[i];
    store16(pointer, body);
    std::memcpy(data + body, cells[i], sizes[i]);
  }
  store16(data + hdr + PH_CELL_COUNT, uint32_t(count));
  store16(data + hdr + PH_CONTENT_START, body);
  // Example: a leaf with 4096 usable bytes and its header at 0 starts with 4088 free; cells of 100
  // and 50 bytes take 4 + 150, leaving 3934.
  p->freeBytes -= int(2 * count + usable - body);
  p->cellCount = uint16_t(count);
}

}  // namespace korvex
