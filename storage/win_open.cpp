// Opening and deleting files, access queries and full path names.
//
// Names arrive in UTF-8 and reach the system as UTF-16 through the wide
// calls. (The ANSI calls serve only systems outside the NT family, none of
// which can load a 64-bit library.)
#include <cstring>
#include <cwchar>

#include "base/allocator.h"
#include "base/config.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/uri_parameters.h"
#include "storage/os_settings.h"
#include "storage/win_internal.h"

namespace korvex {
namespace {

// A name converted to UTF-16 for the length of one call. Names that fit
// (almost all) stay in the object, so opening, deleting and asking about a
// file allocate nothing; a longer name is allocated, and a failure leaves
// `text` null (KORVEX_IOERR_NOMEM for the caller, as for a name that is
// not UTF-8).
class WideName {
 public:
  // With `longPath`, long absolute names get the prefix Windows needs.
  WideName(const char* name, bool longPath) {
    int n = KORVEX_WIN(MultiByteToWideChar)(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, inline_,
                                            kInline);
    if (n > 0) {
      text = inline_;
    } else {
      text = winUtf8ToWide(name);  // longer than the buffer, or not UTF-8
      heap_ = text != nullptr;
    }
    if (text && longPath) addLongPathPrefix();
  }
  ~WideName() {
    if (heap_) memFree(text);
  }
  WideName(const WideName&) = delete;
  WideName& operator=(const WideName&) = delete;

  wchar_t* text = nullptr;

 private:
  static constexpr int kInline = MAX_PATH + 8;

  // Windows refuses paths of MAX_PATH characters or more unless they carry
  // the "\\?\" prefix, which also turns off the system's own tidying; so
  // the long-path Vfs adds it to long absolute names, with "\" separators
  // ("\\?\UNC\" for a network share). Short names are left alone.
  void addLongPathPrefix() {
    size_t n = wcslen(text);
    if (n < MAX_PATH - 12) return;
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const wchar_t* prefix = nullptr;
    size_t skip = 0;
    if (sep(text[0]) && sep(text[1]) && text[2] == L'?' && sep(text[3])) return;
    if (((text[0] >= L'a' && text[0] <= L'z') || (text[0] >= L'A' && text[0] <= L'Z')) &&
        text[1] == L':' && sep(text[2])) {
      prefix = L"\\\\?\\";
    } else if (sep(text[0]) && sep(text[1])) {
      prefix = L"\\\\?\\UNC\\";
      skip = 2;
    } else {
      return;  // relative: the caller asked for no full path
    }
    size_t p = wcslen(prefix);
    auto* longer =
        static_cast<wchar_t*>(memAlloc(int64_t(p + n - skip + 1) * int64_t(sizeof(wchar_t))));
    if (longer) {
      std::memcpy(longer, prefix, p * sizeof(wchar_t));
      for (size_t i = skip; i <= n; ++i) longer[p + i - skip] = text[i] == L'/' ? L'\\' : text[i];
    }
    if (heap_) memFree(text);
    text = longer;
    heap_ = longer != nullptr;
  }

