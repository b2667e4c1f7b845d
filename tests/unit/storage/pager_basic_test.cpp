// The page manager over the platform's Vfs: journal modes and format, hot
// journals, locking between connections, savepoints, limits, temporary and
// in-memory databases.
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <regex>

#include "base/result_codes.h"
#include "storage/journal_format.h"
#include "storage/os_settings.h"
#include "storage/pager.h"
#include "storage/pager_internal.h"
#include "tests/unit/storage/pager_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Drives the page manager against real files and checks what reaches the database and its journal.
// A test describes the database as an Image, a version for each page; commitImage writes it and
// compareImage reads it back, often through a second connection so that the cache cannot hide a
// wrong file. Commit has two phases: the first makes journal and database durable, the second
// finishes the journal. Children that exit between them leave hot journals for a later connection
// to play back. PagerTest closes the connections listed in opened, so others must be added there
// or closed by the test.
bool fileExists(const std::string& p) { return std::filesystem::exists(p); }
// A missing file gives -1, which keeps it apart from an empty one; the truncate case relies on
// that.
int64_t fileSize(const std::string& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? -1 : int64_t(n);
}

// Pages 1 to pages all get the same version, and zero pages gives an empty image. Page content
// depends on both number and version, so a page in the wrong place is noticed too.
Image baseImage(uint32_t pages, uint32_t version = 1) {
  Image img;
  for (uint32_t i = 1; i <= pages; ++i) img.set(i, version);
  return img;
}

class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("test.db"); }
  // Registers the connection so that TearDown closes it even when an ASSERT leaves the test early.
  PageManager* open(int flags = 0, int openFlags = kRwc) {
    PageManager* pm = openPager(path, nullptr, flags, openFlags);
    EXPECT_NE(pm, nullptr);
    if (pm) opened.push_back(pm);
    return pm;
  }
  // The connection must be in opened: erasing the end iterator for an unknown one would be
  // undefined behaviour.
  void close(PageManager* pm) {
    opened.erase(std::find(opened.begin(), opened.end(), pm));
    pagerClose(pm);
  }
  void TearDown() override {
    for (PageManager* pm : opened) pagerClose(pm);
  }
  std::string journal() const { return path + "-journal"; }

  ScratchDir dir;
  std::string path;
  std::vector<PageManager*> opened;
};

