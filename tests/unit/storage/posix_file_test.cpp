// Files of the posix Vfs: open rules, read/write/truncate/sync, delete,
// access, full path names, file controls and memory-mapped fetches.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/posix_vfs.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// Checks the posix Vfs against real files in a scratch directory, and swaps single system calls
// for stubs where a failure, a partial write or a sync count could not be had otherwise. A test
// installs a stub with stub(), sets the file-scope atomics that steer or count it, drives the Vfs
// through the os... wrappers and then looks at result codes, captured log text and the file
// itself. Stubs and the temp and data directory settings would outlive a test, so TearDown resets
// them. Counters are not reset there: a test that reads one sets it first.
class PosixFileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    vfs->xSetSystemCall(vfs, nullptr, nullptr);  // every stub back to the real call
    setTempDirectory(nullptr);
    setDataDirectory(nullptr);
  }
  // Installs a replacement for a system call.
  template <typename F>
  void stub(const char* name, F f) {
    // The cast drops the signature, so the compiler cannot check it: a stub must take and return
    // exactly what the real call does. A failed ASSERT here leaves only this helper, and the test
    // body goes on.
    ASSERT_EQ(vfs->xSetSystemCall(vfs, name, reinterpret_cast<SystemCallPtr>(f)), KORVEX_OK);
  }
  Vfs* vfs = posixVfs();
  ScratchDir dir;
};

// Stubs are installed as plain function pointers and cannot capture anything, so they share state
// with the tests through these globals.
std::atomic<int> gCalls{0};
std::atomic<int> gFailures{0};  // how many calls a stub still fails
// The errno that failingPread and failingPwrite report; set it before the call under test.
std::atomic<int> gErrno{0};

ssize_t realPread(int fd, void* b, size_t n, off_t o) { return ::pread(fd, b, n, o); }
// Fails gFailures times, counting down, then passes through to the real call. With gFailures = 2
// the third call succeeds, which lets a test tell a retried error from a final one.
ssize_t failingPread(int fd, void* b, size_t n, off_t o) {
  ++gCalls;
  if (gFailures > 0) {
    --gFailures;
    errno = gErrno;
    return -1;
  }
  return realPread(fd, b, n, o);
}
// Fails on every call and ignores gFailures, so it suits errors that are expected to end the write
// at once.
ssize_t failingPwrite(int, const void*, size_t, off_t) {
  errno = gErrno;
  return -1;
}
// Writes at most 7 bytes per call. That is a legal partial result for pwrite, so the caller has to
// continue from where it stopped.
ssize_t trickleWrite(int fd, const void* b, size_t n, off_t o) {
  ++gCalls;
  return ::pwrite(fd, b, n < 7 ? n : 7, o);
}

// The access mode is a field, not a set of bits (O_RDONLY is 0), hence the mask before comparing.
// Only O_RDWR is refused; a second attempt with O_RDONLY reaches the kernel.
int refuseReadWrite(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) == O_RDWR) {
    errno = EACCES;
    return -1;
  }
  return ::open(path, flags, mode);
}

std::atomic<int> gDirectorySyncs{0};
std::atomic<int> gFileSyncs{0};
// Tells directories from files by asking fstat about the descriptor, since fsync is used for both.
// A descriptor that fstat cannot describe counts as a file.
int countingFsync(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ++gDirectorySyncs; else ++gFileSyncs;
  return ::fsync(fd);
}
// Adds to the same counter as countingFsync, so the file total does not depend on which of the two
// calls a sync flag selects.
int countingFdatasync(int fd) {
  ++gFileSyncs;
  return ::fdatasync(fd);
}

}  // namespace

