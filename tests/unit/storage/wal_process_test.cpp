// The log shared between processes (children started by name, each
// opening the file through the B-tree layer on its own; they signal through
// small files): readers keep stable snapshots
// while a writer commits and checkpoints, a write on a stale snapshot is
// refused, a checkpoint stops at a live reader's snapshot, and a writer
// killed at any moment loses no transaction it reported committed.
//
// KORVEX_WAL_KILL_ROUNDS sets how many writers are killed (default 6).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "tests/unit/storage/wal_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr int kRows = 40;

// Every row of generation g holds g in its first 8 bytes, then data that
// depends on the row and g: a reader can tell a whole snapshot from a mix.
std::string generationValue(int64_t k, uint64_t g) {
  std::string v(8, '\0');
  std::memcpy(v.data(), &g, 8);
  return v + makeData(k * 7919 + int64_t(g), 120);
}

// Begins a transaction, waiting out a busy lock.
int beginWaiting(BtreeFile* bt, int wrflag) {
  for (int i = 0; i < 20000; ++i) {
    int rc = btreeBeginTransaction(bt, wrflag);
    if ((rc & 0xff) != KORVEX_BUSY) return rc;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return KORVEX_BUSY;
}

// A reader that finds the log index header changing under it may hold the
// writer lock for a moment to rebuild it, so the writer waits out a busy
// lock too.
int writeGeneration(BtreeFile* bt, uint64_t g) {
  int rc = beginWaiting(bt, 1);
  if (rc != KORVEX_OK) return rc;
  {
    Cursor c;
    rc = c.open(bt, kTable, true);
    for (int64_t k = 1; rc == KORVEX_OK && k <= kRows; ++k) {
      std::string v = generationValue(k, g);
      rc = cursorInsertRow(c, k, v.data(), int(v.size()), 0, false, 0);
    }
  }
  if (rc == KORVEX_OK) rc = btreeCommit(bt);
  if (rc != KORVEX_OK) btreeRollback(bt, KORVEX_OK, false);
  return rc;
}

// The generation every row of the open transaction holds, or -1 for a
// mixed or damaged snapshot.
int64_t snapshotGeneration(BtreeFile* bt) {
  Rows rows = scanTable(bt, kTable);
  if (rows.size() != size_t(kRows)) return -1;
  uint64_t g = 0;
  std::memcpy(&g, rows.begin()->second.data(), 8);
  for (auto& [k, v] : rows) {
    if (v != generationValue(k, g)) return -1;
  }
  return int64_t(g);
}

constexpr int kGenerations = 400;

// Commits kGenerations generations into args[0], checkpointing against the
// readers' snapshots.
KORVEX_CHILD_MAIN(walWriter) {
  BtreeHandle h;
  if (h.open(args.at(0)) != KORVEX_OK) return 10;
  btreeSetPagerFlags(h, PagerSafetyNormal | PagerCacheSpill);
  for (uint64_t g = 1; g <= kGenerations; ++g) {
    if (writeGeneration(h, g) != KORVEX_OK) return 11;
    int log = 0, done = 0;
    int mode = g % 25 == 0 ? WalCheckpointRestart : WalCheckpointPassive;
    if (g % 5 == 0) {
      int rc = btreeCheckpoint(h, mode, &log, &done);
      if (rc != KORVEX_OK && rc != KORVEX_BUSY) return 12;
    }
  }
  return 0;
}

// Reads args[0] until the last generation, checking that each snapshot is
// whole, never older than the one before, and stands while the writer goes
// on. args[1] seeds the pauses.
KORVEX_CHILD_MAIN(walReader) {
  BtreeHandle h;
  if (h.open(args.at(0)) != KORVEX_OK) return 20;
  std::mt19937 rng(uint32_t(std::stoi(args.at(1))) * 31 + 7);
  int64_t last = 0;
  // A writer that failed never reaches the last generation: give up then.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (last < kGenerations) {
    if (std::chrono::steady_clock::now() > deadline) return 26;
    if (beginWaiting(h, 0) != KORVEX_OK) return 21;
    int64_t g = snapshotGeneration(h);
    if (g < 0) return 22;     // a torn snapshot
    if (g < last) return 23;  // a commit went missing
    std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 2000));
    if (snapshotGeneration(h) != g) return 24;
    if (btreeCommit(h) != KORVEX_OK) return 25;
    last = g;
  }
  return 0;
}

// Holds a snapshot of generation 0 of args[0], publishes args[1], waits for
// args[2], then checks the snapshot outlived three commits and two
// checkpoints and cannot write.
KORVEX_CHILD_MAIN(walStaleReader) {
  BtreeHandle r;
  if (r.open(args.at(0)) != KORVEX_OK) return 10;
  if (beginWaiting(r, 0) != KORVEX_OK || snapshotGeneration(r) != 0) return 11;
  publishFile(args.at(1), "");
  if (!waitForFile(args.at(2), 60000)) return 12;
  // Part of the snapshot now comes from a database file the checkpoints
  // wrote to.
  if (snapshotGeneration(r) != 0) return 13;
  if (btreeBeginTransaction(r, 1) != KORVEX_BUSY_SNAPSHOT) return 14;
  if (snapshotGeneration(r) != 0) return 15;
  btreeCommit(r);
  if (beginWaiting(r, 1) != KORVEX_OK || snapshotGeneration(r) != 3) return 16;
  btreeRollback(r, KORVEX_OK, false);
  return 0;
}

