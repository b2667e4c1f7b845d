// INSERT, UPDATE and DELETE under injected faults. A workload of
// statements over two indexed tables (one with row ids, one without; a
// unique and a partial index; overflow rows; a cache small enough to
// spill) runs in autocommit and in explicit transactions, committed and
// rolled back, with statements that fail on a constraint and are undone
// alone. It runs again and again with a fault at each point:
// - a power cut before each write, sync, truncate or delete, the unsynced
//   data discarded or torn sector by sector;
// - an I/O error at each operation;
// - an allocation failure at each allocation.
// After each fault every table holds exactly the state of the last
// transaction that committed, or of the one whose commit was interrupted;
// the B-trees pass their check; every index holds exactly the entries its
// table's rows call for. A fault that the engine survives without an error
// must leave the state of the whole workload.
//
// The journal modes: a rollback journal and the write-ahead log (with
// checkpoints inside the workload). KORVEX_FULL_SWEEPS=1 visits every
// fault point; CI visits a sample of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/connection_hooks.h"
#include "core/connection_wal.h"
#include "storage/pager.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/dml/dml_test_util.h"

namespace korvex::testing {
namespace {

bool fullSweeps() {
  const char* v = std::getenv("KORVEX_FULL_SWEEPS");
  return v && *v && *v != '0';
}

// Deterministic text of a given length.
std::string filler(int seed, int length) {
  std::string s;
  s.reserve(size_t(length));
  uint32_t x = uint32_t(seed) * 2654435761u + 1;
  for (int i = 0; i < length; i++) {
    x = x * 1103515245u + 12345u;
    s += char('a' + (x >> 16) % 26);
  }
  return s;
}

struct Step {
  std::string sql;
  bool violates = false;  // fails on a constraint, undone alone
};

struct Transaction {
  std::vector<Step> steps;
  bool explicitTransaction = false;
  bool rollback = false;  // ends with ROLLBACK instead of COMMIT
};

const char* const kSchema =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT UNIQUE, c TEXT);"
    "CREATE INDEX ta ON t(a);"
    "CREATE INDEX tpart ON t(a, b) WHERE a > 8;"
    "CREATE TABLE w(k TEXT PRIMARY KEY, v, n INTEGER) WITHOUT ROWID;"
    "CREATE INDEX wv ON w(v, n);";

std::string baseRows() {
  std::string sql = "INSERT INTO t VALUES ";
  for (int id = 1; id <= 150; id++) {
    const int length = id % 10 == 0 ? 4500 : 100 + id * 37 % 700;  // some rows overflow
    sql += (id > 1 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 17) + ", 'b" +
           std::to_string(id) + "', '" + filler(id, length) + "')";
  }
  sql += "; INSERT INTO w VALUES ";
  for (int n = 1; n <= 60; n++) {
    sql += (n > 1 ? ", ('w" : "('w") + std::to_string(n) + "', '" + filler(n + 500, 40 + n) + "', " +
           std::to_string(n) + ")";
  }
  return sql;
}

std::vector<Transaction> workload() {
  std::vector<Transaction> w;
  auto autocommit = [&w](const std::string& sql, bool violates = false) {
    w.push_back({{{sql, violates}}, false, false});
  };
  std::string rows;
  for (int id = 201; id <= 230; id++) {
    rows += (id > 201 ? ", (" : "(") + std::to_string(id) + ", " + std::to_string(id % 13) + ", 'b" +
            std::to_string(id) + "', '" + filler(id, id % 5 == 0 ? 5000 : 300) + "')";
  }
  autocommit("INSERT INTO t VALUES " + rows);
  autocommit("UPDATE t SET a = a + 100, c = c || '" + filler(7, 800) + "' WHERE id % 7 = 0");
  autocommit("DELETE FROM t WHERE id BETWEEN 40 AND 90");
  // The first row goes in, the second breaks UNIQUE: both are undone.
  autocommit("INSERT INTO t VALUES (500, 1, 'b500', 'x'), (501, 1, 'b3', 'y')", true);
  w.push_back({{{"INSERT INTO t SELECT id + 1000, a, 'c' || id, c FROM t WHERE id < 30"},
                {"UPDATE OR REPLACE t SET b = 'b' || (id + 1) WHERE id BETWEEN 100 AND 110"},
                {"INSERT INTO t VALUES (1001, 5, 'new', 'dup')", true},
                {"DELETE FROM w WHERE n % 3 = 0"},
                // One row each (by row id, by unique key): one pass where the
                // planner proves it.
                {"UPDATE t SET a = a + 1, c = c || 'one' WHERE id = 3"},
                {"DELETE FROM t WHERE b = 'b20'"},
                {"INSERT INTO w SELECT 'k' || id, b, id FROM t WHERE id > 1000"}},
               true, false});
  w.push_back({{{"UPDATE w SET v = v || 'x'"},
                {"DELETE FROM t WHERE a < 5"},
                {"INSERT OR REPLACE INTO t VALUES (1, 0, 'b2', 'replaced')"}},
               true, true});
  w.push_back({{{"DELETE FROM t"},
                {"INSERT INTO t SELECT n, n % 11, k, v FROM w"},
                {"UPDATE w SET n = n + 1 WHERE k = 'w1'"}},
               true, false});
  autocommit("UPDATE w SET k = k || '-moved', v = NULL WHERE n % 2 = 0");
  autocommit("INSERT OR IGNORE INTO t SELECT n + 5, 9, k, 'ignored' FROM w");
  autocommit("DELETE FROM w WHERE n > 10");
  return w;
}

// What a run of the workload reached.
struct Outcome {
  int rc = KORVEX_OK;
  std::string error;
  std::string step;       // the statement that failed
  size_t committed = 0;   // transactions whose end returned success
  size_t failedStep = 0;  // in transaction `committed`, counting its BEGIN
  bool inCommit = false;  // the failure came after the commit had begun
  bool finished() const { return rc == KORVEX_OK; }
};

struct Mode {
  const char* name;
  bool wal;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

class DmlFaultTest : public DmlTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    ASSERT_NE(installFaultVfs(false), nullptr);
    setTearSectorSize(512);  // the journal's layout assumes 512-byte sectors
    vfs_ = "faultvfs";
    dir_ = makeTempDirectory("korvex_dmlfault_");
    path_ = dir_ + "/f.db";
    resetFaultVfsTracking();
    makeBase();
  }
  void TearDown() override {
    disarmIoFault();
    disarmAllocationFault();
    if (c_) closeConnection(c_);
    c_ = nullptr;
    uninstallFaultVfs();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Opens the file as it is (nothing removed), small cache, frequent
  // checkpoints, the commit hook noting that a commit began.
  void open() {
    if (c_) closeConnection(c_);
    c_ = nullptr;
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, vfs_, &c_), KORVEX_OK);
    btreeSetCacheSize(c_->databases[0].btree, 10);
    setWalAutocheckpoint(c_, 40);
    setCommitHook(
        c_,
        [](void* arg) {
          *static_cast<bool*>(arg) = true;
          return 0;
        },
        &commitBegun_);
  }

  // The starting file, made durable and kept as bytes; then the states
  // every transaction of a clean run leaves.
  void makeBase() {
    reopen();
    if (GetParam().wal) enterLogMode();
    ASSERT_EQ(run(kSchema), "");
    ASSERT_EQ(run(baseRows()), "");
    closeConnection(c_);
    c_ = nullptr;
    for (const char* suffix : kSuffixes) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      std::ostringstream bytes;
      if (in) bytes << in.rdbuf();
      base_.push_back(in ? bytes.str() : std::string());
      baseExists_.push_back(bool(in));
    }
    restoreBase();
    open();
    states_.push_back(content());
    work_ = workload();
    Outcome clean = runWorkload(true);
    ASSERT_TRUE(clean.finished()) << clean.step << ": " << clean.error;
    // A statement undone alone, or a transaction rolled back, leaves the
    // state as it was.
    for (size_t i = 0; i < work_.size(); i++) {
      const Transaction& txn = work_[i];
      if (txn.rollback || (!txn.explicitTransaction && txn.steps[0].violates)) {
        ASSERT_EQ(states_[i + 1], states_[i]) << "transaction " << i;
      }
    }
    ASSERT_EQ(integrity(), "ok");
    ASSERT_EQ(indexMismatch(), "");
    closeConnection(c_);
    c_ = nullptr;
  }

  // The connection of the previous run is closed first: Windows deletes no
  // file a handle holds open, and a connection closed after the files were
  // replaced would check its log into the new ones.
  void restoreBase() {
    if (c_) closeConnection(c_);
    c_ = nullptr;
    for (size_t i = 0; i < base_.size(); i++) {
      const std::string name = path_ + kSuffixes[i];
      std::filesystem::remove(name);
      if (baseExists_[i]) std::ofstream(name, std::ios::binary) << base_[i];
    }
    resetFaultVfsTracking();  // what is there now is durable
  }

  // Both tables in order, as one text.
  std::string content() {
    std::string text;
    for (const char* sql : {"SELECT * FROM t ORDER BY id", "SELECT * FROM w ORDER BY k"}) {
      for (const std::string& row : rowList(sql)) text += row + "\n";
      text += "--\n";
    }
    return text;
  }

  // The statements of transaction i, with its BEGIN and COMMIT or ROLLBACK.
  std::vector<Step> stepsOf(size_t i) const {
    const Transaction& txn = work_[i];
    std::vector<Step> steps;
    if (txn.explicitTransaction) steps.push_back({"BEGIN"});
    steps.insert(steps.end(), txn.steps.begin(), txn.steps.end());
    if (txn.explicitTransaction) steps.push_back({txn.rollback ? "ROLLBACK" : "COMMIT"});
    return steps;
  }

  // Runs the workload until a statement fails unexpectedly. The clean run
  // (record) notes the content after each transaction and, inside explicit
  // transactions, after each statement.
  Outcome runWorkload(bool record = false) {
    Outcome out;
    for (size_t i = 0; i < work_.size(); i++) {
      commitBegun_ = false;
      const std::vector<Step> steps = stepsOf(i);
      if (record) stepStates_.emplace_back();
      for (size_t j = 0; j < steps.size(); j++) {
        const Step& step = steps[j];
        const std::string error = run(step.sql);
        const int rc = error.empty() ? KORVEX_OK : c_->errorCode;
        const bool expected = step.violates && (rc & 0xff) == KORVEX_CONSTRAINT;
        if (!expected && (rc != KORVEX_OK || step.violates)) {
          out.rc = rc == KORVEX_OK ? KORVEX_ERROR : rc;
          out.error = error.empty() ? "no constraint error" : error;
          out.step = step.sql.substr(0, 60);
          out.failedStep = j;
          out.inCommit = commitBegun_;
          return out;
        }
        if (record) stepStates_.back().push_back(c_->autocommit ? "" : content());
      }
      out.committed = i + 1;
      if (record) states_.push_back(content());
    }
    return out;
  }

  // The content, B-trees and indices as the outcome allows, on the current
  // connection: the state after the last transaction that committed, or
  // after the one whose commit was interrupted; or `exact` when given.
  void expectAllowed(const Outcome& out, const std::string& where, const std::string* exact = nullptr) {
    const std::string now = content();
    if (exact) {
      EXPECT_TRUE(now == *exact) << where << ": the statements before the failed one (" << out.step
                                 << ": " << out.error << ") were not kept exactly";
    } else {
      const bool ok = now == states_[out.committed] ||
                      (out.inCommit && out.committed + 1 < states_.size() && now == states_[out.committed + 1]);
      EXPECT_TRUE(ok) << where << ": neither the state after transaction " << out.committed
                      << (out.inCommit ? " nor the one being committed" : "") << " (failed: " << out.step
                      << ": " << out.error << ")";
    }
    EXPECT_EQ(integrity(), "ok") << where;
    EXPECT_EQ(indexMismatch(), "") << where;
  }

  // A failure the engine reports must name its cause: the fault (an I/O
  // error, out of memory), never corruption, a constraint or misuse.
  void expectFaultCode(const Outcome& out, const std::string& where) {
    if (out.finished()) return;
    const int primary = out.rc & 0xff;
    EXPECT_TRUE(primary == KORVEX_IOERR || primary == KORVEX_NOMEM || primary == KORVEX_CANTOPEN ||
                primary == KORVEX_FULL)
        << where << ": " << out.step << ": code " << out.rc << " " << out.error;
  }

  // After a failure, the connection that saw it reads a valid state. When
  // its explicit transaction is still open, the failed statement alone was
  // undone: committing keeps exactly the statements before it. A new
  // connection reads the same.
  void checkAfterFailure(const Outcome& out, const std::string& where) {
    std::string kept;
    const std::string* exact = nullptr;
    if (!c_->autocommit) {
      const size_t before = out.failedStep;  // > 0: BEGIN succeeded
      if (run("COMMIT").empty()) {
        kept = stepStates_[out.committed][before - 1];
        exact = &kept;
        ++keptStatements_;
      } else {
        ADD_FAILURE() << where << ": the open transaction cannot commit: " << c_->errorCode;
        run("ROLLBACK");
      }
    }
    expectAllowed(out, where + " (own connection)", exact);
    open();
    expectAllowed(out, where + " (new connection)", exact);
  }

  int64_t countIo(unsigned kinds) {
    restoreBase();
    open();
    armIoFault(kinds, 1 << 30, false);
    Outcome out = runWorkload();
    const int64_t n = ioOperationsSinceArm();
    disarmIoFault();
    EXPECT_TRUE(out.finished());
    return n;
  }

  // Every point in the full form, a spread sample of about `sample` in CI.
  int64_t stride(int64_t points, int64_t sample) const {
    return fullSweeps() ? 1 : std::max<int64_t>(1, points / sample);
  }

  static constexpr const char* kSuffixes[] = {"", "-journal", "-wal", "-shm"};
  std::string dir_;
  std::vector<std::string> base_;
  std::vector<bool> baseExists_;
  std::vector<Transaction> work_;
  std::vector<std::string> states_;  // states_[i]: after i transactions
  // stepStates_[i][j]: inside explicit transaction i after its step j
  std::vector<std::vector<std::string>> stepStates_;
  int keptStatements_ = 0;  // failed statements undone alone, their transaction committed
  bool commitBegun_ = false;
};

