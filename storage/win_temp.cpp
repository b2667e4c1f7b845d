// Temporary file names: "xevrok_" and 15 random letters and digits, in the
// temporary-directory setting or the system's temporary directory.
#include <cstring>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/temp_names.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int winTempName(Vfs* vfs, int size, char* buffer) {
  const int maxPath = vfs->maxPathLength;
  int n = readTempDirectory(buffer, size);
  if (n == -2) return winLogError(KORVEX_ERROR, 0, "winGetTempname1", nullptr, __LINE__);
  if (n >= 0) {
    int counted = n + (n > 0 && !isSeparator(buffer[n - 1]) ? 1 : 0);
    if (counted > maxPath - 22) {
      return winLogError(KORVEX_ERROR, 0, "winGetTempname1", nullptr, __LINE__);
    }
  } else {
    wchar_t wide[MAX_PATH + 2];
    DWORD got = KORVEX_WIN(GetTempPathW)(MAX_PATH + 1, wide);
    if (got == 0 || got > MAX_PATH + 1) {
      return winLogError(KORVEX_IOERR_GETTEMPPATH, KORVEX_WIN(GetLastError)(), "winGetTempname2",
                         nullptr, __LINE__);
    }
    n = winWideToUtf8(wide, buffer, size);
    if (n < 0) {
      return winLogError(KORVEX_IOERR_GETTEMPPATH, ERROR_INSUFFICIENT_BUFFER, "winGetTempname2",
                         nullptr, __LINE__);
    }
  }
  if (n == 0 || (!isSeparator(buffer[n - 1]) && n + 1 >= maxPath - 21)) {
    return winLogError(KORVEX_ERROR, 0, "winGetTempname4", nullptr, __LINE__);
  }
  if (!isSeparator(buffer[n - 1])) buffer[n++] = '\\';
  if (n + kTempNameTail > size) {
    return winLogError(KORVEX_ERROR, 0, "winGetTempname5", nullptr, __LINE__);
  }
  appendTempFileName(buffer, n);
  return KORVEX_OK;
}

}  // namespace korvex
