// Page allocation and freeing: freelist reuse, trunk capacity, the
// lock-byte page, auto-vacuum at commit, incremental vacuum, dropping trees
// under auto-vacuum, clearing trees, secure delete and meta values.
#include <gtest/gtest.h>

#include <random>

#include "storage/os_settings.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// The handle starts closed: a test first calls open() with the page size and vacuum mode it needs,
// then runs its own transactions around the helpers. Results are checked through the handle and
// also in the raw bytes of the file.
class BtreeFreelistTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("f.db"); }
  // Page size and auto-vacuum mode are set before the first transaction, while the file is still
  // new. A test that calls this again closes the handle and removes the file first.
  void open(uint32_t pageSize = 1024, int autoVacuum = AUTOVACUUM_NONE) {
    ASSERT_EQ(h.open(path), KORVEX_OK);
    ASSERT_EQ(btreeSetPageSize(h, int(pageSize), 0, false), KORVEX_OK);
    ASSERT_EQ(btreeSetAutoVacuum(h, autoVacuum), KORVEX_OK);
  }
  uint32_t meta(int i) {
    // Starts a read transaction only if none is open, and ends only the one it started, so it can
    // be called inside a test's transaction as well as outside.
    bool started = !btreeIsInReadTransaction(h);
    if (started) EXPECT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    uint32_t v = 0;
    EXPECT_EQ(btreeGetMeta(h, i, &v), KORVEX_OK);
    if (started) btreeCommit(h);
    return v;
  }
  // The caller must have a write transaction open. A failed ASSERT in here leaves only this
  // helper; the calling test goes on.
  void fill(uint32_t root, int64_t from, int64_t to, size_t size) {
    Cursor c;
    ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
    for (int64_t k = from; k <= to; k++) {
      std::string d = makeData(k, size);
      ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
    }
  }
  void deleteRange(uint32_t root, int64_t from, int64_t to) {
    Cursor c;
    ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
    for (int64_t k = from; k <= to; k++) {
      int result = 0;
      ASSERT_EQ(cursorSeekRowid(c, k, false, &result), KORVEX_OK);
      // A nonzero result means that the cursor is not on key k, so missing keys are passed over.
      if (result == 0) ASSERT_EQ(cursorDelete(c), KORVEX_OK);
    }
  }
  // Measures the file on disk, not the page count of an open transaction, so it is called after a
  // commit.
  int64_t fileSize() { return int64_t(readFileBytes(path).size()); }

  ScratchDir dir;
  std::string path;
  BtreeHandle h;
};

TEST_F(BtreeFreelistTest, DeletedPagesAreReusedAndTheFileDoesNotGrow) {
  open();
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  fill(root, 1, 3000, 300);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  const int64_t size = fileSize();
  const uint32_t pages = uint32_t(size / 1024);

  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  deleteRange(root, 1, 3000);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  // Without auto-vacuum the freed pages stay in the file and wait on the freelist.
  EXPECT_EQ(fileSize(), size);
  // Everything but page 1 and the (now empty) root is free.
  EXPECT_EQ(meta(META_FREE_PAGE_COUNT), pages - 2);
  EXPECT_EQ(integrity(h, {root}), "ok");

  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  fill(root, 1, 3000, 300);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_LE(fileSize(), size);
  // The 900000 bytes of row data need at least 879 pages, so the limit is 17 or more: the refill
  // must use up nearly the whole freelist.
  EXPECT_LT(meta(META_FREE_PAGE_COUNT), pages / 50);
  EXPECT_EQ(integrity(h, {root}), "ok");
}

