/*
 * Checks the text-to-integer and text-to-double parsers. The tables are run in three encodings,
 * one byte per character and UTF-16 in both byte orders, and must give the same result in each.
 * Both parsers report whether the text was clean and still store the value of the part they could
 * read, so status and value are checked together.
 */
#include "base/numeric_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using korvex::parseInt64;
using korvex::parseReal;

// The text widened to UTF-16 in the given byte order (2 LE, 3 BE).
std::string widen(const std::string& s, uint8_t encoding) {
  // Adds a zero high byte after or before each character, which is correct for the ASCII texts
  // used here.
  std::string out;
  for (char c : s) {
    if (encoding == 2) {
      out += c;
      out += '\0';
    } else {
      out += '\0';
      out += c;
    }
  }
  return out;
}

// Status 0 is a clean number and 1 is text with something extra, no digits or a value out of
// range. Status 2 is kept for 9223372036854775808, which fits once it is negated. Leading spaces
// are clean but trailing ones are not. In the 20-digit row, 99999999999999999999 less five times
// 2^64 is 7766279631452241919.
TEST(ParseInt64, Table) {
  struct Case {
    const char* text;
    int status;
    int64_t value;
  } cases[] = {
      {" 12", 0, 12},
      {"12 ", 1, 12},
      {"+7", 0, 7},
      {"-0", 0, 0},
      {"0000000000000000000000001", 0, 1},  // leading zeros are not significant
      {"1000000000000000000", 0, 1000000000000000000},
      {"9223372036854775807", 0, INT64_MAX},
      {"-9223372036854775808", 0, INT64_MIN},
      {"9223372036854775808", 2, INT64_MAX},
      {"9223372036854775809", 1, INT64_MAX},
      {"-9223372036854775809", 1, INT64_MIN},
      {"9300000000000000000", 1, INT64_MAX},
      // 20 digits: not clean; the wrapped sum stays below the sign bit.
      {"99999999999999999999", 1, 7766279631452241919},
      {"12a", 1, 12},
      {"1 2", 1, 1},
      {"", 1, 0},
      {"   ", 1, 0},
      {"-", 1, 0},
      {"0", 0, 0},
  };
  for (const Case& c : cases) {
    for (uint8_t enc : {1, 2, 3}) {
      std::string t = enc == 1 ? std::string(c.text) : widen(c.text, enc);
      // Starts at a value no row expects, so a parser that stored nothing would be caught.
      int64_t v = -99;
      EXPECT_EQ(parseInt64(t.data(), int(t.size()), enc, &v), c.status) << c.text << " enc " << int(enc);
      EXPECT_EQ(v, c.value) << c.text << " enc " << int(enc);
    }
  }
}

TEST(ParseInt64, LengthAndUtf16Units) {
  int64_t v;
  // The length decides where the text ends, so the digits after the third are ignored.
  EXPECT_EQ(parseInt64("123456", 3, 1, &v), 0);
  EXPECT_EQ(v, 123);
  // A unit with a high byte ends the text and spoils the result.
  const char le[] = {'4', 0, '2', 0, 0x31, 0x01, '7', 0};
  // The third unit is 0x0131, whose low byte is the character '1'. A parser that looked at low
  // bytes alone would read 421 or more.
  EXPECT_EQ(parseInt64(le, sizeof le, 2, &v), 1);
  EXPECT_EQ(v, 42);
  const char be[] = {0, '4', 0, '2', 0x01, 0x31};
  EXPECT_EQ(parseInt64(be, sizeof be, 3, &v), 1);
  EXPECT_EQ(v, 42);
  // An odd trailing byte is not a unit.
  const char odd[] = {0, '4', 0, '2', 0};
  EXPECT_EQ(parseInt64(odd, sizeof odd, 3, &v), 0);
  EXPECT_EQ(v, 42);
}

TEST(ParseReal, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // Here ok is false for unfinished or trailing text, but the value read so far is kept, so "1e"
  // gives 1.0. Unlike the integer parser, trailing spaces are accepted. Overflow to infinity and
  // underflow to zero still count as valid.
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1e", false, 1.0},
      {"1e+", false, 1.0},
      {" 3.5 ", true, 3.5},
      {".", false, 0.0},
      {"", false, 0.0},
      {"  ", false, 0.0},
      {"+", false, 0.0},
      {"e5", false, 0.0},
      {"5.", true, 5.0},
      {"+.5", true, 0.5},
      {"-12.25", true, -12.25},
      {"0.1", true, 0.1},
      {"3.14159", true, 3.14159},
      {"1.5e3", true, 1500.0},
      {"2.5E-3", true, 0.0025},
      {"1e5x", false, 100000.0},
      {"1e5 x", false, 100000.0},
      {"12 ", true, 12.0},
      {"1e309", true, inf},
      {"-1e309", true, -inf},
      {"1e-400", true, 0.0},
      {"1e10000000", true, inf},
      {"9223372036854775807", true, 9223372036854775807.0},
      {"4.9406564584124654e-324", true, std::numeric_limits<double>::denorm_min()},
      {"2.2250738585072014e-308", true, std::numeric_limits<double>::min()},
      {"0.12345678901234567890123", true, 0.12345678901234568},
  };
  for (const Case& c : cases) {
    for (uint8_t enc : {1, 2, 3}) {
      std::string t = enc == 1 ? std::string(c.text) : widen(c.text, enc);
      double v = -99.0;
      EXPECT_EQ(parseReal(t.data(), int(t.size()), enc, &v), c.ok) << c.text << " enc " << int(enc);
      // An exact comparison, so these rows have to be correctly rounded to the last bit.
      EXPECT_EQ(v, c.value) << c.text << " enc " << int(enc);
    }
  }
}

TEST(ParseReal, SignedZeroAndWideRanges) {
  double v;
  EXPECT_TRUE(parseReal("-0", 2, 1, &v));
  EXPECT_EQ(v, 0.0);
  // Needed because -0.0 equals 0.0, so the comparison above cannot see the sign.
  EXPECT_TRUE(std::signbit(v));
  EXPECT_FALSE(parseReal("-", 1, 1, &v));
  EXPECT_FALSE(std::signbit(v));  // no digit, no sign on the zero

  // Large and small exponents stay within a few units of the last place.
  struct Case {
    const char* text;
    double value;
  } cases[] = {
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e-320", 1e-320},
      {"6.02214076e23", 6.02214076e23},
      {"1.5e-320", 1.5e-320},
      {"0.000000000000000000000000000001", 1e-30},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(parseReal(c.text, int(strlen(c.text)), 1, &v)) << c.text;
    // Allows a difference of up to four units in the last place, unlike the exact table above.
    EXPECT_DOUBLE_EQ(v, c.value) << c.text;
  }
  const char mixed[] = {'2', 0, '.', 0, '5', 0, 0x31, 0x01};
  // The last unit is not ASCII, so the result is not clean, but the 2.5 before it is still stored.
  EXPECT_FALSE(parseReal(mixed, sizeof mixed, 2, &v));
  EXPECT_EQ(v, 2.5);
}

}  // namespace