// Rows share one directory, so names matter: "missing" must never be created by a row, and "new"
// must not exist before its exclusive open.
TEST_F(PosixFileTest, OpenErrorTable) {
  writeFileBytes(dir.file("exists"), "x");
  std::filesystem::create_directory(dir.file("subdir"));
  struct Case {
    std::string name;
    int flags;
    int expected;
  } cases[] = {
      {dir.file("subdir"), OpenReadWrite | OpenCreate, KORVEX_CANTOPEN_ISDIR},
      {dir.file("subdir"), OpenReadOnly, KORVEX_CANTOPEN_ISDIR},
      {dir.file("exists"), OpenReadWrite | OpenCreate | OpenExclusive, KORVEX_CANTOPEN},
      {dir.file("missing"), OpenReadWrite, KORVEX_CANTOPEN},
      {dir.file("missing"), OpenReadOnly, KORVEX_CANTOPEN},
      {dir.file("nodir/x"), OpenReadWrite | OpenCreate, KORVEX_CANTOPEN},
      {dir.file("exists"), OpenReadWrite, KORVEX_OK},
      {dir.file("made"), OpenReadWrite | OpenCreate, KORVEX_OK},
      {dir.file("new"), OpenReadWrite | OpenCreate | OpenExclusive, KORVEX_OK},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so that a message from an earlier row cannot satisfy the
    // checks below.
    LogCapture log;
    TestFile f(vfs);
    int granted = 0;
    EXPECT_EQ(f.open(c.name.c_str(), c.flags, &granted), c.expected) << c.name;
    EXPECT_EQ(f.isOpen(), c.expected == KORVEX_OK) << c.name;
    // Compares with the plain code only; the directory rows return KORVEX_CANTOPEN_ISDIR and are
    // not checked for log text.
    if (c.expected == KORVEX_CANTOPEN) {
      EXPECT_TRUE(log.contains("cannot open file at line", KORVEX_CANTOPEN)) << log.all();
      EXPECT_TRUE(log.contains("posixOpen(" + c.name + ")", KORVEX_CANTOPEN)) << log.all();
    }
    // Each succeeding row asks for read-write, so the granted flags must say so.
    if (c.expected == KORVEX_OK) {
      EXPECT_TRUE(granted & OpenReadWrite) << c.name;
    }
  }
  // The TestFile of that row is gone by now; the created file has to remain on disk.
  EXPECT_TRUE(std::filesystem::exists(dir.file("made")));
}

// An open for read-write that is refused falls back to read-only, and the granted flags must
// report the weaker access so that the caller knows.
TEST_F(PosixFileTest, RefusedReadWriteOpenIsGrantedReadOnly) {
  // The file has to exist beforehand, because the read-only fallback cannot create it.
  writeFileBytes(dir.file("ro"), "hello");
  // A stub refusing write access works even for root, who ignores modes.
  stub("open", refuseReadWrite);
  TestFile f(vfs);
  int granted = 0;
  ASSERT_EQ(f.open(dir.file("ro").c_str(), OpenReadWrite | OpenCreate | OpenMainDb, &granted),
            KORVEX_OK);
  EXPECT_TRUE(granted & OpenReadOnly);
  // The fallback drops OpenCreate along with OpenReadWrite, while the file type flag checked next
  // is kept.
  EXPECT_FALSE(granted & (OpenReadWrite | OpenCreate));
  EXPECT_TRUE(granted & OpenMainDb);
  char buffer[5];
  EXPECT_EQ(osRead(f.file(), buffer, 5, 0), KORVEX_OK);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  EXPECT_EQ(osWrite(f.file(), "x", 1, 0), KORVEX_IOERR_WRITE);
  // Exclusive opens are never downgraded.
  TestFile g(vfs);
  EXPECT_EQ(g.open(dir.file("other").c_str(), OpenReadWrite | OpenCreate | OpenExclusive),
            KORVEX_CANTOPEN);
}

TEST_F(PosixFileTest, ReadOnlyModeFileIsGrantedReadOnly) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes (the stub test covers the rule)";
  writeFileBytes(dir.file("ro"), "hello");
  chmod(dir.file("ro").c_str(), 0444);
  TestFile f(vfs);
  int granted = 0;
  ASSERT_EQ(f.open(dir.file("ro").c_str(), OpenReadWrite | OpenCreate, &granted), KORVEX_OK);
  EXPECT_TRUE(granted & OpenReadOnly);
  // Starts as true so that the check fails if osAccess leaves it untouched. The call itself
  // returns KORVEX_OK, because "not writable" is an answer and not an error.
  bool writable = true;
  EXPECT_EQ(osAccess(vfs, dir.file("ro").c_str(), AccessReadWrite, &writable), KORVEX_OK);
  EXPECT_FALSE(writable);
}

