/*
 * Carries a work function's result from a thread, or from the caller itself, to workerJoin. The
 * work and its argument go in through the shared record; the result comes back in it, published by
 * the finished flag. Only the controlling thread touches running, so that field needs no atomic.
 */
#include "vm/worker_thread.h"

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#endif

#include "base/result_codes.h"

namespace korvex {

namespace {

// The result is written before the release store, so whoever sees finished as true with an acquire
// load also sees the result.
void runWork(WorkerThread* t) {
  t->result = t->work(t->arg);
  t->finished.store(true, std::memory_order_release);
}

#ifdef _WIN32
unsigned __stdcall trampoline(void* arg) {
  runWork(static_cast<WorkerThread*>(arg));
  _endthreadex(0);
  return 0;
}

bool startThread(WorkerThread* t) {
  t->handle = _beginthreadex(nullptr, 0, trampoline, t, 0, nullptr);
  return t->handle != 0;
}

bool joinThread(WorkerThread* t) {
  HANDLE h = reinterpret_cast<HANDLE>(t->handle);
  DWORD w;
  // An alertable wait may end early for a completed I/O; wait again.
  do {
    w = WaitForSingleObjectEx(h, INFINITE, TRUE);
  } while (w == WAIT_IO_COMPLETION);
  // _endthreadex leaves the handle open, so it is closed here, once the wait is over.
  CloseHandle(h);
  return w == WAIT_OBJECT_0;
}
#else
void* trampoline(void* arg) {
  runWork(static_cast<WorkerThread*>(arg));
  return nullptr;
}

bool startThread(WorkerThread* t) { return pthread_create(&t->handle, nullptr, trampoline, t) == 0; }

bool joinThread(WorkerThread* t) { return pthread_join(t->handle, nullptr) == 0; }
#endif

}  // namespace

void workerInit(WorkerThread* t) {
  t->running = false;
  t->result = KORVEX_OK;
  t->finished.store(false, std::memory_order_relaxed);
  t->work = nullptr;
  t->arg = nullptr;
}

void workerStart(WorkerThread* t, int (*work)(void*), void* arg) {
  // These fields must be set before startThread, as the new thread may read them at once.
  t->work = work;
  t->arg = arg;
  t->result = KORVEX_OK;
  t->finished.store(false, std::memory_order_relaxed);
  if (startThread(t)) {
    t->running = true;
    return;
  }
  // No thread: the caller does the work now and keeps its result.
  t->running = false;
  t->result = work(arg);
  t->finished.store(true, std::memory_order_release);
}

int workerJoin(WorkerThread* t) {
  int rc = KORVEX_OK;
  if (t->running) {
    t->running = false;
    if (!joinThread(t)) rc = KORVEX_ERROR;
  }
  if (t->finished.load(std::memory_order_acquire)) {
    // A failed wait outranks the work's own result. If the work returned 7 and the wait succeeded,
    // this join gives 7 and a second one KORVEX_OK, because finished is cleared.
    if (rc == KORVEX_OK) rc = t->result;
    t->finished.store(false, std::memory_order_relaxed);
  }
  return rc;
}

}  // namespace korvex
