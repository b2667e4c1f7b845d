#include "vm/worker_thread.h"

#include "base/result_codes.h"

namespace korvex {

namespace {

void* trampoline(void* arg) {
  auto* t = static_cast<WorkerThread*>(arg);
  t->result = t->work(t->arg);
  t->finished.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

void workerInit(WorkerThread* t) {
  t->running = false;
  t->result = KORVEX_OK;
  t->finished.store(false, std::memory_order_relaxed);
  t->work = nullptr;
  t->arg = nullptr;
}

void workerStart(WorkerThread* t, int (*work)(void*), void* arg) {
  t->work = work;
  t->arg = arg;
  t->result = KORVEX_OK;
  t->finished.store(false, std::memory_order_relaxed);
  if (pthread_create(&t->handle, nullptr, trampoline, t) == 0) {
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
    if (pthread_join(t->handle, nullptr) != 0) rc = KORVEX_ERROR;
  }
  if (t->finished.load(std::memory_order_acquire)) {
    if (rc == KORVEX_OK) rc = t->result;
    t->finished.store(false, std::memory_order_relaxed);
  }
  return rc;
}

}  // namespace korvex
