// The Vfs registry and the initialisation of the OS layer (the built-in
// Vfs objects come from the platform port, storage/os_platform.h).
#include <atomic>
#include <cstring>

#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/os_platform.h"
#include "storage/vfs.h"

namespace korvex {
namespace {

Vfs* gRegistryHead = nullptr;  // the default; guarded by the master mutex
// 0: not initialised, 1: being initialised, 2: ready.
std::atomic<int> gOsState{0};

void unlinkLocked(Vfs* vfs) {
  if (!vfs) return;
  if (gRegistryHead == vfs) {
    gRegistryHead = vfs->next;
  } else {
    for (Vfs* p = gRegistryHead; p; p = p->next) {
      if (p->next == vfs) {
        p->next = vfs->next;
        break;
      }
    }
  }
  vfs->next = nullptr;
}

void linkLocked(Vfs* vfs, bool makeDefault) {
  unlinkLocked(vfs);
  if (makeDefault || !gRegistryHead) {
    vfs->next = gRegistryHead;
    gRegistryHead = vfs;
  } else {
    vfs->next = gRegistryHead->next;
    gRegistryHead->next = vfs;
  }
}

}  // namespace

int osInit() {
  int state = gOsState.load(std::memory_order_acquire);
  if (state == 2) return KORVEX_OK;
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  if (gOsState.load() == 2) return KORVEX_OK;
  // A nested call from this thread while initialising (state 1) has nothing
  // more to do; with core mutexes off the caller guarantees one thread.
  if (gOsState.load() == 1) return KORVEX_OK;
  gOsState.store(1);
  platformInitSystemInfo();
  // The port's first Vfs is the default; the others are registered too.
  for (int i = 0; Vfs* vfs = platformVfs(i); ++i) linkLocked(vfs, i == 0);
  gOsState.store(2, std::memory_order_release);
  return KORVEX_OK;
}

void osEnd() {
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  if (gOsState.load() != 2) return;
  for (int i = 0; Vfs* vfs = platformVfs(i); ++i) unlinkLocked(vfs);
  gOsState.store(0);
}

Vfs* findVfs(const char* name) {
  osInit();
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  if (!name) return gRegistryHead;
  for (Vfs* p = gRegistryHead; p; p = p->next) {
    if (std::strcmp(p->name, name) == 0) return p;
  }
  return nullptr;
}

int registerVfs(Vfs* vfs, bool makeDefault) {
  if (!vfs) return KORVEX_MISUSE;
  osInit();
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  linkLocked(vfs, makeDefault);
  return KORVEX_OK;
}

int unregisterVfs(Vfs* vfs) {
  if (!vfs) return KORVEX_MISUSE;
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  unlinkLocked(vfs);
  return KORVEX_OK;
}

}  // namespace korvex
