// The replaceable system-call table of the POSIX port.
//
// Variadic calls (open, fcntl) are reached through small fixed-signature
// wrappers, so that a replacement has an ordinary signature and no call goes
// through a pointer of the wrong type.
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/result_codes.h"
#include "storage/posix_internal.h"

namespace korvex {
namespace {

// Keeps one process-wide table that pairs each call's name with the pointer now in use and, once
// that has been replaced, with its default. Setting swaps or restores entries, getting looks one
// up by name, and the next-name query walks the table in order. All three ignore their Vfs
// argument, so a replacement made through one Vfs shows through every other that uses these
// functions.
int defaultOpen(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int defaultFcntl(int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); }
int defaultStat(const char* path, struct stat* out) { return ::stat(path, out); }
int defaultFstat(int fd, struct stat* out) { return ::fstat(fd, out); }
ssize_t defaultGetrandom(void* buffer, size_t count, unsigned flags) {
  return ::getrandom(buffer, count, flags);
}
char* defaultGetenv(const char* name) { return ::getenv(name); }

// Erases the signature so that unlike functions fit one table. The pointer must be cast back to
// its exact type before it is called; calling it as a SystemCallPtr is undefined behaviour.
template <typename F>
SystemCallPtr entry(F f) {
  return reinterpret_cast<SystemCallPtr>(f);
}

}  // namespace

SystemCall gPosixSystemCalls[kPosixCallCount] = {
    {"open", entry(defaultOpen), nullptr},
    {"close", entry(::close), nullptr},
    {"faccessat", entry(::faccessat), nullptr},
    {"getcwd", entry(::getcwd), nullptr},
    {"stat", entry(defaultStat), nullptr},
    {"fstat", entry(defaultFstat), nullptr},
    {"ftruncate", entry(::ftruncate), nullptr},
    {"fcntl", entry(defaultFcntl), nullptr},
    {"pread", entry(::pread), nullptr},
    {"pwrite", entry(::pwrite), nullptr},
    {"fsync", entry(::fsync), nullptr},
    {"fdatasync", entry(::fdatasync), nullptr},
    {"unlink", entry(::unlink), nullptr},
    {"mmap", entry(::mmap), nullptr},
    {"munmap", entry(::munmap), nullptr},
    {"sysconf", entry(::sysconf), nullptr},
    {"getrandom", entry(defaultGetrandom), nullptr},
    {"getpid", entry(::getpid), nullptr},
    {"nanosleep", entry(::nanosleep), nullptr},
    {"clock_gettime", entry(::clock_gettime), nullptr},
    {"dlopen", entry(::dlopen), nullptr},
    {"dlerror", entry(::dlerror), nullptr},
    {"dlsym", entry(::dlsym), nullptr},
    {"dlclose", entry(::dlclose), nullptr},
    {"getenv", entry(defaultGetenv), nullptr},
};

int posixSetSystemCall(Vfs*, const char* name, SystemCallPtr pointer) {
  if (!name) {
    for (SystemCall& call : gPosixSystemCalls) {
      // A null `saved` means the entry was never replaced and still holds its default, so it is
      // skipped.
      if (call.saved) call.current = call.saved;
    }
    return KORVEX_OK;
  }
  for (SystemCall& call : gPosixSystemCalls) {
    if (std::strcmp(name, call.name) != 0) continue;
    // Only the first replacement records the default. After setting "open" to A and then B,
    // `saved` is still defaultOpen, so a null pointer brings that back and not A.
    if (!call.saved) call.saved = call.current;
    call.current = pointer ? pointer : call.saved;
    return KORVEX_OK;
  }
  return KORVEX_NOTFOUND;
}

SystemCallPtr posixGetSystemCall(Vfs*, const char* name) {
  if (!name) return nullptr;
  for (const SystemCall& call : gPosixSystemCalls) {
    if (std::strcmp(name, call.name) == 0) return call.current;
  }
  return nullptr;
}

const char* posixNextSystemCall(Vfs*, const char* name) {
  int i = 0;
  if (name) {
    while (i < kPosixCallCount && std::strcmp(name, gPosixSystemCalls[i].name) != 0) ++i;
    ++i;  // the entry after `name` (past the end when the name is unknown)
  }
  // Entries whose current pointer is null are passed over. A null name starts at 0 and gives
  // "open"; "open" starts at 1 and gives "close"; "getenv", the last, gives null.
  for (; i < kPosixCallCount; ++i) {
    if (gPosixSystemCalls[i].current) return gPosixSystemCalls[i].name;
  }
  return nullptr;
}

}  // namespace korvex
