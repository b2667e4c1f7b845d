// Thin helpers over the Vfs interface for the upper layers: open into a
// fresh allocation, close and free, and readable call forms. They add no
// behaviour of their own beyond what each comment says. Also the two
// services of the platform port that are not file operations (local time,
// the process id), so that nothing above this folder calls the operating
// system.
#pragma once

#include <cstdint>

#include "storage/vfs.h"

namespace korvex {

// ---- Platform services beyond the Vfs, defined by the port
// (posix_system.cpp on Linux, win_system.cpp on Windows).

// A local date and time: the calendar fields of the platform's broken-down
// time.
struct LocalTime {
  int year;   // e.g. 2024
  int month;  // 1-12
  int day;    // 1-31
  int hour;
  int minute;
  int second;
};
// The local time of unixSeconds under the time-zone rules in force now (a
// changed zone setting takes effect at the next call). False when the
// platform cannot convert it.
bool osLocalTime(int64_t unixSeconds, LocalTime* out);
// The running process's id (a child of fork has an id of its own).
uint32_t osProcessId();

// Suffix of shared libraries on this platform, without the dot (extension
// loading appends it to names that lack it).
#ifdef _WIN32
constexpr const char* kSharedLibrarySuffix = "dll";
#else
constexpr const char* kSharedLibrarySuffix = "so";
#endif

// Allocates vfs->fileSize zeroed bytes and opens `name` into them. On
// success *out is the open file (close it with osCloseFree); on failure
// *out is null and the storage is freed. Out of memory: KORVEX_NOMEM.
int osOpenMalloc(Vfs* vfs, const char* name, int flags, int* outFlags, OsFile** out);
// Closes (when open) and frees a file from osOpenMalloc; null is allowed.
int osCloseFree(OsFile* file);

// Opens into caller storage. On failure file->methods stays null.
inline int osOpen(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags) {
  file->methods = nullptr;
  return vfs->xOpen(vfs, name, file, flags, outFlags);
}
// Closes a file if it is open; a closed file gives KORVEX_OK.
inline int osClose(OsFile* file) {
  if (!file->methods) return 0;
  int rc = file->methods->xClose(file);
  file->methods = nullptr;
  return rc;
}

inline int osRead(OsFile* f, void* buffer, int amount, int64_t offset) {
  return f->methods->xRead(f, buffer, amount, offset);
}
inline int osWrite(OsFile* f, const void* buffer, int amount, int64_t offset) {
  return f->methods->xWrite(f, buffer, amount, offset);
}
inline int osTruncate(OsFile* f, int64_t size) { return f->methods->xTruncate(f, size); }
inline int osSync(OsFile* f, int flags) { return f->methods->xSync(f, flags); }
inline int osFileSize(OsFile* f, int64_t* size) { return f->methods->xFileSize(f, size); }
inline int osLock(OsFile* f, int level) { return f->methods->xLock(f, level); }
inline int osUnlock(OsFile* f, int level) { return f->methods->xUnlock(f, level); }
inline int osCheckReservedLock(OsFile* f, bool* reserved) {
  return f->methods->xCheckReservedLock(f, reserved);
}
inline int osFileControl(OsFile* f, int op, void* arg) {
  return f->methods->xFileControl(f, op, arg);
}
inline int osSectorSize(OsFile* f) { return f->methods->xSectorSize(f); }
inline int osDeviceCharacteristics(OsFile* f) { return f->methods->xDeviceCharacteristics(f); }
inline int osShmMap(OsFile* f, int region, int regionSize, bool extend, volatile void** out) {
  return f->methods->xShmMap(f, region, regionSize, extend, out);
}
inline int osShmLock(OsFile* f, int first, int count, int flags) {
  return f->methods->xShmLock(f, first, count, flags);
}
inline void osShmBarrier(OsFile* f) { f->methods->xShmBarrier(f); }
inline int osShmUnmap(OsFile* f, bool deleteFile) { return f->methods->xShmUnmap(f, deleteFile); }
inline int osFetch(OsFile* f, int64_t offset, int amount, void** out) {
  return f->methods->xFetch(f, offset, amount, out);
}
inline int osUnfetch(OsFile* f, int64_t offset, void* pointer) {
  return f->methods->xUnfetch(f, offset, pointer);
}

inline int osDelete(Vfs* vfs, const char* name, bool syncDirectory) {
  return vfs->xDelete(vfs, name, syncDirectory);
}
inline int osAccess(Vfs* vfs, const char* name, int query, bool* result) {
  return vfs->xAccess(vfs, name, query, result);
}
inline int osFullPathname(Vfs* vfs, const char* name, int outSize, char* out) {
  return vfs->xFullPathname(vfs, name, outSize, out);
}
inline int osRandomness(Vfs* vfs, int count, char* buffer) {
  return vfs->xRandomness(vfs, count, buffer);
}
inline int osSleep(Vfs* vfs, int microseconds) { return vfs->xSleep(vfs, microseconds); }
// Current time in Julian milliseconds.
inline int osCurrentTimeInt64(Vfs* vfs, int64_t* julianMs) {
  return vfs->xCurrentTimeInt64(vfs, julianMs);
}

}  // namespace korvex
