/*
 * Brings the library's layers up once and takes them down again. The master mutex guards the
 * allocator's start and the creation and user count of gInitMutex; the remaining steps run under
 * gInitMutex. gInitialized is set last, so a failed step leaves it false and a later call starts
 * over.
 */
#include "core/library.h"

#include <atomic>

#include "base/allocator.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/function_registry.h"
#include "storage/page_store.h"
#include "storage/vfs.h"

namespace korvex {
namespace {

std::atomic<bool> gInitialized{false};
bool gInProgress = false;
Mutex* gInitMutex = nullptr;
int gInitMutexUsers = 0;

}  // namespace

bool libraryInitialized() { return gInitialized.load(std::memory_order_acquire); }

int initializeLibrary() {
  if (gInitialized.load(std::memory_order_acquire)) return KORVEX_OK;
  int rc = mutexInit();
  if (rc != KORVEX_OK) return rc;

  Mutex* master = mutexAlloc(kMutexStaticMaster);
  mutexEnter(master);
  rc = allocatorInit();
  if (rc == KORVEX_OK && !gInitMutex) {
    gInitMutex = mutexAlloc(kMutexRecursive);
    // Without core mutexes there is no mutex to allocate, which is fine.
  }
  // Counts the callers between here and the decrement below: with two, it goes 1, 2, 1, 0, and the
  // last one out frees the mutex.
  if (rc == KORVEX_OK) ++gInitMutexUsers;
  mutexLeave(master);
  if (rc != KORVEX_OK) return rc;

  mutexEnter(gInitMutex);
  // A step that calls back in on the same thread passes the recursive mutex, finds gInProgress set
  // and returns KORVEX_OK without starting over.
  if (!gInitialized.load(std::memory_order_relaxed) && !gInProgress) {
    gInProgress = true;
    clearBuiltinFunctions();
    registerCoreFunctions();
    registerDateFunctions();
    registerAlterFunctions();
    rc = pageCacheInitialize();
    if (rc == KORVEX_OK) {
      // A cheap proof that the configured allocator works at all.
      void* probe = memAlloc(10);
      if (!probe) rc = KORVEX_NOMEM;
      memFree(probe);
    }
    if (rc == KORVEX_OK) rc = osInit();
    if (rc == KORVEX_OK) gInitialized.store(true, std::memory_order_release);
    gInProgress = false;
  }
  mutexLeave(gInitMutex);

  mutexEnter(master);
  if (--gInitMutexUsers <= 0) {
    mutexFree(gInitMutex);
    gInitMutex = nullptr;
    gInitMutexUsers = 0;
  }
  mutexLeave(master);
  return rc;
}

int shutdownLibrary() {
  // The exchange lets one caller through, so a repeated shutdown does nothing.
  if (!gInitialized.exchange(false)) return KORVEX_OK;
  osEnd();
  pageCacheShutdown();
  clearBuiltinFunctions();
  return KORVEX_OK;
}

}  // namespace korvex
