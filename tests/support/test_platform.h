// What the tests need from the operating system, on every platform the
// engine is built for: process ids, scratch folders, the environment, the
// test program's folder, and child processes for the multi-process tests.
#pragma once

#include <string>
#include <vector>

namespace korvex::testing {

int currentProcessId();

// A new, empty folder under the system's temporary folder whose name starts
// with `prefix`; removeTree removes it with everything in it.
std::string makeTempDirectory(const std::string& prefix);
void removeTree(const std::string& path);

// Sets (value not null) or removes an environment variable of this process.
void setEnvironment(const char* name, const char* value);

// The folder holding the running test program.
std::string programDirectory();

// Ends the process at once with `status`: no destructors, no flushing, no
// closing by the engine (the files close as they do when a process dies).
[[noreturn]] void exitNow(int status);

// ---------------------------------------------------------------------------
// Child processes. A child's body is a named function of string arguments,
// registered at start-up:
//
//   KORVEX_CHILD_MAIN(writeAndCrash) { ... args[0] ...; return status; }
//   EXPECT_EQ(runChild("writeAndCrash", {path}), 0);
//
// On POSIX systems the child is a fork that calls the body; on Windows it
// is the test program started again with "--korvex-child <name> <args>",
// which the tests' main hands to runChildFromCommandLine.
// ---------------------------------------------------------------------------
using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistration {
  ChildRegistration(const char* name, ChildMain main);
};

#define KORVEX_CHILD_MAIN(name)                                                    \
  static int name(const std::vector<std::string>& args);                          \
  static ::korvex::testing::ChildRegistration name##Registration(#name, name);    \
  static int name([[maybe_unused]] const std::vector<std::string>& args)

struct ChildProcess {
  long long handle = -1;  // pid or process handle; -1 when it did not start
};

ChildProcess startChild(const char* name, const std::vector<std::string>& args);
// The child's exit status (0..255), or -1 if it did not start or exit
// normally.
int waitChild(ChildProcess& child);
// Ends the child at once, as a crash would (SIGKILL, TerminateProcess); its
// waitChild then gives -1.
bool killChild(ChildProcess& child);
inline int runChild(const char* name, const std::vector<std::string>& args) {
  ChildProcess child = startChild(name, args);
  return waitChild(child);
}

// For main: when the command line names a child, runs it, stores its status
// and returns true.
bool runChildFromCommandLine(int argc, char** argv, int* status);

}  // namespace korvex::testing
