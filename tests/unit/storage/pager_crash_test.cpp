// Atomicity and durability of the page manager under every fault point, in
// every journal mode at every synchronous level: a power cut (or a process
// crash) before each write, sync (directory syncs included), truncate and
// delete of a workload of transactions (committed, rolled back, with
// savepoints), cuts during the recovery that follows, an I/O error at each
// operation, and an allocation failure at each allocation.
//
// After each fault the database, read by a fresh page manager (another
// connection's view, which plays a hot journal back), must hold a state
// the configuration promises:
// - a crash-safe journal (delete, persist, truncate) at synchronous full:
//   exactly the last committed state, or, when the fault hit a commit,
//   that commit's state; at synchronous normal the transaction before the
//   last one may come back too (the last one lost), never a mix of two;
//   at synchronous off a power cut may lose anything, a process crash
//   nothing;
// - the journal in memory: the same, as long as the database file had
//   nothing unsynced of the interrupted transaction (a process crash: as
//   long as the transaction had not written to it yet);
// - no journal at all: nothing can be undone, not even a rollback, so the
//   file only has to open and read.
//
// KORVEX_FULL_SWEEPS=1 cuts the recovery after every first cut (the CI
// form samples the first cuts).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "base/result_codes.h"
#include "storage/journal_format.h"
#include "storage/pager.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/pager_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

bool fullSweeps() {
  const char* v = std::getenv("KORVEX_FULL_SWEEPS");
  return v && *v && *v != '0';
}

