// The log shared between processes (fork; every child opens the file
// through the B-tree layer on its own): readers keep stable snapshots
// while a writer commits and checkpoints, a write on a stale snapshot is
// refused, a checkpoint stops at a live reader's snapshot, and a writer
// killed at any moment loses no transaction it reported committed.
//
// KORVEX_WAL_KILL_ROUNDS sets how many writers are killed (default 6).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

int writeGeneration(BtreeFile* bt, uint64_t g) {
  int rc = btreeBeginTransaction(bt, 1);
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

// Begins a transaction, waiting out a busy lock.
int beginWaiting(BtreeFile* bt, int wrflag) {
  for (int i = 0; i < 20000; ++i) {
    int rc = btreeBeginTransaction(bt, wrflag);
    if ((rc & 0xff) != KORVEX_BUSY) return rc;
    usleep(100);
  }
  return KORVEX_BUSY;
}

pid_t spawn(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() & 0xff);
  return pid;
}

int exitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void send(char c) { EXPECT_EQ(write(fd[1], &c, 1), 1); }
  char receive() {
    char c = 0;
    return read(fd[0], &c, 1) == 1 ? c : 0;
  }
};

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
  constexpr int kGenerations = 400;
  constexpr int kReaders = 3;
  pid_t writer = spawn([&] {
    BtreeHandle h;
    if (h.open(path) != KORVEX_OK) return 10;
    btreeSetPagerFlags(h, PagerSafetyNormal | PagerCacheSpill);
    for (uint64_t g = 1; g <= kGenerations; ++g) {
      if (writeGeneration(h, g) != KORVEX_OK) return 11;
      int log = 0, done = 0;
      // Checkpoints run against the readers' snapshots.
      int mode = g % 25 == 0 ? WalCheckpointRestart : WalCheckpointPassive;
      if (g % 5 == 0) {
        int rc = btreeCheckpoint(h, mode, &log, &done);
        if (rc != KORVEX_OK && rc != KORVEX_BUSY) return 12;
      }
    }
    return 0;
  });
  std::vector<pid_t> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.push_back(spawn([&, r] {
      BtreeHandle h;
      if (h.open(path) != KORVEX_OK) return 20;
      std::mt19937 rng(uint32_t(r) * 31 + 7);
      int64_t last = 0;
      while (last < kGenerations) {
        if (beginWaiting(h, 0) != KORVEX_OK) return 21;
        int64_t g = snapshotGeneration(h);
        if (g < 0) return 22;     // a torn snapshot
        if (g < last) return 23;  // a commit went missing
        // The snapshot stands while the writer goes on.
        usleep(200 + rng() % 2000);
        if (snapshotGeneration(h) != g) return 24;
        if (btreeCommit(h) != KORVEX_OK) return 25;
        last = g;
      }
      return 0;
    }));
  }
  EXPECT_EQ(exitStatus(writer), 0);
  for (pid_t p : readers) EXPECT_EQ(exitStatus(p), 0);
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
  Pipe ready, go;
  pid_t reader = spawn([&] {
    BtreeHandle r;
    if (r.open(path) != KORVEX_OK) return 10;
    if (beginWaiting(r, 0) != KORVEX_OK || snapshotGeneration(r) != 0) return 11;
    ready.send('r');
    if (go.receive() != 'c') return 12;
    // Three commits and two checkpoints later: the same snapshot, though
    // part of it comes from a database file the checkpoints wrote to.
    if (snapshotGeneration(r) != 0) return 13;
    if (btreeBeginTransaction(r, 1) != KORVEX_BUSY_SNAPSHOT) return 14;
    if (snapshotGeneration(r) != 0) return 15;
    btreeCommit(r);
    if (beginWaiting(r, 1) != KORVEX_OK || snapshotGeneration(r) != 3) return 16;
    btreeRollback(r, KORVEX_OK, false);
    return 0;
  });
  ASSERT_EQ(ready.receive(), 'r');
  for (uint64_t g = 1; g <= 3; ++g) ASSERT_EQ(writeGeneration(h, g), KORVEX_OK);
  int log = 0;
  EXPECT_EQ(btreeCheckpoint(h, WalCheckpointFull, &log, &done), KORVEX_BUSY);
  EXPECT_GT(log, snapshotEnd);
  EXPECT_EQ(done, snapshotEnd);  // nothing past the reader's snapshot
  EXPECT_EQ(btreeCheckpoint(h, WalCheckpointPassive, &log, &done), KORVEX_OK);
  EXPECT_EQ(done, snapshotEnd);
  go.send('c');
  EXPECT_EQ(exitStatus(reader), 0);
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
    Pipe acks;
    const uint64_t first = committed + 1;
    pid_t writer = spawn([&] {
      close(acks.fd[0]);
      BtreeHandle h;
      if (h.open(path) != KORVEX_OK) return 10;
      btreeSetCacheSize(h, 8);  // spills: frames of unfinished transactions
      for (uint64_t g = first;; ++g) {
        if (writeGeneration(h, g) != KORVEX_OK) return 12;
        // Acknowledged only once the commit has returned.
        if (write(acks.fd[1], &g, sizeof g) != sizeof g) return 13;
        int log = 0, done = 0;
        if (g % 7 == 0) btreeCheckpoint(h, g % 21 == 0 ? WalCheckpointTruncate : WalCheckpointPassive,
                                        &log, &done);
      }
    });
    close(acks.fd[1]);
    acks.fd[1] = -1;
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 60000));
    kill(writer, SIGKILL);
    EXPECT_EQ(exitStatus(writer), 1000 + SIGKILL);
    uint64_t g = 0;
    while (read(acks.fd[0], &g, sizeof g) == sizeof g) committed = g;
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
