// The logarithmic estimates the planner costs everything in: the reference
// values, the sum table, the way back to integers and from reals.
#include <gtest/gtest.h>

#include <cstdint>

#include "compiler/log_count.h"

namespace korvex {
namespace {

TEST(LogCount, ReferenceValues) {
  const struct {
    uint64_t n;
    int estimate;
  } cases[] = {{0, 0}, {1, 0}, {2, 10}, {3, 16}, {7, 28}, {8, 30}, {10, 33}, {15, 39},
               {20, 43}, {25, 46}, {28, 48}, {100, 66}, {1u << 20, 200}, {1u << 27, 270},
               {UINT64_MAX, 639}};
  for (const auto& c : cases) EXPECT_EQ(logCount(c.n), c.estimate) << c.n;
}

TEST(LogCount, SumOfTwoEstimates) {
  // Equal quantities double (+10); far apart, the larger stands alone
  // (more than 49 apart) or gains 1 (more than 31 apart).
  const struct {
    int a, b, sum;
  } cases[] = {{33, 33, 43}, {0, 0, 10}, {40, 39, 50}, {43, 33, 49}, {100, 69, 102},
               {100, 68, 101}, {100, 51, 101}, {100, 50, 100}, {10, 100, 100}, {60, 28, 61}};
  for (const auto& c : cases) {
    EXPECT_EQ(logCountAdd(c.a, c.b), c.sum) << c.a << "+" << c.b;
    EXPECT_EQ(logCountAdd(c.b, c.a), c.sum) << c.b << "+" << c.a;
  }
}

TEST(LogCount, BackToIntegers) {
  const struct {
    int x;
    uint64_t n;
  } cases[] = {{0, 1}, {9, 1}, {10, 2}, {33, 10}, {40, 16}, {43, 20}, {66, 96}, {200, 1048576},
               {600, uint64_t(1) << 60}, {610, uint64_t(INT64_MAX)}, {620, uint64_t(INT64_MAX)}};
  for (const auto& c : cases) EXPECT_EQ(logCountToInt(c.x), c.n) << c.x;
}

TEST(LogCount, FromRealsAndTheLogOfALog) {
  EXPECT_EQ(logCountFromDouble(0.5), 0);
  EXPECT_EQ(logCountFromDouble(1.0), 0);
  EXPECT_EQ(logCountFromDouble(10.0), 33);
  EXPECT_EQ(logCountFromDouble(2e9), logCount(2000000000));
  // Beyond 2e9 only the binary exponent counts: 2^40 is 41 x 10 by frexp.
  EXPECT_EQ(logCountFromDouble(1099511627776.0), 410);
  EXPECT_EQ(logCountFromDouble(5e98), 3280);
  EXPECT_EQ(logOfLog(0), 0);
  EXPECT_EQ(logOfLog(10), 0);
  EXPECT_EQ(logOfLog(200), 43);
  EXPECT_EQ(logOfLog(33), 17);
}

}  // namespace
}  // namespace korvex
