// The formatting engine's own floating-point conversion (%f %e %E %g %G).
// Internal to the formatting engine; kept apart because it is the one part
// with real numeric subtlety.
//
// The value is scaled by powers of ten into [1, 10) in extended precision,
// rounded by adding half a unit of the last wanted digit, and its digits are
// then peeled off one by one. At most 16 significant digits are produced (26
// with the "!" flag); further positions print as "0".
#pragma once

#include <cstdint>

namespace korvex {

struct FloatRequest {
  double value;
  char kind;        // 'f' fixed, 'e' exponent, 'g' general
  char expLetter;   // 'e' or 'E' in the exponent form
  char sign;        // shown before a non-negative value: '+', ' ' or 0
  bool alternate;   // '#': always a decimal point; g keeps trailing zeros
  bool alternate2;  // '!': 26 digits; f and e drop trailing zeros; "1.0" not "1"
  bool zeroPad;     // '0' without '-': zeros after the sign up to the width
  int width;        // 0..0x7fffffff
  int64_t precision;  // -1 when none was given (at most 0x7fffffff)
};

// The conversion after scaling and the choice of form, before any digit is
// written.
struct FloatPlan {
  const char* special;  // "NaN" or "Inf" (no digits), else null
  long double scaled;   // in [1, 10) (or 0) with the rounder already added
  int exponent;         // decimal exponent of scaled
  int64_t precision;    // digits after the decimal point
  bool exponentForm;
  bool dropZeros;       // remove trailing fraction zeros
  bool point;           // write the decimal point
  char prefix;          // '-', '+', ' ' or 0
  char expLetter;
  bool alternate2;
  bool zeroPad;
  int width;
  int64_t workSize;     // bytes renderFloat may write, terminator included
  int64_t minimumLength;  // the rendered text is at least this long
};

void planFloat(const FloatRequest& request, FloatPlan* plan);

// Writes the conversion into out (at least plan.workSize bytes) and returns
// its length. Width padding with spaces is left to the caller; zero padding
// is done here.
int64_t renderFloat(const FloatPlan& plan, char* out);

}  // namespace korvex
