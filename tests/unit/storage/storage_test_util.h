// Shared helpers of the storage unit tests: a scratch directory, a capture
// of the global log, an open-file holder, and a child-process runner.
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/config.h"
#include "storage/os.h"
#include "storage/vfs.h"
#include "tests/support/test_platform.h"

namespace korvex::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it.
class ScratchDir {
 public:
  ScratchDir() : path_(makeTempDirectory("korvex_storage_")) {}
  ~ScratchDir() { removeTree(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Captures the global log while alive.
class LogCapture {
 public:
  LogCapture() {
    GlobalConfig& c = globalConfig();
    oldCallback_ = c.logCallback;
    oldArg_ = c.logArg;
    c.logArg = this;
    c.logCallback = [](void* arg, int code, const char* message) {
      auto* self = static_cast<LogCapture*>(arg);
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->entries_.emplace_back(code, message);
    };
  }
  ~LogCapture() {
    globalConfig().logCallback = oldCallback_;
    globalConfig().logArg = oldArg_;
  }
  // True if some entry with `code` (any code when -1) contains `text`.
  bool contains(const std::string& text, int code = -1) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [c, m] : entries_)
      if ((code == -1 || c == code) && m.find(text) != std::string::npos) return true;
    return false;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }
  std::string all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (auto& [c, m] : entries_) out += std::to_string(c) + ": " + m + "\n";
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> entries_;
  void (*oldCallback_)(void*, int, const char*);
  void* oldArg_;
};

// An OsFile in storage sized for its Vfs; closed on destruction.
class TestFile {
 public:
  explicit TestFile(Vfs* vfs = nullptr) : vfs_(vfs ? vfs : findVfs(nullptr)) {
    storage_.assign(size_t(vfs_->fileSize), 0);
  }
  ~TestFile() { close(); }
  // The Vfs keeps the name pointer while the file is open, so the holder
  // keeps its own copy (embedded zeros, e.g. URI parameters, included).
  int open(const std::string& name, int flags, int* outFlags = nullptr) {
    close();
    name_ = name;
    return osOpen(vfs_, name_.c_str(), file(), flags, outFlags);
  }
  int open(const char* name, int flags, int* outFlags = nullptr) {
    if (name) return open(std::string(name), flags, outFlags);
    close();
    return osOpen(vfs_, nullptr, file(), flags, outFlags);
  }
  int close() { return osClose(file()); }
  OsFile* file() { return reinterpret_cast<OsFile*>(storage_.data()); }
  OsFile* operator->() { return file(); }
  bool isOpen() { return file()->methods != nullptr; }
  int lockLevel() {
    int level = -1;
    osFileControl(file(), FileControlLockState, &level);
    return level;
  }

 private:
  Vfs* vfs_;
  std::vector<char> storage_;
  std::string name_;
};

#ifndef _WIN32
// Runs `body` in a forked child and returns its exit status (0..255), or -1
// if it did not exit normally. The child never returns into the test. For
// tests of the POSIX port only; portable tests use KORVEX_CHILD_MAIN.
inline int runInChild(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body() & 0xff);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Writes `bytes` into a new file (replacing one that exists).
void writeFileBytes(const std::string& path, const std::string& bytes);
std::string readFileBytes(const std::string& path);
// Writes `bytes` to a side file and renames it to `path`, so that another
// process that sees the file sees all of it: how a child signals its parent.
void publishFile(const std::string& path, const std::string& bytes);
// Waits until `path` exists; false after timeoutMs.
bool waitForFile(const std::string& path, int timeoutMs);

constexpr int kRwc = OpenReadWrite | OpenCreate | OpenMainDb;

}  // namespace korvex::testing
