// B-tree work under injected faults. An I/O error or a simulated power cut
// at every I/O point of a multi-page transaction, and an allocation
// failure at every allocation of it: afterwards the file holds exactly the
// old or the new content and passes the integrity check.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Rows = std::map<int64_t, std::string>;

// SetUp commits one starting file and keeps its bytes. Each run then puts those bytes back,
// performs the same transaction with a single fault armed, and compares the result with the rows
// before and after it. The test parameter is the auto-vacuum mode.
class BtreeFaultTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    path = dir.file("f.db");
    // The committed starting point: two trees, overflow rows, a freelist.
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    ASSERT_EQ(btreeSetAutoVacuum(h, GetParam()), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &other), KORVEX_OK);
    {
      Cursor c;
      ASSERT_EQ(c.open(h, root, true), KORVEX_OK);
      for (int64_t k = 1; k <= 300; k++) {
        std::string d = makeData(k, k % 10 == 0 ? 2200 : 90);
        ASSERT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0), KORVEX_OK);
        before[k] = d;
      }
      // The second tree exists to be cleared by the transaction. Whether it is empty afterwards
      // tells the new state from the old, independently of the rows in the first tree.
      Cursor o;
      ASSERT_EQ(o.open(h, other, true), KORVEX_OK);
      for (int64_t k = 1; k <= 100; k++) {
        ASSERT_EQ(cursorInsertRow(o, k, "x", 1, 0, false, 0), KORVEX_OK);
      }
    }
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    h.close();
    startBytes = readFileBytes(path);
    // The transaction under test, and what it leaves behind.
    after = before;
    for (int64_t k = 5; k <= 300; k += 4) after.erase(k);
    for (int64_t k = 301; k <= 420; k++) after[k] = makeData(k, k % 7 == 0 ? 3100 : 150);
    // The order of these three loops matters: key 29 is erased by the first and put back here with
    // new content, just as the workload deletes first and inserts later. Key 20 shrinks from 2200
    // bytes to 700.
    for (int64_t k = 2; k <= 300; k += 9) after[k] = makeData(k + 1000, 700);
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    uninstallFaultVfs();
  }

  // Turns the starting content into `after` and an empty second tree in one transaction. It
  // returns the first error and leaves the transaction open, so the caller has to roll back.
  int workload(BtreeFile* bt) {
    int rc = btreeBeginTransaction(bt, 1);
    if (rc != KORVEX_OK) return rc;
    Cursor c;
    rc = c.open(bt, root, true);
    for (int64_t k = 5; rc == KORVEX_OK && k <= 300; k += 4) {
      int result = 0;
      rc = cursorSeekRowid(c, k, false, &result);
      if (rc == KORVEX_OK && result == 0) rc = cursorDelete(c);
    }
    for (auto& [k, d] : after) {
      if (rc != KORVEX_OK) break;
      auto it = before.find(k);
      // Unchanged rows are skipped. A key that still exists with other content, such as 2, is
      // replaced by the insert.
      if (it != before.end() && it->second == d) continue;
      rc = cursorInsertRow(c, k, d.data(), int(d.size()), 0, false, 0);
    }
    c.close();
    if (rc == KORVEX_OK) {
      int64_t changes = 0;
      rc = btreeClearTree(bt, other, &changes);
    }
    if (rc == KORVEX_OK) rc = btreeCommit(bt);
    return rc;
  }

  // Reopens through the plain path and returns the rows (or fails).
  Rows contents(bool* otherCleared) {
    BtreeHandle h;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void.
    EXPECT_EQ(h.open(path, vfs), KORVEX_OK);
    EXPECT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    Rows rows = scanTable(h, root);
    *otherCleared = scanTable(h, other).empty();
    btreeCommit(h);
    EXPECT_EQ(integrity(h, {root, other}), "ok");
    return rows;
  }

  void restoreStart() {
    // A journal left by the previous run belongs to the file state being replaced, so it must not
    // stay beside the restored bytes.
    std::remove((path + "-journal").c_str());
    writeFileBytes(path, startBytes);
    resetFaultVfsTracking();
  }

  // Runs the workload with `arm` applied; checks the outcome.
  void runOnce(const std::function<void()>& arm, const std::function<void()>& afterFault) {
    restoreStart();
    int rc;
    {
      BtreeHandle h;
      rc = h.open(path, vfs);
      if (rc == KORVEX_OK) {
        // Armed only after the open, as in the counting passes of the tests, so that the n-th
        // operation here is the n-th one counted there.
        arm();
        rc = workload(h);
        disarmIoFault();
        disarmAllocationFault();
        if (rc != KORVEX_OK) {
          // The fault is already disarmed, so the rollback itself runs undisturbed.
          btreeRollback(h, KORVEX_OK, false);
          // The same handle, without reopening, sees the old content.
          if (btreeBeginTransaction(h, 0) == KORVEX_OK) {
            Rows rows = scanTable(h, root);
            btreeCommit(h);
            EXPECT_TRUE(rows == before) << "after rollback, rc " << rc;
            EXPECT_EQ(integrity(h, {root, other}), "ok") << "after rollback, rc " << rc;
          }
        }
        // Runs while the handle is still open, so a simulated crash comes before the handle's own
        // cleanup.
        afterFault();
      }
    }
    disarmIoFault();
    disarmAllocationFault();
    bool cleared = false;
    Rows rows = contents(&cleared);
    if (rc == KORVEX_OK) {
      EXPECT_TRUE(rows == after && cleared) << "a committed transaction was lost";
    } else {
      // A failed call may leave either state, but both trees must agree: new rows beside a second
      // tree that is still full count as a failure.
      EXPECT_TRUE((rows == before && !cleared) || (rows == after && cleared)) << "rc " << rc;
    }
  }

  ScratchDir dir;
  std::string path;
  Vfs* vfs = nullptr;
  uint32_t root = 0;
  uint32_t other = 0;
  Rows before;
  Rows after;
  std::string startBytes;
};

