// A child process commits in a loop (an insert, updates and a delete over
// indexed tables in each transaction) and reports each commit in a file
// once COMMIT has returned; the parent kills it (SIGKILL, TerminateProcess)
// at a random moment. Then the file passes its checks and holds every
// commit the child reported - and at most the one after, which may have
// committed before its report went out - with exactly the rows those
// commits leave.
// The next child carries on from there on the same file, so each round
// also recovers what the previous kill interrupted.
//
// KORVEX_FULL_SWEEPS=1 runs many more rounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/pager.h"
#include "tests/support/test_platform.h"
#include "tests/unit/dml/dml_test_util.h"

namespace korvex::testing {
namespace {

bool fullSweeps() {
  const char* v = std::getenv("KORVEX_FULL_SWEEPS");
  return v && *v && *v != '0';
}

const char* const kSchema =
    "CREATE TABLE counter(id INTEGER PRIMARY KEY, n INTEGER);"
    "INSERT INTO counter VALUES (1, 0);"
    "CREATE TABLE log(k INTEGER PRIMARY KEY, tag TEXT UNIQUE, note TEXT, body TEXT);"
    "CREATE INDEX log_note ON log(note);"
    "CREATE TABLE pairs(a TEXT, b INTEGER, PRIMARY KEY(a, b)) WITHOUT ROWID;";

// The body of commit k's row: a few hundred bytes, now and then an
// overflow row.
std::string body(int64_t k) {
  return std::string(size_t(k % 9 == 0 ? 5000 : 200 + k % 300), char('a' + k % 26));
}

// The statements of commit k.
std::string commitText(int64_t k) {
  const std::string key = std::to_string(k);
  return "BEGIN;"
         "INSERT INTO log VALUES (" + key + ", 'tag" + key + "', NULL, '" + body(k) + "');"
         "UPDATE log SET note = 'seen by " + key + "' WHERE k = " + std::to_string(k - 1) + ";"
         "DELETE FROM log WHERE k = " + std::to_string(k - 4) + " AND k % 3 = 0;"
         "INSERT INTO pairs VALUES ('p" + std::to_string(k % 7) + "', " + key + ");"
         "DELETE FROM pairs WHERE b = " + std::to_string(k - 6) + ";"
         "UPDATE counter SET n = " + key + ";"
         "COMMIT";
}

// The rows of log and pairs after commits 1..n, as content() reads them.
std::string expectedAfter(int64_t n) {
  std::string log, pairs;
  for (int64_t k = 1; k <= n; k++) {
    if (k % 3 == 0 && k + 4 <= n) continue;
    log += std::to_string(k) + ":tag" + std::to_string(k) + ":" +
           (k < n ? "seen by " + std::to_string(k + 1) : std::string("NULL")) + ":" + body(k) + "\n";
  }
  std::vector<std::string> p;
  for (int64_t k = 1; k <= n; k++) {
    if (k + 6 <= n) continue;
    p.push_back("p" + std::to_string(k % 7) + ":" + std::to_string(k));
  }
  std::sort(p.begin(), p.end());
  for (const std::string& row : p) pairs += row + "\n";
  return log + "--\n" + pairs;
}

// The child: opens args[0], carries on after the last commit and appends
// each commit's number to args[1] once COMMIT has returned. Ends only
// when killed.
KORVEX_CHILD_MAIN(dmlKillChild) {
  Connection* c = nullptr;
  if (openConnection(args.at(0).c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) return 2;
  btreeSetCacheSize(c->databases[0].btree, 20);
  int64_t last = -1;
  executeSql(
      c, "SELECT n FROM counter",
      [](void* arg, int, char** values, char**) {
        *static_cast<int64_t*>(arg) = std::atoll(values[0]);
        return 0;
      },
      &last, nullptr);
  if (last < 0) return 3;
  std::ofstream reports(args.at(1), std::ios::binary | std::ios::trunc);
  for (int64_t k = last + 1;; k++) {
    if (executeSql(c, commitText(k).c_str(), nullptr, nullptr, nullptr) != KORVEX_OK) return 4;
    reports.write(reinterpret_cast<const char*>(&k), sizeof k);
    reports.flush();
    if (!reports) return 5;
  }
}

// The commits reported in path: whole reports only, the last one may have
// been cut by the kill.
std::vector<int64_t> reportsIn(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int64_t> out(bytes.size() / sizeof(int64_t));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(int64_t));
  return out;
}

struct Mode {
  const char* name;
  bool wal;
};

class DmlKillTest : public DmlTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    dir_ = makeTempDirectory("korvex_dmlkill_");
    path_ = dir_ + "/k.db";
    reopen();
    if (GetParam().wal) enterLogMode();
    ASSERT_EQ(run(kSchema), "");
    closeConnection(c_);
    c_ = nullptr;
  }
  void TearDown() override {
    if (c_) closeConnection(c_);
    c_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::string content() {
    std::string text;
    for (const std::string& row : rowList("SELECT * FROM log ORDER BY k")) text += row + "\n";
    text += "--\n";
    std::vector<std::string> pairs = rowList("SELECT * FROM pairs");
    std::sort(pairs.begin(), pairs.end());
    for (const std::string& row : pairs) text += row + "\n";
    return text;
  }

  std::string dir_;
};

TEST_P(DmlKillTest, EveryReportedCommitSurvivesAKill) {
  std::mt19937 rng(20240917);
  const int rounds = fullSweeps() ? 1000 : 40;
  int64_t reported = 0;  // the last commit any child reported
  int hot = 0;           // kills that left a rollback journal behind
  for (int round = 0; round < rounds; round++) {
    const std::string reports = dir_ + "/reports" + std::to_string(round);
    ChildProcess child = startChild("dmlKillChild", {path_, reports});
    // Let it commit a few times, then kill it somewhere in its loop (now
    // and then while it is still opening or recovering the file).
    const size_t wait = rng() % 6;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (reportsIn(reports).size() < wait && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 4000));
    killChild(child);
    const int status = waitChild(child);
    ASSERT_EQ(status, -1) << "round " << round << ": the child stopped by itself, status " << status;
    // Every report the child wrote before it died is in the file.
    const std::vector<int64_t> sent = reportsIn(reports);
    if (!sent.empty()) reported = sent.back();
    hot += std::filesystem::exists(path_ + "-journal");

    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite, nullptr, &c_), KORVEX_OK);
    const std::vector<std::string> n = rowList("SELECT n FROM counter");
    ASSERT_EQ(n.size(), 1u) << "round " << round;
    const int64_t committed = std::atoll(n[0].c_str());
    EXPECT_GE(committed, reported) << "round " << round << ": a reported commit was lost";
    EXPECT_LE(committed, reported + 1) << "round " << round;
    EXPECT_EQ(content(), expectedAfter(committed)) << "round " << round;
    EXPECT_EQ(integrity(), "ok") << "round " << round;
    EXPECT_EQ(indexMismatch(), "") << "round " << round;
    closeConnection(c_);
    c_ = nullptr;
    reported = committed;
    if (HasFailure()) return;
  }
  EXPECT_GT(reported, rounds) << "the children hardly committed";
  std::printf("[ commits  ] %s: %lld commits over %d kills, %d left a journal\n", GetParam().name,
              static_cast<long long>(reported), rounds, hot);
}

INSTANTIATE_TEST_SUITE_P(Journals, DmlKillTest,
                         ::testing::Values(Mode{"rollback_journal", false}, Mode{"wal", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex::testing
