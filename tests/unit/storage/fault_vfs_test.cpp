// The fault-injecting test Vfs: failing the Nth operation, and what a
// simulated power cut leaves on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/os_platform.h"
#include "tests/support/fault_vfs.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Tests that drive real files through the fault-injecting Vfs and compare the returned codes and
// the bytes left on disk with what was expected. A fault test arms a fault for some kinds of
// operation, runs operations and looks at which one failed. A crash test writes, syncs some of it
// or none, calls simulateCrash while handles are still open, then reads the files back. The armed
// fault and the crash tracking are global rather than held in the fixture, so SetUp and TearDown
// bracket each test with an install and an uninstall.
class FaultVfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With false the platform Vfs stays the default, so a test has to hand vfs to its TestFile or
    // it would bypass the faults.
    vfs = installFaultVfs(false);
    ASSERT_NE(vfs, nullptr);
  }
  void TearDown() override {
    // A test cut short by a failed ASSERT may leave a persistent fault armed; clearing it here
    // keeps it out of the next test.
    disarmIoFault();
    uninstallFaultVfs();
  }
  int open(TestFile& f, const std::string& name, int flags = kRwc) {
    return f.open(name.c_str(), flags);
  }
  static int write(TestFile& f, const std::string& text, int64_t offset) {
    return osWrite(f.file(), text.data(), int(text.size()), offset);
  }
  Vfs* vfs = nullptr;
  ScratchDir dir;
};

}  // namespace

TEST_F(FaultVfsTest, IsRegisteredAndPassesThrough) {
  EXPECT_EQ(findVfs("faultvfs"), vfs);
  EXPECT_EQ(findVfs(nullptr), platformVfs(0));
  TestFile f(vfs);
  ASSERT_EQ(open(f, dir.file("a")), KORVEX_OK);
  ASSERT_EQ(write(f, "hello", 0), KORVEX_OK);
  char buffer[5];
  ASSERT_EQ(osRead(f.file(), buffer, 5, 0), KORVEX_OK);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(osLock(f.file(), LockShared), KORVEX_OK);
  EXPECT_EQ(osSectorSize(f.file()), 4096);
  char* name = nullptr;
  ASSERT_EQ(osFileControl(f.file(), FileControlVfsName, &name), KORVEX_OK);
  EXPECT_STREQ(name, "faultvfs");
  // The file control hands back an allocated string that the caller has to free.
  memFree(name);
}

TEST_F(FaultVfsTest, FailsTheNthOperationOfAKind) {
  TestFile f(vfs);
  ASSERT_EQ(open(f, dir.file("a")), KORVEX_OK);
  armIoFault(FaultWrite, 3, false);
  EXPECT_EQ(write(f, "1", 0), KORVEX_OK);
  char buffer[1];
  EXPECT_EQ(osRead(f.file(), buffer, 1, 0), KORVEX_OK);  // other kinds do not count
  EXPECT_EQ(write(f, "2", 1), KORVEX_OK);
  EXPECT_EQ(write(f, "3", 2), KORVEX_IOERR_WRITE);
  EXPECT_EQ(write(f, "4", 3), KORVEX_OK);  // once only
  EXPECT_EQ(ioFaultsHit(), 1);
  // The failed write counts as an operation, the read does not: writes at 0, 1, 2 and 3 make four.
  EXPECT_EQ(ioOperationsSinceArm(), 4);
  // Offset 2 was never written, so the write at 3 leaves a zero byte there. The literal is split
  // because "\04" would be read as a single octal escape.
  EXPECT_EQ(readFileBytes(dir.file("a")), std::string("12\0" "4", 4));  // the failed write did nothing

  // Kinds in one mask share one counter: the write is operation 1, the sync operation 2, which
  // fails with the given code instead of its own. Arming also restarts the hit count, hence 2
  // below and not 3.
  armIoFault(FaultWrite | FaultSync, 2, true, KORVEX_FULL);
  EXPECT_EQ(write(f, "5", 4), KORVEX_OK);
  EXPECT_EQ(osSync(f.file(), SyncNormal), KORVEX_FULL);
  EXPECT_EQ(write(f, "6", 5), KORVEX_FULL);  // persistent
  EXPECT_EQ(ioFaultsHit(), 2);
  disarmIoFault();
  EXPECT_EQ(write(f, "6", 5), KORVEX_OK);
}

