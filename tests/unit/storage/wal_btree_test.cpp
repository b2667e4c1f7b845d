// The log through the B-tree: switching into and out of log mode, several
// connections of one process on one file (snapshots, the writer slot, a
// stale snapshot), the last close, exclusive locking mode with the index
// on the heap, read-only and immutable opens.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "storage/os.h"
#include "storage/os_platform.h"
#include "tests/unit/storage/wal_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

bool exists(const std::string& path) { return std::filesystem::exists(path); }

Rows rowsOf(int64_t from, int64_t to, int round) {
  Rows r;
  for (int64_t k = from; k <= to; ++k) r[k] = rowValue(k, round);
  return r;
}

// A name with URI parameters, as the connection layer hands it down.
std::string uriName(const std::string& path, const std::string& key, const std::string& value) {
  std::string s = path;
  s += '\0';
  s += key;
  s += '\0';
  s += value;
  s += '\0';
  s += '\0';
  return s;
}

// The platform's Vfs with the shared memory of its files changed: kNoShm, a
// medium where no "-shm" file can be made (mapping fails); kReadOnlyShm,
// an index this process may only read (another user's, on a medium it
// cannot write).
enum ShmVariant { kNoShm, kReadOnlyShm };
ShmVariant gShmVariant = kNoShm;
FileMethods gVariantMethods;
int (*gPosixShmMap)(OsFile*, int, int, bool, volatile void**) = nullptr;
Vfs gVariantVfs;

int variantShmMap(OsFile* f, int region, int size, bool extend, volatile void** out) {
  *out = nullptr;
  if (gShmVariant == kNoShm) return KORVEX_CANTOPEN;
  int rc = gPosixShmMap(f, region, size, extend, out);
  return rc == KORVEX_OK && *out ? KORVEX_READONLY : rc;
}
int variantOpen(Vfs*, const char* name, OsFile* file, int flags, int* outFlags) {
  Vfs* base = platformVfs(0);
  int rc = base->xOpen(base, name, file, flags, outFlags);
  if (rc == KORVEX_OK) {
    gVariantMethods = *file->methods;
    gPosixShmMap = file->methods->xShmMap;
    gVariantMethods.xShmMap = variantShmMap;
    file->methods = &gVariantMethods;
  }
  return rc;
}
Vfs* shmVariantVfs(ShmVariant variant) {
  gShmVariant = variant;
  gVariantVfs = *platformVfs(0);
  gVariantVfs.name = "shmvariant";
  gVariantVfs.next = nullptr;
  gVariantVfs.xOpen = variantOpen;
  return &gVariantVfs;
}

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


TEST_F(WalBtreeTest, AReaderKeepsItsSnapshotAndCannotWriteOnIt) {
  BtreeHandle writer;
  ASSERT_EQ(createWalDatabase(writer, path), KORVEX_OK);
  ASSERT_EQ(writeRows(writer, kTable, 1, 20, 1), KORVEX_OK);
  BtreeHandle reader;
  ASSERT_EQ(reader.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(reader, 0), KORVEX_OK);
  EXPECT_EQ(scanTable(reader, kTable), rowsOf(1, 20, 1));
  for (int round = 2; round <= 4; ++round) {
    ASSERT_EQ(writeRows(writer, kTable, 1, 30, round), KORVEX_OK);
  }
  // Three commits later the open read transaction still sees its snapshot.
  EXPECT_EQ(scanTable(reader, kTable), rowsOf(1, 20, 1));
  // Writing on it would lose those commits.
  EXPECT_EQ(btreeBeginTransaction(reader, 1), KORVEX_BUSY_SNAPSHOT);
  EXPECT_EQ(scanTable(reader, kTable), rowsOf(1, 20, 1));
  ASSERT_EQ(btreeCommit(reader), KORVEX_OK);
  // A new transaction starts from the newest commit and may write.
  EXPECT_EQ(readRows(reader, kTable), rowsOf(1, 30, 4));
  EXPECT_EQ(writeRows(reader, kTable, 31, 31, 5), KORVEX_OK);
}

