// The extended codes of the log's busy cases as statements report them: a
// write inside a transaction whose snapshot another connection's commit
// made stale fails with KORVEX_BUSY_SNAPSHOT at once (no busy handler can
// help it), and the transaction may still end and start again.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "tests/support/test_platform.h"

using namespace korvex;

namespace {

int exec(Connection* c, const char* sql) { return executeSql(c, sql, nullptr, nullptr, nullptr); }

// Steps one kept statement to its end and returns the step's code.
int step(Connection* c, const char* sql) {
  Statement* s = nullptr;
  int rc = prepareStatement(c, sql, -1, true, &s, nullptr);
  while (rc == KORVEX_OK && (rc = stepStatement(s)) == KORVEX_ROW) rc = KORVEX_OK;
  finalizeStatement(s);
  return rc;
}

TEST(WalSnapshot, AWriteOnAStaleSnapshotIsBusySnapshot) {
  const std::string path = ::testing::TempDir() + "korvex-snapshot-" + std::to_string(korvex::testing::currentProcessId()) + ".db";
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  Connection* writer = nullptr;
  Connection* stale = nullptr;
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &writer), KORVEX_OK);
  ASSERT_EQ(exec(writer, "PRAGMA journal_mode = wal; CREATE TABLE t(a); INSERT INTO t VALUES (1)"),
            KORVEX_OK);
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite, nullptr, &stale), KORVEX_OK);
  stale->errorMask = -1;  // extended codes
  // A busy timeout changes nothing: waiting cannot refresh a snapshot.
  ASSERT_EQ(setBusyTimeout(stale, 2000), KORVEX_OK);
  ASSERT_EQ(exec(stale, "BEGIN; SELECT count(*) FROM t"), KORVEX_OK);
  ASSERT_EQ(exec(writer, "INSERT INTO t VALUES (2)"), KORVEX_OK);
  EXPECT_EQ(step(stale, "INSERT INTO t VALUES (3)"), KORVEX_BUSY_SNAPSHOT);
  EXPECT_EQ(errorCode(stale), KORVEX_BUSY_SNAPSHOT);
  EXPECT_STREQ(errorMessage(stale), "database is locked");
  EXPECT_EQ(exec(stale, "ROLLBACK; INSERT INTO t VALUES (3)"), KORVEX_OK);
  closeConnection(stale);
  closeConnection(writer);
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

}  // namespace
