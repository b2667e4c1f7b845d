// B-tree work under injected faults. A workload of several multi-page
// transactions (deletes, overflow rows, a cleared tree) runs with an I/O
// error, a simulated power cut or an allocation failure at each of its
// I/O points and allocations. Afterwards the file holds exactly the state
// of the last transaction that committed, or the one whose commit was
// interrupted, and passes the integrity check.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Rows = std::map<int64_t, std::string>;

// The content of both trees after a transaction.
struct State {
  Rows rows;   // the main table
  Rows other;  // the second table
  bool operator==(const State& o) const { return rows == o.rows && other == o.other; }
};

// One transaction of the workload: the changes, applied to the expected
// state too.
struct Change {
  std::vector<int64_t> deletes;        // rows of the main table
  Rows writes;                         // inserted or replaced rows of the main table
  bool clearOther = false;
  Rows otherWrites;
};

class BtreeFaultTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    setTearSectorSize(512);  // the journal's layout assumes 512-byte sectors
    path = dir.file("f.db");
    // The committed starting point: two trees, overflow rows.
    BtreeHandle h;
    ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
    ASSERT_EQ(btreeSetAutoVacuum(h, GetParam()), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(h, BTREE_INTKEY, &other), KORVEX_OK);
    State s0;
    for (int64_t k = 1; k <= 300; k++) s0.rows[k] = makeData(k, k % 10 == 0 ? 2200 : 90);
    for (int64_t k = 1; k <= 100; k++) s0.other[k] = "x";
    ASSERT_EQ(apply(h, Change{{}, s0.rows, false, s0.other}), KORVEX_OK);
    ASSERT_EQ(btreeCommit(h), KORVEX_OK);
    h.close();
    startBytes = readFileBytes(path);
    states.push_back(s0);

    // The transactions under test and the states they leave.
    Change t1;  // deletes, new rows (some spilling), rewrites; the second tree cleared
    for (int64_t k = 5; k <= 300; k += 4) t1.deletes.push_back(k);
    for (int64_t k = 301; k <= 420; k++) t1.writes[k] = makeData(k, k % 7 == 0 ? 3100 : 150);
    for (int64_t k = 2; k <= 300; k += 9) t1.writes[k] = makeData(k + 1000, 700);
    t1.clearOther = true;
    Change t2;  // the second tree refilled, a range of the first deleted (pages freed)
    for (int64_t k = 100; k <= 220; k++) t2.deletes.push_back(k);
    for (int64_t k = 1; k <= 150; k++) t2.otherWrites[k] = makeData(k + 5000, 60);
    Change t3;  // overflow rows rewritten with other sizes
    for (int64_t k = 10; k <= 420; k += 10) t3.writes[k] = makeData(k + 9000, k % 20 ? 5000 : 40);
    for (const Change& t : {t1, t2, t3}) {
      changes.push_back(t);
      State next = states.back();
      for (int64_t k : t.deletes) next.rows.erase(k);
      for (auto& [k, d] : t.writes) next.rows[k] = d;
      if (t.clearOther) next.other.clear();
      for (auto& [k, d] : t.otherWrites) next.other[k] = d;
      states.push_back(next);
    }
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    uninstallFaultVfs();
  }

  int apply(BtreeFile* bt, const Change& t) {
    Cursor c;
    int rc = c.open(bt, root, true);
    for (size_t i = 0; rc == KORVEX_OK && i < t.deletes.size(); ++i) {
      int result = 0;
      rc = cursorSeekRowid(c, t.deletes[i], false, &result);
      if (rc == KORVEX_OK && result == 0) rc = cursorDelete(c);
    }
    for (auto it = t.writes.begin(); rc == KORVEX_OK && it != t.writes.end(); ++it) {
      rc = cursorInsertRow(c, it->first, it->second.data(), int(it->second.size()), 0, false, 0);
    }
    c.close();
    if (rc == KORVEX_OK && t.clearOther) rc = btreeClearTree(bt, other, nullptr);
    Cursor o;
    if (rc == KORVEX_OK && !t.otherWrites.empty()) rc = o.open(bt, other, true);
    for (auto it = t.otherWrites.begin(); rc == KORVEX_OK && it != t.otherWrites.end(); ++it) {
      rc = cursorInsertRow(o, it->first, it->second.data(), int(it->second.size()), 0, false, 0);
    }
    return rc;
  }

  // How far a run of the workload got.
  struct Outcome {
    int rc = KORVEX_OK;
    size_t committed = 0;   // index into states of the last committed state
    bool inCommit = false;  // the failure hit the commit of the next one
  };

  Outcome workload(BtreeFile* bt) {
    Outcome out;
    for (size_t i = 0; i < changes.size(); ++i) {
      out.rc = btreeBeginTransaction(bt, 1);
      if (out.rc == KORVEX_OK) out.rc = apply(bt, changes[i]);
      if (out.rc == KORVEX_OK) {
        out.inCommit = true;
        out.rc = btreeCommit(bt);
      }
      if (out.rc != KORVEX_OK) return out;
      out.committed = i + 1;
      out.inCommit = false;
    }
    return out;
  }

  State read(BtreeFile* bt) {
    State s;
    if (btreeBeginTransaction(bt, 0) != KORVEX_OK) {
      ADD_FAILURE() << "cannot read";
      return s;
    }
    s.rows = scanTable(bt, root);
    s.other = scanTable(bt, other);
    btreeCommit(bt);
    EXPECT_EQ(integrity(bt, {root, other}), "ok");
    return s;
  }

  void expectAllowed(const State& s, const Outcome& out, const std::string& where) {
    bool ok = s == states[out.committed] || (out.inCommit && s == states[out.committed + 1]);
    EXPECT_TRUE(ok) << where << ": neither state " << out.committed
                    << (out.inCommit ? " nor the one being committed" : "") << " (rc " << out.rc << ")";
  }

  void restoreStart() {
    // A journal left by the previous run belongs to the file state being replaced, so it must not
    // stay beside the restored bytes.
    std::remove((path + "-journal").c_str());
    writeFileBytes(path, startBytes);
    resetFaultVfsTracking();
  }

  // Runs the workload with `arm` applied. After an I/O error or an
  // allocation failure the same handle rolls back and must see a state the
  // outcome allows; a power cut (`crash`) instead strikes the moment the
  // workload stopped, with the machine dead (nothing reaches the disk any
  // more, nothing is rolled back). Then a fresh handle checks the file.
  void runOnce(const std::function<void()>& arm, const std::string& where,
               const CrashMode* crash = nullptr, uint32_t seed = 0) {
    restoreStart();
    Outcome out;
    {
      BtreeHandle h;
      ASSERT_EQ(h.open(path, vfs), KORVEX_OK);
      arm();
      out = workload(h);
      if (crash && out.rc != KORVEX_OK) simulateCrash(*crash, seed);
      disarmIoFault();
      disarmAllocationFault();
      if (!crash && out.rc != KORVEX_OK) {
        btreeRollback(h, KORVEX_OK, false);
        // The same handle, without reopening, sees a state the outcome
        // allows (a commit whose journal was deleted but whose directory
        // could not be synced stands in the live file).
        expectAllowed(read(h), out, where + ", same handle after rollback");
      }
    }
    if (out.rc == KORVEX_OK) {
      ASSERT_EQ(out.committed, changes.size());
    }
    BtreeHandle fresh;
    ASSERT_EQ(fresh.open(path, vfs), KORVEX_OK);
    // Every other check asks for another page size first: the file's (and
    // a hot journal's) must win over it.
    if (seed % 2) btreeSetPageSize(fresh, 65536, -1, false);
    expectAllowed(read(fresh), out, where);
  }

  // Operations of `kinds` in one clean run.
  int64_t countOperations(unsigned kinds, bool allocations = false) {
    restoreStart();
    BtreeHandle h;
    EXPECT_EQ(h.open(path, vfs), KORVEX_OK);
    if (allocations) armAllocationFault(1 << 30, false);
    else armIoFault(kinds, 1 << 30, false);
    Outcome out = workload(h);
    int64_t n = allocations ? allocationsSinceArm() : ioOperationsSinceArm();
    disarmIoFault();
    disarmAllocationFault();
    EXPECT_EQ(out.rc, KORVEX_OK);
    return n;
  }

  ScratchDir dir;
  std::string path;
  Vfs* vfs = nullptr;
  uint32_t root = 0;
  uint32_t other = 0;
  std::vector<Change> changes;
  std::vector<State> states;  // states[0] the start, states[i] after change i
  std::string startBytes;
};

