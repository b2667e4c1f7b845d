// Internal declarations shared by the files of the Windows file layer
// (storage/win_*.cpp). Nothing outside the layer includes this header.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "storage/vfs.h"
#include "storage/win_vfs.h"

namespace korvex {

struct ShmLink;

// Control flags of a WinFile.
constexpr uint8_t kWinReadOnly = 0x02;
constexpr uint8_t kWinPersistWal = 0x04;
constexpr uint8_t kWinPowersafe = 0x10;

// The file object of the Windows Vfs objects. `base` comes first so that an
// OsFile* and a WinFile* point at the same address.
struct WinFile {
  OsFile base;
  Vfs* vfs;                // the Vfs that opened it
  HANDLE handle;           // INVALID_HANDLE_VALUE when closed
  uint8_t lockLevel;       // LockNone .. LockExclusive
  int16_t sharedLockByte;  // the one read-locked byte of the shared range (non-NT systems)
  uint8_t controlFlags;    // kWin* bits
  DWORD lastError;         // last Windows error seen on this file
  ShmLink* shm;            // null until the log index is first mapped
  const char* path;        // the name given to open (not copied); null for a temporary file
  int chunkSize;           // when positive, truncation sizes round up to a multiple of it
  int fetchesOutstanding;  // pointers handed out by xFetch and not yet released
  HANDLE mapHandle;        // file-mapping object, or null
  unsigned char* mapRegion;  // start of the mapped view, or null
  int64_t mapSize;           // bytes of the file the view covers
  int64_t mapSizeActual;     // size of the view as created
  int64_t mapLimit;          // largest view this file may use
};

inline WinFile* asWin(OsFile* f) { return reinterpret_cast<WinFile*>(f); }

// ---------------------------------------------------------------------------
// The system-call table: 80 named entries in a fixed order. Every OS call of
// the layer goes through the current pointer of its entry, so a test can
// replace any of them at run time with a function of the same signature.
// Entries whose pointer is null are calls this build does not use.
// ---------------------------------------------------------------------------
enum WinCall : int {
  WinAreFileApisANSI, WinCharLowerW, WinCharUpperW, WinCloseHandle, WinCreateFileA,
  WinCreateFileW, WinCreateFileMappingA, WinCreateFileMappingW, WinCreateMutexW, WinDeleteFileA,
  WinDeleteFileW, WinFileTimeToLocalFileTime, WinFileTimeToSystemTime, WinFlushFileBuffers,
  WinFormatMessageA, WinFormatMessageW, WinFreeLibrary, WinGetCurrentProcessId,
  WinGetDiskFreeSpaceA, WinGetDiskFreeSpaceW, WinGetFileAttributesA, WinGetFileAttributesW,
  WinGetFileAttributesExW, WinGetFileSize, WinGetFullPathNameA, WinGetFullPathNameW,
  WinGetLastError, WinGetProcAddressA, WinGetSystemInfo, WinGetSystemTime,
  WinGetSystemTimeAsFileTime, WinGetTempPathA, WinGetTempPathW, WinGetTickCount,
  WinGetVersionExA, WinGetVersionExW, WinHeapAlloc, WinHeapCreate, WinHeapDestroy, WinHeapFree,
  WinHeapReAlloc, WinHeapSize, WinHeapValidate, WinHeapCompact, WinLoadLibraryA,
  WinLoadLibraryW, WinLocalFree, WinLockFile, WinLockFileEx, WinMapViewOfFile,
  WinMultiByteToWideChar, WinQueryPerformanceCounter, WinReadFile, WinSetEndOfFile,
  WinSetFilePointer, WinSleep, WinSystemTimeToFileTime, WinUnlockFile, WinUnlockFileEx,
  WinUnmapViewOfFile, WinWideCharToMultiByte, WinWriteFile, WinCreateEventExW,
  WinWaitForSingleObject, WinWaitForSingleObjectEx, WinSetFilePointerEx,
  WinGetFileInformationByHandleEx, WinMapViewOfFileFromApp, WinCreateFile2,
  WinLoadPackagedLibrary, WinGetTickCount64, WinGetNativeSystemInfo, WinOutputDebugStringA,
  WinOutputDebugStringW, WinGetProcessHeap, WinCreateFileMappingFromApp,
  WinInterlockedCompareExchange, WinUuidCreate, WinUuidCreateSequential, WinFlushViewOfFile,
  kWinCallCount
};

struct WinSystemCall {
  const char* name;
  SystemCallPtr current;
  SystemCallPtr saved;  // the default, once the entry has been overridden
};

extern WinSystemCall gWinSystemCalls[kWinCallCount];

// The current entry point of `c`, typed like the Windows function `F`.
template <typename F>
inline F* winCall(WinCall c) {
  return reinterpret_cast<F*>(gWinSystemCalls[c].current);
}
#define KORVEX_WIN(name) (winCall<decltype(::name)>(Win##name))

int winSetSystemCall(Vfs* vfs, const char* name, SystemCallPtr pointer);
SystemCallPtr winGetSystemCall(Vfs* vfs, const char* name);
const char* winNextSystemCall(Vfs* vfs, const char* name);

// ---------------------------------------------------------------------------
// System information, errors, retries and names (win_errors.cpp).
// ---------------------------------------------------------------------------

// True on NT-class systems (asked once, published with a compare-and-swap).
// Every 64-bit Windows is one; the answer still decides the read-lock form.
bool winIsNT();
// Memory page size and allocation granularity recorded at initialisation.
int64_t winPageSize();
int64_t winAllocationGranularity();

// Logs "os_win:<line>: (<error>) <step>(<path>) - <first line of the OS
// text>" with `code` as the log code and returns code. Never allocates.
int winLogError(int code, DWORD osError, const char* step, const char* path, int line);

// The retry policy for transient errors. Usage:
//   int retries = 0;
//   while (call fails) { if (!winRetryTransient(&error, &retries)) break; }
//   winLogRetries(retries, __LINE__);
// Reads GetLastError into *error; for a transient error (5, 32, 33, 55, 64,
// 121, 1231) sleeps (retries + 1) x delay ms and counts a retry while fewer
// than the retry count were made.
bool winRetryTransient(DWORD* error, int* retries);
// After success with retries > 0: logs the KORVEX_NOTICE
// "delayed %dms for lock/sharing conflict at line %d".
void winLogRetries(int retries, int line);

// Sleeps `milliseconds` through the table.
void winSleepMs(DWORD milliseconds);

// UTF-8 name -> a new UTF-16 text (memFree it); null when out of memory or
// the name is not valid UTF-8.
wchar_t* winUtf8ToWide(const char* text);
// UTF-16 -> UTF-8 into buffer (size bytes with the terminator); returns the
// length, or -1 when it does not fit or cannot be converted.
int winWideToUtf8(const wchar_t* text, char* buffer, int size);

// The byte-range lock primitive: `exclusive` or shared, never waiting.
// Returns true on success; on failure GetLastError says why.
bool winLockRange(HANDLE h, bool exclusive, int64_t start, int64_t length);
bool winUnlockRange(HANDLE h, int64_t start, int64_t length);

// ---------------------------------------------------------------------------
// Operations, by file.
// ---------------------------------------------------------------------------

// win_open.cpp
int winOpen(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags);
int winDelete(Vfs* vfs, const char* name, bool syncDirectory);
int winAccess(Vfs* vfs, const char* name, int query, bool* result);
int winFullPathname(Vfs* vfs, const char* name, int outSize, char* out);

// win_temp.cpp: writes a new temporary name into buffer (size bytes, at
// least maxPathLength + 2).
int winTempName(Vfs* vfs, int size, char* buffer);

// win_io.cpp
extern const FileMethods kWinFileMethods;
int winClose(OsFile* file);
int winRead(OsFile* file, void* buffer, int amount, int64_t offset);
int winWrite(OsFile* file, const void* buffer, int amount, int64_t offset);
int winTruncate(OsFile* file, int64_t size);
int winSync(OsFile* file, int flags);
int winFileSize(OsFile* file, int64_t* size);
int winFileControl(OsFile* file, int op, void* arg);
int winSectorSize(OsFile* file);
int winDeviceCharacteristics(OsFile* file);

// win_lock.cpp
int winLock(OsFile* file, int level);
int winUnlock(OsFile* file, int level);
int winCheckReservedLock(OsFile* file, bool* reserved);

// win_shm.cpp
int winShmMap(OsFile* file, int region, int regionSize, bool extend, volatile void** out);
int winShmLock(OsFile* file, int first, int count, int flags);
void winShmBarrier(OsFile* file);
int winShmUnmap(OsFile* file, bool deleteFile);

// win_mmap.cpp
int winFetch(OsFile* file, int64_t offset, int amount, void** out);
int winUnfetch(OsFile* file, int64_t offset, void* pointer);
// Drops the view and the mapping object (if any); KORVEX_IOERR_MMAP when
// the system refuses.
int winUnmapFile(WinFile* f);
// (Re)creates the view for the current file size capped at the limit; a
// failure to map is logged and leaves the file unmapped (KORVEX_OK).
int winMapFile(WinFile* f);
// FileControlMmapSize.
int winSetMmapLimit(WinFile* f, int64_t* inOut);

// win_system.cpp
void* winDlOpen(Vfs* vfs, const char* path);
void winDlError(Vfs* vfs, int size, char* buffer);
DlSymbol winDlSym(Vfs* vfs, void* library, const char* symbol);
void winDlClose(Vfs* vfs, void* library);
int winRandomness(Vfs* vfs, int count, char* buffer);
int winSleep(Vfs* vfs, int microseconds);
int winCurrentTime(Vfs* vfs, double* julianDay);
int winGetLastError(Vfs* vfs, int size, char* buffer);
int winCurrentTimeInt64(Vfs* vfs, int64_t* julianMs);

// Julian milliseconds of the Windows epoch (1601-01-01 00:00 UTC).
constexpr int64_t kWindowsEpochJulianMs = 199222286400000;

}  // namespace korvex