TEST_F(PagerTest, EachJournalModeCommitsAndFinishesItsJournal) {
  struct Case {
    int mode;
    const char* name;
  } cases[] = {{JournalDelete, "delete"},
               {JournalPersist, "persist"},
               {JournalTruncate, "truncate"},
               {JournalMemory, "memory"},
               {JournalOff, "off"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Persist and truncate leave a journal file behind, so both files are removed before the next
    // mode starts.
    std::filesystem::remove(path);
    std::filesystem::remove(journal());
    PageManager* pm = open();
    EXPECT_EQ(pagerSetJournalMode(pm, c.mode), c.mode);
    Image img = baseImage(5);
    ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
    // A second transaction changes some pages and grows the file.
    {
      WriteTxn t(pm);
      ASSERT_EQ(t.begin(), KORVEX_OK);
      // Page 7 grows the five-page file past its end and leaves page 6 unwritten, yet the file
      // must come out seven pages long.
      for (uint32_t pg : {2u, 4u, 7u}) {
        ASSERT_EQ(writePage(pm, pg, 2), KORVEX_OK);
        img.set(pg, 2);
      }
      ASSERT_EQ(t.commit(), KORVEX_OK);
    }
    switch (c.mode) {
      case JournalDelete:
      case JournalMemory:
      case JournalOff:
        EXPECT_FALSE(fileExists(journal()));
        break;
      case JournalTruncate:
        EXPECT_EQ(fileSize(journal()), 0);
        break;
      // Persist keeps the file and zeroes its header. With a zero first byte the journal no longer
      // counts as hot.
      case JournalPersist: {
        std::string bytes = readFileBytes(journal());
        ASSERT_GE(bytes.size(), 28u);
        EXPECT_EQ(bytes.substr(0, 28), std::string(28, '\0'));
        break;
      }
    }
    EXPECT_EQ(fileSize(path), 7 * 1024);
    // A new connection has an empty cache, so this comparison sees the file itself.
    PageManager* fresh = open();
    EXPECT_EQ(compareImage(fresh, img), "");
    close(fresh);
    close(pm);
  }
}

TEST_F(PagerTest, RollbackRestoresEveryPageAndTheSize) {
  // JournalOff is absent because it saves no old content to roll back with; the next test covers
  // it.
  for (int mode : {JournalDelete, JournalPersist, JournalTruncate, JournalMemory}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(path);
    PageManager* pm = open();
    pagerSetJournalMode(pm, mode);
    pagerSetCacheSize(pm, 10);  // small: the transaction spills
    Image img = baseImage(40);
    ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
    {
      WriteTxn t(pm);
      ASSERT_EQ(t.begin(), KORVEX_OK);
      // Sixty pages through a cache of ten put new content into the file before the end. Rollback
      // then has to restore pages 1 to 40 on disk and cut off 41 to 60.
      for (uint32_t pg = 1; pg <= 60; pg += 1) ASSERT_EQ(writePage(pm, pg, 9), KORVEX_OK);
      EXPECT_EQ(pagerPageCount(pm), 60u);
      ASSERT_EQ(t.rollback(), KORVEX_OK);
      EXPECT_EQ(pagerPageCount(pm), 40u);
    }
    EXPECT_EQ(compareImage(pm, img), "");
    PageManager* fresh = open();
    EXPECT_EQ(compareImage(fresh, img), "");
    EXPECT_EQ(fileSize(path), 40 * 1024);
    close(fresh);
    close(pm);
  }
}

TEST_F(PagerTest, RollbackWithoutJournalAbortsReaders) {
  PageManager* pm = open();
  Image img = baseImage(3);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  pagerSetJournalMode(pm, JournalOff);
  {
    WriteTxn t(pm);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    ASSERT_EQ(writePage(pm, 2, 5), KORVEX_OK);
    // Without a journal the changed page in the cache cannot be restored, so until the transaction
    // ends reads are refused rather than served from it.
    t.rollback();
    PageHandle* p = nullptr;
    EXPECT_EQ(pagerGet(pm, 2, &p, 0), KORVEX_ABORT);
  }
  // Once nothing is referenced the cache is gone and the file is the truth.
  EXPECT_EQ(pagerState(pm), PmOpen);
  // The one changed page had not been written to the file, so reading it afresh gives the
  // committed version.
  EXPECT_EQ(compareImage(pm, img), "");
}

TEST_F(PagerTest, JournalHasTheDocumentedLayout) {
  PageManager* pm = open();
  pagerSetJournalMode(pm, JournalPersist);
  Image img = baseImage(4);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  ASSERT_EQ(writePage(pm, 3, 7), KORVEX_OK);
  // Before the sync: the header fills one sector, its magic and count are
  // still zero; the records wait in memory for the sync.
  std::string j = readFileBytes(journal());
  const int S = 512, P = 1024;
  ASSERT_EQ(j.size(), size_t(S));
  auto u8 = [&](size_t i) { return uint8_t(j[i]); };
  auto be32 = [&](size_t i) { return get32(reinterpret_cast<const uint8_t*>(j.data()) + i); };
  EXPECT_EQ(std::string(j.data(), 12), std::string(12, '\0'));
  uint32_t nonce = be32(12);
  EXPECT_EQ(be32(16), 4u);  // size before the transaction
  EXPECT_EQ(be32(20), uint32_t(S));
  EXPECT_EQ(be32(24), uint32_t(P));
  for (int i = 28; i < S; ++i) ASSERT_EQ(u8(i), 0) << i;
  // Phase one journals page 1 (change counter) and syncs: now the magic,
  // the real count and both records are there, each holding the old
  // content and its sampled checksum.
  ASSERT_EQ(pagerCommitPhaseOne(pm, nullptr, false), KORVEX_OK);
  j = readFileBytes(journal());
  ASSERT_GE(j.size(), size_t(S + 2 * (P + 8)));
  EXPECT_EQ(std::memcmp(j.data(), kJournalMagic, 8), 0);
  EXPECT_EQ(be32(8), 2u);
  EXPECT_EQ(be32(12), nonce);
  EXPECT_EQ(be32(S), 3u);
  uint32_t sum = nonce;
  for (int i = P - 200; i > 0; i -= 200) sum += patternByte(3, 1, i);
  for (int i = 0; i < P; ++i) ASSERT_EQ(u8(S + 4 + i), patternByte(3, 1, i)) << i;
  EXPECT_EQ(be32(S + 4 + P), sum);
  EXPECT_EQ(be32(S + P + 8), 1u);
  ASSERT_EQ(pagerCommitPhaseTwo(pm), KORVEX_OK);
}

// A writer that dies after writing the database but before finishing the
// journal leaves it hot; the next connection restores the old content.
TEST_F(PagerTest, HotJournalOfADeadProcessIsPlayedBack) {
  Image img = baseImage(6);
  {
    PageManager* pm = open();
    ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
    close(pm);
  }
  ASSERT_EQ(runChild("phaseOneThenDie", {path, "4", "plain", "2", "3", "5", "8"}), 0);
  ASSERT_TRUE(fileExists(journal()));
  EXPECT_EQ(fileSize(path), 8 * 1024);
  LogCapture log;
  PageManager* pm = open();
  EXPECT_EQ(compareImage(pm, img), "");
  EXPECT_FALSE(fileExists(journal()));
  EXPECT_EQ(fileSize(path), 6 * 1024);
  // Pages 1 (change counter), 2, 3 and 5 were saved.
  EXPECT_TRUE(log.contains("recovered 4 pages from " + std::string(pagerJournalName(pm)),
                           KORVEX_NOTICE_RECOVER_ROLLBACK))
      << log.all();
}

// A hand-made hot journal whose third record is damaged restores the two
// records before it and nothing after.
TEST_F(PagerTest, PlaybackStopsAtTheFirstBadChecksum) {
  const int P = 1024, S = 512;
  Image current = baseImage(5, 2);
  {
    PageManager* pm = open();
    ASSERT_EQ(commitImage(pm, current), KORVEX_OK);
    close(pm);
  }
  std::string j(S, '\0');
  auto* h = reinterpret_cast<uint8_t*>(j.data());
  std::memcpy(h, kJournalMagic, 8);
  // Header fields in the order seen in the layout test: record count, nonce, database size, sector
  // size and page size. The size of 5 equals the current one, so playback does not change the
  // length.
  put32(h + 8, 4);
  put32(h + 12, 0x12345678);
  put32(h + 16, 5);
  put32(h + 20, S);
  put32(h + 24, P);
  for (uint32_t pg : {2u, 3u, 4u, 5u}) {
    std::string rec(P + 8, '\0');
    auto* r = reinterpret_cast<uint8_t*>(rec.data());
    put32(r, pg);
    fillPage(r + 4, P, pg, 1);
    // The sum must start from the same nonce as the header, or even the undamaged records would be
    // rejected.
    uint32_t sum = journalChecksum(0x12345678, r + 4, P);
    // Page 4 gets a sum that is off by one. Page 5 after it is intact, which shows that playback
    // stops instead of skipping.
    put32(r + 4 + P, pg == 4 ? sum + 1 : sum);
    j += rec;
  }
  writeFileBytes(journal(), j);
  LogCapture log;
  PageManager* pm = open();
  Image expected = current;
  // The file holds version 2 and the records version 1, so a page at version 1 is one that was
  // played back.
  expected.set(2, 1);
  expected.set(3, 1);
  EXPECT_EQ(compareImage(pm, expected), "");
  EXPECT_TRUE(log.contains("recovered 2 pages", KORVEX_NOTICE_RECOVER_ROLLBACK)) << log.all();
}

// Fails read-write opens of journals, as a file system that grants only
// read access would (the process runs as root, so permissions cannot).
bool isJournalName(const std::string& p) {
  return p.size() > 8 && p.substr(p.size() - 8) == "-journal";
}
#ifdef _WIN32
constexpr const char* kOpenCall = "CreateFileW";
decltype(&::CreateFileW) gRealOpen = nullptr;
HANDLE WINAPI readOnlyJournalOpen(LPCWSTR path, DWORD access, DWORD share,
                                  LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                  DWORD attributes, HANDLE templateFile) {
  if ((access & GENERIC_WRITE) && isJournalName(std::filesystem::path(path).string())) {
    SetLastError(ERROR_WRITE_PROTECT);
    return INVALID_HANDLE_VALUE;
  }
  return gRealOpen(path, access, share, security, disposition, attributes, templateFile);
}
#else
constexpr const char* kOpenCall = "open";
int (*gRealOpen)(const char*, int, mode_t) = nullptr;
int readOnlyJournalOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_RDWR && isJournalName(path)) {
    errno = EACCES;
    return -1;
  }
  return gRealOpen(path, flags, mode);
}
#endif

