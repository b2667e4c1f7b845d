// Opening and deleting files, access queries and full path names.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/config.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/uri_parameters.h"
#include "storage/os_settings.h"
#include "storage/posix_internal.h"

namespace korvex {
namespace {

constexpr mode_t kDefaultFileMode = 0644;
constexpr mode_t kTempFileMode = 0600;


bool wantsDirectorySync(int flags) {
  // Files whose existence a committed transaction depends on: a new
  // database, a journal or master journal that marks a transaction as hot,
  // a write-ahead log that holds committed frames.
  return (flags & (OpenMainDb | OpenMainJournal | OpenMasterJournal | OpenWal)) != 0 &&
         !(flags & OpenDeleteOnClose);
}

// One attempt to open `path` with the access and creation mode of `flags`,
// retrying EINTR and transient errors under the policy. Sets *created when
// this call made the file. Returns the descriptor or -1 with errno set.
int openDescriptor(const char* path, int flags, mode_t mode, bool* created) {
  int access = (flags & OpenReadWrite) ? O_RDWR : O_RDONLY;
  int base = access | O_CLOEXEC;
  if (flags & OpenDeleteOnClose) base |= O_NOFOLLOW;
  *created = false;
  int retries = 0;
  for (;;) {
    int fd;
    if (flags & OpenExclusive) {
      fd = sysOpen(path, base | O_CREAT | O_EXCL, mode);
      if (fd >= 0) *created = true;
    } else if (flags & OpenCreate) {
      // Open an existing file first so that creation is known exactly: only
      // a file made here needs its directory synced.
      fd = sysOpen(path, base, mode);
      if (fd < 0 && errno == ENOENT) {
        fd = sysOpen(path, base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
          *created = true;
        } else if (errno == EEXIST) {
          continue;  // someone else created it in between: open theirs
        }
      }
    } else {
      fd = sysOpen(path, base, mode);
    }
    if (fd >= 0) {
      posixLogRetries(retries, __LINE__);
      return fd;
    }
    int err = errno;
    if (!posixRetryTransient(err, &retries)) {
      errno = err;
      return -1;
    }
  }
}

}  // namespace

int posixSyncDirectoryOf(const char* path) {
  char directory[kPosixMaxPath + 1];
  const char* slash = std::strrchr(path, '/');
  if (!slash) {
    std::strcpy(directory, ".");
  } else {
    size_t n = size_t(slash - path);
    if (n == 0) n = 1;  // "/name": the root directory
    if (n > kPosixMaxPath) return KORVEX_IOERR_DIR_FSYNC;
    std::memcpy(directory, path, n);
    directory[n] = 0;
  }
  int fd;
  do {
    fd = sysOpen(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  } while (fd < 0 && errno == EINTR);
  // A directory that cannot be opened cannot be synced either; some file
  // systems do not allow it, and nothing better can be done there.
  if (fd < 0) return KORVEX_OK;
  int rc = KORVEX_OK;
  int r;
  do {
    r = sysFsync(fd);
  } while (r != 0 && errno == EINTR);
  // EINVAL: the file system does not support syncing directories.
  if (r != 0 && errno != EINVAL) {
    rc = posixLogError(KORVEX_IOERR_DIR_FSYNC, errno, "posixSyncDirectory", directory,
                       __LINE__);
  }
  sysClose(fd);
  return rc;
}

int posixOpen(Vfs* vfs, const char* name, OsFile* file, int flags, int* outFlags) {
  PosixFile* f = asPosix(file);
  std::memset(f, 0, sizeof *f);
  f->fd = -1;

  char tempName[kPosixMaxPath + 2];
  const char* path = name;
  mode_t mode = kDefaultFileMode;
  if (!name) {
    int rc = posixTempName(vfs, int(sizeof tempName), tempName);
    if (rc != KORVEX_OK) return rc;
    path = tempName;
    mode = kTempFileMode;
    flags = (flags & ~OpenReadOnly) | OpenReadWrite | OpenCreate | OpenExclusive |
            OpenDeleteOnClose;
  }
  if (!(flags & (OpenReadWrite | OpenReadOnly))) flags |= OpenReadOnly;
  if (flags & OpenDeleteOnClose) mode = kTempFileMode;

  int fd;
  bool created = false;
  for (;;) {
    fd = openDescriptor(path, flags, mode, &created);
    if (fd >= 0) break;
    int err = errno;
    if (err == EISDIR) return KORVEX_CANTOPEN_ISDIR;
    f->lastError = err;
    posixLogError(KORVEX_CANTOPEN, err, "posixOpen", path, __LINE__);
    if ((flags & OpenReadWrite) && !(flags & OpenExclusive)) {
      flags = (flags & ~(OpenReadWrite | OpenCreate)) | OpenReadOnly;
      continue;
    }
    return reportCantOpen(__LINE__);
  }

  struct stat st;
  if (sysFstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    sysClose(fd);
    return KORVEX_CANTOPEN_ISDIR;
  }

  if (flags & OpenDeleteOnClose) {
    // Linux removes an unlinked file's data when its last descriptor
    // closes, so unlinking now is "delete on close" that even a crash
    // cannot leave behind. A file that cannot be unlinked is not handed out.
    if (sysUnlink(path) != 0) {
      int err = errno;
      sysClose(fd);
      posixLogError(KORVEX_CANTOPEN, err, "posixOpen", path, __LINE__);
      return reportCantOpen(__LINE__);
    }
  }

  f->vfs = vfs;
  f->fd = fd;
  f->lockLevel = LockNone;
  if (flags & OpenReadOnly) f->controlFlags |= kPosixReadOnly;
  bool powersafe = true;
  if ((flags & OpenUri) && (flags & OpenMainDb) && name) {
    powersafe = uriBoolean(uriParameter(name, "psow"), true);
  }
  if (powersafe) f->controlFlags |= kPosixPowersafe;
  if (created && wantsDirectorySync(flags)) f->controlFlags |= kPosixSyncDirectory;
  f->path = name;  // null for a temporary file
  int64_t limit = globalConfig().defaultMmapSize;
  int64_t maximum = globalConfig().maxMmapSize;
  f->mapLimit = limit > maximum ? maximum : limit;
  f->base.methods = &kPosixFileMethods;
  if (outFlags) *outFlags = flags;
  return KORVEX_OK;
}

int posixDelete(Vfs*, const char* name, bool syncDirectory) {
  int retries = 0;
  for (;;) {
    if (sysUnlink(name) == 0) break;
    int err = errno;
    if (err == ENOENT) return KORVEX_IOERR_DELETE_NOENT;  // not logged: callers expect it
    if (!posixRetryTransient(err, &retries)) {
      // EISDIR: the name is a directory, which this operation never removes.
      return posixLogError(KORVEX_IOERR_DELETE, err, "posixDelete", name, __LINE__);
    }
  }
  posixLogRetries(retries, __LINE__);
  if (syncDirectory) return posixSyncDirectoryOf(name);
  return KORVEX_OK;
}

int posixAccess(Vfs*, const char* name, int query, bool* result) {
  *result = false;
  struct stat st;
  int retries = 0;
  for (;;) {
    if (sysStat(name, &st) == 0) break;
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      posixLogRetries(retries, __LINE__);
      return KORVEX_OK;  // absent
    }
    if (!posixRetryTransient(err, &retries)) {
      return posixLogError(KORVEX_IOERR_ACCESS, err, "posixAccess", name, __LINE__);
    }
  }
  posixLogRetries(retries, __LINE__);
  switch (query) {
    case AccessExists:
      *result = st.st_size > 0;  // an empty file counts as absent
      break;
    case AccessRead:
      *result = true;
      break;
    case AccessReadWrite:
      // The effective user decides, as for the open that would follow.
      *result = sysFaccessat(AT_FDCWD, name, R_OK | W_OK, AT_EACCESS) == 0;
      break;
    default:
      return KORVEX_MISUSE;
  }
  return KORVEX_OK;
}

int posixFullPathname(Vfs* vfs, const char* name, int outSize, char* out) {
  int limit = outSize < vfs->maxPathLength ? outSize : vfs->maxPathLength;
  if (limit <= 0) return KORVEX_CANTOPEN_FULLPATH;
  // The raw absolute form: the name itself, the data directory and the
  // name, or the working directory and the name. (A leading "/C:" is an
  // ordinary Linux path and is kept as it is.)
  char raw[kPosixMaxPath + 2];
  int n = 0;
  int nameLength = int(std::strlen(name));
  if (name[0] == '/') {
    if (nameLength >= int(sizeof raw)) {
      return posixLogError(KORVEX_CANTOPEN_FULLPATH, ENAMETOOLONG, "posixFullPathname1", name,
                           __LINE__);
    }
  } else {
    n = readDataDirectory(raw, int(sizeof raw));
    if (n == -2) {
      return posixLogError(KORVEX_CANTOPEN_FULLPATH, ENAMETOOLONG, "posixFullPathname1", name,
                           __LINE__);
    }
    if (n < 0) {
      if (!sysGetcwd(raw, sizeof raw)) {
        return posixLogError(KORVEX_CANTOPEN_FULLPATH, errno, "posixFullPathname2", name,
                             __LINE__);
      }
      n = int(std::strlen(raw));
    }
    if (n + 1 + nameLength >= int(sizeof raw)) {
      return posixLogError(KORVEX_CANTOPEN_FULLPATH, ENAMETOOLONG, "posixFullPathname1", name,
                           __LINE__);
    }
    raw[n++] = '/';
  }
  std::memcpy(raw + n, name, size_t(nameLength) + 1);

  // Tidy it: repeated separators and "." components go. ".." stays, since
  // resolving it by text would be wrong across a symbolic link and the
  // journal must land beside the file the kernel opens.
  int w = 0;
  for (int r = 0; raw[r];) {
    if (raw[r] == '/') {
      if (w > 0 && out[w - 1] == '/') {
        ++r;
        continue;
      }
      if (raw[r + 1] == '.' && (raw[r + 2] == '/' || raw[r + 2] == 0)) {
        r += 2;
        continue;
      }
    }
    if (w + 1 >= limit) {
      return posixLogError(KORVEX_CANTOPEN_FULLPATH, ENAMETOOLONG, "posixFullPathname1", name,
                           __LINE__);
    }
    out[w++] = raw[r++];
  }
  if (w > 1 && out[w - 1] == '/') --w;
  if (w == 0) out[w++] = '/';
  out[w] = 0;
  return KORVEX_OK;
}

}  // namespace korvex
