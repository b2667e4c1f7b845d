// Reading, writing, truncating, syncing, sizing and closing files, and the
// file-control operation.
#include <cstring>

#include "base/result_codes.h"
#include "storage/os_settings.h"
#include "storage/port_file_control.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

void setOverlappedOffset(OVERLAPPED* at, int64_t offset) {
  std::memset(at, 0, sizeof *at);
  at->Offset = DWORD(uint64_t(offset) & 0xffffffffu);
  at->OffsetHigh = DWORD(uint64_t(offset) >> 32);
}

// Moves the file pointer to `offset`; false (error logged) on failure.
bool seekFile(WinFile* f, int64_t offset) {
  LONG high = LONG(uint64_t(offset) >> 32);
  DWORD low = KORVEX_WIN(SetFilePointer)(f->handle, LONG(uint64_t(offset) & 0xffffffffu), &high,
                                         FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER) {
    DWORD error = KORVEX_WIN(GetLastError)();
    if (error != NO_ERROR) {
      f->lastError = error;
      winLogError(KORVEX_IOERR_SEEK, error, "winSeekFile", f->path, __LINE__);
      return false;
    }
  }
  return true;
}

}  // namespace

int winClose(OsFile* file) {
  WinFile* f = asWin(file);
  if (!f->base.methods) return KORVEX_OK;
  if (f->shm) winShmUnmap(file, false);
  winUnmapFile(f);
  // A handle a scanner holds for a moment may refuse to close; three
  // attempts in all, 100 ms apart.
  BOOL closed = FALSE;
  for (int attempt = 0; attempt < 3; ++attempt) {
    closed = KORVEX_WIN(CloseHandle)(f->handle);
    if (closed) break;
    if (attempt < 2) winSleepMs(100);
  }
  if (!closed) {
    f->lastError = KORVEX_WIN(GetLastError)();
    // The handle is kept: it may still be open, and only a later close can
    // release it.
    f->base.methods = nullptr;
    return winLogError(KORVEX_IOERR_CLOSE, f->lastError, "winClose", f->path, __LINE__);
  }
  f->handle = INVALID_HANDLE_VALUE;
  f->base.methods = nullptr;
  return KORVEX_OK;
}

int winRead(OsFile* file, void* buffer, int amount, int64_t offset) {
  WinFile* f = asWin(file);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  int got = 0;
  // The part of the request that the view covers is copied from it.
  if (offset < f->mapSize) {
    int64_t covered = f->mapSize - offset;
    int n = covered >= amount ? amount : int(covered);
    std::memcpy(out, f->mapRegion + offset, size_t(n));
    got = n;
  }
  int retries = 0;
  while (got < amount) {
    OVERLAPPED at;
    setOverlappedOffset(&at, offset + got);
    DWORD n = 0;
    if (KORVEX_WIN(ReadFile)(f->handle, out + got, DWORD(amount - got), &n, &at)) {
      if (n == 0) break;  // end of file
      got += int(n);
      continue;
    }
    DWORD error = 0;
    if (winRetryTransient(&error, &retries)) continue;
    if (error == ERROR_HANDLE_EOF) break;
    f->lastError = error;
    return winLogError(KORVEX_IOERR_READ, error, "winRead", f->path, __LINE__);
  }
  winLogRetries(retries, __LINE__);
  if (got < amount) {
    // The pager reads pages past the end as zeros.
    std::memset(out + got, 0, size_t(amount - got));
    f->lastError = 0;
    return KORVEX_IOERR_SHORT_READ;
  }
  return KORVEX_OK;
}

int winWrite(OsFile* file, const void* buffer, int amount, int64_t offset) {
  WinFile* f = asWin(file);
  const unsigned char* in = static_cast<const unsigned char*>(buffer);
  int done = 0;
  // The part the view covers is copied into it (a read-write view of the
  // same file: the system keeps view and file one).
  if (f->mapRegion && offset < f->mapSize && !(f->controlFlags & kWinReadOnly)) {
    int64_t covered = f->mapSize - offset;
    int n = covered >= amount ? amount : int(covered);
    std::memcpy(f->mapRegion + offset, in, size_t(n));
    done = n;
  }
  int retries = 0;
  DWORD error = 0;
  while (done < amount) {
    OVERLAPPED at;
    setOverlappedOffset(&at, offset + done);
    DWORD n = 0;
    DWORD want = DWORD(amount - done);
    if (KORVEX_WIN(WriteFile)(f->handle, in + done, want, &n, &at)) {
      if (n == 0 || n > want) {
        // Nothing accepted, or more than asked: the call cannot be trusted.
        error = KORVEX_WIN(GetLastError)();
        break;
      }
      done += int(n);
      continue;
    }
    if (!winRetryTransient(&error, &retries)) break;
  }
  if (done < amount) {
    f->lastError = error;
    if (error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_FULL) {
      return winLogError(KORVEX_FULL, error, "winWrite1", f->path, __LINE__);
    }
    return winLogError(KORVEX_IOERR_WRITE, error, "winWrite2", f->path, __LINE__);
  }
  winLogRetries(retries, __LINE__);
  return KORVEX_OK;
}