struct Scenario {
  const char* name;
  int journalMode;
  unsigned safety;  // PagerSafetyFull, PagerSafetyNormal, PagerSafetyOff
  uint32_t pageSize = 4096;
  bool sectorLargerThanPage = false;  // open with psow=0: 4096-byte sectors
  int transactions = 6;
  int basePages = 30;
  bool exclusive = false;
  int64_t journalSizeLimit = -1;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

bool crashSafeJournal(int mode) {
  return mode == JournalDelete || mode == JournalPersist || mode == JournalTruncate;
}

// What a workload reached before it stopped.
struct Outcome {
  int rc = KORVEX_OK;
  Image previous;    // the committed state before `committed`
  Image committed;   // the last state whose commit returned success
  Image pending;     // the state of the commit that was interrupted, if any
  bool inCommit = false;
  int64_t dbChangesAtBegin = 0;  // the database file's changes when the interrupted transaction began
  // Noted at the cut, before the crash: whether the interrupted
  // transaction had written to the database file, and whether the file
  // held anything unsynced.
  bool dbTouched = false;
  bool dbUnsynced = false;
};

// A deterministic workload: `transactions` write transactions of random
// page writes (growing the file), savepoints opened, rolled back to and
// released, each ending in commit (mostly) or rollback. Stops at the first
// failure and calls onFailure with the transaction still open (page 1
// held, as the B-tree would hold it).
Outcome runWorkload(PageManager* pm, const Scenario& s, Image base, const std::string& dbPath,
                    const std::function<void(PageManager*, WriteTxn&)>& onFailure) {
  std::mt19937 rng(1234);
  Outcome out;
  out.committed = base;
  out.previous = base;
  for (int t = 0; t < s.transactions; ++t) {
    out.dbChangesAtBegin = changesTo(dbPath.c_str());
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
          out.previous = out.committed;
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

// What a fault may leave behind.
enum class Promise {
  Exact,     // the committed state, or the pending one when the fault hit its commit
  LoseLast,  // that, or the committed state before it
  Nothing,   // any page content, but the file still opens and reads
};

class PagerFaultTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    // Tear at the sector size the journal's layout assumes.
    setTearSectorSize(GetParam().sectorLargerThanPage ? 0 : 512);
    path = dir.file("crash.db");
    name = path;
    if (GetParam().sectorLargerThanPage) name += std::string("\0psow\0" "0\0", 8);
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    uninstallFaultVfs();
  }

  // A page manager with the scenario's settings (the base is always made
  // durable, whatever they are).
  PageManager* open(bool forBase = false) {
    const Scenario& s = GetParam();
    PageManager* pm = nullptr;
    int flags = kRwc | (s.sectorLargerThanPage ? OpenUri : 0);
    EXPECT_EQ(pagerOpen(vfs, name.c_str(), 8, 0, flags, nullptr, &pm), KORVEX_OK);
    if (!pm) return nullptr;
    uint32_t size = s.pageSize;
    pagerSetPageSize(pm, &size, -1);
    EXPECT_EQ(size, s.pageSize);
    pagerSetFlags(pm, (forBase ? PagerSafetyFull : s.safety) | PagerCacheSpill);
    pagerSetJournalMode(pm, forBase ? JournalDelete : s.journalMode);
    pagerSetCacheSize(pm, 5);  // small enough that transactions spill
    if (s.exclusive && !forBase) pagerSetLockingMode(pm, 1);
    if (!forBase) pagerSetJournalSizeLimit(pm, s.journalSizeLimit);
    return pm;
  }

  // A fresh database holding `base`, everything durable.
  Image makeBase() {
    for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
    resetFaultVfsTracking();
    Image base;
    for (uint32_t pg = 1; pg <= uint32_t(GetParam().basePages); ++pg) base.set(pg, 1);
    PageManager* pm = open(true);
    EXPECT_EQ(commitImage(pm, base), KORVEX_OK);
    pagerClose(pm);
    syncDirectoryOf(path.c_str());
    return base;
  }

  Promise promise(CrashMode mode, const Outcome& out) {
    const Scenario& s = GetParam();
    // Without a journal nothing can be undone, not even a rollback: the
    // file only has to open.
    if (s.journalMode == JournalOff) return Promise::Nothing;
    const bool safe = crashSafeJournal(s.journalMode);
    if (mode == CrashMode::KeepUnsynced) {
      // A process crash loses nothing the OS was given.
      return safe || !out.dbTouched ? Promise::Exact : Promise::Nothing;
    }
    if (s.safety == PagerSafetyOff) return Promise::Nothing;
    if (!safe) return out.dbUnsynced ? Promise::Nothing : Promise::Exact;
    return s.safety == PagerSafetyNormal ? Promise::LoseLast : Promise::Exact;
  }

  // Checks the database against the states the promise allows.
  void expectAllowed(const Outcome& out, Promise p, const std::string& where) {
    PageManager* pm = open();
    std::string vsCommitted = compareImage(pm, out.committed);
    if (p == Promise::Nothing) {
      // Any content, but the file must open and every page read.
      EXPECT_EQ(vsCommitted.rfind("shared lock failed", 0), std::string::npos) << where << ": " << vsCommitted;
    } else if (!vsCommitted.empty()) {
      std::vector<std::string> tried{"the committed state: " + vsCommitted};
      bool ok = false;
      if (out.inCommit) {
        std::string d = compareImage(pm, out.pending);
        ok = d.empty();
        tried.push_back("the pending one: " + d);
      }
      if (!ok && p == Promise::LoseLast) {
        std::string d = compareImage(pm, out.previous);
        ok = d.empty();
        tried.push_back("the one before: " + d);
      }
      std::string all;
      for (auto& t : tried) all += " / " + t;
      EXPECT_TRUE(ok) << where << ": neither" << all;
    }
    pagerClose(pm);
  }

  // Operations of `kinds` one clean run of the workload performs.
  int64_t countOperations(unsigned kinds) {
    Image base = makeBase();
    PageManager* pm = open();
    armIoFault(kinds, 1 << 30, false);
    Outcome out = runWorkload(pm, GetParam(), base, path, [](PageManager*, WriteTxn&) {});
    int64_t n = ioOperationsSinceArm();
    disarmIoFault();
    EXPECT_EQ(out.rc, KORVEX_OK);
    PagerStats stats;
    pagerStats(pm, &stats, false);
    EXPECT_GT(stats.spills, 0) << "the workload should spill";
    pagerClose(pm);
    expectAllowed(out, Promise::Exact, "clean run");
    return n;
  }

  // Runs the workload with a power cut (or process crash) before the n-th
  // operation of `kinds`; returns its outcome with the old connection
  // closed and the machine restarted.
  Outcome cutAt(unsigned kinds, int64_t n, CrashMode mode) {
    Image base = makeBase();
    PageManager* pm = open();
    // From the n-th operation on nothing reaches the disk: the machine is
    // dead; then the cut discards (or tears) what was not synced.
    armIoFault(kinds, int(n), true);
    Outcome out = runWorkload(pm, GetParam(), base, path, [](PageManager*, WriteTxn&) {});
    out.dbTouched = changesTo(path.c_str()) != out.dbChangesAtBegin;
    out.dbUnsynced = unsyncedBytes(path.c_str()) > 0;
    simulateCrash(mode, uint32_t(n));
    disarmIoFault();
    pagerClose(pm);
    return out;
  }

  ScratchDir dir;
  Vfs* vfs = nullptr;
  std::string path;
  std::string name;
};

constexpr unsigned kCutKinds = FaultWrite | FaultSync | FaultTruncate | FaultDelete;

std::string describe(const char* name, int64_t n, CrashMode mode) {
  const char* how = mode == CrashMode::TearSectors ? " (torn)" : mode == CrashMode::KeepUnsynced ? " (process crash)" : "";
  return std::string(name) + " cut before operation " + std::to_string(n) + how;
}

// A cut before the n-th write, sync, truncate or delete, for every n, each
// as a power loss that discards what was not synced, one that tears it,
// and a process crash.
TEST_P(PagerFaultTest, CutAtEveryPointKeepsWhatTheSyncLevelPromises) {
  int64_t points = countOperations(kCutKinds);
  ASSERT_GT(points, 10);
  for (CrashMode mode : {CrashMode::DiscardUnsynced, CrashMode::TearSectors, CrashMode::KeepUnsynced}) {
    for (int64_t n = 1; n <= points; ++n) {
      Outcome out = cutAt(kCutKinds, n, mode);
      expectAllowed(out, promise(mode, out), describe(GetParam().name, n, mode));
      if (HasFailure()) return;
    }
  }
  std::printf("[ points   ] %s: %lld cut points, each cut three ways\n", GetParam().name,
              static_cast<long long>(points));
}

// Power lost again while the hot journal of the first cut is played back,
// at every point of that recovery, then recovered once more: the promise
// of the first cut still holds. (CI samples the first cuts.)
TEST_P(PagerFaultTest, CutDuringRecoveryThenRecoverAgain) {
  const Scenario& s = GetParam();
  if (!crashSafeJournal(s.journalMode) || s.safety == PagerSafetyOff) GTEST_SKIP() << "nothing to recover";
  int64_t points = countOperations(kCutKinds);
  const int64_t stride = fullSweeps() ? 1 : 5;
  int recoveries = 0;
  for (int64_t n = 1; n <= points; n += stride) {
    const CrashMode mode = n % 2 ? CrashMode::TearSectors : CrashMode::DiscardUnsynced;
    Outcome out = cutAt(kCutKinds, n, mode);
    const std::string journal = path + "-journal";
    if (!std::filesystem::exists(journal)) continue;
    const std::string db = readFileBytes(path);
    const std::string hot = readFileBytes(journal);
    auto restore = [&] {
      writeFileBytes(path, db);
      writeFileBytes(journal, hot);
      resetFaultVfsTracking();  // what is there now is durable
    };
    // The recovery's own operations of every kind that can be cut.
    restore();
    armIoFault(kCutKinds, 1 << 30, false);
    PageManager* pm = open();
    pagerSharedLock(pm);
    int64_t steps = ioOperationsSinceArm();
    disarmIoFault();
    pagerClose(pm);
    for (int64_t m = 1; m <= steps; ++m) {
      restore();
      armIoFault(kCutKinds, int(m), true);
      pm = open();
      pagerSharedLock(pm);
      simulateCrash(m % 2 ? CrashMode::TearSectors : CrashMode::DiscardUnsynced, uint32_t(n * 131 + m));
      disarmIoFault();
      pagerClose(pm);
      expectAllowed(out, promise(mode, out),
                    describe(s.name, n, mode) + ", recovery cut before its operation " + std::to_string(m));
      ++recoveries;
      if (HasFailure()) return;
    }
  }
  std::printf("[ points   ] %s: %d recoveries cut\n", s.name, recoveries);
}

// An I/O error at the n-th operation of any kind: the transaction fails
// cleanly, the error is sticky until rollback, and the file is intact.
TEST_P(PagerFaultTest, IoErrorAtEveryOperationFailsCleanly) {
  if (GetParam().journalMode == JournalOff) GTEST_SKIP() << "without a journal nothing rolls back";
  int64_t points = countOperations(FaultAnyKind);
  int sticky = 0;
  for (int64_t n = 1; n <= points; ++n) {
    Image base = makeBase();
    PageManager* pm = open();
    armIoFault(FaultAnyKind, int(n), false);
    Outcome out = runWorkload(pm, GetParam(), base, path, [&](PageManager* m, WriteTxn& txn) {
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
    expectAllowed(out, Promise::Exact, std::string(GetParam().name) + " error at operation " + std::to_string(n));
    if (HasFailure()) return;
  }
  std::printf("[ points   ] %s: %lld I/O error points, %d left the sticky error state\n",
              GetParam().name, static_cast<long long>(points), sticky);
}

// An allocation failure at the n-th allocation (and every one after, until
// the transaction has failed): rollback restores the old state.
TEST_P(PagerFaultTest, AllocationFailureAtEveryPointFailsCleanly) {
  if (GetParam().journalMode == JournalOff) GTEST_SKIP() << "without a journal nothing rolls back";
  Image base = makeBase();
  PageManager* pm = open();
  armAllocationFault(1 << 30, false);
  Outcome clean = runWorkload(pm, GetParam(), base, path, [](PageManager*, WriteTxn&) {});
  int64_t points = allocationsSinceArm();
  disarmAllocationFault();
  ASSERT_EQ(clean.rc, KORVEX_OK);
  pagerClose(pm);
  int failed = 0;
  for (int64_t n = 1; n <= points; ++n) {
    base = makeBase();
    pm = open();
    armAllocationFault(int(n), true);
    Outcome out = runWorkload(pm, GetParam(), base, path, [&](PageManager* m, WriteTxn&) {
      disarmAllocationFault();
      EXPECT_EQ(pagerRollback(m), KORVEX_OK) << "allocation " << n;
    });
    disarmAllocationFault();
    if (out.rc != KORVEX_OK) ++failed;
    pagerClose(pm);
    expectAllowed(out, Promise::Exact, std::string(GetParam().name) + " allocation failure " + std::to_string(n));
    if (HasFailure()) return;
  }
  std::printf("[ points   ] %s: %lld allocation points, %d failed a transaction\n", GetParam().name,
              static_cast<long long>(points), failed);
}

constexpr unsigned kFull = PagerSafetyFull;
constexpr unsigned kNormal = PagerSafetyNormal;
constexpr unsigned kOff = PagerSafetyOff;

INSTANTIATE_TEST_SUITE_P(
    Modes, PagerFaultTest,
    ::testing::Values(
        // Every journal mode at every synchronous level.
        Scenario{"delete_full", JournalDelete, kFull}, Scenario{"delete_normal", JournalDelete, kNormal},
        Scenario{"delete_off", JournalDelete, kOff}, Scenario{"persist_full", JournalPersist, kFull},
        Scenario{"persist_normal", JournalPersist, kNormal}, Scenario{"persist_off", JournalPersist, kOff},
        Scenario{"truncate_full", JournalTruncate, kFull},
        Scenario{"truncate_normal", JournalTruncate, kNormal},
        Scenario{"truncate_off", JournalTruncate, kOff}, Scenario{"memory_full", JournalMemory, kFull},
        Scenario{"memory_normal", JournalMemory, kNormal}, Scenario{"memory_off", JournalMemory, kOff},
        Scenario{"journaloff_full", JournalOff, kFull}, Scenario{"journaloff_normal", JournalOff, kNormal},
        Scenario{"journaloff_off", JournalOff, kOff},
        // Page sizes, and sectors larger than pages (pages journalled per sector).
        Scenario{"delete_512_full", JournalDelete, kFull, 512},
        Scenario{"truncate_512_normal", JournalTruncate, kNormal, 512},
        Scenario{"delete_65536_full", JournalDelete, kFull, 65536, false, 3, 8},
        Scenario{"persist_512_sector4096_full", JournalPersist, kFull, 512, true, 6, 40},
        Scenario{"delete_1024_sector4096_normal", JournalDelete, kNormal, 1024, true},
        // Exclusive locking mode keeps the journal between transactions.
        Scenario{"delete_exclusive_full", JournalDelete, kFull, 4096, false, 6, 30, true},
        Scenario{"persist_exclusive_normal", JournalPersist, kNormal, 4096, false, 6, 30, true},
        Scenario{"truncate_exclusive_normal", JournalTruncate, kNormal, 4096, false, 6, 30, true},
        // Journal size limits: cut to 0, and to a few pages, after each commit.
        Scenario{"persist_limit0_normal", JournalPersist, kNormal, 4096, false, 6, 30, false, 0},
        Scenario{"persist_limit8k_full", JournalPersist, kFull, 4096, false, 6, 30, false, 8192},
        Scenario{"delete_exclusive_limit8k_normal", JournalDelete, kNormal, 4096, false, 6, 30, true, 8192}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

// The tests below run on the fault Vfs, tearing 512 bytes at a time.
class PagerCutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    setTearSectorSize(512);
  }
  void TearDown() override {
    disarmIoFault();
    uninstallFaultVfs();
  }
  void twoFileCommitCutAtEveryPoint(const std::string& a, const std::string& b);

  Vfs* vfs = nullptr;
  ScratchDir dir;
};

// The first commit of a file that does not exist yet, cut at every point
// (the journal's and the database's creation, their directory syncs, the
// journal's deletion): afterwards the database is empty or holds the
// commit (at synchronous full, the commit once it returned), in every
// crash-safe mode.
TEST_F(PagerCutTest, NewFileCutAtEveryPoint) {
  const std::string path = dir.file("new.db");
  Image next;
  for (uint32_t pg = 1; pg <= 6; ++pg) next.set(pg, 3);
  auto run = [&](int mode, unsigned safety) {
    PageManager* pm = openPager(path, vfs);
    pagerSetFlags(pm, safety | PagerCacheSpill);
    pagerSetJournalMode(pm, mode);
    int rc = commitImage(pm, next);
    return std::make_pair(pm, rc);
  };
  for (int mode : {JournalDelete, JournalPersist, JournalTruncate}) {
    for (unsigned safety : {PagerSafetyFull, PagerSafetyNormal}) {
      auto fresh = [&] {
        for (const char* suffix : {"", "-journal"}) std::filesystem::remove(path + suffix);
        resetFaultVfsTracking();
        syncDirectoryOf(path.c_str());  // the directory durably holds neither file
      };
      fresh();
      armIoFault(kCutKinds, 1 << 30, false);
      auto [counted, rc0] = run(mode, safety);
      int64_t points = ioOperationsSinceArm();
      disarmIoFault();
      ASSERT_EQ(rc0, KORVEX_OK);
      pagerClose(counted);
      ASSERT_GT(points, 4);
      for (int64_t n = 1; n <= points + 1; ++n) {
        for (CrashMode crash : {CrashMode::DiscardUnsynced, CrashMode::TearSectors}) {
          fresh();
          armIoFault(kCutKinds, int(n), true);
          auto [pm, rc] = run(mode, safety);
          simulateCrash(crash, uint32_t(n));
          disarmIoFault();
          pagerClose(pm);
          PageManager* check = openPager(path, vfs);
          std::string asNew = compareImage(check, next);
          std::string asEmpty = compareImage(check, Image{});
          // Synchronous normal may lose the last commit (here: the first).
          const bool mayBeEmpty = rc != KORVEX_OK || safety == PagerSafetyNormal;
          EXPECT_TRUE(asNew.empty() || (mayBeEmpty && asEmpty.empty()))
              << "mode " << mode << " safety " << safety << " cut before " << n
              << (crash == CrashMode::TearSectors ? " (torn)" : "") << ": " << asNew << " / " << asEmpty;
          pagerClose(check);
          if (HasFailure()) return;
        }
      }
    }
  }
}

// A commit that spans two databases through a master journal (written as
// the machine writes it: child list, sync, each child's phase one, the
// master's deletion as the commit point, each child's phase two), cut at
// every point as a power loss: both files old or both new. The master
// lies beside the first database; the second lies beside it or in another
// directory (an attached database elsewhere), where its journal names a
// master it must still obey.
TEST_F(PagerCutTest, TwoFileCommitCutAtEveryPoint) {
  std::filesystem::create_directories(dir.file("elsewhere"));
  for (const std::string& second : {"b.db", "elsewhere/b.db"}) {
    SCOPED_TRACE(second);
    twoFileCommitCutAtEveryPoint(dir.file("a.db"), dir.file(second));
    if (HasFailure()) return;
  }
}

void PagerCutTest::twoFileCommitCutAtEveryPoint(const std::string& a, const std::string& b) {
  char masterName[4200];
  ASSERT_TRUE(formatMasterJournalName(masterName, sizeof masterName, a.c_str(), 0x00C0FFEEu));
  const std::string master = masterName;
  Image base;
  for (uint32_t pg = 1; pg <= 8; ++pg) base.set(pg, 1);
  Image next = base;
  for (uint32_t pg : {1u, 2u, 5u, 9u, 10u}) next.set(pg, 2);

  auto fresh = [&] {
    for (const std::string& p : {a, b, a + "-journal", b + "-journal", master}) std::filesystem::remove(p);
    resetFaultVfsTracking();
    for (const std::string& p : {a, b}) {
      PageManager* pm = openPager(p, vfs);
      EXPECT_EQ(commitImage(pm, base), KORVEX_OK);
      pagerClose(pm);
    }
    syncDirectoryOf(a.c_str());
    syncDirectoryOf(b.c_str());
  };
  // Returns the step reached: 0 failed before the commit point, 1 failed
  // after it (the master deleted), 2 all done.
  auto commitBoth = [&](int mode, PageManager** pa, PageManager** pb) {
    *pa = openPager(a, vfs);
    *pb = openPager(b, vfs);
    pagerSetJournalMode(*pa, mode);
    pagerSetJournalMode(*pb, mode);
    WriteTxn ta(*pa), tb(*pb);
    if (ta.begin() || tb.begin()) return 0;
    for (uint32_t pg : {1u, 2u, 5u, 9u, 10u}) {
      if (writePage(*pa, pg, 2) || writePage(*pb, pg, 2)) return 0;
    }
    std::string list = std::string(pagerJournalName(*pa)) + '\0' + pagerJournalName(*pb) + '\0';
    TestFile mj(vfs);
    if (mj.open(master, OpenReadWrite | OpenCreate | OpenExclusive | OpenMasterJournal)) return 0;
    if (osWrite(mj.file(), list.data(), int(list.size()), 0) || osSync(mj.file(), SyncNormal)) return 0;
    mj.close();
    if (pagerCommitPhaseOne(*pa, master.c_str(), false)) return 0;
    if (pagerCommitPhaseOne(*pb, master.c_str(), false)) return 0;
    if (osDelete(vfs, master.c_str(), true)) return 0;
    if (pagerCommitPhaseTwo(*pa) || pagerCommitPhaseTwo(*pb)) return 1;
    return 2;
  };
  for (int mode : {JournalDelete, JournalPersist, JournalTruncate}) {
    fresh();
    armIoFault(kCutKinds, 1 << 30, false);
    PageManager *pa = nullptr, *pb = nullptr;
    ASSERT_EQ(commitBoth(mode, &pa, &pb), 2);
    int64_t points = ioOperationsSinceArm();
    disarmIoFault();
    pagerClose(pa);
    pagerClose(pb);
    for (int64_t n = 1; n <= points + 1; ++n) {
      for (CrashMode crash : {CrashMode::DiscardUnsynced, CrashMode::TearSectors}) {
        fresh();
        armIoFault(kCutKinds, int(n), true);
        int reached = commitBoth(mode, &pa, &pb);
        simulateCrash(crash, uint32_t(n));
        disarmIoFault();
        pagerClose(pa);
        pagerClose(pb);
        PageManager* ca = openPager(a, vfs);
        PageManager* cb = openPager(b, vfs);
        const bool aNew = compareImage(ca, next).empty();
        const bool bNew = compareImage(cb, next).empty();
        const std::string where = "mode " + std::to_string(mode) + " cut before " + std::to_string(n) +
                                  (crash == CrashMode::TearSectors ? " (torn)" : "");
        EXPECT_EQ(aNew, bNew) << where;
        if (!aNew) {
          EXPECT_EQ(compareImage(ca, base), "") << where;
        }
        if (!bNew) {
          EXPECT_EQ(compareImage(cb, base), "") << where;
        }
        if (reached == 2) {
          EXPECT_TRUE(aNew && bNew) << where << ": a completed commit was lost";
        }
        pagerClose(ca);
        pagerClose(cb);
        // Recovery leaves nothing of the commit behind.
        EXPECT_FALSE(std::filesystem::exists(master) && !std::filesystem::exists(a + "-journal") &&
                     !std::filesystem::exists(b + "-journal"))
            << where << ": a master journal outlived its children";
        if (HasFailure()) return;
      }
    }
  }
}

// In truncate mode the truncation that commits is durable before commit
// returns, at synchronous normal too: otherwise part of the old journal
// could come back after a power cut, overwritten in places by the next
// transaction's unsynced records, and roll part of a committed transaction
// back (the cut sweep above shows it at truncate_512_normal).
TEST_F(PagerCutTest, TruncationIsDurableWhenCommitReturns) {
  const std::string path = dir.file("t.db");
  for (unsigned safety : {PagerSafetyFull, PagerSafetyNormal}) {
    PageManager* pm = openPager(path, vfs);
    pagerSetFlags(pm, safety | PagerCacheSpill);
    pagerSetJournalMode(pm, JournalTruncate);
    Image image;
    for (uint32_t pg = 1; pg <= 12; ++pg) image.set(pg, safety);
    ASSERT_EQ(commitImage(pm, image), KORVEX_OK);
    for (uint32_t pg = 1; pg <= 12; ++pg) image.set(pg, safety + 10);
    ASSERT_EQ(commitImage(pm, image), KORVEX_OK);  // journals 12 pages, then truncates
    EXPECT_EQ(unsyncedBytes((path + "-journal").c_str()), 0) << "safety " << safety;
    pagerClose(pm);
  }
}

// A full disk during a commit: KORVEX_FULL, sticky until rollback, the data
// intact.
TEST_F(PagerCutTest, FullIsStickyUntilRollback) {
  std::string path = dir.file("full.db");
  PageManager* pm = openPager(path, vfs);
  Image base;
  for (uint32_t pg = 1; pg <= 20; ++pg) base.set(pg, 1);
  ASSERT_EQ(commitImage(pm, base), KORVEX_OK);
  {
    WriteTxn t(pm);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    for (uint32_t pg = 1; pg <= 30; ++pg) ASSERT_EQ(writePage(pm, pg, 2), KORVEX_OK);
    // The disk fills during phase one: the journal header is its first
    // write, the run of database pages its second.
    armIoFault(FaultWrite, 2, true, KORVEX_FULL);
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
