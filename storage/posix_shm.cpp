// Shared memory for the write-ahead-log index: the "-shm" file beside the
// database, mapped with mmap(MAP_SHARED), and its eight slot locks.
//
// One ShmNode per "-shm" file per process, found by the file's device and
// inode (two names for one file, or names differing only in case on a
// case-sensitive file system, must not be confused). Each OsFile that uses
// the index has a ShmLink to its node. The node owns the one descriptor
// through which the process holds its OS locks on the file; the links'
// masks say which connection holds which slot, so that one OS lock stands
// for every connection of the process that holds the slot.
//
// Lock order: master mutex, then a node's mutex.
//
// Connections must not be carried across fork (their locks would be shared
// with the parent); a child opens its own.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/allocator.h"
#include "base/config.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/posix_internal.h"
#include "storage/shm_slots.h"

namespace korvex {

struct ShmRegion {
  void* view;         // what mmap returned
  size_t viewLength;  // what was mapped
  char* start;        // the region itself (view plus alignment remainder)
};

struct ShmNode {
  Mutex* mutex;       // guards the regions and the links' masks
  char* name;         // "<database>-shm", owned
  dev_t device;
  ino_t inode;
  pid_t pid;          // the process that made the node
  int fd;
  bool readOnly;      // the file could only be opened for reading
  int regionSize;
  int regionCount;
  ShmRegion* regions;  // regionCount entries, owned
  int lastError;
  int refCount;        // links; guarded by the master mutex
  ShmLink* links;
  ShmNode* next;       // process-wide list, guarded by the master mutex
};


namespace {

ShmNode* gShmNodes = nullptr;

void freeNode(ShmNode* node, bool deleteFile) {
  for (int i = 0; i < node->regionCount; ++i) {
    sysMunmap(node->regions[i].view, node->regions[i].viewLength);
  }
  memFree(node->regions);
  if (node->fd >= 0) sysClose(node->fd);  // drops every OS lock of the node
  if (deleteFile && node->name) sysUnlink(node->name);
  memFree(node->name);
  mutexFree(node->mutex);
  memFree(node);
}

// Opens or creates the "-shm" file; returns the descriptor or -1 (errno).
int openShmFile(const char* name, mode_t mode, bool* readOnly) {
  *readOnly = false;
  for (;;) {
    int fd = sysOpen(name, O_RDWR | O_CREAT | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EACCES && errno != EROFS && errno != EPERM) return -1;
    break;
  }
  for (;;) {
    int fd = sysOpen(name, O_RDONLY | O_CLOEXEC, mode);
    if (fd >= 0) {
      *readOnly = true;
      return fd;
    }
    if (errno != EINTR) return -1;
  }
}

// Runs of set bits in mask, as (first slot, count), passed to fn.
template <typename Fn>
int forEachRun(uint16_t mask, Fn fn) {
  for (int k = 0; k < kShmSlotCount;) {
    if (!(mask & (1u << k))) {
      ++k;
      continue;
    }
    int n = 0;
    while (k + n < kShmSlotCount && (mask & (1u << (k + n)))) ++n;
    int err = fn(k, n);
    if (err) return err;
    k += n;
  }
  return 0;
}

// The OS side of the slot locks (storage/shm_slots.h): the node's one
// descriptor, each run of slots one fcntl call. Called with the node's
// mutex held.
int releaseOsSlots(ShmNode* node, uint16_t slots) {
  int err = forEachRun(slots, [node](int first, int count) {
    return posixSetLock(node->fd, F_UNLCK, kShmLockBase + first, count);
  });
  if (!err) return KORVEX_OK;
  node->lastError = err;
  return posixLogError(KORVEX_IOERR_SHMLOCK, err, "posixShmLock", node->name, __LINE__);
}

// Locks the request's whole run: fcntl locks merge, so a slot this
// process already holds shared is simply held again.
int lockOsSlots(ShmNode* node, uint16_t run, bool exclusive) {
  int err = forEachRun(run, [node, exclusive](int first, int count) {
    return posixSetLock(node->fd, exclusive ? F_WRLCK : F_RDLCK, kShmLockBase + first, count);
  });
  if (!err) return KORVEX_OK;
  if (posixIsLockConflict(err)) return KORVEX_BUSY;
  node->lastError = err;
  return posixLogError(KORVEX_IOERR_SHMLOCK, err, "posixShmLock", node->name, __LINE__);
}

// Attaches `f` to the node of its "-shm" file, creating the node (and the
// file) when this process has none yet.
int shmOpen(PosixFile* f) {
  if (!f->path) return KORVEX_IOERR_SHMOPEN;  // a temporary file has no index
  ShmLink* link = static_cast<ShmLink*>(memAllocZero(sizeof(ShmLink)));
  char* name = formatNew("%s-shm", f->path);
  if (!link || !name) {
    memFree(link);
    memFree(name);
    return KORVEX_IOERR_NOMEM;
  }
  // The index takes the database file's permissions so that everyone who
  // may write the database may also write its index.
  mode_t mode = 0644;
  struct stat dbStat;
  if (sysFstat(f->fd, &dbStat) == 0) mode = dbStat.st_mode & 0777;

  Mutex* master = mutexAlloc(kMutexStaticMaster);
  mutexEnter(master);
  bool readOnly = false;
  int fd = openShmFile(name, mode, &readOnly);
  if (fd < 0) {
    int err = errno;
    mutexLeave(master);
    f->lastError = err;
    posixLogError(KORVEX_CANTOPEN, err, "posixOpenShm", name, __LINE__);
    memFree(link);
    memFree(name);
    return KORVEX_CANTOPEN;
  }
  struct stat st;
  if (sysFstat(fd, &st) != 0) {
    int err = errno;
    sysClose(fd);
    mutexLeave(master);
    posixLogError(KORVEX_IOERR_SHMOPEN, err, "posixOpenShm", name, __LINE__);
    memFree(link);
    memFree(name);
    return KORVEX_IOERR_SHMOPEN;
  }
  ShmNode* node = gShmNodes;
  // A child of fork inherits its parent's nodes, whose descriptors share
  // the parent's open file descriptions and therefore its locks: a child
  // using them would not be excluded by its parent. It makes its own.
  const pid_t self = sysGetpid();
  while (node && !(node->device == st.st_dev && node->inode == st.st_ino && node->pid == self)) {
    node = node->next;
  }
  if (node) {
    // Already open in this process: the new descriptor is not needed. Its
    // open file description holds no locks, so closing it touches none of
    // the node's.
    sysClose(fd);
    memFree(name);
  } else {
    node = static_cast<ShmNode*>(memAllocZero(sizeof(ShmNode)));
    Mutex* mutex = globalConfig().coreMutexes ? mutexAlloc(kMutexFast) : nullptr;
    if (!node || (globalConfig().coreMutexes && !mutex)) {
      sysClose(fd);
      mutexLeave(master);
      memFree(node);
      mutexFree(mutex);
      memFree(link);
      memFree(name);
      return KORVEX_NOMEM;
    }
    node->mutex = mutex;
    node->name = name;
    node->device = st.st_dev;
    node->inode = st.st_ino;
    node->pid = self;
    node->fd = fd;
    node->readOnly = readOnly;
    // The liveness byte: whoever gets it exclusively is the only user of
    // the index, whose content is then stale and is dropped. Every user
    // then holds it shared for as long as its node lives. The exclusive
    // lock becomes the shared one in a single call.
    int err = posixSetLock(fd, F_WRLCK, kShmLivenessByte, 1);
    int rc = KORVEX_OK;
    if (err == 0) {
      int r;
      do {
        r = sysFtruncate(fd, 0);
      } while (r != 0 && errno == EINTR);
      if (r != 0) {
        rc = posixLogError(KORVEX_IOERR_SHMOPEN, errno, "posixOpenShm", name, __LINE__);
      }
    }
    if (rc == KORVEX_OK && posixSetLock(fd, F_RDLCK, kShmLivenessByte, 1) != 0) {
      rc = KORVEX_BUSY;
    }
    if (rc != KORVEX_OK) {
      mutexLeave(master);
      freeNode(node, false);
      memFree(link);
      return rc;
    }
    node->next = gShmNodes;
    gShmNodes = node;
  }
  ++node->refCount;
  link->node = node;
  mutexLeave(master);

  mutexEnter(node->mutex);
  link->next = node->links;
  node->links = link;
  mutexLeave(node->mutex);
  f->shm = link;
  return KORVEX_OK;
}

// Makes the "-shm" file at least `size` bytes. A byte is written into every
// new page so that the file system allocates the blocks now: on a full disk
// this fails here instead of raising SIGBUS when the mapping is touched.
int growShmFile(ShmNode* node, int64_t oldSize, int64_t size) {
  const int64_t page = posixPageSize();
  for (int64_t end = (oldSize / page + 1) * page; ; end += page) {
    int64_t at = (end < size ? end : size) - 1;
    if (at >= oldSize) {
      static const char zero = 0;
      ssize_t n;
      do {
        n = sysPwrite(node->fd, &zero, 1, off_t(at));
      } while (n < 0 && errno == EINTR);
      if (n != 1) return n < 0 ? errno : ENOSPC;
    }
    if (end >= size) return 0;
  }
}

}  // namespace

int posixShmMap(OsFile* file, int region, int regionSize, bool extend, volatile void** out) {
  PosixFile* f = asPosix(file);
  *out = nullptr;
  if (region < 0 || regionSize <= 0) return KORVEX_MISUSE;
  if (!f->shm) {
    int rc = shmOpen(f);
    if (rc != KORVEX_OK) return rc;
  }
  ShmNode* node = f->shm->node;
  MutexGuard guard(node->mutex);
  const int readOnlyResult = node->readOnly ? KORVEX_READONLY : KORVEX_OK;
  if (region < node->regionCount) {
    *out = node->regions[region].start;
    return readOnlyResult;
  }
  node->regionSize = regionSize;
  const int64_t needed = int64_t(region + 1) * regionSize;
  struct stat st;
  if (sysFstat(node->fd, &st) != 0) {
    node->lastError = errno;
    return posixLogError(KORVEX_IOERR_SHMSIZE, errno, "posixShmMap1", node->name, __LINE__);
  }
  if (int64_t(st.st_size) < needed) {
    if (!extend) return KORVEX_OK;
    if (node->readOnly) return KORVEX_READONLY;
    int err = growShmFile(node, int64_t(st.st_size), needed);
    if (err != 0) {
      node->lastError = err;
      return posixLogError(KORVEX_IOERR_SHMSIZE, err, "posixShmMap2", node->name, __LINE__);
    }
  }
  ShmRegion* regions = static_cast<ShmRegion*>(
      memRealloc(node->regions, int64_t(region + 1) * int64_t(sizeof(ShmRegion))));
  if (!regions) return KORVEX_IOERR_NOMEM;
  node->regions = regions;
  const int64_t page = posixPageSize();
  const int protection = node->readOnly ? PROT_READ : (PROT_READ | PROT_WRITE);
  while (node->regionCount <= region) {
    int64_t offset = int64_t(node->regionCount) * regionSize;
    int64_t viewStart = offset - offset % page;
    size_t length = size_t(regionSize + (offset - viewStart));
    void* view = sysMmap(nullptr, length, protection, MAP_SHARED, node->fd, off_t(viewStart));
    if (view == MAP_FAILED) {
      node->lastError = errno;
      return posixLogError(KORVEX_IOERR_SHMMAP, errno, "posixShmMap3", node->name, __LINE__);
    }
    ShmRegion& r = node->regions[node->regionCount++];
    r.view = view;
    r.viewLength = length;
    r.start = static_cast<char*>(view) + (offset - viewStart);
  }
  *out = node->regions[region].start;
  return readOnlyResult;
}

int posixShmLock(OsFile* file, int first, int count, int flags) {
  PosixFile* f = asPosix(file);
  ShmLink* link = f->shm;
  if (!link) return KORVEX_MISUSE;
  ShmNode* node = link->node;
  MutexGuard guard(node->mutex);
  return shmLockSlots(
      node->links, link, first, count, flags,
      [node](uint16_t, uint16_t run, bool exclusive) { return lockOsSlots(node, run, exclusive); },
      [node](uint16_t slots) { return releaseOsSlots(node, slots); });
}

void posixShmBarrier(OsFile*) { shmBarrier(); }

int posixShmUnmap(OsFile* file, bool deleteFile) {
  PosixFile* f = asPosix(file);
  ShmLink* link = f->shm;
  if (!link) return KORVEX_OK;
  ShmNode* node = link->node;
  // Slots this connection still holds go with it.
  shmDetachLink(
      gShmNodes, link, [node](uint16_t slots) { return releaseOsSlots(node, slots); },
      [deleteFile](ShmNode* n) { freeNode(n, deleteFile); });
  f->shm = nullptr;
  return KORVEX_OK;
}

}  // namespace korvex
