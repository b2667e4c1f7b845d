// Computational cores of scalar SQL functions whose rules are subtle
// enough to test on their own: substr positions, rounding, the quoted form
// of a real, the trim spans, compile-option lookup. None of them
// allocates except roundReal.
#pragma once

#include <cstdint>

namespace korvex {

// substr(X, Y, Z) positions. y is the start (1-based; negative counts from
// the end; 0 is one before the first character), count = |Z| (or the
// length limit when Z is absent), negative = Z < 0 (take the characters
// before the start instead of after it), length = the units of X (bytes of
// a blob, characters of text). On return *first is the number of units to
// skip and *take the number to take; both are >= 0, and for a blob
// *first + *take <= length when *take > 0. All arithmetic is 64-bit; with
// |y| and count up to 2^62 no combination overflows.
void substrSpan(int64_t y, int64_t count, bool negative, int64_t length, int64_t* first,
                int64_t* take);

// round(X, N) for N in 0..30: with N = 0 and |X| < 2^63, X rounded half
// away from zero (exactly, with no rounding error of an added 0.5);
// otherwise X printed with N decimals and read back. Returns false when
// memory for the printed form could not be had. Infinities stay as they
// are.
bool roundReal(double x, int digits, double* out);

// The text of a real for quote(): "%!.15g", or "%!.20e" when the shorter
// form does not read back as exactly the same double; an infinity is
// "9.0e+999" or "-9.0e+999", which read back as that infinity.
constexpr int kQuotedRealSize = 40;
void quoteReal(double r, char* out);

// Trim spans: with which = 1 (left), 2 (right) or 3 (both), the bytes
// z[*start, *end) remain after repeatedly removing, from the chosen ends,
// any of the UTF-8 characters of set (setBytes bytes; each character may
// be several bytes). An empty set removes nothing.
void trimSpan(const uint8_t* z, int n, const uint8_t* set, int setBytes, int which, int* start,
              int* end);

// The compile options in their fixed order.
constexpr int kCompileOptionCount = 6;
extern const char* const kCompileOptions[kCompileOptionCount];
// True when some option begins with name (a leading "KORVEX_" of any case
// removed first; ASCII case ignored) and the option's next character is
// not an identifier character, so "THREADSAFE" matches "THREADSAFE=1".
bool compileOptionUsed(const char* name);

}  // namespace korvex
