// Database file locks of the posix Vfs: the level protocol between handles
// of one process, and the exact lock bytes as another process sees them.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/posix_vfs.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// How a fresh open file description sees a byte range: 0 free, 1 read
// locks only, 2 a write lock.
int probeRange(int fd, int64_t start, int64_t length) {
  // Asks whether a write lock would be granted, without taking it. F_OFD_GETLK sets l_type to
  // F_UNLCK if so; otherwise it overwrites l with a lock that is in the way. The zeroed struct
  // matters, since the call requires l_pid to be 0.
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return 9;
  if (l.l_type == F_UNLCK) return 0;
  // The first answer has replaced the request, range included, so it is built anew. A read lock is
  // refused by a write lock alone, which tells 1 from 2.
  l = {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return 9;
  return l.l_type == F_UNLCK ? 1 : 2;
}

// One probeRange result for each region of lock bytes. The comparison and the stream operator let
// EXPECT_EQ compare these and print them when they differ.
struct Seen {
  int pending, reserved, shared;
  bool operator==(const Seen& o) const {
    return pending == o.pending && reserved == o.reserved && shared == o.shared;
  }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.pending << "," << s.reserved << "," << s.shared << "}";
}

// What another process sees on the lock bytes of `path`; edges just outside
// the three regions must always be free (reported as -1 otherwise).
Seen probeFromChild(const std::string& path) {
  // The child opens the file anew because a descriptor inherited through fork shares the parent's
  // open file description, and open file description locks do not conflict with their own owner.
  int status = runInChild([&] {
    int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) return 255;
    const int64_t p = pendingByteOffset();
    // The regions span 512 bytes from p: one pending, one reserved, 510 shared. So p - 1 and p +
    // 512 are the nearest bytes outside.
    if (probeRange(fd, p - 1, 1) != 0 || probeRange(fd, p + 512, 1) != 0) return 254;
    // An exit status holds one byte, so the three results are packed as base-3 digits: {0, 2, 1}
    // becomes 0 + 3 * 2 + 9 * 1 = 15, and {2, 2, 2} gives the largest value, 26.
    return probeRange(fd, p, 1) + 3 * probeRange(fd, p + 1, 1) + 9 * probeRange(fd, p + 2, 510);
  });
  // The child's 254 and 255 land here, as does -1 for a child that did not exit normally. Other
  // values are taken apart again: 15 % 3 = 0, 15 / 3 % 3 = 2 and 15 / 9 = 1.
  if (status < 0 || status >= 27) return {-1, -1, -1};
  return {status % 3, status / 3 % 3, status / 9};
}

// Each test gets its own directory and file name. Handles declared in a test body close before the
// fixture removes the directory.
class PosixLock : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("db"); }
  int open(TestFile& f, int flags = kRwc) { return f.open(path.c_str(), flags); }
  ScratchDir dir;
  std::string path;
};

}  // namespace

TEST_F(PosixLock, FourHandlesInOneProcessExcludeEachOther) {
  TestFile a, b, c, d;
  for (TestFile* f : {&a, &b, &c, &d}) ASSERT_EQ(open(*f), KORVEX_OK);

  EXPECT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(b.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockReserved), KORVEX_OK);
  // One writer at a time.
  EXPECT_EQ(osLock(a.file(), LockReserved), KORVEX_BUSY);
  // The refused request costs a nothing: it keeps its shared lock.
  EXPECT_EQ(a.lockLevel(), LockShared);
  bool reserved = false;
  ASSERT_EQ(osCheckReservedLock(a.file(), &reserved), KORVEX_OK);
  EXPECT_TRUE(reserved);
  ASSERT_EQ(osCheckReservedLock(c.file(), &reserved), KORVEX_OK);
  EXPECT_TRUE(reserved);

  // Readers keep the writer out; it waits at pending, which stops new readers.
  EXPECT_EQ(osLock(c.file(), LockExclusive), KORVEX_BUSY);
  EXPECT_EQ(c.lockLevel(), LockPending);
  EXPECT_EQ(osLock(d.file(), LockShared), KORVEX_BUSY);
  EXPECT_EQ(d.lockLevel(), LockNone);

  // When the readers are gone the writer gets exclusive.
  EXPECT_EQ(osUnlock(a.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockExclusive), KORVEX_BUSY);  // b still reads
  EXPECT_EQ(c.lockLevel(), LockPending);
  EXPECT_EQ(osUnlock(b.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockExclusive), KORVEX_OK);
  EXPECT_EQ(c.lockLevel(), LockExclusive);
  EXPECT_EQ(osLock(d.file(), LockShared), KORVEX_BUSY);

  // Back to shared: new readers may come in, and a new writer after it.
  EXPECT_EQ(osUnlock(c.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(c.lockLevel(), LockShared);
  // A new reader gets in only if c gave up pending along with exclusive.
  EXPECT_EQ(osLock(d.file(), LockShared), KORVEX_OK);
  ASSERT_EQ(osCheckReservedLock(d.file(), &reserved), KORVEX_OK);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(osLock(d.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockReserved), KORVEX_BUSY);
  EXPECT_EQ(osUnlock(d.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(osUnlock(c.file(), LockNone), KORVEX_OK);
  // With each handle back at none, a can climb through the levels again, so nothing was left
  // behind by the earlier holders.
  EXPECT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(a.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(osLock(a.file(), LockExclusive), KORVEX_OK);
}

TEST_F(PosixLock, AnotherProcessSeesTheLockBytesAtEachLevel) {
  TestFile a, b;
  ASSERT_EQ(open(a), KORVEX_OK);
  ASSERT_EQ(open(b), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 0}));
  ASSERT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 1}));
  ASSERT_EQ(osLock(a.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 2, 1}));
  ASSERT_EQ(osLock(b.file(), LockShared), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockExclusive), KORVEX_BUSY);  // pending, b reads
  // Pending adds a write lock on the first byte while the shared range is still only read-locked.
  EXPECT_EQ(probeFromChild(path), (Seen{2, 2, 1}));
  ASSERT_EQ(osUnlock(b.file(), LockNone), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockExclusive), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{2, 2, 2}));
  ASSERT_EQ(osUnlock(a.file(), LockShared), KORVEX_OK);
  // Going down turns the write lock on the shared range into a read lock and frees the other two
  // bytes.
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 1}));
  ASSERT_EQ(osUnlock(a.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 0}));
}