// With 512-byte pages a trunk takes 512 / 4 - 8 = 120 leaves; the page
// freed after that starts a new trunk that links to the old one.
TEST_F(BtreeFreelistTest, AFullTrunkMakesTheFreedPageANewTrunk) {
  open(512);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  // Each empty tree is just its root page, so dropping one frees exactly one known page. The last
  // three trees stay alive for the integrity check.
  std::vector<uint32_t> roots(125);
  for (uint32_t& r : roots) ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &r), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t moved = 0;
  // roots[0] becomes the first trunk, roots[1] to roots[120] fill its 120 leaf slots, and
  // roots[121] finds it full: 1 + 120 + 1 = 122 pages.
  for (int i = 0; i < 122; i++) ASSERT_EQ(btreeDropTree(h, roots[size_t(i)], &moved), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  std::string file = readFileBytes(path);
  auto at = [&](uint32_t pgno, int offset) {
    // Page numbers start at 1, so page 3 begins at byte 1024. In a trunk, offset 0 holds the next
    // trunk, offset 4 the leaf count and offset 8 the first leaf.
    return load32(reinterpret_cast<const uint8_t*>(file.data()) + (pgno - 1) * 512 + offset);
  };
  EXPECT_EQ(at(1, HDR_FREELIST_COUNT), 122u);
  EXPECT_EQ(at(1, HDR_FREELIST_TRUNK), roots[121]);
  EXPECT_EQ(at(roots[121], 0), roots[0]);  // next trunk
  EXPECT_EQ(at(roots[121], 4), 0u);        // no leaves yet
  EXPECT_EQ(at(roots[0], 0), 0u);
  EXPECT_EQ(at(roots[0], 4), 120u);
  EXPECT_EQ(at(roots[0], 8), roots[1]);
  EXPECT_EQ(integrity(h, {roots.begin() + 122, roots.end()}), "ok");
  // Allocation takes the empty trunk itself first.
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t fresh = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &fresh), KORVEX_OK);
  // The head trunk has no leaf to hand out, so the trunk page itself becomes the new root.
  EXPECT_EQ(fresh, roots[121]);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
}

// Growing the file steps over the lock-byte page, in plain and in
// auto-vacuum files; page 65 is an ordinary page's place, page 207 that of
// a pointer-map page, which then moves to 208.
TEST_F(BtreeFreelistTest, GrowthSkipsTheLockBytePage) {
  // The offset is a global setting that outlives this test's handle, so the old value is kept and
  // put back at the end.
  const int64_t saved = pendingByteOffset();
  for (uint32_t lockPage : {65u, 207u}) {
    // Page 65 starts at 64 * 1024 = 65536, so that byte offset makes it the lock-byte page.
    setPendingByteOffset(int64_t(lockPage - 1) * 1024);
    for (int av : {AUTOVACUUM_NONE, AUTOVACUUM_FULL}) {
      SCOPED_TRACE(std::to_string(lockPage) + " " + std::to_string(av));
      // Each combination needs a new file, because the offset decides which page the file must
      // leave out while it grows.
      h.close();
      std::remove(path.c_str());
      open(1024, av);
      ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
      uint32_t root = 0;
      ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
      // 1500 rows of 180 bytes are 270000 bytes, at least 264 pages, which is enough to pass page
      // 207 by more than 40.
      fill(root, 1, 1500, 180);
      ASSERT_EQ(btreeCommit(h), KORVEX_OK);
      EXPECT_GT(btreeLastPage(h), lockPage + 40);
      // The lock-byte page counts as seen: any use of it is a 2nd reference.
      EXPECT_EQ(integrity(h, {root}), "ok");
      std::string file = readFileBytes(path);
      // The page lies inside the file but is never written, so it reads as zeros.
      EXPECT_EQ(file.substr(size_t(lockPage - 1) * 1024, 1024), std::string(1024, '\0'));
      if (av && lockPage == 207) EXPECT_NE(file[size_t(207) * 1024], 0);  // page 208 maps
      ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
      // The 100 rows left need only some 20 pages, so with auto-vacuum the shrinking at commit has
      // to go back across the lock-byte page as well.
      deleteRange(root, 1, 1400);
      ASSERT_EQ(btreeCommit(h), KORVEX_OK);
      EXPECT_EQ(integrity(h, {root}), "ok");
      ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
      EXPECT_EQ(scanTable(h, root).size(), 100u);
      btreeCommit(h);
    }
  }
  h.close();
  setPendingByteOffset(saved);
}