TEST_P(BtreeFaultTest, IoErrorAtEveryOperation) {
  restoreStart();
  int64_t operations;
  {
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    // The limit of 1 << 30 is far beyond the workload's length, so this pass only counts the
    // operations.
    armIoFault(FaultAnyKind, 1 << 30, false);
    ASSERT_EQ(workload(h), KORVEX_OK);
    operations = ioOperationsSinceArm();
    disarmIoFault();
  }
  ASSERT_GT(operations, 10);
  // The last round, operations + 1, puts the fault behind the final operation, so the commit is
  // expected to go through.
  for (int64_t n = 1; n <= operations + 1; n++) {
    SCOPED_TRACE(n);
    runOnce([&] { armIoFault(FaultAnyKind, int(n), n % 2 == 0); }, [] {});
    if (HasFailure()) return;
  }
}

TEST_P(BtreeFaultTest, PowerLossAtEveryWrite) {
  restoreStart();
  int64_t writes;
  {
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    armIoFault(FaultWrite | FaultSync | FaultTruncate, 1 << 30, false);
    ASSERT_EQ(workload(h), KORVEX_OK);
    writes = ioOperationsSinceArm();
    disarmIoFault();
  }
  // Rounds 3, 6, 9 and so on tear sectors, the others drop unsynced data. In the last round the
  // commit succeeds before the power goes, so its content must survive.
  for (int64_t n = 1; n <= writes + 1; n++) {
    SCOPED_TRACE(n);
    // From the n-th write on nothing reaches the disk; then the power goes.
    runOnce([&] { armIoFault(FaultWrite | FaultSync | FaultTruncate, int(n), true); },
            [&] { simulateCrash(n % 3 == 0 ? CrashMode::TearSectors : CrashMode::DiscardUnsynced, uint32_t(n)); });
    if (HasFailure()) return;
  }
}

TEST_P(BtreeFaultTest, AllocationFailureAtEveryAllocation) {
  restoreStart();
  int64_t allocations;
  {
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    armAllocationFault(1 << 30, false);
    ASSERT_EQ(workload(h), KORVEX_OK);
    allocations = allocationsSinceArm();
    disarmAllocationFault();
  }
  ASSERT_GT(allocations, 10);
  for (int64_t n = 1; n <= allocations + 1; n++) {
    SCOPED_TRACE(n);
    runOnce([&] { armAllocationFault(int(n), n % 2 == 0); }, [] {});
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(AutoVacuum, BtreeFaultTest,
                         ::testing::Values(AUTOVACUUM_NONE, AUTOVACUUM_FULL),
                         [](const ::testing::TestParamInfo<int>& i) {
                           // Test name suffixes must be unique, and any nonzero mode gets the same
                           // one here, so adding a third mode needs another name.
                           return i.param ? std::string("autovacuum") : std::string("plain");
                         });

}  // namespace