// Opens `path` (through `vfs` when not null), writes version `version` of
// the pages after args[3], runs phase one of the commit and dies: the
// journal stays hot. args[2]: "plain" or "safeappend" (a device that
// appends safely).
Vfs* capsVfs(int extraCaps);
KORVEX_CHILD_MAIN(phaseOneThenDie) {
  Vfs* vfs = args.at(2) == "safeappend" ? capsVfs(CapSafeAppend | CapSequential) : nullptr;
  PageManager* pm = openPager(args.at(0), vfs);
  WriteTxn t(pm);
  if (t.begin() != KORVEX_OK) return 1;
  const uint32_t version = uint32_t(std::stoul(args.at(1)));
  for (size_t i = 3; i < args.size(); ++i) {
    if (writePage(pm, uint32_t(std::stoul(args[i])), version) != KORVEX_OK) return 2;
  }
  if (pagerCommitPhaseOne(pm, nullptr, false) != KORVEX_OK) return 3;
  exitNow(0);  // no phase two
}

TEST_F(PagerTest, HotJournalNeedsWriteAccess) {
  Image img = baseImage(3);
  {
    PageManager* pm = open();
    ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
    close(pm);
  }
  ASSERT_EQ(runChild("phaseOneThenDie", {path, "3", "plain", "2"}), 0);
  // A read-only connection cannot restore the file.
  PageManager* ro = open(0, OpenReadOnly | OpenMainDb);
  ASSERT_TRUE(pagerIsReadOnly(ro));
  EXPECT_EQ(pagerSharedLock(ro), KORVEX_READONLY_ROLLBACK);
  close(ro);
  // A journal that can only be opened for reading cannot be played back.
  Vfs* vfs = findVfs(nullptr);
  gRealOpen = reinterpret_cast<decltype(gRealOpen)>(vfs->xGetSystemCall(vfs, kOpenCall));
  ASSERT_EQ(vfs->xSetSystemCall(vfs, kOpenCall, reinterpret_cast<SystemCallPtr>(readOnlyJournalOpen)),
            KORVEX_OK);
  PageManager* pm = open();
  int rc = pagerSharedLock(pm);
  vfs->xSetSystemCall(vfs, kOpenCall, nullptr);
  EXPECT_EQ(rc, KORVEX_CANTOPEN);
  EXPECT_TRUE(fileExists(journal()));
  // With write access it is restored.
  EXPECT_EQ(compareImage(pm, img), "");
}

TEST_F(PagerTest, ChangesOfAnotherConnectionEmptyTheCache) {
  PageManager* a = open();
  PageManager* b = open();
  Image img = baseImage(3);
  ASSERT_EQ(commitImage(a, img), KORVEX_OK);
  EXPECT_EQ(compareImage(a, img), "");
  uint32_t version = pagerDataVersion(a);
  {
    WriteTxn t(b);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    ASSERT_EQ(writePage(b, 2, 8), KORVEX_OK);
    ASSERT_EQ(t.commit(), KORVEX_OK);
  }
  img.set(2, 8);
  // The first connection still has the old page 2 in its cache and must notice the commit when it
  // locks again.
  EXPECT_EQ(compareImage(a, img), "");
  EXPECT_NE(pagerDataVersion(a), version);
  // Without changes the cache stays warm: no page is read again.
  PagerStats before;
  // The last argument resets the counters after reading them, so the second call reports just the
  // comparison in between.
  pagerStats(a, &before, true);
  EXPECT_EQ(compareImage(a, img), "");
  PagerStats after;
  pagerStats(a, &after, false);
  EXPECT_EQ(after.misses, 0);
  EXPECT_EQ(after.hits, 4);  // page 1 twice, pages 2 and 3
}

// Answers true for calls 1 and 2 and false for the third, so a wait that gives up has made exactly
// three calls.
int countingBusy(void* arg) {
  int* calls = static_cast<int*>(arg);
  return ++*calls < 3;
}

TEST_F(PagerTest, WritersAndReadersExcludeEachOther) {
  PageManager* a = open();
  PageManager* b = open();
  ASSERT_EQ(commitImage(a, baseImage(2)), KORVEX_OK);
  int calls = 0;
  pagerSetBusyHandler(a, countingBusy, &calls);
  WriteTxn t(a);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  ASSERT_EQ(writePage(a, 2, 3), KORVEX_OK);
  // Reserved: readers still come in, a second writer does not.
  WriteTxn u(b);
  EXPECT_EQ(u.begin(), KORVEX_BUSY);
  // The failed begin leaves this connection with its shared lock, which is what blocks the writer
  // next.
  EXPECT_EQ(pagerState(b), PmReader);
  // The reader's shared lock keeps the writer from its exclusive lock; the
  // busy handler is asked until it gives up.
  EXPECT_EQ(pagerCommitPhaseOne(a, nullptr, false), KORVEX_BUSY);
  EXPECT_EQ(calls, 3);
  // Ending the reader's transaction gives up the shared lock that stood in the writer's way.
  u.finish();
  EXPECT_EQ(pagerLockLevel(b), LockNone);
  // A busy phase one leaves the transaction intact, so the commit can simply be tried again.
  EXPECT_EQ(t.commit(), KORVEX_OK);
  t.finish();
  Image img = baseImage(2);
  img.set(2, 3);
  EXPECT_EQ(compareImage(b, img), "");
}

