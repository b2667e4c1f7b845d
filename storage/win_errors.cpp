// System information, error logging, the retry policy for transient errors,
// sleeping, name conversion and the byte-range lock primitive of the
// Windows file layer.
#include <atomic>
#include <cstring>

#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "storage/os_platform.h"
#include "storage/os_settings.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

std::atomic<int64_t> gPageSize{4096};
std::atomic<int64_t> gGranularity{65536};
// 0: not asked yet, 1: NT-class, 2: another system.
std::atomic<int> gOsKind{0};

}  // namespace

void platformInitSystemInfo() {
  SYSTEM_INFO info;
  std::memset(&info, 0, sizeof info);
  KORVEX_WIN(GetSystemInfo)(&info);
  if (info.dwPageSize > 0) gPageSize.store(info.dwPageSize);
  if (info.dwAllocationGranularity > 0) gGranularity.store(info.dwAllocationGranularity);
  winIsNT();
}

int64_t winPageSize() { return gPageSize.load(std::memory_order_relaxed); }
int64_t winAllocationGranularity() { return gGranularity.load(std::memory_order_relaxed); }

bool winIsNT() {
  int kind = gOsKind.load(std::memory_order_acquire);
  if (kind == 0) {
    OSVERSIONINFOA version;
    std::memset(&version, 0, sizeof version);
    version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BOOL ok = KORVEX_WIN(GetVersionExA)(&version);
#pragma GCC diagnostic pop
    int answer = (!ok || version.dwPlatformId == VER_PLATFORM_WIN32_NT) ? 1 : 2;
    int expected = 0;
    gOsKind.compare_exchange_strong(expected, answer);
    kind = gOsKind.load(std::memory_order_acquire);
  }
  return kind == 1;
}

int winLogError(int code, DWORD osError, const char* step, const char* path, int line) {
  // The OS text in UTF-8, cut at the first line end and at 500 bytes;
  // "OsError ..." when the system has none. Nothing here allocates: the
  // system writes into a buffer of ours.
  wchar_t wide[512];
  char text[501];
  int n = 0;
  DWORD got = KORVEX_WIN(FormatMessageW)(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, osError, 0, wide,
      DWORD(sizeof wide / sizeof wide[0]), nullptr);
  if (got > 0) {
    n = winWideToUtf8(wide, text, int(sizeof text));
    if (n < 0) n = 0;
  }
  for (int i = 0; i < n; ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      n = i;
      break;
    }
  }
  // A message cut in the middle of a UTF-8 sequence loses that sequence.
  while (n > 0 && (static_cast<unsigned char>(text[n - 1]) & 0xC0) == 0x80) --n;
  if (n > 0 && (static_cast<unsigned char>(text[n - 1]) & 0x80)) --n;
  text[n] = 0;
  if (n == 0) {
    logMessage(code, "os_win:%d: (%lu) %s(%s) - OsError 0x%lx (%lu)", line,
               (unsigned long)osError, step, path ? path : "", (unsigned long)osError,
               (unsigned long)osError);
  } else {
    logMessage(code, "os_win:%d: (%lu) %s(%s) - %s", line, (unsigned long)osError, step,
               path ? path : "", text);
  }
  return code;
}

// Access denied, sharing violation, lock violation, device missing, network
// name deleted, semaphore timeout, network unreachable: another program
// (often a virus scanner or an indexer) holds the file for a moment.
static bool isTransient(DWORD e) {
  return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION ||
         e == ERROR_LOCK_VIOLATION || e == ERROR_DEV_NOT_EXIST || e == ERROR_NETNAME_DELETED ||
         e == ERROR_SEM_TIMEOUT || e == ERROR_NETWORK_UNREACHABLE;
}

bool winRetryTransient(DWORD* error, int* retries) {
  DWORD e = KORVEX_WIN(GetLastError)();
  *error = e;
  if (!isTransient(e)) return false;
  int count, delay;
  getRetryPolicy(&count, &delay);
  if (*retries >= count) return false;
  ++*retries;
  winSleepMs(DWORD(delay * *retries));
  return true;
}

void winLogRetries(int retries, int line) {
  if (retries <= 0) return;
  int count, delay;
  getRetryPolicy(&count, &delay);
  logMessage(KORVEX_NOTICE, "delayed %dms for lock/sharing conflict at line %d",
             delay * retries * (retries + 1) / 2, line);
}

void winSleepMs(DWORD milliseconds) { KORVEX_WIN(Sleep)(milliseconds); }

wchar_t* winUtf8ToWide(const char* text) {
  int n = KORVEX_WIN(MultiByteToWideChar)(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  auto* out = static_cast<wchar_t*>(memAlloc(int64_t(n) * int64_t(sizeof(wchar_t))));
  if (!out) return nullptr;
  if (KORVEX_WIN(MultiByteToWideChar)(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, out, n) != n) {
    memFree(out);
    return nullptr;
  }
  return out;
}

int winWideToUtf8(const wchar_t* text, char* buffer, int size) {
  if (size <= 0) return -1;
  int n = KORVEX_WIN(WideCharToMultiByte)(CP_UTF8, 0, text, -1, buffer, size, nullptr, nullptr);
  if (n <= 0) {
    buffer[0] = 0;
    return -1;
  }
  return n - 1;
}

bool winLockRange(HANDLE h, bool exclusive, int64_t start, int64_t length) {
  OVERLAPPED at;
  std::memset(&at, 0, sizeof at);
  at.Offset = DWORD(uint64_t(start) & 0xffffffffu);
  at.OffsetHigh = DWORD(uint64_t(start) >> 32);
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return KORVEX_WIN(LockFileEx)(h, flags, 0, DWORD(length), 0, &at) != 0;
}

bool winUnlockRange(HANDLE h, int64_t start, int64_t length) {
  return KORVEX_WIN(UnlockFile)(h, DWORD(uint64_t(start) & 0xffffffffu),
                                DWORD(uint64_t(start) >> 32), DWORD(length), 0) != 0;
}

}  // namespace korvex
