// Text to number conversions. Neither allocates. Encodings: 1 UTF-8,
// 2 UTF-16LE, 3 UTF-16BE; for UTF-16 only units whose high byte is zero are
// read (the text ends before the first other unit).
#pragma once

#include <cstdint>

namespace korvex {

// Parses a decimal integer of length bytes. Returns 0 when the text is a
// clean integer that fits, 1 when it is not clean (trailing text, no digits,
// too many digits, overflow; *value is still set, clamped on overflow), and
// 2 for exactly 9223372036854775808 without a sign (*value = INT64_MAX;
// callers treat it as a real, or as the smallest integer after a minus).
int parseInt64(const char* text, int length, uint8_t encoding, int64_t* value);

// Parses a real number of length bytes. *value is always set; the result is
// true when the whole text (after leading and trailing spaces) is a number.
bool parseReal(const char* text, int length, uint8_t encoding, double* value);

// A hexadecimal literal "0x..." (zero-terminated, UTF-8): *value receives the
// 64-bit pattern its digits spell; false when more than 16 significant
// digits follow or the text does not end after them.
bool parseHexLiteral(const char* text, int64_t* value);

}  // namespace korvex
