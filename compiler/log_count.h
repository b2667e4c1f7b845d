// LogCount: the logarithmic estimates the schema and the planner keep row
// counts, widths and costs in. A value is about 10 x log2 of the quantity
// (0 is 1, 10 is 2, 33 is 10, 200 is about a million), so multiplying
// quantities is adding estimates.
#pragma once

#include <cstdint>

namespace korvex {

using LogCount = int16_t;

// The estimate of n (0 for n < 2).
inline LogCount logCount(uint64_t n) {
  static const LogCount kFraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  if (n < 2) return 0;
  LogCount y = 40;
  if (n < 8) {
    while (n < 8) {
      y = LogCount(y - 10);
      n <<= 1;
    }
  } else {
    while (n > 255) {
      y = LogCount(y + 40);
      n >>= 4;
    }
    while (n > 15) {
      y = LogCount(y + 10);
      n >>= 1;
    }
  }
  return LogCount(kFraction[n & 7] + y - 10);
}

}  // namespace korvex
