// Atomicity and durability of the page manager under every fault point:
// a power cut before each write, sync, truncate and delete of a workload
// of transactions (committed, rolled back, with savepoints), an I/O error
// at each operation, and an allocation failure at each allocation.
//
// After each fault the database, read by a fresh page manager (another
// connection's view, which plays a hot journal back), must hold exactly
// the last committed state, or, when the fault hit a commit, possibly that
// commit's state: never a torn page and never a lost commit.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "base/result_codes.h"
#include "storage/pager.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/pager_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct Scenario {
  const char* name;
  int journalMode;
  uint32_t pageSize;
  bool sectorLargerThanPage;  // open with psow=0: 4096-byte sectors
  int transactions;
  int basePages;
  bool exclusive = false;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

// What a workload reached before it stopped.
struct Outcome {
  int rc = KORVEX_OK;
  Image committed;   // the last state whose commit returned success
  Image pending;     // the state of the commit that was interrupted, if any
  bool inCommit = false;
};

// A deterministic workload: `transactions` write transactions of random
// page writes (growing the file), savepoints opened, rolled back to and
// released, each ending in commit (mostly) or rollback. Stops at the first
// failure and calls onFailure with the transaction still open (page 1
// held, as the B-tree would hold it).
Outcome runWorkload(PageManager* pm, const Scenario& s, Image base,
                    const std::function<void(PageManager*, WriteTxn&)>& onFailure) {
  std::mt19937 rng(1234);
  Outcome out;
  out.committed = base;
  for (int t = 0; t < s.transactions; ++t) {
    WriteTxn txn(pm);
    Image model = out.committed;
    std::vector<Image> saves;
    int rc = txn.begin();
    int steps = 6 + int(rng() % 12);
    for (int step = 0; rc == KORVEX_OK && step < steps; ++step) {
      uint32_t r = rng() % 10;
      uint32_t version = uint32_t(t * 100 + step + 2);
      if (r < 6) {
        uint32_t pg = 1 + rng() % (model.pages() + 3);
        for (uint32_t q = model.pages() + 1; rc == KORVEX_OK && q <= pg; ++q) {
          rc = writePage(pm, q, version);
          if (rc == KORVEX_OK) model.set(q, version);
        }
        if (rc == KORVEX_OK) rc = writePage(pm, pg, version);
        if (rc == KORVEX_OK) model.set(pg, version);
      } else if (r < 7) {
        saves.push_back(model);
        rc = pagerOpenSavepoint(pm, int(saves.size()));
      } else if (r < 9 && !saves.empty()) {
        size_t k = rng() % saves.size();
        rc = pagerSavepoint(pm, SavepointRollback, int(k));
        model = saves[k];
        saves.resize(k + 1);
      } else if (!saves.empty()) {
        size_t k = rng() % saves.size();
        rc = pagerSavepoint(pm, SavepointRelease, int(k));
        saves.resize(k);
      }
    }
    if (rc == KORVEX_OK) {
      if (rng() % 4 == 0) {
        rc = txn.rollback();
      } else {
        out.pending = model;
        out.inCommit = true;
        rc = txn.commit();
        if (rc == KORVEX_OK) {
          out.committed = model;
          out.inCommit = false;
        }
      }
    }
    if (rc != KORVEX_OK) {
      out.rc = rc;
      onFailure(pm, txn);
      return out;
    }
  }
  return out;
}

class PagerFaultTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    path = dir.file("crash.db");
    name = path;
    if (GetParam().sectorLargerThanPage) name += std::string("\0psow\0" "0\0", 8);
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    uninstallFaultVfs();
  }

  PageManager* open() {
    PageManager* pm = nullptr;
    int flags = kRwc | (GetParam().sectorLargerThanPage ? OpenUri : 0);
    EXPECT_EQ(pagerOpen(vfs, name.c_str(), 8, 0, flags, nullptr, &pm), KORVEX_OK);
    if (!pm) return nullptr;
    uint32_t size = GetParam().pageSize;
    pagerSetPageSize(pm, &size, -1);
    EXPECT_EQ(size, GetParam().pageSize);
    pagerSetJournalMode(pm, GetParam().journalMode);
    pagerSetCacheSize(pm, 5);  // small enough that transactions spill
    if (GetParam().exclusive) pagerSetLockingMode(pm, 1);
    return pm;
  }

  // A fresh database holding `base`, everything durable.
  Image makeBase() {
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
    resetFaultVfsTracking();
    Image base;
    for (uint32_t pg = 1; pg <= uint32_t(GetParam().basePages); ++pg) base.set(pg, 1);
    PageManager* pm = open();
    EXPECT_EQ(commitImage(pm, base), KORVEX_OK);
    pagerClose(pm);
    syncDirectoryOf(path.c_str());
    return base;
  }

  // Checks the database against the states the outcome allows.
  void expectAllowed(const Outcome& out, const std::string& where) {
    PageManager* pm = open();
    std::string vsCommitted = compareImage(pm, out.committed);
    if (!vsCommitted.empty() && out.inCommit) {
      std::string vsPending = compareImage(pm, out.pending);
      EXPECT_EQ(vsPending, "") << where << " (neither the old state: " << vsCommitted << ")";
    } else {
      EXPECT_EQ(vsCommitted, "") << where;
    }
    pagerClose(pm);
  }

  // Operations of `kinds` one clean run of the workload performs.
  int64_t countOperations(unsigned kinds) {
    Image base = makeBase();
    PageManager* pm = open();
    armIoFault(kinds, 1 << 30, false);
    Outcome out = runWorkload(pm, GetParam(), base, [](PageManager*, WriteTxn&) {});
    int64_t n = ioOperationsSinceArm();
    disarmIoFault();
    EXPECT_EQ(out.rc, KORVEX_OK);
    PagerStats stats;
    pagerStats(pm, &stats, false);
    EXPECT_GT(stats.spills, 0) << "the workload should spill";
    pagerClose(pm);
    expectAllowed(out, "clean run");
    return n;
  }

  ScratchDir dir;
  Vfs* vfs = nullptr;
  std::string path;
  std::string name;
};

// A power cut before the n-th write, sync, truncate or delete, for every n.
TEST_P(PagerFaultTest, PowerLossAtEveryPointKeepsOldOrNewState) {
  const unsigned kinds = FaultWrite | FaultSync | FaultTruncate | FaultDelete;
  int64_t points = countOperations(kinds);
  ASSERT_GT(points, 10);
  int crashes = 0;
  for (CrashMode mode : {CrashMode::DiscardUnsynced, CrashMode::TearSectors}) {
    for (int64_t n = 1; n <= points; ++n) {
      Image base = makeBase();
      PageManager* pm = open();
      // From the n-th operation on nothing reaches the disk: the machine
      // is dead; then the cut discards (or tears) what was not synced.
      armIoFault(kinds, int(n), true);
      Outcome out = runWorkload(pm, GetParam(), base, [](PageManager*, WriteTxn&) {});
      disarmIoFault();
      simulateCrash(mode, uint32_t(n));
      pagerClose(pm);
      expectAllowed(out, std::string(GetParam().name) + " crash before operation " + std::to_string(n) +
                             (mode == CrashMode::TearSectors ? " (torn)" : ""));
      ++crashes;
      if (HasFailure()) return;
    }
  }
  std::printf("[ points   ] %s: %d power cuts over %lld write/sync/truncate/delete points\n",
              GetParam().name, crashes, static_cast<long long>(points));
}

