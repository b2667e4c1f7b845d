// The mutex layer on Windows: critical sections (always recursive), the
// dynamic ones allocated on demand and nine static process-wide ones. The
// interface and its contract are those of base/mutex.h; only the primitive
// differs from the pthread form in mutex.cpp.
#include <windows.h>

#include <atomic>

#include "base/allocator.h"
#include "base/config.h"
#include "base/mutex.h"
#include "base/result_codes.h"

namespace korvex {

struct Mutex {
  CRITICAL_SECTION section;
  int kind;
};

namespace {

constexpr int kStaticCount = 9;
Mutex gStatic[kStaticCount];
// 0: not initialised, 1: being initialised, 2: ready.
std::atomic<int> gState{0};

}  // namespace

int mutexInit() {
  int expected = 0;
  if (gState.compare_exchange_strong(expected, 1)) {
    for (int i = 0; i < kStaticCount; ++i) {
      InitializeCriticalSection(&gStatic[i].section);
      gStatic[i].kind = i + kMutexStaticMaster;
    }
    gState.store(2);
    return KORVEX_OK;
  }
  while (gState.load() != 2) Sleep(1);
  return KORVEX_OK;
}

int mutexEnd() {
  int expected = 2;
  if (gState.compare_exchange_strong(expected, 1)) {
    for (int i = 0; i < kStaticCount; ++i) DeleteCriticalSection(&gStatic[i].section);
    gState.store(0);
  }
  return KORVEX_OK;
}

Mutex* mutexAlloc(int kind) {
  if (!globalConfig().coreMutexes) return nullptr;
  if (kind >= kMutexStaticMaster && kind <= kMutexStaticApp3) {
    if (gState.load() != 2) mutexInit();
    return &gStatic[kind - kMutexStaticMaster];
  }
  if (kind != kMutexFast && kind != kMutexRecursive) return nullptr;
  auto* m = static_cast<Mutex*>(memAlloc(sizeof(Mutex)));
  if (!m) return nullptr;
  // Critical sections are recursive, so a fast mutex re-entered by its owner
  // does not deadlock, as with the pthread form.
  InitializeCriticalSection(&m->section);
  m->kind = kind;
  return m;
}

void mutexFree(Mutex* m) {
  if (!m || m->kind >= kMutexStaticMaster) return;
  DeleteCriticalSection(&m->section);
  memFree(m);
}

void mutexEnter(Mutex* m) {
  if (m) EnterCriticalSection(&m->section);
}

int mutexTry(Mutex* m) { return m ? KORVEX_BUSY : KORVEX_OK; }

void mutexLeave(Mutex* m) {
  if (m) LeaveCriticalSection(&m->section);
}

}  // namespace korvex
