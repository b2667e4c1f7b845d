// The Windows file layer where it differs from other ports: its two Vfs
// objects, the retry policy against other programs holding a file, the
// "os_win" logs, temporary and full path names, long paths, deleting a file
// another process holds open, and the system-call table.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/win_vfs.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

std::wstring wide(const std::string& s) { return std::filesystem::path(s).wstring(); }

// A short retry policy for the duration of a test (the default waits up
// to 1.4 s before giving up).
class RetryPolicy {
 public:
  RetryPolicy(int count, int delayMs) {
    getRetryPolicy(&count_, &delay_);
    setRetryPolicy(count, delayMs);
  }
  ~RetryPolicy() { setRetryPolicy(count_, delay_); }

 private:
  int count_, delay_;
};

class WinFileTest : public ::testing::Test {
 protected:
  void TearDown() override { restoreSystemCalls(); }
  void restoreSystemCalls() {
    Vfs* v = winVfs();
    v->xSetSystemCall(v, nullptr, nullptr);  // every entry back to its default
  }
  template <typename F>
  void stub(const char* name, F* replacement) {
    Vfs* v = winVfs();
    ASSERT_EQ(v->xSetSystemCall(v, name, reinterpret_cast<SystemCallPtr>(replacement)), KORVEX_OK);
  }
  ScratchDir dir;
  Vfs* vfs = winVfs();
};

// ReadFile that fails gFailures times with gError, then reads.
int gFailures = 0;
DWORD gError = 0;
BOOL WINAPI failingRead(HANDLE h, LPVOID buffer, DWORD n, LPDWORD got, LPOVERLAPPED at) {
  if (gFailures > 0) {
    --gFailures;
    SetLastError(gError);
    return FALSE;
  }
  return ReadFile(h, buffer, n, got, at);
}

// CreateFileW that refuses write access as a read-only medium would.
int gRefusals = 0;
HANDLE WINAPI refuseWriteAccess(LPCWSTR path, DWORD access, DWORD share,
                                LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                DWORD attributes, HANDLE templateFile) {
  if (access & GENERIC_WRITE) {
    ++gRefusals;
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(path, access, share, security, disposition, attributes, templateFile);
}

}  // namespace

TEST_F(WinFileTest, ShortReadZeroFillsTheTail) {
  writeFileBytes(dir.file("f"), std::string(1000, 'z'));
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f"), kRwc), KORVEX_OK);
  struct Case {
    int64_t offset;
    int content;  // bytes of file content before the zero tail
  } cases[] = {{950, 50}, {5000, 0}, {900, 100}};
  for (const Case& c : cases) {
    unsigned char buffer[100];
    std::memset(buffer, 0xAA, sizeof buffer);
    int expected = c.content == 100 ? KORVEX_OK : KORVEX_IOERR_SHORT_READ;
    EXPECT_EQ(osRead(f.file(), buffer, 100, c.offset), expected) << c.offset;
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(buffer[i], i < c.content ? 'z' : 0) << c.offset << " at " << i;
    }
  }
}