// Full auto-vacuum: freed pages leave the file at commit, the pointer map
// stays right; the largest root is recorded in meta 4.
TEST_F(BtreeFreelistTest, FullAutoVacuumShrinksAtCommit) {
  open(1024, AUTOVACUUM_FULL);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &a), KORVEX_OK);
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &b), KORVEX_OK);
  EXPECT_EQ(a, 3u);  // page 2 is the first pointer-map page
  EXPECT_EQ(b, 4u);
  fill(a, 1, 2000, 150);
  // Rows of 2500 bytes do not fit a 1024-byte page, so this tree consists largely of overflow
  // pages, which the vacuum must also move or free.
  fill(b, 1, 300, 2500);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(meta(META_LARGEST_ROOT_PAGE), 4u);
  const int64_t before = fileSize();
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  deleteRange(b, 1, 300);
  deleteRange(a, 1, 1000);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  // The row data falls from 1050000 to 150000 bytes, a seventh, so a third leaves ample room for
  // page overhead.
  EXPECT_LT(fileSize(), before / 3);
  EXPECT_EQ(meta(META_FREE_PAGE_COUNT), 0u);
  EXPECT_EQ(int64_t(btreeLastPage(h)) * 1024, fileSize());
  EXPECT_EQ(integrity(h, {a, b}), "ok");
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  auto rows = scanTable(h, a);
  ASSERT_EQ(rows.size(), 1000u);
  // Key 1001 is the first survivor; its content shows that rows stay intact when their pages are
  // moved.
  EXPECT_EQ(rows.begin()->second, makeData(1001, 150));
  btreeCommit(h);
}

// Incremental vacuum: each step takes at least one page off the end; the
// file shrinks by the pages asked for (pointer-map pages included) and the
// map stays consistent throughout.
TEST_F(BtreeFreelistTest, IncrementalVacuumShrinksByThePagesAskedFor) {
  open(1024, AUTOVACUUM_INCR);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = 0, other = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &other), KORVEX_OK);
  // The fixed seed makes the row sizes, 50 to 2049 bytes, the same in every run.
  std::mt19937 rng(3);
  for (int64_t k = 1; k <= 1500; k++) {
    Cursor c;
    // Odd keys go to one tree and even keys to the other, so the pages of both trees are mixed
    // throughout the file.
    ASSERT_EQ(c.open(h, k % 2 ? root : other, true), KORVEX_OK);
    std::string d = makeData(k, 50 + rng() % 2000);
    ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
  }
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  // Deletes keys 1, 4, 7 and so on, 500 in all and from both trees, which leaves the 1000 rows
  // counted at the end.
  for (int64_t k = 1; k <= 1500; k += 3) deleteRange(k % 2 ? root : other, k, k);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  uint32_t freePages = meta(META_FREE_PAGE_COUNT);
  // The rounds below take 1 + 7 + 40 = 48 free pages, so more than 100 leaves work for the final
  // loop.
  ASSERT_GT(freePages, 100u);
  EXPECT_EQ(integrity(h, {root, other}), "ok");

  for (int n : {1, 7, 40}) {
    const uint32_t pagesBefore = uint32_t(fileSize() / 1024);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    for (int i = 0; i < n; i++) ASSERT_EQ(btreeIncrementalVacuum(h), KORVEX_OK);
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    const uint32_t pagesAfter = uint32_t(fileSize() / 1024);
    // Each step frees one page, and skips a pointer-map page it meets.
    EXPECT_GE(pagesBefore - pagesAfter, uint32_t(n));
    // One extra page is the most possible: pointer-map pages are 205 pages apart here (2, then
    // 207), and the longest round takes 40.
    EXPECT_LE(pagesBefore - pagesAfter, uint32_t(n) + 1);
    // A pointer-map page that is dropped on the way was never on the freelist, so the count falls
    // by exactly n.
    EXPECT_EQ(meta(META_FREE_PAGE_COUNT), freePages - uint32_t(n));
    freePages -= uint32_t(n);
    EXPECT_EQ(integrity(h, {root, other}), "ok");
  }
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  int rc;
  // Steps until the call reports KORVEX_DONE, which means that no free page is left; any other
  // code ends the loop too and fails the check after it.
  while ((rc = btreeIncrementalVacuum(h)) == KORVEX_OK) {
  }
  EXPECT_EQ(rc, KORVEX_DONE);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(meta(META_FREE_PAGE_COUNT), 0u);
  EXPECT_EQ(integrity(h, {root, other}), "ok");
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(scanTable(h, root).size() + scanTable(h, other).size(), 1000u);
  btreeCommit(h);
}

