// Helpers of the page-manager tests: a page-content model, transactions in
// the shape the B-tree drives them (page 1 held throughout), and reading
// a database back through a fresh page manager.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "storage/pager.h"
#include "storage/vfs.h"

namespace korvex::testing {

// Byte i of page pgno at version v (version 0: a zero page).
inline uint8_t patternByte(uint32_t pgno, uint32_t version, int i) {
  if (version == 0) return 0;
  uint32_t x = pgno * 2654435761u ^ version * 40503u ^ uint32_t(i) * 2246822519u;
  x ^= x >> 15;
  return uint8_t(x * 2654435761u >> 24);
}

inline void fillPage(void* data, int pageSize, uint32_t pgno, uint32_t version) {
  auto* d = static_cast<uint8_t*>(data);
  for (int i = 0; i < pageSize; ++i) d[i] = patternByte(pgno, version, i);
}

// Bytes of page 1 the page manager owns (change counter and version).
inline bool managerOwnedByte(uint32_t pgno, int i) {
  return pgno == 1 && ((i >= 24 && i < 28) || (i >= 92 && i < 100));
}

// The expected content: versions[pgno - 1]; the database size is its size.
struct Image {
  std::vector<uint32_t> versions;
  uint32_t pages() const { return uint32_t(versions.size()); }
  void set(uint32_t pgno, uint32_t version) {
    if (versions.size() < pgno) versions.resize(pgno, 0);
    versions[pgno - 1] = version;
  }
  bool operator==(const Image& o) const { return versions == o.versions; }
};

// Makes page pgno writable and fills it with the pattern of `version`.
inline int writePage(PageManager* pm, uint32_t pgno, uint32_t version) {
  PageHandle* p = nullptr;
  int rc = pagerGet(pm, pgno, &p, 0);
  if (rc != KORVEX_OK) return rc;
  rc = pagerWrite(p);
  if (rc == KORVEX_OK) fillPage(pagerPageData(p), pagerPageSize(pm), pgno, version);
  pagerRelease(p);
  return rc;
}

// A write transaction as the B-tree runs one: read lock, page 1 held,
// begin. The keeper is released by finish().
struct WriteTxn {
  PageManager* pm;
  PageHandle* keeper = nullptr;
  explicit WriteTxn(PageManager* m) : pm(m) {}
  int begin(bool exclusive = false) {
    int rc = pagerSharedLock(pm);
    if (rc == KORVEX_OK) rc = pagerGet(pm, 1, &keeper, 0);
    if (rc == KORVEX_OK) rc = pagerBegin(pm, exclusive, false);
    return rc;
  }
  int commit(const char* master = nullptr) {
    int rc = pagerCommitPhaseOne(pm, master, false);
    if (rc == KORVEX_OK) rc = pagerCommitPhaseTwo(pm);
    return rc;
  }
  int rollback() { return pagerRollback(pm); }
  void finish() {
    pagerRelease(keeper);
    keeper = nullptr;
  }
  ~WriteTxn() { finish(); }
};

// Checks that the database read through `pm` (a read transaction is
// started and ended here) holds exactly `expected`. Returns a description
// of the first difference, or "" when equal.
inline std::string compareImage(PageManager* pm, const Image& expected) {
  int rc = pagerSharedLock(pm);
  if (rc != KORVEX_OK) return "shared lock failed: " + std::to_string(rc);
  PageHandle* keeper = nullptr;
  rc = pagerGet(pm, 1, &keeper, 0);
  if (rc != KORVEX_OK) return "page 1 failed: " + std::to_string(rc);
  std::string diff;
  uint32_t pages = pagerPageCount(pm);
  if (pages != expected.pages()) {
    diff = "size " + std::to_string(pages) + " != " + std::to_string(expected.pages());
  }
  int P = pagerPageSize(pm);
  for (uint32_t pgno = 1; diff.empty() && pgno <= expected.pages(); ++pgno) {
    PageHandle* p = nullptr;
    rc = pagerGet(pm, pgno, &p, 0);
    if (rc != KORVEX_OK) {
      diff = "page " + std::to_string(pgno) + " failed: " + std::to_string(rc);
      break;
    }
    auto* d = static_cast<const uint8_t*>(pagerPageData(p));
    uint32_t v = expected.versions[pgno - 1];
    for (int i = 0; i < P; ++i) {
      if (managerOwnedByte(pgno, i)) continue;
      if (d[i] != patternByte(pgno, v, i)) {
        diff = "page " + std::to_string(pgno) + " byte " + std::to_string(i) + " differs (version " +
               std::to_string(v) + ")";
        break;
      }
    }
    pagerRelease(p);
  }
  pagerRelease(keeper);
  return diff;
}

// Opens a page manager on `path` through `vfs` (the default when null).
inline PageManager* openPager(const std::string& path, Vfs* vfs = nullptr, int flags = 0,
                              int openFlags = OpenReadWrite | OpenCreate | OpenMainDb,
                              int* rcOut = nullptr) {
  if (!vfs) vfs = findVfs(nullptr);
  PageManager* pm = nullptr;
  int rc = pagerOpen(vfs, path.empty() ? nullptr : path.c_str(), 8, flags, openFlags, nullptr, &pm);
  if (rcOut) *rcOut = rc;
  return pm;
}

// Commits `image` page by page in one transaction.
inline int commitImage(PageManager* pm, const Image& image) {
  WriteTxn t(pm);
  int rc = t.begin();
  for (uint32_t pgno = 1; rc == KORVEX_OK && pgno <= image.pages(); ++pgno) {
    rc = writePage(pm, pgno, image.versions[pgno - 1]);
  }
  if (rc == KORVEX_OK) rc = t.commit();
  if (rc != KORVEX_OK) t.rollback();
  return rc;
}

}  // namespace korvex::testing
