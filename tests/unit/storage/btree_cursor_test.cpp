// Cursors beside writers: saved positions across splits and merges (one
// tree and two), the fault state after a rollback, incremental-blob
// cursors, interior index entries found by seeks, and the fill of pages
// written in rowid order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "storage/btree_internal.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

class BtreeCursorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(h.open(dir.file("c.db")), KORVEX_OK); }
  uint32_t create(int kind) {
    uint32_t root = 0;
    EXPECT_EQ(btreeCreateTree(h, kind, &root), KORVEX_OK);
    return root;
  }
  void insertRow(TreeCursor* c, int64_t key, size_t size) {
    std::string d = makeData(key, size);
    ASSERT_EQ(cursorInsertRow(c, key, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
  }
  ScratchDir dir;
  BtreeHandle h;
};

// A reader steps through a table while a writer inserts (splits) and
// deletes (merges, also the reader's own row): the reader sees a strictly
// increasing sequence holding every row that was never deleted.
TEST_F(BtreeCursorTest, ReaderSkipsNothingWhileAnotherCursorWrites) {
  std::vector<uint32_t> roots;
  for (bool backward : {false, true}) {
    SCOPED_TRACE(backward ? "backward" : "forward");
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    uint32_t root = create(BTREE_INTKEY);
    roots.push_back(root);
    Cursor writer;
    ASSERT_EQ(writer.open(h, root, true), KORVEX_OK);
    std::set<int64_t> live;
    for (int64_t k = 0; k < 4000; k += 2) {
      insertRow(writer, k, 30 + size_t(k % 7) * 20);
      live.insert(k);
    }
    std::set<int64_t> neverDeleted = live;
    Cursor reader;
    ASSERT_EQ(reader.open(h, root, false), KORVEX_OK);
    std::mt19937 rng(5);
    bool end = false;
    ASSERT_EQ(backward ? cursorLast(reader, &end) : cursorFirst(reader, &end), KORVEX_OK);
    std::vector<int64_t> seen;
    while (!end) {
      int64_t k = cursorRowid(reader);
      ASSERT_TRUE(live.count(k)) << k;
      if (!seen.empty()) ASSERT_TRUE(backward ? k < seen.back() : k > seen.back()) << k;
      seen.push_back(k);
      for (int i = 0; i < 3; i++) {
        int64_t key = int64_t(rng() % 4000);
        int result = 0;
        if (rng() % 3 == 0) {
          ASSERT_EQ(cursorSeekRowid(writer, key, false, &result), KORVEX_OK);
          if (result == 0) {
            ASSERT_EQ(cursorDelete(writer), KORVEX_OK);
            live.erase(key);
            neverDeleted.erase(key);
          }
        } else {
          insertRow(writer, key | 1, 200 + size_t(rng() % 400));
          live.insert(key | 1);
        }
      }
      // Now and then the reader's own row goes.
      if (rng() % 10 == 0 && live.count(k)) {
        int result = 0;
        ASSERT_EQ(cursorSeekRowid(writer, k, false, &result), KORVEX_OK);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(cursorDelete(writer), KORVEX_OK);
        live.erase(k);
        neverDeleted.erase(k);
      }
      ASSERT_EQ(backward ? cursorPrevious(reader, &end) : cursorNext(reader, &end), KORVEX_OK);
    }
    std::set<int64_t> seenSet(seen.begin(), seen.end());
    for (int64_t k : neverDeleted) EXPECT_TRUE(seenSet.count(k)) << "skipped " << k;
    reader.close();
    writer.close();
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    EXPECT_EQ(integrity(h, roots), "ok");
  }
}

// The same on an index, where deleting an interior entry moves its
// predecessor up from a leaf.
TEST_F(BtreeCursorTest, IndexReaderSkipsNothingWhileAnotherCursorWrites) {
  IndexKeys keys;
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_BLOBKEY);
  Cursor writer;
  ASSERT_EQ(writer.open(h, root, true, keys.kd), KORVEX_OK);
  auto blobOf = [](int64_t k) { return std::string(size_t(40 + k % 90), char('a' + k % 26)); };
  std::set<int64_t> live;
  for (int64_t k = 0; k < 3000; k += 2) {
    std::string r = indexRecord(blobOf(k), k);
    ASSERT_EQ(cursorInsertKey(writer, r.data(), int64_t(r.size()), false, 0), KORVEX_OK);
    live.insert(k);
  }
  // The order of entries is (blob, rowid); the reader checks it against
  // the records themselves.
  std::set<int64_t> neverDeleted = live;
  Cursor reader;
  ASSERT_EQ(reader.open(h, root, false, keys.kd), KORVEX_OK);
  std::mt19937 rng(9);
  bool end = false;
  ASSERT_EQ(cursorFirst(reader, &end), KORVEX_OK);
  std::vector<std::pair<std::string, int64_t>> seen;
  std::set<int64_t> seenRows;
  while (!end) {
    std::string r = payloadOf(reader);
    int64_t rowid = 0;
    for (int i = 0; i < 8; i++) rowid = rowid << 8 | uint8_t(r[r.size() - 8 + size_t(i)]);
    ASSERT_EQ(r, indexRecord(blobOf(rowid), rowid));
    std::pair<std::string, int64_t> entry{blobOf(rowid), rowid};
    if (!seen.empty()) ASSERT_LT(seen.back(), entry);
    seen.push_back(entry);
    seenRows.insert(rowid);
    for (int i = 0; i < 3; i++) {
      int64_t k = int64_t(rng() % 3000);
      if (rng() % 2 == 0 && live.count(k)) {
        SeekKey key(keys.kd, indexRecord(blobOf(k), k));
        int result = 99;
        ASSERT_EQ(cursorSeekKey(writer, key.get(), false, &result), KORVEX_OK);
        ASSERT_EQ(result, 0);
        ASSERT_EQ(cursorDelete(writer), KORVEX_OK);
        live.erase(k);
        neverDeleted.erase(k);
      } else if (!live.count(k | 1)) {
        std::string ins = indexRecord(blobOf(k | 1), k | 1);
        ASSERT_EQ(cursorInsertKey(writer, ins.data(), int64_t(ins.size()), false, 0), KORVEX_OK);
        live.insert(k | 1);
      }
    }
    ASSERT_EQ(cursorNext(reader, &end), KORVEX_OK);
  }
  for (int64_t k : neverDeleted) EXPECT_TRUE(seenRows.count(k)) << "skipped " << k;
  reader.close();
  writer.close();
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {root}), "ok");
}

