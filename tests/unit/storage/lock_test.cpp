// Database file locks of the platform's Vfs: the level protocol between
// handles of one process, and the exact lock bytes as another process sees
// them (through the operating system's own lock calls, not the Vfs).
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

#ifdef _WIN32
using OsHandle = HANDLE;
OsHandle openForProbe(const std::string& path) {
  HANDLE h = CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}
// Whether a lock of that kind on the range would be granted now (taken and
// released at once).
bool wouldGrant(OsHandle h, bool exclusive, int64_t start, int64_t length) {
  OVERLAPPED at = {};
  at.Offset = DWORD(uint64_t(start));
  at.OffsetHigh = DWORD(uint64_t(start) >> 32);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (!LockFileEx(h, flags, 0, DWORD(length), 0, &at)) return false;
  UnlockFileEx(h, 0, DWORD(length), 0, &at);
  return true;
}
// How another handle sees a byte range: 0 free, 1 shared locks only, 2 an
// exclusive lock.
int probeRange(OsHandle h, int64_t start, int64_t length) {
  if (wouldGrant(h, true, start, length)) return 0;
  return wouldGrant(h, false, start, length) ? 1 : 2;
}
#else
using OsHandle = int;
OsHandle openForProbe(const std::string& path) { return open(path.c_str(), O_RDWR); }
// How a fresh open file description sees a byte range: 0 free, 1 read
// locks only, 2 a write lock.
int probeRange(int fd, int64_t start, int64_t length) {
  struct flock l = {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return 9;
  if (l.l_type == F_UNLCK) return 0;
  l = {};
  l.l_type = F_RDLCK;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return 9;
  return l.l_type == F_UNLCK ? 1 : 2;
}
#endif

// Exits with what it sees on the lock bytes of args[0] (pending, reserved,
// shared range as base-3 digits), 254 when the bytes just outside the three
// regions are not free, 255 when the file does not open. args[1] is the
// pending byte offset in force.
KORVEX_CHILD_MAIN(probeLockBytes) {
  OsHandle h = openForProbe(args.at(0));
  if (!h || h == OsHandle(-1)) return 255;
  const int64_t p = std::stoll(args.at(1));
  if (probeRange(h, p - 1, 1) != 0 || probeRange(h, p + 512, 1) != 0) return 254;
  return probeRange(h, p, 1) + 3 * probeRange(h, p + 1, 1) + 9 * probeRange(h, p + 2, 510);
}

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
  int status = runChild("probeLockBytes", {path, std::to_string(pendingByteOffset())});
  if (status < 0 || status >= 27) return {-1, -1, -1};
  return {status % 3, status / 3 % 3, status / 9};
}

class FileLock : public ::testing::Test {
 protected:
  void SetUp() override { path = dir.file("db"); }
  int open(TestFile& f, int flags = kRwc) { return f.open(path.c_str(), flags); }
  ScratchDir dir;
  std::string path;
};

}  // namespace

TEST_F(FileLock, FourHandlesInOneProcessExcludeEachOther) {
  TestFile a, b, c, d;
  for (TestFile* f : {&a, &b, &c, &d}) ASSERT_EQ(open(*f), KORVEX_OK);

  EXPECT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(b.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockReserved), KORVEX_OK);
  // One writer at a time.
  EXPECT_EQ(osLock(a.file(), LockReserved), KORVEX_BUSY);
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
  EXPECT_EQ(osLock(d.file(), LockShared), KORVEX_OK);
  ASSERT_EQ(osCheckReservedLock(d.file(), &reserved), KORVEX_OK);
  EXPECT_FALSE(reserved);
  EXPECT_EQ(osLock(d.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(osLock(c.file(), LockReserved), KORVEX_BUSY);
  EXPECT_EQ(osUnlock(d.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(osUnlock(c.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osLock(a.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(osLock(a.file(), LockExclusive), KORVEX_OK);
}

TEST_F(FileLock, AnotherProcessSeesTheLockBytesAtEachLevel) {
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
  EXPECT_EQ(probeFromChild(path), (Seen{2, 2, 1}));
  ASSERT_EQ(osUnlock(b.file(), LockNone), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockExclusive), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{2, 2, 2}));
  ASSERT_EQ(osUnlock(a.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 1}));
  ASSERT_EQ(osUnlock(a.file(), LockNone), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 0, 0}));
}

TEST_F(FileLock, TheBytesFollowThePendingByteOffset) {
  setPendingByteOffset(4096);
  TestFile a;
  ASSERT_EQ(open(a), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockShared), KORVEX_OK);
  ASSERT_EQ(osLock(a.file(), LockReserved), KORVEX_OK);
  EXPECT_EQ(probeFromChild(path), (Seen{0, 2, 1}));
  ASSERT_EQ(osUnlock(a.file(), LockNone), KORVEX_OK);
  setPendingByteOffset(kDefaultPendingByteOffset);
}

TEST_F(FileLock, ClosingOneHandleKeepsAnothersLocks) {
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

TEST_F(FileLock, ReadOnlyHandleCanRead) {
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

// Takes args[0] up to LockExclusive through the Vfs, writes args[1] with the
// result, holds the lock until args[2] exists, then releases it.
KORVEX_CHILD_MAIN(holdExclusive) {
  TestFile theirs;
  int rc = theirs.open(args.at(0), kRwc);
  if (rc == KORVEX_OK) rc = osLock(theirs.file(), LockShared);
  if (rc == KORVEX_OK) rc = osLock(theirs.file(), LockReserved);
  if (rc == KORVEX_OK) rc = osLock(theirs.file(), LockExclusive);
  publishFile(args.at(1), std::to_string(rc));
  if (!waitForFile(args.at(2), 30000)) return 99;
  return osUnlock(theirs.file(), LockNone);
}

TEST_F(FileLock, TwoProcessesExcludeEachOther) {
  TestFile mine;
  ASSERT_EQ(open(mine), KORVEX_OK);
  const std::string locked = dir.file("locked"), go = dir.file("go");
  ChildProcess child = startChild("holdExclusive", {path, locked, go});
  ASSERT_TRUE(waitForFile(locked, 30000));
  ASSERT_EQ(readFileBytes(locked), "0");
  EXPECT_EQ(osLock(mine.file(), LockShared), KORVEX_BUSY);
  bool reserved = false;
  EXPECT_EQ(osCheckReservedLock(mine.file(), &reserved), KORVEX_OK);
  EXPECT_TRUE(reserved);
  writeFileBytes(go, "");
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(osLock(mine.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osCheckReservedLock(mine.file(), &reserved), KORVEX_OK);
  EXPECT_FALSE(reserved);
}
