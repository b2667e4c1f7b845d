// The non-file services of the posix Vfs: the RandomSource, randomness,
// time, sleep, the system-call table and dynamic libraries.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "storage/posix_vfs.h"
#include "tests/unit/storage/storage_test_util.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// An xRandomness with a predictable result: the letters K, e, y over and over for as many bytes as
// are asked, all reported as filled.
int fixedKey(Vfs*, int count, char* buffer) {
  for (int i = 0; i < count; ++i) buffer[i] = "Key"[i % 3];
  return count;
}

std::vector<unsigned char> draw(int n) {
  std::vector<unsigned char> out(size_t(n), 0);
  randomBytes(n, out.data());
  return out;
}

}  // namespace

TEST(RandomSource, IsTheRc4StreamKeyedFromTheDefaultVfs) {
  // RC4 with the key "Key" (the 256-byte key repeats it, which keys RC4
  // identically) begins with this well-known keystream.
  Vfs keyed = *posixVfs();
  // Changes a copy, so the real posix Vfs keeps its own randomness.
  keyed.name = "keyed";
  keyed.xRandomness = fixedKey;
  ASSERT_EQ(registerVfs(&keyed, true), KORVEX_OK);
  randomBytes(0, nullptr);  // reset: the next request re-keys
  std::vector<unsigned char> expected = {0xEB, 0x9F, 0x77, 0x81, 0xB7,
                                         0x34, 0xCA, 0x72, 0xA7, 0x19};
  EXPECT_EQ(draw(10), expected);
  // The stream continues rather than restarting...
  EXPECT_NE(draw(10), expected);
  // ...until a reset.
  randomBytes(0, nullptr);
  EXPECT_EQ(draw(10), expected);
  // keyed is a local, so it has to leave the registry before the test returns. The reset that
  // follows makes the next draw take its key from the restored default instead of going on with
  // the old stream.
  unregisterVfs(&keyed);
  randomBytes(0, nullptr);
  EXPECT_NE(draw(10), expected);
}

// After the fork both processes hold the same generator state, so without a new key in the child
// the two draws of 16 bytes would be equal. Drawing beforehand matters: a generator not yet keyed
// would be keyed separately in each.
TEST(RandomSource, ChildProcessDoesNotRepeatItsParent) {
  draw(4);  // keyed in the parent
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int status = runInChild([&] {
    std::vector<unsigned char> mine = draw(16);
    // The parent reads only after runInChild has waited for the exit. That works because 16 bytes
    // fit in the pipe's buffer, so the write does not block.
    return write(fds[1], mine.data(), mine.size()) == 16 ? 0 : 1;
  });
  ASSERT_EQ(status, 0);
  std::vector<unsigned char> child(16), parent = draw(16);
  ASSERT_EQ(read(fds[0], child.data(), 16), 16);
  EXPECT_NE(child, parent);
  close(fds[0]);
  close(fds[1]);
}

TEST(PosixSystem, RandomnessFillsTheWholeBuffer) {
  Vfs* vfs = posixVfs();
  // Zero-filled, so bytes the call leaves untouched show up in the check of the last 32, from 224
  // to 255.
  std::vector<char> a(256, 0), b(256, 0);
  EXPECT_EQ(vfs->xRandomness(vfs, 256, a.data()), 256);
  EXPECT_EQ(vfs->xRandomness(vfs, 256, b.data()), 256);
  EXPECT_NE(a, b);
  // Not stuck at zero anywhere in the tail either.
  EXPECT_NE(std::vector<char>(a.begin() + 224, a.end()), std::vector<char>(32, 0));
}