// An I/O error at the n-th operation of any kind: the transaction fails
// cleanly, the error is sticky until rollback, and the file is intact.
TEST_P(PagerFaultTest, IoErrorAtEveryOperationFailsCleanly) {
  int64_t points = countOperations(FaultAnyKind);
  int sticky = 0;
  for (int64_t n = 1; n <= points; ++n) {
    Image base = makeBase();
    PageManager* pm = open();
    armIoFault(FaultAnyKind, int(n), false);
    Outcome out = runWorkload(pm, GetParam(), base, [&](PageManager* m, WriteTxn& txn) {
      if (pagerState(m) == PmError) {
        ++sticky;
        int code = pagerErrorCode(m);
        PageHandle* p = nullptr;
        EXPECT_EQ(pagerGet(m, 2, &p, 0), code) << "operation " << n;
        EXPECT_EQ(pagerWrite(txn.keeper), code) << "operation " << n;
        EXPECT_EQ(pagerCommitPhaseOne(m, nullptr, false), code) << "operation " << n;
        EXPECT_EQ(pagerState(m), PmError);
      }
      EXPECT_EQ(pagerRollback(m), KORVEX_OK) << "operation " << n;
      EXPECT_NE(pagerState(m), PmError) << "operation " << n;
    });
    disarmIoFault();
    // The same connection carries on: its view is a valid state ...
    if (out.rc != KORVEX_OK) {
      std::string same = compareImage(pm, out.committed);
      if (!same.empty() && out.inCommit) same = compareImage(pm, out.pending);
      EXPECT_EQ(same, "") << "operation " << n << " (own view)";
    }
    pagerClose(pm);
    // ... and so is every other connection's.
    expectAllowed(out, std::string(GetParam().name) + " error at operation " + std::to_string(n));
    if (HasFailure()) return;
  }
  std::printf("[ points   ] %s: %lld I/O error points, %d left the sticky error state\n",
              GetParam().name, static_cast<long long>(points), sticky);
}

