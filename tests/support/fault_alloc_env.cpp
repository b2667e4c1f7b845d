// Installs the fault-injecting allocator before any test runs, so that
// tests of this binary can arm allocation failures.
#include <gtest/gtest.h>

#include "tests/support/fault_alloc.h"

namespace {

class FaultAllocatorEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { korvex::testing::installFaultAllocator(); }
};

[[maybe_unused]] ::testing::Environment* const kFaultAllocatorEnvironment =
    ::testing::AddGlobalTestEnvironment(new FaultAllocatorEnvironment);

}  // namespace
