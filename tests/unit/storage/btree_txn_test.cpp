// Transactions of the B-tree layer: savepoints, two connections on one
// file (busy locks, readers beside a writer), temporary and in-memory
// files, read-only files, and bulk loading.
#include <gtest/gtest.h>

#include <memory>

#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Writes rows from..to, both ends included, in the caller's open write transaction. The content
// comes from makeData, so the same key and size give the same bytes. A failed ASSERT leaves only
// this helper: the failure is recorded, but the calling test runs on.
void insertRange(BtreeFile* bt, uint32_t root, int64_t from, int64_t to, size_t size = 80) {
  Cursor c;
  ASSERT_EQ(c.open(bt, root, true), KORVEX_OK);
  for (int64_t k = from; k <= to; k++) {
    std::string d = makeData(k, size);
    ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
  }
}

// Removes the keys from..to that exist. It seeks afresh for each key, so it does not depend on
// where cursorDelete leaves the cursor.
void deleteRange(BtreeFile* bt, uint32_t root, int64_t from, int64_t to) {
  Cursor c;
  ASSERT_EQ(c.open(bt, root, true), KORVEX_OK);
  for (int64_t k = from; k <= to; k++) {
    int result = 0;
    ASSERT_EQ(cursorSeekRowid(c, k, false, &result), KORVEX_OK);
    // A nonzero result means the seek came to rest on a neighbour or found an empty tree; deleting
    // then would remove the wrong row.
    if (result == 0) ASSERT_EQ(cursorDelete(c), KORVEX_OK);
  }
}

// The keys come out ascending because scanTable returns a std::map; scanTable itself also checks
// that the cursor met them in strict order and reads each payload.
std::vector<int64_t> keysOf(BtreeFile* bt, uint32_t root) {
  std::vector<int64_t> keys;
  for (auto& [k, v] : scanTable(bt, root)) keys.push_back(k);
  return keys;
}

// Both ends are included, and from greater than to gives an empty list.
std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> v;
  for (int64_t k = from; k <= to; k++) v.push_back(k);
  return v;
}

