// A hot journal against the database it would restore: journals of
// another page size (a crashed page-size change is played back, a journal
// that contradicts the file's header is refused and left alone), headers
// that cannot be used, a size-before that would grow the file, what the
// recovery notice counts, and the B-tree following the page size that is
// in force in its page manager.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "storage/btree_format.h"
#include "storage/journal_format.h"
#include "storage/pager.h"
#include "tests/unit/storage/btree_test_util.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

using Rows = std::map<int64_t, std::string>;

// A journal of one segment, its count written (as a synced journal has it).
struct JournalBuilder {
  uint32_t pageSize;
  uint32_t sizeBefore;
  uint32_t sectorSize = 512;
  uint32_t nonce = 0x12345678;
  std::vector<std::pair<uint32_t, std::string>> records;

  JournalBuilder(uint32_t page, uint32_t before) : pageSize(page), sizeBefore(before) {}
  void add(uint32_t pgno, const std::string& content) { records.emplace_back(pgno, content); }
  std::string bytes() const {
    std::string out(sectorSize, '\0');
    auto* h = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(h, kJournalMagic, 8);
    put32(h + 8, uint32_t(records.size()));
    put32(h + 12, nonce);
    put32(h + 16, sizeBefore);
    put32(h + 20, sectorSize);
    put32(h + 24, pageSize);
    for (const auto& [pgno, content] : records) {
      std::string r(pageSize + 8, '\0');
      auto* p = reinterpret_cast<uint8_t*>(r.data());
      put32(p, pgno);
      std::memcpy(p + 4, content.data(), std::min<size_t>(content.size(), pageSize));
      put32(p + 4 + pageSize, journalChecksum(nonce, p + 4, int(pageSize)));
      out += r;
    }
    return out;
  }
};

std::string pageOf(const std::string& image, uint32_t pageSize, uint32_t pgno) {
  std::string page = image.substr(size_t(pgno - 1) * pageSize, pageSize);
  page.resize(pageSize, '\0');
  return page;
}

class HotJournalTest : public ::testing::Test {
 protected:
  // A database of `rows` rows in one table (root 2) at `pageSize`.
  std::string makeDatabase(const std::string& path, int pageSize, int rows, Rows* contents) {
    std::filesystem::remove(path);
    BtreeHandle h;
    EXPECT_EQ(h.open(path), KORVEX_OK);
    EXPECT_EQ(btreeSetPageSize(h, pageSize, 0, false), KORVEX_OK);
    EXPECT_EQ(btreeBeginTransaction(h, 1), KORVEX_OK);
    uint32_t root = 0;
    EXPECT_EQ(btreeCreateTree(h, BTREE_INTKEY, &root), KORVEX_OK);
    EXPECT_EQ(root, 2u);
    Cursor c;
    EXPECT_EQ(c.open(h, root, true), KORVEX_OK);
    for (int64_t k = 1; k <= rows; ++k) {
      std::string d = makeData(k + pageSize, size_t(30 + k % 50));
      EXPECT_EQ(cursorInsertRow(c, k, d.data(), int(d.size()), 0, true, 0), KORVEX_OK);
      if (contents) (*contents)[k] = d;
    }
    c.close();
    EXPECT_EQ(btreeCommit(h), KORVEX_OK);
    h.close();
    return readFileBytes(path);
  }

  // Opens the database and reads table 2: the result of the first read
  // transaction (which meets the journal), the rows when it succeeded.
  int readRows(Rows* rows, bool exclusive = false) {
    BtreeHandle h;
    int rc = h.open(path);
    if (rc != KORVEX_OK) return rc;
    if (exclusive) pagerSetLockingMode(btreePager(h), 1);
    rc = btreeBeginTransaction(h, 0);
    if (rc != KORVEX_OK) return rc;
    *rows = scanTable(h, 2);
    EXPECT_EQ(integrity(h, {2}), "ok");
    btreeCommit(h);
    return KORVEX_OK;
  }

  bool journalExists() { return std::filesystem::exists(path + "-journal"); }

  ScratchDir dir;
  std::string path = dir.file("hot.db");
  std::string other = dir.file("other.db");
};

