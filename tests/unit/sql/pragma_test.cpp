// PRAGMA below the script layer: the database file is asked first (file
// control 14) and may answer, refuse or pass; synchronous as the pager
// syncs; the process-wide directory settings read and written by
// connections on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/pager.h"
#include "storage/vfs.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/test_platform.h"

using namespace korvex;

namespace {

// What the database file answers to pragmas, and what it was asked.
struct FileAnswer {
  int code = KORVEX_NOTFOUND;
  const char* text = nullptr;
  std::vector<std::string> asked;
};
FileAnswer gAnswer;
const FileMethods* gRealMethods = nullptr;

int answeringFileControl(OsFile* file, int op, void* arg) {
  if (op != FileControlPragma) return gRealMethods->xFileControl(file, op, arg);
  auto** args = static_cast<char**>(arg);
  gAnswer.asked.push_back(std::string(args[1]) + "=" + (args[2] ? args[2] : "<none>"));
  if (gAnswer.text) args[0] = memStrDup(gAnswer.text);
  return gAnswer.code;
}

class PragmaFileControl : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "korvex-pragma-" + std::to_string(korvex::testing::currentProcessId()) + ".db";
    std::remove(path_.c_str());
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c_), KORVEX_OK);
    // The main file's methods with its file control replaced.
    file_ = pagerDatabaseFile(btreePager(c_->databases[0].btree));
    gRealMethods = file_->methods;
    methods_ = *gRealMethods;
    methods_.xFileControl = answeringFileControl;
    file_->methods = &methods_;
    gAnswer = FileAnswer{};
  }
  void TearDown() override {
    file_->methods = gRealMethods;
    EXPECT_EQ(closeConnection(c_), KORVEX_OK);
    std::remove(path_.c_str());
  }

  // The rows of one statement as "column=value" texts, or "error <code>:
  // <message>".
  std::vector<std::string> run(const char* sql) {
    std::vector<std::string> out;
    Statement* s = nullptr;
    int rc = prepareStatement(c_, sql, -1, true, &s, nullptr);
    if (rc == KORVEX_OK) {
      while ((rc = stepStatement(s)) == KORVEX_ROW) {
        const char* text = columnText(s, 0);
        out.push_back(std::string(columnName(s, 0)) + "=" + (text ? text : "<null>"));
      }
    }
    if (rc != KORVEX_OK && rc != KORVEX_DONE) {
      out.push_back("error " + std::to_string(rc) + ": " + errorMessage(c_));
    }
    finalizeStatement(s);
    return out;
  }

  std::string path_;
  Connection* c_ = nullptr;
  OsFile* file_ = nullptr;
  FileMethods methods_{};
};

TEST_F(PragmaFileControl, TheFileIsAskedFirstWithTheDequotedNameAndValue) {
  EXPECT_EQ(run("PRAGMA cache_size = -25"), std::vector<std::string>{});
  EXPECT_EQ(run("PRAGMA \"Custom\"('x y')"), std::vector<std::string>{});
  EXPECT_EQ(run("PRAGMA main.cache_size"), std::vector<std::string>{"cache_size=-25"});
  EXPECT_EQ(gAnswer.asked,
            (std::vector<std::string>{"cache_size=-25", "Custom=x y", "cache_size=<none>"}));
}

TEST_F(PragmaFileControl, AnAnswerReplacesTheBuiltInPragma) {
  const struct {
    int code;
    const char* text;
    std::vector<std::string> rows;
  } cases[] = {
      // Answered with a text: one row in the column "result".
      {KORVEX_OK, "from the file", {"result=from the file"}},
      // Answered without one: no rows.
      {KORVEX_OK, nullptr, {}},
      // Refused: the text is the error, the code the statement's.
      {KORVEX_BUSY, "the file says no", {"error 5: the file says no"}},
      {KORVEX_IOERR, nullptr, {"error 10: disk I/O error"}},
  };
  for (const auto& k : cases) {
    gAnswer.code = k.code;
    gAnswer.text = k.text;
    EXPECT_EQ(run("PRAGMA cache_size = 77"), k.rows) << (k.text ? k.text : "-");
    gAnswer.code = KORVEX_NOTFOUND;
    gAnswer.text = nullptr;
    // The built-in pragma never ran.
    EXPECT_EQ(run("PRAGMA cache_size"), std::vector<std::string>{"cache_size=2000"});
  }
}

// PRAGMA synchronous reaches the pager: a commit syncs less at each lower
// level, and not at all when off (syncs counted by the test Vfs).
TEST(PragmaSynchronous, CommitsSyncAsTheLevelSays) {
  korvex::testing::installFaultVfs(false);
  const std::string path = ::testing::TempDir() + "korvex-sync-" + std::to_string(korvex::testing::currentProcessId()) + ".db";
  std::remove(path.c_str());
  Connection* c = nullptr;
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, "faultvfs", &c), KORVEX_OK);
  ASSERT_EQ(executeSql(c, "CREATE TABLE t(a)", nullptr, nullptr, nullptr), KORVEX_OK);
  std::vector<int64_t> syncs;
  for (const char* level : {"full", "normal", "off"}) {
    const std::string set = std::string("PRAGMA synchronous = ") + level;
    ASSERT_EQ(executeSql(c, set.c_str(), nullptr, nullptr, nullptr), KORVEX_OK);
    korvex::testing::armIoFault(korvex::testing::FaultSync, 1 << 30, false);
    ASSERT_EQ(executeSql(c, "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), KORVEX_OK);
    syncs.push_back(korvex::testing::ioOperationsSinceArm());
    korvex::testing::disarmIoFault();
  }
  EXPECT_GT(syncs[0], syncs[1]);
  EXPECT_GT(syncs[1], 0);
  EXPECT_EQ(syncs[2], 0);
  closeConnection(c);
  std::remove(path.c_str());
  korvex::testing::uninstallFaultVfs();
}

// Connections on several threads set and read the temporary directory at
// once: a reader always sees one of the values set, never a freed text.
TEST(PragmaDirectories, ReplacedWhileOtherThreadsReadThem) {
  const std::string a = korvex::testing::makeTempDirectory("korvex_dir_a_");
  const std::string b = korvex::testing::makeTempDirectory("korvex_dir_b_");
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto worker = [&](bool writer) {
    Connection* c = nullptr;
    ASSERT_EQ(openConnection(":memory:", OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
    for (int i = 0; i < 2000 && !stop; i++) {
      const std::string sql =
          writer ? "PRAGMA temp_store_directory = '" + (i % 2 ? a : b) + "'"
                 : "PRAGMA temp_store_directory";
      Statement* s = nullptr;
      if (prepareStatement(c, sql.c_str(), -1, true, &s, nullptr) != KORVEX_OK) {
        wrong++;
        continue;
      }
      if (stepStatement(s) == KORVEX_ROW) {
        const char* text = columnText(s, 0);
        if (!text || (text != a && text != b)) wrong++;
      }
      finalizeStatement(s);
    }
    closeConnection(c);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(worker, true);
  for (int i = 0; i < 3; i++) threads.emplace_back(worker, false);
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  Connection* c = nullptr;
  ASSERT_EQ(openConnection(":memory:", OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
  Statement* s = nullptr;
  ASSERT_EQ(prepareStatement(c, "PRAGMA temp_store_directory = ''", -1, true, &s, nullptr), KORVEX_OK);
  EXPECT_EQ(stepStatement(s), KORVEX_DONE);
  finalizeStatement(s);
  closeConnection(c);
  korvex::testing::removeTree(a);
  korvex::testing::removeTree(b);
}

}  // namespace
