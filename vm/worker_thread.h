// WorkerThread: one piece of work run in a thread of its own, or in the
// calling thread when no thread can be started (the sorter's fallback).
//
// workerStart never fails: when the thread cannot be created the work runs
// at once in the caller and its result is kept for workerJoin. At most one
// piece of work per WorkerThread is outstanding; join before starting the
// next. The record must stay where it is while work is outstanding.
//
// Threads are pthreads, or on Windows threads of the C runtime
// (_beginthreadex), joined with an alertable wait on the thread's handle.
#pragma once

#ifndef _WIN32
#include <pthread.h>
#endif

#include <atomic>
#include <cstdint>

namespace korvex {

struct WorkerThread {
#ifdef _WIN32
  uintptr_t handle;            // the thread's handle, from _beginthreadex
#else
  pthread_t handle;
#endif
  bool running;                // a thread was started and not yet joined
  int result;                  // the work's result, once known
  std::atomic<bool> finished;  // the work has returned
  int (*work)(void*);
  void* arg;
};

// A record with no work outstanding.
void workerInit(WorkerThread* t);
void workerStart(WorkerThread* t, int (*work)(void*), void* arg);
// Waits for outstanding work and returns its result (0 when there was
// none); KORVEX_ERROR when waiting for the thread failed.
int workerJoin(WorkerThread* t);
// Work is outstanding (started and not yet joined).
inline bool workerOutstanding(const WorkerThread* t) {
  return t->running || t->finished.load(std::memory_order_acquire);
}

}  // namespace korvex
