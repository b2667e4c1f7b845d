// Helpers of the B-tree tests: opening a BtreeFile on a scratch file,
// cursors in owned memory, payload and record builders, the integrity
// check as a string, and a table/index model to compare trees against.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "base/varint.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/btree_format.h"
#include "storage/vfs.h"
#include "vm/key.h"

namespace korvex::testing {

constexpr int kTestOpenFlags = OpenReadWrite | OpenCreate | OpenMainDb;

// A BtreeFile on `path`, closed on destruction.
struct BtreeHandle {
  BtreeFile* bt = nullptr;
  BtreeHandle() = default;
  BtreeHandle(const BtreeHandle&) = delete;
  ~BtreeHandle() { close(); }
  int open(const std::string& path, Vfs* vfs = nullptr, int btreeFlags = 0,
           int vfsFlags = kTestOpenFlags) {
    close();
    if (!vfs) vfs = findVfs(nullptr);
    return btreeOpen(vfs, path.empty() ? nullptr : path.c_str(), nullptr, &bt, btreeFlags, vfsFlags);
  }
  void close() {
    if (bt) btreeClose(bt);
    bt = nullptr;
  }
  operator BtreeFile*() const { return bt; }
};

// A cursor in memory owned by the holder.
class Cursor {
 public:
  Cursor() = default;
  Cursor(const Cursor&) = delete;
  ~Cursor() { close(); }
  int open(BtreeFile* bt, uint32_t root, bool write, KeyDescription* kd = nullptr) {
    close();
    memory_.assign(size_t(treeCursorSize()) / 8 + 1, 0);
    return cursorOpen(bt, root, write, kd, memory_.data(), &cur_);
  }
  void close() {
    if (cur_) cursorClose(cur_);
    cur_ = nullptr;
  }
  TreeCursor* get() const { return cur_; }
  operator TreeCursor*() const { return cur_; }

 private:
  std::vector<uint64_t> memory_;
  TreeCursor* cur_ = nullptr;
};

// Deterministic content of `size` bytes for key k.
inline std::string makeData(int64_t k, size_t size) {
  std::string s(size, '\0');
  uint64_t x = uint64_t(k) * 0x9E3779B97F4A7C15ull + size;
  for (size_t i = 0; i < size; i++) {
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    s[i] = char(x >> 56);
  }
  return s;
}

// The whole payload of the cursor's entry.
inline std::string payloadOf(TreeCursor* cur) {
  uint32_t n = cursorPayloadSize(cur);
  std::string s(n, '\0');
  if (n) EXPECT_EQ(cursorReadPayload(cur, 0, n, s.data()), KORVEX_OK);
  return s;
}

// An index entry: a blob field followed by an integer rowid (type 6).
inline std::string indexRecord(const std::string& blob, int64_t rowid) {
  uint8_t header[20];
  int n = 1;
  n += writeVarint(header + n, 12 + 2 * uint64_t(blob.size()));
  header[n++] = 6;
  // The header size counts itself; one byte while the header is short.
  if (n > 127) return {};
  header[0] = uint8_t(n);
  std::string r(reinterpret_cast<char*>(header), size_t(n));
  r += blob;
  for (int i = 7; i >= 0; i--) r += char(uint64_t(rowid) >> (8 * i));
  return r;
}
// A search key of only the blob field.
inline std::string blobRecord(const std::string& blob) {
  uint8_t header[20];
  int n = 1;
  n += writeVarint(header + n, 12 + 2 * uint64_t(blob.size()));
  header[0] = uint8_t(n);
  return std::string(reinterpret_cast<char*>(header), size_t(n)) + blob;
}

// A KeyDescription of one blob column plus the rowid.
struct IndexKeys {
  KeyDescription* kd = newKeyDescription(nullptr, 1, 1);
  ~IndexKeys() { releaseKeyDescription(kd); }
};

// An unpacked search key decoded from record bytes (which it borrows).
class SeekKey {
 public:
  SeekKey(KeyDescription* kd, const std::string& record, int defaultResult = 0)
      : record_(record), space_(4096) {
    void* allocation = nullptr;
    key_ = newUnpackedKey(kd, space_.data(), int(space_.size()), &allocation);
    decodeRecordKey(kd, int(record_.size()), record_.data(), key_);
    key_->defaultResult = int8_t(defaultResult);
  }
  UnpackedKey* get() { return key_; }

 private:
  std::string record_;
  std::vector<char> space_;
  UnpackedKey* key_;
};

// The integrity check over roots (page 1 always included) in a read
// transaction of its own when none is open: "ok" or the report.
inline std::string integrity(BtreeFile* bt, std::vector<uint32_t> roots, int maxErrors = 100) {
  bool started = !btreeIsInReadTransaction(bt);
  if (started && btreeBeginTransaction(bt, 0) != KORVEX_OK) return "cannot begin";
  roots.insert(roots.begin(), 1);
  int errors = 0;
  char* report = btreeIntegrityCheck(bt, roots.data(), int(roots.size()), maxErrors, &errors);
  std::string out = report ? report : (errors ? "out of memory" : "ok");
  memFree(report);
  if (started) btreeCommit(bt);
  return out;
}

// Walks a table tree forward and returns rowid -> payload.
inline std::map<int64_t, std::string> scanTable(BtreeFile* bt, uint32_t root, bool backward = false) {
  std::map<int64_t, std::string> out;
  Cursor c;
  EXPECT_EQ(c.open(bt, root, false), KORVEX_OK);
  bool end = false;
  int rc = backward ? cursorLast(c, &end) : cursorFirst(c, &end);
  int64_t previous = 0;
  bool first = true;
  while (rc == KORVEX_OK && !end) {
    int64_t k = cursorRowid(c);
    if (!first) EXPECT_TRUE(backward ? k < previous : k > previous) << k << " after " << previous;
    first = false;
    previous = k;
    out[k] = payloadOf(c);
    rc = backward ? cursorPrevious(c, &end) : cursorNext(c, &end);
  }
  EXPECT_EQ(rc, KORVEX_OK);
  return out;
}

// Walks an index tree and returns its keys in order.
inline std::vector<std::string> scanIndex(BtreeFile* bt, uint32_t root, KeyDescription* kd,
                                          bool backward = false) {
  std::vector<std::string> out;
  Cursor c;
  EXPECT_EQ(c.open(bt, root, false, kd), KORVEX_OK);
  bool end = false;
  int rc = backward ? cursorLast(c, &end) : cursorFirst(c, &end);
  while (rc == KORVEX_OK && !end) {
    out.push_back(payloadOf(c));
    rc = backward ? cursorPrevious(c, &end) : cursorNext(c, &end);
  }
  EXPECT_EQ(rc, KORVEX_OK);
  return out;
}

}  // namespace korvex::testing