TEST_F(WinFileTest, OpenErrorTable) {
  LogCapture log;
  TestFile f(vfs);
  int granted = 0;
  // A folder is not a file.
  EXPECT_EQ(f.open(dir.path(), kRwc), KORVEX_CANTOPEN_ISDIR);
  // A new file must be new.
  writeFileBytes(dir.file("exists"), "x");
  EXPECT_EQ(f.open(dir.file("exists"), kRwc | OpenExclusive), KORVEX_CANTOPEN);
  EXPECT_TRUE(log.contains("os_win:", KORVEX_CANTOPEN)) << log.all();
  EXPECT_TRUE(log.contains("winOpen(" + dir.file("exists") + ")", KORVEX_CANTOPEN)) << log.all();
  EXPECT_TRUE(log.contains("cannot open file at line", KORVEX_CANTOPEN)) << log.all();
  // A file the system will not open for writing is granted read-only,
  // after the retries that access denied earns (a scanner may hold the
  // file for a moment). The refusal is made by a stub: the tests may run
  // with rights that write through a read-only attribute.
  {
    RetryPolicy quick(2, 1);
    writeFileBytes(dir.file("ro"), "data");
    stub("CreateFileW", refuseWriteAccess);
    gRefusals = 0;
    ASSERT_EQ(f.open(dir.file("ro"), kRwc, &granted), KORVEX_OK);
    EXPECT_EQ(gRefusals, 3);  // the first try and two retries
    EXPECT_TRUE(granted & OpenReadOnly);
    EXPECT_FALSE(granted & OpenReadWrite);
    char c;
    EXPECT_EQ(osRead(f.file(), &c, 1, 0), KORVEX_OK);
    EXPECT_NE(osWrite(f.file(), "y", 1, 0), KORVEX_OK);
    f.close();
    restoreSystemCalls();
  }
  // A missing file without create.
  EXPECT_EQ(f.open(dir.file("absent"), OpenReadOnly | OpenMainDb), KORVEX_CANTOPEN);
}

TEST_F(WinFileTest, TransientErrorsAreRetriedAndHardOnesLogged) {
  writeFileBytes(dir.file("f"), "abcdef");
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f"), kRwc), KORVEX_OK);
  stub("ReadFile", failingRead);
  LogCapture log;
  char buffer[6];

  // Two sharing violations, then success: 25 + 50 ms.
  gFailures = 2;
  gError = ERROR_SHARING_VIOLATION;
  ASSERT_EQ(osRead(f.file(), buffer, 6, 0), KORVEX_OK);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
  EXPECT_TRUE(log.contains("delayed 75ms for lock/sharing conflict at line", KORVEX_NOTICE))
      << log.all();

  // A hard failure: the step, the path and the system's text, one line.
  log.clear();
  gFailures = 1;
  gError = ERROR_INVALID_PARAMETER;
  EXPECT_EQ(osRead(f.file(), buffer, 6, 0), KORVEX_IOERR_READ);
  EXPECT_TRUE(log.contains("os_win:", KORVEX_IOERR_READ)) << log.all();
  EXPECT_TRUE(log.contains(": (87) winRead(" + dir.file("f") + ") - ", KORVEX_IOERR_READ))
      << log.all();
  // The system's text is cut at its first line end.
  EXPECT_FALSE(log.contains("\r", KORVEX_IOERR_READ)) << log.all();
  EXPECT_FALSE(log.contains("\n", KORVEX_IOERR_READ)) << log.all();
  int last = 0;
  osFileControl(f.file(), FileControlLastErrno, &last);
  EXPECT_EQ(last, ERROR_INVALID_PARAMETER);

  // The end of the file is no error.
  gFailures = 1;
  gError = ERROR_HANDLE_EOF;
  EXPECT_EQ(osRead(f.file(), buffer, 6, 0), KORVEX_IOERR_SHORT_READ);
}

