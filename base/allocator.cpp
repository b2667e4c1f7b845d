#include "base/allocator.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"

namespace korvex {
namespace {

// System heap: each block carries its rounded size in an 8-byte header.
void* systemMalloc(int64_t size) {
  auto* p = static_cast<int64_t*>(std::malloc(size_t(size) + 8));
  if (!p) return nullptr;
  p[0] = size;
  return p + 1;
}

void systemFree(void* p) { std::free(static_cast<int64_t*>(p) - 1); }

void* systemRealloc(void* p, int64_t size) {
  auto* q = static_cast<int64_t*>(std::realloc(static_cast<int64_t*>(p) - 1, size_t(size) + 8));
  if (!q) return nullptr;
  q[0] = size;
  return q + 1;
}

int64_t systemSize(void* p) { return p ? static_cast<int64_t*>(p)[-1] : 0; }
int64_t systemRoundup(int64_t n) { return (n + 7) & ~int64_t(7); }
int systemInit(void*) { return KORVEX_OK; }
void systemShutdown(void*) {}

const AllocatorMethods kSystemMethods = {systemMalloc, systemFree,   systemRealloc, systemSize,
                                         systemRoundup, systemInit, systemShutdown, nullptr};

AllocatorMethods gMethods = kSystemMethods;
std::atomic<bool> gInitialised{false};
std::atomic<int64_t> gUsed{0};
std::atomic<int64_t> gHighwater{0};
std::atomic<int64_t> gCount{0};
std::atomic<int64_t> gSoftLimit{0};
std::atomic<int64_t (*)(int64_t)> gReleaseHook{nullptr};

// Largest single request accepted; beyond it the size arithmetic of callers
// and of the 32-bit length fields elsewhere could not be trusted.
constexpr int64_t kMaxRequest = 0x7fffff00;

void noteAllocated(int64_t n) {
  int64_t now = gUsed.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t high = gHighwater.load(std::memory_order_relaxed);
  while (now > high && !gHighwater.compare_exchange_weak(high, now, std::memory_order_relaxed)) {
  }
}

void relieveSoftLimit(int64_t wanted) {
  int64_t limit = gSoftLimit.load(std::memory_order_relaxed);
  if (limit <= 0) return;
  int64_t over = gUsed.load(std::memory_order_relaxed) + wanted - limit;
  if (over <= 0) return;
  auto hook = gReleaseHook.load(std::memory_order_relaxed);
  if (hook) hook(over);
}

}  // namespace

const AllocatorMethods* systemAllocatorMethods() { return &kSystemMethods; }

int configureAllocator(const AllocatorMethods* methods) {
  if (gInitialised.load() && gUsed.load() != 0) return KORVEX_MISUSE;
  gMethods = methods ? *methods : kSystemMethods;
  if (gInitialised.load()) return gMethods.xInit(gMethods.appData);
  return KORVEX_OK;
}

void currentAllocatorMethods(AllocatorMethods* out) { *out = gMethods; }

int allocatorInit() {
  if (gInitialised.load()) return KORVEX_OK;
  int rc = gMethods.xInit(gMethods.appData);
  if (rc == KORVEX_OK) gInitialised.store(true);
  return rc;
}

void allocatorShutdown() {
  if (!gInitialised.exchange(false)) return;
  gMethods.xShutdown(gMethods.appData);
}

void* memAlloc(int64_t n) {
  if (n <= 0 || n > kMaxRequest) {
    if (n > 0) logMessage(KORVEX_NOMEM, "failed to allocate %u bytes of memory", unsigned(n));
    return nullptr;
  }
  int64_t size = gMethods.xRoundup(n);
  relieveSoftLimit(size);
  void* p = gMethods.xMalloc(size);
  if (!p) {
    logMessage(KORVEX_NOMEM, "failed to allocate %u bytes of memory", unsigned(n));
    return nullptr;
  }
  noteAllocated(gMethods.xSize(p));
  gCount.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* memAllocZero(int64_t n) {
  void* p = memAlloc(n);
  if (p) std::memset(p, 0, size_t(n));
  return p;
}

void* memRealloc(void* p, int64_t n) {
  if (!p) return memAlloc(n);
  if (n <= 0) {
    memFree(p);
    return nullptr;
  }
  int64_t oldSize = gMethods.xSize(p);
  if (n > kMaxRequest) {
    logMessage(KORVEX_NOMEM, "failed memory resize %u to %u bytes", unsigned(oldSize), unsigned(n));
    return nullptr;
  }
  int64_t size = gMethods.xRoundup(n);
  if (size == oldSize) return p;
  if (size > oldSize) relieveSoftLimit(size - oldSize);
  void* q = gMethods.xRealloc(p, size);
  if (!q) {
    logMessage(KORVEX_NOMEM, "failed memory resize %u to %u bytes", unsigned(oldSize), unsigned(n));
    return nullptr;
  }
  noteAllocated(gMethods.xSize(q) - oldSize);
  return q;
}

void memFree(void* p) {
  if (!p) return;
  gUsed.fetch_sub(gMethods.xSize(p), std::memory_order_relaxed);
  gCount.fetch_sub(1, std::memory_order_relaxed);
  gMethods.xFree(p);
}

int64_t memSize(void* p) { return p ? gMethods.xSize(p) : 0; }

char* memStrDup(const char* z) {
  if (!z) return nullptr;
  return memStrNDup(z, int64_t(std::strlen(z)));
}

char* memStrNDup(const char* z, int64_t n) {
  if (!z) return nullptr;
  char* out = static_cast<char*>(memAlloc(n + 1));
  if (out) {
    std::memcpy(out, z, size_t(n));
    out[n] = 0;
  }
  return out;
}

int64_t memoryUsed() { return gUsed.load(std::memory_order_relaxed); }

int64_t memoryHighwater(bool reset) {
  int64_t high = gHighwater.load(std::memory_order_relaxed);
  if (reset) gHighwater.store(gUsed.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return high;
}

int64_t memoryAllocationCount() { return gCount.load(std::memory_order_relaxed); }

int64_t softHeapLimit(int64_t limit) {
  int64_t old = gSoftLimit.load();
  if (limit >= 0) gSoftLimit.store(limit);
  return old;
}

void setMemoryReleaseHook(int64_t (*hook)(int64_t)) { gReleaseHook.store(hook); }

}  // namespace korvex
