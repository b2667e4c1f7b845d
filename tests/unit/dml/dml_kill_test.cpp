// A child process commits in a loop (an insert, updates and a delete over
// indexed tables in each transaction) and reports each commit on a pipe
// once COMMIT has returned; the parent kills it with SIGKILL at a random
// moment. Then the file passes its checks and holds every commit the
// child reported - and at most the one after, which may have committed
// before its report went out - with exactly the rows those commits leave.
// The next child carries on from there on the same file, so each round
// also recovers what the previous kill interrupted.
//
// KORVEX_FULL_SWEEPS=1 runs many more rounds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "storage/pager.h"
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

struct Mode {
  const char* name;
  bool wal;
};

class DmlKillTest : public DmlTest, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    dir_ = makeScratchDirectory("korvex_dmlkill");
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

  // The child: opens the file, carries on after the last commit and
  // reports each one. Never returns.
  [[noreturn]] void child(int out) {
    Connection* c = nullptr;
    if (openConnection(path_.c_str(), OpenReadWrite, nullptr, &c) != KORVEX_OK) _exit(2);
    btreeSetCacheSize(c->databases[0].btree, 20);
    int64_t last = -1;
    executeSql(
        c, "SELECT n FROM counter",
        [](void* arg, int, char** values, char**) {
          *static_cast<int64_t*>(arg) = std::atoll(values[0]);
          return 0;
        },
        &last, nullptr);
    if (last < 0) _exit(3);
    for (int64_t k = last + 1;; k++) {
      if (executeSql(c, commitText(k).c_str(), nullptr, nullptr, nullptr) != KORVEX_OK) _exit(4);
      if (write(out, &k, sizeof k) != sizeof k) _exit(5);
    }
  }

  std::string dir_;
};

TEST_P(DmlKillTest, EveryReportedCommitSurvivesAKill) {
  std::mt19937 rng(20240917);
  const int rounds = fullSweeps() ? 1000 : 40;
  int64_t reported = 0;  // the last commit any child reported
  int hot = 0;           // kills that left a rollback journal behind
  for (int round = 0; round < rounds; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(fds[1]);
    }
    close(fds[1]);
    // Let it commit a few times, then kill it somewhere in its loop (now
    // and then while it is still opening or recovering the file).
    const int wait = int(rng() % 6);
    int64_t k = 0;
    for (int i = 0; i < wait && read(fds[0], &k, sizeof k) == sizeof k; i++) reported = k;
    usleep(rng() % 4000);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << ": the child stopped by itself, status "
                                     << WEXITSTATUS(status);
    // Every report the child sent before it died is in the pipe.
    while (read(fds[0], &k, sizeof k) == sizeof k) reported = k;
    close(fds[0]);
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