// Opens args[0] with no sharing at all, publishes args[1], holds the file
// for args[2] milliseconds and closes it.
KORVEX_CHILD_MAIN(holdWithoutSharing) {
  HANDLE h = CreateFileW(wide(args.at(0)).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  publishFile(args.at(1), "");
  Sleep(DWORD(std::stoi(args.at(2))));
  CloseHandle(h);
  return 0;
}

TEST_F(WinFileTest, OpenWaitsOutAProcessHoldingTheFileWithoutSharing) {
  const std::string path = dir.file("held.db"), ready = dir.file("ready");
  ChildProcess child = startChild("holdWithoutSharing", {path, ready, "150"});
  ASSERT_TRUE(waitForFile(ready, 30000));
  LogCapture log;
  TestFile f(vfs);
  EXPECT_EQ(f.open(path, kRwc), KORVEX_OK);
  EXPECT_TRUE(log.contains("delayed ", KORVEX_NOTICE)) << log.all();
  EXPECT_TRUE(log.contains("ms for lock/sharing conflict at line", KORVEX_NOTICE)) << log.all();
  EXPECT_EQ(waitChild(child), 0);

  // Held for longer than the policy waits: the open fails, logged.
  child = startChild("holdWithoutSharing", {dir.file("long.db"), dir.file("ready2"), "3000"});
  ASSERT_TRUE(waitForFile(dir.file("ready2"), 30000));
  RetryPolicy quick(2, 5);
  log.clear();
  TestFile g(vfs);
  EXPECT_EQ(g.open(dir.file("long.db"), kRwc), KORVEX_CANTOPEN);
  EXPECT_TRUE(log.contains("(32) winOpen(", KORVEX_CANTOPEN)) << log.all();
  EXPECT_EQ(waitChild(child), 0);
}

// Opens args[0] as this layer does (read and write sharing, no delete
// sharing), publishes args[1] and keeps the file open until args[2] exists.
KORVEX_CHILD_MAIN(holdOpen) {
  TestFile f(winVfs());
  if (f.open(args.at(0), kRwc) != KORVEX_OK) return 1;
  publishFile(args.at(1), "");
  return waitForFile(args.at(2), 30000) ? 0 : 2;
}

TEST_F(WinFileTest, DeleteRetriesWhileAnotherProcessHoldsTheFile) {
  RetryPolicy quick(3, 5);
  const std::string path = dir.file("busy.db");
  writeFileBytes(path, "x");
  ChildProcess child = startChild("holdOpen", {path, dir.file("ready"), dir.file("go")});
  ASSERT_TRUE(waitForFile(dir.file("ready"), 30000));
  LogCapture log;
  EXPECT_EQ(osDelete(vfs, path.c_str(), false), KORVEX_IOERR_DELETE);
  EXPECT_TRUE(log.contains("winDelete(" + path + ")", KORVEX_IOERR_DELETE)) << log.all();
  EXPECT_TRUE(std::filesystem::exists(path));
  bool undeletable = false;
  {
    TestFile f(vfs);
    ASSERT_EQ(f.open(path, kRwc), KORVEX_OK);
    undeletable = osDeviceCharacteristics(f.file()) & CapUndeletableWhenOpen;
  }
  EXPECT_TRUE(undeletable);
  writeFileBytes(dir.file("go"), "");
  EXPECT_EQ(waitChild(child), 0);
  EXPECT_EQ(osDelete(vfs, path.c_str(), false), KORVEX_OK);
  EXPECT_FALSE(std::filesystem::exists(path));
  log.clear();
  EXPECT_EQ(osDelete(vfs, path.c_str(), false), KORVEX_IOERR_DELETE_NOENT);
  EXPECT_EQ(log.size(), 0u) << log.all();
}

TEST_F(WinFileTest, AccessAndDeleteQueries) {
  writeFileBytes(dir.file("empty"), "");
  writeFileBytes(dir.file("full"), "x");
  writeFileBytes(dir.file("ro"), "x");
  SetFileAttributesW(wide(dir.file("ro")).c_str(), FILE_ATTRIBUTE_READONLY);
  struct Case {
    std::string name;
    int query;
    bool expected;
  } cases[] = {
      {"empty", AccessExists, false}, {"empty", AccessRead, true},
      {"full", AccessExists, true},   {"full", AccessReadWrite, true},
      {"ro", AccessReadWrite, false}, {"ro", AccessRead, true},
      {"absent", AccessRead, false},  {"absent/deeper", AccessExists, false},
  };
  for (const Case& c : cases) {
    bool result = !c.expected;
    EXPECT_EQ(osAccess(vfs, dir.file(c.name).c_str(), c.query, &result), KORVEX_OK) << c.name;
    EXPECT_EQ(result, c.expected) << c.name << " " << c.query;
  }
  SetFileAttributesW(wide(dir.file("ro")).c_str(), FILE_ATTRIBUTE_NORMAL);
  // A folder is never deleted as a file.
  LogCapture log;
  EXPECT_EQ(osDelete(vfs, dir.path().c_str(), false), KORVEX_IOERR_DELETE);
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

TEST_F(WinFileTest, FullPathnames) {
  char out[kWinMaxPath + 1];
  ASSERT_EQ(osFullPathname(vfs, "/C:/some/dir/file.db", sizeof out, out), KORVEX_OK);
  EXPECT_STREQ(out, "C:\\some\\dir\\file.db");
  ASSERT_EQ(osFullPathname(vfs, "C:\\a\\.\\b\\..\\c.db", sizeof out, out), KORVEX_OK);
  EXPECT_STREQ(out, "C:\\a\\c.db");
  // A relative name lands in the working folder...
  ASSERT_EQ(osFullPathname(vfs, "rel.db", sizeof out, out), KORVEX_OK);
  EXPECT_EQ(std::filesystem::path(out), std::filesystem::current_path() / "rel.db");
  // ...or in the data directory when one is set; absolute names do not.
  ASSERT_EQ(setDataDirectory("D:\\data"), KORVEX_OK);
  ASSERT_EQ(osFullPathname(vfs, "rel.db", sizeof out, out), KORVEX_OK);
  EXPECT_STREQ(out, "D:\\data\\rel.db");
  ASSERT_EQ(osFullPathname(vfs, "C:\\x.db", sizeof out, out), KORVEX_OK);
  EXPECT_STREQ(out, "C:\\x.db");
  setDataDirectory(nullptr);
  // The output size bounds the result.
  EXPECT_EQ(osFullPathname(vfs, "C:\\a\\long\\name.db", 8, out), KORVEX_CANTOPEN_FULLPATH);

  // A reserved device name is refused where the system turns it into the
  // device (newer systems leave such names as files); a device path
  // spelled as one stays one.
  wchar_t system[MAX_PATH];
  const bool mapsDevices = GetFullPathNameW(L"C:\\dir\\aux.db", MAX_PATH, system, nullptr) > 0 &&
                           std::wcsncmp(system, L"\\\\.\\", 4) == 0;
  LogCapture log;
  for (const char* name : {"C:\\dir\\aux.db", "con", "C:/d/NUL.txt", "com1.db"}) {
    EXPECT_EQ(osFullPathname(vfs, name, sizeof out, out),
              mapsDevices ? KORVEX_CANTOPEN_FULLPATH : KORVEX_OK)
        << name;
  }
  if (mapsDevices) {
    EXPECT_TRUE(log.contains(": (123) winFullPathname3(con) - ", KORVEX_CANTOPEN_FULLPATH))
        << log.all();
  }
  ASSERT_EQ(osFullPathname(vfs, "\\\\.\\COM1", sizeof out, out), KORVEX_OK);
  EXPECT_STREQ(out, "\\\\.\\COM1");
}

TEST_F(WinFileTest, TemporaryNamesAndFiles) {
  ASSERT_EQ(setTempDirectory(dir.path().c_str()), KORVEX_OK);
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f"), kRwc), KORVEX_OK);
  const std::regex pattern(".*[/\\\\]xevrok_[A-Za-z0-9]{15}$");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    char* name = nullptr;
    ASSERT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_OK);
    EXPECT_TRUE(std::regex_match(name, pattern)) << name;
    EXPECT_EQ(std::string(name).rfind(dir.path(), 0), 0u) << name;
    seen.insert(name);
    memFree(name);
  }
  EXPECT_EQ(seen.size(), 50u);
  // A temporary file lives in that folder while open and goes at close.
  {
    TestFile t(vfs);
    ASSERT_EQ(t.open(nullptr, OpenReadWrite | OpenCreate | OpenTempDb), KORVEX_OK);
    ASSERT_EQ(osWrite(t.file(), "temp", 4, 0), KORVEX_OK);
    int files = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("xevrok_", 0) == 0) ++files;
    }
    EXPECT_EQ(files, 1);
  }
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_NE(e.path().filename().string().rfind("xevrok_", 0), 0u) << e.path();
  }
  // A setting too long to leave room for the name is refused.
  std::string longDir = "C:\\" + std::string(kWinMaxPath - 22, 'd');
  ASSERT_EQ(setTempDirectory(longDir.c_str()), KORVEX_OK);
  LogCapture log;
  char* name = nullptr;
  EXPECT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_ERROR);
  EXPECT_TRUE(log.contains("winGetTempname1", KORVEX_ERROR)) << log.all();
  // Without a setting the system's temporary folder is used.
  setTempDirectory(nullptr);
  ASSERT_EQ(osFileControl(f.file(), FileControlTempFilename, &name), KORVEX_OK);
  EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  memFree(name);
}