TEST_F(PosixLock, TheBytesFollowThePendingByteOffset) {
  // Set before the handle locks anything. The forked child inherits the value, so it probes 4096,
  // 4097 and 4098 to 4607, with 4095 and 4608 as edges.
  setPendingByteOffset(4096);
  TestFile a;
  ASSERT_EQ(open(a), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 2, 1}));
  // Unlocks while the offset still names the locked bytes; the default is put back afterwards
  // because the setting outlives this test.
  ASSERT_EQ(osUnlock(a.file(), LockNone), KORVEX_OK);
  setPendingByteOffset(kDefaultPendingByteOffset);
}

TEST_F(PosixLock, ClosingOneHandleKeepsAnothersLocks) {
  TestFile a, b, c;
  ASSERT_EQ(open(a), KORVEX_OK);
  ASSERT_EQ(open(b), KORVEX_OK);
  ASSERT_EQ(open(c), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockReserved), KORVEX_OK);
  ASSERT_EQ(osLock(b.file(), LockShared), KORVEX_OK);
  b.close();  // with per-process locks this would drop a's locks too
  EXPECT_EQ(probeFromChild(path), (Seen{0, 2, 1}));
  ASSERT_EQ(osLock(c.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockReserved), KORVEX_BUSY);
  c.close();
  EXPECT_EQ(probeFromChild(path), (Seen{0, 2, 1}));
  a.close();
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 0}));
}

TEST_F(PosixLock, ReadOnlyHandleCanRead) {
  // The read-only flags lack OpenCreate, so the file must exist first.
  writeFileBytes(path, "x");
  TestFile reader, writer;
  ASSERT_EQ(open(reader, OpenReadOnly | OpenMainDb), KORVEX_OK);
  ASSERT_EQ(open(writer), KORVEX_OK);
  EXPECT_EQ(osLock(reader.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(writer.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(writer.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(osLock(writer.file(), LockExclusive), KORVEX_BUSY);
  EXPECT_EQ(osUnlock(reader.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(osLock(writer.file(), LockExclusive), KORVEX_OK);
  EXPECT_EQ(osLock(reader.file(), LockShared), KORVEX_BUSY);
}

TEST_F(PosixLock, TwoProcessesExcludeEachOther) {
  TestFile mine;
  ASSERT_EQ(open(mine), KORVEX_OK);
  int toChild[2], toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  // Forked after the pipes are made, so both sides have them. toParent reports that the child
  // holds its locks, or the first step that failed; toChild tells it to let go.
  pid_t pid = fork();
  if (pid == 0) {
    TestFile theirs;
    char go = 0;
    int rc = open(theirs);
    if (rc == KORVEX_OK) rc = osLock(theirs.file(), LockShared);
    if (rc == KORVEX_OK) rc = osLock(theirs.file(), LockReserved);
    if (rc == KORVEX_OK) rc = osLock(theirs.file(), LockExclusive);
    char report = char(rc);
    (void)!write(toParent[1], &report, 1);
    (void)!read(toChild[0], &go, 1);
    rc = osUnlock(theirs.file(), LockNone);
    // _exit keeps the child from running on into the rest of the test. The unlock result becomes
    // the exit status that the parent checks.
    _exit(rc);
  }
  char report = 1;
  ASSERT_EQ(read(toParent[0], &report, 1), 1);
  ASSERT_EQ(report, KORVEX_OK);
  EXPECT_EQ(osLock(mine.file(), LockShared), KORVEX_BUSY);
  bool reserved = false;
  EXPECT_EQ(osCheckReservedLock(mine.file(), &reserved), KORVEX_OK);
  EXPECT_TRUE(reserved);
  char go = 1;
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  // Waiting for the exit guarantees that the child has unlocked before mine tries again.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(osLock(mine.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osCheckReservedLock(mine.file(), &reserved), KORVEX_OK);
  EXPECT_FALSE(reserved);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}
