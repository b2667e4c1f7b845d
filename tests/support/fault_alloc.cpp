/*
 * Fails chosen allocations by standing in front of the engine's allocator. Allocations and resizes
 * pass one shared countdown check before reaching the saved inner methods; the other calls are
 * forwarded directly. The wrapper must be installed before arming has any effect.
 */
#include "tests/support/fault_alloc.h"

#include <atomic>

#include "base/allocator.h"

namespace korvex::testing {
namespace {

korvex::AllocatorMethods gInner;
bool gInstalled = false;
std::atomic<int> gCountdown{0};
std::atomic<bool> gPersist{false};
std::atomic<int> gHits{0};
std::atomic<int64_t> gAttempts{0};

bool shouldFail() {
  // Counted even while disarmed, so arming with 0 measures a workload.
  gAttempts.fetch_add(1, std::memory_order_relaxed);
  int c = gCountdown.load(std::memory_order_relaxed);
  if (c <= 0) return false;
  // Armed with 3, two attempts pass and the third fails; a persistent fault leaves the countdown
  // at 1, so later attempts fail too.
  if (c == 1) {
    if (!gPersist.load(std::memory_order_relaxed)) gCountdown.store(0);
    gHits.fetch_add(1);
    return true;
  }
  gCountdown.store(c - 1, std::memory_order_relaxed);
  return false;
}

void* faultMalloc(int64_t n) { return shouldFail() ? nullptr : gInner.xMalloc(n); }
// An injected failure leaves the old block untouched and still the caller's.
void* faultRealloc(void* p, int64_t n) { return shouldFail() ? nullptr : gInner.xRealloc(p, n); }
void faultFree(void* p) { gInner.xFree(p); }
int64_t faultSize(void* p) { return gInner.xSize(p); }
int64_t faultRoundup(int64_t n) { return gInner.xRoundup(n); }
int faultInit(void*) { return gInner.xInit(gInner.appData); }
void faultShutdown(void*) { gInner.xShutdown(gInner.appData); }

}  // namespace

void installFaultAllocator() {
  // Saving the wrapper as its own inner methods would make calls recurse endlessly.
  if (gInstalled) return;
  korvex::currentAllocatorMethods(&gInner);
  korvex::AllocatorMethods wrapper = {faultMalloc, faultFree, faultRealloc, faultSize,
                                      faultRoundup, faultInit, faultShutdown, nullptr};
  if (korvex::configureAllocator(&wrapper) == 0) gInstalled = true;
}

void armAllocationFault(int countdown, bool persist) {
  gPersist.store(persist);
  gHits.store(0);
  gAttempts.store(0);
  gCountdown.store(countdown);
}

void disarmAllocationFault() { gCountdown.store(0); }

int allocationFaultsHit() { return gHits.load(); }

int64_t allocationsSinceArm() { return gAttempts.load(); }

}  // namespace korvex::testing
