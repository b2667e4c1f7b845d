// Helpers of the write-ahead-log tests: a log file written by hand (with a
// checksum of the tests' own, from the documented recurrence, so that the
// engine's format is checked against an independent writer), page
// managers and B-trees in log mode, and table contents as maps.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "base/result_codes.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/pager.h"
#include "storage/wal.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/pager_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

namespace korvex::testing {

// --- a log file written by hand ----------------------------------------------------------

inline void putBig32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}
inline uint32_t getBig32(const std::string& s, size_t at) {
  auto b = [&](size_t i) { return uint32_t(uint8_t(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

struct LogWriter {
  uint32_t pageSize = 1024;
  uint32_t magic = 0x377F0682;
  uint32_t version = 3007000;
  uint32_t sequence = 0;
  uint32_t salt1 = 0x11223344;
  uint32_t salt2 = 0x55667788;
  std::string bytes;
  uint32_t s1 = 0, s2 = 0;

  void sum(const std::string& data, size_t from, size_t n) {
    const bool big = (magic & 1) != 0;
    for (size_t i = from; i < from + n; i += 8) {
      uint32_t x0, x1;
      if (big) {
        x0 = getBig32(data, i);
        x1 = getBig32(data, i + 4);
      } else {
        std::memcpy(&x0, data.data() + i, 4);
        std::memcpy(&x1, data.data() + i + 4, 4);
      }
      s1 += x0 + s2;
      s2 += x1 + s1;
    }
  }
  void header() {
    bytes.assign(32, '\0');
    putBig32(bytes, 0, magic);
    putBig32(bytes, 4, version);
    putBig32(bytes, 8, pageSize);
    putBig32(bytes, 12, sequence);
    putBig32(bytes, 16, salt1);
    putBig32(bytes, 20, salt2);
    s1 = s2 = 0;
    sum(bytes, 0, 24);
    putBig32(bytes, 24, s1);
    putBig32(bytes, 28, s2);
  }
  // Appends a frame of page pgno with the pattern of `version`.
  void frame(uint32_t pgno, uint32_t pageVersion, uint32_t commitSize) {
    std::string f(24 + pageSize, '\0');
    putBig32(f, 0, pgno);
    putBig32(f, 4, commitSize);
    putBig32(f, 8, salt1);
    putBig32(f, 12, salt2);
    fillPage(f.data() + 24, int(pageSize), pgno, pageVersion);
    sum(f, 0, 8);
    sum(f, 24, pageSize);
    putBig32(f, 16, s1);
    putBig32(f, 20, s2);
    bytes += f;
  }
};

// --- log mode -------------------------------------------------------------------------------

// Puts a page manager that has just been opened into log mode (the way
// the B-tree does when page 1 says so: under the shared lock).
inline int enterWal(PageManager* pm) {
  int rc = pagerSharedLock(pm);
  if (rc == KORVEX_OK) rc = pagerOpenWal(pm, nullptr);
  return rc;
}

// btreeSetJournalMode, returning the mode in force or -(error code).
inline int setJournalMode(BtreeFile* bt, int mode) {
  int m = mode;
  int rc = btreeSetJournalMode(bt, &m);
  return rc == KORVEX_OK ? m : -rc;
}

using Rows = std::map<int64_t, std::string>;

// The value stored for key k by write number `round`.
inline std::string rowValue(int64_t k, int round, size_t size = 60) {
  return makeData(k * 1000003 + round, size);
}

// One write transaction: rows [from, to] get rowValue(k, round).
inline int writeRows(BtreeFile* bt, uint32_t root, int64_t from, int64_t to, int round,
                     size_t size = 60) {
  int rc = btreeBeginTransaction(bt, 1);
  if (rc != KORVEX_OK) return rc;
  {
    Cursor c;
    rc = c.open(bt, root, true);
    for (int64_t k = from; rc == KORVEX_OK && k <= to; ++k) {
      std::string v = rowValue(k, round, size);
      rc = cursorInsertRow(c, k, v.data(), int(v.size()), 0, false, 0);
    }
  }
  if (rc == KORVEX_OK) rc = btreeCommit(bt);
  if (rc != KORVEX_OK) btreeRollback(bt, KORVEX_OK, false);
  return rc;
}

// The table's rows in a read transaction of its own (or the one open).
inline Rows readRows(BtreeFile* bt, uint32_t root, int* rcOut = nullptr) {
  bool started = !btreeIsInReadTransaction(bt);
  int rc = started ? btreeBeginTransaction(bt, 0) : KORVEX_OK;
  if (rcOut) *rcOut = rc;
  if (rc != KORVEX_OK) return {};
  Rows rows = scanTable(bt, root);
  if (started) btreeCommit(bt);
  return rows;
}

// A fresh database in log mode with one empty table (root page 2).
inline int createWalDatabase(BtreeHandle& h, const std::string& path, Vfs* vfs = nullptr,
                             int pageSize = 1024) {
  int rc = h.open(path, vfs);
  if (rc == KORVEX_OK) rc = btreeSetPageSize(h, pageSize, -1, false);
  uint32_t root = 0;
  if (rc == KORVEX_OK) rc = btreeBeginTransaction(h, 1);
  if (rc == KORVEX_OK) rc = btreeCreateTree(h, BTREE_INTKEY, &root);
  if (rc == KORVEX_OK) rc = btreeCommit(h);
  if (rc == KORVEX_OK && root != 2) rc = KORVEX_INTERNAL;
  if (rc == KORVEX_OK) {
    int mode = setJournalMode(h, JournalWal);
    if (mode != JournalWal) rc = mode < 0 ? -mode : KORVEX_INTERNAL;
  }
  return rc;
}

constexpr uint32_t kTable = 2;

}  // namespace korvex::testing
