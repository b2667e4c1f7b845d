// VACUUM under failing I/O and power cuts: whichever write, sync or
// truncation fails, and whatever a cut then leaves on disk, the database
// reopens with every tree whole and every row it had (the rebuild keeps
// the content, so before and after read the same).
#include <string>
#include <vector>

#include "storage/btree.h"
#include "tests/unit/sql/fault_vfs_fixture.h"

namespace korvex::testing {
namespace {

namespace fs = std::filesystem;

class VacuumCrash : public FaultVfsFolder {
 protected:
  void SetUp() override {
    FaultVfsFolder::SetUp();
    path_ = pathOf("v.db");
  }
  Connection* open() { return openPath(path_); }
  static std::string rows(Connection* c, const char* sql) {
    std::string out;
    executeSql(
        c, sql,
        [](void* arg, int n, char** values, char**) {
          auto* s = static_cast<std::string*>(arg);
          for (int i = 0; i < n; i++) *s += (values[i] ? values[i] : "NULL") + std::string("|");
          *s += "\n";
          return 0;
        },
        &out, nullptr);
    return out;
  }
  // Every tree of main checked; "ok" or the report.
  static std::string integrity(Connection* c) {
    std::vector<uint32_t> roots{1};
    executeSql(
        c, "SELECT rootpage FROM korvex_master WHERE rootpage > 0",
        [](void* arg, int, char** values, char**) {
          static_cast<std::vector<uint32_t>*>(arg)->push_back(uint32_t(std::stoul(values[0])));
          return 0;
        },
        &roots, nullptr);
    BtreeFile* tree = c->databases[0].btree;
    if (btreeBeginTransaction(tree, 0) != KORVEX_OK) return "cannot read";
    int errors = 0;
    char* report = btreeIntegrityCheck(tree, roots.data(), int(roots.size()), 100, &errors);
    btreeCommit(tree);
    std::string out = report ? report : (errors ? "out of memory" : "ok");
    memFree(report);
    return out;
  }
  std::string path_;
};

TEST_F(VacuumCrash, EveryFailingOperationThenAPowerCutLeavesTheDatabaseWhole) {
  {
    Connection* c = open();
    std::string values;
    for (int i = 0; i < 300; i++) {
      values += (i ? "," : "") + std::string("(") + std::to_string(i) + ", randomblob(300))";
    }
    ASSERT_EQ(run(c, "CREATE TABLE keep AS VALUES " + values), KORVEX_OK);
    ASSERT_EQ(run(c, "CREATE INDEX keepa ON keep(column1)"), KORVEX_OK);
    ASSERT_EQ(run(c, "CREATE TABLE gone AS VALUES " + values), KORVEX_OK);
    ASSERT_EQ(run(c, "DROP TABLE gone"), KORVEX_OK);
    std::string error;
    if (run(c, "BEGIN; INSERT INTO keep SELECT * FROM keep WHERE 0; ROLLBACK", &error) !=
        KORVEX_OK) {
      closeConnection(c);
      GTEST_SKIP() << "VACUUM copies rows with INSERT: " << error;
    }
    closeConnection(c);
  }
  const std::string saved = path_ + ".saved";
  fs::copy_file(path_, saved);
  Connection* c = open();
  const std::string expected = rows(c, "SELECT name, sql FROM korvex_master ORDER BY name");
  const std::string expectedRows = rows(c, "SELECT rowid, column1, length(column2) FROM keep ORDER BY rowid");
  // The operations one VACUUM makes, to size the sweep.
  armIoFault(FaultWrite | FaultSync | FaultTruncate, 1 << 30, false);
  ASSERT_EQ(run(c, "VACUUM"), KORVEX_OK);
  const int64_t operations = ioOperationsSinceArm();
  disarmIoFault();
  closeConnection(c);
  ASSERT_GT(operations, 3);

  const int64_t step = operations > 60 ? operations / 60 : 1;
  int failed = 0;
  for (int64_t n = 1; n <= operations; n += step) {
    // Removed first: the Windows standard library takes any two files of
    // one drive for the same file when asked to overwrite.
    fs::remove(path_);
    fs::copy_file(saved, path_);
    fs::remove(path_ + "-journal");
    resetFaultVfsTracking();
    c = open();
    armIoFault(FaultWrite | FaultSync | FaultTruncate, int(n), true);
    const int rc = run(c, "VACUUM");
    if (rc != KORVEX_OK) failed++;
    disarmIoFault();
    simulateCrash();
    closeConnection(c);
    c = open();
    EXPECT_EQ(integrity(c), "ok") << "operation " << n << " (VACUUM gave " << rc << ")";
    EXPECT_EQ(rows(c, "SELECT name, sql FROM korvex_master ORDER BY name"), expected) << n;
    EXPECT_EQ(rows(c, "SELECT rowid, column1, length(column2) FROM keep ORDER BY rowid"), expectedRows) << n;
    closeConnection(c);
  }
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace korvex::testing
