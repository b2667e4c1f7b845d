// Rebuilding the index from a log written by hand (by the tests' own
// writer, so the frame format and checksums are checked from outside): the
// snapshot ends at the last valid commit frame, a damaged header empties
// the log, an unknown version refuses to open.

#include <gtest/gtest.h>

#include <functional>

#include "tests/unit/storage/wal_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr uint32_t kPageSize = 1024;

struct RecoveryCase {
  const char* name;
  std::function<void(LogWriter&)> build;
  std::vector<uint32_t> expected;  // page versions after recovery
};

class WalRecoveryTest : public ::testing::TestWithParam<RecoveryCase> {
 protected:
  // The database file: four pages of version 1, in rollback mode.
  void makeDatabase(uint32_t pageSize = kPageSize) {
    PageManager* pm = openPager(path);
    ASSERT_NE(pm, nullptr);
    uint32_t size = pageSize;
    ASSERT_EQ(pagerSetPageSize(pm, &size, -1), KORVEX_OK);
    Image image;
    for (uint32_t p = 1; p <= 4; ++p) image.set(p, 1);
    ASSERT_EQ(commitImage(pm, image), KORVEX_OK);
    pagerClose(pm);
  }
  PageManager* openLogged(int* rc, uint32_t pageSize = kPageSize) {
    PageManager* pm = openPager(path);
    uint32_t size = pageSize;
    pagerSetPageSize(pm, &size, -1);
    *rc = pagerSharedLock(pm);
    return pm;
  }

  ScratchDir dir;
  std::string path = dir.file("r.db");
};

TEST_P(WalRecoveryTest, RecoversUpToTheLastValidCommit) {
  makeDatabase();
  LogWriter log;
  log.pageSize = kPageSize;
  log.header();
  GetParam().build(log);
  writeFileBytes(path + "-wal", log.bytes);

  LogCapture logs;
  int rc = KORVEX_OK;
  PageManager* pm = openLogged(&rc);
  ASSERT_EQ(rc, KORVEX_OK);
  EXPECT_TRUE(pagerUsesWal(pm));
  Image expected;
  for (uint32_t p = 0; p < GetParam().expected.size(); ++p) expected.set(p + 1, GetParam().expected[p]);
  EXPECT_EQ(compareImage(pm, expected), "");
  bool recoveredFrames = expected.versions != std::vector<uint32_t>{1, 1, 1, 1};
  EXPECT_EQ(logs.contains("recovered", KORVEX_NOTICE_RECOVER_WAL), recoveredFrames) << logs.all();
  // The log names the file as the pager does: by its full path name.
  if (recoveredFrames) {
    EXPECT_TRUE(logs.contains(std::string("frames from WAL file ") + pagerWalName(pm)))
        << logs.all();
  }

  // What recovery rebuilt is a sound base for new commits.
  WriteTxn t(pm);
  ASSERT_EQ(t.begin(), KORVEX_OK);
  ASSERT_EQ(writePage(pm, 3, 9), KORVEX_OK);
  ASSERT_EQ(t.commit(), KORVEX_OK);
  t.finish();
  expected.set(3, 9);
  EXPECT_EQ(compareImage(pm, expected), "");
  pagerClose(pm);
  PageManager* again = openPager(path);
  EXPECT_EQ(compareImage(again, expected), "");
  pagerClose(again);
}

