// The log as a connection sees it: the hook called after a statement that
// committed frames, automatic checkpoints, checkpoints by database name.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/connection_wal.h"
#include "base/result_codes.h"
#include "storage/pager.h"
#include "storage/wal.h"
#include "tests/support/test_platform.h"
#include "tests/unit/storage/btree_test_util.h"
#include "core/connection_lifecycle.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct ScratchFolder {
  std::string path = makeTempDirectory("korvex-wal-");
  ~ScratchFolder() { removeTree(path); }
} gScratch;

struct HookCall {
  std::string db;
  int frames;
};

class ConnectionWalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = gScratch.path + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    ASSERT_EQ(openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
    bt = c->databases[0].btree;
    uint32_t root = 0;
    ASSERT_EQ(btreeBeginTransaction(bt, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(bt, BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(btreeCommit(bt), KORVEX_OK);
    int mode = JournalWal;
    ASSERT_EQ(btreeSetJournalMode(bt, &mode), KORVEX_OK);
    ASSERT_EQ(mode, JournalWal);
  }
  void TearDown() override { closeConnection(c); }

  // A statement's worth of work that commits: rows of 900 bytes, so
  // about one page each.
  void commitRows(int64_t from, int64_t to) {
    ASSERT_EQ(btreeBeginTransaction(bt, 1), KORVEX_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(bt, 2, true), KORVEX_OK);
      for (int64_t k = from; k <= to; ++k) {
        std::string v = makeData(k, 900);
        ASSERT_EQ(cursorInsertRow(cur, k, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
      }
    }
    ASSERT_EQ(btreeCommit(bt), KORVEX_OK);
  }
  int64_t databaseFileSize() {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  }

  std::string path;
  Connection* c = nullptr;
  BtreeFile* bt = nullptr;
};

int recordingHook(void* arg, Connection*, const char* db, int frames) {
  auto* calls = static_cast<std::vector<HookCall>*>(arg);
  calls->push_back({db, frames});
  return calls->size() == 2 ? KORVEX_IOERR : KORVEX_OK;
}

TEST_F(ConnectionWalTest, TheHookHearsOfEachStatementThatCommittedFrames) {
  EXPECT_EQ(walAutocheckpoint(c), kWalDefaultAutocheckpoint);
  std::vector<HookCall> calls;
  setWalHook(c, recordingHook, &calls);
  EXPECT_EQ(walAutocheckpoint(c), 0);  // another hook is in force

  commitRows(1, 5);
  EXPECT_EQ(invokeWalHooks(c), KORVEX_OK);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].db, "main");
  const int first = calls[0].frames;
  EXPECT_GT(first, 0);
  // A statement that committed nothing is not reported.
  EXPECT_EQ(invokeWalHooks(c), KORVEX_OK);
  EXPECT_EQ(calls.size(), 1u);
  // The count is the log's size, and the hook's answer is the statement's.
  commitRows(6, 8);
  EXPECT_EQ(invokeWalHooks(c), KORVEX_IOERR);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_GT(calls[1].frames, first);

  EXPECT_EQ(setWalAutocheckpoint(c, 0), KORVEX_OK);
  EXPECT_EQ(c->walHook, nullptr);
  commitRows(9, 9);
  EXPECT_EQ(invokeWalHooks(c), KORVEX_OK);
  EXPECT_EQ(calls.size(), 2u);
}

TEST_F(ConnectionWalTest, AutomaticCheckpointsRunAtTheThreshold) {
  // Below the threshold the pages stay in the log.
  commitRows(1, 30);
  EXPECT_EQ(invokeWalHooks(c), KORVEX_OK);
  const int64_t small = databaseFileSize();
  ASSERT_EQ(setWalAutocheckpoint(c, 20), KORVEX_OK);
  EXPECT_EQ(walAutocheckpoint(c), 20);
  commitRows(31, 32);
  EXPECT_EQ(invokeWalHooks(c), KORVEX_OK);
  // The log reached 20 frames: its pages are in the database file now.
  EXPECT_GT(databaseFileSize(), small + 30 * 1024);
  int log = 0, done = 0;
  EXPECT_EQ(checkpointDatabase(c, "main", WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_GT(log, 30);
  EXPECT_EQ(done, log);
}

TEST_F(ConnectionWalTest, CheckpointsByName) {
  commitRows(1, 3);
  int log = 0, done = 0;
  EXPECT_EQ(checkpointDatabase(c, "nosuch", WalCheckpointPassive, &log, &done), KORVEX_ERROR);
  EXPECT_STREQ(errorMessage(c), "unknown database nosuch");
  EXPECT_EQ(log, -1);
  EXPECT_EQ(checkpointDatabase(c, "main", 4, &log, &done), KORVEX_MISUSE);
  // Every database: the temp database has no log, main reports its counts.
  EXPECT_EQ(checkpointDatabase(c, nullptr, WalCheckpointTruncate, &log, &done), KORVEX_OK);
  EXPECT_EQ(log, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(errorCode(c), KORVEX_OK);
  // A checkpoint needs the file free of transactions on this connection.
  ASSERT_EQ(btreeBeginTransaction(bt, 0), KORVEX_OK);
  EXPECT_EQ(checkpointDatabase(c, "MAIN", WalCheckpointPassive, &log, &done), KORVEX_LOCKED);
  btreeCommit(bt);
}

// Checkpointing one database by its slot checkpoints that one alone, also
// for the last slots (the target meaning "every database" is no slot).
TEST_F(ConnectionWalTest, ASlotNumberNamesThatDatabaseAlone) {
  constexpr int kSlots = 11;
  std::vector<DatabaseSlot> slots(kSlots);
  slots[0] = c->databases[0];
  slots[1] = c->databases[1];
  std::vector<std::string> paths(kSlots);
  for (int i = 2; i < kSlots; i++) {
    paths[i] = path + "-attached" + std::to_string(i);
    BtreeFile* tree = nullptr;
    BtreeOwner owner;
    connectionBtreeOwner(c, &owner);
    ASSERT_EQ(btreeOpen(c->vfs, paths[i].c_str(), &owner, &tree, 0,
                        OpenReadWrite | OpenCreate | OpenMainDb),
              KORVEX_OK);
    slots[i] = DatabaseSlot{"attached", tree, 3, nullptr};
    uint32_t root = 0;
    ASSERT_EQ(btreeBeginTransaction(tree, 1), KORVEX_OK);
    ASSERT_EQ(btreeCreateTree(tree, BTREE_INTKEY, &root), KORVEX_OK);
    ASSERT_EQ(btreeCommit(tree), KORVEX_OK);
    int mode = JournalWal;
    ASSERT_EQ(btreeSetJournalMode(tree, &mode), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(tree, 1), KORVEX_OK);
    {
      Cursor cur;
      ASSERT_EQ(cur.open(tree, 2, true), KORVEX_OK);
      for (int64_t k = 1; k <= 20; ++k) {
        std::string v = makeData(k, 900);
        ASSERT_EQ(cursorInsertRow(cur, k, v.data(), int(v.size()), 0, false, 0), KORVEX_OK);
      }
    }
    ASSERT_EQ(btreeCommit(tree), KORVEX_OK);
  }
  auto fileSize = [](const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? int64_t(st.st_size) : -1;
  };
  std::vector<int64_t> before(kSlots);
  for (int i = 2; i < kSlots; i++) before[i] = fileSize(paths[i]);
  DatabaseSlot* saved = c->databases;
  const int savedCount = c->databaseCount;
  c->databases = slots.data();
  c->databaseCount = kSlots;

  int log = 0, done = 0;
  EXPECT_EQ(checkpointDatabases(c, 10, WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_GT(log, 0);
  EXPECT_EQ(done, log);
  // Slot 10's pages went back into its file; no other file changed.
  for (int i = 2; i < kSlots; i++) {
    if (i == 10) {
      EXPECT_GT(fileSize(paths[i]), before[i] + 10 * 900);
    } else {
      EXPECT_EQ(fileSize(paths[i]), before[i]) << "slot " << i;
    }
  }
  // The target of every database reaches all of them.
  EXPECT_EQ(checkpointDatabases(c, kCheckpointAllDatabases, WalCheckpointPassive, nullptr, nullptr),
            KORVEX_OK);
  for (int i = 2; i < kSlots; i++) EXPECT_GT(fileSize(paths[i]), before[i] + 10 * 900) << i;

  c->databases = saved;
  c->databaseCount = savedCount;
  for (int i = 2; i < kSlots; i++) {
    EXPECT_EQ(btreeClose(slots[i].btree), KORVEX_OK);
    std::remove(paths[i].c_str());
  }
}

}  // namespace
