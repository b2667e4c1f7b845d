// The log through the B-tree: switching into and out of log mode, several
// connections of one process on one file (snapshots, the writer slot, a
// stale snapshot), the last close, exclusive locking mode with the index
// on the heap, read-only and immutable opens.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/unit/storage/wal_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

class WalBtreeTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::string path = dir.file("w.db");
};

TEST_F(WalBtreeTest, SwitchingIntoAndOutOfTheLogKeepsTheData) {
  BtreeHandle h;
  ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
  EXPECT_EQ(setJournalMode(h, JournalQuery), JournalWal);
  ASSERT_EQ(writeRows(h, kTable, 1, 200, 1), KORVEX_OK);
  // The commit went to the log; the file header says log mode.
  EXPECT_TRUE(exists(path + "-wal"));
  EXPECT_TRUE(exists(path + "-shm"));
  std::string file = readFileBytes(path);
  EXPECT_EQ(file[18], 2);
  EXPECT_EQ(file[19], 2);

  Rows expected;
  for (int64_t k = 1; k <= 200; ++k) expected[k] = rowValue(k, 1);
  EXPECT_EQ(readRows(h, kTable), expected);

  // Out of the log: everything is copied back and both files go.
  EXPECT_EQ(setJournalMode(h, JournalTruncate), JournalTruncate);
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));
  file = readFileBytes(path);
  EXPECT_EQ(file[18], 1);
  EXPECT_EQ(file[19], 1);
  EXPECT_EQ(readRows(h, kTable), expected);
  EXPECT_EQ(integrity(h, {kTable}), "ok");
  h.close();

  BtreeHandle again;
  ASSERT_EQ(again.open(path), KORVEX_OK);
  EXPECT_EQ(readRows(again, kTable), expected);
  EXPECT_EQ(setJournalMode(again, JournalQuery), JournalDelete);
}

TEST_F(WalBtreeTest, TheLastCloseCopiesBackAndDeletesTheLog) {
  Rows expected;
  {
    BtreeHandle a;
    ASSERT_EQ(createWalDatabase(a, path), KORVEX_OK);
    BtreeHandle b;
    ASSERT_EQ(b.open(path), KORVEX_OK);
    ASSERT_EQ(writeRows(a, kTable, 1, 50, 1), KORVEX_OK);
    for (int64_t k = 1; k <= 50; ++k) expected[k] = rowValue(k, 1);
    EXPECT_EQ(readRows(b, kTable), expected);
    EXPECT_EQ(setJournalMode(b, JournalQuery), JournalWal);
    a.close();
    // b still uses the database: the log stays.
    EXPECT_TRUE(exists(path + "-wal"));
    ASSERT_EQ(writeRows(b, kTable, 51, 60, 2), KORVEX_OK);
    for (int64_t k = 51; k <= 60; ++k) expected[k] = rowValue(k, 2);
  }
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));
  // The database file alone holds everything, still in log mode.
  BtreeHandle c;
  ASSERT_EQ(c.open(path), KORVEX_OK);
  EXPECT_EQ(readRows(c, kTable), expected);
  EXPECT_EQ(setJournalMode(c, JournalQuery), JournalWal);
  EXPECT_EQ(integrity(c, {kTable}), "ok");
}

}  // namespace