constexpr unsigned kCutKinds = FaultWrite | FaultSync | FaultTruncate | FaultDelete;

// Power lost before the n-th write, sync, truncate or delete; whatever was
// not synced is discarded, or torn sector by sector. The next connection
// recovers the last committed state (or the interrupted commit's).
TEST_P(DmlFaultTest, PowerLossAtEveryPointKeepsACommittedState) {
  const int64_t points = countIo(kCutKinds);
  ASSERT_GT(points, 50);
  const int64_t step = stride(points, 120);
  int cuts = 0;
  for (int64_t n = 1; n <= points; n += step) {
    for (CrashMode mode : {CrashMode::DiscardUnsynced, CrashMode::TearSectors}) {
      restoreBase();
      open();
      armIoFault(kCutKinds, int(n), true);
      Outcome out = runWorkload();
      simulateCrash(mode, uint32_t(n));
      disarmIoFault();
      closeConnection(c_);
      c_ = nullptr;
      open();
      expectAllowed(out, "cut before operation " + std::to_string(n) +
                             (mode == CrashMode::TearSectors ? " (torn)" : ""));
      ++cuts;
      if (HasFailure()) return;
    }
  }
  std::printf("[ points   ] %s: %lld cut points, %d cuts run\n", GetParam().name,
              static_cast<long long>(points), cuts);
}

