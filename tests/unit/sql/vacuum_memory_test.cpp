// VACUUM of a database many times larger than the page cache: the rebuild
// spills to its scratch file like any transaction, so the memory it takes
// stays near the caches' size whatever the size of the database.
#include <gtest/gtest.h>

#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"

namespace korvex {
namespace {

// Runs sql; a failure's message goes into the test's output.
int run(Connection* c, const char* sql) {
  char* message = nullptr;
  const int rc = executeSql(c, sql, nullptr, nullptr, &message);
  if (message) ADD_FAILURE() << message;
  memFree(message);
  return rc;
}

TEST(VacuumMemory, TheRebuildSpillsInsteadOfHoldingTheDatabase) {
  const std::string path = ::testing::TempDir() + "vacuum_memory.db";
  std::remove(path.c_str());
  Connection* c = nullptr;
  ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
  // About 20 MB of rows and an index (65,536 rows, half deleted), a cache
  // of 200 pages of 1 KiB.
  std::string fill = "PRAGMA page_size=1024; PRAGMA cache_size=200;"
                     "CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX ta ON t(a); BEGIN;"
                     "INSERT INTO t VALUES(0, '" + std::string(300, 'x') + "');";
  for (int i = 0; i < 16; i++) fill += "INSERT INTO t SELECT a + (SELECT count(*) FROM t), b FROM t;";
  fill += "COMMIT; DELETE FROM t WHERE a % 2 = 0;";
  ASSERT_EQ(run(c, fill.c_str()), KORVEX_OK);
  memoryHighwater(true);
  const int64_t before = memoryUsed();
  ASSERT_EQ(run(c, "VACUUM"), KORVEX_OK);
  EXPECT_LT(memoryHighwater(false) - before, int64_t(4) << 20);
  char* message = nullptr;
  std::string count;
  executeSql(
      c, "SELECT count(*), sum(a % 2) FROM t",
      [](void* arg, int, char** values, char**) {
        *static_cast<std::string*>(arg) = std::string(values[0]) + " " + values[1];
        return 0;
      },
      &count, &message);
  memFree(message);
  EXPECT_EQ(count, "32768 32768");
  closeConnection(c);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace korvex
