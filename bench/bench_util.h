// What the storage benchmarks share: a scratch directory on the file
// system under test and a count of the syncs the engine issues.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <stdlib.h>

#include "storage/vfs.h"

namespace korvex::bench {

// A fresh directory under $KORVEX_BENCH_DIR (default /var/tmp), made once
// per process; `prefix` names it.
inline const std::string& benchDirectory(const char* prefix = "korvex_bench") {
  static const std::string dir = [prefix] {
    const char* d = std::getenv("KORVEX_BENCH_DIR");
    std::string base = d && *d ? d : "/var/tmp";
    std::string pattern = base + "/" + prefix + "_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    char* made = mkdtemp(buf.data());
    return made ? std::string(made) : base;
  }();
  return dir;
}

// Syncs (fsync and fdatasync) the engine issues through the posix Vfs's
// system-call table, once installSyncCounter has run.
inline std::atomic<int64_t> gSyncs{0};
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
inline void installSyncCounter() {
  static bool done = false;
  if (done) return;
  Vfs* vfs = findVfs(nullptr);
  gRealFsync = reinterpret_cast<int (*)(int)>(vfs->xGetSystemCall(vfs, "fsync"));
  gRealFdatasync = reinterpret_cast<int (*)(int)>(vfs->xGetSystemCall(vfs, "fdatasync"));
  vfs->xSetSystemCall(vfs, "fsync", reinterpret_cast<SystemCallPtr>(countingFsync));
  vfs->xSetSystemCall(vfs, "fdatasync", reinterpret_cast<SystemCallPtr>(countingFdatasync));
  done = true;
}

}  // namespace korvex::bench
