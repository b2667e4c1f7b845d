// The integrity check: walks the freelist and the given trees, marking each
// page seen, and reports every inconsistency it finds (up to a maximum).
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "base/text_builder.h"
#include "storage/btree_internal.h"
#include "storage/vfs.h"

namespace korvex {

namespace {

struct IntegrityCheck {
  BtreeFile* bt;
  uint32_t pageCount;
  uint8_t* seen;  // one bit per page
  // The byte ranges the page being checked uses (header, cells,
  // freeblocks), room for every cell a page can hold.
  struct Span {
    uint32_t start;
    uint32_t end;
  }* spans;
  uint32_t spanCapacity;
  int budget;     // errors still reported
  int errors;
  // Once set, btreeIntegrityCheck throws the report away and returns null with a non-zero error
  // count.
  bool mallocFailed;
  // The prefix of the next message, formatted with v1 and v2.
  const char* prefix;
  int64_t v1;
  int64_t v2;
  TextBuilder report;
};

// --- entry hashes ----------------------------------------------------------------------

// A process-wide random key, so that no stored content can be made to
// collide on purpose.
std::atomic<uint64_t> gEntryHashKey{0};

uint64_t entryHashKey() {
  uint64_t key = gEntryHashKey.load(std::memory_order_relaxed);
  while (key == 0) {
    randomBytes(int(sizeof key), &key);
    uint64_t expected = 0;
    if (!gEntryHashKey.compare_exchange_strong(expected, key)) key = expected;
  }
  return key;
}

// One 64x64 -> 128-bit multiply folded to 64 bits: every input bit reaches
// every output bit.
inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return uint64_t(m) ^ uint64_t(m >> 64);
}

constexpr uint64_t kOdd1 = 0xa0761d6478bd642fULL;
constexpr uint64_t kOdd2 = 0xe7037ed1a0b428dbULL;

// Messages past the budget are dropped and not counted, so errors never exceeds the maximum the
// caller gave. Messages are joined by newlines, with none after the last.
void appendMessage(IntegrityCheck* ck, const char* format, ...) {
  if (ck->budget == 0) return;
  ck->budget--;
  ck->errors++;
  if (ck->report.length) textAppend(&ck->report, "\n", 1);
  if (ck->prefix) formatAppend(&ck->report, ck->prefix, int(ck->v1), int(ck->v2));
  va_list ap;
  va_start(ap, format);
  formatText(&ck->report, false, nullptr, format, ap);
  va_end(ap);
  if (ck->report.error == kTextNoMem) ck->mallocFailed = true;
}

// Page 10, for example, is bit 2 of byte 1. There is no bounds check here: callers must keep pgno
// at or below pageCount, as checkRef does by testing the range first.
bool wasSeen(const IntegrityCheck* ck, uint32_t pgno) { return ck->seen[pgno / 8] & (1 << (pgno & 7)); }
void markSeen(IntegrityCheck* ck, uint32_t pgno) { ck->seen[pgno / 8] |= uint8_t(1 << (pgno & 7)); }

// Marks a page as used; true (and a message) when it cannot be: out of
// range or met before.
bool checkRef(IntegrityCheck* ck, uint32_t pgno) {
  // Page 0 is no page at all: it is refused without a message, and a caller that finds it wrong
  // must report it itself, as checkList does.
  if (pgno == 0) return true;
  if (pgno > ck->pageCount) {
    appendMessage(ck, "invalid page number %d", int(pgno));
    return true;
  }
  if (wasSeen(ck, pgno)) {
    appendMessage(ck, "2nd reference to page %d", int(pgno));
    return true;
  }
  markSeen(ck, pgno);
  return false;
}

// Compares the pointer-map entry of child with the type and parent that the walk has just found.
// It reports a mismatch but returns nothing, so the walk goes on either way.
void checkPtrmap(IntegrityCheck* ck, uint32_t child, uint8_t type, uint32_t parent) {
  uint8_t gotType = 0;
  uint32_t gotParent = 0;
  int rc = ptrmapGet(ck->bt, child, &gotType, &gotParent);
  if (rc != KORVEX_OK) {
    if (rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM) ck->mallocFailed = true;
    appendMessage(ck, "Failed to read ptrmap key=%d", int(child));
    return;
  }
  if (gotType != type || gotParent != parent) {
    appendMessage(ck, "Bad ptr map entry key=%d expected=(%d,%d) got=(%d,%d)", int(child), int(type),
                  int(parent), int(gotType), int(gotParent));
  }
}

// An overflow chain of `expected` pages (isFreeList: the freelist's trunk
// chain with `expected` pages in all).
void checkList(IntegrityCheck* ck, bool isFreeList, uint32_t pgno, uint32_t expected) {
  const uint32_t first = pgno;
  // Signed and wider than the count, because a trunk page may list more leaves than remain; the
  // value then drops below zero and ends the loop instead of wrapping.
  int64_t remaining = expected;
  while (remaining-- > 0 && ck->budget) {
    if (pgno < 1) {
      // The loop test has already taken this page off, hence the + 1. With 3 pages expected and
      // the chain ending after the first, remaining is 1 here and the message says 2 of 3.
      appendMessage(ck, "%d of %d pages missing from overflow list starting at %d",
                    int(remaining + 1), int(expected), int(first));
      break;
    }
    if (checkRef(ck, pgno)) break;
    PageHandle* h = nullptr;
    if (pagerGet(ck->bt->pager, pgno, &h, 0) != KORVEX_OK) {
      appendMessage(ck, "failed to get page %d", int(pgno));
      break;
    }
    const uint8_t* data = static_cast<const uint8_t*>(h->data);
    if (isFreeList) {
      // A trunk page holds the next trunk's number at byte 0, the leaf count at byte 4 and the
      // leaf page numbers from byte 8 on. The count is tested before the loop so that a bad one
      // cannot drive reads past the page.
      uint32_t leaves = load32(data + 4);
      if (ck->bt->autoVacuum) checkPtrmap(ck, pgno, PTRMAP_FREEPAGE, 0);
      if (leaves > maxTrunkLeaves(ck->bt->usableSize)) {
        appendMessage(ck, "freelist leaf count too big on page %d", int(pgno));
        remaining--;
      } else {
        for (uint32_t i = 0; i < leaves; i++) {
          uint32_t leaf = load32(data + 8 + 4 * i);
          if (ck->bt->autoVacuum) checkPtrmap(ck, leaf, PTRMAP_FREEPAGE, 0);
          // Leaves are only marked, never opened, so a refusal needs no handling beyond the
          // message checkRef writes.
          checkRef(ck, leaf);
        }
        // The loop test counted the trunk itself, this counts its leaves: with 10 pages expected,
        // a trunk with 9 leaves takes remaining from 10 to 9 and then to 0.
        remaining -= leaves;
      }
    } else if (ck->bt->autoVacuum && remaining > 0) {
      // The next page's map entry must name this one.
      checkPtrmap(ck, load32(data), PTRMAP_OVERFLOW2, pgno);
    }
    // Must be read before the release, since data points into the handle's page.
    pgno = load32(data);
    pagerRelease(h);
  }
}

// Bounds a leaf's rowids must keep, inherited from the dividers above.
struct KeyBounds {
  // A bound's value means something only while its flag is set; the outer edges of a tree have
  // none.
  bool hasLower;
  int64_t lower;  // every rowid is above it
  bool hasUpper;
  int64_t upper;  // every rowid is at most it
  // Used only to choose the wording of a range message, not to decide whether there is an error.
  bool leftmost;  // the page is its parent's first child
  bool rightmost; // the page is its parent's right-most child
};

// Checks the tree below pgno; returns its depth (leaves 1), or 0 when the
// page could not be checked.
int checkTreePage(IntegrityCheck* ck, uint32_t pgno, const KeyBounds& bounds, int level,
                  TreeEntrySum* sum) {
  BtreeFile* bt = ck->bt;
  const uint32_t usable = bt->usableSize;
  if (pgno == 0) return 0;
  if (checkRef(ck, pgno)) return 0;
  const char* savedPrefix = ck->prefix;
  const int64_t savedV1 = ck->v1;
  const int64_t savedV2 = ck->v2;
  ck->prefix = "Page %d: ";
  ck->v1 = pgno;
  int depth = 0;
  TreePage* page = nullptr;
  int rc = getPage(bt, pgno, &page, 0);
  if (rc != KORVEX_OK) {
    appendMessage(ck, "unable to get the page. error code=%d", rc);
  } else {
    // Decode again: the checks of decoding are part of the test.
    page->isInit = false;
    rc = decodePage(page);
    if (rc != KORVEX_OK) {
      appendMessage(ck, "btreeInitPage() returns error code %d", rc);
      releasePage(page);
      page = nullptr;
    } else if (level >= kMaxTreeDepth) {
      appendMessage(ck, "Child page depth differs");
      releasePage(page);
      page = nullptr;
    }
  }
  if (!page) {
    ck->prefix = savedPrefix;
    ck->v1 = savedV1;
    ck->v2 = savedV2;
    return 0;
  }

  // The cells: overflow chains, child pages, rowid order.
  bool haveKey = false;
  int64_t minKey = 0;
  int64_t maxKey = 0;
  int childDepth = -1;
  for (int i = 0; i < page->cellCount && ck->budget; i++) {
    ck->prefix = "On tree page %d cell %d: ";
    ck->v1 = pgno;
    ck->v2 = i;
    uint8_t* cell;
    CellInfo info;
    if (checkedCell(page, i, &cell) != KORVEX_OK || parseCellChecked(page, cell, &info) != KORVEX_OK) {
      // Reported by the coverage check below.
      continue;
    }
    const bool hadKey = haveKey;
    const int64_t previousKey = maxKey;
    if (sum) {
      // Only an index tree's entries wholly on their pages are summed.
      if (page->intKey || info.overflowOffset) {
        sum->complete = false;
      } else {
        sum->sum += btreeEntryHash(info.payload, info.payloadSize, 0);
      }
    }
    if (page->intKey) {
      if (!haveKey) {
        minKey = info.key;
      } else if (info.key <= maxKey) {
        appendMessage(ck, "Rowid %lld out of order (previous was %lld)", (long long)info.key,
                      (long long)maxKey);
      }
      haveKey = true;
      maxKey = info.key;
    }
    if (info.overflowOffset) {
      uint32_t spilled = info.payloadSize - info.localSize;
      uint32_t ovfl = load32(cell + info.overflowOffset);
      if (bt->autoVacuum) checkPtrmap(ck, ovfl, PTRMAP_OVERFLOW1, pgno);
      checkList(ck, false, ovfl, overflowPageCount(spilled, usable));
    }
    if (!page->leaf) {
      uint32_t child = load32(cell);
      if (bt->autoVacuum) checkPtrmap(ck, child, PTRMAP_BTREE, pgno);
      KeyBounds b = bounds;
      if (page->intKey) {
        if (hadKey) {
          b.hasLower = true;
          b.lower = previousKey;
        }
        b.hasUpper = true;
        b.upper = info.key;
      }
      b.leftmost = i == 0;
      b.rightmost = false;
      int d = checkTreePage(ck, child, b, level + 1, sum);
      if (childDepth >= 0 && d != childDepth) appendMessage(ck, "Child page depth differs");
      childDepth = d;
    }
  }
  if (!page->leaf && ck->budget) {
    uint32_t child = load32(page->data + page->hdrOffset + PH_RIGHT_CHILD);
    ck->prefix = "On page %d at right child: ";
    ck->v1 = pgno;
    if (bt->autoVacuum) checkPtrmap(ck, child, PTRMAP_BTREE, pgno);
    KeyBounds b = bounds;
    if (page->intKey && haveKey) {
      b.hasLower = true;
      b.lower = maxKey;
    }
    b.leftmost = page->cellCount == 0;
    b.rightmost = true;
    int d = checkTreePage(ck, child, b, level + 1, sum);
    if (childDepth >= 0 && d != childDepth) {
      ck->prefix = "Page %d: ";
      appendMessage(ck, "Child page depth differs");
    }
    childDepth = d;
  }
  depth = page->leaf ? 1 : (childDepth > 0 ? childDepth + 1 : 1);

  // A table leaf's rowids must lie within what the dividers above allow.
  ck->prefix = "Page %d: ";
  ck->v1 = pgno;
  if (page->leaf && page->intKey && haveKey) {
    if (bounds.hasUpper && maxKey > bounds.upper) {
      appendMessage(ck,
                    bounds.leftmost ? "Rowid %lld out of order (max larger than parent min of %lld)"
                                    : "Rowid %lld out of order (max larger than parent max of %lld)",
                    (long long)maxKey, (long long)bounds.upper);
    }
    if (bounds.hasLower && minKey <= bounds.lower) {
      appendMessage(ck,
                    bounds.rightmost ? "Rowid %lld out of order (min less than parent max of %lld)"
                                     : "Rowid %lld out of order (min less than parent min of %lld)",
                    (long long)minKey, (long long)bounds.lower);
    }
  }

  // Every byte of the page is used once: header and pointers, cells,
  // freeblocks; what is left are the fragments the header counts. The
  // ranges are sorted, so overlaps and gaps show between neighbours.
  ck->prefix = nullptr;
  if (ck->spans) {
    IntegrityCheck::Span* spans = ck->spans;
    uint32_t n = 0;
    const uint8_t* data = page->data;
    const int hdr = page->hdrOffset;
    const uint32_t contentStart = load16NotZero(data + hdr + PH_CONTENT_START);
    spans[n++] = {0, contentStart};
    const uint32_t cells = load16(data + hdr + PH_CELL_COUNT);
    const uint32_t pointers = hdr + (page->leaf ? kLeafHeaderSize : kInteriorHeaderSize);
    for (uint32_t i = 0; i < cells; i++) {
      uint32_t pc = load16(data + pointers + 2 * i);
      uint32_t size = 65536;
      if (pc <= usable - 4) {
        CellInfo info;
        parseCell(page, data + pc, &info);
        if (info.size >= kMinCellSize) size = info.size;
      }
      if (pc + size - 1 >= usable || pc < contentStart) {
        appendMessage(ck, "Corruption detected in cell %d on page %d", int(i), int(pgno));
      } else if (n < ck->spanCapacity) {
        spans[n++] = {pc, pc + size};
      }
    }
    for (uint32_t fb = load16(data + hdr + PH_FIRST_FREEBLOCK); fb > 0 && n < ck->spanCapacity;) {
      spans[n++] = {fb, fb + load16(data + fb + 2)};
      fb = load16(data + fb);
    }
    std::sort(spans, spans + n, [](const IntegrityCheck::Span& a, const IntegrityCheck::Span& b) {
      return a.start < b.start;
    });
    // The unused bytes below the first byte used twice (or the whole page).
    uint32_t unused = 0;
    uint32_t covered = 0;  // end of the bytes used so far
    bool twice = false;
    for (uint32_t i = 0; i < n; i++) {
      const IntegrityCheck::Span& span = spans[i];
      if (span.start >= span.end) continue;
      if (span.start < covered) {
        if (span.start < usable) {
          appendMessage(ck, "Multiple uses for byte %d of page %d", int(span.start), int(pgno));
          twice = true;
        }
        break;
      }
      if (span.start < usable) unused += span.start - covered;
      covered = span.end;
    }
    if (!twice && covered < usable) unused += usable - covered;
    if (unused != data[hdr + PH_FRAGMENTED]) {
      appendMessage(ck, "Fragmentation of %d bytes reported as %d on page %d", int(unused),
                    int(data[hdr + PH_FRAGMENTED]), int(pgno));
    }
  }
  releasePage(page);
  ck->prefix = savedPrefix;
  ck->v1 = savedV1;
  ck->v2 = savedV2;
  return depth;
}

}  // namespace

