// What the file fuzz targets do with a database once it is open: every tree
// named in the master table (root page 1) is walked forwards and backwards
// with its payloads read, the integrity check runs over them, and a small
// write transaction (delete the first master row, insert one) is tried and
// rolled back. KORVEX_CORRUPT and friends are the expected answers to
// garbage; a crash or a sanitizer report is the failure.
#pragma once

#include <cstdint>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "vm/record.h"
#include "base/varint.h"

namespace korvex::fuzz {

// The integer in field `field` of a record, when there is one.
inline bool recordInteger(const std::vector<uint8_t>& record, int field, int64_t* out) {
  const uint8_t* p = record.data();
  const uint8_t* end = p + record.size();
  uint32_t headerSize = 0;
  int n = readVarint32Limited(p, end, &headerSize);
  if (n <= 0 || headerSize > record.size()) return false;
  const uint8_t* type = p + n;
  const uint8_t* headerEnd = p + headerSize;
  uint64_t offset = headerSize;
  for (int i = 0; type < headerEnd; ++i) {
    uint32_t serial = 0;
    int m = readVarint32Limited(type, headerEnd, &serial);
    if (m <= 0) return false;
    type += m;
    uint32_t length = serialBodySize(serial);
    if (i == field) {
      if (serial < 1 || serial > 9 || serial == 7) return false;
      if (offset + length > record.size()) return false;
      *out = readRecordInt(p + offset, serial);
      return true;
    }
    offset += length;
  }
  return false;
}

// Walks a tree both ways, reading every payload; collects root pages from
// the fourth field of each row when asked (the master table).
inline void walkTree(BtreeFile* b, uint32_t root, std::vector<uint32_t>* roots) {
  TreeCursor* cur = nullptr;
  if (treeCursorOpen(b, root, false, nullptr, &cur) != KORVEX_OK) return;
  bool empty = true;
  int steps = 0;
  if (cursorFirst(cur, &empty) == KORVEX_OK && !empty) {
    bool atEnd = false;
    do {
      uint32_t size = cursorPayloadSize(cur);
      if (size > (1u << 24)) break;
      std::vector<uint8_t> payload(size);
      if (size && cursorReadPayload(cur, 0, size, payload.data()) != KORVEX_OK) break;
      int64_t value = 0;
      if (roots && recordInteger(payload, 3, &value) && value > 1 && value < (1 << 24)) {
        roots->push_back(uint32_t(value));
      }
    } while (++steps < 100000 && cursorNext(cur, &atEnd) == KORVEX_OK && !atEnd);
  }
  if (cursorLast(cur, &empty) == KORVEX_OK && !empty) {
    bool atStart = false;
    steps = 0;
    while (++steps < 100000 && cursorPrevious(cur, &atStart) == KORVEX_OK && !atStart) {
    }
  }
  treeCursorClose(cur);
}

inline void tryWrite(BtreeFile* b) {
  if (btreeBeginTransaction(b, 1) != KORVEX_OK) return;
  TreeCursor* cur = nullptr;
  if (treeCursorOpen(b, 1, true, nullptr, &cur) == KORVEX_OK) {
    bool empty = true;
    if (cursorFirst(cur, &empty) == KORVEX_OK && !empty) cursorDelete(cur);
    static const uint8_t kRow[] = {6, 23, 23, 23, 1, 0, 't', 'x', 't', 'x', 't', 'x', 0};
    int result = 0;
    if (cursorSeekRowid(cur, 1000, false, &result) == KORVEX_OK) {
      cursorInsertRow(cur, 1000, kRow, int(sizeof kRow), 4000, false, result);
    }
    treeCursorClose(cur);
  }
  btreeRollback(b, KORVEX_OK, false);
}

// Reads everything the file names, checks it, and tries a write.
inline void exerciseDatabase(BtreeFile* b) {
  if (btreeBeginTransaction(b, 0) == KORVEX_OK) {
    std::vector<uint32_t> roots{1};
    walkTree(b, 1, &roots);
    for (size_t i = 1; i < roots.size() && i < 64; ++i) walkTree(b, roots[i], nullptr);
    int errors = 0;
    char* report = btreeIntegrityCheck(b, roots.data(), int(roots.size()), 100, &errors);
    memFree(report);
    btreeRollback(b, KORVEX_OK, false);
  }
  tryWrite(b);
}

}  // namespace korvex::fuzz