TEST_F(FaultVfsTest, EachKindFailsWithItsNaturalCode) {
  writeFileBytes(dir.file("victim"), "v");
  TestFile f(vfs);
  ASSERT_EQ(open(f, dir.file("a")), KORVEX_OK);
  char buffer[4];
  struct Case {
    unsigned kind;
    int code;
    std::function<int()> op;
  } cases[] = {
      {FaultRead, KORVEX_IOERR_READ, [&] { return osRead(f.file(), buffer, 4, 0); }},
      {FaultWrite, KORVEX_IOERR_WRITE, [&] { return write(f, "w", 0); }},
      {FaultSync, KORVEX_IOERR_FSYNC, [&] { return osSync(f.file(), SyncFull); }},
      {FaultTruncate, KORVEX_IOERR_TRUNCATE, [&] { return osTruncate(f.file(), 0); }},
      {FaultLock, KORVEX_IOERR_LOCK, [&] {
         int rc = osLock(f.file(), LockShared);
         // Unlocking lets the second call start from an unlocked file again.
         osUnlock(f.file(), LockNone);
         return rc;
       }},
      {FaultOpen, KORVEX_CANTOPEN, [&] {
         TestFile g(vfs);
         return g.open(dir.file("b").c_str(), kRwc);
       }},
      {FaultDelete, KORVEX_IOERR_DELETE, [&] {
         int rc = osDelete(vfs, dir.file("victim").c_str(), false);
         // The second call really deletes the file; putting it back keeps the check after the loop
         // meaningful.
         if (rc == KORVEX_OK) writeFileBytes(dir.file("victim"), "v");
         return rc;
       }},
  };
  for (const Case& c : cases) {
    armIoFault(c.kind, 1, false);
    EXPECT_EQ(c.op(), c.code) << c.kind;
    int second = c.op();
    // The read case runs first, on a still empty file, so once the fault is spent its 4-byte read
    // comes back short instead of OK.
    EXPECT_TRUE(second == KORVEX_OK || second == KORVEX_IOERR_SHORT_READ) << c.kind << " " << second;
  }
  EXPECT_TRUE(std::filesystem::exists(dir.file("victim")));
}

TEST_F(FaultVfsTest, CrashKeepsExactlyWhatWasSynced) {
  const std::string path = dir.file("db");
  std::string synced;
  {
    TestFile f(vfs);
    ASSERT_EQ(open(f, path), KORVEX_OK);  // new main database: its first sync syncs the directory
    synced = std::string(5000, 'a') + std::string(3000, 'b');
    ASSERT_EQ(write(f, synced, 0), KORVEX_OK);
    ASSERT_EQ(osSync(f.file(), SyncNormal), KORVEX_OK);
    // Unsynced: an overwrite inside, an extension, then a cut.
    ASSERT_EQ(write(f, "XXXXXXXX", 4090), KORVEX_OK);
    // Begins right at the synced end, growing the file from 8000 to 18000 bytes.
    ASSERT_EQ(write(f, std::string(10000, 'c'), 8000), KORVEX_OK);
    // This cuts into synced data too, so the crash has to bring back 6000 bytes as well as drop
    // the new ones.
    ASSERT_EQ(osTruncate(f.file(), 2000), KORVEX_OK);
    EXPECT_GT(unsyncedBytes(path.c_str()), 0);

    simulateCrash();
    // The old handle is dead: nothing it does reaches the disk.
    EXPECT_EQ(write(f, "zzz", 0), KORVEX_IOERR_WRITE);
    EXPECT_EQ(osSync(f.file(), SyncFull), KORVEX_IOERR_FSYNC);
    EXPECT_EQ(f.close(), KORVEX_OK);
  }
  EXPECT_EQ(readFileBytes(path), synced);

  // The next life starts from that durable state.
  TestFile g(vfs);
  ASSERT_EQ(open(g, path), KORVEX_OK);
  ASSERT_EQ(write(g, "new", 0), KORVEX_OK);
  ASSERT_EQ(osSync(g.file(), SyncNormal), KORVEX_OK);
  EXPECT_EQ(unsyncedBytes(path.c_str()), 0);
  simulateCrash();
  g.close();
  // Only the first three bytes differ from the 8000 that survived the first crash.
  EXPECT_EQ(readFileBytes(path), "new" + synced.substr(3));
}

