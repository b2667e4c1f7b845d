// LogCount: the logarithmic estimates the schema and the planner keep row
// counts, widths and costs in. A value is about 10 x log2 of the quantity
// (0 is 1, 10 is 2, 33 is 10, 200 is about a million), so multiplying
// quantities is adding estimates. Values are stored in 16 bits and
// computed in int.
#pragma once

#include <cmath>
#include <cstdint>

namespace korvex {

using LogCount = int16_t;

// The estimate of n (0 for n < 2).
inline LogCount logCount(uint64_t n) {
  static const LogCount kFraction[] = {0, 2, 3, 5, 6, 7, 8, 9};
  if (n < 2) return 0;
  int y = 40;
  if (n < 8) {
    while (n < 8) {
      y -= 10;
      n <<= 1;
    }
  } else {
    while (n > 255) {
      y += 40;
      n >>= 4;
    }
    while (n > 15) {
      y += 10;
      n >>= 1;
    }
  }
  return LogCount(kFraction[n & 7] + y - 10);
}

// The estimate of the sum of the quantities a and b stand for.
inline LogCount logCountAdd(int a, int b) {
  static const uint8_t kAdd[32] = {10, 10, 9, 9, 8, 8, 7, 7, 7, 6, 6, 6, 5, 5, 5, 4,
                                   4,  4,  4, 3, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2, 2, 2};
  if (a < b) {
    const int t = a;
    a = b;
    b = t;
  }
  if (a > b + 49) return LogCount(a);
  if (a > b + 31) return LogCount(a + 1);
  return LogCount(a + kAdd[a - b]);
}

// The quantity an estimate stands for (at least 1).
inline uint64_t logCountToInt(int x) {
  if (x < 10) return 1;
  uint64_t n = uint64_t(x % 10);
  x /= 10;
  if (n >= 5) {
    n -= 2;
  } else if (n >= 1) {
    n -= 1;
  }
  if (x >= 3) {
    if (x > 60) return uint64_t(INT64_MAX);
    return (n + 8) << (x - 3);
  }
  return (n + 8) >> (3 - x);
}

// The estimate of a positive real quantity.
inline LogCount logCountFromDouble(double d) {
  if (!(d > 1)) return 0;
  if (d <= 2000000000.0) return logCount(uint64_t(d));
  int exponent = 0;
  std::frexp(d, &exponent);
  return LogCount(exponent * 10);
}

// The logarithm of a table size given as an estimate: the depth of a
// B-tree search.
inline LogCount logOfLog(int n) {
  if (n <= 10) return 0;
  return LogCount(logCount(uint64_t(n)) - 33);
}

}  // namespace korvex