// Cursors on one tree keep their places while another tree grows and an
// auto-vacuum file moves pages (root creation, incremental vacuum).
TEST_F(BtreeCursorTest, CursorsOfTwoTreesSurvivePageMoves) {
  ASSERT_EQ(btreeSetAutoVacuum(h, AUTOVACUUM_INCR), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t a = create(BTREE_INTKEY);
  uint32_t b = create(BTREE_INTKEY);
  Cursor wa;
  Cursor wb;
  ASSERT_EQ(wa.open(h, a, true), KORVEX_OK);
  ASSERT_EQ(wb.open(h, b, true), KORVEX_OK);
  for (int64_t k = 1; k <= 1500; k++) {
    insertRow(wa, k, 100);
    insertRow(wb, k, 900);  // overflow chains in the other tree
  }
  wa.close();
  Cursor ra;
  ASSERT_EQ(ra.open(h, a, false), KORVEX_OK);
  bool end = false;
  ASSERT_EQ(cursorFirst(ra, &end), KORVEX_OK);
  int64_t expected = 1;
  int step = 0;
  while (!end) {
    ASSERT_EQ(cursorRowid(ra), expected);
    ASSERT_EQ(payloadOf(ra), makeData(expected, 100));
    expected++;
    if (++step % 50 == 0) {
      // Free pages in b, then move pages down and create roots, which
      // relocates whatever sits where the new root must go.
      for (int i = 0; i < 20; i++) {
        bool empty = false;
        ASSERT_EQ(cursorLast(wb, &empty), KORVEX_OK);
        if (!empty) ASSERT_EQ(cursorDelete(wb), KORVEX_OK);
      }
      for (int i = 0; i < 10; i++) {
        int rc = btreeIncrementalVacuum(h);
        ASSERT_TRUE(rc == KORVEX_OK || rc == KORVEX_DONE) << rc;
      }
      wb.close();
      uint32_t extra = 0;
      ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &extra), KORVEX_OK);
      ASSERT_EQ(wb.open(h, b, true), KORVEX_OK);
    }
    ASSERT_EQ(cursorNext(ra, &end), KORVEX_OK);
  }
  EXPECT_EQ(expected, 1501);
  ra.close();
  wb.close();
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
}

