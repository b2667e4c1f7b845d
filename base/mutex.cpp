// The mutex layer over the platform's recursive mutex: pthread mutexes, or
// on Windows critical sections (always recursive). Only the primitive
// section below differs between the two.
#include "base/mutex.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

#include <atomic>

#include "base/allocator.h"
#include "base/config.h"
#include "base/result_codes.h"

namespace korvex {

namespace {

#ifdef _WIN32
using Primitive = CRITICAL_SECTION;
void initRecursive(Primitive* m) { InitializeCriticalSection(m); }
void destroy(Primitive* m) { DeleteCriticalSection(m); }
void lock(Primitive* m) { EnterCriticalSection(m); }
void unlock(Primitive* m) { LeaveCriticalSection(m); }
void sleepOneMillisecond() { Sleep(1); }
#else
using Primitive = pthread_mutex_t;
void initRecursive(Primitive* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}
void destroy(Primitive* m) { pthread_mutex_destroy(m); }
void lock(Primitive* m) { pthread_mutex_lock(m); }
void unlock(Primitive* m) { pthread_mutex_unlock(m); }
void sleepOneMillisecond() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}
#endif

}  // namespace

struct Mutex {
  Primitive handle;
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
      initRecursive(&gStatic[i].handle);
      gStatic[i].kind = i + kMutexStaticMaster;
    }
    gState.store(2);
    return KORVEX_OK;
  }
  while (gState.load() != 2) sleepOneMillisecond();
  return KORVEX_OK;
}

int mutexEnd() {
  int expected = 2;
  if (gState.compare_exchange_strong(expected, 1)) {
    for (int i = 0; i < kStaticCount; ++i) destroy(&gStatic[i].handle);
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
  // Both kinds are recursive: a fast mutex re-entered by its owner must not
  // deadlock, and the cost difference is negligible.
  initRecursive(&m->handle);
  m->kind = kind;
  return m;
}

void mutexFree(Mutex* m) {
  if (!m || m->kind >= kMutexStaticMaster) return;
  destroy(&m->handle);
  memFree(m);
}

void mutexEnter(Mutex* m) {
  if (m) lock(&m->handle);
}

int mutexTry(Mutex* m) { return m ? KORVEX_BUSY : KORVEX_OK; }

void mutexLeave(Mutex* m) {
  if (m) unlock(&m->handle);
}

}  // namespace korvex
