// Error logging, the retry policy for transient errors, sleeping and the
// byte-range lock primitive of the POSIX port.
#include <string.h>

#include <cerrno>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/posix_internal.h"

namespace korvex {

int posixLogError(int code, int osError, const char* step, const char* path, int line) {
  // The OS text, cut at the first line end and at 500 bytes; "OsError ..."
  // when the system has none.
  char text[501];
  char scratch[512];
  const char* message = strerror_r(osError, scratch, sizeof scratch);  // GNU form
  int n = 0;
  if (message) {
    while (message[n] && message[n] != '\r' && message[n] != '\n' && n < 500) {
      text[n] = message[n];
      ++n;
    }
  }
  text[n] = 0;
  if (n == 0) {
    logMessage(code, "os_posix:%d: (%lu) %s(%s) - OsError 0x%lx (%lu)", line,
               (unsigned long)osError, step, path ? path : "", (unsigned long)osError,
               (unsigned long)osError);
  } else {
    logMessage(code, "os_posix:%d: (%lu) %s(%s) - %s", line, (unsigned long)osError, step,
               path ? path : "", text);
  }
  return code;
}

// Transient errors: the Linux counterparts of the sharing and lock
// violations, device and network hiccups that the interface retries with
// a growing delay. EAGAIN and EBUSY report a resource held for a moment by
// someone else, ETXTBSY a file another process holds in a conflicting
// way, ETIMEDOUT a network file system that did not answer in time.
// Permission errors (EACCES, EPERM) are never transient on Linux: retrying
// them would only delay the read-only fallback of open.
static bool isTransient(int osError) {
  return osError == EAGAIN || osError == EBUSY || osError == ETXTBSY || osError == ETIMEDOUT;
}

bool posixRetryTransient(int osError, int* retries) {
  if (osError == EINTR) return true;
  if (!isTransient(osError)) return false;
  int count, delay;
  getRetryPolicy(&count, &delay);
  if (*retries >= count) return false;
  ++*retries;
  posixSleepMs(delay * *retries);
  return true;
}

void posixLogRetries(int retries, int line) {
  if (retries <= 0) return;
  int count, delay;
  getRetryPolicy(&count, &delay);
  logMessage(KORVEX_NOTICE, "delayed %dms for lock/sharing conflict at line %d",
             delay * retries * (retries + 1) / 2, line);
}

void posixSleepMs(int milliseconds) {
  if (milliseconds <= 0) return;
  struct timespec wanted = {milliseconds / 1000, long(milliseconds % 1000) * 1000000L};
  struct timespec remaining;
  while (sysNanosleep(&wanted, &remaining) != 0 && errno == EINTR) wanted = remaining;
}

int posixSetLock(int fd, short type, int64_t start, int64_t length) {
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(start);
  lock.l_len = off_t(length);
  lock.l_pid = 0;  // required for open-file-description locks
  for (;;) {
    if (sysFcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
    int err = errno;
    if (err != EINTR) return err ? err : EIO;
  }
}

}  // namespace korvex
