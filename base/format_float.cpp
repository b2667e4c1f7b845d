#include "base/format_float.h"

#include <cmath>
#include <cstring>

namespace korvex {
namespace {

// Exponents beyond this are only reached by infinity.
constexpr int kLargestExponent = 350;

// The next digit of v (in [0, 10)), then v loses it and moves up one place.
// Once the significant digits are used up every further digit is "0".
char nextDigit(long double* v, int* significant) {
  if (*significant <= 0) return '0';
  --*significant;
  int digit = int(*v);
  // Rounding in the multiplication below can, in the last bit, lift the
  // remainder to exactly 10; that is still the digit 9.
  if (digit > 9) digit = 9;
  *v = (*v - digit) * 10.0L;
  return char('0' + digit);
}

}  // namespace

void planFloat(const FloatRequest& r, FloatPlan* p) {
  p->special = nullptr;
  p->expLetter = r.expLetter;
  p->alternate2 = r.alternate2;
  p->zeroPad = r.zeroPad;
  p->width = r.width;
  p->workSize = 5;  // sign, "Inf" and the terminator
  p->minimumLength = 0;

  int64_t precision = r.precision < 0 ? 6 : r.precision;
  long double v = r.value;
  if (v < 0) {
    v = -v;
    p->prefix = '-';
  } else {
    p->prefix = r.sign;
  }
  bool general = r.kind == 'g';
  // For the general form the precision counts significant digits; here it
  // becomes the digits after the first.
  if (general && precision > 0) --precision;

  // The double 0.1 lies just above one tenth, so the rounder lies just
  // above half a unit and exact halves consistently round up.
  long double rounder = 0.5L;
  for (int i = int(precision & 0xfff); i > 0; --i) rounder *= 0.1;
  if (r.kind == 'f') v += rounder;

  if (std::isnan(v)) {
    p->special = "NaN";
    p->prefix = 0;
    return;
  }
  int exp = 0;
  if (v > 0) {
    long double scale = 1.0L;
    while (v >= 1e100L * scale && exp <= kLargestExponent) {
      scale *= 1e100L;
      exp += 100;
    }
    while (v >= 1e64L * scale && exp <= kLargestExponent) {
      scale *= 1e64L;
      exp += 64;
    }
    while (v >= 1e8L * scale && exp <= kLargestExponent) {
      scale *= 1e8L;
      exp += 8;
    }
    while (v >= 10.0L * scale && exp <= kLargestExponent) {
      scale *= 10.0L;
      ++exp;
    }
    v /= scale;
    while (v < 1e-8L) {
      v *= 1e8L;
      exp -= 8;
    }
    while (v < 1.0L) {
      v *= 10.0L;
      --exp;
    }
    if (exp > kLargestExponent) {
      p->special = "Inf";
      return;
    }
  }
  if (r.kind != 'f') {
    v += rounder;
    if (v >= 10.0L) {
      v *= 0.1L;
      ++exp;
    }
  }
  if (general) {
    p->dropZeros = !r.alternate;
    if (exp < -4 || exp > precision) {
      p->exponentForm = true;
    } else {
      precision -= exp;
      p->exponentForm = false;
    }
  } else {
    p->dropZeros = r.alternate2;
    p->exponentForm = r.kind == 'e';
  }
  p->scaled = v;
  p->exponent = exp;
  p->precision = precision;
  p->point = precision > 0 || r.alternate || r.alternate2;
  int64_t wholeDigits = p->exponentForm || exp < 0 ? 0 : exp;
  // The digits after the point that can appear: all of them, unless
  // trailing zeros are dropped; then none past the last significant digit
  // (renderFloat stops there), which follows the zeros of a negative
  // exponent.
  int64_t fraction = precision;
  if (p->dropZeros) {
    int64_t reach = (exp < 0 && !p->exponentForm ? -int64_t(exp) : 0) + 27;
    if (fraction > reach) fraction = reach;
  }
  // Sign, point, exponent part, a possible "0" after the point and the
  // terminator fit in the 15 spare bytes; zero padding may fill the width
  // (space padding is the caller's, outside the work space).
  p->workSize = wholeDigits + fraction + (r.zeroPad ? int64_t(r.width) : 0) + 15;
  // What the text cannot be shorter than, so that a request whose result
  // would exceed a length limit is refused before its work space is made.
  p->minimumLength = p->dropZeros ? 0 : wholeDigits + precision;
  if (r.zeroPad && r.width > p->minimumLength) p->minimumLength = r.width;
}

int64_t renderFloat(const FloatPlan& p, char* out) {
  char* z = out;
  if (p.special) {
    if (p.prefix) *z++ = p.prefix;
    std::memcpy(z, p.special, 3);
    z += 3;
    *z = 0;
    return z - out;
  }
  long double v = p.scaled;
  int significant = p.alternate2 ? 26 : 16;
  int e2 = p.exponentForm ? 0 : p.exponent;
  int64_t precision = p.precision;
  if (p.prefix) *z++ = p.prefix;
  // Digits before the decimal point.
  if (e2 < 0) {
    *z++ = '0';
  } else {
    for (; e2 >= 0; --e2) *z++ = nextDigit(&v, &significant);
  }
  if (p.point) *z++ = '.';
  // Zeros between the point and the first significant digit. They count
  // against the precision (the rounder guarantees they never exceed it).
  for (++e2; e2 < 0 && precision > 0; --precision, ++e2) *z++ = '0';
  // Once the significant digits run out only zeros follow; when trailing
  // zeros are dropped they need not be written at all.
  while (precision-- > 0 && (significant > 0 || !p.dropZeros)) {
    *z++ = nextDigit(&v, &significant);
  }
  if (p.dropZeros && p.point) {
    while (z[-1] == '0') --z;
    if (z[-1] == '.') {
      if (p.alternate2) *z++ = '0';
      else --z;
    }
  }
  if (p.exponentForm) {
    int e = p.exponent;
    *z++ = p.expLetter;
    if (e < 0) {
      *z++ = '-';
      e = -e;
    } else {
      *z++ = '+';
    }
    if (e >= 100) {
      *z++ = char('0' + e / 100);
      e %= 100;
    }
    *z++ = char('0' + e / 10);
    *z++ = char('0' + e % 10);
  }
  *z = 0;
  int64_t length = z - out;
  if (p.zeroPad && length < p.width) {
    int64_t pad = p.width - length;
    int keep = p.prefix ? 1 : 0;
    std::memmove(out + keep + pad, out + keep, size_t(length - keep + 1));
    std::memset(out + keep, '0', size_t(pad));
    length = p.width;
  }
  return length;
}

}  // namespace korvex
