// Online backup between connections: page sizes, empty sources, writes to
// the source between steps (its own connection, another one, an in-memory
// source), log and in-memory destinations, busy sources and the init
// messages. Content is written and compared through the B-tree directly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "base/result_codes.h"
#include "core/backup.h"
#include "core/connection.h"
#include "storage/backup.h"
#include "storage/pager.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/test_platform.h"
#include "tests/unit/storage/btree_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct ScratchFolder {
  std::string path = korvex::testing::makeTempDirectory("korvex-backup-");
  ~ScratchFolder() { korvex::testing::removeTree(path); }
} gScratch;

std::string scratchPath(const std::string& name) {
  std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  for (char& ch : test) {
    if (ch == '/') ch = '_';
  }
  std::string p = gScratch.path + "/" + test + "-" + name;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) unlink((p + suffix).c_str());
  return p;
}

std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A connection whose main database holds one table tree (root 2) filled
// through the B-tree.
struct Db {
  Connection* c = nullptr;
  explicit Db(const std::string& path, int pageSize = 0, int flags = OpenReadWrite | OpenCreate) {
    EXPECT_EQ(openConnection(path.c_str(), flags, nullptr, &c), KORVEX_OK);
    if (pageSize) EXPECT_EQ(btreeSetPageSize(bt(), pageSize, -1, false), KORVEX_OK);
  }
  ~Db() { EXPECT_EQ(closeConnection(c), KORVEX_OK); }
  Db(const Db&) = delete;
  BtreeFile* bt() const { return c->databases[0].btree; }