TEST_F(WinFileTest, FileControlsAndCharacteristics) {
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("f"), kRwc), KORVEX_OK);
  EXPECT_EQ(osFileControl(f.file(), 99, nullptr), KORVEX_NOTFOUND);
  char* name = nullptr;
  ASSERT_EQ(osFileControl(f.file(), FileControlVfsName, &name), KORVEX_OK);
  EXPECT_STREQ(name, "win32");
  memFree(name);
  EXPECT_EQ(osSectorSize(f.file()), 4096);
  EXPECT_EQ(osDeviceCharacteristics(f.file()), CapUndeletableWhenOpen | CapPowersafeOverwrite);
  int flag = 0;
  ASSERT_EQ(osFileControl(f.file(), FileControlPowersafeOverwrite, &flag), KORVEX_OK);
  EXPECT_EQ(osDeviceCharacteristics(f.file()), CapUndeletableWhenOpen);
  flag = -1;
  ASSERT_EQ(osFileControl(f.file(), FileControlPowersafeOverwrite, &flag), KORVEX_OK);
  EXPECT_EQ(flag, 0);
  // The chunk size rounds truncation up; the size hint grows the file.
  int chunk = 4096;
  ASSERT_EQ(osFileControl(f.file(), FileControlChunkSize, &chunk), KORVEX_OK);
  ASSERT_EQ(osTruncate(f.file(), 100), KORVEX_OK);
  int64_t size = 0;
  ASSERT_EQ(osFileSize(f.file(), &size), KORVEX_OK);
  EXPECT_EQ(size, 4096);
  int64_t hint = 10000;
  ASSERT_EQ(osFileControl(f.file(), FileControlSizeHint, &hint), KORVEX_OK);
  ASSERT_EQ(osFileSize(f.file(), &size), KORVEX_OK);
  EXPECT_EQ(size, 12288);
  // The retry policy reads back what it does not change.
  int policy[2] = {0, 0};
  ASSERT_EQ(osFileControl(f.file(), FileControlRetryPolicy, policy), KORVEX_OK);
  EXPECT_EQ(policy[0], 10);
  EXPECT_EQ(policy[1], 25);
}

