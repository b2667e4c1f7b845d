// Dynamic libraries, randomness, sleep, the clock and the last OS error;
// local time and the process id (storage/os.h).
#include <dlfcn.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/posix_internal.h"

namespace korvex {

// Implements the Vfs operations for libraries, random bytes, sleeping, time and error text on top
// of the sys wrappers. The two clock functions share one reading: the floating-point one converts
// the integer one's result. posixGetLastError reports whatever errno holds on entry, so it must be
// called before anything else can change it.
void* posixDlOpen(Vfs*, const char* path) { return sysDlopen(path, RTLD_NOW | RTLD_GLOBAL); }

void posixDlError(Vfs*, int size, char* buffer) {
  if (size <= 0) return;
  const char* text = sysDlerror();
  // dlerror returns null when nothing has failed since its last call; the caller then gets an
  // empty string.
  formatInto(size, buffer, "%s", text ? text : "");
}

DlSymbol posixDlSym(Vfs*, void* library, const char* symbol) {
  return reinterpret_cast<DlSymbol>(sysDlsym(library, symbol));
}

void posixDlClose(Vfs*, void* library) { sysDlclose(library); }

int posixRandomness(Vfs*, int count, char* buffer) {
  if (count <= 0 || !buffer) return 0;
  // Every byte comes from the kernel's random source.
  int got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from what has arrived so far.
  while (got < count) {
    ssize_t n = sysGetrandom(buffer + got, size_t(count - got), 0);
    if (n > 0) {
      got += int(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == count) return count;
  // No kernel source (a very old kernel or a sandbox): mix what varies.
  struct timespec now = {0, 0};
  sysClockGettime(CLOCK_REALTIME, &now);
  struct timespec mono = {0, 0};
  sysClockGettime(CLOCK_MONOTONIC, &mono);
  uint64_t seed[4] = {uint64_t(now.tv_sec), uint64_t(now.tv_nsec), uint64_t(mono.tv_nsec),
                      uint64_t(sysGetpid()) ^ uint64_t(reinterpret_cast<uintptr_t>(buffer))};
  uint64_t x = seed[0] * 0x9E3779B97F4A7C15ull ^ seed[1] ^ (seed[2] << 17) ^ (seed[3] << 33);
  // Starts at got, keeping the kernel bytes already received. Each round is one xorshift step that
  // yields bits 24 to 31 of the state.
  for (int i = got; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    buffer[i] = char(x >> 24);
  }
  return count;
}

int posixSleep(Vfs*, int microseconds) {
  // Linux sleeps in microseconds, so the request is honoured exactly rather
  // than rounded up to whole milliseconds.
  if (microseconds <= 0) return 0;
  // The nanosecond field must stay below one second, hence the split: 2500000 microseconds become
  // 2 s and 500000000 ns.
  struct timespec wanted = {microseconds / 1000000, long(microseconds % 1000000) * 1000L};
  // An interrupted nanosleep stores the unslept time here, so the retry waits only for the rest,
  // not the full time again.
  struct timespec remaining;
  while (sysNanosleep(&wanted, &remaining) != 0 && errno == EINTR) wanted = remaining;
  return microseconds;
}

int posixCurrentTimeInt64(Vfs*, int64_t* julianMs) {
  struct timespec now;
  if (sysClockGettime(CLOCK_REALTIME, &now) != 0) {
    *julianMs = 0;
    return KORVEX_ERROR;
  }
  *julianMs = kUnixEpochJulianMs + int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  return KORVEX_OK;
}

int posixCurrentTime(Vfs* vfs, double* julianDay) {
  int64_t ms;
  // On failure ms is set to 0, so the division below still reads a defined value and the error
  // code is passed on.
  int rc = posixCurrentTimeInt64(vfs, &ms);
  *julianDay = double(ms) / 86400000.0;
  return rc;
}

int posixGetLastError(Vfs*, int size, char* buffer) {
  // Copied first because the formatting calls below may overwrite errno.
  int err = errno;
  if (size > 0 && buffer) {
    char scratch[256];
    // The GNU strerror_r returns the text and may leave scratch unused, so its return value is
    // what gets printed.
    formatInto(size, buffer, "%s", strerror_r(err, scratch, sizeof scratch));
  }
  return err;
}

bool osLocalTime(int64_t unixSeconds, LocalTime* out) {
  time_t t = time_t(unixSeconds);
  struct tm broken;
  // localtime_r need not re-read TZ; tzset makes a changed zone take
  // effect. Both touch process-wide zone state, hence the mutex.
  {
    MutexGuard guard(mutexAlloc(kMutexStaticMaster));
    tzset();
    if (localtime_r(&t, &broken) == nullptr) return false;
  }
  out->year = broken.tm_year + 1900;
  out->month = broken.tm_mon + 1;
  out->day = broken.tm_mday;
  out->hour = broken.tm_hour;
  out->minute = broken.tm_min;
  out->second = broken.tm_sec;
  return true;
}

uint32_t osProcessId() { return uint32_t(sysGetpid()); }

}  // namespace korvex
