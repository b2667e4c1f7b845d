// Faults in log mode. Power loss: a run of commits, checkpoints, a log
// restart and the closing checkpoint is cut at every write, sync and
// truncation (the test Vfs keeps only what was synced, or tears unsynced
// sectors); after recovery the database holds a committed state - under
// full synchronisation the last one reported, or the one whose commit was
// under way - and passes the integrity check. An I/O error or a failed
// allocation at every point of a commit and checkpoint: the connection
// rolls back to the old content and the file holds the old or new one.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/wal_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct SyncCase {
  const char* name;
  unsigned flags;
};

class WalCrashTest : public ::testing::TestWithParam<SyncCase> {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    path = dir.file("c.db");
    BtreeHandle h;
    ASSERT_EQ(createWalDatabase(h, path, vfs), KORVEX_OK);
    ASSERT_EQ(writeRows(h, kTable, 1, 100, 0), KORVEX_OK);
    h.close();
    startBytes = readFileBytes(path);
    // The state after each commit of the workload.
    Rows s;
    for (int64_t k = 1; k <= 100; ++k) s[k] = rowValue(k, 0);
    states.push_back(s);
    for (int64_t k = 101; k <= 150; ++k) s[k] = rowValue(k, 1);
    states.push_back(s);
    for (int64_t k = 1; k <= 120; ++k) s[k] = rowValue(k, 2, 300);
    states.push_back(s);
    for (int64_t k = 130; k <= 150; ++k) s.erase(k);
    states.push_back(s);
    for (int64_t k = 200; k <= 230; ++k) s[k] = rowValue(k, 4);
    states.push_back(s);
  }
  void TearDown() override {
    disarmIoFault();
    uninstallFaultVfs();
  }

  int deleteRows(BtreeFile* bt, int64_t from, int64_t to) {
    int rc = btreeBeginTransaction(bt, 1);
    if (rc != KORVEX_OK) return rc;
    {
      Cursor c;
      rc = c.open(bt, kTable, true);
      for (int64_t k = from; rc == KORVEX_OK && k <= to; ++k) {
        int result = 0;
        rc = cursorSeekRowid(c, k, false, &result);
        if (rc == KORVEX_OK && result == 0) rc = cursorDelete(c);
      }
    }
    if (rc == KORVEX_OK) rc = btreeCommit(bt);
    if (rc != KORVEX_OK) btreeRollback(bt, KORVEX_OK, false);
    return rc;
  }

  // Commits states 1..4, with checkpoints between them; *commits counts
  // the commits that reported success, *durable those that must survive a
  // power cut (under normal synchronisation only a checkpoint syncs the log).
  int workload(BtreeHandle& h, int* commits, int* durable) {
    *commits = 0;
    *durable = 0;
    const bool full = (GetParam().flags & PagerSafetyMask) == PagerSafetyFull;
    auto committed = [&] {
      ++*commits;
      if (full) *durable = *commits;
    };
    btreeSetPagerFlags(h, GetParam().flags | PagerCacheSpill);
    btreeSetCacheSize(h, 12);  // the big update spills uncommitted frames
    int log = 0, done = 0;
    int rc = writeRows(h, kTable, 101, 150, 1);
    if (rc == KORVEX_OK) committed();
    if (rc == KORVEX_OK) rc = writeRows(h, kTable, 1, 120, 2, 300);
    if (rc == KORVEX_OK) committed();
    if (rc == KORVEX_OK) rc = btreeCheckpoint(h, WalCheckpointPassive, &log, &done);
    if (rc == KORVEX_OK) *durable = *commits;
    if (rc == KORVEX_OK) rc = deleteRows(h, 130, 150);
    if (rc == KORVEX_OK) committed();
    if (rc == KORVEX_OK) rc = btreeCheckpoint(h, WalCheckpointTruncate, &log, &done);
    if (rc == KORVEX_OK) *durable = *commits;
    // The next commit starts a new log.
    if (rc == KORVEX_OK) rc = writeRows(h, kTable, 200, 230, 4);
    if (rc == KORVEX_OK) committed();
    return rc;
  }

  void restoreStart() {
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    writeFileBytes(path, startBytes);
    resetFaultVfsTracking();
  }

  // What survived: a state the workload committed, none older than the
  // last durable one and none newer than the commit under way.
  void check(int commits, int durable, bool failed, const std::string& where) {
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK) << where;
    int rc = KORVEX_OK;
    Rows rows = readRows(h, kTable, &rc);
    ASSERT_EQ(rc, KORVEX_OK) << where;
    EXPECT_EQ(integrity(h, {kTable}), "ok") << where;
    int found = -1;
    for (int i = 0; i < int(states.size()); ++i) {
      if (rows == states[i]) found = i;
    }
    ASSERT_GE(found, 0) << where << ": not a committed state";
    EXPECT_GE(found, durable) << where << ": a durable commit was lost";
    EXPECT_LE(found, commits + (failed ? 1 : 0)) << where;
  }

  ScratchDir dir;
  std::string path;
  Vfs* vfs = nullptr;
  std::string startBytes;
  std::vector<Rows> states;
};

