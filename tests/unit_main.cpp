// The main of every unit-test program: a child process of a multi-process
// test runs its body (tests/support/test_platform.h); otherwise GoogleTest
// runs the tests.
#include <gtest/gtest.h>

#include "tests/support/test_platform.h"

int main(int argc, char** argv) {
  int status = 0;
  if (korvex::testing::runChildFromCommandLine(argc, argv, &status)) return status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
