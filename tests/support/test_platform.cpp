/*
 * Gives tests the parts of the operating system they need: temporary directories, environment
 * variables, the program's own location and child processes. Child functions are registered by
 * name through ChildRegistration. On POSIX, startChild forks and calls the function directly. On
 * Windows it runs the same executable again with a flag and the name, and the program's main must
 * hand its arguments to runChildFromCommandLine to reach the function. A started child must be
 * passed to waitChild, even after killChild, since only waitChild releases it.
 */
#include "tests/support/test_platform.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvex::testing {
namespace {

namespace fs = std::filesystem;

// Created on first use, so registrations made by static objects in other source files work in any
// initialization order. It is never destroyed, so it stays usable during exit.
std::map<std::string, ChildMain>& children() {
  static auto* registry = new std::map<std::string, ChildMain>;
  return *registry;
}

constexpr const char* kChildFlag = "--korvex-child";

}  // namespace

// Registering a name twice silently keeps the later function.
ChildRegistration::ChildRegistration(const char* name, ChildMain main) { children()[name] = main; }

int currentProcessId() {
#ifdef _WIN32
  return int(GetCurrentProcessId());
#else
  return int(getpid());
#endif
}

std::string makeTempDirectory(const std::string& prefix) {
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = ".";
  std::random_device seed;
  // Mixing in the process id keeps parallel processes apart even where random_device yields a
  // fixed sequence.
  std::mt19937 random(seed() ^ unsigned(currentProcessId()));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = base / (prefix + std::to_string(currentProcessId()) + "_" +
                                 std::to_string(random() % 1000000));
    // create_directory returns true only if it made the directory, so a name already taken leads
    // to another attempt.
    if (fs::create_directory(candidate, error)) return candidate.generic_string();
  }
  return base.generic_string();
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  // Restores the owner's rights on the top directory, because a test may have made it read-only,
  // which would block deleting its entries.
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path, ignored);
}

void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value ? value : "");
#else
  if (value) {
    // The 1 makes setenv replace an existing value.
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
#endif
}

std::string programDirectory() {
#ifdef _WIN32
  wchar_t path[32768];
  DWORD n = GetModuleFileNameW(nullptr, path, DWORD(sizeof path / sizeof path[0]));
  if (n == 0) return ".";
  return fs::path(std::wstring(path, n)).parent_path().generic_string();
#else
  std::error_code error;
  // This link exists on Linux; where it can't be read, the result is the current directory.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error) return ".";
  return exe.parent_path().string();
#endif
}

// Skips exit handlers, static destructors and the flushing of stdio buffers.
void exitNow(int status) { _exit(status); }

#ifdef _WIN32

namespace {

// One argument quoted as the C runtime splits command lines: backslashes
// are literal unless they precede a quote.
std::wstring quoted(const std::wstring& arg) {
  std::wstring out = L"\"";
  int backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote.
    if (c == L'"') out.append(size_t(backslashes) * 2 + 1, L'\\');
    else out.append(size_t(backslashes), L'\\');
    backslashes = 0;
    out += c;
  }
  // Doubled so that a trailing backslash doesn't escape the closing quote.
  out.append(size_t(backslashes) * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring widen(const std::string& s) { return fs::path(s).wstring(); }

}  // namespace

ChildProcess startChild(const char* name, const std::vector<std::string>& args) {
  ChildProcess child;
  wchar_t exe[32768];
  DWORD n = GetModuleFileNameW(nullptr, exe, DWORD(sizeof exe / sizeof exe[0]));
  if (n == 0) return child;
  // The order must match runChildFromCommandLine: program, flag, name, then the child's arguments.
  std::wstring line = quoted(std::wstring(exe, n)) + L" " + widen(kChildFlag) + L" " + quoted(widen(name));
  for (const std::string& a : args) line += L" " + quoted(widen(a));
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  std::memset(&info, 0, sizeof info);
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
  if (!CreateProcessW(exe, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &info)) {
    return child;
  }
  // Only the process handle is needed later; waitChild closes that one.
  CloseHandle(info.hThread);
  child.handle = reinterpret_cast<long long>(info.hProcess);
  return child;
}

bool killChild(ChildProcess& child) {
  if (child.handle == -1) return false;
  // An exit code no normal exit gives (waitChild reports it as -1).
  return TerminateProcess(reinterpret_cast<HANDLE>(child.handle), 1000) != 0;
}

int waitChild(ChildProcess& child) {
  if (child.handle == -1) return -1;
  HANDLE process = reinterpret_cast<HANDLE>(child.handle);
  DWORD status = DWORD(-1);
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &status)) {
    status = DWORD(-1);
  }
  CloseHandle(process);
  child.handle = -1;
  // Codes above 255 become -1, so a killed child's 1000 gives -1 while an exit code of 3 stays 3.
  return status > 255 ? -1 : int(status);
}

#else

// An unregistered name yields a child that was never started, whereas on Windows it starts and
// exits with 127. A failed fork stores -1, which killChild and waitChild reject.
ChildProcess startChild(const char* name, const std::vector<std::string>& args) {
  ChildProcess child;
  auto it = children().find(name);
  if (it == children().end()) return child;
  pid_t pid = fork();
  // _exit keeps the child from running the parent's exit handlers or flushing its copied stdio
  // buffers. The mask keeps the low 8 bits, so 256 becomes 0.
  if (pid == 0) _exit(it->second(args) & 0xff);
  child.handle = pid;
  return child;
}

bool killChild(ChildProcess& child) {
  // The check matters because kill treats zero and negative ids as process groups or every
  // process.
  return child.handle > 0 && kill(pid_t(child.handle), SIGKILL) == 0;
}

int waitChild(ChildProcess& child) {
  if (child.handle <= 0) return -1;
  int status = 0;
  pid_t pid = pid_t(child.handle);
  // Cleared before waiting, so a second call returns -1 instead of waiting on an id that may have
  // been reused.
  child.handle = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

// Returns false for an ordinary start, leaving status untouched so main can go on. True means the
// process was a child and should exit with status.
bool runChildFromCommandLine(int argc, char** argv, int* status) {
  if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return false;
  auto it = children().find(argv[2]);
  if (it == children().end()) {
    *status = 127;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  *status = it->second(args) & 0xff;
  return true;
}

}  // namespace korvex::testing
