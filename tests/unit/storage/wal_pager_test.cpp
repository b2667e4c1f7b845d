// The log under the page manager: large transactions across hash blocks,
// the newest version of a page within a snapshot, spills, savepoints and
// rollback, checkpoints in every mode against readers, restarting the log,
// the size limit, and the read marks of live readers.
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/pager_internal.h"
#include "storage/wal_format.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/storage/wal_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Holds a read transaction open (page 1 referenced) on its own manager.
struct Reader {
  PageManager* pm = nullptr;
  PageHandle* keeper = nullptr;
  int begin() {
    int rc = pagerSharedLock(pm);
    if (rc == KORVEX_OK) rc = pagerGet(pm, 1, &keeper, 0);
    return rc;
  }
  void end() {
    pagerRelease(keeper);
    keeper = nullptr;
  }
};

// The database file's own bytes against an image (what a checkpoint wrote).
std::string fileDiff(const std::string& path, int pageSize, const Image& image) {
  std::string bytes = readFileBytes(path);
  if (bytes.size() < size_t(pageSize) * image.pages()) return "file too short";
  for (uint32_t p = 1; p <= image.pages(); ++p) {
    for (int i = 0; i < pageSize; ++i) {
      if (managerOwnedByte(p, i)) continue;
      if (uint8_t(bytes[size_t(p - 1) * pageSize + i]) != patternByte(p, image.versions[p - 1], i)) {
        return "page " + std::to_string(p) + " differs in the file";
      }
    }
  }
  return "";
}

int64_t fileSize(const std::string& path) {
  std::error_code e;
  auto n = std::filesystem::file_size(path, e);
  return e ? -1 : int64_t(n);
}

int commitPages(PageManager* pm, uint32_t from, uint32_t to, uint32_t step, uint32_t version,
                Image* image) {
  WriteTxn t(pm);
  int rc = t.begin();
  for (uint32_t p = from; rc == KORVEX_OK && p <= to; p += step) {
    rc = writePage(pm, p, version);
    if (rc == KORVEX_OK) image->set(p, version);
  }
  if (rc == KORVEX_OK) rc = t.commit();
  if (rc != KORVEX_OK) t.rollback();
  return rc;
}

class WalPagerTest : public ::testing::Test {
 protected:
  PageManager* open(uint32_t pageSize = 1024) {
    PageManager* pm = openPager(path);
    EXPECT_NE(pm, nullptr);
    uint32_t size = pageSize;
    EXPECT_EQ(pagerSetPageSize(pm, &size, -1), KORVEX_OK);
    if (fileSize(path) <= 0) {
      // A database in log mode always has its first page in the file.
      Image one;
      one.set(1, 1);
      EXPECT_EQ(commitImage(pm, one), KORVEX_OK);
    }
    EXPECT_EQ(enterWal(pm), KORVEX_OK);
    pagers.push_back(pm);
    return pm;
  }
  void TearDown() override {
    for (PageManager* pm : pagers) pagerClose(pm);
  }
  // Recovers a copy of the database and its log, as a crash would leave
  // them, and compares it with the image.
  std::string recoveredCopy(const Image& image) {
    std::string copy = dir.file("copy.db");
    writeFileBytes(copy, readFileBytes(path));
    writeFileBytes(copy + "-wal", readFileBytes(path + "-wal"));
    PageManager* recovered = openPager(copy);
    std::string diff = compareImage(recovered, image);
    pagerClose(recovered);
    return diff;
  }
  int checkpoint(PageManager* pm, int mode, int* log, int* done) {
    return pagerCheckpoint(pm, mode, log, done);
  }

  ScratchDir dir;
  std::string path = dir.file("p.db");
  std::vector<PageManager*> pagers;
};

