// Shared memory of the platform's Vfs: regions of the "-shm" file, the
// liveness byte, slot locks between connections of one process and across
// processes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "base/result_codes.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

constexpr int kRegion = 32768;

class Shm : public ::testing::Test {
 protected:
  void SetUp() override {
    path = dir.file("db");
    shmPath = path + "-shm";
  }
  int open(TestFile& f) { return f.open(path.c_str(), kRwc); }
  int64_t shmSize() {
    std::error_code ec;
    auto n = std::filesystem::file_size(shmPath, ec);
    return ec ? -1 : int64_t(n);
  }
  ScratchDir dir;
  std::string path, shmPath;
};

// Maps region 0 (extending) of args[0] in a fresh connection and exits with
// its first byte, or 255 on failure.
KORVEX_CHILD_MAIN(shmFirstByte) {
  TestFile f;
  if (f.open(args.at(0), kRwc) != KORVEX_OK) return 255;
  volatile void* p = nullptr;
  if (osShmMap(f.file(), 0, kRegion, true, &p) != KORVEX_OK || !p) return 255;
  return int(static_cast<volatile unsigned char*>(p)[0]);
}

int firstByteSeenByChild(const std::string& path) { return runChild("shmFirstByte", {path}); }

// Takes slots args[1] (first), args[2] (count) of args[0]'s index with flags
// args[3]. Without args[4] it exits with the result; with it, it publishes
// the result in args[4] and holds the slots until args[5] exists.
KORVEX_CHILD_MAIN(shmLockSlots) {
  TestFile f;
  if (f.open(args.at(0), kRwc) != KORVEX_OK) return 255;
  volatile void* p = nullptr;
  int rc = osShmMap(f.file(), 0, kRegion, true, &p);
  if (rc == KORVEX_OK) {
    rc = osShmLock(f.file(), std::stoi(args.at(1)), std::stoi(args.at(2)), std::stoi(args.at(3)));
  }
  if (args.size() < 6) return rc;
  publishFile(args[4], std::to_string(rc));
  return waitForFile(args[5], 30000) ? 0 : 99;
}

// Tries to take slots in a child; returns the result code.
int lockInChild(const std::string& path, int first, int count, int flags) {
  return runChild("shmLockSlots",
                  {path, std::to_string(first), std::to_string(count), std::to_string(flags)});
}

// Runs `whileHeld` in this process while a child holds slots
// [first, first+count) with `flags`; returns the child's lock result.
int whileChildHolds(const std::string& path, int first, int count, int flags,
                    const std::function<void()>& whileHeld) {
  const std::string held = path + ".held", go = path + ".go";
  std::filesystem::remove(held);
  std::filesystem::remove(go);
  ChildProcess child = startChild("shmLockSlots", {path, std::to_string(first), std::to_string(count),
                                                   std::to_string(flags), held, go});
  int rc = -1;
  if (waitForFile(held, 30000)) rc = std::stoi(readFileBytes(held));
  if (rc == KORVEX_OK) whileHeld();
  writeFileBytes(go, "");
  waitChild(child);
  return rc;
}

constexpr int kSharedLock = ShmLock | ShmShared;
constexpr int kExclusiveLock = ShmLock | ShmExclusive;
constexpr int kSharedUnlock = ShmUnlock | ShmShared;
constexpr int kExclusiveUnlock = ShmUnlock | ShmExclusive;

}  // namespace