// Beside a 4096-byte-page database, a journal of 512-byte pages. Playback
// leaves page 1 as the journal's page-1 record has it (or as the file has
// it): a header stating the journal's own page size is what a crashed
// page-size change leaves, and is played back; one stating another size
// contradicts the journal, which is refused as corruption and left alone.
TEST_F(HotJournalTest, JournalOfAnotherPageSizeAgreesWithTheHeaderItLeaves) {
  Rows small;
  const std::string image512 = makeDatabase(other, 512, 150, &small);
  const uint32_t pages512 = uint32_t(image512.size() / 512);
  Rows large;
  const std::string image4096 = makeDatabase(path, 4096, 150, &large);
  ASSERT_GT(image4096.size(), image512.size());

  struct Case {
    const char* name;
    bool page1Record;     // the journal holds page 1
    uint32_t page1States; // the page size that record's header states
    bool playedBack;
  } cases[] = {
      {"no page-1 record: the file's 4096 stays", false, 0, false},
      {"page-1 record stating 4096", true, 4096, false},
      {"page-1 record stating 512: a crashed page-size change", true, 512, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFileBytes(path, image4096);
    JournalBuilder j{512, pages512};
    std::string first = pageOf(image512, 512, 1);
    if (c.page1States == 4096) store16(reinterpret_cast<uint8_t*>(first.data()) + HDR_PAGE_SIZE, 4096);
    if (c.page1Record) j.add(1, first);
    for (uint32_t pg = 2; pg <= pages512; ++pg) j.add(pg, pageOf(image512, 512, pg));
    const std::string journal = j.bytes();
    writeFileBytes(path + "-journal", journal);

    for (bool exclusive : {false, true}) {
      Rows rows;
      int rc = readRows(&rows, exclusive);
      if (c.playedBack) {
        EXPECT_EQ(rc, KORVEX_OK);
        EXPECT_TRUE(rows == small) << "the 512-byte database comes back";
        EXPECT_EQ(readFileBytes(path), image512);
        EXPECT_FALSE(journalExists());
        break;
      }
      // Refused, every time and in every locking mode: nothing written,
      // nothing deleted.
      EXPECT_EQ(rc, KORVEX_CORRUPT) << "exclusive " << exclusive;
      EXPECT_EQ(readFileBytes(path), image4096);
      EXPECT_EQ(readFileBytes(path + "-journal"), journal);
    }
    if (!c.playedBack) {
      // The same connection asking again (it holds no lock in between,
      // even in exclusive mode) is refused again.
      BtreeHandle h;
      ASSERT_EQ(h.open(path), KORVEX_OK);
      pagerSetLockingMode(btreePager(h), 1);
      EXPECT_EQ(btreeBeginTransaction(h, 0), KORVEX_CORRUPT);
      EXPECT_EQ(btreeBeginTransaction(h, 0), KORVEX_CORRUPT);
      EXPECT_EQ(btreeBeginTransaction(h, 1), KORVEX_CORRUPT);
      h.close();
      EXPECT_EQ(readFileBytes(path), image4096);
      EXPECT_EQ(readFileBytes(path + "-journal"), journal);
    }
    if (!c.playedBack) {
      // Once the stray journal is removed the database is whole.
      std::filesystem::remove(path + "-journal");
      Rows rows;
      EXPECT_EQ(readRows(&rows), KORVEX_OK);
      EXPECT_TRUE(rows == large);
    }
  }
}

// A journal header with an impossible page size ends playback before it
// starts: the file is not touched and the journal is finished.
TEST_F(HotJournalTest, UnusableHeaderEndsPlayback) {
  Rows rows0;
  const std::string image = makeDatabase(path, 1024, 80, &rows0);
  for (uint32_t pageSize : {1000u, 256u, 131072u}) {
    SCOPED_TRACE(pageSize);
    writeFileBytes(path, image);
    JournalBuilder j{1024, 3};
    j.add(2, std::string(1024, 'x'));
    std::string journal = j.bytes();
    put32(reinterpret_cast<uint8_t*>(journal.data()) + 24, pageSize);
    writeFileBytes(path + "-journal", journal);
    Rows rows;
    EXPECT_EQ(readRows(&rows), KORVEX_OK);
    EXPECT_TRUE(rows == rows0);
    EXPECT_EQ(readFileBytes(path), image);
    EXPECT_FALSE(journalExists());
  }
}

// The size before the transaction only ever cuts the file: a journal
// claiming a million pages restores its records and nothing more.
TEST_F(HotJournalTest, SizeBeforeNeverGrowsTheFile) {
  Rows rows0;
  const std::string image = makeDatabase(path, 1024, 80, &rows0);
  const uint32_t pages = uint32_t(image.size() / 1024);
  std::string changed = image;
  changed[size_t(pages - 1) * 1024 + 1000] ^= 0x5A;  // damage the last page
  writeFileBytes(path, changed);
  JournalBuilder j{1024, 1000000};
  j.add(pages, pageOf(image, 1024, pages));
  writeFileBytes(path + "-journal", j.bytes());
  Rows rows;
  EXPECT_EQ(readRows(&rows), KORVEX_OK);
  EXPECT_TRUE(rows == rows0);
  EXPECT_EQ(readFileBytes(path), image);
}

// "recovered %d pages" counts the pages written back, not the records
// that were skipped (beyond the size before the transaction).
TEST_F(HotJournalTest, RecoveryNoticeCountsRestoredPages) {
  const std::string image = makeDatabase(path, 1024, 200, nullptr);
  const uint32_t pages = uint32_t(image.size() / 1024);
  ASSERT_GE(pages, 8u);
  JournalBuilder j{1024, pages - 2};
  for (uint32_t pg : {2u, 3u, pages - 1, pages, 4u}) j.add(pg, pageOf(image, 1024, pg));
  writeFileBytes(path + "-journal", j.bytes());
  LogCapture log;
  BtreeHandle h;
  ASSERT_EQ(h.open(path), KORVEX_OK);
  PageManager* pm = btreePager(h);
  ASSERT_EQ(pagerSharedLock(pm), KORVEX_OK);  // plays the journal back
  PageHandle* one = nullptr;
  ASSERT_EQ(pagerGet(pm, 1, &one, 0), KORVEX_OK);
  pagerRelease(one);
  EXPECT_EQ(pagerPageCount(pm), pages - 2);
  EXPECT_TRUE(log.contains("recovered 3 pages from ", KORVEX_NOTICE_RECOVER_ROLLBACK)) << log.all();
}

// Page 1 is read at the page size in force in the page manager; when that
// is not the file's, the B-tree switches both to the file's before it
// lays any geometry over the page (never 4096-byte cells in 512 bytes).
TEST_F(HotJournalTest, BtreeFollowsThePageSizeInForce) {
  Rows rows0;
  makeDatabase(path, 4096, 300, &rows0);
  BtreeHandle h;
  ASSERT_EQ(h.open(path), KORVEX_OK);
  ASSERT_EQ(btreeGetPageSize(h), 4096);
  uint32_t size = 512;
  ASSERT_EQ(pagerSetPageSize(btreePager(h), &size, -1), KORVEX_OK);
  ASSERT_EQ(size, 512u);
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(pagerPageSize(btreePager(h)), 4096);
  EXPECT_TRUE(scanTable(h, 2) == rows0);
  EXPECT_EQ(integrity(h, {2}), "ok");
  btreeCommit(h);
}

// A configured page size does not override the file's: reopening a
// 4096-byte-page database (with or without a hot journal) asking for
// 65536 reads it at 4096.
TEST_F(HotJournalTest, ConfiguredPageSizeYieldsToTheFile) {
  Rows rows0;
  const std::string image = makeDatabase(path, 4096, 120, &rows0);
  for (bool withJournal : {false, true}) {
    SCOPED_TRACE(withJournal);
    std::string changed = image;
    if (withJournal) {
      changed[4096 + 3000] ^= 0x11;
      JournalBuilder j{4096, uint32_t(image.size() / 4096)};
      j.add(2, pageOf(image, 4096, 2));
      writeFileBytes(path + "-journal", j.bytes());
    }
    writeFileBytes(path, changed);
    BtreeHandle h;
    ASSERT_EQ(h.open(path), KORVEX_OK);
    btreeSetPageSize(h, 65536, -1, false);
    ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    EXPECT_EQ(btreeGetPageSize(h), 4096);
    EXPECT_TRUE(scanTable(h, 2) == rows0);
    btreeCommit(h);
    h.close();
    EXPECT_EQ(readFileBytes(path), image);
  }
}

}  // namespace