TEST_F(WalPagerTest, TenThousandPagesInOneTransactionCrossHashBlocks) {
  PageManager* w = open(512);
  Image image;
  // The cache holds far fewer pages: most leave as uncommitted frames.
  ASSERT_EQ(commitPages(w, 1, 10000, 1, 1, &image), KORVEX_OK);
  EXPECT_GT(fileSize(path + "-wal"), int64_t(10000) * (512 + 24));
  EXPECT_EQ(compareImage(w, image), "");
  Reader old{open(512)};
  ASSERT_EQ(old.begin(), KORVEX_OK);
  // A second transaction rewrites pages across all three blocks.
  Image before = image;
  ASSERT_EQ(commitPages(w, 3, 10000, 7, 2, &image), KORVEX_OK);
  ASSERT_EQ(commitPages(w, 5, 10000, 1000, 3, &image), KORVEX_OK);
  EXPECT_EQ(compareImage(w, image), "");
  // The older snapshot still finds the older frames of those pages.
  EXPECT_EQ(compareImage(old.pm, before), "");
  old.end();
  EXPECT_EQ(compareImage(old.pm, image), "");
  int log = 0, done = 0;
  ASSERT_EQ(checkpoint(w, WalCheckpointFull, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, log);
  EXPECT_EQ(fileDiff(path, 512, image), "");
}

TEST_F(WalPagerTest, SpillsSavepointsAndRollbackLeaveOnlyWhatWasCommitted) {
  PageManager* w = open();
  Image image;
  ASSERT_EQ(commitPages(w, 1, 50, 1, 1, &image), KORVEX_OK);
  pagerSetCacheSize(w, 10);
  {
    WriteTxn t(w);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    for (uint32_t p = 1; p <= 30; ++p) ASSERT_EQ(writePage(w, p, 2), KORVEX_OK);
    ASSERT_EQ(pagerOpenSavepoint(w, 1), KORVEX_OK);
    for (uint32_t p = 20; p <= 60; ++p) ASSERT_EQ(writePage(w, p, 3), KORVEX_OK);
    ASSERT_EQ(pagerSavepoint(w, SavepointRollback, 0), KORVEX_OK);
    for (uint32_t p = 40; p <= 45; ++p) ASSERT_EQ(writePage(w, p, 4), KORVEX_OK);
    ASSERT_EQ(t.commit(), KORVEX_OK);
  }
  for (uint32_t p = 1; p <= 30; ++p) image.set(p, 2);
  for (uint32_t p = 40; p <= 45; ++p) image.set(p, 4);
  EXPECT_EQ(compareImage(w, image), "");
  {
    // A whole transaction undone after spilling.
    WriteTxn t(w);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    for (uint32_t p = 1; p <= 70; ++p) ASSERT_EQ(writePage(w, p, 5), KORVEX_OK);
    ASSERT_EQ(t.rollback(), KORVEX_OK);
  }
  EXPECT_EQ(compareImage(w, image), "");
  ASSERT_EQ(commitPages(w, 7, 7, 1, 6, &image), KORVEX_OK);
  PageManager* other = open();
  EXPECT_EQ(compareImage(other, image), "");
  EXPECT_EQ(recoveredCopy(image), "");
}

// A spill whose frame reached the log but whose index entry could not be
// made (no memory for the next hash block), undone by a savepoint rollback
// as a failed statement is: the frames of the later commit must still
// chain their checksums from the last frame the log kept, or recovery
// from the log stops short of a commit reported durable.
TEST_F(WalPagerTest, AFailedSpillLeavesTheChecksumChainWhole) {
  PageManager* w = open();
  Image image;
  // Fills the first hash block exactly: the next frame needs a new block.
  ASSERT_EQ(commitPages(w, 1, kWalFirstBlockFrames, 1, 1, &image), KORVEX_OK);
  const int64_t frameBytes = 1024 + 24;
  ASSERT_EQ(fileSize(path + "-wal"), 32 + frameBytes * kWalFirstBlockFrames);
  {
    WriteTxn t(w);
    ASSERT_EQ(t.begin(), KORVEX_OK);
    ASSERT_EQ(pagerOpenSavepoint(w, 1), KORVEX_OK);
    ASSERT_EQ(writePage(w, 2, 2), KORVEX_OK);
    PageHandle* page = pagerLookup(w, 2);
    ASSERT_NE(page, nullptr);
    armAllocationFault(1, false);
    const int rc = pagerSpill(w, page);
    disarmAllocationFault();
    pagerRelease(page);
    ASSERT_EQ(rc, KORVEX_NOMEM);
    ASSERT_EQ(fileSize(path + "-wal"), 32 + frameBytes * (kWalFirstBlockFrames + 1))
        << "the failure came before the frame was written";
    ASSERT_EQ(pagerSavepoint(w, SavepointRollback, 0), KORVEX_OK);
    ASSERT_EQ(pagerSavepoint(w, SavepointRelease, 0), KORVEX_OK);
    for (uint32_t p = 3; p <= 5; ++p) ASSERT_EQ(writePage(w, p, 3), KORVEX_OK);
    ASSERT_EQ(t.commit(), KORVEX_OK);
  }
  for (uint32_t p = 3; p <= 5; ++p) image.set(p, 3);
  EXPECT_EQ(compareImage(w, image), "");
  EXPECT_EQ(recoveredCopy(image), "") << "recovery lost the last commit";
}

// The "-shm" index is shared with other processes and not checksummed
// beyond its header. A hash slot of an older block that names an entry
// beyond the block's page numbers must be taken for corruption: read as a
// page number, it lands in the hash slots (or past the block), and a match
// there would hand out another page's frame.
TEST_F(WalPagerTest, AHashSlotBeyondItsBlockIsCorruption) {
  PageManager* w = open();
  Image image;
  // Three hash blocks, so that frame numbers of the first block's range
  // and well beyond it are all within the snapshot.
  ASSERT_EQ(commitPages(w, 1, 8300, 1, 1, &image), KORVEX_OK);
  const uint32_t pgno = 100;
  std::string shm = readFileBytes(path + "-shm");
  ASSERT_GE(shm.size(), size_t(3 * kWalBlockBytes));
  auto slotAt = [&](uint32_t slot) -> uint16_t {
    uint16_t v;
    std::memcpy(&v, shm.data() + kWalBlockBytes / 2 + 2 * slot, 2);
    return v;
  };
  // A fake entry 8000 of block 0 whose "page number" (in the hash slots)
  // says pgno, appended to the end of pgno's probe chain.
  const uint32_t fake = 8000;
  const size_t numberAt = kWalHeaderAreaBytes + 4 * size_t(fake - 1);
  ASSERT_LT(numberAt + 4, size_t(kWalBlockBytes));
  uint32_t slot = walHashSlot(pgno);
  while (slotAt(slot) != 0) slot = walNextHashSlot(slot);
  const size_t slotByte = kWalBlockBytes / 2 + 2 * size_t(slot);
  ASSERT_TRUE(slotByte + 2 <= numberAt || slotByte >= numberAt + 4);
  std::string patched = shm;
  std::memcpy(patched.data() + numberAt, &pgno, 4);
  const uint16_t fake16 = uint16_t(fake);
  std::memcpy(patched.data() + slotByte, &fake16, 2);
  {
    std::FILE* f = std::fopen((path + "-shm").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(patched.data(), 1, kWalBlockBytes, f), size_t(kWalBlockBytes));
    std::fclose(f);
  }
  PageManager* r = open();
  ASSERT_EQ(pagerSharedLock(r), KORVEX_OK);
  PageHandle* page = nullptr;
  const int rc = pagerGet(r, pgno, &page, 0);
  if (rc == KORVEX_OK) {
    EXPECT_EQ(patternByte(pgno, 1, 0), static_cast<uint8_t*>(pagerPageData(page))[0])
        << "another page's frame was handed out";
    pagerRelease(page);
  }
  EXPECT_EQ(rc, KORVEX_CORRUPT);
}

TEST_F(WalPagerTest, CheckpointsStopAtTheOldestLiveReader) {
  PageManager* w = open();
  Image image;
  ASSERT_EQ(commitPages(w, 1, 4, 1, 1, &image), KORVEX_OK);  // frames 1..4
  Reader r{open()};
  ASSERT_EQ(r.begin(), KORVEX_OK);
  Image snapshot = image;
  ASSERT_EQ(commitPages(w, 2, 3, 1, 2, &image), KORVEX_OK);  // frames 5, 6
  int log = 0, done = 0;
  EXPECT_EQ(checkpoint(w, WalCheckpointFull, &log, &done), KORVEX_BUSY);
  EXPECT_EQ(log, 6);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(fileDiff(path, 1024, snapshot), "");
  EXPECT_EQ(checkpoint(w, WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, 4);
  EXPECT_EQ(compareImage(r.pm, snapshot), "");
  r.end();
  EXPECT_EQ(checkpoint(w, WalCheckpointFull, &log, &done), KORVEX_OK);
  EXPECT_EQ(log, 6);
  EXPECT_EQ(done, 6);
  EXPECT_EQ(fileDiff(path, 1024, image), "");
  // Truncate with no reader: the log file goes down to nothing.
  EXPECT_EQ(checkpoint(w, WalCheckpointTruncate, &log, &done), KORVEX_OK);
  EXPECT_EQ(log, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(fileSize(path + "-wal"), 0);
  ASSERT_EQ(commitPages(w, 4, 4, 1, 3, &image), KORVEX_OK);
  EXPECT_EQ(compareImage(r.pm, image), "");
}

TEST_F(WalPagerTest, RestartWaitsForReadersThroughTheBusyHandler) {
  PageManager* w = open();
  Image image;
  ASSERT_EQ(commitPages(w, 1, 3, 1, 1, &image), KORVEX_OK);
  Reader r{open()};
  ASSERT_EQ(r.begin(), KORVEX_OK);
  int log = 0, done = 0;
  // Everything can be copied, but the reader still uses the log.
  EXPECT_EQ(checkpoint(w, WalCheckpointRestart, &log, &done), KORVEX_BUSY);
  EXPECT_EQ(done, log);
  struct Wait {
    Reader* reader;
    int calls = 0;
  } wait{&r};
  pagerSetBusyHandler(
      w,
      [](void* arg) {
        auto* x = static_cast<Wait*>(arg);
        if (++x->calls == 2) x->reader->end();  // the reader finishes meanwhile
        return 1;
      },
      &wait);
  EXPECT_EQ(checkpoint(w, WalCheckpointRestart, &log, &done), KORVEX_OK);
  EXPECT_EQ(wait.calls, 2);
  pagerSetBusyHandler(w, nullptr, nullptr);

  // The next writer starts the log over.
  std::string before = readFileBytes(path + "-wal");
  ASSERT_EQ(commitPages(w, 2, 2, 1, 2, &image), KORVEX_OK);
  std::string after = readFileBytes(path + "-wal");
  EXPECT_EQ(getBig32(after, 12), getBig32(before, 12) + 1);  // checkpoint sequence
  EXPECT_EQ(getBig32(after, 16), getBig32(before, 16) + 1);  // salt-1
  EXPECT_NE(getBig32(after, 20), getBig32(before, 20));      // salt-2
  // Its first frames overwrite the old ones, carrying the new salts.
  EXPECT_EQ(after.substr(32 + 8, 8), after.substr(16, 8));
  EXPECT_EQ(after.size(), before.size());
  EXPECT_EQ(compareImage(r.pm, image), "");
  pagerClose(w);
  pagers.erase(pagers.begin());
  PageManager* reopened = openPager(path);
  EXPECT_EQ(compareImage(reopened, image), "");
  pagerClose(reopened);
}

TEST_F(WalPagerTest, ASizeLimitTrimsTheLogWhenItRestarts) {
  for (int64_t limit : {int64_t(-1), int64_t(0), int64_t(20000)}) {
    SCOPED_TRACE(limit);
    std::filesystem::remove(path);
    PageManager* w = open();
    Image image;
    ASSERT_EQ(commitPages(w, 1, 60, 1, 1, &image), KORVEX_OK);
    const int64_t big = fileSize(path + "-wal");
    int log = 0, done = 0;
    ASSERT_EQ(checkpoint(w, WalCheckpointFull, &log, &done), KORVEX_OK);
    pagerSetJournalSizeLimit(w, limit);
    ASSERT_EQ(commitPages(w, 2, 3, 1, 2, &image), KORVEX_OK);  // two frames restart the log
    const int64_t used = 32 + 2 * (1024 + 24);
    const int64_t expected = limit < 0 ? big : std::max(used, limit);
    EXPECT_EQ(fileSize(path + "-wal"), expected);
    EXPECT_EQ(compareImage(w, image), "");
    pagerClose(w);
    pagers.clear();
  }
}

TEST_F(WalPagerTest, ACheckpointNeverResetsTheMarkOfALiveReader) {
  PageManager* w = open();
  Image image;
  ASSERT_EQ(commitPages(w, 1, 4, 1, 1, &image), KORVEX_OK);
  // r0 takes mark 1; r, arriving after the next commit, mark 2.
  Reader r0{open()};
  ASSERT_EQ(r0.begin(), KORVEX_OK);
  ASSERT_EQ(commitPages(w, 2, 2, 1, 2, &image), KORVEX_OK);
  Reader r{open()};
  ASSERT_EQ(r.begin(), KORVEX_OK);
  Image snapshot = image;
  r0.end();  // mark 1 now lies below the log's end and nobody holds it
  ASSERT_EQ(commitPages(w, 2, 4, 1, 3, &image), KORVEX_OK);
  int log = 0, done = 0;
  ASSERT_EQ(checkpoint(w, WalCheckpointPassive, &log, &done), KORVEX_OK);
  // Mark 1 was moved up; mark 2 is held, so the copy stops at it.
  EXPECT_EQ(done, 5);
  EXPECT_EQ(log, 8);
  EXPECT_EQ(fileDiff(path, 1024, snapshot), "");
  ASSERT_EQ(commitPages(w, 3, 3, 1, 4, &image), KORVEX_OK);
  ASSERT_EQ(checkpoint(w, WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, 5);
  EXPECT_EQ(compareImage(r.pm, snapshot), "");
  r.end();
  ASSERT_EQ(checkpoint(w, WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, log);
  EXPECT_EQ(fileDiff(path, 1024, image), "");
}

TEST_F(WalPagerTest, ReadersWaitForARecoveryInProgress) {
  PageManager* w = open();
  Image image;
  ASSERT_EQ(commitPages(w, 1, 3, 1, 2, &image), KORVEX_OK);
  // Another connection of the process that is rebuilding the index: it
  // holds the writer and recovery slots and the header is not valid yet.
  TestFile other;
  ASSERT_EQ(other.open(path, OpenReadWrite | OpenMainDb), KORVEX_OK);
  volatile void* block = nullptr;
  ASSERT_EQ(osShmMap(other.file(), 0, 32768, false, &block), KORVEX_OK);
  ASSERT_NE(block, nullptr);
  ASSERT_EQ(osShmLock(other.file(), 0, 1, ShmLock | ShmExclusive), KORVEX_OK);
  ASSERT_EQ(osShmLock(other.file(), 2, 1, ShmLock | ShmExclusive), KORVEX_OK);
  std::memset(const_cast<void*>(block), 0, 96);
  Reader r{openPager(path)};
  EXPECT_EQ(r.begin(), KORVEX_BUSY_RECOVERY);
  osShmLock(other.file(), 0, 1, ShmUnlock | ShmExclusive);
  osShmLock(other.file(), 2, 1, ShmUnlock | ShmExclusive);
  // Once nobody is at it, the next reader rebuilds the index itself.
  ASSERT_EQ(r.begin(), KORVEX_OK);
  r.end();
  EXPECT_EQ(compareImage(r.pm, image), "");
  EXPECT_EQ(compareImage(w, image), "");
  osShmUnmap(other.file(), false);
  pagerClose(r.pm);
}

}  // namespace
