/*
 * Checks the 64-bit add, subtract and multiply helpers with operands at the edges of the range.
 * Each helper changes its first operand in place and returns 1 on overflow or 0 on success. A
 * single loop runs the table and checks both the code and the value left behind.
 */
#include "base/checked_math.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(CheckedMath, OverflowLeavesValueUnchanged) {
  enum Op { Add, Sub, Mul };
  struct Case {
    Op op;
    int64_t a;
    int64_t b;
    int failed;
    int64_t result;  // when not failed
  } cases[] = {
      {Add, INT64_MAX, 1, 1, 0},
      {Add, INT64_MIN, -1, 1, 0},
      {Add, INT64_MAX, INT64_MIN, 0, -1},
      {Add, -5, 3, 0, -2},
      {Sub, 0, INT64_MIN, 1, 0},
      {Sub, -1, INT64_MIN, 0, INT64_MAX},
      {Sub, INT64_MIN, 1, 1, 0},
      {Sub, INT64_MIN, INT64_MIN, 0, 0},
      {Sub, 10, 20, 0, -10},
      {Mul, INT64_MIN, -1, 1, 0},
      {Mul, -1, INT64_MIN, 1, 0},
      {Mul, INT64_MIN, 1, 0, INT64_MIN},
      {Mul, 3037000500, 3037000500, 1, 0},
      {Mul, 3037000499, 3037000499, 0, 9223372030926249001},
      {Mul, -3037000500, 3037000500, 1, 0},
      {Mul, 4294967296, 2147483648, 1, 0},
      {Mul, 4294967296, -2147483648, 0, INT64_MIN},
      {Mul, 0, INT64_MIN, 0, 0},
  };
  for (const Case& c : cases) {
    // Works on a copy, so that after a failure v can be compared with the untouched c.a.
    // 3037000499 squared still fits, but 3037000500 squared is 9223372037000250000, above
    // INT64_MAX.
    int64_t v = c.a;
    int rc = c.op == Add ? korvex::addInt64(&v, c.b)
             : c.op == Sub ? korvex::subInt64(&v, c.b)
                           : korvex::mulInt64(&v, c.b);
    EXPECT_EQ(rc, c.failed) << c.op << " " << c.a << " " << c.b;
    EXPECT_EQ(v, c.failed ? c.a : c.result) << c.op << " " << c.a << " " << c.b;
  }
}

}  // namespace
