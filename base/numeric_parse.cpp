#include "base/numeric_parse.h"

#include <cmath>
#include <cstdint>

#include "base/ctype.h"

namespace korvex {
namespace {

// A text reduced to its low-order bytes: the bytes to read are at
// z, z + step, ... while below end. For UTF-16 the text ends before the
// first unit whose high byte is not zero (nonAscii is then set).
struct NarrowText {
  const char* z;
  const char* end;
  int step;
  bool nonAscii;
};

NarrowText narrow(const char* text, int length, uint8_t encoding) {
  NarrowText t;
  if (length < 0) length = 0;
  if (encoding != 2 && encoding != 3) {
    t.z = text;
    t.end = text + length;
    t.step = 1;
    t.nonAscii = false;
    return t;
  }
  // An odd trailing byte is not part of any unit.
  length &= ~1;
  int high = encoding == 2 ? 1 : 0;
  int low = 1 - high;
  int i = 0;
  while (i < length && text[i + high] == 0) i += 2;
  t.z = text + low;
  // Units at offsets below i are read; end is compared against low bytes.
  t.end = text + i + low;
  t.step = 2;
  t.nonAscii = i < length;
  return t;
}

// Compares the 19 digits at z (step apart) with 9223372036854775808:
// negative, zero or positive.
int compareWithTwoTo63(const char* z, int step) {
  static const char kDigits[] = "922337203685477580";
  int c = 0;
  for (int i = 0; c == 0 && i < 18; ++i) c = (z[i * step] - kDigits[i]) * 10;
  if (c == 0) c = z[18 * step] - '8';
  return c;
}

}  // namespace

int parseInt64(const char* text, int length, uint8_t encoding, int64_t* value) {
  NarrowText t = narrow(text, length, encoding);
  const char* z = t.z;
  const int step = t.step;
  bool negative = false;
  while (z < t.end && isSpace(uint8_t(*z))) z += step;
  if (z < t.end) {
    if (*z == '-') {
      negative = true;
      z += step;
    } else if (*z == '+') {
      z += step;
    }
  }
  const char* start = z;
  while (z < t.end && *z == '0') z += step;
  uint64_t u = 0;
  int digits = 0;
  const char* p = z;
  while (p < t.end && *p >= '0' && *p <= '9') {
    u = u * 10 + uint64_t(*p - '0');
    p += step;
    ++digits;
  }
  if (u > uint64_t(INT64_MAX)) {
    *value = negative ? INT64_MIN : INT64_MAX;
  } else if (negative) {
    *value = -int64_t(u);
  } else {
    *value = int64_t(u);
  }
  bool trailing = p < t.end;
  bool noDigits = digits == 0 && start == z;
  if (trailing || noDigits || digits > 19 || t.nonAscii) return 1;
  if (digits < 19) return 0;
  int c = compareWithTwoTo63(z, step);
  if (c < 0) return 0;
  if (c > 0) return 1;
  return negative ? 0 : 2;
}

bool parseReal(const char* text, int length, uint8_t encoding, double* value) {
  // One more digit could overflow the mantissa once it reaches this bound.
  constexpr int64_t kMantissaBound = (INT64_MAX - 9) / 10;
  NarrowText t = narrow(text, length, encoding);
  const char* z = t.z;
  const char* end = t.end;
  const int step = t.step;
  int sign = 1;
  int64_t mantissa = 0;
  int64_t shift = 0;  // decimal exponent from digits beyond the mantissa or after the point
  int expSign = 1;
  int exp = 0;
  bool expValid = true;
  int digits = 0;
  *value = 0.0;

  while (z < end && isSpace(uint8_t(*z))) z += step;
  if (z >= end) return false;
  if (*z == '-') {
    sign = -1;
    z += step;
  } else if (*z == '+') {
    z += step;
  }
  while (z < end && *z == '0') {
    z += step;
    ++digits;
  }
  while (z < end && isDigit(uint8_t(*z)) && mantissa < kMantissaBound) {
    mantissa = mantissa * 10 + (*z - '0');
    z += step;
    ++digits;
  }
  while (z < end && isDigit(uint8_t(*z))) {
    z += step;
    ++digits;
    ++shift;
  }
  if (z < end && *z == '.') {
    z += step;
    while (z < end && isDigit(uint8_t(*z)) && mantissa < kMantissaBound) {
      mantissa = mantissa * 10 + (*z - '0');
      z += step;
      ++digits;
      --shift;
    }
    while (z < end && isDigit(uint8_t(*z))) {
      z += step;
      ++digits;
    }
  }
  if (z < end && (*z == 'e' || *z == 'E')) {
    z += step;
    expValid = false;
    if (z < end) {
      if (*z == '-') {
        expSign = -1;
        z += step;
      } else if (*z == '+') {
        z += step;
      }
      while (z < end && isDigit(uint8_t(*z))) {
        exp = exp < 10000 ? exp * 10 + (*z - '0') : 10000;
        z += step;
        expValid = true;
      }
    }
  }
  if (digits && expValid) {
    while (z < end && isSpace(uint8_t(*z))) z += step;
  }

  int64_t e = int64_t(exp) * expSign + shift;
  bool negativeExp = e < 0;
  if (negativeExp) e = -e;
  double result;
  if (mantissa == 0) {
    result = (sign < 0 && digits) ? -0.0 : 0.0;
  } else {
    if (!negativeExp) {
      while (mantissa < INT64_MAX / 10 && e > 0) {
        --e;
        mantissa *= 10;
      }
    } else {
      while (mantissa % 10 == 0 && e > 0) {
        --e;
        mantissa /= 10;
      }
    }
    int64_t s = sign < 0 ? -mantissa : mantissa;
    if (e == 0) {
      result = double(s);
    } else if (e >= 308 && e < 342) {
      long double scale = 1.0L;
      while (e % 308) {
        scale *= 10.0L;
        --e;
      }
      if (negativeExp) {
        result = double(s / scale);
        result /= 1e308;
      } else {
        result = double(s * scale);
        result *= 1e308;
      }
    } else if (e >= 342) {
      result = negativeExp ? 0.0 * double(s) : (s < 0 ? -HUGE_VAL : HUGE_VAL);
    } else if (e <= 22 && mantissa <= (int64_t(1) << 53)) {
      // Both operands are exact doubles, so one correctly rounded operation
      // gives the nearest double.
      static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
      result = negativeExp ? double(s) / kPowers[e] : double(s) * kPowers[e];
    } else {
      // 1e22 is the largest power of ten a double holds exactly; the scale
      // is built from it in extended precision.
      long double scale = 1.0L;
      while (e % 22) {
        scale *= 10.0L;
        --e;
      }
      while (e > 0) {
        scale *= 1e22L;
        e -= 22;
      }
      result = negativeExp ? double(s / scale) : double(s * scale);
    }
  }
  *value = result;
  return z >= end && digits > 0 && expValid && !t.nonAscii;
}

bool parseHexLiteral(const char* z, int64_t* value) {
  uint64_t u = 0;
  int i = 2;
  while (z[i] == '0') ++i;
  int digits = 0;
  for (; isXDigit(uint8_t(z[i])); ++i, ++digits) u = u * 16 + uint64_t(hexDigitValue(uint8_t(z[i])));
  *value = int64_t(u);
  return z[i] == 0 && digits <= 16;
}

}  // namespace korvex