TEST_F(WinFileTest, MemoryMappedFetchAndWriteThroughTheView) {
  TestFile f(vfs);
  ASSERT_EQ(f.open(dir.file("m"), kRwc), KORVEX_OK);
  std::string page(65536, 'p');
  ASSERT_EQ(osWrite(f.file(), page.data(), int(page.size()), 0), KORVEX_OK);
  void* p = nullptr;
  ASSERT_EQ(osFetch(f.file(), 0, 4096, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);  // off by default
  int64_t limit = 1 << 20;
  ASSERT_EQ(osFileControl(f.file(), FileControlMmapSize, &limit), KORVEX_OK);
  EXPECT_EQ(limit, 0);
  ASSERT_EQ(osFetch(f.file(), 4096, 4096, &p), KORVEX_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char*>(p)[0], 'p');
  // A write into the mapped part is seen through the view and the file.
  ASSERT_EQ(osWrite(f.file(), "Q", 1, 4096), KORVEX_OK);
  EXPECT_EQ(static_cast<char*>(p)[0], 'Q');
  ASSERT_EQ(osUnfetch(f.file(), 4096, p), KORVEX_OK);
  ASSERT_EQ(osSync(f.file(), SyncNormal), KORVEX_OK);
  char c = 0;
  ASSERT_EQ(osUnfetch(f.file(), 0, nullptr), KORVEX_OK);
  ASSERT_EQ(osRead(f.file(), &c, 1, 4096), KORVEX_OK);
  EXPECT_EQ(c, 'Q');
  // Past the mapped end the caller reads instead.
  ASSERT_EQ(osFetch(f.file(), 65536, 4096, &p), KORVEX_OK);
  EXPECT_EQ(p, nullptr);
}

// Paths longer than MAX_PATH (260 characters) work through the long-path
// Vfs: open, write, read, size, access, the log index, delete.
TEST_F(WinFileTest, LongPathVfsTakesPathsOverMaxPath) {
  Vfs* longPath = findVfs("win32-longpath");
  ASSERT_EQ(longPath, winLongPathVfs());
  std::filesystem::path deep = std::filesystem::path(wide(dir.path())).make_preferred();
  for (int i = 0; i < 4; ++i) deep /= std::wstring(70, wchar_t(L'a' + i));
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(L"\\\\?\\" + deep.wstring()), ec);
  ASSERT_FALSE(ec) << ec.message();
  char full[kWinLongPathMaxPath + 1];
  std::string name = (deep / L"long.db").string();
  ASSERT_GT(name.size(), 260u);
  ASSERT_EQ(osFullPathname(longPath, name.c_str(), sizeof full, full), KORVEX_OK);
  std::string path(full);
  {
    TestFile f(longPath);
    ASSERT_EQ(f.open(path, kRwc), KORVEX_OK);
    ASSERT_EQ(osWrite(f.file(), "long", 4, 8192), KORVEX_OK);
    char buffer[4];
    ASSERT_EQ(osRead(f.file(), buffer, 4, 8192), KORVEX_OK);
    EXPECT_EQ(std::string(buffer, 4), "long");
    int64_t size = 0;
    ASSERT_EQ(osFileSize(f.file(), &size), KORVEX_OK);
    EXPECT_EQ(size, 8196);
    ASSERT_EQ(osLock(f.file(), LockShared), KORVEX_OK);
    volatile void* region = nullptr;
    ASSERT_EQ(osShmMap(f.file(), 0, 32768, true, &region), KORVEX_OK);
    EXPECT_NE(region, nullptr);
    ASSERT_EQ(osShmUnmap(f.file(), true), KORVEX_OK);
  }
  bool exists = false;
  ASSERT_EQ(osAccess(longPath, path.c_str(), AccessExists, &exists), KORVEX_OK);
  EXPECT_TRUE(exists);
  EXPECT_EQ(osDelete(longPath, path.c_str(), false), KORVEX_OK);
  ASSERT_EQ(osAccess(longPath, path.c_str(), AccessRead, &exists), KORVEX_OK);
  EXPECT_FALSE(exists);
  // A name past the Vfs's own limit is refused.
  std::string tooLong = "C:\\" + std::string(kWinMaxPath, 'x');
  EXPECT_EQ(osFullPathname(winVfs(), tooLong.c_str(), sizeof full, full),
            KORVEX_CANTOPEN_FULLPATH);
  std::filesystem::path top = std::filesystem::path(wide(dir.path())).make_preferred();
  std::filesystem::remove_all(std::filesystem::path(L"\\\\?\\" + top.wstring()) / std::wstring(70, L'a'), ec);
}

