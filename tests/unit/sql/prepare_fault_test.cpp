// Every allocation made while compiling and running a statement may fail:
// the failure comes back as out of memory (or is absorbed), and nothing is
// left allocated.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/test_platform.h"

using namespace korvex;

namespace {

// Runs sql to the end; returns the first code other than ROW and DONE, or
// DONE.
int runAll(Connection* c, const char* sql) {
  Statement* s = nullptr;
  int rc = prepareStatement(c, sql, -1, true, &s, nullptr);
  if (rc != KORVEX_OK) return rc;
  // Compiling can succeed without producing a statement, as it does for blank text; there is
  // nothing to step, so this counts as done.
  if (!s) return KORVEX_DONE;
  while ((rc = stepStatement(s)) == KORVEX_ROW) {
    // The texts are thrown away. Asking for them makes values such as 2.5 be converted, which
    // brings the conversion into the sweep.
    for (int i = 0; i < columnCount(s); i++) columnText(s, i);
  }
  const int final = finalizeStatement(s);
  // An error from stepping takes precedence, and finalize's code matters only after a run that
  // reached DONE. By then the statement is released on either path.
  return rc == KORVEX_DONE ? (final == KORVEX_OK ? KORVEX_DONE : final) : rc;
}

TEST(PrepareFaults, EveryAllocationMayFail) {
  const std::string path =
      ::testing::TempDir() + "korvex-prepare-fault-" + std::to_string(korvex::testing::currentProcessId()) + ".db";
  std::remove(path.c_str());
  Connection* c = nullptr;
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
  // The last statement names a column that does not exist, so its expected result is an error
  // code. The sweep thereby also covers failures while an error is being reported.
  const char* statements[] = {
      "SELECT 1, 'text', x'00ff', 2.5, ?1, :name",
      "SELECT CASE 2 WHEN 1 THEN 'a' WHEN 2 THEN 'b' END, 3 IN (1, 2, NULL), 4 BETWEEN 1 AND 5",
      "SELECT (SELECT 5 LIMIT 0), EXISTS (SELECT 1), 'A' = 'a' COLLATE NOCASE",
      "VALUES (1, 2), (3, 4) ",
      "SELECT 1 UNION ALL SELECT 2 LIMIT 1 OFFSET 1",
      "SELECT 1 AS a WHERE a > 0 ORDER BY a",
      "EXPLAIN SELECT 0x7FFFFFFFFFFFFFFF + 1",
      "SELECT nosuch",
  };
  for (const char* sql : statements) {
    const int expected = runAll(c, sql);
    // The connection's error message is measured in a state without one.
    runAll(c, "SELECT 1");
    const int64_t baseline = memoryUsed();
    int n = 1;
    for (; n < 5000; n++) {
      korvex::testing::armAllocationFault(n, true);
      const int rc = runAll(c, sql);
      const int hits = korvex::testing::allocationFaultsHit();
      korvex::testing::disarmAllocationFault();
      // The fault was not reached, so n is past the statement's last allocation and the result
      // must equal the one from before the sweep.
      if (hits == 0) {
        EXPECT_EQ(rc, expected) << sql;
        break;
      }
      // The expected code is accepted as well, because some failed allocations are absorbed
      // without changing the outcome.
      EXPECT_TRUE(rc == KORVEX_NOMEM || rc == expected) << sql << " fault " << n << ": " << rc;
      runAll(c, "SELECT 1");
      EXPECT_EQ(memoryUsed(), baseline) << sql << " fault " << n;
    }
    EXPECT_LT(n, 5000) << sql;
    // The connection works normally afterwards.
    EXPECT_EQ(runAll(c, sql), expected) << sql;
  }
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
  std::remove(path.c_str());
}

}  // namespace

namespace {

// Shows that once a prepared statement has run, binding, stepping, reading an integer column and
// resetting it need no further memory.
TEST(PrepareFaults, ACachedStatementRunsWithoutAllocating) {
  const std::string path =
      ::testing::TempDir() + "korvex-prepare-steady-" + std::to_string(korvex::testing::currentProcessId()) + ".db";
  std::remove(path.c_str());
  Connection* c = nullptr;
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
  Statement* s = nullptr;
  ASSERT_EQ(prepareStatement(c, "SELECT ?1 + ?2, ?3", -1, true, &s, nullptr), KORVEX_OK);
  // The first run settles every buffer the statement keeps.
  bindInt64(s, 1, 1);
  bindInt64(s, 2, 2);
  bindText(s, 3, "text", -1, kStaticData);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  resetStatement(s);
  // The count is far beyond what the loop could reach, so no allocation fails; arming serves here
  // only to start the counter.
  korvex::testing::armAllocationFault(1000000000, false);
  for (int i = 0; i < 100; i++) {
    bindInt64(s, 1, i);
    bindInt64(s, 2, 2 * i);
    bindText(s, 3, "text", -1, kStaticData);
    ASSERT_EQ(stepStatement(s), KORVEX_ROW);
    // i + 2 * i gives 3 * i, so a value left over from the previous round would show: round 5 must
    // give 15, not 12.
    EXPECT_EQ(columnInt64(s, 0), 3 * i);
    EXPECT_EQ(stepStatement(s), KORVEX_DONE);
    resetStatement(s);
  }
  // The counter is read before disarming, and the statement is finalized only afterwards, so the
  // count covers the hundred rounds alone.
  EXPECT_EQ(korvex::testing::allocationsSinceArm(), 0);
  korvex::testing::disarmAllocationFault();
  finalizeStatement(s);
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
  std::remove(path.c_str());
}

}  // namespace