TEST_F(PosixFileTest, TemporaryFileHasNoNameAndLeavesNothing) {
  // Pointing temporary files at the scratch directory is what makes the emptiness checks below
  // meaningful.
  ASSERT_EQ(setTempDirectory(dir.path().c_str()), KORVEX_OK);
  TestFile f(vfs);
  int granted = 0;
  ASSERT_EQ(f.open(nullptr, OpenTempDb, &granted), KORVEX_OK);
  EXPECT_TRUE(granted & OpenReadWrite);
  EXPECT_TRUE(granted & OpenDeleteOnClose);
  // Writing at 4096 in an empty file leaves a hole before it; the data must still be readable
  // through the descriptor although the file has no name.
  ASSERT_EQ(osWrite(f.file(), "temporary", 9, 4096), KORVEX_OK);
  char buffer[9];
  ASSERT_EQ(osRead(f.file(), buffer, 9, 4096), KORVEX_OK);
  EXPECT_EQ(std::string(buffer, 9), "temporary");
  // Removed from the directory at once (Linux keeps the data until close).
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_EQ(f.close(), KORVEX_OK);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // A named delete-on-close file goes the same way.
  TestFile g(vfs);
  ASSERT_EQ(g.open(dir.file("scratch").c_str(),
                   OpenReadWrite | OpenCreate | OpenDeleteOnClose | OpenSubJournal),
            KORVEX_OK);
  g.close();
  // Looked at only after the close, so this does not pin down when the name disappears.
  EXPECT_FALSE(std::filesystem::exists(dir.file("scratch")));
}

// The file holds 1000 bytes and each read asks for 100. At 950 there are 50 bytes and then 50
// zeros, at 5000 only zeros, and at 900 the read ends exactly at the end of the file and is not
// short.
TEST_F(PosixFileTest, ShortReadZeroFillsTheTail) {
  writeFileBytes(dir.file("f"), std::string(1000, 'z'));
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f").c_str(), kRwc), KORVEX_OK);
  struct Case {
    int64_t offset;
    int expectedZ;  // bytes of file content before the zero tail
  } cases[] = {{950, 50}, {5000, 0}, {900, 100}};
  for (const Case& c : cases) {
    unsigned char buffer[100];
    // A filler other than zero shows that osRead itself writes the zero tail.
    std::memset(buffer, 0xAA, sizeof buffer);
    int expected = c.expectedZ == 100 ? KORVEX_OK : KORVEX_IOERR_SHORT_READ;
    EXPECT_EQ(osRead(f.file(), buffer, 100, c.offset), expected) << c.offset;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(buffer[i], i < c.expectedZ ? 'z' : 0) << c.offset << " at " << i;
    }
  }
}

TEST_F(PosixFileTest, ReadRetriesTransientErrorsAndLogsTheDelay) {
  writeFileBytes(dir.file("f"), "abcdef");
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f").c_str(), kRwc), KORVEX_OK);
  stub("pread", failingPread);
  LogCapture log;
  char buffer[6];

  // Two failures, then success. The 75ms in the log fits waits of 25 and 50, growing from the
  // default step of 25 that FileControls reads back.
  gFailures = 2;
  gErrno = EAGAIN;
  ASSERT_EQ(osRead(f.file(), buffer, 6, 0), KORVEX_OK);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_TRUE(log.contains("delayed 75ms for lock/sharing conflict at line", KORVEX_NOTICE))
      << log.all();

  // EINTR is retried at once and not reported.
  log.clear();
  gFailures = 3;
  gErrno = EINTR;
  EXPECT_EQ(osRead(f.file(), buffer, 6, 0), KORVEX_OK);
  EXPECT_EQ(log.size(), 0u) << log.all();

  // A hard failure is an I/O error with the OS error logged.
  gFailures = 1;
  gErrno = EIO;
  // Only one failure is armed, so a retry would have succeeded; getting the error proves that EIO
  // is not retried.
  EXPECT_EQ(osRead(f.file(), buffer, 6, 0), KORVEX_IOERR_READ);
  std::string expected = "(" + std::to_string(EIO) + ") posixRead(" + dir.file("f") + ") - ";
  EXPECT_TRUE(log.contains("os_posix:", KORVEX_IOERR_READ)) << log.all();
  EXPECT_TRUE(log.contains(expected, KORVEX_IOERR_READ)) << log.all();
  // The file remembers the OS error, so it can be asked for after the failed call has returned.
  int last = 0;
  osFileControl(f.file(), FileControlLastErrno, &last);
  EXPECT_EQ(last, EIO);
}