TEST_F(WinFileTest, SystemCallTable) {
  // Every entry in use is listed once, in table order, from the first.
  std::set<std::string> names;
  int count = 0;
  for (const char* n = vfs->xNextSystemCall(vfs, nullptr); n; n = vfs->xNextSystemCall(vfs, n)) {
    names.insert(n);
    ++count;
    EXPECT_NE(vfs->xGetSystemCall(vfs, n), nullptr) << n;
  }
  EXPECT_EQ(size_t(count), names.size());
  EXPECT_STREQ(vfs->xNextSystemCall(vfs, nullptr), "AreFileApisANSI");
  for (const char* used : {"CreateFileW", "LockFileEx", "UnlockFile", "ReadFile", "WriteFile",
                           "FlushFileBuffers", "MapViewOfFile", "FlushViewOfFile"}) {
    EXPECT_TRUE(names.count(used)) << used;
  }
  // Entries this build does not use are not listed and have no pointer.
  EXPECT_FALSE(names.count("CharLowerW"));
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "CharLowerW"), nullptr);
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "NoSuchCall"), nullptr);
  EXPECT_EQ(vfs->xSetSystemCall(vfs, "NoSuchCall", nullptr), KORVEX_NOTFOUND);
  // Replacing and restoring.
  SystemCallPtr original = vfs->xGetSystemCall(vfs, "ReadFile");
  stub("ReadFile", failingRead);
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "ReadFile"), reinterpret_cast<SystemCallPtr>(failingRead));
  // The long-path Vfs shares the table.
  Vfs* longPath = winLongPathVfs();
  EXPECT_EQ(longPath->xGetSystemCall(longPath, "ReadFile"),
            reinterpret_cast<SystemCallPtr>(failingRead));
  ASSERT_EQ(vfs->xSetSystemCall(vfs, "ReadFile", nullptr), KORVEX_OK);
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "ReadFile"), original);
}

