// Memory-mapped reads of database files (off unless a mapping limit is set).
//
// A view is read-only for read-only files and read-write otherwise, so that
// a write into the mapped part of the file can go through the view.
#include "base/config.h"
#include "base/result_codes.h"
#include "storage/win_internal.h"

namespace korvex {

// Maintains one view per file, starting at offset 0, and lends out pointers into it. winFetch
// builds the view on demand through winMapFile and counts each pointer it hands out; winUnfetch
// counts them back. While that count is above zero, neither winMapFile nor winSetMmapLimit
// replaces the view. Unmapping clears the fields even when a system call fails, and the last
// failure is the one returned.
int winUnmapFile(WinFile* f) {
  int rc = KORVEX_OK;
  if (f->mapRegion) {
    if (!KORVEX_WIN(UnmapViewOfFile)(f->mapRegion)) {
      f->lastError = KORVEX_WIN(GetLastError)();
      rc = winLogError(KORVEX_IOERR_MMAP, f->lastError, "winUnmapfile1", f->path, __LINE__);
    }
  }
  if (f->mapHandle) {
    if (!KORVEX_WIN(CloseHandle)(f->mapHandle)) {
      f->lastError = KORVEX_WIN(GetLastError)();
      rc = winLogError(KORVEX_IOERR_MMAP, f->lastError, "winUnmapfile2", f->path, __LINE__);
    }
  }
  f->mapRegion = nullptr;
  f->mapHandle = nullptr;
  f->mapSize = 0;
  f->mapSizeActual = 0;
  return rc;
}

int winMapFile(WinFile* f) {
  if (f->fetchesOutstanding > 0) return KORVEX_OK;  // pointers into the old view are live
  int64_t size = 0;
  int rc = winFileSize(&f->base, &size);
  if (rc != KORVEX_OK) return KORVEX_IOERR_FSTAT;
  if (size > f->mapLimit) size = f->mapLimit;
  // Only whole pages are mapped: with 4096-byte pages, a 10000-byte file gets an 8192-byte view,
  // and a file under one page gets none.
  size -= size % winPageSize();
  if (size == 0 && f->mapRegion) return winUnmapFile(f);
  // winTruncate may have lowered mapSize, so a file that has since grown back fails this test and
  // is mapped afresh.
  if (size == f->mapSize && f->mapRegion) return KORVEX_OK;
  winUnmapFile(f);
  if (size <= 0) return KORVEX_OK;
  const bool readOnly = (f->controlFlags & kWinReadOnly) != 0;
  HANDLE mapping = KORVEX_WIN(CreateFileMappingW)(
      f->handle, nullptr, readOnly ? PAGE_READONLY : PAGE_READWRITE, DWORD(uint64_t(size) >> 32),
      DWORD(uint64_t(size) & 0xffffffffu), nullptr);
  if (!mapping) {
    // A file that cannot be mapped is simply read instead.
    f->lastError = KORVEX_WIN(GetLastError)();
    winLogError(KORVEX_IOERR_MMAP, f->lastError, "winMapfile1", f->path, __LINE__);
    return KORVEX_OK;
  }
  void* view = KORVEX_WIN(MapViewOfFile)(mapping, readOnly ? FILE_MAP_READ : FILE_MAP_WRITE, 0, 0,
                                         SIZE_T(size));
  if (!view) {
    f->lastError = KORVEX_WIN(GetLastError)();
    KORVEX_WIN(CloseHandle)(mapping);
    winLogError(KORVEX_IOERR_MMAP, f->lastError, "winMapfile2", f->path, __LINE__);
    return KORVEX_OK;
  }
  f->mapHandle = mapping;
  f->mapRegion = static_cast<unsigned char*>(view);
  f->mapSize = size;
  f->mapSizeActual = size;
  return KORVEX_OK;
}

int winFetch(OsFile* file, int64_t offset, int amount, void** out) {
  WinFile* f = asWin(file);
  *out = nullptr;
  if (f->mapLimit <= 0) return KORVEX_OK;
  // An existing view is used as it stands, even if the file has grown since.
  if (!f->mapRegion && f->fetchesOutstanding == 0) {
    int rc = winMapFile(f);
    if (rc != KORVEX_OK) return rc;
  }
  // The whole range must fit; otherwise the result is KORVEX_OK with a null pointer, and nothing
  // is counted.
  if (f->mapRegion && offset >= 0 && offset + amount <= f->mapSize) {
    *out = f->mapRegion + offset;
    ++f->fetchesOutstanding;
  }
  return KORVEX_OK;
}

int winUnfetch(OsFile* file, int64_t, void* pointer) {
  WinFile* f = asWin(file);
  // A null pointer returns no fetch but asks for the view to be dropped.
  if (pointer) {
    if (f->fetchesOutstanding > 0) --f->fetchesOutstanding;
    return KORVEX_OK;
  }
  return winUnmapFile(f);
}

int winSetMmapLimit(WinFile* f, int64_t* inOut) {
  int64_t wanted = *inOut;
  int64_t maximum = globalConfig().maxMmapSize;
  if (wanted > maximum) wanted = maximum;
  *inOut = f->mapLimit;
  // The caller gets the old limit back in every case, so a negative value is a pure query.
  if (wanted < 0 || wanted == f->mapLimit || f->fetchesOutstanding > 0) return KORVEX_OK;
  f->mapLimit = wanted;
  // Without a view, the new limit waits for the next winFetch.
  if (f->mapSize > 0) {
    winUnmapFile(f);
    return winMapFile(f);
  }
  return KORVEX_OK;
}

}  // namespace korvex