TEST_F(PosixFileTest, WriteLoopsOverPartialWritesAndReportsDiskFull) {
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f").c_str(), kRwc), KORVEX_OK);
  stub("pwrite", trickleWrite);
  gCalls = 0;
  const std::string text = "a write that arrives seven bytes at a time";
  ASSERT_EQ(osWrite(f.file(), text.data(), int(text.size()), 10), KORVEX_OK);
  // The count is rounded up: the text has 42 bytes, and (42 + 6) / 7 gives 6 calls.
  EXPECT_EQ(gCalls, int((text.size() + 6) / 7));
  // The write began at offset 10 of an empty file, so the skipped bytes read back as zeros.
  EXPECT_EQ(readFileBytes(dir.file("f")), std::string(10, '\0') + text);

  // No space and an exceeded quota both mean a full disk to the caller; another errno is a plain
  // write error. The step name in the log keeps the two paths apart.
  struct Case {
    int err;
    int code;
    const char* step;
  } cases[] = {{ENOSPC, KORVEX_FULL, "posixWrite1"},
               {EDQUOT, KORVEX_FULL, "posixWrite1"},
               {EIO, KORVEX_IOERR_WRITE, "posixWrite2"}};
  stub("pwrite", failingPwrite);
  for (const Case& c : cases) {
    LogCapture log;
    gErrno = c.err;
    EXPECT_EQ(osWrite(f.file(), "x", 1, 0), c.code);
    EXPECT_TRUE(log.contains(c.step, c.code)) << log.all();
  }
}