// Dropping a tree under auto-vacuum moves the largest root into its place
// and reports the old number; the moved tree is whole at its new root.
TEST_F(BtreeFreelistTest, DropTreeReturnsTheMovedRoot) {
  open(1024, AUTOVACUUM_FULL);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &a), KORVEX_OK);
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &b), KORVEX_OK);
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &c), KORVEX_OK);
  fill(a, 1, 200, 400);
  fill(c, 1, 300, 700);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t moved = 99;
  // The roots are consecutive, with c the largest. c's tree moves into a's page, and its old
  // number comes back in `moved`.
  ASSERT_EQ(btreeDropTree(h, a, &moved), KORVEX_OK);
  EXPECT_EQ(moved, c);
  uint32_t none = 99;
  ASSERT_EQ(btreeDropTree(h, a, &none), KORVEX_OK);  // the tree that now lives at a (was c)
  // With c's old page gone, b is the largest root, so it is the next tree to move to a. Only that
  // one tree remains, at a.
  EXPECT_EQ(none, b);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(meta(META_LARGEST_ROOT_PAGE), a);
  EXPECT_EQ(integrity(h, {a}), "ok");
  // Dropping the largest root moves nothing.
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t d = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &d), KORVEX_OK);
  fill(d, 1, 50, 100);
  ASSERT_EQ(btreeDropTree(h, d, &moved), KORVEX_OK);
  // `moved` still held c from the first drop, so the zero shows that the call writes it even when
  // nothing moves.
  EXPECT_EQ(moved, 0u);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {a}), "ok");
}

TEST_F(BtreeFreelistTest, ClearTreeCountsAndKeepsTheRoot) {
  open();
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t t = 0, x = 0;
  ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &t), KORVEX_OK);
  ASSERT_EQ(btreeCreateTree(h, BTREE_BLOBKEY, &x), KORVEX_OK);
  fill(t, 1, 777, 500);
  // Declared outside the blocks because both index cursors use its key description.
  IndexKeys keys;
  {
    Cursor c;
    ASSERT_EQ(c.open(h, x, true, keys.kd), KORVEX_OK);
    for (int k = 0; k < 500; k++) {
      // Lengths run from 10 to 309 and repeat after 300 keys, so k = 0 and k = 300 have the same
      // text and differ only in the trailing number.
      std::string r = indexRecord(std::string(size_t(10 + k % 300), 'q'), k);
      ASSERT_EQ(cursorInsertKey(c, r.data(), int64_t(r.size()), false, 0), KORVEX_OK);
    }
  }
  int64_t changes = 0;
  ASSERT_EQ(btreeClearTree(h, t, &changes), KORVEX_OK);
  EXPECT_EQ(changes, 777);
  {
    Cursor c;
    ASSERT_EQ(c.open(h, x, true, keys.kd), KORVEX_OK);
    int64_t count = 0;
    ASSERT_EQ(cursorCount(c, &count), KORVEX_OK);
    EXPECT_EQ(count, 500);
    // Clears through the open cursor, which must stay usable: the next count runs on it without a
    // reopen.
    ASSERT_EQ(cursorClearTree(c), KORVEX_OK);
    ASSERT_EQ(cursorCount(c, &count), KORVEX_OK);
    EXPECT_EQ(count, 0);
  }
  // Filling the tree again under the same number shows that clearing kept its root page.
  fill(t, 1, 10, 20);
  ASSERT_EQ(btreeClearTree(h, t, &changes), KORVEX_OK);
  // The count is that of this call alone, not added to the earlier 777.
  EXPECT_EQ(changes, 10);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {t, x}), "ok");
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_TRUE(scanTable(h, t).empty());
  btreeCommit(h);
}

TEST_F(BtreeFreelistTest, SecureDeleteZeroesFreedContent) {
  const std::string secret(200, 'S');
  // The run with the setting off is the control: there the deleted bytes must still be found,
  // which proves that the search can find them.
  for (int secure : {0, 1}) {
    h.close();
    std::remove(path.c_str());
    open();
    btreeSecureDelete(h, secure);
    // Passing -1 only asks for the current setting.
    EXPECT_EQ(btreeSecureDelete(h, -1), secure);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    uint32_t root = 0;
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
    Cursor c;
    ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
    std::string big = secret + std::string(3000, 'B');  // overflow pages too
    ASSERT_EQ(cursorInsertRow(c, 1, secret.data(), int(secret.size()), 0, false, 0), KORVEX_OK);
    ASSERT_EQ(cursorInsertRow(c, 2, big.data(), int(big.size()), 0, false, 0), KORVEX_OK);
    // This row stays, so the tree keeps live content while the two rows beside it are deleted.
    ASSERT_EQ(cursorInsertRow(c, 3, "keep", 4, 0, false, 0), KORVEX_OK);
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    deleteRange(root, 1, 2);
    c.close();
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    std::string file = readFileBytes(path);
    // Looks for 100 bytes although 200 were written, so that a remnant whose start was overwritten
    // is still found.
    EXPECT_EQ(file.find(std::string(100, 'S')) == std::string::npos, secure == 1);
    EXPECT_EQ(file.find(std::string(100, 'B')) == std::string::npos, secure == 1);
    EXPECT_EQ(integrity(h, {root}), "ok");
  }
}