TEST_F(Shm, RegionsAreMappedOnDemandAndShared) {
  TestFile a, b;
  ASSERT_EQ(open(a), KORVEX_OK);
  ASSERT_EQ(open(b), KORVEX_OK);
  volatile void* p = reinterpret_cast<void*>(1);
  ASSERT_EQ(osShmMap(a.file(), 0, kRegion, false, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);  // nothing there yet and no extension asked
  EXPECT_EQ(shmSize(), 0);

  volatile void* r0 = nullptr;
  volatile void* r2 = nullptr;
  ASSERT_EQ(osShmMap(a.file(), 0, kRegion, true, &r0), KORVEX_OK);
  ASSERT_NE(r0, nullptr);
  EXPECT_EQ(shmSize(), kRegion);
  ASSERT_EQ(osShmMap(a.file(), 2, kRegion, true, &r2), KORVEX_OK);
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(shmSize(), 3 * kRegion);
  EXPECT_NE(r0, r2);

  // The same region through another connection of this process is the same
  // memory; region 1 exists now without extension.
  volatile void* q0 = nullptr;
  volatile void* q1 = nullptr;
  ASSERT_EQ(osShmMap(b.file(), 0, kRegion, false, &q0), KORVEX_OK);
  ASSERT_EQ(osShmMap(b.file(), 1, kRegion, false, &q1), KORVEX_OK);
  EXPECT_EQ(q0, r0);
  EXPECT_NE(q1, nullptr);
  static_cast<volatile unsigned char*>(r0)[0] = 0x5A;
  static_cast<volatile unsigned char*>(r2)[kRegion - 1] = 0x33;
  osShmBarrier(a.file());
  EXPECT_EQ(firstByteSeenByChild(path), 0x5A);  // and through another process

  // Regions past the end stay unmapped without extension.
  ASSERT_EQ(osShmMap(b.file(), 5, kRegion, false, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);

  EXPECT_EQ(osShmUnmap(a.file(), true), KORVEX_OK);
  EXPECT_TRUE(std::filesystem::exists(shmPath));  // b still uses it
  EXPECT_EQ(osShmUnmap(b.file(), true), KORVEX_OK);
  EXPECT_FALSE(std::filesystem::exists(shmPath));
}

#ifdef _WIN32
// Windows names files without regard to case: so does the node list.
TEST_F(Shm, OneNodePerFileWhateverTheCase) {
  TestFile a, b;
  ASSERT_EQ(open(a), KORVEX_OK);
  std::string other = dir.path() + "/DB";
#else
// The POSIX port knows a file by device and inode, not by its name.
TEST_F(Shm, OneNodePerFileEvenUnderAnotherName) {
  TestFile a, b;
  ASSERT_EQ(open(a), KORVEX_OK);
  std::string other = dir.path() + "/./db";  // same file, different text
#endif
  ASSERT_EQ(b.open(other.c_str(), kRwc), KORVEX_OK);
  volatile void* p = nullptr;
  volatile void* q = nullptr;
  ASSERT_EQ(osShmMap(a.file(), 0, kRegion, true, &p), KORVEX_OK);
  ASSERT_EQ(osShmMap(b.file(), 0, kRegion, true, &q), KORVEX_OK);
  EXPECT_EQ(p, q);
}

TEST_F(Shm, OnlyTheFirstUserTruncatesAStaleFile) {
  writeFileBytes(shmPath, std::string(1000, 'j'));
  TestFile a;
  ASSERT_EQ(open(a), KORVEX_OK);
  volatile void* p = nullptr;
  ASSERT_EQ(osShmMap(a.file(), 0, kRegion, false, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(shmSize(), 0);  // the junk went: nobody else used the index

  ASSERT_EQ(osShmMap(a.file(), 0, kRegion, true, &p), KORVEX_OK);
  static_cast<volatile unsigned char*>(p)[0] = 0x77;
  // A second process attaches while this one holds the liveness byte: it
  // keeps the content.
  EXPECT_EQ(firstByteSeenByChild(path), 0x77);
  EXPECT_EQ(shmSize(), kRegion);
  // So does a second connection of this process.
  TestFile b;
  ASSERT_EQ(open(b), KORVEX_OK);
  volatile void* q = nullptr;
  ASSERT_EQ(osShmMap(b.file(), 0, kRegion, false, &q), KORVEX_OK);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(static_cast<volatile unsigned char*>(q)[0], 0x77);
}

TEST_F(Shm, SlotLocksBetweenConnectionsOfOneProcess) {
  TestFile a, b, c;
  volatile void* p;
  for (TestFile* f : {&a, &b, &c}) {
    ASSERT_EQ(open(*f), KORVEX_OK);
    ASSERT_EQ(osShmMap(f->file(), 0, kRegion, true, &p), KORVEX_OK);
  }
  // Shared with shared, not with exclusive.
  EXPECT_EQ(osShmLock(a.file(), 3, 1, kSharedLock), KORVEX_OK);
  EXPECT_EQ(osShmLock(b.file(), 3, 1, kSharedLock), KORVEX_OK);
  EXPECT_EQ(osShmLock(c.file(), 3, 1, kExclusiveLock), KORVEX_BUSY);
  EXPECT_EQ(osShmLock(a.file(), 3, 1, kSharedUnlock), KORVEX_OK);
  EXPECT_EQ(osShmLock(c.file(), 3, 1, kExclusiveLock), KORVEX_BUSY);  // b still holds it
  EXPECT_EQ(osShmLock(b.file(), 3, 1, kSharedUnlock), KORVEX_OK);
  EXPECT_EQ(osShmLock(c.file(), 3, 1, kExclusiveLock), KORVEX_OK);
  EXPECT_EQ(osShmLock(a.file(), 3, 1, kSharedLock), KORVEX_BUSY);
  EXPECT_EQ(osShmLock(c.file(), 3, 1, kExclusiveUnlock), KORVEX_OK);

  // A run of slots conflicts on any of its members.
  EXPECT_EQ(osShmLock(a.file(), 0, 2, kExclusiveLock), KORVEX_OK);
  EXPECT_EQ(osShmLock(b.file(), 1, 1, kSharedLock), KORVEX_BUSY);
  EXPECT_EQ(osShmLock(b.file(), 2, 1, kExclusiveLock), KORVEX_OK);
  EXPECT_EQ(osShmLock(c.file(), 1, 2, kSharedLock), KORVEX_BUSY);
  EXPECT_EQ(osShmLock(a.file(), 0, 2, kExclusiveUnlock), KORVEX_OK);
  EXPECT_EQ(osShmLock(c.file(), 1, 1, kSharedLock), KORVEX_OK);

  // Unlocking a slot one does not hold leaves another connection's lock
  // alone (seen from outside the process).
  EXPECT_EQ(osShmLock(a.file(), 2, 1, kExclusiveUnlock), KORVEX_OK);
  EXPECT_EQ(lockInChild(path, 2, 1, kSharedLock), KORVEX_BUSY);

  // Arguments outside the eight slots are misuse.
  EXPECT_EQ(osShmLock(a.file(), 7, 2, kSharedLock), KORVEX_MISUSE);
  EXPECT_EQ(osShmLock(a.file(), 0, 1, ShmLock), KORVEX_MISUSE);
}

TEST_F(Shm, SlotLocksAcrossProcesses) {
  TestFile a, b;
  volatile void* p;
  for (TestFile* f : {&a, &b}) {
    ASSERT_EQ(open(*f), KORVEX_OK);
    ASSERT_EQ(osShmMap(f->file(), 0, kRegion, true, &p), KORVEX_OK);
  }
  EXPECT_EQ(lockInChild(path, 0, 1, kExclusiveLock), KORVEX_OK);  // free

  // A child holding a slot keeps this process out (a forked child, which
  // starts with its parent's index open, makes its own node).
  EXPECT_EQ(whileChildHolds(path, 1, 1, kExclusiveLock, [&] {
              EXPECT_EQ(osShmLock(a.file(), 1, 1, kSharedLock), KORVEX_BUSY);
              EXPECT_EQ(osShmLock(b.file(), 1, 1, kExclusiveLock), KORVEX_BUSY);
            }),
            KORVEX_OK);
  EXPECT_EQ(whileChildHolds(path, 2, 1, kSharedLock, [&] {
              EXPECT_EQ(osShmLock(a.file(), 2, 1, kSharedLock), KORVEX_OK);
              EXPECT_EQ(osShmLock(a.file(), 2, 1, kSharedUnlock), KORVEX_OK);
              EXPECT_EQ(osShmLock(b.file(), 2, 1, kExclusiveLock), KORVEX_BUSY);
            }),
            KORVEX_OK);

  ASSERT_EQ(osShmLock(a.file(), 4, 1, kSharedLock), KORVEX_OK);
  EXPECT_EQ(lockInChild(path, 4, 1, kExclusiveLock), KORVEX_BUSY);
  EXPECT_EQ(lockInChild(path, 4, 1, kSharedLock), KORVEX_OK);

  // Two connections here share one OS lock; it stays until both let go.
  ASSERT_EQ(osShmLock(b.file(), 4, 1, kSharedLock), KORVEX_OK);
  ASSERT_EQ(osShmLock(a.file(), 4, 1, kSharedUnlock), KORVEX_OK);
  EXPECT_EQ(lockInChild(path, 4, 1, kExclusiveLock), KORVEX_BUSY);
  ASSERT_EQ(osShmLock(b.file(), 4, 1, kSharedUnlock), KORVEX_OK);
  EXPECT_EQ(lockInChild(path, 4, 1, kExclusiveLock), KORVEX_OK);

  ASSERT_EQ(osShmLock(a.file(), 5, 3, kExclusiveLock), KORVEX_OK);
  EXPECT_EQ(lockInChild(path, 7, 1, kSharedLock), KORVEX_BUSY);
  // Unmapping releases what the connection still held.
  ASSERT_EQ(osShmUnmap(a.file(), false), KORVEX_OK);
  EXPECT_EQ(lockInChild(path, 5, 3, kExclusiveLock), KORVEX_OK);
}