// A rollback trips writing cursors (every call returns the code); cursors
// that only read keep their position and find it again.
TEST_F(BtreeCursorTest, RollbackTripsWritersAndSavesReaders) {
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_INTKEY);
  {
    Cursor w;
    ASSERT_EQ(w.open(h, root, true), KORVEX_OK);
    for (int64_t k = 1; k <= 300; k++) insertRow(w, k, 50);
  }
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  Cursor reader;
  Cursor writer;
  ASSERT_EQ(reader.open(h, root, false), KORVEX_OK);
  ASSERT_EQ(writer.open(h, root, true), KORVEX_OK);
  int result = 0;
  ASSERT_EQ(cursorSeekRowid(reader, 120, false, &result), KORVEX_OK);
  ASSERT_EQ(cursorSeekRowid(writer, 10, false, &result), KORVEX_OK);
  ASSERT_EQ(cursorDelete(writer), KORVEX_OK);
  ASSERT_EQ(btreeRollback(h, KORVEX_ABORT_ROLLBACK, true), KORVEX_OK);
  bool end = false;
  EXPECT_EQ(cursorFirst(writer, &end), KORVEX_ABORT_ROLLBACK);
  EXPECT_EQ(cursorSeekRowid(writer, 5, false, &result), KORVEX_ABORT_ROLLBACK);
  EXPECT_EQ(cursorInsertRow(writer, 5, "x", 1, 0, false, 0), KORVEX_ABORT_ROLLBACK);
  EXPECT_EQ(cursorDelete(writer), KORVEX_ABORT_ROLLBACK);
  // The reader goes on from row 120 in the restored table (with row 10).
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  ASSERT_EQ(cursorNext(reader, &end), KORVEX_OK);
  ASSERT_FALSE(end);
  EXPECT_EQ(cursorRowid(reader), 121);
  ASSERT_EQ(cursorSeekRowid(reader, 10, false, &result), KORVEX_OK);
  EXPECT_EQ(result, 0);
}

// An incremental-blob cursor becomes invalid when another cursor rewrites
// or deletes its row; its own writes land in place, across overflow pages.
TEST_F(BtreeCursorTest, IncrementalBlobCursor) {
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_INTKEY);
  Cursor w;
  ASSERT_EQ(w.open(h, root, true), KORVEX_OK);
  for (int64_t k = 1; k <= 20; k++) insertRow(w, k, 5000);
  Cursor blob;
  ASSERT_EQ(blob.open(h, root, true), KORVEX_OK);
  cursorEnableIncrblob(blob);
  int result = 0;
  ASSERT_EQ(cursorSeekRowid(blob, 7, false, &result), KORVEX_OK);
  std::string patch(3000, 'Z');
  ASSERT_EQ(cursorWritePayload(blob, 900, uint32_t(patch.size()), patch.data()), KORVEX_OK);
  std::string expected = makeData(7, 5000);
  expected.replace(900, patch.size(), patch);
  ASSERT_EQ(cursorSeekRowid(w, 7, false, &result), KORVEX_OK);
  EXPECT_EQ(payloadOf(w), expected);
  std::string part(1000, '\0');
  ASSERT_EQ(cursorReadPayload(blob, 3500, 1000, part.data()), KORVEX_OK);
  EXPECT_EQ(part, expected.substr(3500, 1000));
  // Another row changing leaves it alone; its own row changing does not.
  insertRow(w, 8, 100);
  bool moved = true;
  ASSERT_EQ(cursorRestore(blob, &moved), KORVEX_OK);
  EXPECT_FALSE(moved);
  EXPECT_EQ(cursorReadPayload(blob, 0, 10, part.data()), KORVEX_OK);
  insertRow(w, 7, 100);
  EXPECT_EQ(cursorWritePayload(blob, 0, 1, "a"), KORVEX_ABORT);
  EXPECT_FALSE(cursorIsValid(blob));
}

