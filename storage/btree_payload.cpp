// The current entry of a cursor: its key, its payload on the page and on
// overflow pages (with a per-cursor cache of the chain's page numbers), and
// in-place payload writes for incremental blobs.
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/btree_internal.h"

namespace korvex {

// Reads and edits the entry a cursor stands on. The cell is parsed once into cur->info and reused
// while infoValid is set, so that flag must be cleared when the cursor moves or its page changes.
// The small getters answer from there, while accessPayload goes on along the overflow chain and
// serves both reads and writes. Page numbers it meets are kept in cur->overflowCache, which counts
// only while CUR_VALID_OVERFLOW is set. The record layer enters through a view held in the cursor
// that forwards to the same functions.
int loadCellInfo(TreeCursor* cur) {
  if (cur->infoValid) return KORVEX_OK;
  if (cur->state != CursorValid || cur->depth < 0) return BTREE_CORRUPT();
  TreePage* page = cur->pages[cur->depth];
  int index = cur->indices[cur->depth];
  if (index >= page->cellCount) return BTREE_CORRUPT();
  uint8_t* cell;
  int rc = checkedCell(page, index, &cell);
  if (rc == KORVEX_OK) rc = parseCellChecked(page, cell, &cur->info);
  if (rc != KORVEX_OK) return rc;
  cur->infoValid = true;
  if (cur->intKeyTree) cur->flags |= CUR_VALID_KEY;
  return KORVEX_OK;
}

int64_t cursorRowid(TreeCursor* cur) {
  if (cur->state == CursorValid && (cur->flags & CUR_VALID_KEY)) return cur->info.key;
  if (loadCellInfo(cur) != KORVEX_OK) return 0;
  return cur->info.key;
}

uint32_t cursorPayloadSize(TreeCursor* cur) {
  if (cur->state != CursorValid || loadCellInfo(cur) != KORVEX_OK) return 0;
  return cur->info.payloadSize;
}

// Hands out a pointer into the page itself, covering just the local part; a longer payload needs
// cursorReadPayload. The pointer must not be used after the page changes or is released.
const uint8_t* cursorPayloadFetch(TreeCursor* cur, uint32_t* available) {
  *available = 0;
  if (cur->state != CursorValid || loadCellInfo(cur) != KORVEX_OK) return nullptr;
  *available = cur->info.localSize;
  return cur->info.payload;
}

namespace {

// Reads (write false) or writes the payload range of the current cell.
int accessPayload(TreeCursor* cur, uint32_t offset, uint32_t amount, uint8_t* buffer, bool write) {
  int rc = loadCellInfo(cur);
  if (rc != KORVEX_OK) return rc;
  BtreeFile* bt = cur->bt;
  TreePage* page = cur->pages[cur->depth];
  const CellInfo& info = cur->info;
  // The sum is taken in 64 bits so that a large offset cannot wrap around and pass.
  if (uint64_t(offset) + amount > info.payloadSize) return BTREE_CORRUPT();
  uint8_t* payload = info.payload;
  if (payload + info.localSize > page->dataEnd) return BTREE_CORRUPT();

  // Example: with 100 local bytes, offset 80 and amount 50 take 20 bytes here and leave 30 to
  // fetch from offset 0 of the overflow chain.
  if (offset < info.localSize) {
    uint32_t n = amount;
    if (n > info.localSize - offset) n = info.localSize - offset;
    if (write) {
      rc = makeWritable(page);
      if (rc != KORVEX_OK) return rc;
      std::memcpy(payload + offset, buffer, n);
    } else {
      std::memcpy(buffer, payload + offset, n);
    }
    offset = 0;
    buffer += n;
    amount -= n;
  } else {
    offset -= info.localSize;
  }
  if (amount == 0) return KORVEX_OK;

  const uint32_t perPage = bt->usableSize - 4;
  const uint32_t pages = overflowPageCount(uint64_t(info.payloadSize) - info.localSize, bt->usableSize);
  uint32_t next = load32(payload + info.localSize);
  uint32_t index = 0;
  if (!(cur->flags & CUR_VALID_OVERFLOW)) {
    if (pages > uint32_t(cur->overflowCacheSize)) {
      auto* grown = static_cast<uint32_t*>(memRealloc(cur->overflowCache, int64_t(pages) * 2 * 4));
      if (grown) {
        cur->overflowCache = grown;
        cur->overflowCacheSize = int(pages * 2);
      }
    }
    // Without a cache the chain is simply walked.
    if (pages <= uint32_t(cur->overflowCacheSize)) {
      // Zero marks a chain position whose page number is not known yet.
      std::memset(cur->overflowCache, 0, size_t(pages) * 4);
      cur->flags |= CUR_VALID_OVERFLOW;
    }
  }
  const bool cached = (cur->flags & CUR_VALID_OVERFLOW) != 0;
  // Example: with 4092 bytes per page, offset 10000 lies in chain page 2 at 1816. If that slot is
  // filled, the walk starts there instead of at the first page.
  if (cached && offset / perPage < pages && cur->overflowCache[offset / perPage]) {
    index = offset / perPage;
    next = cur->overflowCache[index];
    offset %= perPage;
  }
  while (amount > 0 && next != 0) {
    // Page 1 holds the file header and cannot be an overflow page. The limit on index ends a chain
    // that loops back on itself.
    if (next < 2 || next > btreePageCount(bt) || index >= pages) return BTREE_CORRUPT();
    if (cached) cur->overflowCache[index] = next;
    if (offset >= perPage) {
      // This page holds nothing wanted: only its successor is needed.
      if (cached && index + 1 < pages && cur->overflowCache[index + 1]) {
        next = cur->overflowCache[index + 1];
      } else {
        PageHandle* h;
        rc = pagerGet(bt->pager, next, &h, PagerGetReadOnly);
        if (rc != KORVEX_OK) return rc;
        next = load32(static_cast<uint8_t*>(h->data));
        pagerRelease(h);
      }
      offset -= perPage;
    } else {
      uint32_t n = amount;
      if (n > perPage - offset) n = perPage - offset;
      PageHandle* h;
      rc = pagerGet(bt->pager, next, &h, write ? 0 : PagerGetReadOnly);
      if (rc != KORVEX_OK) return rc;
      auto* data = static_cast<uint8_t*>(h->data);
      next = load32(data);
      if (write) {
        // The page must be made writable before its bytes change. The 4 bytes skipped are the link
        // to the next page, which a payload write leaves alone.
        rc = pagerWrite(h);
        if (rc == KORVEX_OK) std::memcpy(data + 4 + offset, buffer, n);
      } else {
        std::memcpy(buffer, data + 4 + offset, n);
      }
      // Released before rc is tested, so a failed pagerWrite does not leak the reference.
      pagerRelease(h);
      if (rc != KORVEX_OK) return rc;
      offset = 0;
      amount -= n;
      buffer += n;
    }
    index++;
  }
  // The chain ended before the payload did.
  if (amount > 0) return BTREE_CORRUPT();
  return KORVEX_OK;
}

}  // namespace

int cursorReadPayload(TreeCursor* cur, uint32_t offset, uint32_t amount, void* out) {
  // A faulted cursor reports the error stored in it. Unlike cursorWritePayload, this function does
  // not restore a saved position, so the cursor must already be valid.
  if (cur->state == CursorFault) return cur->faultCode;
  if (cur->state != CursorValid) return BTREE_CORRUPT();
  return accessPayload(cur, offset, amount, static_cast<uint8_t*>(out), false);
}

int cursorWritePayload(TreeCursor* cur, uint32_t offset, uint32_t amount, const void* data) {
  // The cursor may have been saved since its last use. If restoring leaves it on no entry, the
  // write ends with KORVEX_ABORT below.
  int rc = restoreCursorPosition(cur);
  if (rc != KORVEX_OK) return rc;
  if (cur->state != CursorValid) return KORVEX_ABORT;
  if (!(cur->flags & CUR_WRITE)) return KORVEX_READONLY;
  // In an index tree the payload is the key, and changing it in place could break the sort order.
  if (!cur->intKeyTree) return reportMisuse(__LINE__);
  // Other cursors on the table must not keep pointers into bytes that change.
  rc = saveAllCursors(cur->bt, cur->rootPage, cur);
  if (rc != KORVEX_OK) return rc;
  // The const_cast is harmless because accessPayload only reads from the buffer when writing to
  // the file.
  return accessPayload(cur, offset, amount, static_cast<uint8_t*>(const_cast<void*>(data)), true);
}

// The view is part of the cursor: it needs no freeing and must not be used after the cursor is
// gone.
PayloadSource* cursorPayloadSource(TreeCursor* cur) {
  cur->view.cursor = cur;
  return &cur->view;
}

// --- the record layer's view ------------------------------------------------------------------

uint32_t CursorPayloadView::payloadSize(bool) { return cursorPayloadSize(cursor); }

const uint8_t* CursorPayloadView::localPayload(bool, uint32_t* available) {
  return cursorPayloadFetch(cursor, available);
}

int CursorPayloadView::readPayload(bool, uint32_t offset, uint32_t amount, uint8_t* out) {
  return cursorReadPayload(cursor, offset, amount, out);
}

}  // namespace korvex
