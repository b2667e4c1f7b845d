// The on-disk layout of a database file: the 100-byte file header, the
// B-tree page header and cells, overflow pages, the freelist and the pointer
// map. Everything here is pure arithmetic on bytes; the B-tree layer and its
// tests share it. Multi-byte integers are big-endian and are always
// assembled byte by byte (never by casting structs onto page bytes).
#pragma once

#include <cstdint>
#include <cstring>

namespace korvex {

// --- byte access ---------------------------------------------------------------

inline uint32_t load16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
inline void store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void store32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
// A 2-byte field where 0 stands for 65536 (the content-area start).
inline uint32_t load16NotZero(const uint8_t* p) { return ((load16(p) - 1) & 0xffff) + 1; }

// --- file header (page 1, bytes 0..99) ---------------------------------------------

constexpr int kFileHeaderSize = 100;
// "Korvex format 3" and its terminating zero byte.
constexpr char kFileMagic[16] = {'K', 'o', 'r', 'v', 'e', 'x', ' ', 'f',
                                 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int HDR_PAGE_SIZE = 16;        // 2 bytes; 1 means 65536
constexpr int HDR_WRITE_VERSION = 18;    // 1 rollback journal, 2 log
constexpr int HDR_READ_VERSION = 19;
constexpr int HDR_RESERVED = 20;         // reserved bytes at the end of each page
constexpr int HDR_MAX_FRACTION = 21;     // must be 64
constexpr int HDR_MIN_FRACTION = 22;     // must be 32
constexpr int HDR_LEAF_FRACTION = 23;    // must be 32
constexpr int HDR_CHANGE_COUNTER = 24;
constexpr int HDR_DATABASE_SIZE = 28;    // pages
constexpr int HDR_FREELIST_TRUNK = 32;   // first trunk page, 0 = none
constexpr int HDR_FREELIST_COUNT = 36;   // meta value 0
constexpr int HDR_VERSION_VALID_FOR = 92;
constexpr int HDR_LIBRARY_VERSION = 96;

constexpr uint32_t kLibraryVersion = 3008009;

// Meta values: value i lives at offset 36 + 4 x i.
constexpr int META_FREE_PAGE_COUNT = 0;
constexpr int META_SCHEMA_COOKIE = 1;
constexpr int META_FILE_FORMAT = 2;
constexpr int META_DEFAULT_CACHE_SIZE = 3;
constexpr int META_LARGEST_ROOT_PAGE = 4;
constexpr int META_TEXT_ENCODING = 5;
constexpr int META_USER_VERSION = 6;
constexpr int META_INCR_VACUUM = 7;
constexpr int META_APPLICATION_ID = 8;
constexpr int kMetaCount = 9;
constexpr int META_DATA_VERSION = 15;  // not stored: the file's data version
constexpr int metaOffset(int i) { return 36 + 4 * i; }

// Page sizes are powers of two from 512 to 65536; the usable size (page size
// minus the reserved bytes) is at least 480.
constexpr uint32_t kMinPageSize = 512;
constexpr uint32_t kMaxPageSize = 65536;
constexpr uint32_t kMinUsableSize = 480;
inline bool isValidPageSize(uint32_t n) {
  return n >= kMinPageSize && n <= kMaxPageSize && (n & (n - 1)) == 0;
}
// The page size stored at offset 16 (the value 1 means 65536).
inline uint32_t decodePageSize(const uint8_t* header) {
  return uint32_t(header[HDR_PAGE_SIZE]) << 8 | uint32_t(header[HDR_PAGE_SIZE + 1]) << 16;
}
inline void encodePageSize(uint8_t* header, uint32_t pageSize) {
  header[HDR_PAGE_SIZE] = uint8_t(pageSize >> 8);
  header[HDR_PAGE_SIZE + 1] = uint8_t(pageSize >> 16);
}

// --- B-tree pages ---------------------------------------------------------------------

// Type-byte bits and the four page kinds.
constexpr uint8_t PTF_INTKEY = 0x01;
constexpr uint8_t PTF_ZERODATA = 0x02;
constexpr uint8_t PTF_LEAFDATA = 0x04;
constexpr uint8_t PTF_LEAF = 0x08;
constexpr uint8_t PAGE_INDEX_INTERIOR = 2;
constexpr uint8_t PAGE_TABLE_INTERIOR = 5;
constexpr uint8_t PAGE_INDEX_LEAF = 10;
constexpr uint8_t PAGE_TABLE_LEAF = 13;

// Offsets within the page header (relative to the header's start).
constexpr int PH_TYPE = 0;
constexpr int PH_FIRST_FREEBLOCK = 1;
constexpr int PH_CELL_COUNT = 3;
constexpr int PH_CONTENT_START = 5;
constexpr int PH_FRAGMENTED = 7;
constexpr int PH_RIGHT_CHILD = 8;  // interior pages only
constexpr int kLeafHeaderSize = 8;
constexpr int kInteriorHeaderSize = 12;
constexpr int kMinCellSize = 4;
constexpr int kMaxFragmentedBytes = 60;  // beyond this an insert defragments

// Header offset of a page: the file header comes first on page 1.
inline int headerOffsetOf(uint32_t pgno) { return pgno == 1 ? kFileHeaderSize : 0; }
// Largest believable cell count of a page.
inline uint32_t maxCellCount(uint32_t pageSize) { return (pageSize - 8) / 6; }

// Payload limits derived from the usable size U.
struct PayloadLimits {
  uint16_t maxLocal;  // index cells
  uint16_t minLocal;  // index cells and table leaves
  uint16_t maxLeaf;   // table leaves
  uint16_t minLeaf;
  uint8_t max1bytePayload;  // largest payload whose size fits one varint byte
};
inline PayloadLimits payloadLimits(uint32_t usableSize) {
  PayloadLimits l;
  l.maxLocal = uint16_t((usableSize - 12) * 64 / 255 - 23);
  l.minLocal = uint16_t((usableSize - 12) * 32 / 255 - 23);
  l.maxLeaf = uint16_t(usableSize - 35);
  l.minLeaf = l.minLocal;
  l.max1bytePayload = uint8_t(l.maxLocal > 127 ? 127 : l.maxLocal);
  return l;
}

// Bytes of a payload of `payloadSize` bytes kept on the page: all of it up
// to maxLocal; otherwise minLocal + (P - minLocal) mod (U - 4) when that is
// at most maxLocal, else minLocal. The rest goes to overflow pages.
inline uint32_t localPayloadSize(uint64_t payloadSize, uint32_t maxLocal, uint32_t minLocal,
                                 uint32_t usableSize) {
  if (payloadSize <= maxLocal) return uint32_t(payloadSize);
  uint32_t surplus = uint32_t(minLocal + (payloadSize - minLocal) % (usableSize - 4));
  return surplus <= maxLocal ? surplus : minLocal;
}

// Overflow pages: 4-byte next page, then up to U - 4 payload bytes.
inline uint32_t overflowPageCount(uint64_t spilled, uint32_t usableSize) {
  return uint32_t((spilled + usableSize - 5) / (usableSize - 4));
}

// --- freelist ---------------------------------------------------------------------------

// A trunk: 4-byte next trunk, 4-byte leaf count L, L leaf page numbers.
inline uint32_t maxTrunkLeaves(uint32_t usableSize) { return usableSize / 4 - 2; }
// A freed page joins the first trunk as a leaf only below this count (the
// last few slots are never used, so that trunks written by this engine are
// always read back as sound).
inline uint32_t trunkLeafLimit(uint32_t usableSize) { return usableSize / 4 - 8; }

// --- lock-byte page and pointer map ---------------------------------------------------------

// The page holding file offset `pendingByte`; never used for data.
inline uint32_t lockBytePageFor(int64_t pendingByte, uint32_t pageSize) {
  return uint32_t(pendingByte / pageSize) + 1;
}

// Pointer-map entry types.
constexpr uint8_t PTRMAP_ROOTPAGE = 1;
constexpr uint8_t PTRMAP_FREEPAGE = 2;
constexpr uint8_t PTRMAP_OVERFLOW1 = 3;
constexpr uint8_t PTRMAP_OVERFLOW2 = 4;
constexpr uint8_t PTRMAP_BTREE = 5;

// The pointer-map page covering page p (p >= 2): groups of U / 5 + 1 pages
// starting at page 2, moved one page on when it would be the lock-byte page.
inline uint32_t ptrmapPageFor(uint32_t pgno, uint32_t usableSize, uint32_t lockPage) {
  if (pgno < 2) return 0;
  uint32_t perMap = usableSize / 5 + 1;
  uint32_t map = (pgno - 2) / perMap * perMap + 2;
  if (map == lockPage) map++;
  return map;
}
inline bool isPtrmapPage(uint32_t pgno, uint32_t usableSize, uint32_t lockPage) {
  return pgno >= 2 && ptrmapPageFor(pgno, usableSize, lockPage) == pgno;
}
// Byte offset of page p's entry (5 bytes: type, parent) on its map page.
inline int ptrmapEntryOffset(uint32_t pgno, uint32_t mapPage) { return 5 * int(pgno - mapPage - 1); }

}  // namespace korvex