TEST_F(FaultVfsTest, CrashUndoesDirectoryChangesNotYetSynced) {
  // A directory sync makes every earlier change in that directory durable,
  // so the synced deletion happens in a directory of its own.
  std::filesystem::create_directory(dir.file("other"));
  const std::string kept = dir.file("kept"), gone = dir.file("other/gone");
  const std::string journal = dir.file("db-journal"), temp = dir.file("sub");
  writeFileBytes(kept, "durable content");
  writeFileBytes(gone, "removed for good");
  {
    TestFile j(vfs), s(vfs);
    // A journal never synced vanishes; one deleted without a directory sync
    // comes back with its durable content; a synced deletion stays.
    ASSERT_EQ(open(j, journal, OpenReadWrite | OpenCreate | OpenMainJournal), KORVEX_OK);
    ASSERT_EQ(write(j, "journal", 0), KORVEX_OK);
    ASSERT_EQ(open(s, temp, OpenReadWrite | OpenCreate | OpenSubJournal | OpenDeleteOnClose),
              KORVEX_OK);
    TestFile k(vfs);
    ASSERT_EQ(open(k, kept), KORVEX_OK);
    ASSERT_EQ(write(k, "CHANGED", 0), KORVEX_OK);  // not synced either
    k.close();
    // The false asks for no directory sync, so the crash undoes this deletion along with the
    // unsynced write before it.
    ASSERT_EQ(osDelete(vfs, kept.c_str(), false), KORVEX_OK);
    ASSERT_EQ(osDelete(vfs, gone.c_str(), true), KORVEX_OK);
    EXPECT_FALSE(std::filesystem::exists(kept));
    simulateCrash();
  }
  EXPECT_FALSE(std::filesystem::exists(journal));
  EXPECT_FALSE(std::filesystem::exists(temp));
  EXPECT_EQ(readFileBytes(kept), "durable content");
  EXPECT_FALSE(std::filesystem::exists(gone));

  // A synced new journal survives with its synced content.
  {
    TestFile j(vfs);
    ASSERT_EQ(open(j, journal, OpenReadWrite | OpenCreate | OpenMainJournal), KORVEX_OK);
    ASSERT_EQ(write(j, "journal", 0), KORVEX_OK);
    // For a main journal this one sync makes both the content and the directory entry durable.
    ASSERT_EQ(osSync(j.file(), SyncNormal), KORVEX_OK);
    ASSERT_EQ(write(j, " tail", 7), KORVEX_OK);
    simulateCrash();
  }
  EXPECT_EQ(readFileBytes(journal), "journal");

  // A file of a kind whose sync does not sync the directory needs a
  // directory sync of its own.
  const std::string plain = dir.file("plain");
  {
    TestFile p(vfs);
    ASSERT_EQ(open(p, plain, OpenReadWrite | OpenCreate | OpenTransientDb), KORVEX_OK);
    ASSERT_EQ(write(p, "plain", 0), KORVEX_OK);
    ASSERT_EQ(osSync(p.file(), SyncNormal), KORVEX_OK);
    simulateCrash();
  }
  EXPECT_FALSE(std::filesystem::exists(plain));
  {
    TestFile p(vfs);
    ASSERT_EQ(open(p, plain, OpenReadWrite | OpenCreate | OpenTransientDb), KORVEX_OK);
    ASSERT_EQ(write(p, "plain", 0), KORVEX_OK);
    ASSERT_EQ(osSync(p.file(), SyncNormal), KORVEX_OK);
    // The only difference from the block before, where the synced file still vanished.
    syncDirectoryOf(plain.c_str());
    simulateCrash();
  }
  EXPECT_EQ(readFileBytes(plain), "plain");
}

TEST_F(FaultVfsTest, TornCrashKeepsEachSectorOldOrNew) {
  const std::string path = dir.file("db");
  const int sectors = 16;
  std::string before(sectors * 4096, 'o'), after(sectors * 4096, 'n');
  writeFileBytes(path, before);
  bool sawOld = false, sawNew = false;
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    writeFileBytes(path, before);
    // The file was just rewritten without going through vfs, so tracking from the previous round
    // must not be applied to it.
    resetFaultVfsTracking();
    {
      TestFile f(vfs);
      ASSERT_EQ(open(f, path), KORVEX_OK);
      ASSERT_EQ(write(f, after, 0), KORVEX_OK);
      simulateCrash(CrashMode::TearSectors, seed);
    }
    std::string result = readFileBytes(path);
    // The write covers exactly the old 65536 bytes, so tearing must not change the length; the
    // substr calls below rely on that.
    ASSERT_EQ(result.size(), before.size());
    for (int s = 0; s < sectors; ++s) {
      std::string sector = result.substr(size_t(s) * 4096, 4096);
      ASSERT_TRUE(sector == before.substr(0, 4096) || sector == after.substr(0, 4096)) << s;
      (sector[0] == 'o' ? sawOld : sawNew) = true;
    }
  }
  // Gathered over all four seeds, since a single crash might leave every sector alike.
  EXPECT_TRUE(sawOld && sawNew);

  // A process crash loses nothing.
  writeFileBytes(path, before);
  resetFaultVfsTracking();
  {
    TestFile f(vfs);
    ASSERT_EQ(open(f, path), KORVEX_OK);
    ASSERT_EQ(write(f, after, 0), KORVEX_OK);
    // Unlike the default mode, this keeps the write although it was never synced.
    simulateCrash(CrashMode::KeepUnsynced);
  }
  EXPECT_EQ(readFileBytes(path), after);
}