// Without a chunk size a truncate is exact. With one, sizes are rounded up to a multiple of it,
// and a size hint may enlarge the file but never shrink it.
TEST_F(PosixFileTest, TruncateRoundsToTheChunkSizeAndSizeHintGrows) {
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f").c_str(), kRwc), KORVEX_OK);
  int64_t size = -1;
  ASSERT_EQ(osTruncate(f.file(), 5000), KORVEX_OK);
  ASSERT_EQ(osFileSize(f.file(), &size), KORVEX_OK);
  EXPECT_EQ(size, 5000);

  // A size hint does nothing without a chunk size.
  int64_t hint = 20000;
  ASSERT_EQ(osFileControl(f.file(), FileControlSizeHint, &hint), KORVEX_OK);
  osFileSize(f.file(), &size);
  EXPECT_EQ(size, 5000);

  int chunk = 4096;
  ASSERT_EQ(osFileControl(f.file(), FileControlChunkSize, &chunk), KORVEX_OK);
  // With chunks of 4096, 5000 needs two and becomes 8192, 100 becomes 4096, and exact multiples,
  // zero included, stay as they are. The last row leaves the file empty for the hint that follows.
  struct Case {
    int64_t requested, expected;
  } cases[] = {{5000, 8192}, {100, 4096}, {8192, 8192}, {0, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(osTruncate(f.file(), c.requested), KORVEX_OK);
    osFileSize(f.file(), &size);
    EXPECT_EQ(size, c.expected) << c.requested;
  }
  ASSERT_EQ(osFileControl(f.file(), FileControlSizeHint, &hint), KORVEX_OK);
  osFileSize(f.file(), &size);
  // The hint of 20000 needs five chunks: 5 * 4096 = 20480.
  EXPECT_EQ(size, 20480);
  hint = 100;  // smaller than the file: nothing
  ASSERT_EQ(osFileControl(f.file(), FileControlSizeHint, &hint), KORVEX_OK);
  osFileSize(f.file(), &size);
  EXPECT_EQ(size, 20480);
}

// Syncing a file does not by itself make its new directory entry durable, so the first sync after
// creating one of these files must also sync the directory. An entry that already existed needs
// none, and a sub-journal gets none.
TEST_F(PosixFileTest, SyncsTheDirectoryOnceAfterCreatingAJournal) {
  stub("fsync", countingFsync);
  stub("fdatasync", countingFdatasync);
  struct Case {
    const char* name;
    int flags;
    bool precreate;
    int directorySyncs;
  } cases[] = {
      {"j1", OpenReadWrite | OpenCreate | OpenMainJournal, false, 1},
      {"j2", OpenReadWrite | OpenCreate | OpenMainJournal, true, 0},  // existed: nothing new
      {"w1", OpenReadWrite | OpenCreate | OpenWal, false, 1},
      {"m1", OpenReadWrite | OpenCreate | OpenExclusive | OpenMasterJournal, false, 1},
      {"d1", OpenReadWrite | OpenCreate | OpenMainDb, false, 1},
      {"s1", OpenReadWrite | OpenCreate | OpenSubJournal, false, 0},
  };
  for (const Case& c : cases) {
    if (c.precreate) writeFileBytes(dir.file(c.name), "");
    TestFile f(vfs);
    ASSERT_EQ(f.open(dir.file(c.name).c_str(), c.flags), KORVEX_OK) << c.name;
    // Reset after the open, so that only the two syncs below are counted.
    gDirectorySyncs = 0;
    gFileSyncs = 0;
    ASSERT_EQ(osWrite(f.file(), "data", 4, 0), KORVEX_OK);
    ASSERT_EQ(osSync(f.file(), SyncNormal), KORVEX_OK);
    // The second sync must reach the file again but not the directory, which is why the directory
    // count stays at 1 or 0 while the file count is 2.
    ASSERT_EQ(osSync(f.file(), SyncFull | SyncDataOnly), KORVEX_OK);
    EXPECT_EQ(gFileSyncs, 2) << c.name;
    EXPECT_EQ(gDirectorySyncs, c.directorySyncs) << c.name;
  }
  // Delete syncs the directory only when asked to.
  gDirectorySyncs = 0;
  // j1 and j2 are left over from the loop above, so renaming those rows breaks this part.
  ASSERT_EQ(osDelete(vfs, dir.file("j1").c_str(), false), KORVEX_OK);
  EXPECT_EQ(gDirectorySyncs, 0);
  ASSERT_EQ(osDelete(vfs, dir.file("j2").c_str(), true), KORVEX_OK);
  EXPECT_EQ(gDirectorySyncs, 1);
}

TEST_F(PosixFileTest, DeleteAndAccess) {
  writeFileBytes(dir.file("full"), "content");
  writeFileBytes(dir.file("empty"), "");
  std::filesystem::create_directory(dir.file("subdir"));
  {
    LogCapture log;
    // Deleting a missing file has its own code and logs nothing, so callers can treat it as
    // harmless. The log must be checked before the next delete, which does log.
    EXPECT_EQ(osDelete(vfs, dir.file("missing").c_str(), false), KORVEX_IOERR_DELETE_NOENT);
    EXPECT_EQ(osDelete(vfs, dir.file("missing").c_str(), true), KORVEX_IOERR_DELETE_NOENT);
    EXPECT_EQ(log.size(), 0u) << log.all();
    EXPECT_EQ(osDelete(vfs, dir.file("subdir").c_str(), false), KORVEX_IOERR_DELETE);
    EXPECT_TRUE(log.contains("posixDelete", KORVEX_IOERR_DELETE)) << log.all();
  }
  // An empty file counts as not existing for AccessExists but is still readable and writable. For
  // "missing/below" even the parent directory is absent, which must also be a plain "no".
  struct Case {
    const char* name;
    bool exists, read, readWrite;
  } cases[] = {
      {"full", true, true, true}, {"empty", false, true, true}, {"missing", false, false, false},
      {"missing/below", false, false, false}};
  for (const Case& c : cases) {
    bool answer;
    ASSERT_EQ(osAccess(vfs, dir.file(c.name).c_str(), AccessExists, &answer), KORVEX_OK);
    EXPECT_EQ(answer, c.exists) << c.name;
    ASSERT_EQ(osAccess(vfs, dir.file(c.name).c_str(), AccessRead, &answer), KORVEX_OK);
    EXPECT_EQ(answer, c.read) << c.name;
    ASSERT_EQ(osAccess(vfs, dir.file(c.name).c_str(), AccessReadWrite, &answer), KORVEX_OK);
    EXPECT_EQ(answer, c.readWrite) << c.name;
  }
  ASSERT_EQ(osDelete(vfs, dir.file("full").c_str(), true), KORVEX_OK);
  EXPECT_FALSE(std::filesystem::exists(dir.file("full")));
}

// Relative names are put behind the base directory, and "." parts and doubled slashes are removed.
// A ".." stays, since dropping it as text would give a wrong path where the part before it is a
// symbolic link.
TEST_F(PosixFileTest, FullPathnames) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  char out[4096];
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"/a/b/c.db", "/a/b/c.db"},
      {"/a//b/./c.db", "/a/b/c.db"},
      {"/a/b/../c.db", "/a/b/../c.db"},  // ".." is left to the kernel
      {"/C:/x.db", "/C:/x.db"},          // an ordinary Linux path
      {"rel.db", std::string(cwd) + "/rel.db"},
      {"./sub/./rel.db", std::string(cwd) + "/sub/rel.db"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(osFullPathname(vfs, c.name.c_str(), int(sizeof out), out), KORVEX_OK) << c.name;
    EXPECT_EQ(std::string(out), c.expected) << c.name;
  }
  // The data directory replaces the working directory as the base of relative names; absolute
  // names ignore it.
  ASSERT_EQ(setDataDirectory("/data/dir"), KORVEX_OK);
  ASSERT_EQ(osFullPathname(vfs, "rel.db", int(sizeof out), out), KORVEX_OK);
  EXPECT_EQ(std::string(out), "/data/dir/rel.db");
  ASSERT_EQ(osFullPathname(vfs, "/abs.db", int(sizeof out), out), KORVEX_OK);
  EXPECT_EQ(std::string(out), "/abs.db");
  // A result that does not fit is an error, never a cut path.
  EXPECT_EQ(osFullPathname(vfs, "/a/b/c.db", 9, out), KORVEX_CANTOPEN_FULLPATH);
  // The path has 9 characters and needs a tenth byte for the terminating zero, so 10 is the
  // smallest size that fits.
  EXPECT_EQ(osFullPathname(vfs, "/a/b/c.db", 10, out), KORVEX_OK);
}