// Commits generations args[1], args[1]+1, ... into args[0] until killed,
// recording in args[2] each generation once its commit has returned.
KORVEX_CHILD_MAIN(walKilledWriter) {
  BtreeHandle h;
  if (h.open(args.at(0)) != KORVEX_OK) return 10;
  btreeSetCacheSize(h, 8);  // spills: frames of unfinished transactions
  std::ofstream acks(args.at(2), std::ios::binary | std::ios::trunc);
  for (uint64_t g = std::stoull(args.at(1));; ++g) {
    if (writeGeneration(h, g) != KORVEX_OK) return 12;
    // Acknowledged only once the commit has returned.
    acks.write(reinterpret_cast<const char*>(&g), sizeof g);
    acks.flush();
    if (!acks) return 13;
    int log = 0, done = 0;
    if (g % 7 == 0) {
      btreeCheckpoint(h, g % 21 == 0 ? WalCheckpointTruncate : WalCheckpointPassive, &log, &done);
    }
  }
}

class WalProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BtreeHandle h;
    ASSERT_EQ(createWalDatabase(h, path), KORVEX_OK);
    ASSERT_EQ(writeGeneration(h, 0), KORVEX_OK);
  }
  ScratchDir dir;
  std::string path = dir.file("x.db");
};

TEST_F(WalProcessTest, ReadersKeepStableSnapshotsWhileAWriterCommitsAndCheckpoints) {
  constexpr int kReaders = 3;
  ChildProcess writer = startChild("walWriter", {path});
  std::vector<ChildProcess> readers;
  for (int r = 0; r < kReaders; ++r) readers.push_back(startChild("walReader", {path, std::to_string(r)}));
  EXPECT_EQ(waitChild(writer), 0);
  for (ChildProcess& p : readers) EXPECT_EQ(waitChild(p), 0);
  BtreeHandle h;
  ASSERT_EQ(h.open(path), KORVEX_OK);
  ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
  EXPECT_EQ(snapshotGeneration(h), kGenerations);
  btreeCommit(h);
  EXPECT_EQ(integrity(h, {kTable}), "ok");
}

TEST_F(WalProcessTest, AStaleSnapshotCannotWriteAndCheckpointsStopAtIt) {
  BtreeHandle h;
  ASSERT_EQ(h.open(path), KORVEX_OK);
  ASSERT_EQ(writeGeneration(h, 0), KORVEX_OK);  // the reader's snapshot ends in the log
  const int snapshotEnd = int((readFileBytes(path + "-wal").size() - 32) / (1024 + 24));
  ASSERT_GT(snapshotEnd, 0);
  int done = 0;
  const std::string ready = dir.file("ready"), go = dir.file("go");
  ChildProcess reader = startChild("walStaleReader", {path, ready, go});
  ASSERT_TRUE(waitForFile(ready, 60000));
  for (uint64_t g = 1; g <= 3; ++g) ASSERT_EQ(writeGeneration(h, g), KORVEX_OK);
  int log = 0;
  EXPECT_EQ(btreeCheckpoint(h, WalCheckpointFull, &log, &done), KORVEX_BUSY);
  EXPECT_GT(log, snapshotEnd);
  EXPECT_EQ(done, snapshotEnd);  // nothing past the reader's snapshot
  EXPECT_EQ(btreeCheckpoint(h, WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, snapshotEnd);
  writeFileBytes(go, "");
  EXPECT_EQ(waitChild(reader), 0);
  EXPECT_EQ(btreeCheckpoint(h, WalCheckpointFull, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, log);
}

TEST_F(WalProcessTest, AWriterKilledAtAnyMomentLosesNoCommittedTransaction) {
  int rounds = 6;
  if (const char* e = std::getenv("KORVEX_WAL_KILL_ROUNDS")) rounds = std::max(1, std::atoi(e));
  std::mt19937 rng(20240611);
  uint64_t committed = 0;  // generations acknowledged so far
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const std::string acks = dir.file("acks" + std::to_string(round));
    ChildProcess writer =
        startChild("walKilledWriter", {path, std::to_string(committed + 1), acks});
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    ASSERT_TRUE(killChild(writer));
    EXPECT_EQ(waitChild(writer), -1);  // it did not end by itself
    // Whole acknowledgements only: the last one may have been cut.
    std::string bytes = readFileBytes(acks);
    for (size_t at = 0; at + sizeof(uint64_t) <= bytes.size(); at += sizeof(uint64_t)) {
      std::memcpy(&committed, bytes.data() + at, sizeof committed);
    }
    // A fresh connection finds the dead writer's log and recovers it.
    BtreeHandle h;
    ASSERT_EQ(h.open(path), KORVEX_OK);
    ASSERT_EQ(btreeBeginTransaction(h, 0), KORVEX_OK);
    int64_t found = snapshotGeneration(h);
    btreeCommit(h);
    // The transaction under way at the kill may or may not have made it.
    EXPECT_TRUE(found == int64_t(committed) || found == int64_t(committed) + 1)
        << "found generation " << found << " after " << committed << " acknowledged";
    EXPECT_EQ(integrity(h, {kTable}), "ok");
    if (found > int64_t(committed)) committed = uint64_t(found);
    if (HasFailure()) return;
  }
}

}  // namespace
