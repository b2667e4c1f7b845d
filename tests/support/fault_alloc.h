// A fault-injecting allocator for tests: wraps the engine's allocator
// methods and makes the Nth allocation fail (and, optionally, every later
// one). Never part of the product.
#pragma once

#include <cstdint>

namespace korvex::testing {

// Installs the wrapper around the current methods (idempotent). Must run
// before the library is initialised; tests call it from main or from a
// global test environment.
void installFaultAllocator();

// Arms the fault: the countdown-th allocation or resize from now fails
// (1 means the very next one). With persist every later one fails too.
// A countdown of 0 disarms.
void armAllocationFault(int countdown, bool persist);
void disarmAllocationFault();

// Number of allocations that have been made to fail since arming.
int allocationFaultsHit();
// Allocations attempted since the last arm (useful to size a sweep).
int64_t allocationsSinceArm();

}  // namespace korvex::testing
