// Dynamic libraries, randomness, sleep, the clock, the last OS error, and
// the platform services of storage/os.h (local time, the process id).
#include <cstring>
#include <ctime>

#include "base/allocator.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

// The first line of the system's text for `error` in UTF-8 into buffer.
void describeError(DWORD error, int size, char* buffer) {
  if (size <= 0 || !buffer) return;
  wchar_t wide[512];
  DWORD got = KORVEX_WIN(FormatMessageW)(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, wide,
      DWORD(sizeof wide / sizeof wide[0]), nullptr);
  int n = got > 0 ? winWideToUtf8(wide, buffer, size) : -1;
  if (n < 0) {
    formatInto(size, buffer, "OsError 0x%lx (%lu)", (unsigned long)error, (unsigned long)error);
    return;
  }
  for (int i = 0; i < n; ++i) {
    if (buffer[i] == '\r' || buffer[i] == '\n') {
      buffer[i] = 0;
      break;
    }
  }
}

}  // namespace

void* winDlOpen(Vfs*, const char* path) {
  wchar_t* wide = winUtf8ToWide(path);
  if (!wide) return nullptr;
  HMODULE library = KORVEX_WIN(LoadLibraryW)(wide);
  memFree(wide);
  return reinterpret_cast<void*>(library);
}

void winDlError(Vfs*, int size, char* buffer) {
  describeError(KORVEX_WIN(GetLastError)(), size, buffer);
}

DlSymbol winDlSym(Vfs*, void* library, const char* symbol) {
  FARPROC p = winCall<decltype(::GetProcAddress)>(WinGetProcAddressA)(static_cast<HMODULE>(library), symbol);
  return reinterpret_cast<DlSymbol>(p);
}

void winDlClose(Vfs*, void* library) { KORVEX_WIN(FreeLibrary)(static_cast<HMODULE>(library)); }

int winRandomness(Vfs*, int count, char* buffer) {
  if (count <= 0 || !buffer) return 0;
  // What varies between runs: the time, the process, the tick count and the
  // performance counter, each only when the whole value fits.
  int n = 0;
  auto put = [&](const void* value, int size) {
    if (count - n < size) return;
    std::memcpy(buffer + n, value, size_t(size));
    n += size;
  };
  SYSTEMTIME now;
  KORVEX_WIN(GetSystemTime)(&now);
  put(&now, int(sizeof now));
  DWORD pid = KORVEX_WIN(GetCurrentProcessId)();
  put(&pid, int(sizeof pid));
  DWORD ticks = KORVEX_WIN(GetTickCount)();
  put(&ticks, int(sizeof ticks));
  LARGE_INTEGER counter;
  KORVEX_WIN(QueryPerformanceCounter)(&counter);
  put(&counter, int(sizeof counter));
  return n;
}

int winSleep(Vfs*, int microseconds) {
  if (microseconds <= 0) return 0;
  DWORD ms = DWORD((int64_t(microseconds) + 999) / 1000);
  winSleepMs(ms);
  return int(ms * 1000);
}

int winCurrentTimeInt64(Vfs*, int64_t* julianMs) {
  FILETIME ft;
  KORVEX_WIN(GetSystemTimeAsFileTime)(&ft);
  // 100-nanosecond units since 1601-01-01.
  uint64_t units = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  *julianMs = kWindowsEpochJulianMs + int64_t(units / 10000);
  return KORVEX_OK;
}

int winCurrentTime(Vfs* vfs, double* julianDay) {
  int64_t ms;
  int rc = winCurrentTimeInt64(vfs, &ms);
  *julianDay = double(ms) / 86400000.0;
  return rc;
}

bool osLocalTime(int64_t unixSeconds, LocalTime* out) {
  time_t t = time_t(unixSeconds);
  struct tm broken;
  // The C runtime's conversion, under the zone rules of TZ when it is set
  // and of the system otherwise; _tzset makes a changed TZ take effect.
  // Both touch process-wide zone state, hence the mutex.
  {
    MutexGuard guard(mutexAlloc(kMutexStaticMaster));
    _tzset();
    if (localtime_s(&broken, &t) != 0) return false;
  }
  out->year = broken.tm_year + 1900;
  out->month = broken.tm_mon + 1;
  out->day = broken.tm_mday;
  out->hour = broken.tm_hour;
  out->minute = broken.tm_min;
  out->second = broken.tm_sec;
  return true;
}

uint32_t osProcessId() { return uint32_t(KORVEX_WIN(GetCurrentProcessId)()); }

int winGetLastError(Vfs*, int size, char* buffer) {
  DWORD error = KORVEX_WIN(GetLastError)();
  describeError(error, size, buffer);
  return int(error);
}

}  // namespace korvex
