// Memory-mapped reads of database files (off unless a mapping limit is set).
//
// The mapping is read-only: writes always go through pwrite, which Linux
// makes visible in a shared mapping at once, so a stray store through a
// fetched page faults instead of damaging the file, and sync has no mapped
// bytes to flush.
#include <sys/mman.h>

#include <cerrno>

#include "base/config.h"
#include "base/result_codes.h"
#include "storage/posix_internal.h"

namespace korvex {

void posixUnmapFile(PosixFile* f) {
  if (f->mapRegion) {
    if (sysMunmap(f->mapRegion, size_t(f->mapSizeActual)) != 0) {
      posixLogError(KORVEX_IOERR_MMAP, errno, "posixUnmapfile", f->path, __LINE__);
    }
  }
  f->mapRegion = nullptr;
  f->mapSize = 0;
  f->mapSizeActual = 0;
}

int posixMapFile(PosixFile* f) {
  if (f->fetchesOutstanding > 0) return KORVEX_OK;  // pointers into the old view are live
  struct stat st;
  if (sysFstat(f->fd, &st) != 0) {
    f->lastError = errno;
    return posixLogError(KORVEX_IOERR_FSTAT, errno, "posixMapfile", f->path, __LINE__);
  }
  int64_t size = int64_t(st.st_size);
  if (size > f->mapLimit) size = f->mapLimit;
  size -= size % posixPageSize();
  if (size == f->mapSize && f->mapRegion) return KORVEX_OK;
  posixUnmapFile(f);
  if (size <= 0) return KORVEX_OK;
  void* p = sysMmap(nullptr, size_t(size), PROT_READ, MAP_SHARED, f->fd, 0);
  if (p == MAP_FAILED) {
    // A file that cannot be mapped is simply read instead.
    f->lastError = errno;
    posixLogError(KORVEX_IOERR_MMAP, errno, "posixMapfile", f->path, __LINE__);
    return KORVEX_OK;
  }
  f->mapRegion = static_cast<unsigned char*>(p);
  f->mapSize = size;
  f->mapSizeActual = size;
  return KORVEX_OK;
}

int posixFetch(OsFile* file, int64_t offset, int amount, void** out) {
  PosixFile* f = asPosix(file);
  *out = nullptr;
  if (f->mapLimit <= 0) return KORVEX_OK;
  if (!f->mapRegion) {
    int rc = posixMapFile(f);
    if (rc != KORVEX_OK) return rc;
  }
  if (f->mapRegion && offset >= 0 && offset + amount <= f->mapSize) {
    *out = f->mapRegion + offset;
    ++f->fetchesOutstanding;
  }
  return KORVEX_OK;
}

int posixUnfetch(OsFile* file, int64_t, void* pointer) {
  PosixFile* f = asPosix(file);
  if (pointer) {
    if (f->fetchesOutstanding > 0) --f->fetchesOutstanding;
  } else {
    posixUnmapFile(f);
  }
  return KORVEX_OK;
}

int posixSetMmapLimit(PosixFile* f, int64_t* inOut) {
  int64_t wanted = *inOut;
  int64_t maximum = globalConfig().maxMmapSize;
  if (wanted > maximum) wanted = maximum;
  *inOut = f->mapLimit;
  if (wanted < 0 || wanted == f->mapLimit || f->fetchesOutstanding > 0) return KORVEX_OK;
  f->mapLimit = wanted;
  if (f->mapSize > 0) {
    posixUnmapFile(f);
    return posixMapFile(f);
  }
  return KORVEX_OK;
}

}  // namespace korvex
