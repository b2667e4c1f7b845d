// Shared memory for the write-ahead-log index: the "-shm" file beside the
// database, mapped region by region through file mappings, and its eight
// slot locks.
//
// One ShmNode per "-shm" file per process, found by name (compared without
// regard to ASCII case, as the file system compares names). Each OsFile that
// uses the index has a ShmLink to its node. The node owns the one handle
// through which the process holds its OS locks on the file; the links'
// masks say which connection holds which slot, so that one OS lock stands
// for every connection of the process that holds the slot.
//
// Slot k is byte 120+k. Each slot is locked on its own byte, so that any run
// of slots can be released in any grouping (Windows unlocks only exactly
// the ranges it locked).
//
// Lock order: master mutex, then a node's mutex.
#include <cstring>

#include "base/allocator.h"
#include "base/config.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/os.h"
#include "storage/shm_slots.h"
#include "storage/win_internal.h"

namespace korvex {

struct ShmRegion {
  HANDLE mapping;  // the mapping object of this region
  void* view;      // what MapViewOfFile returned
  char* start;     // the region itself (view plus alignment remainder)
};

struct ShmNode {
  Mutex* mutex;        // guards the regions and the links' masks
  char* name;          // "<database>-shm", owned; the file's path
  OsFile* file;        // the "-shm" file (through the same Vfs), owned
  bool readOnly;       // the file could only be opened for reading
  int regionSize;
  int regionCount;
  ShmRegion* regions;  // regionCount entries, owned
  DWORD lastError;
  int refCount;        // links; guarded by the master mutex
  ShmLink* links;
  ShmNode* next;       // process-wide list, guarded by the master mutex
};


namespace {

ShmNode* gShmNodes = nullptr;

HANDLE nodeHandle(ShmNode* node) { return asWin(node->file)->handle; }

bool sameNameIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = uint8_t(x + 32);
    if (y >= 'A' && y <= 'Z') y = uint8_t(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

// Unmaps and closes everything the node holds, deletes the file when asked
// and frees the node.
void freeNode(ShmNode* node, bool deleteFile) {
  for (int i = 0; i < node->regionCount; ++i) {
    KORVEX_WIN(UnmapViewOfFile)(node->regions[i].view);
    KORVEX_WIN(CloseHandle)(node->regions[i].mapping);
  }
  memFree(node->regions);
  if (node->file) {
    Vfs* vfs = asWin(node->file)->vfs;
    osCloseFree(node->file);  // drops every OS lock of the node
    if (deleteFile && vfs) vfs->xDelete(vfs, node->name, false);
  }
  memFree(node->name);
  mutexFree(node->mutex);
  memFree(node);
}

// The OS side of the slot locks (storage/shm_slots.h): one 1-byte lock per
// slot, since Windows unlocks only exactly the ranges it locked. Called with
// the node's mutex held.
int releaseOsSlots(ShmNode* node, uint16_t slots) {
  for (int k = 0; k < kShmSlotCount; ++k) {
    if (slots & (1u << k)) winUnlockRange(nodeHandle(node), kShmLockBase + k, 1);
  }
  return KORVEX_OK;
}

// Takes the OS lock of every slot in `slots`, all or none; a refusal is
// KORVEX_BUSY.
int lockOsSlots(ShmNode* node, uint16_t slots, bool exclusive) {
  for (int k = 0; k < kShmSlotCount; ++k) {
    if (!(slots & (1u << k))) continue;
    if (!winLockRange(nodeHandle(node), exclusive, kShmLockBase + k, 1)) {
      node->lastError = KORVEX_WIN(GetLastError)();
      for (int j = 0; j < k; ++j) {
        if (slots & (1u << j)) winUnlockRange(nodeHandle(node), kShmLockBase + j, 1);
      }
      return KORVEX_BUSY;
    }
  }
  return KORVEX_OK;
}

// Opens the "-shm" file of a new node and settles its liveness byte: whoever
// gets it exclusively is the only user of the index, whose content is then
// stale and dropped. Every user then holds it shared while its node lives.
int openNodeFile(WinFile* f, ShmNode* node) {
  Vfs* vfs = f->vfs;
  int granted = 0;
  int rc = osOpenMalloc(vfs, node->name, OpenReadWrite | OpenCreate | OpenWal, &granted,
                        &node->file);
  if (rc != KORVEX_OK) return rc;
  node->readOnly = (granted & OpenReadOnly) != 0;
  HANDLE h = nodeHandle(node);
  if (winLockRange(h, true, kShmLivenessByte, 1)) {
    if (!node->readOnly) {
      rc = osTruncate(node->file, 0);
      if (rc != KORVEX_OK) {
        node->lastError = asWin(node->file)->lastError;
        rc = winLogError(KORVEX_IOERR_SHMOPEN, node->lastError, "winOpenShm", node->name,
                         __LINE__);
      }
    }
    winUnlockRange(h, kShmLivenessByte, 1);
  }
  if (rc == KORVEX_OK && !winLockRange(h, false, kShmLivenessByte, 1)) rc = KORVEX_BUSY;
  return rc;
}

// Attaches `f` to the node of its "-shm" file, creating the node (and the
// file) when this process has none yet.
int shmOpen(WinFile* f) {
  if (!f->path) return KORVEX_IOERR_SHMOPEN;  // a temporary file has no index
  ShmLink* link = static_cast<ShmLink*>(memAllocZero(sizeof(ShmLink)));
  char* name = formatNew("%s-shm", f->path);
  if (!link || !name) {
    memFree(link);
    memFree(name);
    return KORVEX_IOERR_NOMEM;
  }
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  mutexEnter(master);
  ShmNode* node = gShmNodes;
  while (node && !sameNameIgnoringCase(node->name, name)) node = node->next;
  if (node) {
    memFree(name);
  } else {
    node = static_cast<ShmNode*>(memAllocZero(sizeof(ShmNode)));
    Mutex* mutex = globalConfig().coreMutexes ? mutexAlloc(kMutexFast) : nullptr;
    if (!node || (globalConfig().coreMutexes && !mutex)) {
      mutexLeave(master);
      memFree(node);
      mutexFree(mutex);
      memFree(link);
      memFree(name);
      return KORVEX_NOMEM;
    }
    node->mutex = mutex;
    node->name = name;
    int rc = openNodeFile(f, node);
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

}  // namespace

int winShmMap(OsFile* file, int region, int regionSize, bool extend, volatile void** out) {
  WinFile* f = asWin(file);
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
  int64_t size = 0;
  if (osFileSize(node->file, &size) != KORVEX_OK) {
    node->lastError = asWin(node->file)->lastError;
    return winLogError(KORVEX_IOERR_SHMSIZE, node->lastError, "winShmMap1", node->name, __LINE__);
  }
  if (size < needed) {
    if (!extend) return KORVEX_OK;
    if (node->readOnly) return KORVEX_READONLY;
    if (osTruncate(node->file, needed) != KORVEX_OK) {
      node->lastError = asWin(node->file)->lastError;
      return winLogError(KORVEX_IOERR_SHMSIZE, node->lastError, "winShmMap2", node->name,
                         __LINE__);
    }
  }
  ShmRegion* regions = static_cast<ShmRegion*>(
      memRealloc(node->regions, int64_t(region + 1) * int64_t(sizeof(ShmRegion))));
  if (!regions) return KORVEX_IOERR_NOMEM;
  node->regions = regions;
  const int64_t granularity = winAllocationGranularity();
  const DWORD protection = node->readOnly ? PAGE_READONLY : PAGE_READWRITE;
  const DWORD access = node->readOnly ? FILE_MAP_READ : (FILE_MAP_READ | FILE_MAP_WRITE);
  while (node->regionCount <= region) {
    const int64_t offset = int64_t(node->regionCount) * regionSize;
    const int64_t viewStart = offset - offset % granularity;
    const SIZE_T length = SIZE_T(regionSize + (offset - viewStart));
    HANDLE mapping = KORVEX_WIN(CreateFileMappingW)(nodeHandle(node), nullptr, protection,
                                                    DWORD(uint64_t(needed) >> 32),
                                                    DWORD(uint64_t(needed) & 0xffffffffu), nullptr);
    void* view = nullptr;
    if (mapping) {
      view = KORVEX_WIN(MapViewOfFile)(mapping, access, DWORD(uint64_t(viewStart) >> 32),
                                       DWORD(uint64_t(viewStart) & 0xffffffffu), length);
    }
    if (!view) {
      node->lastError = KORVEX_WIN(GetLastError)();
      if (mapping) KORVEX_WIN(CloseHandle)(mapping);
      return winLogError(KORVEX_IOERR_SHMMAP, node->lastError, "winShmMap3", node->name,
                         __LINE__);
    }
    ShmRegion& r = node->regions[node->regionCount++];
    r.mapping = mapping;
    r.view = view;
    r.start = static_cast<char*>(view) + (offset - viewStart);
  }
  *out = node->regions[region].start;
  return readOnlyResult;
}

int winShmLock(OsFile* file, int first, int count, int flags) {
  WinFile* f = asWin(file);
  ShmLink* link = f->shm;
  if (!link) return KORVEX_MISUSE;
  ShmNode* node = link->node;
  MutexGuard guard(node->mutex);
  return shmLockSlots(
      node->links, link, first, count, flags,
      [node](uint16_t needed, uint16_t, bool exclusive) { return lockOsSlots(node, needed, exclusive); },
      [node](uint16_t slots) { return releaseOsSlots(node, slots); });
}

void winShmBarrier(OsFile*) { shmBarrier(); }

int winShmUnmap(OsFile* file, bool deleteFile) {
  WinFile* f = asWin(file);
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
