#include "base/mutex.h"

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "base/allocator.h"
#include "base/config.h"
#include "base/result_codes.h"

namespace korvex {

struct Mutex {
  pthread_mutex_t handle;
  int kind;
};

namespace {

constexpr int kStaticCount = 9;
Mutex gStatic[kStaticCount];
// 0: not initialised, 1: being initialised, 2: ready.
std::atomic<int> gState{0};

void initRecursive(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(m, &attr);
  pthread_mutexattr_destroy(&attr);
}

void sleepOneMillisecond() {
  timespec ts{0, 1000000};
  nanosleep(&ts, nullptr);
}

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
    for (int i = 0; i < kStaticCount; ++i) pthread_mutex_destroy(&gStatic[i].handle);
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
  pthread_mutex_destroy(&m->handle);
  memFree(m);
}

void mutexEnter(Mutex* m) {
  if (m) pthread_mutex_lock(&m->handle);
}

int mutexTry(Mutex* m) { return m ? KORVEX_BUSY : KORVEX_OK; }

void mutexLeave(Mutex* m) {
  if (m) pthread_mutex_unlock(&m->handle);
}

}  // namespace korvex