// An I/O error at the n-th operation of any kind: the statement fails with
// the I/O error and nothing is half done.
TEST_P(DmlFaultTest, IoErrorAtEveryOperationLeavesACommittedState) {
  const int64_t points = countIo(FaultAnyKind);
  ASSERT_GT(points, 50);
  const int64_t step = stride(points, 150);
  int failed = 0;
  for (int64_t n = 1; n <= points; n += step) {
    restoreBase();
    open();
    armIoFault(FaultAnyKind, int(n), false);
    Outcome out = runWorkload();
    disarmIoFault();

    const std::string where = "I/O error at operation " + std::to_string(n);
    expectFaultCode(out, where);
    checkAfterFailure(out, where);
    failed += !out.finished();
    if (HasFailure()) return;
  }
  std::printf("[ points   ] %s: %lld I/O points, %d made the workload fail, %d undone alone\n",
              GetParam().name, static_cast<long long>(points), failed, keptStatements_);
}

// An allocation failure at the n-th allocation: for every other point it
// is the only one, for the rest every later allocation fails too until the
// statement has returned.
TEST_P(DmlFaultTest, AllocationFailureAtEveryPointLeavesACommittedState) {
  restoreBase();
  open();
  armAllocationFault(1 << 30, false);
  Outcome clean = runWorkload();
  const int64_t points = allocationsSinceArm();
  disarmAllocationFault();
  ASSERT_TRUE(clean.finished());
  const int64_t step = stride(points, 300);
  int failed = 0;
  for (int64_t n = 1; n <= points; n += step) {
    restoreBase();
    open();
    const bool persist = n % 2 == 0;
    armAllocationFault(int(n), persist);
    Outcome out = runWorkload();
    disarmAllocationFault();
    const std::string where = "allocation " + std::to_string(n) + (persist ? " and after" : "");
    expectFaultCode(out, where);
    checkAfterFailure(out, where);
    failed += !out.finished();
    if (HasFailure()) return;
  }
  std::printf("[ points   ] %s: %lld allocations, %d failures stopped the workload, %d undone alone\n",
              GetParam().name, static_cast<long long>(points), failed, keptStatements_);
}

INSTANTIATE_TEST_SUITE_P(Journals, DmlFaultTest,
                         ::testing::Values(Mode{"rollback_journal", false}, Mode{"wal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex::testing