TEST_F(PagerTest, ExclusiveLockingModeKeepsTheLock) {
  PageManager* a = open();
  PageManager* b = open();
  ASSERT_EQ(commitImage(a, baseImage(2)), KORVEX_OK);
  EXPECT_EQ(pagerSetLockingMode(a, 1), 1);
  ASSERT_EQ(commitImage(a, baseImage(3, 2)), KORVEX_OK);
  EXPECT_EQ(pagerLockLevel(a), LockExclusive);
  // The commit is over, but in this mode the exclusive lock outlives it and shuts out even
  // readers.
  EXPECT_EQ(pagerSharedLock(b), KORVEX_BUSY);
  // Switching back does not unlock by itself; the lock goes when the next read ends.
  EXPECT_EQ(pagerSetLockingMode(a, 0), 0);
  EXPECT_EQ(compareImage(a, baseImage(3, 2)), "");  // unlocks at the end
  EXPECT_EQ(compareImage(b, baseImage(3, 2)), "");
}

// Pages read in ascending order are read from the file in runs; a page
// read with a run must never be handed out after the file changed under
// it. The cache holds 10 of the 60 pages, so pages leave it and are read
// again; reading back in descending order takes them from a run read
// earlier, if one were still kept.
TEST_F(PagerTest, PagesReadAheadNeverOutliveAChangeOfTheFile) {
  PageManager* a = open();
  PageManager* b = open();
  pagerSetCacheSize(a, 10);
  ASSERT_EQ(commitImage(a, baseImage(60)), KORVEX_OK);
  // Checks pages 2..60 inside a's current transaction (a read one is
  // started when none is open).
  auto expectPages = [&](uint32_t version, bool descending) {
    ASSERT_EQ(pagerSharedLock(a), KORVEX_OK);
    PageHandle* keeper = nullptr;
    ASSERT_EQ(pagerGet(a, 1, &keeper, 0), KORVEX_OK);
    for (uint32_t i = 2; i <= 60; ++i) {
      const uint32_t pgno = descending ? 62 - i : i;
      PageHandle* p = nullptr;
      ASSERT_EQ(pagerGet(a, pgno, &p, 0), KORVEX_OK);
      EXPECT_EQ(static_cast<const uint8_t*>(pagerPageData(p))[100], patternByte(pgno, version, 100))
          << "page " << pgno;
      pagerRelease(p);
    }
    pagerRelease(keeper);
  };
  auto writePages = [&](PageManager* pm, uint32_t version) {
    for (uint32_t pgno = 2; pgno <= 60; ++pgno) ASSERT_EQ(writePage(pm, pgno, version), KORVEX_OK);
  };
  struct Case {
    const char* what;
    bool exclusive;  // the read lock outlives each transaction
    bool commit;
  };
  const Case cases[] = {
      {"spilled, rolled back", false, false},
      {"spilled, committed", false, true},
      {"exclusive: spilled, rolled back", true, false},
      {"exclusive: spilled, committed", true, true},
  };
  uint32_t version = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pagerSetLockingMode(a, c.exclusive ? 1 : 0), c.exclusive ? 1 : 0);
    WriteTxn t(a);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    writePages(a, version + 1);
    expectPages(version + 1, true);
    expectPages(version + 1, false);  // a run read after the spills
    ASSERT_EQ(c.commit ? t.commit() : t.rollback(), KORVEX_OK);
    t.finish();
    if (c.commit) version++;
    expectPages(version, true);
    expectPages(version, false);
  }
  EXPECT_EQ(pagerSetLockingMode(a, 0), 0);
  expectPages(version, false);

  // Another connection's commit between two reads.
  {
    WriteTxn t(b);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    writePages(b, version + 1);
    ASSERT_EQ(t.commit(), KORVEX_OK);
  }
  expectPages(version + 1, true);
}

// Savepoints nested over thousands of pages, with growth and spilling.
TEST_F(PagerTest, NestedSavepointsRestoreExactly) {
  PageManager* pm = open();
  // Fifty pages against thousands, so rollback cannot rely on old content still being cached.
  pagerSetCacheSize(pm, 50);
  Image img = baseImage(3000);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  std::mt19937 rng(42);
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  // Follows each write next to the real database; the copies taken at the savepoints are what a
  // rollback has to reproduce.
  Image model = img;
  // Like the B-tree, the file grows one page at a time: every page up to a
  // new end is written (pages beyond the size may hold stale bytes).
  auto scribble = [&](uint32_t version, uint32_t maxPage, int count) {
    for (int i = 0; i < count; ++i) {
      uint32_t pg = 1 + rng() % maxPage;
      for (uint32_t q = pagerPageCount(pm) + 1; q < pg; ++q) {
        ASSERT_EQ(writePage(pm, q, version), KORVEX_OK);
        model.set(q, version);
      }
      ASSERT_EQ(writePage(pm, pg, version), KORVEX_OK);
      model.set(pg, version);
    }
  };
  // Changed before the first savepoint, so these pages must survive both rollbacks and reach the
  // file.
  scribble(2, 3000, 500);
  // The second argument is the number of savepoints that should be open afterwards, not an index.
  ASSERT_EQ(pagerOpenSavepoint(pm, 1), KORVEX_OK);
  Image atOuter = model;
  scribble(3, 4500, 2500);
  ASSERT_EQ(pagerOpenSavepoint(pm, 2), KORVEX_OK);
  Image atInner = model;
  scribble(4, 6000, 2500);
  // Here the number is an index: 1 is the inner savepoint. Rolling back undoes version 4 and any
  // growth since then.
  ASSERT_EQ(pagerSavepoint(pm, SavepointRollback, 1), KORVEX_OK);
  model = atInner;
  EXPECT_EQ(compareImage(pm, model), "");
  scribble(5, 5000, 800);
  // Going back to the outer savepoint undoes versions 3 and 5 and takes the inner savepoint with
  // it.
  ASSERT_EQ(pagerSavepoint(pm, SavepointRollback, 0), KORVEX_OK);
  model = atOuter;
  EXPECT_EQ(compareImage(pm, model), "");
  scribble(6, 3500, 300);
  // Savepoint 0 was still open after its rollback. Releasing it keeps the version 6 changes as
  // part of the transaction.
  ASSERT_EQ(pagerSavepoint(pm, SavepointRelease, 0), KORVEX_OK);
  EXPECT_EQ(pagerSavepointCount(pm), 0);
  ASSERT_EQ(t.commit(), KORVEX_OK);
  t.finish();
  PageManager* fresh = open();
  EXPECT_EQ(compareImage(fresh, model), "");
}