// An index entry equal to the key may sit on an interior page: the seek
// stops there and reports it found.
TEST_F(BtreeCursorTest, SeekFindsEqualInteriorIndexEntry) {
  IndexKeys keys;
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_BLOBKEY);
  Cursor c;
  ASSERT_EQ(c.open(h, root, true, keys.kd), KORVEX_OK);
  for (int64_t k = 0; k < 2000; k++) {
    std::string r = indexRecord(std::string(60, char('a' + k % 20)), k);
    ASSERT_EQ(cursorInsertKey(c, r.data(), int64_t(r.size()), false, 0), KORVEX_OK);
  }
  int interior = 0;
  for (int64_t k = 0; k < 2000; k++) {
    std::string r = indexRecord(std::string(60, char('a' + k % 20)), k);
    SeekKey key(keys.kd, r);
    int result = 99;
    ASSERT_EQ(cursorSeekKey(c, key.get(), false, &result), KORVEX_OK);
    ASSERT_EQ(result, 0) << k;
    EXPECT_EQ(payloadOf(c), r);
    if (!c.get()->pages[c.get()->depth]->leaf) interior++;
  }
  EXPECT_GT(interior, 10);
}

// The machine's forms: a cursor with memory of its own, and the step
// functions Next and Prev carry.
TEST_F(BtreeCursorTest, AllocatedCursorAndStepFunctions) {
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_INTKEY);
  TreeCursor* c = nullptr;
  ASSERT_EQ(treeCursorOpen(h, root, true, nullptr, &c), KORVEX_OK);
  for (int64_t k = 1; k <= 500; k++) insertRow(c, k, 300);
  bool empty = true;
  ASSERT_EQ(cursorFirst(c, &empty), KORVEX_OK);
  int atEnd = 0;
  int64_t n = 1;
  while (treeCursorNext(c, &atEnd) == KORVEX_OK && !atEnd) n++;
  EXPECT_EQ(atEnd, 1);
  EXPECT_EQ(n, 500);
  ASSERT_EQ(cursorLast(c, &empty), KORVEX_OK);
  atEnd = 0;
  for (n = 1; treeCursorPrevious(c, &atEnd) == KORVEX_OK && !atEnd;) n++;
  EXPECT_EQ(atEnd, 1);
  EXPECT_EQ(n, 500);
  treeCursorClose(c);
  EXPECT_FALSE(btreeHasOpenCursors(h));
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
}

// Rows inserted after a cursorLast: after a larger rowid than the last
// they go to the end without a seek (with gaps between the rowids, across
// the splits that move the cursor), the last rowid again replaces its row,
// a smaller one finds its place.
TEST_F(BtreeCursorTest, InsertsAfterTheLastRowAppendReplaceOrSeek) {
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_INTKEY);
  Cursor c;
  ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
  std::mt19937 rng(5);
  std::map<int64_t, std::string> rows;
  int64_t last = -1000;
  for (int i = 0; i < 6000; i++) {
    bool empty = true;
    ASSERT_EQ(cursorLast(c, &empty), KORVEX_OK);
    int64_t key = last + 1 + int64_t(rng() % 5);  // mostly: after the last, gaps of 0 to 4
    if (i % 8 == 7) key = last;                    // the last again
    if (i % 8 == 3) key = -1000 + 2 * int64_t(rng() % 500);  // back among the rows
    std::string d = makeData(key, 40 + size_t(rng() % 200));
    ASSERT_EQ(cursorInsertRow(c, key, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
    rows[key] = d;
    last = rows.rbegin()->first;
  }
  c.close();
  std::map<int64_t, std::string> stored;
  for (auto& [k, v] : scanTable(h, root)) stored[k] = v;
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(stored.size(), rows.size());
  EXPECT_TRUE(stored == rows);
  EXPECT_EQ(integrity(h, {root}), "ok");
}

// Page 1 is a root too: its tree grows a level below the file header and
// gives it back, leaving the header alone.
TEST_F(BtreeCursorTest, PageOneGrowsAndShrinksUnderTheHeader) {
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  Cursor c;
  ASSERT_EQ(c.open(h, 1, true), KORVEX_OK);
  std::mt19937 rng(2);
  for (int64_t k = 1; k <= 3000; k++) insertRow(c, int64_t(rng() % 100000), 40 + size_t(k % 500));
  c.close();
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {}), "ok");
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  ASSERT_EQ(c.open(h, 1, true), KORVEX_OK);
  bool empty = false;
  for (;;) {
    ASSERT_EQ(cursorLast(c, &empty), KORVEX_OK);
    if (empty) break;
    ASSERT_EQ(cursorDelete(c), KORVEX_OK);
  }
  c.close();
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {}), "ok");
  h.close();
  std::string file = readFileBytes(dir.file("c.db"));
  EXPECT_EQ(file.substr(0, 16), std::string("Korvex format 3", 16));
  EXPECT_EQ(uint8_t(file[100]), PAGE_TABLE_LEAF);
  EXPECT_EQ(load16(reinterpret_cast<const uint8_t*>(file.data()) + 103), 0u);
}

