// A transaction over two database files commits through a master journal:
// a power cut before the master is deleted undoes both files, one after it
// keeps both, and the cleanup that follows never decides the outcome.
#include <string>

#include "tests/unit/sql/fault_vfs_fixture.h"

namespace korvex::testing {
namespace {

namespace fs = std::filesystem;

class AttachCommit : public FaultVfsFolder {
 protected:
  Connection* open() {
    Connection* c = openPath(pathOf("main.db"));
    run(c, "ATTACH '" + pathOf("attached.db") + "' AS aux");
    return c;
  }
  // Names of the tables of database db, joined by spaces.
  static std::string tables(Connection* c, const char* db) {
    std::string out;
    const std::string sql = std::string("SELECT name FROM ") + db + ".korvex_master ORDER BY name";
    executeSql(
        c, sql.c_str(),
        [](void* arg, int, char** values, char**) {
          auto* s = static_cast<std::string*>(arg);
          if (!s->empty()) *s += " ";
          *s += values[0];
          return 0;
        },
        &out, nullptr);
    return out;
  }
  bool anyMasterJournal() const {
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().find("-mj") != std::string::npos) return true;
    }
    return false;
  }

  // Commits a table in each file, with the deletes armed as given, then
  // cuts the power and reopens.
  Connection* commitThenCrash(int failingDelete, bool persistent) {
    Connection* c = open();
    EXPECT_EQ(run(c, "CREATE TABLE main.kept(a); CREATE TABLE aux.kept(b)"), KORVEX_OK);
    EXPECT_EQ(run(c, "BEGIN; CREATE TABLE main.t1(a); CREATE TABLE aux.t2(b)"), KORVEX_OK);
    armIoFault(FaultDelete, failingDelete, persistent);
    const int rc = run(c, "COMMIT");
    disarmIoFault();
    // Before the commit point the failure is the statement's; after it
    // the transaction stands and the cleanup's failures are not reported.
    EXPECT_EQ(rc == KORVEX_OK, failingDelete > 1) << rc;
    EXPECT_EQ(anyMasterJournal(), failingDelete == 1);
    simulateCrash();
    closeConnection(c);
    return open();
  }

};

TEST_F(AttachCommit, CrashBeforeTheMasterIsDeletedUndoesBothFiles) {
  // The first delete of the commit is the master journal's.
  Connection* c = commitThenCrash(1, true);
  EXPECT_EQ(tables(c, "main"), "kept");
  EXPECT_EQ(tables(c, "aux"), "kept");
  EXPECT_FALSE(anyMasterJournal()) << "the rollback removes the master journal";
  closeConnection(c);
}

TEST_F(AttachCommit, CrashAfterTheMasterIsDeletedKeepsBothFiles) {
  // The master goes; every journal deletion of the cleanup fails.
  Connection* c = commitThenCrash(2, true);
  EXPECT_EQ(tables(c, "main"), "kept t1");
  EXPECT_EQ(tables(c, "aux"), "kept t2");
  closeConnection(c);
}

TEST_F(AttachCommit, CommittedTransactionLeavesNoJournals) {
  Connection* c = open();
  EXPECT_EQ(run(c, "BEGIN; CREATE TABLE main.t1(a); CREATE TABLE aux.t2(b); COMMIT"), KORVEX_OK);
  closeConnection(c);
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_EQ(e.path().extension(), ".db") << e.path();
  }
}

}  // namespace
}  // namespace korvex::testing