  wchar_t inline_[kInline];
  bool heap_ = false;
};

bool usesLongPaths(Vfs* vfs) { return vfs->maxPathLength > kWinMaxPath; }

bool isDirectory(const wchar_t* name) {
  DWORD attributes = KORVEX_WIN(GetFileAttributesW)(name);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isNotFound(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

int winOpen(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags) {
  WinFile* f = asWin(file);
  std::memset(f, 0, sizeof *f);
  f->handle = INVALID_HANDLE_VALUE;

  char tempName[kWinLongPathMaxPath + 2];
  const char* path = name;
  if (!name) {
    int rc = winTempName(vfs, vfs->maxPathLength + 2, tempName);
    if (rc != KORVEX_OK) return rc;
    path = tempName;
    // A temporary name is created new: a file planted under a guessed name
    // is never opened in its place.
    flags = (flags & ~OpenReadOnly) | OpenReadWrite | OpenCreate | OpenExclusive |
            OpenDeleteOnClose;
  }
  if (!(flags & (OpenReadWrite | OpenReadOnly))) flags |= OpenReadOnly;

  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    WideName wide(path, usesLongPaths(vfs));
    if (!wide.text) return KORVEX_IOERR_NOMEM;
    if (isDirectory(wide.text)) return KORVEX_CANTOPEN_ISDIR;

    DWORD access = (flags & OpenReadWrite) ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
    DWORD disposition = (flags & OpenExclusive) ? CREATE_NEW
                        : (flags & OpenCreate)  ? OPEN_ALWAYS
                                                : OPEN_EXISTING;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    DWORD attributes = (flags & OpenDeleteOnClose)
                           ? (FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN |
                              FILE_FLAG_DELETE_ON_CLOSE)
                           : FILE_ATTRIBUTE_NORMAL;
    int retries = 0;
    DWORD error = 0;
    for (;;) {
      h = KORVEX_WIN(CreateFileW)(wide.text, access, share, nullptr, disposition, attributes,
                                  nullptr);
      if (h != INVALID_HANDLE_VALUE) break;
      if (!winRetryTransient(&error, &retries)) break;
    }
    if (h != INVALID_HANDLE_VALUE) {
      winLogRetries(retries, __LINE__);
      break;
    }
    f->lastError = error;
    winLogError(KORVEX_CANTOPEN, error, "winOpen", path, __LINE__);
    if ((flags & OpenReadWrite) && !(flags & OpenExclusive)) {
      flags = (flags & ~(OpenReadWrite | OpenCreate)) | OpenReadOnly;
      continue;
    }
    return reportCantOpen(__LINE__);
  }

  f->vfs = vfs;
  f->handle = h;
  f->lockLevel = LockNone;
  if (flags & OpenReadOnly) f->controlFlags |= kWinReadOnly;
  bool powersafe = true;
  if ((flags & OpenUri) && (flags & OpenMainDb) && name) {
    powersafe = uriBoolean(uriParameter(name, "psow"), true);
  }
  if (powersafe) f->controlFlags |= kWinPowersafe;
  f->path = name;  // null for a temporary file
  int64_t limit = globalConfig().defaultMmapSize;
  int64_t maximum = globalConfig().maxMmapSize;
  f->mapLimit = limit > maximum ? maximum : limit;
  f->base.methods = &kWinFileMethods;
  if (outFlags) *outFlags = flags;
  return KORVEX_OK;
}

int winDelete(Vfs* vfs, const char* name, bool) {
  // Windows makes a deletion durable with the directory entry; there is no
  // directory to sync.
  WideName wide(name, usesLongPaths(vfs));
  if (!wide.text) return KORVEX_IOERR_NOMEM;
  int retries = 0;
  DWORD error = 0;
  for (;;) {
    DWORD attributes = KORVEX_WIN(GetFileAttributesW)(wide.text);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      error = KORVEX_WIN(GetLastError)();
      if (isNotFound(error)) {
        // Gone: either it never existed (not logged, callers expect it) or
        // an earlier attempt of this loop removed it.
        if (retries > 0) {
          winLogRetries(retries, __LINE__);
          return KORVEX_OK;
        }
        return KORVEX_IOERR_DELETE_NOENT;
      }
      break;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      error = ERROR_ACCESS_DENIED;
      break;
    }
    if (KORVEX_WIN(DeleteFileW)(wide.text)) {
      winLogRetries(retries, __LINE__);
      return KORVEX_OK;
    }
    if (!winRetryTransient(&error, &retries)) break;
  }
  return winLogError(KORVEX_IOERR_DELETE, error, "winDelete", name, __LINE__);
}

int winAccess(Vfs* vfs, const char* name, int query, bool* result) {
  *result = false;
  if (query != AccessExists && query != AccessRead && query != AccessReadWrite) {
    return KORVEX_MISUSE;
  }
  WideName wide(name, usesLongPaths(vfs));
  if (!wide.text) return KORVEX_IOERR_NOMEM;
  WIN32_FILE_ATTRIBUTE_DATA data;
  std::memset(&data, 0, sizeof data);
  int retries = 0;
  DWORD error = 0;
  for (;;) {
    if (KORVEX_WIN(GetFileAttributesExW)(wide.text, GetFileExInfoStandard, &data)) break;
    if (!winRetryTransient(&error, &retries)) {
      if (isNotFound(error)) return KORVEX_OK;  // absent
      return winLogError(KORVEX_IOERR_ACCESS, error, "winAccess", name, __LINE__);
    }
  }
  winLogRetries(retries, __LINE__);
  bool exists = true;
  if (query == AccessExists && data.nFileSizeHigh == 0 && data.nFileSizeLow == 0 &&
      !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    exists = false;  // an empty file counts as absent
  }
  if (query == AccessReadWrite) {
    *result = exists && !(data.dwFileAttributes & FILE_ATTRIBUTE_READONLY);
  } else {
    *result = exists;
  }
  return KORVEX_OK;
}

int winFullPathname(Vfs* vfs, const char* name, int outSize, char* out) {
  int limit = outSize < vfs->maxPathLength ? outSize : vfs->maxPathLength;
  if (limit <= 0) return KORVEX_CANTOPEN_FULLPATH;
  // "/C:/dir/file" (a URI path) is the same name as "C:/dir/file".
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (name[0] == '/' && isLetter(name[1]) && name[2] == ':') ++name;

  const bool relative = !(name[0] == '/' || name[0] == '\\' || (isLetter(name[0]) && name[1] == ':'));
  if (relative) {
    int n = readDataDirectory(out, limit);
    if (n == -2) {
      return winLogError(KORVEX_CANTOPEN_FULLPATH, ERROR_FILENAME_EXCED_RANGE, "winFullPathname1",
                         name, __LINE__);
    }
    if (n >= 0) {
      int nameLength = int(std::strlen(name));
      if (n + 1 + nameLength + 1 > limit) {
        return winLogError(KORVEX_CANTOPEN_FULLPATH, ERROR_FILENAME_EXCED_RANGE,
                           "winFullPathname1", name, __LINE__);
      }
      out[n] = '\\';
      std::memcpy(out + n + 1, name, size_t(nameLength) + 1);
      return KORVEX_OK;
    }
  }

  // GetFullPathNameW takes names of any length; no prefix is wanted here.
  WideName wideName(name, false);
  if (!wideName.text) return KORVEX_IOERR_NOMEM;
  DWORD needed = KORVEX_WIN(GetFullPathNameW)(wideName.text, 0, nullptr, nullptr);
  if (needed == 0) {
    return winLogError(KORVEX_CANTOPEN_FULLPATH, KORVEX_WIN(GetLastError)(), "winFullPathname1",
                       name, __LINE__);
  }
  needed += 3;
  // The usual full name fits on the stack; a longer one is allocated.
  wchar_t onStack[MAX_PATH + 8];
  wchar_t* full = onStack;
  if (needed > DWORD(sizeof onStack / sizeof onStack[0])) {
    full = static_cast<wchar_t*>(memAlloc(int64_t(needed) * int64_t(sizeof(wchar_t))));
    if (!full) return KORVEX_IOERR_NOMEM;
  }
  DWORD got = KORVEX_WIN(GetFullPathNameW)(wideName.text, needed, full, nullptr);
  if (got == 0 || got >= needed) {
    DWORD error = got == 0 ? KORVEX_WIN(GetLastError)() : DWORD(ERROR_INSUFFICIENT_BUFFER);
    if (full != onStack) memFree(full);
    return winLogError(KORVEX_CANTOPEN_FULLPATH, error, "winFullPathname2", name, __LINE__);
  }
  // A reserved device name in any folder ("aux.db", "con", "nul.txt",
  // "com1.db") comes back as the device itself. A database is never a
  // device (a read from a serial port waits for ever), so a device path is
  // kept only when the caller spelled it so.
  auto isDevicePath = [](auto* p) {
    auto slash = [](auto c) { return c == '\\' || c == '/'; };
    return slash(p[0]) && slash(p[1]) && p[2] == '.' && slash(p[3]);
  };
  if (isDevicePath(full) && !isDevicePath(name)) {
    if (full != onStack) memFree(full);
    return winLogError(KORVEX_CANTOPEN_FULLPATH, ERROR_INVALID_NAME, "winFullPathname3", name,
                       __LINE__);
  }
  int n = winWideToUtf8(full, out, limit);
  if (full != onStack) memFree(full);
  if (n < 0) {
    return winLogError(KORVEX_CANTOPEN_FULLPATH, ERROR_FILENAME_EXCED_RANGE, "winFullPathname2",
                       name, __LINE__);
  }
  return KORVEX_OK;
}

}  // namespace korvex