TEST_P(WalCrashTest, PowerLossAtEveryWriteAndSync) {
  constexpr unsigned kCut = FaultWrite | FaultSync | FaultTruncate;
  restoreStart();
  int64_t points = 0;
  {
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    armIoFault(kCut, 1 << 30, false);
    int commits = 0, durable = 0;
    ASSERT_EQ(workload(h, &commits, &durable), KORVEX_OK);
    h.close();
    points = ioOperationsSinceArm();
    disarmIoFault();
  }
  ASSERT_GT(points, 20);
  for (int64_t n = 1; n <= points + 1; ++n) {
    const CrashMode mode = n % 3 == 0 ? CrashMode::TearSectors : CrashMode::DiscardUnsynced;
    const std::string where = "cut at operation " + std::to_string(n) + (n % 3 == 0 ? " (torn)" : "");
    restoreStart();
    int commits = 0, durable = 0;
    int rc;
    {
      BtreeHandle h;
      ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
      // From the n-th operation on nothing reaches the disk; then the power goes.
      armIoFault(kCut, int(n), true);
      rc = workload(h, &commits, &durable);
      if (rc == KORVEX_OK) h.close();  // the closing checkpoint is cut too
      simulateCrash(mode, uint32_t(n));
      disarmIoFault();
    }
    check(commits, durable, rc != KORVEX_OK, where);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Synchronous, WalCrashTest,
                         ::testing::Values(SyncCase{"full", PagerSafetyFull},
                                           SyncCase{"normal", PagerSafetyNormal}),
                         [](const ::testing::TestParamInfo<SyncCase>& i) {
                           return std::string(i.param.name);
                         });

// Without power-safe overwrites a durable commit pads the log to a sector
// boundary - and must still sync it before it reports success.
TEST(WalCommitPadding, APaddedCommitIsDurable) {
  Vfs* vfs = installFaultVfs(false);
  ScratchDir dir;
  for (const char* psow : {"0", "1"}) {
    SCOPED_TRACE(psow);
    std::string path = dir.file(std::string("pad") + psow + ".db");
    std::string name = path;
    name += '\0';
    name += "psow";
    name += '\0';
    name += psow;
    name += '\0';
    name += '\0';
    const int flags = OpenReadWrite | OpenCreate | OpenMainDb | OpenUri;
    Rows expected;
    {
      BtreeHandle h;
      ASSERT_EQ(h.open(name, vfs, 0, flags), KORVEX_OK);
      uint32_t root = 0;
      ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
      ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
      ASSERT_EQ(btreeCommit(h), KORVEX_OK);
      ASSERT_EQ(setJournalMode(h, JournalWal), JournalWal);
      for (int round = 1; round <= 3; ++round) {
        ASSERT_EQ(writeRows(h, kTable, 1, 10 * round, round), KORVEX_OK);
        for (int64_t k = 1; k <= 10 * round; ++k) expected[k] = rowValue(k, round);
        if (psow[0] == '0') {
          // The last frame reaches the sector boundary after its start, so
          // a whole commit frame lies in sectors no later write touches.
          const int64_t size = int64_t(readFileBytes(path + "-wal").size());
          const int64_t lastStart = size - (1024 + 24);
          EXPECT_GE(size, (lastStart / 4096 + 1) * 4096) << "not padded";
        }
      }
      simulateCrash();
    }
    BtreeHandle h;
    ASSERT_EQ(h.open(name, vfs, 0, flags), KORVEX_OK);
    EXPECT_TRUE(readRows(h, kTable) == expected) << "a commit reported durable was lost";
  }
  uninstallFaultVfs();
}


// One commit that spills, then a checkpoint, under an I/O error or an
// allocation failure at each of their points.
class WalErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    path = dir.file("e.db");
    BtreeHandle h;
    ASSERT_EQ(createWalDatabase(h, path, vfs), KORVEX_OK);
    ASSERT_EQ(writeRows(h, kTable, 1, 80, 0), KORVEX_OK);
    h.close();
    startBytes = readFileBytes(path);
    for (int64_t k = 1; k <= 80; ++k) before[k] = rowValue(k, 0);
    after = before;
    for (int64_t k = 20; k <= 140; ++k) after[k] = rowValue(k, 1, 200);
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    uninstallFaultVfs();
  }
  // *committed: the commit reported success.
  int workload(BtreeFile* bt, bool* committed) {
    btreeSetCacheSize(bt, 10);
    int rc = writeRows(bt, kTable, 20, 140, 1, 200);
    *committed = rc == KORVEX_OK;
    int log = 0, done = 0;
    if (rc == KORVEX_OK) rc = btreeCheckpoint(bt, WalCheckpointFull, &log, &done);
    return rc;
  }
  void runOnce(const std::function<void()>& arm, const std::string& where) {
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    writeFileBytes(path, startBytes);
    resetFaultVfsTracking();
    bool committed = false;
    {
      BtreeHandle h;
      ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
      arm();
      int rc = workload(h, &committed);
      disarmIoFault();
      disarmAllocationFault();
      if (rc != KORVEX_OK) {
        // The same connection goes on from a committed state.
        int read = KORVEX_OK;
        Rows rows = readRows(h, kTable, &read);
        if (read == KORVEX_OK) {
          EXPECT_TRUE(rows == (committed ? after : before)) << where << ", rc " << rc;
          EXPECT_EQ(integrity(h, {kTable}), "ok") << where;
        }
      }
    }
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    int read = KORVEX_OK;
    Rows rows = readRows(h, kTable, &read);
    ASSERT_EQ(read, KORVEX_OK) << where;
    if (committed) {
      EXPECT_TRUE(rows == after) << where << ": a commit was lost";
    } else {
      EXPECT_TRUE(rows == before || rows == after) << where;
    }
    EXPECT_EQ(integrity(h, {kTable}), "ok") << where;
  }

  ScratchDir dir;
  std::string path;
  Vfs* vfs = nullptr;
  std::string startBytes;
  Rows before, after;
};