TEST_F(WinFileTest, ClockSleepAndRandomness) {
  int64_t ms = 0;
  ASSERT_EQ(osCurrentTimeInt64(vfs, &ms), KORVEX_OK);
  // 2020-01-01 00:00 UTC is Julian day 2458849.5.
  EXPECT_GT(ms, int64_t(2458849.5 * 86400000.0));
  double day = 0;
  ASSERT_EQ(vfs->xCurrentTime(vfs, &day), KORVEX_OK);
  EXPECT_NEAR(day, double(ms) / 86400000.0, 1.0 / 86400.0);
  // Sleep rounds up to whole milliseconds.
  EXPECT_EQ(osSleep(vfs, 1500), 2000);
  EXPECT_EQ(osSleep(vfs, 0), 0);
  // Randomness: time, process, ticks and counter; only whole values.
  char buffer[256];
  EXPECT_EQ(osRandomness(vfs, 256, buffer), 32);
  EXPECT_EQ(osRandomness(vfs, 20, buffer), 20);
  EXPECT_EQ(osRandomness(vfs, 10, buffer), 8);  // the process id and the ticks
  EXPECT_EQ(osRandomness(vfs, 3, buffer), 0);
  // Dynamic libraries: kernel32 is always there.
  void* library = vfs->xDlOpen(vfs, "kernel32.dll");
  ASSERT_NE(library, nullptr);
  EXPECT_NE(vfs->xDlSym(vfs, library, "GetTickCount"), nullptr);
  EXPECT_EQ(vfs->xDlSym(vfs, library, "NoSuchSymbol"), nullptr);
  char text[200] = "";
  vfs->xDlError(vfs, sizeof text, text);
  EXPECT_GT(std::strlen(text), 0u);
  vfs->xDlClose(vfs, library);
  EXPECT_EQ(vfs->xDlOpen(vfs, "no_such_library_here.dll"), nullptr);
}