uint64_t btreeEntryHash(const void* bytes, int64_t n, int64_t zeros) {
  const uint64_t key = entryHashKey();
  const auto* p = static_cast<const uint8_t*>(bytes);
  uint64_t h = key ^ uint64_t(n + zeros);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    uint64_t w0;
    uint64_t w1;
    std::memcpy(&w0, p + i, 8);
    std::memcpy(&w1, p + i + 8, 8);
    h = fold(w0 ^ kOdd1, w1 ^ h);
  }
  if (i < n) {
    uint64_t w[2] = {0, 0};
    std::memcpy(w, p + i, size_t(n - i));
    h = fold(w[0] ^ kOdd1, w[1] ^ h);
  }
  // A zero tail counts as the zero bytes it stands for.
  for (int64_t k = 0; k < zeros; k += 16) h = fold(kOdd1, h);
  return fold(h ^ kOdd2, key ^ kOdd1);
}

char* btreeIntegrityCheck(BtreeFile* bt, const uint32_t* roots, int count, int maxErrors,
                          int* errors, TreeEntrySum* sums) {
  *errors = 0;
  for (int i = 0; sums && i < count; i++) sums[i] = TreeEntrySum{0, false};
  if (!bt->page1) return nullptr;
  IntegrityCheck ck{};
  ck.bt = bt;
  ck.pageCount = btreePageCount(bt);
  ck.budget = maxErrors;
  if (ck.pageCount == 0) return nullptr;
  ck.seen = static_cast<uint8_t*>(memAllocZero(int64_t(ck.pageCount) / 8 + 1));
  // Cells take at least 4 bytes: a page holds fewer than usable / 4 of
  // them, and freeblocks as many again at most.
  ck.spanCapacity = bt->usableSize / 2 + 2;
  ck.spans = static_cast<IntegrityCheck::Span*>(
      memAlloc(int64_t(ck.spanCapacity) * int64_t(sizeof(IntegrityCheck::Span))));
  if (!ck.seen || !ck.spans) {
    memFree(ck.seen);
    memFree(ck.spans);
    *errors = 1;
    return nullptr;
  }
  textBuilderInit(&ck.report, nullptr, nullptr, 0, 1000000000);
  const int refsBefore = pageCacheReferenceTotal(pagerCache(bt->pager));
  if (bt->lockPage <= ck.pageCount) markSeen(&ck, bt->lockPage);

  ck.prefix = "Main freelist: ";
  checkList(&ck, true, load32(bt->page1->data + HDR_FREELIST_TRUNK),
            load32(bt->page1->data + HDR_FREELIST_COUNT));
  ck.prefix = nullptr;

  for (int i = 0; i < count && ck.budget; i++) {
    if (roots[i] == 0) continue;
    if (bt->autoVacuum && roots[i] > 1) checkPtrmap(&ck, roots[i], PTRMAP_ROOTPAGE, 0);
    ck.prefix = "List of tree roots: ";
    const int errorsBefore = ck.errors;
    TreeEntrySum* sum = sums ? &sums[i] : nullptr;
    if (sum) sum->complete = true;
    checkTreePage(&ck, roots[i], KeyBounds{}, 0, sum);
    // A tree with problems is summed only in part.
    if (sum && ck.errors != errorsBefore) sum->complete = false;
    ck.prefix = nullptr;
  }

  for (uint32_t pgno = 1; pgno <= ck.pageCount && ck.budget; pgno++) {
    const bool map = bt->autoVacuum && isPtrmap(bt, pgno);
    if (!wasSeen(&ck, pgno) && !map) appendMessage(&ck, "Page %d is never used", int(pgno));
    if (wasSeen(&ck, pgno) && map) appendMessage(&ck, "Pointer map page %d is referenced", int(pgno));
  }

  const int refsAfter = pageCacheReferenceTotal(pagerCache(bt->pager));
  if (refsAfter != refsBefore) {
    appendMessage(&ck, "Outstanding page count goes from %d to %d during this analysis", refsBefore,
                  refsAfter);
  }
  memFree(ck.seen);
  memFree(ck.spans);
  if (ck.mallocFailed) {
    textReset(&ck.report);
    *errors = ck.errors + 1;
    return nullptr;
  }
  *errors = ck.errors;
  if (ck.errors == 0) {
    textReset(&ck.report);
    return nullptr;
  }
  return textFinish(&ck.report);
}

}  // namespace korvex