int winTruncate(OsFile* file, int64_t size) {
  WinFile* f = asWin(file);
  if (f->chunkSize > 0) size = ((size + f->chunkSize - 1) / f->chunkSize) * f->chunkSize;
  int rc = KORVEX_OK;
  if (!seekFile(f, size)) {
    rc = winLogError(KORVEX_IOERR_TRUNCATE, f->lastError, "winTruncate1", f->path, __LINE__);
  } else if (!KORVEX_WIN(SetEndOfFile)(f->handle)) {
    DWORD error = KORVEX_WIN(GetLastError)();
    // 1224: a view of the file is open; the size stays and the bytes past
    // the requested end are simply not used.
    if (error != ERROR_USER_MAPPED_FILE) {
      f->lastError = error;
      rc = winLogError(KORVEX_IOERR_TRUNCATE, error, "winTruncate2", f->path, __LINE__);
    }
  }
  // Bytes past the new end must not be served from the view.
  if (rc == KORVEX_OK && f->mapRegion && size < f->mapSize) f->mapSize = size;
  return rc;
}

int winSync(OsFile* file, int) {
  // Every sync flag means the same here: FlushFileBuffers reaches the
  // medium.
  WinFile* f = asWin(file);
  if (f->mapRegion && !(f->controlFlags & kWinReadOnly)) {
    if (!KORVEX_WIN(FlushViewOfFile)(f->mapRegion, 0)) {
      f->lastError = KORVEX_WIN(GetLastError)();
      return winLogError(KORVEX_IOERR_MMAP, f->lastError, "winSync1", f->path, __LINE__);
    }
  }
  if (!KORVEX_WIN(FlushFileBuffers)(f->handle)) {
    f->lastError = KORVEX_WIN(GetLastError)();
    return winLogError(KORVEX_IOERR_FSYNC, f->lastError, "winSync2", f->path, __LINE__);
  }
  return KORVEX_OK;
}

int winFileSize(OsFile* file, int64_t* size) {
  WinFile* f = asWin(file);
  DWORD high = 0;
  DWORD low = KORVEX_WIN(GetFileSize)(f->handle, &high);
  if (low == INVALID_FILE_SIZE) {
    DWORD error = KORVEX_WIN(GetLastError)();
    if (error != NO_ERROR) {
      f->lastError = error;
      *size = 0;
      return winLogError(KORVEX_IOERR_FSTAT, error, "winFileSize", f->path, __LINE__);
    }
  }
  *size = int64_t((uint64_t(high) << 32) | low);
  return KORVEX_OK;
}

int winFileControl(OsFile* file, int op, void* arg) {
  WinFile* f = asWin(file);
  if (op == FileControlFileIdentity) {
    // Volume serial number and file id: the file whatever name reached it.
    // The record of information class 18 (Windows 8 and later), spelled
    // out because the headers declare it only for builds aimed at those.
    struct FileIdRecord {
      ULONGLONG VolumeSerialNumber;
      unsigned char FileId[16];
    } info;
    constexpr auto kFileIdInfo = FILE_INFO_BY_HANDLE_CLASS(18);
    auto* query = KORVEX_WIN(GetFileInformationByHandleEx);
    if (f->handle == INVALID_HANDLE_VALUE || query == nullptr ||
        !query(f->handle, kFileIdInfo, &info, sizeof info)) {
      return KORVEX_NOTFOUND;
    }
    uint64_t halves[2];
    static_assert(sizeof halves == sizeof info.FileId, "a file id is 128 bits");
    std::memcpy(halves, &info.FileId, sizeof halves);
    auto* id = static_cast<uint64_t*>(arg);
    id[0] = info.VolumeSerialNumber;
    id[1] = halves[0] ^ (halves[1] * 0x9e3779b97f4a7c15ull);
    return KORVEX_OK;
  }
  static const PortFileHooks<WinFile> kHooks = {winFileSize,     winTruncate,    winTempName,
                                                winSetMmapLimit, kWinPersistWal, kWinPowersafe};
  return portFileControl(f, op, arg, kHooks);
}

int winSectorSize(OsFile*) { return 4096; }

int winDeviceCharacteristics(OsFile* file) {
  // Windows refuses to delete a file that is open (without delete sharing).
  WinFile* f = asWin(file);
  return CapUndeletableWhenOpen | ((f->controlFlags & kWinPowersafe) ? CapPowersafeOverwrite : 0);
}

}  // namespace korvex
