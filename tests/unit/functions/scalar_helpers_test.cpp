#include "functions/scalar_helpers.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "base/numeric_parse.h"
#include "core/connection.h"

using namespace korvex;

namespace {

TEST(SubstrSpan, ExtremeArgumentsDoNotOverflow) {
  // The count is passed as a magnitude with a separate sign flag. length is the last input; first,
  // a zero-based offset, and take are the expected outputs.
  struct Case {
    int64_t y, count;
    bool negative;
    int64_t length, first, take;
  };
  // Only the low end is clipped: start -3 in 5 units gives offset 2 and leaves take at 1000000000,
  // so a caller must still stop at the end of the value. With start -(2^62) and count 2^62 the
  // span begins at offset 5 - 2^62, and what remains from offset 0 on is 5.
  const Case cases[] = {
      {INT32_MAX, 1000000000, false, 5, INT32_MAX - 1, 1000000000},
      {INT32_MIN, 1000000000, false, 5, 0, 0},
      {INT32_MIN, 2147483648LL, true, 5, 0, 0},
      {INT32_MAX, 2147483648LL, true, 5, 0, INT32_MAX - 1},
      {-3, 1000000000, false, 5, 2, 1000000000},
      {int64_t(1) << 62, int64_t(1) << 62, false, 5, (int64_t(1) << 62) - 1, int64_t(1) << 62},
      {-(int64_t(1) << 62), int64_t(1) << 62, true, 5, 0, 0},
      {-(int64_t(1) << 62), int64_t(1) << 62, false, 5, 0, 5},
      {0, 0, false, 5, 0, 0},
      {0, 0, true, 5, 0, 0},
  };
  for (const Case& c : cases) {
    int64_t first, take;
    substrSpan(c.y, c.count, c.negative, c.length, &first, &take);
    EXPECT_EQ(first, c.first) << c.y << " " << c.count << " " << c.negative;
    EXPECT_EQ(take, c.take) << c.y << " " << c.count << " " << c.negative;
  }
}

TEST(RoundReal, HalvesAwayFromZeroAndDigits) {
  struct Case {
    double x;
    int digits;
    double expected;
  } const cases[] = {
      {2.5, 0, 3.0},
      {-2.5, 0, -3.0},
      {0.5, 0, 1.0},
      {-0.4, 0, 0.0},
      {0.49999999999999994, 0, 0.0},  // adding 0.5 first would give 1
      {4503599627370497.0, 0, 4503599627370497.0},  // 2^52 + 1 stays
      {-4503599627370497.0, 0, -4503599627370497.0},
      {9007199254740993.0, 0, 9007199254740993.0},
      {1e300, 0, 1e300},
      {1.2345, 2, 1.23},
      {1.5, 30, 1.5},
      {-1.25, 1, -1.3},
      {123.456, 1, 123.5},
      {HUGE_VAL, 0, HUGE_VAL},
      {-HUGE_VAL, 2, -HUGE_VAL},
  };
  for (const auto& c : cases) {
    double got;
    ASSERT_TRUE(roundReal(c.x, c.digits, &got));
    EXPECT_EQ(got, c.expected) << c.x << " " << c.digits;
  }
  // A result of zero is 0.0, never -0.0 (which would print as "-0.0").
  for (const auto& c : {std::pair{-0.4, 0}, {-0.0, 0}, {-0.04, 1}, {-1e-300, 5}}) {
    double got;
    ASSERT_TRUE(roundReal(c.first, c.second, &got));
    EXPECT_FALSE(std::signbit(got)) << c.first << " " << c.second;
  }
}

TEST(QuoteReal, ReadsBackAsTheSameDouble) {
  char out[kQuotedRealSize];
  quoteReal(0.1, out);
  EXPECT_STREQ(out, "0.1");
  quoteReal(1.0, out);
  EXPECT_STREQ(out, "1.0");
  quoteReal(-2.5, out);
  EXPECT_STREQ(out, "-2.5");
  // The sum 0.1 + 0.2 is 0.30000000000000004, which 15 digits would turn into 0.3, a different
  // double. The list also has the smallest subnormal, both ends of the range and the infinities,
  // whose text must parse back to infinity.
  const double awkward[] = {0.1 + 0.2, 1e300, 5e-324,          DBL_MAX, -DBL_MIN,
                            1.0 / 3,   2e-308, 123456789012345678.0, -1.7976931348623157e308,
                            HUGE_VAL,  -HUGE_VAL};
  for (double x : awkward) {
    quoteReal(x, out);
    double back;
    EXPECT_TRUE(parseReal(out, int(std::strlen(out)), ENC_UTF8, &back)) << out;
    EXPECT_EQ(back, x) << out;
  }
  quoteReal(0.1 + 0.2, out);
  EXPECT_NE(std::strchr(out, 'e'), nullptr) << out;  // the long form was needed
}

// The value of which selects the ends: 1 the left, 2 the right, 3 both.
TEST(TrimSpan, MultiByteSetsAndEnds) {
  struct Case {
    std::string text, set;
    int which;
    std::string expected;
  } const cases[] = {
      {"  x  ", " ", 3, "x"},
      {"  x  ", " ", 1, "x  "},
      {"  x  ", " ", 2, "  x"},
      {"xxaxx", "x", 3, "a"},
      {"", "x", 1, ""},
      {"abc", "", 2, "abc"},
      {"xyxzyx", "xy", 3, "z"},
      {"\xC3\xA9\xC3\xA9" "a\xC3\xA9", "\xC3\xA9", 3, "a"},
      // A set character must match whole: é (C3 A9) does not remove the
      // lone C3 A8 of è.
      {"\xC3\xA8" "a", "\xC3\xA9", 1, "\xC3\xA8" "a"},
      {"aaaa", "a", 3, ""},
  };
  for (const Case& c : cases) {
    int start, end;
    trimSpan(reinterpret_cast<const uint8_t*>(c.text.data()), int(c.text.size()),
             reinterpret_cast<const uint8_t*>(c.set.data()), int(c.set.size()), c.which, &start,
             &end);
    // The result is a half-open byte range into the input. When everything is trimmed, as for
    // "aaaa", start equals end and the substring is empty.
    EXPECT_EQ(c.text.substr(size_t(start), size_t(end - start)), c.expected)
        << "'" << c.text << "' '" << c.set << "' " << c.which;
  }
}

// Case and a leading KORVEX_ do not matter. "threadsafe" matches because '=' follows it in
// THREADSAFE=1, while "enable_fts" stops before a '3' and fails. The empty name is a prefix of any
// option, yet must give false.
TEST(CompileOptions, PrefixNeedsAWordEnd) {
  struct Case {
    const char* name;
    bool used;
  } const cases[] = {
      {"KORVEX_ENABLE_RTREE", true}, {"enable_rtree", true},   {"korvex_threadsafe", true},
      {"THREADSAFE=1", true},        {"enable_fts", false},    {"ENABLE_FTS3", true},
      {"ENABLE_FTS3_PAR", false},    {"OMIT", false},          {"", false},
      {"SYSTEM_MALLOC_X", false},
  };
  for (const Case& c : cases) EXPECT_EQ(compileOptionUsed(c.name), c.used) << c.name;
}

}  // namespace