// A valid leaf can be left with one byte between its cell pointers and
// its content (too little for another pointer) while a freeblock holds
// plenty: the next insert that fits defragments the page rather than
// calling it corrupt.
TEST_F(BtreeCursorTest, GapTooSmallForAPointerBesideAFreeblockDefragments) {
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_INTKEY);
  Cursor c;
  ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
  // 1024-byte leaf, 8-byte header: nine 100-byte cells and one of 95
  // (each with its 2-byte pointer) leave a 1-byte gap.
  std::map<int64_t, std::string> rows;
  auto put = [&](int64_t k, size_t payload) {
    rows[k] = makeData(k, payload);
    ASSERT_EQ(cursorInsertRow(c, k, rows[k].data(), int(payload), 0, false, 0), KORVEX_OK);
  };
  for (int64_t k = 1; k <= 9; k++) put(k, 98);
  put(10, 93);
  int result = 0;
  ASSERT_EQ(cursorSeekRowid(c, 5, false, &result), KORVEX_OK);
  ASSERT_EQ(cursorDelete(c), KORVEX_OK);  // a 100-byte freeblock; the gap is 3 bytes
  rows.erase(5);
  put(11, 18);  // 20 bytes from the freeblock; the gap is 1 byte again
  c.close();
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  const std::string file = readFileBytes(dir.file("c.db"));
  const auto* page = reinterpret_cast<const uint8_t*>(file.data()) + 1024 * (root - 1);
  ASSERT_EQ(load16(page + PH_CONTENT_START) - (8 + 2 * load16(page + PH_CELL_COUNT)), 1u);
  ASSERT_NE(load16(page + PH_FIRST_FREEBLOCK), 0u);

  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
  put(12, 38);  // fits only in the freeblock's 80 bytes
  c.close();
  EXPECT_TRUE(scanTable(h, root) == rows);
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  EXPECT_EQ(integrity(h, {root}), "ok");
}

// Rows appended in rowid order fill their pages (quick balance), and the
// cursor keeps appending without seeking.
TEST_F(BtreeCursorTest, IncreasingRowidsLeavePagesNearlyFull) {
  ASSERT_EQ(btreeSetPageSize(h, 4096, 0, false), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
  uint32_t root = create(BTREE_INTKEY);
  Cursor c;
  ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
  const int rows = 100000;
  std::string d = makeData(1, 20);
  for (int64_t k = 1; k <= rows; k++) {
    bool empty = false;
    ASSERT_EQ(cursorLast(c, &empty), KORVEX_OK);
    ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, true, 0), KORVEX_OK);
  }
  c.close();
  ASSERT_EQ(btreeCommit(h), KORVEX_OK);
  // A leaf cell here is 1 + 3 + 20 bytes plus its 2-byte pointer; the
  // leaves hold (4096 - 8) / 26 = 157 of them when full.
  uint32_t pages = btreeLastPage(h);
  double fullLeaves = rows / 157.0;
  EXPECT_LT(pages, uint32_t(fullLeaves * 1.03) + 10) << pages;
  EXPECT_EQ(integrity(h, {root}), "ok");
}

}  // namespace