// The offset applies to the whole process, so the destructor restores it even when an ASSERT
// returns early.
struct PendingByteGuard {
  explicit PendingByteGuard(int64_t offset) { setPendingByteOffset(offset); }
  ~PendingByteGuard() { setPendingByteOffset(kDefaultPendingByteOffset); }
};

TEST_F(PagerTest, PageNumbersOutsideTheDatabase) {
  PendingByteGuard moved(16 * 1024);  // the lock-byte page becomes page 17
  PageManager* pm = open();
  // The limit equals the highest page written below, so page 21 is the first one refused with
  // FULL.
  EXPECT_EQ(pagerSetMaxPageCount(pm, 20), 20u);
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  PageHandle* p = nullptr;
  EXPECT_EQ(pagerGet(pm, 0, &p, 0), KORVEX_CORRUPT);
  EXPECT_EQ(pagerGet(pm, 17, &p, 0), KORVEX_CORRUPT);
  EXPECT_EQ(pagerGet(pm, 21, &p, 0), KORVEX_FULL);
  // Skips 17 because that page covers the lock bytes: 16 * 1024 / 1024 + 1 = 17.
  for (uint32_t pg = 1; pg <= 20; ++pg) {
    if (pg != 17) {
      ASSERT_EQ(writePage(pm, pg, 1), KORVEX_OK) << pg;
    }
  }
  ASSERT_EQ(t.commit(), KORVEX_OK);
  t.finish();
  // The skipped page still takes up its space, so 19 written pages make a file of 20.
  EXPECT_EQ(fileSize(path), 20 * 1024);
  // The lock-byte page was never written.
  std::string bytes = readFileBytes(path);
  EXPECT_EQ(bytes.substr(16 * 1024, 1024), std::string(1024, '\0'));
  // Closed here rather than in TearDown, which runs after the guard has put the default offset
  // back.
  close(pm);
}

TEST_F(PagerTest, PageSizeChangesOnlyWhenNothingIsReferenced) {
  PageManager* pm = open();
  uint32_t size = 4096;
  ASSERT_EQ(pagerSetPageSize(pm, &size, 8), KORVEX_OK);
  EXPECT_EQ(size, 4096u);
  EXPECT_EQ(pagerReservedBytes(pm), 8);
  size = 1000;  // not a power of two
  // The size goes in and out: an unusable one is not an error, and the variable returns the size
  // in force. A reserve of -1 leaves the reserved bytes alone.
  ASSERT_EQ(pagerSetPageSize(pm, &size, -1), KORVEX_OK);
  EXPECT_EQ(size, 4096u);
  ASSERT_EQ(commitImage(pm, baseImage(3)), KORVEX_OK);
  EXPECT_EQ(fileSize(path), 3 * 4096);
  ASSERT_EQ(pagerSharedLock(pm), KORVEX_OK);
  PageHandle* p = nullptr;
  ASSERT_EQ(pagerGet(pm, 1, &p, 0), KORVEX_OK);
  size = 8192;
  // Page 1 is still referenced and its handle points at a 4096-byte buffer, so the request is
  // answered with the old size.
  ASSERT_EQ(pagerSetPageSize(pm, &size, -1), KORVEX_OK);
  EXPECT_EQ(size, 4096u);
  pagerRelease(p);
  // A new size recomputes the database size from the file.
  ASSERT_EQ(pagerSharedLock(pm), KORVEX_OK);
  size = 512;
  ASSERT_EQ(pagerSetPageSize(pm, &size, -1), KORVEX_OK);
  EXPECT_EQ(size, 512u);
  // The file has not changed: 3 * 4096 bytes divided by 512 make 24 pages.
  EXPECT_EQ(pagerPageCount(pm), 24u);
  EXPECT_EQ(pagerReservedBytes(pm), 8);
}