TEST_P(BtreeFaultTest, IoErrorAtEveryOperation) {
  int64_t operations = countOperations(FaultAnyKind);
  ASSERT_GT(operations, 10);
  for (int64_t n = 1; n <= operations + 1; n++) {
    runOnce([&] { armIoFault(FaultAnyKind, int(n), n % 2 == 0); }, "I/O error at " + std::to_string(n),
            nullptr, uint32_t(n));
    if (HasFailure()) return;
  }
}

// A power cut before every write, sync (directory syncs included), truncate
// and delete (the delete of the journal is the commit point), each once
// losing everything unsynced and once tearing it 512 bytes at a time.
TEST_P(BtreeFaultTest, PowerLossAtEveryPoint) {
  const unsigned kinds = FaultWrite | FaultSync | FaultTruncate | FaultDelete;
  int64_t points = countOperations(kinds);
  ASSERT_GT(points, 10);
  for (int64_t n = 1; n <= points + 1; n++) {
    for (CrashMode mode : {CrashMode::DiscardUnsynced, CrashMode::TearSectors}) {
      // From the n-th operation on nothing reaches the disk; then the power goes.
      runOnce([&] { armIoFault(kinds, int(n), true); },
              "power cut at " + std::to_string(n) + (mode == CrashMode::TearSectors ? " (torn)" : ""),
              &mode, uint32_t(n));
      if (HasFailure()) return;
    }
  }
  std::printf("[ points   ] %lld power-cut points, each cut twice\n", static_cast<long long>(points));
}

TEST_P(BtreeFaultTest, AllocationFailureAtEveryAllocation) {
  int64_t allocations = countOperations(0, true);
  ASSERT_GT(allocations, 10);
  for (int64_t n = 1; n <= allocations + 1; n++) {
    runOnce([&] { armAllocationFault(int(n), n % 2 == 0); },
            "allocation failure at " + std::to_string(n));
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