TEST_F(WalErrorTest, IoErrorAtEveryOperation) {
  int64_t operations = 0;
  runOnce([&] { armIoFault(FaultAnyKind, 1 << 30, false); }, "counting");
  operations = ioOperationsSinceArm();
  ASSERT_GT(operations, 20);
  for (int64_t n = 1; n <= operations + 1; ++n) {
    runOnce([&] { armIoFault(FaultAnyKind, int(n), n % 2 == 0); },
            "I/O error at operation " + std::to_string(n));
    if (HasFailure()) return;
  }
}

TEST_F(WalErrorTest, AllocationFailureAtEveryAllocation) {
  int64_t allocations = 0;
  runOnce([&] { armAllocationFault(1 << 30, false); }, "counting");
  allocations = allocationsSinceArm();
  ASSERT_GT(allocations, 5);
  for (int64_t n = 1; n <= allocations + 1; ++n) {
    runOnce([&] { armAllocationFault(int(n), n % 2 == 0); },
            "allocation failure " + std::to_string(n));
    if (HasFailure()) return;
  }
}

}  // namespace

// A rollback whose re-read of a page still in use fails (a read error at
// each read of the rollback in turn): the log forgets the frames, and no
// page the transaction wrote may stay cached as if it were committed. The
// same connection then reads, and writes on top of, the old content.
TEST(WalRollbackTest, AFailedRereadNeverKeepsTheUndoneContent) {
  Vfs* vfs = installFaultVfs(false);
  ScratchDir dir;
  const std::string path = dir.file("r.db");
  BtreeHandle h;
  ASSERT_EQ(createWalDatabase(h, path, vfs), KORVEX_OK);
  ASSERT_EQ(writeRows(h, kTable, 1, 200, 0), KORVEX_OK);
  Rows before = readRows(h, kTable);
  btreeSetCacheSize(h, 10);  // the transaction spills frames into the log
  int rereads = 0;
  for (int n = 1;; ++n) {
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    {
      Cursor c;
      ASSERT_EQ(c.open(h, kTable, true), KORVEX_OK);
      for (int64_t k = 1; k <= 200; ++k) {
        const std::string v = rowValue(k, 1, 90);
        ASSERT_EQ(cursorInsertRow(c, k, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
      }
    }
    armIoFault(FaultRead, n, false);
    btreeRollback(h, KORVEX_OK, false);
    const bool hit = ioFaultsHit() > 0;
    disarmIoFault();
    int rc = KORVEX_OK;
    Rows now = readRows(h, kTable, &rc);
    ASSERT_EQ(rc, KORVEX_OK) << "read " << n;
    EXPECT_TRUE(now == before) << "read " << n << " of the rollback failed: undone rows came back";
    EXPECT_EQ(integrity(h, {kTable}), "ok") << "read " << n;
    if (!hit || HasFailure()) break;
    ++rereads;
  }
  EXPECT_GT(rereads, 0) << "the rollback read nothing again";
  // A write after the failed rollbacks commits on top of the old content.
  ASSERT_EQ(writeRows(h, kTable, 300, 310, 2), KORVEX_OK);
  for (int64_t k = 300; k <= 310; ++k) before[k] = rowValue(k, 2);
  h.close();
  BtreeHandle again;
  ASSERT_EQ(again.open(path, vfs), KORVEX_OK);
  EXPECT_TRUE(readRows(again, kTable) == before);
  again.close();
  uninstallFaultVfs();
}
