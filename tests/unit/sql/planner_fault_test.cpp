// Planning and running queries over tables when any allocation may fail:
// every failure comes back as out of memory (or is absorbed), nothing stays
// allocated, and the connection then answers as before. Also the global
// log's note of an automatic index.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/config.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "tests/support/fault_alloc.h"

using namespace korvex;

namespace {

// Runs sql to the end; the rows as text (values joined by ' ', rows by
// '|'), or "rc N" for a code other than DONE.
std::string runAll(Connection* c, const char* sql) {
  // Both results are strings, so one comparison covers rows and failures alike. A query over (1,
  // 'one') and (2, 'two') gives "1 one|2 two|", and an empty result gives "".
  Statement* s = nullptr;
  int rc = prepareStatement(c, sql, -1, true, &s, nullptr);
  if (rc != KORVEX_OK) return "rc " + std::to_string(rc);
  std::string out;
  while ((rc = stepStatement(s)) == KORVEX_ROW) {
    for (int i = 0; i < columnCount(s); i++) {
      const char* text = columnText(s, i);
      out += (i ? " " : "") + std::string(text ? text : "NULL");
    }
    out += "|";
  }
  // Finalize comes before either code is judged, so a statement that failed midway is released as
  // well; the sweep's memory check would otherwise count it. The step's code wins over finalize's.
  const int final = finalizeStatement(s);
  if (rc != KORVEX_DONE) return "rc " + std::to_string(rc);
  if (final != KORVEX_OK) return "rc " + std::to_string(final);
  return out;
}

class PlannerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "korvex-planner-fault-" + std::to_string(getpid()) + ".db";
    std::remove(path_.c_str());
    ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c_), KORVEX_OK);
    char* error = nullptr;
    // The three shapes give the planner different choices: t1 has a rowid key, two indexes and a
    // NULL in b, t2 has no index and a duplicate x, and t3 is keyed by text without a rowid.
    ASSERT_EQ(executeSql(c_,
                         "CREATE TABLE t1(a INTEGER PRIMARY KEY, b, c TEXT);"
                         "CREATE TABLE t2(x, y);"
                         "CREATE TABLE t3(k, v, PRIMARY KEY(k)) WITHOUT ROWID;"
                         "INSERT INTO t1 VALUES (1, 1, 'ab'), (2, 2, 'b'), (3, NULL, 'abc');"
                         "INSERT INTO t2 VALUES (1, 'one'), (2, 'two'), (2, 'deux');"
                         "INSERT INTO t3 VALUES ('ab', 1), ('b', 2);"
                         "CREATE INDEX t1b ON t1(b); CREATE INDEX t1c ON t1(c);",
                         nullptr, nullptr, &error),
              KORVEX_OK)
        << (error ? error : "");
    memFree(error);
  }
  void TearDown() override {
    EXPECT_EQ(closeConnection(c_), KORVEX_OK);
    std::remove(path_.c_str());
  }
  std::string path_;
  Connection* c_ = nullptr;
};

TEST_F(PlannerFaults, EveryAllocationMayFail) {
  const char* statements[] = {
      "SELECT a, y FROM t1, t2 WHERE b = x ORDER BY a, y",
      "SELECT a, y FROM t1 LEFT JOIN t2 ON x = b AND y > 'e' ORDER BY 1, 2",
      "SELECT a FROM t1 WHERE b = 2 OR c LIKE 'ab%' OR a IN (SELECT x FROM t2)",
      "SELECT b, count(*), max(c) FROM t1 GROUP BY b HAVING count(*) > 0",
      "SELECT DISTINCT t3.v FROM t3, t1 WHERE t3.k = t1.c",
      "SELECT * FROM (SELECT b, count(*) AS n FROM t1 GROUP BY b) AS s, t2 WHERE s.b = t2.x",
      "WITH RECURSIVE r(n) AS (SELECT 1 UNION SELECT n + 1 FROM r WHERE n < 4) SELECT n FROM r",
      "SELECT x FROM t2 UNION SELECT b FROM t1 ORDER BY 1 LIMIT 2",
      "SELECT count(*), min(b) FROM t1",
      "EXPLAIN QUERY PLAN SELECT * FROM t1, t2 WHERE t2.x = t1.b",
  };
  for (const char* sql : statements) {
    const std::string expected = runAll(c_, sql);
    // A statement that fails even without a fault would match itself at every n and prove nothing,
    // so its result must be rows before the sweep starts.
    ASSERT_EQ(expected.rfind("rc ", 0), std::string::npos) << sql << ": " << expected;
    // The same small statement runs before the baseline and before each later reading, so both are
    // taken with the connection in the same state and differ only by what a failed run left
    // behind.
    runAll(c_, "SELECT 1");
    const int64_t baseline = memoryUsed();
    int n = 1;
    // Each round moves the fault one allocation further. A statement that makes 300 allocations is
    // hit in rounds 1 to 300 and leaves the loop at n = 301 with no hit; the limit only stops a
    // sweep that would not end.
    for (; n < 20000; n++) {
      korvex::testing::armAllocationFault(n, true);
      const std::string got = runAll(c_, sql);
      // The hits are read while the fault is still armed, and it is disarmed before the checks and
      // the next statement allocate anything.
      const int hits = korvex::testing::allocationFaultsHit();
      korvex::testing::disarmAllocationFault();
      if (hits == 0) {
        EXPECT_EQ(got, expected) << sql;
        break;
      }
      EXPECT_TRUE(got == expected || got == "rc " + std::to_string(KORVEX_NOMEM))
          << sql << " fault " << n << ": " << got;
      runAll(c_, "SELECT 1");
      EXPECT_EQ(memoryUsed(), baseline) << sql << " fault " << n;
    }
    // n reaches 20000 only if no round ran without a hit, which means the fault-free comparison
    // was never made.
    EXPECT_LT(n, 20000) << sql;
    EXPECT_GT(n, 10) << sql;  // the sweep went through the compiler's allocations
    EXPECT_EQ(runAll(c_, sql), expected) << sql;
  }
}

// Collects the global log's messages for as long as the object lives. The configuration holds a
// plain pointer to it, so it must stay where it was constructed.
struct LogLines {
  std::vector<std::pair<int, std::string>> lines;
  static void callback(void* arg, int code, const char* message) {
    static_cast<LogLines*>(arg)->lines.emplace_back(code, message);
  }
  LogLines() {
    globalConfig().logArg = this;
    globalConfig().logCallback = callback;
  }
  // Later messages must not be delivered into a destroyed vector.
  ~LogLines() { globalConfig().logCallback = nullptr; }
};

TEST_F(PlannerFaults, AnAutomaticIndexIsNotedInTheLog) {
  LogLines log;
  // t2 has no index on x, so the lookup for each row of t1 goes through one built for the query. b
  // = 1 finds "one", b = 2 finds "two" and "deux", and the NULL matches nothing.
  EXPECT_EQ(runAll(c_, "SELECT y FROM t1 CROSS JOIN t2 WHERE t2.x = t1.b ORDER BY y"),
            "deux|one|two|");
  // An ASSERT, because the next lines index the first entry.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, KORVEX_WARNING_AUTOINDEX);
  EXPECT_EQ(log.lines[0].second, "automatic index on t2(x)");
}

}  // namespace
