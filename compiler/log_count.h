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

// The quantity an estimate stands for (1 below 10; the largest 64-bit
// value past 2^63).
inline uint64_t logCountToInt(LogCount x) {
  if (x < 10) return 1;
  uint64_t n = uint64_t(x % 10);
  const int e = x / 10;
  if (n >= 5) {
    n -= 2;
  } else if (n >= 1) {
    n -= 1;
  }
  if (e >= 3) return e > 60 ? uint64_t(INT64_MAX) : (n + 8) << (e - 3);
  return (n + 8) >> (3 - e);
}

}  // namespace korvex