// With sectors larger than pages every page of a sector is journalled
// together, so a torn sector can always be restored.
TEST_F(PagerTest, PagesOfOneSectorAreJournalledTogether) {
  // Parameters follow the name as zero-terminated key and value, so the length is given
  // explicitly. Setting psow to 0 makes the pager use the device's 4096-byte sector instead of
  // 512.
  std::string uriName = path + std::string("\0psow\0" "0\0", 8);
  PageManager* pm = nullptr;
  ASSERT_EQ(pagerOpen(findVfs(nullptr), uriName.c_str(), 8, 0, kRwc | OpenUri, nullptr, &pm), KORVEX_OK);
  opened.push_back(pm);
  pagerSetJournalMode(pm, JournalPersist);
  Image img = baseImage(10);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  // With four 1024-byte pages to a sector, page 6 falls in the second one: (6 - 1) / 4 = 1.
  ASSERT_EQ(writePage(pm, 6, 2), KORVEX_OK);  // sector of pages 5..8
  ASSERT_EQ(pagerCommitPhaseOne(pm, nullptr, false), KORVEX_OK);
  std::string j = readFileBytes(journal());
  auto be32 = [&](size_t i) { return get32(reinterpret_cast<const uint8_t*>(j.data()) + i); };
  EXPECT_EQ(be32(20), 4096u);
  // Pages 5..8 plus page 1 (sector 1..4: pages 1..4).
  EXPECT_EQ(be32(8), 8u);
  std::vector<uint32_t> journalled;
  // Records start after the header sector at 4096 and are 1024 + 8 bytes apart. Their order does
  // not matter here, hence the sort.
  for (int r = 0; r < 8; ++r) journalled.push_back(be32(4096 + size_t(r) * (1024 + 8)));
  std::sort(journalled.begin(), journalled.end());
  EXPECT_EQ(journalled, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(pagerCommitPhaseTwo(pm), KORVEX_OK);
  t.finish();
  img.set(6, 2);
  EXPECT_EQ(compareImage(pm, img), "");
}

TEST_F(PagerTest, TemporaryDatabaseSpillsToAnAnonymousFile) {
  PageManager* pm = openPager("");
  ASSERT_NE(pm, nullptr);
  opened.push_back(pm);
  EXPECT_TRUE(pagerIsTemporary(pm));
  // Twenty times fewer pages than the image needs, so most of the content has to go through the
  // file behind the empty name.
  pagerSetCacheSize(pm, 10);
  Image img = baseImage(200);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  EXPECT_EQ(compareImage(pm, img), "");
  {
    WriteTxn t(pm);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    // Overwrites the 200 committed pages and adds 50, so rollback must both restore content and
    // shrink the database.
    for (uint32_t pg = 1; pg <= 250; ++pg) ASSERT_EQ(writePage(pm, pg, 2), KORVEX_OK);
    ASSERT_EQ(t.rollback(), KORVEX_OK);
  }
  EXPECT_EQ(compareImage(pm, img), "");
  EXPECT_EQ(pagerSetLockingMode(pm, 0), 1);  // temporary files stay exclusive
}

TEST_F(PagerTest, InMemoryDatabaseKeepsEveryPage) {
  PageManager* pm = openPager("", nullptr, PagerMemory);
  ASSERT_NE(pm, nullptr);
  opened.push_back(pm);
  EXPECT_EQ(pagerJournalMode(pm), JournalMemory);
  // The request is turned down without an error; the returned mode tells the caller what is in
  // force.
  EXPECT_EQ(pagerSetJournalMode(pm, JournalDelete), JournalMemory);
  pagerSetCacheSize(pm, 10);
  Image img = baseImage(3000);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  // The cache size of 10 has no effect here, because there is no file from which a dropped page
  // could be read again.
  EXPECT_EQ(pagerCachedPages(pm), 3000);
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  ASSERT_EQ(pagerOpenSavepoint(pm, 1), KORVEX_OK);
  // Pages 1, 4, 7 and so on to 3499, so the savepoint must also forget pages added beyond 3000.
  for (uint32_t pg = 1; pg <= 3500; pg += 3) ASSERT_EQ(writePage(pm, pg, 2), KORVEX_OK);
  ASSERT_EQ(pagerSavepoint(pm, SavepointRollback, 0), KORVEX_OK);
  EXPECT_EQ(compareImage(pm, img), "");
  // Changes made after the savepoint rollback, to show that the transaction as a whole can still
  // be undone.
  for (uint32_t pg = 2; pg <= 3000; pg += 5) ASSERT_EQ(writePage(pm, pg, 3), KORVEX_OK);
  ASSERT_EQ(t.rollback(), KORVEX_OK);
  t.finish();
  EXPECT_EQ(compareImage(pm, img), "");
}

// Journals that are not hot: a zero first byte, or a database without
// pages (then the journal is a leftover and goes).
TEST_F(PagerTest, JournalsThatAreNotHot) {
  struct Case {
    const char* what;
    uint32_t pages;
    char firstByte;
    bool journalRemains;
  } cases[] = {{"zero first byte", 3, 0, true}, {"empty database", 0, char(0xD9), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    Image img = baseImage(c.pages, 1);
    if (c.pages) {
      PageManager* pm = open();
      ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
      close(pm);
    } else {
      // The file must exist with no pages, as this case is about an empty database and not a
      // missing one.
      writeFileBytes(path, "");
    }
    std::string junk(2000, 'j');
    // The rest of the content is no valid header in either case. What differs is this byte and
    // whether the database has pages.
    junk[0] = c.firstByte;
    writeFileBytes(journal(), junk);
    LogCapture log;
    PageManager* pm = open();
    EXPECT_EQ(compareImage(pm, img), "");
    EXPECT_EQ(fileExists(journal()), c.journalRemains);
    // Ignoring or removing such a journal must not be reported as a recovery.
    EXPECT_FALSE(log.contains("recovered"));
    close(pm);
  }
}

// Pages marked don't-write stay out of the file; a moved page lands at its
// new number.
TEST_F(PagerTest, DontWriteAndMovePage) {
  PageManager* pm = open();
  Image img = baseImage(6);
  ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  ASSERT_EQ(writePage(pm, 3, 5), KORVEX_OK);
  // Lookup finds a cached page and adds a reference, which is released once the page is marked.
  PageHandle* p = pagerLookup(pm, 3);
  ASSERT_NE(p, nullptr);
  // The change to version 5 exists in the cache alone; the file keeps version 1, as the last loop
  // checks.
  pagerDontWrite(p);
  pagerRelease(p);
  ASSERT_EQ(writePage(pm, 4, 7), KORVEX_OK);  // journals page 4's old content
  ASSERT_EQ(writePage(pm, 6, 8), KORVEX_OK);
  ASSERT_EQ(pagerGet(pm, 6, &p, 0), KORVEX_OK);
  ASSERT_EQ(pagerMovePage(pm, p, 4, false), KORVEX_OK);  // 6 becomes 4
  pagerRelease(p);
  // After the move nothing is left at number 6, so the database is cut to five pages.
  pagerTruncateImage(pm, 5);
  ASSERT_EQ(t.commit(), KORVEX_OK);
  t.finish();
  EXPECT_EQ(fileSize(path), 5 * 1024);
  std::string bytes = readFileBytes(path);
  // Page n starts at (n - 1) * 1024. The moved page keeps the pattern of page 6, the number it was
  // filled under.
  std::string page3 = bytes.substr(2 * 1024, 1024), page4 = bytes.substr(3 * 1024, 1024);
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(uint8_t(page3[i]), patternByte(3, 1, i)) << i;  // not written
    ASSERT_EQ(uint8_t(page4[i]), patternByte(6, 8, i)) << i;  // the moved page
  }
}

// A Vfs that wraps the default one and adds device characteristics.
struct CapsFile {
  // Must stay the first member: the engine passes an OsFile pointer that is cast back to CapsFile.
  OsFile base;
  OsFile* real;
};
// Read at each query and not at open, so a later capsVfs call also changes files that are already
// open.
int gExtraCaps = 0;
Vfs gCapsVfs;
FileMethods gCapsMethods;
OsFile* realOf(OsFile* f) { return reinterpret_cast<CapsFile*>(f)->real; }

Vfs* capsVfs(int extraCaps) {
  gExtraCaps = extraCaps;
  // Static, so the lambdas can use it without a capture; one with a capture would not convert to a
  // function pointer.
  static Vfs* base = findVfs(nullptr);
  // Starts from a copy, so the Vfs methods not replaced below remain those of the default one.
  gCapsVfs = *base;
  gCapsVfs.name = "capsvfs";
  // The caller allocates this many bytes for a file, so it covers the wrapper and the real file
  // placed right behind it.
  gCapsVfs.fileSize = int(sizeof(CapsFile)) + base->fileSize;
  gCapsVfs.xOpen = [](Vfs*, const char* name, OsFile* file, int flags, int* out) {
    auto* c = reinterpret_cast<CapsFile*>(file);
    c->real = reinterpret_cast<OsFile*>(reinterpret_cast<char*>(file) + sizeof(CapsFile));
    int rc = osOpen(base, name, c->real, flags, out);
    // A null method table marks the file as not open, so after a failed open there is nothing to
    // close.
    c->base.methods = rc == KORVEX_OK ? &gCapsMethods : nullptr;
    return rc;
  };
  FileMethods& m = gCapsMethods;
  m.version = 3;
  m.xClose = [](OsFile* f) {
    int rc = osClose(realOf(f));
    f->methods = nullptr;
    return rc;
  };
  m.xRead = [](OsFile* f, void* b, int n, int64_t o) { return osRead(realOf(f), b, n, o); };
  m.xWrite = [](OsFile* f, const void* b, int n, int64_t o) { return osWrite(realOf(f), b, n, o); };
  m.xTruncate = [](OsFile* f, int64_t n) { return osTruncate(realOf(f), n); };
  m.xSync = [](OsFile* f, int flags) { return osSync(realOf(f), flags); };
  m.xFileSize = [](OsFile* f, int64_t* n) { return osFileSize(realOf(f), n); };
  m.xLock = [](OsFile* f, int l) { return osLock(realOf(f), l); };
  m.xUnlock = [](OsFile* f, int l) { return osUnlock(realOf(f), l); };
  m.xCheckReservedLock = [](OsFile* f, bool* r) { return osCheckReservedLock(realOf(f), r); };
  m.xFileControl = [](OsFile* f, int op, void* a) { return osFileControl(realOf(f), op, a); };
  m.xSectorSize = [](OsFile* f) { return osSectorSize(realOf(f)); };
  // Adds bits to what the device reports and cannot take any away.
  m.xDeviceCharacteristics = [](OsFile* f) { return osDeviceCharacteristics(realOf(f)) | gExtraCaps; };
  m.xShmMap = [](OsFile* f, int r, int s, bool e, volatile void** o) { return osShmMap(realOf(f), r, s, e, o); };
  m.xShmLock = [](OsFile* f, int a, int n, int fl) { return osShmLock(realOf(f), a, n, fl); };
  m.xShmBarrier = [](OsFile* f) { osShmBarrier(realOf(f)); };
  m.xShmUnmap = [](OsFile* f, bool d) { return osShmUnmap(realOf(f), d); };
  m.xFetch = [](OsFile* f, int64_t o, int n, void** p) { return osFetch(realOf(f), o, n, p); };
  m.xUnfetch = [](OsFile* f, int64_t o, void* p) { return osUnfetch(realOf(f), o, p); };
  return &gCapsVfs;
}

// A device that appends safely never needs the record count rewritten: the
// header says "count from the size" and a reader derives it.
TEST_F(PagerTest, SafeAppendJournalsAreCountedFromTheirSize) {
  Vfs* vfs = capsVfs(CapSafeAppend | CapSequential);
  Image img = baseImage(6);
  {
    PageManager* pm = openPager(path, vfs);
    ASSERT_EQ(commitImage(pm, img), KORVEX_OK);
    pagerClose(pm);
  }
  ASSERT_EQ(runChild("phaseOneThenDie", {path, "3", "safeappend", "2", "4", "6"}), 0);
  std::string j = readFileBytes(journal());
  ASSERT_GE(j.size(), 12u);
  EXPECT_EQ(std::memcmp(j.data(), kJournalMagic, 8), 0);
  EXPECT_EQ(get32(reinterpret_cast<const uint8_t*>(j.data()) + 8), kJournalCountFromSize);
  LogCapture log;
  PageManager* pm = openPager(path, vfs);
  opened.push_back(pm);
  EXPECT_EQ(compareImage(pm, img), "");
  EXPECT_TRUE(log.contains("recovered 4 pages")) << log.all();
}

// --- master journals -----------------------------------------------------

class MasterJournalTest : public PagerTest {
 protected:
  void SetUp() override {
    // The base class sets path, so it runs first.
    PagerTest::SetUp();
    pathB = dir.file("other.db");
  }
  std::string pathB;
};

// Runs a two-database commit up to `stopAt` in a child that then dies:
// 1 after phase one of both (master synced), 2 after the master's deletion.
int twoDatabaseCommit(const std::string& a, const std::string& b, const std::string& master,
                      int stopAt) {
  PageManager* pa = openPager(a);
  PageManager* pb = openPager(b);
  WriteTxn ta(pa), tb(pb);
  if (ta.begin() || tb.begin()) return 1;
  for (uint32_t pg : {1u, 2u, 3u}) {
    if (writePage(pa, pg, 2) || writePage(pb, pg, 2)) return 2;
  }
  std::string list = std::string(pagerJournalName(pa)) + '\0' + pagerJournalName(pb) + '\0';
  TestFile mj;
  if (mj.open(master, OpenReadWrite | OpenCreate | OpenExclusive | OpenMasterJournal)) return 3;
  if (osWrite(mj.file(), list.data(), int(list.size()), 0) || osSync(mj.file(), SyncNormal)) return 4;
  mj.close();
  if (pagerCommitPhaseOne(pa, master.c_str(), false)) return 5;
  if (pagerCommitPhaseOne(pb, master.c_str(), false)) return 6;
  if (stopAt == 1) exitNow(0);
  if (osDelete(findVfs(nullptr), master.c_str(), true)) return 7;
  if (stopAt == 2) exitNow(0);
  if (pagerCommitPhaseTwo(pa) || pagerCommitPhaseTwo(pb)) return 8;
  return 0;
}

KORVEX_CHILD_MAIN(twoDatabaseCommit) {
  return twoDatabaseCommit(args.at(0), args.at(1), args.at(2), std::stoi(args.at(3)));
}

TEST_F(MasterJournalTest, MultiDatabaseCommitIsAllOrNothing) {
  struct Case {
    int stopAt;
    uint32_t expectedVersion;
  } cases[] = {{1, 1}, {2, 2}, {3, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopAt);
    for (auto* p : {&path, &pathB}) {
      std::filesystem::remove(*p);
      PageManager* pm = openPager(*p);
      ASSERT_EQ(commitImage(pm, baseImage(4)), KORVEX_OK);
      pagerClose(pm);
    }
    char master[4200];
    ASSERT_TRUE(formatMasterJournalName(master, sizeof master, path.c_str(), 0xA1B2C3D4u));
    EXPECT_TRUE(std::regex_search(master, std::regex("-mj[0-9A-F]{6}9[0-9A-F]{2}$"))) << master;
    EXPECT_TRUE(std::string(master).find("-mjA1B2C39D4") != std::string::npos);
    ASSERT_EQ(runChild("twoDatabaseCommit", {path, pathB, master, std::to_string(c.stopAt)}), 0);
    Image expected = baseImage(4);
    for (uint32_t pg : {1u, 2u, 3u}) expected.set(pg, c.expectedVersion);
    PageManager* a = open();
    PageManager* b = openPager(pathB);
    opened.push_back(b);
    EXPECT_EQ(compareImage(a, expected), "");
    EXPECT_EQ(compareImage(b, expected), "");
    EXPECT_FALSE(fileExists(master));
    EXPECT_FALSE(fileExists(journal()));
    EXPECT_FALSE(fileExists(pathB + "-journal"));
    close(a);
    close(b);
  }
}

// A journal planted by someone else names a "master": it must never make
// the engine open or delete a file that is not its master journal.
TEST_F(MasterJournalTest, PlantedMasterNamesAreNotTrusted) {
  std::string outside = dir.file("sub");
  std::filesystem::create_directory(outside);
  std::string victim = dir.file("precious");
  // Has the right form of name but lies in another directory than the database.
  std::string formedElsewhere = outside + "/test.db-mj0000009AB";
  std::string formedHere = dir.file("test.db-mj1234569CD");
  struct Case {
    const char* what;
    std::string name;
    std::string masterContent;  // written when non-empty
    // Makes the test overwrite the length field of an otherwise well-formed master record.
    bool lengthTooLarge;
  } cases[] = {
      {"arbitrary file", victim, "keep me", false},
      {"master form in another directory", formedElsewhere, "x-journal", false},
      {"master that does not list this journal", formedHere,
       std::string(dir.file("zzz.db-journal")) + '\0', false},
      {"length beyond the journal", formedHere, "x", true},
  };
  const int P = 1024, S = 512;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image current = baseImage(3, 2);
    std::filesystem::remove(path);
    {
      PageManager* pm = openPager(path);
      ASSERT_EQ(commitImage(pm, current), KORVEX_OK);
      pagerClose(pm);
    }
    writeFileBytes(c.name, c.masterContent);
    // A hot journal restoring page 2 to version 1, ending in a master record.
    std::string j(S, '\0');
    auto* h = reinterpret_cast<uint8_t*>(j.data());
    std::memcpy(h, kJournalMagic, 8);
    put32(h + 8, 1);
    put32(h + 12, 7);
    put32(h + 16, 3);
    put32(h + 20, S);
    put32(h + 24, P);
    std::string rec(P + 8, '\0');
    auto* r = reinterpret_cast<uint8_t*>(rec.data());
    put32(r, 2);
    fillPage(r + 4, P, 2, 1);
    put32(r + 4 + P, journalChecksum(7, r + 4, P));
    j += rec;
    // Twenty bytes besides the name: a 4-byte page number stands before it, and its length comes
    // directly after it.
    std::string mrec(c.name.size() + 20, '\0');
    // The record begins with the number of the lock-byte page. That page is not journalled, so the
    // number cannot be mistaken for a page record.
    encodeMasterRecord(reinterpret_cast<uint8_t*>(mrec.data()), c.name.c_str(), int(c.name.size()),
                       uint32_t(kDefaultPendingByteOffset / P + 1));
    // Claims a name of 1 MiB, far more than the whole journal holds.
    if (c.lengthTooLarge) put32(reinterpret_cast<uint8_t*>(mrec.data()) + 4 + c.name.size(), 1u << 20);
    j += mrec;
    writeFileBytes(journal(), j);
    PageManager* pm = open();
    Image expected = current;
    expected.set(2, 1);
    // In all four cases the page record itself is still played back and page 2 returns to version
    // 1; the doubtful name does not stop the recovery.
    EXPECT_EQ(compareImage(pm, expected), "");
    EXPECT_TRUE(fileExists(c.name));
    // Checks the content as well as the existence, so a file that was emptied or recreated would
    // be noticed.
    EXPECT_EQ(readFileBytes(c.name), c.masterContent);
    close(pm);
    std::filesystem::remove(c.name);
  }
}

}  // namespace