TEST_F(PosixFileTest, FileControls) {
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f").c_str(), kRwc), KORVEX_OK);
  OsFile* file = f.file();
  EXPECT_EQ(osSectorSize(file), 4096);
  EXPECT_EQ(osDeviceCharacteristics(file), CapPowersafeOverwrite);

  // For the integer settings a negative value asks for the current state and is overwritten with
  // the answer; 0 or 1 sets it.
  int value = -1;
  ASSERT_EQ(osFileControl(file, FileControlPersistWal, &value), KORVEX_OK);
  EXPECT_EQ(value, 0);
  value = 1;
  osFileControl(file, FileControlPersistWal, &value);
  value = -1;
  osFileControl(file, FileControlPersistWal, &value);
  EXPECT_EQ(value, 1);

  value = 0;
  osFileControl(file, FileControlPowersafeOverwrite, &value);
  // Powersafe overwrite is the only capability reported by default, so switching it off leaves 0.
  EXPECT_EQ(osDeviceCharacteristics(file), 0);
  value = -1;
  osFileControl(file, FileControlPowersafeOverwrite, &value);
  EXPECT_EQ(value, 0);

  char* name = nullptr;
  ASSERT_EQ(osFileControl(file, FileControlVfsName, &name), KORVEX_OK);
  EXPECT_STREQ(name, "posix");
  // The name is handed over in allocated memory, and the caller must free it with memFree.
  memFree(name);

  // Values that are not positive change nothing and are replaced by the current ones: {0, 0} reads
  // the defaults here, and {-1, 0} reads 3 and 5 below.
  int policy[2] = {0, 0};
  ASSERT_EQ(osFileControl(file, FileControlRetryPolicy, policy), KORVEX_OK);
  EXPECT_EQ(policy[0], 10);
  EXPECT_EQ(policy[1], 25);
  int changed[2] = {3, 5};
  osFileControl(file, FileControlRetryPolicy, changed);
  int read[2] = {-1, 0};
  osFileControl(file, FileControlRetryPolicy, read);
  EXPECT_EQ(read[0], 3);
  EXPECT_EQ(read[1], 5);
  osFileControl(file, FileControlRetryPolicy, policy);  // back to 10, 25

  int64_t limit = -1;
  ASSERT_EQ(osFileControl(file, FileControlMmapSize, &limit), KORVEX_OK);
  EXPECT_EQ(limit, 0);  // off by default
  limit = int64_t(1) << 40;  // capped at the global maximum
  osFileControl(file, FileControlMmapSize, &limit);
  // Setting a limit returns the previous one, here still 0. The capped value shows only in the
  // query that follows.
  EXPECT_EQ(limit, 0);
  limit = -1;
  osFileControl(file, FileControlMmapSize, &limit);
  EXPECT_EQ(limit, 0x7FFF0000);

  // An operation the file does not handle must be reported as not found rather than silently
  // accepted.
  for (int op : {2, 3, 7, 8, 11, 14, 15, 22, 99}) {
    EXPECT_EQ(osFileControl(file, op, &value), KORVEX_NOTFOUND) << op;
  }
}