// An allocation failure at the n-th allocation (and every one after, until
// the transaction has failed): rollback restores the old state.
TEST_P(PagerFaultTest, AllocationFailureAtEveryPointFailsCleanly) {
  Image base = makeBase();
  PageManager* pm = open();
  armAllocationFault(1 << 30, false);
  Outcome clean = runWorkload(pm, GetParam(), base, [](PageManager*, WriteTxn&) {});
  int64_t points = allocationsSinceArm();
  disarmAllocationFault();
  ASSERT_EQ(clean.rc, KORVEX_OK);
  pagerClose(pm);
  int failed = 0;
  for (int64_t n = 1; n <= points; ++n) {
    base = makeBase();
    pm = open();
    armAllocationFault(int(n), true);
    Outcome out = runWorkload(pm, GetParam(), base, [&](PageManager* m, WriteTxn&) {
      disarmAllocationFault();
      EXPECT_EQ(pagerRollback(m), KORVEX_OK) << "allocation " << n;
    });
    disarmAllocationFault();
    if (out.rc != KORVEX_OK) ++failed;
    pagerClose(pm);
    expectAllowed(out, std::string(GetParam().name) + " allocation failure " + std::to_string(n));
    if (HasFailure()) return;
  }
  std::printf("[ points   ] %s: %lld allocation points, %d failed a transaction\n", GetParam().name,
              static_cast<long long>(points), failed);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PagerFaultTest,
    ::testing::Values(Scenario{"delete_512", JournalDelete, 512, false, 6, 30},
                      Scenario{"delete_4096", JournalDelete, 4096, false, 6, 30},
                      Scenario{"delete_65536", JournalDelete, 65536, false, 3, 8},
                      Scenario{"persist_4096", JournalPersist, 4096, false, 6, 30},
                      Scenario{"truncate_4096", JournalTruncate, 4096, false, 6, 30},
                      Scenario{"delete_4096_exclusive", JournalDelete, 4096, false, 6, 30, true},
                      Scenario{"persist_512_sector4096", JournalPersist, 512, true, 6, 40},
                      Scenario{"delete_1024_sector4096", JournalDelete, 1024, true, 6, 30}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// A full disk during a commit: KORVEX_FULL, sticky until rollback, the data
// intact.
TEST(PagerDiskFull, FullIsStickyUntilRollback) {
  Vfs* vfs = installFaultVfs(false);
  ScratchDir dir;
  std::string path = dir.file("full.db");
  PageManager* pm = openPager(path, vfs);
  Image base;
  for (uint32_t pg = 1; pg <= 20; ++pg) base.set(pg, 1);
  ASSERT_EQ(commitImage(pm, base), KORVEX_OK);
  {
    WriteTxn t(pm);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    for (uint32_t pg = 1; pg <= 30; ++pg) ASSERT_EQ(writePage(pm, pg, 2), KORVEX_OK);
    armIoFault(FaultWrite, 3, true, KORVEX_FULL);  // the disk fills during phase one
    EXPECT_EQ(t.commit(), KORVEX_FULL);
    disarmIoFault();
    EXPECT_EQ(pagerState(pm), PmError);
    EXPECT_EQ(writePage(pm, 2, 3), KORVEX_FULL);
    EXPECT_EQ(pagerCommitPhaseOne(pm, nullptr, false), KORVEX_FULL);
    EXPECT_EQ(pagerSavepoint(pm, SavepointRollback, 0), KORVEX_FULL);
    EXPECT_EQ(t.rollback(), KORVEX_OK);
    EXPECT_EQ(pagerState(pm), PmReader);
  }
  EXPECT_EQ(compareImage(pm, base), "");
  pagerClose(pm);
  PageManager* fresh = openPager(path, vfs);
  EXPECT_EQ(compareImage(fresh, base), "");
  pagerClose(fresh);
  uninstallFaultVfs();
}

// Every allocation of opening, a first commit, a hot-journal playback and
// closing may fail: each failure is reported (never a crash or a leak) and
// the file holds the old or the new content.
// Writes page 3, runs phase one of the commit and dies: a hot journal.
KORVEX_CHILD_MAIN(leaveHotJournal) {
  PageManager* pm = openPager(args.at(0));
  WriteTxn t(pm);
  if (t.begin() || writePage(pm, 3, 9) || pagerCommitPhaseOne(pm, nullptr, false)) return 1;
  exitNow(0);
}

TEST(PagerAllocation, OpenCommitRecoverAndCloseUnderFailingAllocations) {
  ScratchDir dir;
  std::string path = dir.file("alloc.db");
  Image base;
  for (uint32_t pg = 1; pg <= 4; ++pg) base.set(pg, 1);
  Image next = base;
  next.set(2, 2);
  next.set(5, 2);
  int failures = 0;
  for (int n = 1; n < 400; ++n) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    PageManager* setup = openPager(path);
    ASSERT_EQ(commitImage(setup, base), KORVEX_OK);
    // Leave a hot journal behind (phase one only, in a child).
    ASSERT_EQ(runChild("leaveHotJournal", {path}), 0);
    pagerClose(setup);
    armAllocationFault(n, false);
    int rc = KORVEX_OK;
    PageManager* pm = openPager(path, nullptr, 0, kRwc, &rc);
    bool committed = false;
    if (pm) {
      WriteTxn t(pm);
      rc = t.begin();  // plays the hot journal back first
      if (rc == KORVEX_OK) rc = writePage(pm, 2, 2);
      if (rc == KORVEX_OK) rc = writePage(pm, 5, 2);
      if (rc == KORVEX_OK) rc = t.commit();
      committed = rc == KORVEX_OK;
      if (!committed) t.rollback();
      t.finish();
    }
    bool hit = allocationFaultsHit() > 0;
    disarmAllocationFault();
    if (pm) pagerClose(pm);
    if (hit) {
      ++failures;
      EXPECT_TRUE(rc == KORVEX_NOMEM || rc == KORVEX_IOERR_NOMEM || committed) << n << ": " << rc;
    }
    PageManager* check = openPager(path);
    std::string diff = compareImage(check, committed ? next : base);
    EXPECT_EQ(diff, "") << "allocation " << n;
    pagerClose(check);
    if (!hit) break;  // the whole sequence ran without reaching allocation n
  }
  EXPECT_GT(failures, 5);
  std::printf("[ points   ] open/recover/commit/close: %d allocation points\n", failures);
}

}  // namespace