  void createTable() {
    uint32_t root = 0;
    ASSERT_EQ(btreeBeginTransaction(bt(), 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(bt(), BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(root, 2u);
    ASSERT_EQ(btreeCommit(bt()), KORVEX_OK);
  }
  // Rows from..to of `size` bytes (each a different content per seed).
  void putRows(int64_t from, int64_t to, size_t size, int seed = 0, bool commit = true) {
    ASSERT_EQ(btreeBeginTransaction(bt(), 1), KORVEX_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(bt(), 2, true), KORVEX_OK);
      for (int64_t k = from; k <= to; ++k) {
        std::string v = makeData(k * 7 + seed, size);
        ASSERT_EQ(cursorInsertRow(cur, k, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
      }
    }
    if (commit) ASSERT_EQ(btreeCommit(bt()), KORVEX_OK);
  }
  std::map<int64_t, std::string> rows() {
    EXPECT_EQ(btreeBeginTransaction(bt(), 0), KORVEX_OK);
    auto out = scanTable(bt(), 2);
    EXPECT_EQ(btreeCommit(bt()), KORVEX_OK);
    return out;
  }
  std::string check() { return integrity(bt(), {2}); }
  int pageSize() { return btreeGetPageSize(bt()); }
};

// Runs a whole backup of src's main into dest's main.
int backupAll(Connection* dest, Connection* src, int pagesPerStep = -1) {
  BackupJob* job = backupInit(dest, "main", src, "main");
  if (!job) return errorCode(dest);
  int rc;
  while ((rc = backupStep(job, pagesPerStep)) == KORVEX_OK) {
  }
  int finish = backupFinish(job);
  EXPECT_EQ(finish, rc == KORVEX_DONE ? KORVEX_OK : rc);
  return rc;
}

// The two files hold the same bytes, apart from the header fields a commit
// of the destination changes (change counter, schema cookie, version).
void expectSameFileBytes(const std::string& a, const std::string& b) {
  std::string x = fileBytes(a), y = fileBytes(b);
  ASSERT_EQ(x.size(), y.size());
  for (size_t i = 0; i < x.size(); i++) {
    bool commitField = (i >= 24 && i < 28) || (i >= 40 && i < 44) || (i >= 92 && i < 100);
    if (!commitField && x[i] != y[i]) FAIL() << "first difference at byte " << i;
  }
}

// Source page size, destination page size: a destination that already has
// content keeps its size, so pages are sliced or joined; it is larger than
// the source and must be cut to exactly the source's bytes.
class BackupPageSizes : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(BackupPageSizes, CopyIsPageExactAndTruncatesTheDestination) {
  auto [srcSize, destSize] = GetParam();
  std::string srcPath = scratchPath("src.db"), destPath = scratchPath("dest.db");
  Db src(srcPath, srcSize);
  src.createTable();
  src.putRows(1, 150, 700);   // overflow chains at 512, several pages each size
  Db dest(destPath, destSize);
  dest.createTable();
  dest.putRows(1, 400, 900, 3);
  ASSERT_GT(fileBytes(destPath).size(), fileBytes(srcPath).size());

  ASSERT_EQ(backupAll(dest.c, src.c, 7), KORVEX_DONE);
  expectSameFileBytes(srcPath, destPath);
  EXPECT_EQ(dest.check(), "ok");
  EXPECT_EQ(dest.rows(), src.rows());
  EXPECT_EQ(dest.pageSize(), srcSize);
  // The destination file stands alone: reopened, it reads the same.
  Db again(destPath);
  EXPECT_EQ(again.rows(), src.rows());
  EXPECT_EQ(again.check(), "ok");
}

INSTANTIATE_TEST_SUITE_P(Sizes, BackupPageSizes,
                         ::testing::Values(std::make_tuple(1024, 4096), std::make_tuple(4096, 1024),
                                           std::make_tuple(2048, 2048), std::make_tuple(512, 65536),
                                           std::make_tuple(65536, 512)));

TEST(Backup, EmptyDestinationTakesTheSourcePageSize) {
  Db src(scratchPath("src.db"), 8192);
  src.createTable();
  src.putRows(1, 20, 3000);
  Db dest(scratchPath("dest.db"));
  ASSERT_EQ(backupAll(dest.c, src.c), KORVEX_DONE);
  EXPECT_EQ(dest.pageSize(), 8192);
  EXPECT_EQ(dest.rows(), src.rows());
}

TEST(Backup, EmptySourceGivesAValidOnePageDestination) {
  std::string destPath = scratchPath("dest.db");
  Db src(scratchPath("src.db"));
  Db dest(destPath);
  dest.createTable();
  dest.putRows(1, 50, 800);
  ASSERT_EQ(backupAll(dest.c, src.c), KORVEX_DONE);
  EXPECT_EQ(fileBytes(destPath).size(), size_t(dest.pageSize()));
  EXPECT_EQ(integrity(dest.bt(), {}), "ok");
  ASSERT_EQ(btreeBeginTransaction(dest.bt(), 0), KORVEX_OK);
  EXPECT_EQ(btreeLastPage(dest.bt()), 1u);
  uint32_t cookie = 0;
  ASSERT_EQ(btreeGetMeta(dest.bt(), 1, &cookie), KORVEX_OK);
  EXPECT_EQ(cookie, 1u);  // the destination's cookie (0) plus one
  ASSERT_EQ(btreeCommit(dest.bt()), KORVEX_OK);
}

TEST(Backup, SchemaCookieIsTheDestinationsPlusOne) {
  Db src(scratchPath("src.db"));
  src.createTable();
  Db dest(scratchPath("dest.db"));
  dest.createTable();
  ASSERT_EQ(btreeBeginTransaction(dest.bt(), 1), KORVEX_OK);
  ASSERT_EQ(btreeUpdateMeta(dest.bt(), 1, 41), KORVEX_OK);
  ASSERT_EQ(btreeCommit(dest.bt()), KORVEX_OK);
  ASSERT_EQ(backupAll(dest.c, src.c), KORVEX_DONE);
  ASSERT_EQ(btreeBeginTransaction(dest.bt(), 0), KORVEX_OK);
  uint32_t cookie = 0;
  ASSERT_EQ(btreeGetMeta(dest.bt(), 1, &cookie), KORVEX_OK);
  EXPECT_EQ(cookie, 42u);
  ASSERT_EQ(btreeCommit(dest.bt()), KORVEX_OK);
}

// Writes between steps: rows changed below the copy point, rows added past
// the end, the file growing, through the source's own connection (the
// page hook) or another one (the copy restarts).
class BackupWritesBetweenSteps : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(BackupWritesBetweenSteps, DestinationEqualsTheFinalSource) {
  auto [otherConnection, wal] = GetParam();
  std::string srcPath = scratchPath("src.db");
  Db src(srcPath);
  src.createTable();
  if (wal) {
    int mode = JournalWal;
    ASSERT_EQ(btreeSetJournalMode(src.bt(), &mode), KORVEX_OK);
    ASSERT_EQ(mode, JournalWal);
  }
  src.putRows(1, 200, 600);
  Db writer(srcPath);
  Db& through = otherConnection ? writer : src;
  Db dest(scratchPath("dest.db"));

  BackupJob* job = backupInit(dest.c, "main", src.c, "main");
  ASSERT_NE(job, nullptr);
  int rc;
  int step = 0;
  while ((rc = backupStep(job, 5)) == KORVEX_OK) {
    step++;
    // Another connection's writes restart the copy, so they stop early
    // enough for one whole pass to follow.
    if (step == 2 || step == 9) through.putRows(step, step + 3, 600, step);  // below `next`
    if (step == 5) through.putRows(201, 260, 600);                          // the file grows
    ASSERT_LT(step, 2000) << "the copy never finishes";
  }
  ASSERT_EQ(rc, KORVEX_DONE);
  ASSERT_EQ(backupFinish(job), KORVEX_OK);
  EXPECT_EQ(dest.rows(), src.rows());
  EXPECT_EQ(dest.check(), "ok");
  EXPECT_EQ(src.rows().size(), 260u);
}

INSTANTIATE_TEST_SUITE_P(Writers, BackupWritesBetweenSteps,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(Backup, SourceTransactionRolledBackAfterSpillingRecopies) {
  // A source write that reached the file (or log) and was then undone must
  // not survive in the copy.
  for (bool wal : {false, true}) {
    SCOPED_TRACE(wal ? "log" : "rollback journal");
    std::string srcPath = scratchPath(wal ? "wal.db" : "journal.db");
    Db src(srcPath);
    src.createTable();
    if (wal) {
      int mode = JournalWal;
      ASSERT_EQ(btreeSetJournalMode(src.bt(), &mode), KORVEX_OK);
    }
    src.putRows(1, 100, 600);
    pagerSetCacheSize(btreePager(src.bt()), 10);  // the big change below spills
    Db dest(scratchPath(wal ? "wal-dest.db" : "journal-dest.db"));
    BackupJob* job = backupInit(dest.c, "main", src.c, "main");
    ASSERT_NE(job, nullptr);
    ASSERT_EQ(backupStep(job, 40), KORVEX_OK);
    auto before = src.rows();
    src.putRows(1, 100, 600, 99, false);
    ASSERT_EQ(btreeRollback(src.bt(), KORVEX_OK, false), KORVEX_OK);
    int rc;
    while ((rc = backupStep(job, 40)) == KORVEX_OK) {
    }
    ASSERT_EQ(rc, KORVEX_DONE);
    ASSERT_EQ(backupFinish(job), KORVEX_OK);
    EXPECT_EQ(src.rows(), before);
    EXPECT_EQ(dest.rows(), before);
  }
}

TEST(Backup, InMemorySourceRestartsAtEachCommit) {
  Db src(":memory:");
  src.createTable();
  src.putRows(1, 100, 700);
  Db dest(scratchPath("dest.db"));
  BackupJob* job = backupInit(dest.c, "main", src.c, "main");
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(backupStep(job, 10), KORVEX_OK);
  int remaining = backupRemaining(job);
  src.putRows(5, 5, 700, 1);
  ASSERT_EQ(backupStep(job, 10), KORVEX_OK);
  // Started over: ten pages done again from page 1.
  EXPECT_EQ(backupRemaining(job), remaining);
  int rc;
  while ((rc = backupStep(job, 10)) == KORVEX_OK) {
  }
  ASSERT_EQ(rc, KORVEX_DONE);
  ASSERT_EQ(backupFinish(job), KORVEX_OK);
  EXPECT_EQ(dest.rows(), src.rows());
}

TEST(Backup, InMemoryDestination) {
  Db src(scratchPath("src.db"), 2048);
  src.createTable();
  src.putRows(1, 80, 500);
  {
    Db mem(":memory:");
    ASSERT_EQ(backupAll(mem.c, src.c, 9), KORVEX_DONE);
    EXPECT_EQ(mem.rows(), src.rows());
    EXPECT_EQ(mem.check(), "ok");
  }
  // An in-memory database with content keeps its page size: no copy.
  Db mem(":memory:", 4096);
  mem.createTable();
  EXPECT_EQ(backupAll(mem.c, src.c), KORVEX_READONLY);
}

TEST(Backup, LogDestination) {
  Db src(scratchPath("src.db"), 4096);
  src.createTable();
  src.putRows(1, 60, 1500);
  for (int destSize : {4096, 1024}) {
    SCOPED_TRACE(destSize);
    std::string destPath = scratchPath("dest" + std::to_string(destSize) + ".db");
    Db dest(destPath, destSize);
    dest.createTable();
    int mode = JournalWal;
    ASSERT_EQ(btreeSetJournalMode(dest.bt(), &mode), KORVEX_OK);
    ASSERT_EQ(mode, JournalWal);
    int rc = backupAll(dest.c, src.c);
    if (destSize != 4096) {
      // A log's page size cannot change.
      EXPECT_EQ(rc, KORVEX_READONLY);
      continue;
    }
    ASSERT_EQ(rc, KORVEX_DONE);
    EXPECT_EQ(dest.rows(), src.rows());
    EXPECT_EQ(dest.check(), "ok");
    // The copied header keeps the file in log mode.
    EXPECT_EQ(pagerJournalMode(btreePager(dest.bt())), JournalWal);
  }
}

TEST(Backup, InitMessages) {
  Db src(scratchPath("src.db"));
  src.createTable();
  Db dest(scratchPath("dest.db"));
  struct Case {
    Connection* destConnection;
    const char* destName;
    const char* srcName;
    const char* message;
  } cases[] = {
      {src.c, "main", "main", "source and destination must be distinct"},
      {dest.c, "main", "nosuch", "unknown database nosuch"},
      {dest.c, "aux", "main", "unknown database aux"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(backupInit(k.destConnection, k.destName, src.c, k.srcName), nullptr);
    EXPECT_EQ(errorCode(k.destConnection), KORVEX_ERROR);
    EXPECT_STREQ(errorMessage(k.destConnection), k.message);
  }
  // A destination reading now is in use.
  ASSERT_EQ(btreeBeginTransaction(dest.bt(), 0), KORVEX_OK);
  EXPECT_EQ(backupInit(dest.c, "main", src.c, "main"), nullptr);
  EXPECT_STREQ(errorMessage(dest.c), "destination database is in use");
  ASSERT_EQ(btreeCommit(dest.bt()), KORVEX_OK);
  // Names are matched without case; the temporary database opens on demand.
  BackupJob* job = backupInit(dest.c, "TEMP", src.c, "Main");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(backupStep(job, -1), KORVEX_DONE);
  EXPECT_EQ(backupFinish(job), KORVEX_OK);
  EXPECT_EQ(errorCode(dest.c), KORVEX_OK);
}

TEST(Backup, ConnectionsCannotCloseUnderAJob) {
  Db src(scratchPath("src.db"));
  src.createTable();
  Db dest(scratchPath("dest.db"));
  BackupJob* job = backupInit(dest.c, "main", src.c, "main");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(closeConnection(src.c), KORVEX_BUSY);
  EXPECT_EQ(closeConnection(dest.c), KORVEX_BUSY);
  EXPECT_EQ(backupFinish(job), KORVEX_OK);
}

TEST(Backup, BusySourceCanBeRetried) {
  std::string srcPath = scratchPath("src.db");
  Db src(srcPath);
  src.createTable();
  src.putRows(1, 30, 600);
  Db dest(scratchPath("dest.db"));
  BackupJob* job = backupInit(dest.c, "main", src.c, "main");
  ASSERT_NE(job, nullptr);
  ASSERT_EQ(backupStep(job, 3), KORVEX_OK);

  // The source's own connection is writing.
  src.putRows(31, 31, 600, 0, false);
  EXPECT_EQ(backupStep(job, 3), KORVEX_BUSY);
  ASSERT_EQ(btreeCommit(src.bt()), KORVEX_OK);
  EXPECT_EQ(backupStep(job, 3), KORVEX_OK);

  // Another connection holds the file's exclusive lock.
  Db other(srcPath);
  ASSERT_EQ(btreeBeginTransaction(other.bt(), 2), KORVEX_OK);
  EXPECT_EQ(backupStep(job, 3), KORVEX_BUSY);
  ASSERT_EQ(btreeCommit(other.bt()), KORVEX_OK);

  int rc;
  while ((rc = backupStep(job, 3)) == KORVEX_OK) {
  }
  EXPECT_EQ(rc, KORVEX_DONE);
  EXPECT_EQ(backupFinish(job), KORVEX_OK);
  EXPECT_EQ(dest.rows(), src.rows());
}

TEST(Backup, ErrorsAreStickyAndFinishReportsThem) {
  Db src(scratchPath("src.db"), 1024);
  src.createTable();
  src.putRows(1, 10, 300);
  Db mem(":memory:", 4096);
  mem.createTable();
  BackupJob* job = backupInit(mem.c, "main", src.c, "main");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(backupStep(job, 1), KORVEX_READONLY);
  EXPECT_EQ(backupStep(job, 1), KORVEX_READONLY);
  EXPECT_EQ(backupFinish(job), KORVEX_READONLY);
  EXPECT_EQ(errorCode(mem.c), KORVEX_READONLY);
  // The destination's transaction was rolled back: it is usable and intact.
  EXPECT_EQ(mem.check(), "ok");
  EXPECT_TRUE(mem.rows().empty());
}

}  // namespace

// An I/O error or an allocation failure at any point of a backup leaves the
// destination, once reopened, intact and holding either its old content or
// the source's. The larger-destination-page path writes and truncates the
// file directly, so both directions of a size change are swept.
class BackupFaults : public ::testing::TestWithParam<std::tuple<int, int, bool>> {};

TEST_P(BackupFaults, DestinationKeepsOldOrNewContent) {
  auto [srcSize, destSize, allocation] = GetParam();
  Vfs* vfs = installFaultVfs(false);
  ASSERT_NE(vfs, nullptr);
  std::string srcPath = scratchPath("src.db"), destPath = scratchPath("dest.db");
  std::map<int64_t, std::string> oldRows, newRows;
  {
    Db src(srcPath, srcSize);
    src.createTable();
    src.putRows(1, 40, 700);
    newRows = src.rows();
    Db dest(destPath, destSize);
    dest.createTable();
    dest.putRows(1, 120, 900, 5);
    oldRows = dest.rows();
  }
  bool completed = false;
  int n = 1;
  for (; !completed && n < 5000; n++) {
    SCOPED_TRACE(n);
    Connection* src = nullptr;
    Connection* dest = nullptr;
    ASSERT_EQ(openConnection(srcPath.c_str(), OpenReadWrite, "faultvfs", &src), KORVEX_OK);
    ASSERT_EQ(openConnection(destPath.c_str(), OpenReadWrite, "faultvfs", &dest), KORVEX_OK);
    if (allocation) armAllocationFault(n, false);
    else armIoFault(FaultAnyKind, n, false);
    BackupJob* job = backupInit(dest, "main", src, "main");
    int rc = KORVEX_NOMEM;
    if (job) {
      while ((rc = backupStep(job, 10)) == KORVEX_OK) {
      }
      backupFinish(job);
    }
    bool hit = allocation ? allocationFaultsHit() > 0 : ioFaultsHit() > 0;
    disarmAllocationFault();
    disarmIoFault();
    completed = !hit;
    if (completed) EXPECT_EQ(rc, KORVEX_DONE);
    EXPECT_EQ(closeConnection(src), KORVEX_OK);
    EXPECT_EQ(closeConnection(dest), KORVEX_OK);

    Db check(destPath);
    std::map<int64_t, std::string> rows = check.rows();
    EXPECT_EQ(check.check(), "ok");
    EXPECT_TRUE(rows == oldRows || rows == newRows) << "a mix of old and new rows";
    if (completed) EXPECT_EQ(rows, newRows);
    if (rows == newRows) {
      // Put the old content back for the next round.
      Db old(scratchPath("old.db"), destSize);
      old.createTable();
      old.putRows(1, 120, 900, 5);
      ASSERT_EQ(backupAll(check.c, old.c), KORVEX_DONE);
    }
  }
  EXPECT_TRUE(completed);
  std::printf("swept %d fault points\n", n - 1);
  uninstallFaultVfs();
}

INSTANTIATE_TEST_SUITE_P(Sizes, BackupFaults,
                         ::testing::Combine(::testing::Values(1024, 4096), ::testing::Values(4096),
                                            ::testing::Bool()));
