// What the storage benchmarks share: a scratch directory on the file
// system under test, a raw file for the baselines, and a count of the syncs
// the engine issues. Portable, so the benchmarks also cross-build for
// Windows (scripts/windows bench runs them under Wine).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "storage/vfs.h"

namespace korvex::bench {

// A fresh directory under $KORVEX_BENCH_DIR (default /var/tmp, on Windows
// the system's temporary folder), made once per process; `prefix` names it.
inline const std::string& benchDirectory(const char* prefix = "korvex_bench") {
  static const std::string dir = [prefix] {
    const char* d = std::getenv("KORVEX_BENCH_DIR");
#ifdef _WIN32
    std::string base = d && *d ? d : std::filesystem::temp_directory_path().generic_string();
#else
    std::string base = d && *d ? d : "/var/tmp";
#endif
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path made =
          std::filesystem::path(base) / (std::string(prefix) + "_" + std::to_string(seed()));
      std::error_code ec;
      if (std::filesystem::create_directory(made, ec)) return made.generic_string();
    }
    return base;
  }();
  return dir;
}

// A scratch file written and synced with the system's own calls, for the
// baselines: what the disk allows without the engine.
class RawFile {
 public:
  explicit RawFile(const std::string& path) {
#ifdef _WIN32
    h_ = CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
#else
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
#endif
  }
  ~RawFile() {
#ifdef _WIN32
    CloseHandle(h_);
#else
    ::close(fd_);
#endif
  }
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;
  void write(const void* data, size_t n, int64_t offset) {
#ifdef _WIN32
    OVERLAPPED at = {};
    at.Offset = DWORD(uint64_t(offset));
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD done = 0;
    WriteFile(h_, data, DWORD(n), &done, &at);
#else
    (void)!::pwrite(fd_, data, n, off_t(offset));
#endif
  }
  void sync() {
#ifdef _WIN32
    FlushFileBuffers(h_);
#else
    ::fsync(fd_);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE h_;
#else
  int fd_;
#endif
};

// Syncs the engine issues through the default Vfs's system-call table
// (fsync and fdatasync, or FlushFileBuffers on Windows), once
// installSyncCounter has run.
inline std::atomic<int64_t> gSyncs{0};
#ifdef _WIN32
inline BOOL(WINAPI* gRealFlush)(HANDLE) = nullptr;
inline BOOL WINAPI countingFlush(HANDLE h) {
  gSyncs++;
  return gRealFlush(h);
}
#else
inline int (*gRealFsync)(int) = nullptr;
inline int (*gRealFdatasync)(int) = nullptr;
inline int countingFsync(int fd) {
  gSyncs++;
  return gRealFsync(fd);
}
inline int countingFdatasync(int fd) {
  gSyncs++;
  return gRealFdatasync(fd);
}
#endif
inline void installSyncCounter() {
  static bool done = false;
  if (done) return;
  Vfs* vfs = findVfs(nullptr);
#ifdef _WIN32
  gRealFlush = reinterpret_cast<BOOL(WINAPI*)(HANDLE)>(vfs->xGetSystemCall(vfs, "FlushFileBuffers"));
  vfs->xSetSystemCall(vfs, "FlushFileBuffers", reinterpret_cast<SystemCallPtr>(countingFlush));
#else
  gRealFsync = reinterpret_cast<int (*)(int)>(vfs->xGetSystemCall(vfs, "fsync"));
  gRealFdatasync = reinterpret_cast<int (*)(int)>(vfs->xGetSystemCall(vfs, "fdatasync"));
  vfs->xSetSystemCall(vfs, "fsync", reinterpret_cast<SystemCallPtr>(countingFsync));
  vfs->xSetSystemCall(vfs, "fdatasync", reinterpret_cast<SystemCallPtr>(countingFdatasync));
#endif
  done = true;
}

}  // namespace korvex::bench