TEST_F(BtreeFreelistTest, MetaValuesAndTheNewHeader) {
  open(4096, AUTOVACUUM_INCR);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  for (int i = 1; i < kMetaCount; i++) {
    uint32_t v = 1;
    ASSERT_EQ(btreeGetMeta(h, i, &v), KORVEX_OK);
    // Incremental mode on a file without other trees: the largest root is page 1 and the
    // incremental flag is set; the other values start at zero.
    EXPECT_EQ(v, (i == META_LARGEST_ROOT_PAGE || i == META_INCR_VACUUM) ? 1u : 0u) << i;
  }
  // The free page count follows from the freelist and cannot be set by hand. The refusal leaves
  // the transaction usable for the updates below.
  EXPECT_EQ(btreeUpdateMeta(h, META_FREE_PAGE_COUNT, 5), KORVEX_RANGE);
  for (int i : {META_SCHEMA_COOKIE, META_USER_VERSION, META_APPLICATION_ID}) {
    // Each value is 1000 plus its index, so 1001, 1006 and 1008 below also show that no two slots
    // were mixed up.
    ASSERT_EQ(btreeUpdateMeta(h, i, 1000u + uint32_t(i)), KORVEX_OK);
  }
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  std::string file = readFileBytes(path);
  ASSERT_EQ(file.size(), 4096u);  // pointer-map pages come with the first other page
  const auto* b = reinterpret_cast<const uint8_t*>(file.data());
  EXPECT_EQ(std::memcmp(b, "Korvex format 3", 16), 0);
  EXPECT_EQ(load16(b + 16), 4096u);
  EXPECT_EQ(b[18], 1);
  EXPECT_EQ(b[19], 1);
  EXPECT_EQ(b[20], 0);
  EXPECT_EQ(b[21], 64);
  EXPECT_EQ(b[22], 32);
  EXPECT_EQ(b[23], 32);
  EXPECT_EQ(load32(b + 24), 1u);  // the first commit's change counter
  EXPECT_EQ(load32(b + 28), 1u);
  EXPECT_EQ(load32(b + 92), 1u);
  EXPECT_EQ(load32(b + 96), 3008009u);
  EXPECT_EQ(load32(b + metaOffset(META_SCHEMA_COOKIE)), 1001u);
  EXPECT_EQ(load32(b + metaOffset(META_APPLICATION_ID)), 1008u);
  // On page 1 the tree's own page header comes after the 100-byte file header.
  EXPECT_EQ(b[100], PAGE_TABLE_LEAF);
  EXPECT_EQ(meta(META_USER_VERSION), 1006u);
  // The data version moves for other connections' commits only.
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  uint32_t version = meta(META_DATA_VERSION);
  btreeCommit(h);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  ASSERT_EQ(btreeUpdateMeta(h, META_USER_VERSION, 7), KORVEX_OK);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  // The handle's own commit must leave the number as it was, although the file did change.
  EXPECT_EQ(meta(META_DATA_VERSION), version);
  BtreeHandle other;
  ASSERT_EQ(other.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(other, 1), KORVEX_OK);
  ASSERT_EQ(btreeUpdateMeta(other, META_USER_VERSION, 8), KORVEX_OK);
  ASSERT_EQ(btreeCommit(other), KORVEX_OK);
  // meta() begins a new read transaction here, and that is where this handle takes notice of the
  // other connection's commit.
  EXPECT_NE(meta(META_DATA_VERSION), version);
  EXPECT_EQ(meta(META_USER_VERSION), 8u);
}

}  // namespace