TEST_F(WalBtreeTest, OneWriterAtATimeAndReadersAreNeverBlocked) {
  BtreeHandle a;
  ASSERT_EQ(createWalDatabase(a, path), KORVEX_OK);
  ASSERT_EQ(writeRows(a, kTable, 1, 10, 1), KORVEX_OK);
  BtreeHandle b;
  ASSERT_EQ(b.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(a, 1), KORVEX_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(a, kTable, true), KORVEX_OK);
    std::string v = rowValue(99, 9);
    ASSERT_EQ(cursorInsertRow(c, 99, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
  }
  EXPECT_EQ(btreeBeginTransaction(b, 1), KORVEX_BUSY);
  // While a's transaction is open, b reads the last commit.
  EXPECT_EQ(readRows(b, kTable), rowsOf(1, 10, 1));
  ASSERT_EQ(btreeCommit(a), KORVEX_OK);
  Rows expected = rowsOf(1, 10, 1);
  expected[99] = rowValue(99, 9);
  EXPECT_EQ(readRows(b, kTable), expected);
  // A rolled-back transaction leaves no trace for anyone.
  ASSERT_EQ(btreeBeginTransaction(b, 1), KORVEX_OK);
  {
    Cursor c;
    ASSERT_EQ(c.open(b, kTable, true), KORVEX_OK);
    for (int64_t k = 100; k < 400; ++k) {
      std::string v = rowValue(k, 7, 500);
      ASSERT_EQ(cursorInsertRow(c, k, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
    }
  }
  ASSERT_EQ(btreeRollback(b, KORVEX_OK, false), KORVEX_OK);
  EXPECT_EQ(readRows(b, kTable), expected);
  EXPECT_EQ(readRows(a, kTable), expected);
  EXPECT_EQ(integrity(a, {kTable}), "ok");
}

TEST_F(WalBtreeTest, ExclusiveLockingModeKeepsTheIndexOnTheHeap) {
  Rows expected = rowsOf(1, 100, 1);
  {
    BtreeHandle h;
    ASSERT_EQ(h.open(path), KORVEX_OK);
    EXPECT_EQ(pagerSetLockingMode(btreePager(h), 1), 1);
    uint32_t root = 0;
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    ASSERT_EQ(setJournalMode(h, JournalWal), JournalWal);
    ASSERT_EQ(writeRows(h, kTable, 1, 100, 1), KORVEX_OK);
    EXPECT_TRUE(exists(path + "-wal"));
    EXPECT_FALSE(exists(path + "-shm"));
    // The heap index cannot be shared, so the mode stays exclusive.
    EXPECT_EQ(pagerSetLockingMode(btreePager(h), 0), 1);
    BtreeHandle other;
    ASSERT_EQ(other.open(path), KORVEX_OK);
    int rc = KORVEX_OK;
    readRows(other, kTable, &rc);
    EXPECT_EQ(rc, KORVEX_BUSY);
    EXPECT_EQ(readRows(h, kTable), expected);
  }
  EXPECT_FALSE(exists(path + "-wal"));
  BtreeHandle again;
  ASSERT_EQ(again.open(path), KORVEX_OK);
  EXPECT_EQ(readRows(again, kTable), expected);
  EXPECT_EQ(setJournalMode(again, JournalQuery), JournalWal);
}

TEST_F(WalBtreeTest, ReadOnlyConnectionsReadTheLogAndLeaveIt) {
  BtreeHandle writer;
  ASSERT_EQ(createWalDatabase(writer, path), KORVEX_OK);
  ASSERT_EQ(writeRows(writer, kTable, 1, 40, 1), KORVEX_OK);
  {
    BtreeHandle reader;
    ASSERT_EQ(reader.open(path, nullptr, 0, OpenReadOnly | OpenMainDb), KORVEX_OK);
    EXPECT_EQ(readRows(reader, kTable), rowsOf(1, 40, 1));
    EXPECT_EQ(btreeBeginTransaction(reader, 1), KORVEX_READONLY);
    btreeCommit(reader);
    int log = 0, done = 0;
    EXPECT_EQ(btreeCheckpoint(reader, WalCheckpointPassive, &log, &done), KORVEX_READONLY);
    ASSERT_EQ(writeRows(writer, kTable, 41, 50, 2), KORVEX_OK);
    Rows expected = rowsOf(1, 40, 1);
    for (auto& [k, v] : rowsOf(41, 50, 2)) expected[k] = v;
    EXPECT_EQ(readRows(reader, kTable), expected);
    writer.close();
    // The reader's shared lock kept the writer's close from removing the
    // log; the reader's own close never touches it.
  }
  EXPECT_TRUE(exists(path + "-wal"));
  BtreeHandle next;
  ASSERT_EQ(next.open(path), KORVEX_OK);
  EXPECT_EQ(readRows(next, kTable).size(), 50u);
}

TEST_F(WalBtreeTest, ReadOnlyWithoutAnyIndexReadsACleanlyClosedDatabase) {
  {
    BtreeHandle h;
    ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
    ASSERT_EQ(writeRows(h, kTable, 1, 30, 1), KORVEX_OK);
  }
  ASSERT_FALSE(exists(path + "-wal"));
  // Read-only media: no "-shm" can be made and there is no log.
  BtreeHandle reader;
  ASSERT_EQ(reader.open(path, shmVariantVfs(kNoShm), 0, OpenReadOnly | OpenMainDb), KORVEX_OK);
  EXPECT_EQ(readRows(reader, kTable), rowsOf(1, 30, 1));
  EXPECT_EQ(setJournalMode(reader, JournalQuery), JournalWal);
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));
  // Should a log appear, this connection cannot share it: it must not
  // read the database as if there were none.
  BtreeHandle writer;
  ASSERT_EQ(writer.open(path), KORVEX_OK);
  ASSERT_EQ(writeRows(writer, kTable, 31, 31, 2), KORVEX_OK);
  int rc = KORVEX_OK;
  readRows(reader, kTable, &rc);
  EXPECT_EQ(rc, KORVEX_CANTOPEN);
}

TEST_F(WalBtreeTest, AnImmutableOpenReadsTheFileAsItIs) {
  {
    BtreeHandle h;
    ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
    ASSERT_EQ(writeRows(h, kTable, 1, 30, 1), KORVEX_OK);
  }
  BtreeHandle h;
  ASSERT_EQ(h.open(uriName(path, "immutable", "1"), nullptr, 0, OpenReadOnly | OpenMainDb | OpenUri),
            KORVEX_OK);
  EXPECT_EQ(readRows(h, kTable), rowsOf(1, 30, 1));
  EXPECT_EQ(btreeBeginTransaction(h, 1), KORVEX_READONLY);
  btreeCommit(h);
  EXPECT_FALSE(exists(path + "-wal"));
  EXPECT_FALSE(exists(path + "-shm"));
}

TEST_F(WalBtreeTest, ModesThatCannotBeSetAreIgnored) {
  BtreeHandle h;
  ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
  // Not inside a transaction.
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  int mode = JournalDelete;
  EXPECT_EQ(btreeSetJournalMode(h, &mode), KORVEX_LOCKED);
  EXPECT_EQ(mode, JournalWal);
  btreeCommit(h);
  // Leaving the log needs the database to ourselves.
  BtreeHandle other;
  ASSERT_EQ(other.open(path), KORVEX_OK);
  EXPECT_EQ(readRows(other, kTable).size(), 0u);
  mode = JournalDelete;
  EXPECT_EQ(btreeSetJournalMode(h, &mode), KORVEX_BUSY);
  EXPECT_EQ(mode, JournalWal);
  other.close();
  EXPECT_EQ(setJournalMode(h, JournalPersist), JournalPersist);
  // Temporary and in-memory databases have no log.
  for (const char* name : {"", ":memory:"}) {
    BtreeHandle t;
    ASSERT_EQ(t.open(name), KORVEX_OK);
    int before = setJournalMode(t, JournalQuery);
    EXPECT_EQ(setJournalMode(t, JournalWal), before) << name;
  }
}


// A reader drops from its cache only the pages other connections' commits
// wrote (the log tells which); everything else it keeps must still be right,
// also when a commit shrinks the file and a later one grows it again.
TEST_F(WalBtreeTest, ACachingReaderSeesEveryOtherConnectionsCommit) {
  BtreeHandle writer;
  ASSERT_EQ(writer.open(path), KORVEX_OK);
  ASSERT_EQ(btreeSetAutoVacuum(writer, AUTOVACUUM_FULL), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeBeginTransaction(writer, 1), KORVEX_OK);
  ASSERT_EQ(btreeCreateTree(writer, BTREE_INTKEY, &root), KORVEX_OK);
  ASSERT_EQ(btreeCommit(writer), KORVEX_OK);
  ASSERT_EQ(setJournalMode(writer, JournalWal), JournalWal);
  Rows model;
  BtreeHandle reader;
  ASSERT_EQ(reader.open(path), KORVEX_OK);
  std::mt19937 rng(5);
  uint32_t version = btreeDataVersion(reader);
  for (int round = 1; round <= 30; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(btreeBeginTransaction(writer, 1), KORVEX_OK);
    {
      Cursor c;
      ASSERT_EQ(c.open(writer, root, true), KORVEX_OK);
      const bool shrink = round % 7 == 0;
      for (int i = 0; i < (shrink ? 400 : 25); ++i) {
        int64_t k = 1 + int64_t(rng() % 600);
        int result = 0;
        if (shrink || rng() % 4 == 0) {
          ASSERT_EQ(cursorSeekRowid(c, k, false, &result), KORVEX_OK);
          if (result == 0) ASSERT_EQ(cursorDelete(c), KORVEX_OK);
          model.erase(k);
        } else {
          std::string v = rowValue(k, round, 100 + rng() % 900);
          ASSERT_EQ(cursorInsertRow(c, k, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
          model[k] = v;
        }
      }
    }
    ASSERT_EQ(btreeCommit(writer), KORVEX_OK);
    EXPECT_TRUE(readRows(reader, root) == model);
    EXPECT_NE(btreeDataVersion(reader), version);
    version = btreeDataVersion(reader);
    EXPECT_EQ(integrity(reader, {root}), "ok");
    if (HasFailure()) return;
  }
}


TEST_F(WalBtreeTest, AReadOnlyIndexNeitherRebuildsNorMovesMarks) {
  {
    BtreeHandle h;
    ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
    ASSERT_EQ(writeRows(h, kTable, 1, 20, 1), KORVEX_OK);
    // What a crash leaves: the database and its log, no index.
    writeFileBytes(dir.file("crashed.db"), readFileBytes(path));
    writeFileBytes(dir.file("crashed.db-wal"), readFileBytes(path + "-wal"));
  }
  const std::string crashed = dir.file("crashed.db");
  {
    BtreeHandle reader;
    ASSERT_EQ(reader.open(crashed, shmVariantVfs(kReadOnlyShm), 0, OpenReadOnly | OpenMainDb),
              KORVEX_OK);
    int rc = KORVEX_OK;
    readRows(reader, kTable, &rc);
    EXPECT_EQ(rc, KORVEX_READONLY_RECOVERY);
  }
  // A connection that may write the index rebuilds it; then the read-only
  // one can read through it.
  BtreeHandle writer;
  ASSERT_EQ(writer.open(crashed), KORVEX_OK);
  EXPECT_EQ(readRows(writer, kTable), rowsOf(1, 20, 1));
  BtreeHandle reader;
  ASSERT_EQ(reader.open(crashed, shmVariantVfs(kReadOnlyShm), 0, OpenReadOnly | OpenMainDb),
            KORVEX_OK);
  EXPECT_EQ(readRows(reader, kTable), rowsOf(1, 20, 1));
  reader.close();
  // Nor does it claim a read mark: with none usable it gives up.
  TestFile index;
  ASSERT_EQ(index.open(crashed, OpenReadWrite | OpenMainDb), KORVEX_OK);
  volatile void* block = nullptr;
  ASSERT_EQ(osShmMap(index.file(), 0, 32768, false, &block), KORVEX_OK);
  auto* marks = reinterpret_cast<volatile uint32_t*>(static_cast<volatile uint8_t*>(block) + 100);
  for (int i = 1; i < 5; ++i) marks[i] = 0xFFFFFFFF;
  ASSERT_EQ(reader.open(crashed, shmVariantVfs(kReadOnlyShm), 0, OpenReadOnly | OpenMainDb),
            KORVEX_OK);
  int rc = KORVEX_OK;
  readRows(reader, kTable, &rc);
  EXPECT_EQ(rc, KORVEX_READONLY_CANTLOCK);
  EXPECT_EQ(readRows(writer, kTable), rowsOf(1, 20, 1));  // which claims one again
  osShmUnmap(index.file(), false);
}

TEST_F(WalBtreeTest, ExclusiveLockingModeOverAnOpenLog) {
  BtreeHandle h;
  ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
  ASSERT_EQ(writeRows(h, kTable, 1, 10, 1), KORVEX_OK);
  BtreeHandle other;
  ASSERT_EQ(other.open(path), KORVEX_OK);
  EXPECT_EQ(readRows(other, kTable).size(), 10u);
  other.close();
  // The index stays in shared memory; the first write locks the database
  // and keeps it locked.
  EXPECT_EQ(pagerSetLockingMode(btreePager(h), 1), 1);
  ASSERT_EQ(writeRows(h, kTable, 11, 20, 2), KORVEX_OK);
  ASSERT_EQ(other.open(path), KORVEX_OK);
  int rc = KORVEX_OK;
  readRows(other, kTable, &rc);
  EXPECT_EQ(rc, KORVEX_BUSY);
  // Back to normal: after the next transaction the lock goes.
  EXPECT_EQ(pagerSetLockingMode(btreePager(h), 0), 0);
  ASSERT_EQ(writeRows(h, kTable, 21, 30, 3), KORVEX_OK);
  Rows expected = rowsOf(1, 10, 1);
  for (auto& [k, v] : rowsOf(11, 20, 2)) expected[k] = v;
  for (auto& [k, v] : rowsOf(21, 30, 3)) expected[k] = v;
  EXPECT_EQ(readRows(other, kTable), expected);
  ASSERT_EQ(writeRows(other, kTable, 31, 31, 4), KORVEX_OK);
  expected[31] = rowValue(31, 4);
  EXPECT_EQ(readRows(h, kTable), expected);
}


TEST_F(WalBtreeTest, APersistentLogStaysBehindTheLastClose) {
  for (int64_t limit : {int64_t(-1), int64_t(0)}) {
    SCOPED_TRACE(limit);
    std::filesystem::remove(path);
    {
      BtreeHandle h;
      ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
      int persist = 1;
      ASSERT_EQ(osFileControl(pagerDatabaseFile(btreePager(h)), FileControlPersistWal, &persist),
                KORVEX_OK);
      pagerSetJournalSizeLimit(btreePager(h), limit);
      ASSERT_EQ(writeRows(h, kTable, 1, 20, 1), KORVEX_OK);
    }
    ASSERT_TRUE(exists(path + "-wal"));
    // Everything was copied back; with a size limit the kept log is empty.
    EXPECT_EQ(readFileBytes(path + "-wal").empty(), limit == 0);
    BtreeHandle h;
    ASSERT_EQ(h.open(path), KORVEX_OK);
    EXPECT_EQ(readRows(h, kTable), rowsOf(1, 20, 1));
    ASSERT_EQ(writeRows(h, kTable, 21, 22, 2), KORVEX_OK);
    EXPECT_EQ(readRows(h, kTable).size(), 22u);
  }
}

}  // namespace