const RecoveryCase kCases[] = {
    {"TwoCommits",
     [](LogWriter& l) {
       l.frame(2, 2, 0);
       l.frame(3, 2, 4);
       l.frame(2, 3, 4);
     },
     {1, 3, 2, 1}},
    {"UncommittedTail",
     [](LogWriter& l) {
       l.frame(2, 2, 0);
       l.frame(3, 2, 4);
       l.frame(2, 3, 0);
       l.frame(4, 3, 0);
     },
     {1, 2, 2, 1}},
    {"BadHeaderChecksum",
     [](LogWriter& l) {
       l.frame(2, 2, 4);
       l.bytes[27] ^= 1;
     },
     {1, 1, 1, 1}},
    {"UnknownMagic",
     [](LogWriter& l) {
       l.magic = 0x377F0684;
       l.header();
       l.frame(2, 2, 4);
     },
     {1, 1, 1, 1}},
    {"SaltBreak",
     [](LogWriter& l) {
       l.frame(2, 2, 4);
       l.salt2 ^= 0x100;  // frames of an older generation of the log
       l.frame(3, 3, 4);
     },
     {1, 2, 1, 1}},
    {"DamagedFrame",
     [](LogWriter& l) {
       l.frame(2, 2, 4);
       l.frame(3, 3, 4);
       l.frame(4, 3, 4);
       l.bytes[32 + (24 + kPageSize) + 24 + 100] ^= 0x40;  // the second frame's page
     },
     {1, 2, 1, 1}},
    {"PageNumberZero",
     [](LogWriter& l) {
       l.frame(2, 2, 4);
       l.frame(0, 3, 4);
       l.frame(3, 3, 4);
     },
     {1, 2, 1, 1}},
    {"BigEndianChecksums",
     [](LogWriter& l) {
       l.magic = 0x377F0683;
       l.header();
       l.frame(2, 2, 0);
       l.frame(4, 2, 4);
     },
     {1, 2, 1, 2}},
    {"CommitGrowsTheDatabase",
     [](LogWriter& l) { l.frame(6, 2, 6); },
     {1, 1, 1, 1, 0, 2}},
    {"CommitShrinksTheDatabase",
     [](LogWriter& l) { l.frame(2, 2, 2); },
     {1, 2}},
    {"PartialLastFrame",
     [](LogWriter& l) {
       l.frame(2, 2, 4);
       l.frame(3, 3, 4);
       l.bytes.resize(l.bytes.size() - 1);
     },
     {1, 2, 1, 1}},
};

INSTANTIATE_TEST_SUITE_P(Logs, WalRecoveryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RecoveryCase>& i) {
                           return std::string(i.param.name);
                         });

using WalRecoveryFixture = WalRecoveryTest;

TEST_F(WalRecoveryFixture, AnUnknownLogVersionRefusesToOpen) {
  makeDatabase();
  LogWriter log;
  log.version = 3007001;
  log.header();
  log.frame(2, 2, 4);
  writeFileBytes(path + "-wal", log.bytes);
  LogCapture logs;
  int rc = KORVEX_OK;
  PageManager* pm = openLogged(&rc);
  EXPECT_EQ(rc, KORVEX_CANTOPEN);
  EXPECT_TRUE(logs.contains("cannot open file at line", KORVEX_CANTOPEN)) << logs.all();
  pagerClose(pm);
  // Nothing was changed: the log is still there for a build that knows it.
  EXPECT_EQ(readFileBytes(path + "-wal"), log.bytes);
}

TEST_F(WalRecoveryFixture, PageSize65536IsStoredAsOne) {
  constexpr uint32_t kBig = 65536;
  makeDatabase(kBig);
  LogWriter log;
  log.pageSize = kBig;
  log.header();
  log.frame(2, 2, 4);
  writeFileBytes(path + "-wal", log.bytes);
  int rc = KORVEX_OK;
  PageManager* pm = openLogged(&rc, kBig);
  ASSERT_EQ(rc, KORVEX_OK);
  Image expected;
  expected.versions = {1, 2, 1, 1};
  EXPECT_EQ(compareImage(pm, expected), "");
  // The index header as another process sees it in "-shm".
  std::string shm = readFileBytes(path + "-shm");
  ASSERT_GE(shm.size(), 136u);
  uint16_t stored = 0;
  std::memcpy(&stored, shm.data() + 14, 2);
  EXPECT_EQ(stored, 1);
  uint32_t lastFrame = 0;
  std::memcpy(&lastFrame, shm.data() + 16, 4);
  EXPECT_EQ(lastFrame, 1u);
  EXPECT_EQ(shm.substr(0, 48), shm.substr(48, 48));
  pagerClose(pm);
}

}  // namespace