TEST_F(PosixFileTest, PsowUriParameterTurnsPowersafeOff) {
  // The lengths are given explicitly because the strings contain zeros: "psow", zero, "0", zero
  // makes 7 bytes. The literals are split because \0 followed by the digit 0 would be read as a
  // single octal escape.
  struct Case {
    std::string params;  // key, zero, value, zero ... (then the empty key)
    int flags;
    int expected;
  } cases[] = {
      {std::string("psow\0" "0\0", 7), OpenUri | OpenMainDb, 0},
      {std::string("psow\0" "no\0", 8), OpenUri | OpenMainDb, 0},
      {std::string("cache\0" "shared\0psow\0" "1\0", 20), OpenUri | OpenMainDb,
       CapPowersafeOverwrite},
      {std::string(""), OpenUri | OpenMainDb, CapPowersafeOverwrite},
      {std::string("psow\0" "0\0", 7), OpenMainDb, CapPowersafeOverwrite},  // not a URI
  };
  for (const Case& c : cases) {
    // Parameters lie in memory directly behind the path's terminating zero. The closing zeros
    // supply the empty key that ends the list, also when there are no parameters.
    std::string buffer = dir.file("u.db") + std::string(1, '\0') + c.params + std::string(2, '\0');
    TestFile f(vfs);
    // Each row opens the same file again, so the result must come from the flags and parameters of
    // this open. In the last row the same bytes are ignored because OpenUri is absent.
    ASSERT_EQ(f.open(buffer, OpenReadWrite | OpenCreate | c.flags), KORVEX_OK);
    EXPECT_EQ(osDeviceCharacteristics(f.file()), c.expected);
  }
}

