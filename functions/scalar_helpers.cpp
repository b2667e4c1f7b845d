#include "functions/scalar_helpers.h"

#include <cmath>
#include <cstring>

#include "base/allocator.h"
#include "base/ctype.h"
#include "base/format.h"
#include "base/numeric_parse.h"
#include "core/connection.h"

namespace korvex {

void substrSpan(int64_t y, int64_t count, bool negative, int64_t length, int64_t* first,
                int64_t* take) {
  int64_t p1 = y, p2 = count;
  if (p1 < 0) {
    p1 += length;
    if (p1 < 0) {
      p2 += p1;
      if (p2 < 0) p2 = 0;
      p1 = 0;
    }
  } else if (p1 > 0) {
    p1--;
  } else if (p2 > 0) {
    p2--;  // position 0 is just before the first character
  }
  if (negative) {
    p1 -= p2;
    if (p1 < 0) {
      p2 += p1;
      p1 = 0;
    }
  }
  if (p2 < 0) p2 = 0;
  *first = p1;
  *take = p2;
}

bool roundReal(double x, int digits, double* out) {
  constexpr double kTwo52 = 4503599627370496.0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(x)) {
    // Printed, an infinity would read back as 0.
    *out = x;
    return true;
  }
  if (digits == 0 && std::fabs(x) < kTwo63) {
    // From 2^52 up every double is already a whole number. Below, the
    // fraction x - trunc(x) is exact, so comparing it with one half
    // rounds exactly (adding 0.5 first would itself round, turning
    // 0.49999999999999994 into 1).
    if (std::fabs(x) >= kTwo52) {
      *out = x;
      return true;
    }
    double whole = std::trunc(x);
    if (std::fabs(x - whole) >= 0.5) whole += x < 0 ? -1.0 : 1.0;
    // A negative value that rounds to zero gives 0.0, not -0.0.
    *out = whole == 0.0 ? 0.0 : whole;
    return true;
  }
  char* text = formatNew("%.*f", digits, x);
  if (!text) return false;
  parseReal(text, int(std::strlen(text)), ENC_UTF8, out);
  memFree(text);
  if (*out == 0.0) *out = 0.0;  // "-0.00" reads back as -0.0
  return true;
}

void quoteReal(double r, char* out) {
  if (std::isinf(r)) {
    // The formatter writes "Inf", which is no SQL literal; an exponent too
    // large for a double reads back as the same infinity.
    std::strcpy(out, r > 0 ? "9.0e+999" : "-9.0e+999");
    return;
  }
  formatInto(kQuotedRealSize, out, "%!.15g", r);
  // The whole text is read back: the short form of a number with a
  // three-digit exponent is longer than 20 bytes, and cutting it there
  // would force the long form even where the short one reads back.
  double back;
  parseReal(out, int(std::strlen(out)), ENC_UTF8, &back);
  if (back != r) formatInto(kQuotedRealSize, out, "%!.20e", r);
}

namespace {

// Byte length of the UTF-8 character at z (within n bytes): a lead byte
// and the continuation bytes after it.
int charBytes(const uint8_t* z, int n) {
  int k = 1;
  if (z[0] >= 0xC0) {
    while (k < n && (z[k] & 0xC0) == 0x80) ++k;
  }
  return k;
}

// Length of a character of the set that z[0..n) starts with (from the
// front) or ends with (from the back); 0 when none.
int matchSetChar(const uint8_t* z, int n, const uint8_t* set, int setBytes, bool atEnd) {
  for (int i = 0; i < setBytes;) {
    int k = charBytes(set + i, setBytes - i);
    if (k <= n && std::memcmp(atEnd ? z + n - k : z, set + i, size_t(k)) == 0) return k;
    i += k;
  }
  return 0;
}

}  // namespace

void trimSpan(const uint8_t* z, int n, const uint8_t* set, int setBytes, int which, int* start,
              int* end) {
  int s = 0, e = n;
  if (setBytes > 0) {
    if (which & 1) {
      while (s < e) {
        int k = matchSetChar(z + s, e - s, set, setBytes, false);
        if (k == 0) break;
        s += k;
      }
    }
    if (which & 2) {
      while (s < e) {
        int k = matchSetChar(z + s, e - s, set, setBytes, true);
        if (k == 0) break;
        e -= k;
      }
    }
  }
  *start = s;
  *end = e;
}

const char* const kCompileOptions[kCompileOptionCount] = {
    "ENABLE_FTS3",     "ENABLE_FTS3_PARENTHESIS", "ENABLE_RTREE",
    "OMIT_DEPRECATED", "SYSTEM_MALLOC",           "THREADSAFE=1",
};

bool compileOptionUsed(const char* name) {
  if (compareNoCaseN(name, "KORVEX_", 7) == 0) name += 7;
  int n = int(std::strlen(name));
  for (const char* option : kCompileOptions) {
    if (compareNoCaseN(option, name, n) == 0 && int(std::strlen(option)) >= n &&
        !isIdentChar(uint8_t(option[n]))) {
      return true;
    }
  }
  return false;
}

}  // namespace korvex