TEST(PosixSystem, ClockAndSleep) {
  Vfs* vfs = posixVfs();
  int64_t julianMs = 0;
  ASSERT_EQ(vfs->xCurrentTimeInt64(vfs, &julianMs), KORVEX_OK);
  int64_t unixMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The Julian count starts earlier than the Unix one, by 2440587.5 days * 86400000 ms =
  // 210866760000000 ms. The tolerance of 1000 ms covers the time between the two clock readings.
  EXPECT_NEAR(double(julianMs - 210866760000000LL), double(unixMs), 1000.0);
  double julianDay = 0;
  ASSERT_EQ(vfs->xCurrentTime(vfs, &julianDay), KORVEX_OK);
  EXPECT_NEAR(julianDay, double(julianMs) / 86400000.0, 1.0 / 86400.0);
  EXPECT_GT(julianDay, 2451545.0);  // after 2000-01-01 12:00

  auto before = std::chrono::steady_clock::now();
  // The argument is in microseconds. Just the lower bound is checked, on a clock that does not
  // step, as a sleep may run longer.
  EXPECT_EQ(vfs->xSleep(vfs, 2500), 2500);
  auto slept = std::chrono::steady_clock::now() - before;
  EXPECT_GE(std::chrono::duration_cast<std::chrono::microseconds>(slept).count(), 2500);
}

TEST(PosixSystem, SystemCallTable) {
  Vfs* vfs = posixVfs();
  std::vector<std::string> names;
  // A null name asks for the first entry and each name for the one after it; null ends the walk.
  for (const char* n = vfs->xNextSystemCall(vfs, nullptr); n; n = vfs->xNextSystemCall(vfs, n)) {
    names.push_back(n);
  }
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "open");
  std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());
  for (const char* used : {"open", "close", "pread", "pwrite", "fcntl", "fsync", "fdatasync",
                           "ftruncate", "fstat", "unlink", "mmap", "munmap", "getrandom"}) {
    EXPECT_TRUE(unique.count(used)) << used;
    EXPECT_NE(vfs->xGetSystemCall(vfs, used), nullptr) << used;
  }
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "CreateFileW"), nullptr);
  EXPECT_EQ(vfs->xNextSystemCall(vfs, names.back().c_str()), nullptr);

  SystemCallPtr original = vfs->xGetSystemCall(vfs, "getpid");
  // The unary plus turns the lambda into a plain function pointer, which can then be cast to the
  // table's common type.
  auto fake = reinterpret_cast<SystemCallPtr>(+[]() -> pid_t { return 4242; });
  EXPECT_EQ(vfs->xSetSystemCall(vfs, "getpid", fake), KORVEX_OK);
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "getpid"), fake);
  EXPECT_EQ(vfs->xSetSystemCall(vfs, "getpid", nullptr), KORVEX_OK);  // its default
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "getpid"), original);
  EXPECT_EQ(vfs->xSetSystemCall(vfs, "getpid", fake), KORVEX_OK);
  EXPECT_EQ(vfs->xSetSystemCall(vfs, nullptr, nullptr), KORVEX_OK);  // everything back
  EXPECT_EQ(vfs->xGetSystemCall(vfs, "getpid"), original);
  EXPECT_EQ(vfs->xSetSystemCall(vfs, "nosuchcall", fake), KORVEX_NOTFOUND);
}

TEST(PosixSystem, DynamicLibraries) {
  Vfs* vfs = posixVfs();
  void* libc = vfs->xDlOpen(vfs, "libc.so.6");
  ASSERT_NE(libc, nullptr);
  auto strlenFn = reinterpret_cast<size_t (*)(const char*)>(vfs->xDlSym(vfs, libc, "strlen"));
  ASSERT_NE(strlenFn, nullptr);
  EXPECT_EQ(strlenFn("four"), 4u);
  EXPECT_EQ(vfs->xDlSym(vfs, libc, "no_such_symbol_here"), nullptr);
  vfs->xDlClose(vfs, libc);

  EXPECT_EQ(vfs->xDlOpen(vfs, "/nonexistent/libnothing.so"), nullptr);
  char message[200] = "";
  // Asked for directly after the failed open, so the message is about that library.
  vfs->xDlError(vfs, int(sizeof message), message);
  EXPECT_NE(std::string(message).find("libnothing"), std::string::npos) << message;
}