TEST_F(PosixFileTest, TemporaryNames) {
  std::set<std::string> seen;
  ASSERT_EQ(setTempDirectory(dir.path().c_str()), KORVEX_OK);
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f").c_str(), kRwc), KORVEX_OK);
  // regex_match has to match the whole name, so a doubled separator or a random part of another
  // length fails.
  const std::regex pattern(dir.path() + "/xevrok_[A-Za-z0-9]{15}");
  for (int i = 0; i < 50; ++i) {
    char* name = nullptr;
    ASSERT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_OK);
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    // The set takes its own copy, so the name can be freed right after.
    seen.insert(name);
    memFree(name);
  }
  EXPECT_EQ(seen.size(), 50u);

  // A trailing separator in the setting is not doubled.
  ASSERT_EQ(setTempDirectory((dir.path() + "/").c_str()), KORVEX_OK);
  char* name = nullptr;
  ASSERT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_OK);
  EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  memFree(name);

  // Without a setting: $TMPDIR when writable, else the next default.
  setTempDirectory(nullptr);
  const char* old = getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may not survive the setenv calls below.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir.path().c_str(), 1);
  ASSERT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_OK);
  EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  memFree(name);
  setenv("TMPDIR", dir.file("absent").c_str(), 1);
  ASSERT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_OK);
  // rfind with position 0 tests only the start of the string, so npos means that the name does not
  // begin with the scratch directory.
  EXPECT_EQ(std::string(name).rfind(dir.path(), 0), std::string::npos) << name;
  memFree(name);
  // An unset variable is removed again rather than left empty, so later tests see the same
  // environment.
  if (old) setenv("TMPDIR", saved.c_str(), 1); else unsetenv("TMPDIR");

  // A setting too long to leave room for the name is refused.
  std::string longDir(4096 - 21, 'd');
  // The directory has 4076 characters. With a separator, the 22-character name and the final zero
  // the result would need 4100 bytes, more than 4096.
  ASSERT_EQ(setTempDirectory(("/" + longDir).c_str()), KORVEX_OK);
  LogCapture log;
  EXPECT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_ERROR);
  EXPECT_TRUE(log.contains("posixGetTempname1", KORVEX_ERROR)) << log.all();
}

// A fetch that cannot be served from the mapping still returns KORVEX_OK, with a null pointer that
// tells the caller to use osRead.
TEST_F(PosixFileTest, MemoryMappedFetch) {
  std::string content(3 * 4096, 0);
  // 4096 is not a multiple of 26, so pages start with different letters ('a', then 'o') and a
  // fetch from the wrong page would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  writeFileBytes(dir.file("m"), content);
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("m").c_str(), kRwc), KORVEX_OK);
  // Starts non-null, so that the null checked below must have been stored by osFetch.
  void* p = reinterpret_cast<void*>(1);
  // Off by default: the caller must read.
  ASSERT_EQ(osFetch(f.file(), 0, 4096, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);

  // 1 MiB is well above the 12288 bytes of the file, so the limit does not cut the mapping short.
  int64_t limit = 1 << 20;
  ASSERT_EQ(osFileControl(f.file(), FileControlMmapSize, &limit), KORVEX_OK);
  ASSERT_EQ(osFetch(f.file(), 4096, 4096, &p), KORVEX_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, content.data() + 4096, 4096), 0);
  // A write is visible through the mapping and through read.
  ASSERT_EQ(osWrite(f.file(), "XYZ", 3, 4096), KORVEX_OK);
  EXPECT_EQ(std::memcmp(p, "XYZ", 3), 0);
  // Gives back the fetched page; p must not be used after this.
  ASSERT_EQ(osUnfetch(f.file(), 4096, p), KORVEX_OK);
  char buffer[4];
  ASSERT_EQ(osRead(f.file(), buffer, 4, 4095), KORVEX_OK);
  // The read crosses the page boundary: one old byte at 4095, an 'n', then the three bytes just
  // written.
  EXPECT_EQ(std::string(buffer, 4), std::string(1, content[4095]) + "XYZ");

  // Beyond the mapped part: null.
  ASSERT_EQ(osFetch(f.file(), 3 * 4096 - 10, 20, &p), KORVEX_OK);
  // The range would end at 12298, past the 12288 bytes of the file. A range that fits only in part
  // is not served at all.
  EXPECT_EQ(p, nullptr);
  // Truncation shrinks what the mapping may serve.
  ASSERT_EQ(osTruncate(f.file(), 4096), KORVEX_OK);
  ASSERT_EQ(osFetch(f.file(), 4096, 100, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);
  unsigned char tail[8];
  // Reading at the new end finds no bytes, so the buffer is zero-filled and the read reported as
  // short; the old content must not reappear.
  EXPECT_EQ(osRead(f.file(), tail, 8, 4096), KORVEX_IOERR_SHORT_READ);
  EXPECT_EQ(tail[0], 0);
  ASSERT_EQ(osUnfetch(f.file(), 0, nullptr), KORVEX_OK);
}
