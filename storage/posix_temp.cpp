// Temporary file names: "xevrok_" and 15 random letters and digits, in the
// temporary-directory setting or the system's temporary directory.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/temp_names.h"
#include "storage/posix_internal.h"

namespace korvex {
namespace {

bool isWritableDirectory(const char* path) {
  struct stat st;
  if (!path || !path[0]) return false;
  if (sysStat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Creating a file needs both write and search permission on the directory, tested against the
  // effective user and group ids.
  return sysFaccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

// The system default: the first writable of $TMPDIR, /var/tmp, /usr/tmp,
// /tmp. Returns its length, or -1 when none is usable.
int systemTempDirectory(char* buffer, int size) {
  // An unset TMPDIR gives a null entry, which isWritableDirectory rejects.
  const char* candidates[] = {sysGetenv("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp"};
  for (const char* candidate : candidates) {
    if (!isWritableDirectory(candidate)) continue;
    int n = int(std::strlen(candidate));
    // A candidate that does not fit with its terminator is skipped, never cut short.
    if (n + 1 > size) continue;
    std::memcpy(buffer, candidate, size_t(n) + 1);
    return n;
  }
  return -1;
}

}  // namespace

int posixTempName(Vfs* vfs, int size, char* buffer) {
  const int maxPath = vfs->maxPathLength;
  int n = readTempDirectory(buffer, size);
  if (n == -2) return posixLogError(KORVEX_ERROR, 0, "posixGetTempname1", nullptr, __LINE__);
  if (n >= 0) {
    int counted = n + (n > 0 && buffer[n - 1] != '/' ? 1 : 0);
    if (counted > maxPath - 22) {
      return posixLogError(KORVEX_ERROR, 0, "posixGetTempname1", nullptr, __LINE__);
    }
  } else {
    n = systemTempDirectory(buffer, size);
    if (n < 0) {
      return posixLogError(KORVEX_IOERR_GETTEMPPATH, ENOENT, "posixGetTempname2", nullptr,
                           __LINE__);
    }
  }
  if (n == 0 || (buffer[n - 1] != '/' && n + 1 >= maxPath - 21)) {
    return posixLogError(KORVEX_ERROR, 0, "posixGetTempname4", nullptr, __LINE__);
  }
  if (buffer[n - 1] != '/') buffer[n++] = '/';
  if (n + kTempNameTail > size) {
    return posixLogError(KORVEX_ERROR, 0, "posixGetTempname5", nullptr, __LINE__);
  }
  appendTempFileName(buffer, n);
  return KORVEX_OK;
}

}  // namespace korvex
