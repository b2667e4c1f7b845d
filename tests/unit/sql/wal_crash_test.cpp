// Power loss under SQL in log mode: a run of statements (transactions,
// UPDATE and DELETE, checkpoints through PRAGMA wal_checkpoint, the switch
// out of log mode and a commit through the rollback journal after it) is
// cut at every write, sync, truncation and deletion of the test Vfs, which
// then keeps only what was synced. After reopening, the table holds a
// state some commit left, none older than the last one that had to be
// durable, and the file passes PRAGMA integrity_check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void putFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string firstValue(Connection* c, const char* sql, int* rc) {
  Statement* s = nullptr;
  *rc = prepareStatement(c, sql, -1, true, &s, nullptr);
  std::string out;
  if (*rc == KORVEX_OK) {
    *rc = stepStatement(s);
    if (*rc == KORVEX_ROW) {
      const char* text = reinterpret_cast<const char*>(columnText(s, 0));
      out = text ? text : "<null>";
      *rc = KORVEX_OK;
    } else if (*rc == KORVEX_DONE) {
      *rc = KORVEX_OK;
    }
  }
  finalizeStatement(s);
  return out;
}

class WalSqlCrash : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
    path = dir.file("w.db");
    Connection* c = open();
    std::string sql = "PRAGMA journal_mode = wal; CREATE TABLE t(k INTEGER PRIMARY KEY, v);";
    for (int k = 1; k <= 50; k++) {
      sql += "INSERT INTO t VALUES (" + std::to_string(k) + ", printf('%0300d', " + std::to_string(k) + "));";
    }
    ASSERT_EQ(run(c, sql.c_str()), KORVEX_OK) << errorMessage(c);
    closeConnection(c);
    start = fileBytes(path);
    // The state each commit leaves, from a run without faults.
    restoreStart();
    c = open();
    states.push_back(content(c));
    int commits = 0, durable = 0;
    ASSERT_EQ(workload(c, &commits, &durable, true), KORVEX_OK);
    closeConnection(c);
  }
  void TearDown() override {
    disarmIoFault();
    uninstallFaultVfs();
  }

  Connection* open() {
    Connection* c = nullptr;
    EXPECT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, "faultvfs", &c), KORVEX_OK);
    return c;
  }
  static int run(Connection* c, const char* sql) { return executeSql(c, sql, nullptr, nullptr, nullptr); }
  std::string content(Connection* c) {
    int rc = 0;
    std::string s = firstValue(c, "SELECT count(*) || ' ' || total(k) || ' ' || total(length(v)) FROM t", &rc);
    return rc == KORVEX_OK ? s : "error " + std::to_string(rc);
  }

  // The statements; *commits counts those that committed, *durable those
  // that must survive a power cut (under normal synchronisation only a
  // checkpoint or leaving log mode makes commits durable).
  int workload(Connection* c, int* commits, int* durable, bool record) {
    const bool full = std::string(GetParam()) == "full";
    const char* commitsSql[] = {
        "BEGIN; INSERT INTO t SELECT k + 50, printf('%0500d', k) FROM t WHERE k <= 30; COMMIT",
        "UPDATE t SET v = v || 'x' WHERE k <= 20",
        nullptr,  // PRAGMA wal_checkpoint
        "DELETE FROM t WHERE k > 70",
        nullptr,  // PRAGMA wal_checkpoint(truncate)
        "INSERT INTO t VALUES (100, randomblob(2000)), (101, 'y')",
        nullptr,  // PRAGMA journal_mode = delete
        "INSERT INTO t VALUES (200, 'after the log')",
    };
    const char* between[] = {"PRAGMA wal_checkpoint", "PRAGMA wal_checkpoint(truncate)",
                             "PRAGMA journal_mode = delete"};
    int rc = run(c, full ? "PRAGMA synchronous = full; PRAGMA wal_autocheckpoint = 0"
                         : "PRAGMA synchronous = normal; PRAGMA wal_autocheckpoint = 0");
    int b = 0;
    for (const char* sql : commitsSql) {
      if (rc != KORVEX_OK) break;
      if (!sql) {
        rc = run(c, between[b++]);
        if (rc == KORVEX_OK) *durable = *commits;
        continue;
      }
      rc = run(c, sql);
      if (rc != KORVEX_OK) break;
      ++*commits;
      if (full) *durable = *commits;
      if (record) states.push_back(content(c));
    }
    return rc;
  }

  void restoreStart() {
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    std::filesystem::remove(path + "-journal");
    putFileBytes(path, start);
    resetFaultVfsTracking();
  }

  ScratchDir dir;
  std::string path;
  Vfs* vfs = nullptr;
  std::string start;
  std::vector<std::string> states;
};

TEST_P(WalSqlCrash, PowerLossAtEveryWriteSyncTruncateAndDelete) {
  constexpr unsigned kCut = FaultWrite | FaultSync | FaultTruncate | FaultDelete;
  ASSERT_EQ(states.size(), 6u);
  restoreStart();
  int64_t points = 0;
  {
    Connection* c = open();
    armIoFault(kCut, 1 << 30, false);
    int commits = 0, durable = 0;
    ASSERT_EQ(workload(c, &commits, &durable, false), KORVEX_OK);
    closeConnection(c);
    points = ioOperationsSinceArm();
    disarmIoFault();
  }
  ASSERT_GT(points, 20);
  for (int64_t n = 1; n <= points + 1; ++n) {
    const std::string where = "cut at operation " + std::to_string(n);
    restoreStart();
    int commits = 0, durable = 0;
    int rc;
    {
      Connection* c = open();
      // From the n-th operation on nothing reaches the disk; then the power goes.
      armIoFault(kCut, int(n), true);
      rc = workload(c, &commits, &durable, false);
      closeConnection(c);
      simulateCrash(CrashMode::DiscardUnsynced, uint32_t(n));
      disarmIoFault();
    }
    Connection* c = open();
    const std::string now = content(c);
    int checkRc = 0;
    EXPECT_EQ(firstValue(c, "PRAGMA integrity_check", &checkRc), "ok") << where;
    closeConnection(c);
    int found = -1;
    for (int i = 0; i < int(states.size()); ++i) {
      if (states[size_t(i)] == now) found = i;
    }
    ASSERT_GE(found, 0) << where << ": not a committed state: " << now;
    EXPECT_GE(found, durable) << where << ": a durable commit was lost";
    EXPECT_LE(found, commits + (rc != KORVEX_OK ? 1 : 0)) << where;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Synchronous, WalSqlCrash, ::testing::Values("full", "normal"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                           return std::string(i.param);
                         });

}  // namespace