TEST(BtreeTxn, SavepointsRollBackAndRelease) {
  ScratchDir dir;
  BtreeHandle h;
  ASSERT_EQ(h.open(dir.file("s.db")), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  insertRange(h, root, 1, 100);
  ASSERT_EQ(btreeBeginStatement(h, 1), KORVEX_OK);
  // 300 rows of 900 bytes stay under the 989-byte leaf limit of a 1024-byte page, yet only one
  // fits on a leaf, so the savepoint has hundreds of new pages to undo.
  insertRange(h, root, 101, 400, 900);
  deleteRange(h, root, 1, 50);
  // Statement counts start at 1 and savepoint indexes at 0: this call, with count 2, opens
  // savepoint 1.
  ASSERT_EQ(btreeBeginStatement(h, 2), KORVEX_OK);
  deleteRange(h, root, 51, 100);
  // Undoes only the second deletion. Keys 51 to 100 return, while the deletion of 1 to 50 and the
  // rows 101 to 400 made under savepoint 0 remain.
  ASSERT_EQ(btreeSavepoint(h, BTREE_SAVEPOINT_ROLLBACK, 1), KORVEX_OK);
  auto expected = range(51, 400);
  EXPECT_EQ(keysOf(h, root), expected);
  // Rolling back leaves savepoint 0 open, which is why rows 500 to 510 can be added after it and
  // then kept by the release.
  ASSERT_EQ(btreeSavepoint(h, BTREE_SAVEPOINT_ROLLBACK, 0), KORVEX_OK);
  EXPECT_EQ(keysOf(h, root), range(1, 100));
  EXPECT_EQ(integrity(h, {root}), "ok");
  insertRange(h, root, 500, 510);
  ASSERT_EQ(btreeSavepoint(h, BTREE_SAVEPOINT_RELEASE, 0), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  expected = range(1, 100);
  for (int64_t k = 500; k <= 510; k++) expected.push_back(k);
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(keysOf(h, root), expected);
  btreeCommit(h);
  EXPECT_EQ(integrity(h, {root}), "ok");
}

// Rolling the whole transaction back through the savepoint interface on a
// file that was empty leaves it empty (and usable).
TEST(BtreeTxn, SavepointRollbackOfAnInitiallyEmptyFile) {
  ScratchDir dir;
  BtreeHandle h;
  ASSERT_EQ(h.open(dir.file("e.db")), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  ASSERT_EQ(btreeBeginStatement(h, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  insertRange(h, root, 1, 300);
  // Index -1 means the whole transaction rather than one savepoint. The write transaction stays
  // open, so the next tree is created without a new begin.
  ASSERT_EQ(btreeSavepoint(h, BTREE_SAVEPOINT_ROLLBACK, -1), KORVEX_OK);
  EXPECT_EQ(btreeLastPage(h), 1u);
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  // Page 1 is all that is left, so the new tree gets page 2, as it would in a new file.
  EXPECT_EQ(root, 2u);
  insertRange(h, root, 1, 10);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {root}), "ok");
}

// Two connections on one file: a second writer is busy (asking its busy
// handler while it waits); a reader sees the old content until the writer
// commits, and the commit waits for the reader.
TEST(BtreeTxn, TwoConnections) {
  ScratchDir dir;
  std::string path = dir.file("two.db");
  BtreeHandle a;
  ASSERT_EQ(a.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(a, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(a, BTREE_INTKEY, &root), KORVEX_OK);
  insertRange(a, root, 1, 50);
  ASSERT_EQ(btreeCommit(a), KORVEX_OK);

  auto c = std::make_unique<Connection>();
  static int calls;
  calls = 0;
  c->busy.callback = [](void*, int count) { return ++calls, count < 3 ? 1 : 0; };
  BtreeOwner owner;
  connectionBtreeOwner(c.get(), &owner);
  BtreeFile* b = nullptr;
  ASSERT_EQ(btreeOpen(findVfs(nullptr), path.c_str(), &owner, &b, 0, kTestOpenFlags), KORVEX_OK);

  ASSERT_EQ(btreeBeginTransaction(a, 1), KORVEX_OK);
  insertRange(a, root, 51, 60);
  EXPECT_EQ(btreeBeginTransaction(b, 1), KORVEX_BUSY);
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(btreeIsInReadTransaction(b));
  // A reader sees the committed rows only.
  ASSERT_EQ(btreeBeginTransaction(b, 0), KORVEX_OK);
  EXPECT_EQ(keysOf(b, root), range(1, 50));
  EXPECT_EQ(btreeCommit(a), KORVEX_BUSY);  // the reader's lock stands in the way
  ASSERT_EQ(btreeCommit(b), KORVEX_OK);   // ends the read
  ASSERT_EQ(btreeCommit(a), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(b, 0), KORVEX_OK);
  EXPECT_EQ(keysOf(b, root), range(1, 60));
  ASSERT_EQ(btreeCommit(b), KORVEX_OK);
  btreeClose(b);
}

// A writer waiting in its busy handler gets the lock once the holder lets
// go: every retry really asks for the lock again.
TEST(BtreeTxn, WaitingWriterGetsTheLockOnceItIsFreed) {
  ScratchDir dir;
  std::string path = dir.file("wait.db");
  static BtreeHandle* holder;
  BtreeHandle a;
  holder = &a;
  ASSERT_EQ(a.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(a, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(a, BTREE_INTKEY, &root), KORVEX_OK);
  ASSERT_EQ(btreeCommit(a), KORVEX_OK);

  auto c = std::make_unique<Connection>();
  static int calls;
  calls = 0;
  // The holder commits during the second wait; the handler would retry
  // for ever, so a retry that never asks again would hang here.
  c->busy.callback = [](void*, int count) {
    if (++calls == 2) EXPECT_EQ(btreeCommit(*holder), KORVEX_OK);
    return calls < 50 ? 1 : 0;
  };
  BtreeOwner owner;
  connectionBtreeOwner(c.get(), &owner);
  BtreeFile* b = nullptr;
  ASSERT_EQ(btreeOpen(findVfs(nullptr), path.c_str(), &owner, &b, 0, kTestOpenFlags), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(a, 1), KORVEX_OK);
  insertRange(a, root, 1, 10);
  EXPECT_EQ(btreeBeginTransaction(b, 1), KORVEX_OK);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(keysOf(b, root), range(1, 10));
  ASSERT_EQ(btreeCommit(b), KORVEX_OK);
  btreeClose(b);
}

TEST(BtreeTxn, TemporaryAndInMemoryFiles) {
  for (const char* name : {"", ":memory:"}) {
    SCOPED_TRACE(*name ? name : "temporary");
    BtreeHandle h;
    ASSERT_EQ(h.open(name, nullptr, 0, OpenReadWrite | OpenCreate | OpenMainDb), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    uint32_t root = 0;
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
    insertRange(h, root, 1, 2000, 300);
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    // The deletion is never committed, so the rollback has to bring back 1000 rows of 300 bytes.
    deleteRange(h, root, 1, 1000);
    ASSERT_EQ(btreeRollback(h, KORVEX_OK, false), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    EXPECT_EQ(keysOf(h, root), range(1, 2000));
    btreeCommit(h);
    EXPECT_EQ(integrity(h, {root}), "ok");
  }
}

TEST(BtreeTxn, ReadOnlyFile) {
  ScratchDir dir;
  std::string path = dir.file("ro.db");
  {
    BtreeHandle w;
    ASSERT_EQ(w.open(path), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(w, 1), KORVEX_OK);
    uint32_t root = 0;
    ASSERT_EQ(btreeCreateTree(w, BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(btreeCommit(w), KORVEX_OK);
  }
  BtreeHandle r;
  ASSERT_EQ(r.open(path, nullptr, 0, OpenReadOnly | OpenMainDb), KORVEX_OK);
  EXPECT_EQ(btreeBeginTransaction(r, 1), KORVEX_READONLY);
  ASSERT_EQ(btreeBeginTransaction(r, 0), KORVEX_OK);
  Cursor c;
  // Page 2 is the root made above, the first tree of a new file. The refused write leaves the read
  // transaction usable for the next open.
  EXPECT_EQ(c.open(r, 2, true), KORVEX_READONLY);
  EXPECT_EQ(c.open(r, 2, false), KORVEX_OK);
}

// A database at its maximum page count is full; the statement's work is
// rolled back and the file is sound.
TEST(BtreeTxn, MaximumPageCountIsFull) {
  ScratchDir dir;
  BtreeHandle h;
  ASSERT_EQ(h.open(dir.file("full.db")), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  insertRange(h, root, 1, 20);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(btreeMaxPageCount(h, 40), 40u);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  ASSERT_EQ(btreeBeginStatement(h, 1), KORVEX_OK);
  Cursor c;
  ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
  int rc = KORVEX_OK;
  // The bound only ends the loop if the limit never takes effect: 1900 rows of 500 bytes need far
  // more than 40 pages of 1024 bytes.
  for (int64_t k = 100; rc == KORVEX_OK && k < 2000; k++) {
    std::string d = makeData(k, 500);
    rc = cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0);
  }
  EXPECT_EQ(rc, KORVEX_FULL);
  // The cursor is closed before the rollback takes away the pages it may rest on.
  c.close();
  ASSERT_EQ(btreeSavepoint(h, BTREE_SAVEPOINT_ROLLBACK, 0), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_LE(btreeLastPage(h), 40u);
  EXPECT_EQ(integrity(h, {root}), "ok");
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(keysOf(h, root), range(1, 20));
  btreeCommit(h);
}

// Bulk loading (entries arrive in order) packs the pages full.
TEST(BtreeTxn, BulkLoadPacksPages) {
  uint32_t unbulked = 0;
  // The plain load runs first because the bulk pass compares its page count with unbulked.
  for (bool bulk : {false, true}) {
    SCOPED_TRACE(bulk);
    BtreeHandle h;
    ASSERT_EQ(h.open("", nullptr, 0, OpenReadWrite | OpenCreate | OpenMainDb), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    uint32_t root = 0;
    ASSERT_EQ(btreeCreateTree(h, BTREE_BLOBKEY, &root), KORVEX_OK);
    IndexKeys keys;
    // Declared after keys, so the cursor is destroyed before the key description it uses is
    // released.
    Cursor c;
    ASSERT_EQ(c.open(h, root, true, keys.kd), KORVEX_OK);
    if (bulk) cursorSetHints(c, BTREE_BULKLOAD);
    char blob[16];
    for (int k = 0; k < 20000; k++) {
      // Zero padding makes byte order equal numeric order, so the keys arrive ascending. Each is
      // 11 characters, which fits the buffer with its terminator.
      snprintf(blob, sizeof(blob), "key%08d", k);
      // The record has 22 bytes: 3 of header, 11 of blob and 8 of rowid.
      std::string r = indexRecord(blob, k);
      ASSERT_EQ(cursorInsertKey(c, r.data(), int64_t(r.size()), true, 0), KORVEX_OK);
    }
    c.close();
    // A cell here is 1 + 24 bytes plus its pointer: 40 fit a 1016-byte leaf.
    const uint32_t pages = btreeLastPage(h);
    if (bulk) {
      // Integer arithmetic from left to right: 20000 / 40 is 500 leaves, 3 percent more gives 515,
      // and 20 spare pages make the bound 535.
      EXPECT_LT(pages, 20000 / 40 * 103 / 100 + 20) << pages;
      EXPECT_LT(pages + 40, unbulked) << pages;
    } else {
      unbulked = pages;  // the even split leaves room in the left pages
    }
    EXPECT_EQ(scanIndex(h, root, keys.kd).size(), 20000u);
    EXPECT_EQ(integrity(h, {root}), "ok");
  }
}

}  // namespace
