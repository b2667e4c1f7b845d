/*
 * Checks the printf-style formatter when it writes to a new heap string, to a caller's fixed
 * buffer and to a TextBuilder fed with SQL function values. Small variadic helpers turn each
 * result into a std::string and free it, so that tables of got and want can be compared by index.
 * The later tests arm allocation faults around a call and compare memoryUsed() before and after
 * it, which shows both how failures are reported and that nothing leaks.
 */
#include "base/format.h"
#include "core/db_alloc.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "base/allocator.h"
#include "base/text_builder.h"
#include "base/token_span.h"
#include "core/connection.h"
#include "tests/support/fault_alloc.h"

namespace {

using korvex::formatForConnection;
using korvex::formatNewV;
using korvex::memFree;

// Takes ownership of z: the text is copied and the original released with memFree. A null result
// becomes "<null>", so a failed format shows up as an ordinary text mismatch.
std::string take(char* z) {
  if (!z) return "<null>";
  std::string s(z);
  memFree(z);
  return s;
}

// Goes through the public entry point, where an internal conversion such as %r or %T ends the
// output. Tests that need those use ifmt, which passes a null connection.
std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = take(formatNewV(format, ap));
  va_end(ap);
  return s;
}

// Internal conversions are allowed here.
std::string ifmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = take(korvex::formatForConnectionV(nullptr, format, ap));
  va_end(ap);
  return s;
}

struct Case {
  std::string got;
  std::string want;
};

void checkAll(const Case* cases, size_t n) {
  // Carries on after a mismatch, so one run reports every wrong row; the index printed is the
  // row's position in its table.
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
}

TEST(Format, Integers) {
  // Several rows differ from C. Zero fill wins over left alignment, so "%-05d" of 42 gives 00042.
  // A negative precision argument is used by its size, so -3 gives 007, and "%.0d" of 0 still
  // prints a digit. A negative width argument means left alignment, but INT_MIN has no positive
  // counterpart and counts as no width.
  const Case cases[] = {
      {fmt("%d", INT_MIN), "-2147483648"},
      {fmt("%lld", (long long)INT64_MIN), "-9223372036854775808"},
      {fmt("%lld", (long long)INT64_MAX), "9223372036854775807"},
      {fmt("%ld", (long)-7), "-7"},
      {fmt("%i", 12), "12"},
      {fmt("%-5d|", 42), "42   |"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%-05d|", 42), "00042|"},
      {fmt("%+d %+d", 5, -5), "+5 -5"},
      {fmt("% d", 5), " 5"},
      {fmt("%.5d", 42), "00042"},
      {fmt("%8.3d|", 7), "     007|"},
      {fmt("%u", -1), "4294967295"},
      {fmt("%llu", (unsigned long long)-1), "18446744073709551615"},
      // A long is as wide as the platform makes it (64 or 32 bits).
      {fmt("%lx", static_cast<unsigned long>(-1)), std::string(sizeof(long) * 2, 'f')},
      {fmt("%X", 0xabcU), "ABC"},
      {fmt("%#x %#x", 255, 0), "0xff 0"},
      {fmt("%#X", 255), "0XFF"},
      {fmt("%o %#o", 8, 8), "10 010"},
      {fmt("%#08x", 255), "0x000000ff"},
      {fmt("%p", (void*)0xabc), "ABC"},
      {fmt("%#p", (void*)0xabc), "0xABC"},
      {fmt("%*d|", 5, 42), "   42|"},
      {fmt("%*d|", -5, 42), "42   |"},
      {fmt("%*d|", INT_MIN, 42), "42|"},
      {fmt("%.*d", -3, 7), "007"},
      {fmt("%.*d", INT_MIN, 7), "7"},
      {fmt("%.0d", 0), "0"},
      // Widths are kept to 31 bits: 2^32 + 5 becomes 5.
      {fmt("%4294967301d|", 7), "    7|"},
      // A precision beyond the 70-byte work area.
      {fmt("%.80d", -3), "-" + std::string(79, '0') + "3"},
      {fmt("%#.70x", 1), "0x" + std::string(69, '0') + "1"},
  };
  checkAll(cases, std::size(cases));
}

TEST(Format, Ordinals) {
  // Numbers ending in 11, 12 or 13 take "th" despite their last digit, so 111 gives 111th while 21
  // gives 21st.
  const Case cases[] = {
      {ifmt("%r %r %r %r", 1, 2, 3, 4), "1st 2nd 3rd 4th"},
      {ifmt("%r %r %r %r %r", 11, 12, 13, 21, 111), "11th 12th 13th 21st 111th"},
      {ifmt("%r %r %r", 0, 22, 103), "0th 22nd 103rd"},
      // The precision counts digits only.
      {ifmt("%.3r", 2), "002nd"},
  };
  checkAll(cases, std::size(cases));
}

TEST(Format, Floats) {
  const double inf = HUGE_VAL;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // With the ! flag trailing zeros are dropped but one digit stays after the point: 2.0 at
  // precision 2 prints 2.0. For %g the exponent is compared with the precision, so at 15 digits
  // 1e14 is written out and 1e15 becomes 1.0e+15. Zero fill goes between sign and digits, and is
  // replaced by spaces for NaN.
  const Case cases[] = {
      {fmt("%5.2f", 3.14159), " 3.14"},
      {fmt("%f", 1.0), "1.000000"},
      {fmt("%f", -0.0), "0.000000"},
      {fmt("%e", 0.0), "0.000000e+00"},
      {fmt("%g", 0.0), "0"},
      {fmt("%g", 100000.0), "100000"},
      {fmt("%g", 1000000.0), "1e+06"},
      {fmt("%g", 123456789.0), "1.23457e+08"},
      {fmt("%g", 0.0001), "0.0001"},
      {fmt("%g", 0.00001), "1e-05"},
      {fmt("%G", 1e-10), "1E-10"},
      {fmt("%E", 1.5), "1.500000E+00"},
      {fmt("%.3e", 12345.678), "1.235e+04"},
      {fmt("%.2e", 9.999), "1.00e+01"},
      {fmt("%g %g %+g % g", inf, -inf, inf, inf), "Inf -Inf +Inf  Inf"},
      {fmt("%g", inf * 10), "Inf"},
      {fmt("%f|%5f|%05f|%-5f|", nan, nan, nan, nan), "NaN|  NaN|  NaN|NaN  |"},
      // The rounder rounds halves up, unlike the C library.
      {fmt("%.0f %.0f %.0f", 0.5, 1.5, 2.5), "1 2 3"},
      {fmt("%.3f %.3f %.1f", 2.8125, 9.1875, 0.25), "2.813 9.188 0.3"},
      {fmt("%.2f", 1e-10), "0.00"},
      {fmt("%.3f", 0.001), "0.001"},
      {fmt("%+.2f % .2f", 2.0, 2.0), "+2.00  2.00"},
      {fmt("%-8.2f|", 1.5), "1.50    |"},
      {fmt("%010.3f", -3.14159), "-00003.142"},
      {fmt("%08.2e", 1.0), "1.00e+00"},
      {fmt("%012.2e", -1.0), "-0001.00e+00"},
      {fmt("%#g", 1.0), "1.00000"},
      {fmt("%#.0f %#.0e", 3.0, 3.0), "3. 3.e+00"},
      {fmt("%!f %!.2f %!e", 1.5, 2.0, 1.0), "1.5 2.0 1.0e+00"},
      {fmt("%!.15g", 1.0), "1.0"},
      {fmt("%!.15g", 0.1), "0.1"},
      {fmt("%!.15g", 1e20), "1.0e+20"},
      {fmt("%!.15g", 123456789012345678.0), "1.23456789012346e+17"},
      {fmt("%!.15g", -2.5), "-2.5"},
      {fmt("%!.15g", 100.0), "100.0"},
      {fmt("%!.15g", 1e14), "100000000000000.0"},
      {fmt("%!.15g", 1e15), "1.0e+15"},
      {fmt("%!.15g", 0.0001), "0.0001"},
      {fmt("%!.15g", 0.00001), "1.0e-05"},
      {fmt("%!.15g", 1e100), "1.0e+100"},
      {fmt("%!.15g", 0.1 + 0.2), "0.3"},
      {fmt("%!.15g", 1.0 / 3.0), "0.333333333333333"},
      {fmt("%g", std::numeric_limits<double>::max()), "1.79769e+308"},
      {fmt("%g", std::numeric_limits<double>::denorm_min()), "4.94066e-324"},
      // 16 significant digits, then zeros.
      {fmt("%.20f", 0.1), "0.10000000000000000000"},
      {fmt("%.17e", 1.0 / 3.0), "3." + std::string(15, '3') + "00e-01"},
      {fmt("%f", 1e300), "1" + std::string(300, '0') + ".000000"},
  };
  checkAll(cases, std::size(cases));
}

TEST(Format, StringsAndQuoting) {
  // Doubling makes 100 characters of these 50 quotes, and %Q adds two more, which takes the result
  // past the 70-byte work area.
  const std::string quotes50(50, '\'');
  // The precision of %q counts characters of the argument before doubling: three characters of
  // a'bcd are a'b, which print as a''b. %w doubles double quotes and leaves single ones alone. For
  // a null argument %Q prints a bare NULL, while %q and %w print (NULL).
  const Case cases[] = {
      {fmt("%s|%s", "abc", (const char*)nullptr), "abc|"},
      {fmt("%.3s", "abcdef"), "abc"},
      {fmt("%.10s", "ab"), "ab"},
      {fmt("%5s|%-5s|", "ab", "ab"), "   ab|ab   |"},
      {fmt("%c%c", 'x', 'y'), "xy"},
      {fmt("%.3c", 'x'), "xxx"},
      {fmt("%5.3c|%-5.3c|", 'x', 'x'), "  xxx|xxx  |"},
      {fmt("%Q", "O'Brien"), "'O''Brien'"},
      {fmt("%Q|%q|%w", (const char*)nullptr, (const char*)nullptr, (const char*)nullptr),
       "NULL|(NULL)|(NULL)"},
      {fmt("%q", "it's"), "it''s"},
      {fmt("%w|%w", "a\"b", "it's"), "a\"\"b|it's"},
      {fmt("%.3q", "a'bcd"), "a''b"},
      {fmt("%8Q|", "x"), "     'x'|"},
      {fmt("%q", quotes50.c_str()), std::string(100, '\'')},
      {fmt("%Q", quotes50.c_str()), std::string(102, '\'')},
      {fmt("100%"), "100%"},
      {fmt("%%|%3%|"), "%|  %|"},
      // An unknown letter ends the output; so does an internal conversion
      // without the internal flag.
      {fmt("ab%kcd"), "ab"},
      {fmt("ab%5"), "ab"},
      {fmt("x%ry", 1), "x"},
  };
  checkAll(cases, std::size(cases));
}

TEST(Format, FreeingCountAndInternal) {
  // Taken before the argument is duplicated, so the count can match again only if %z released the
  // string it printed.
  int64_t before = korvex::memoryUsed();
  EXPECT_EQ(fmt("<%z|%z>", korvex::memStrDup("hi"), (char*)nullptr), "<hi|>");
  EXPECT_EQ(korvex::memoryUsed(), before);

  // Starts at -1 so that a skipped store would show. %n stores the number of characters written so
  // far, here the three of "abc".
  int n = -1;
  EXPECT_EQ(fmt("abc%nde", &n), "abcde");
  EXPECT_EQ(n, 3);

  // The span covers five characters of a longer literal, so %T has to stop at the length and not
  // at the terminator.
  korvex::TokenSpan span{"hello world", 5};
  korvex::TokenSpan empty{nullptr, 0};
  EXPECT_EQ(ifmt("[%T][%T][%T]", &span, &empty, (korvex::TokenSpan*)nullptr), "[hello][][]");
  EXPECT_EQ(fmt("x%Ty", &span), "x");
}

TEST(Format, FormatInto) {
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  // With size 0 there is no room even for a terminator, so the buffer must come back unwritten;
  // the '#' filler shows this.
  EXPECT_EQ(korvex::formatInto(0, buffer, "abc"), buffer);
  EXPECT_EQ(buffer[0], '#');
  // The size includes the terminator: 8 bytes hold 7 characters, so "12345-abcdef" is cut to
  // "12345-a".
  EXPECT_STREQ(korvex::formatInto(sizeof buffer, buffer, "%d-%s", 12345, "abcdef"), "12345-a");
  EXPECT_STREQ(korvex::formatInto(4, buffer, "%s", "ab"), "ab");
  // Sizes far beyond the buffer cut the text and never crash.
  EXPECT_STREQ(korvex::formatInto(sizeof buffer, buffer, "%2147483647d", 1), "       ");
  // Unlike the oversized width above, which is cut, a conversion whose digits need too much work
  // space is dropped whole, and the text before it stays.
  EXPECT_STREQ(korvex::formatInto(sizeof buffer, buffer, "ab%.2147483647f", 1.0), "ab");
}

// A fixed buffer never allocates: conversions larger than the stack work
// area are rendered in the buffer's free space (every allocation fails
// here), padded in place, and cut when they do not fit.
TEST(Format, FixedBufferNeedsNoAllocation) {
  const std::string quoted(40, '\'');
  char big[120];
  korvex::testing::armAllocationFault(1, true);
  // The rows share one buffer. That works because each result is copied into its std::string
  // before the next row's call overwrites it. In the width 130 row, 55 spaces and 75 digits are
  // cut to 119 characters, which leaves 64 zeros.
  const Case cases[] = {
      {korvex::formatInto(sizeof big, big, "<%.80d>", 7), "<" + std::string(79, '0') + "7>"},
      {korvex::formatInto(sizeof big, big, "%90.75d|", 5),
       std::string(15, ' ') + std::string(74, '0') + "5|"},
      {korvex::formatInto(sizeof big, big, "%-90.75d|", 5), std::string(74, '0') + "5" +
                                                              std::string(15, ' ') + "|"},
      {korvex::formatInto(sizeof big, big, "%.60f", 1.0), "1." + std::string(60, '0')},
      {korvex::formatInto(sizeof big, big, "%080.1f", -2.0), "-" + std::string(76, '0') + "2.0"},
      {korvex::formatInto(sizeof big, big, "%Q", quoted.c_str()), std::string(82, '\'')},
      // Cut at the buffer's end, or dropped when the work space cannot fit.
      {korvex::formatInto(sizeof big, big, "%130.75d", 5),
       std::string(55, ' ') + std::string(64, '0')},
      {korvex::formatInto(sizeof big, big, "ab%.150d", 5), "ab"},
  };
  korvex::testing::disarmAllocationFault();
  // Zero hits means that no allocation was even attempted, which is stronger than the output
  // surviving a failed one.
  EXPECT_EQ(korvex::testing::allocationFaultsHit(), 0);
  checkAll(cases, std::size(cases));
}

// Fake printf-function values: the readers see through the opaque pointer.
struct FakeValue {
  int64_t i;
  double r;
  const char* t;
};
// The cast is valid because sqlPrintf made these pointers from FakeValue objects; no real Value is
// ever behind them.
int64_t fakeInt(korvex::Value* v) { return reinterpret_cast<FakeValue*>(v)->i; }
double fakeReal(korvex::Value* v) { return reinterpret_cast<FakeValue*>(v)->r; }
const char* fakeText(korvex::Value* v) { return reinterpret_cast<FakeValue*>(v)->t; }

struct SqlResult {
  std::string text;
  uint8_t error;
};

// Exists to obtain a va_list, which formatText takes even when its values come from args. Callers
// pass nothing after the format, so the list is empty and must not be read.
void sqlFormatV(korvex::TextBuilder* b, korvex::SqlFormatArgs* args, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  korvex::formatText(b, false, args, format, ap);
  va_end(ap);
}

// Formats as the SQL function does: the values are wrapped as opaque pointers, read back through
// the three fake readers, and written to a builder limited to maximum. Both the text and the
// builder's error code are returned, since a null text alone does not tell too big from out of
// memory.
SqlResult sqlPrintf(const char* format, std::initializer_list<FakeValue> values,
                    int maximum = 1000000000) {
  // The extra slot keeps both arrays non-empty when a test passes no values.
  std::unique_ptr<FakeValue[]> storage(new FakeValue[values.size() + 1]);
  std::unique_ptr<korvex::Value*[]> pointers(new korvex::Value*[values.size() + 1]);
  size_t i = 0;
  for (const FakeValue& v : values) {
    storage[i] = v;
    // Points into storage, which therefore has to outlive the format call and must not be
    // reallocated.
    pointers[i] = reinterpret_cast<korvex::Value*>(&storage[i]);
    ++i;
  }
  korvex::SqlFormatArgs args{int(values.size()), 0, pointers.get(), fakeInt, fakeReal, fakeText};
  char initial[70];
  korvex::TextBuilder b;
  korvex::textBuilderInit(&b, nullptr, initial, sizeof initial, maximum);
  sqlFormatV(&b, &args, format);
  // The finished text is a heap string even when it would have fitted in the initial stack buffer,
  // so it has to be released with memFree.
  char* z = korvex::textFinish(&b);
  if (!z) return {"<null>", b.error};
  // Uses the builder's length because the text may contain a zero byte: %c with a missing argument
  // writes one.
  std::string text(z, size_t(b.length));
  memFree(z);
  return {text, b.error};
}

TEST(Format, SqlFunctionMode) {
  // Missing arguments read as 0, 0.0 or none; %z never frees a function
  // argument (a literal here: freeing it would be caught at once).
  EXPECT_EQ(sqlPrintf("%d|%s|%z|", {{5, 0, nullptr}}).text, "5|||");
  // The second value is escaped as usual, which shows that %z still consumed exactly one argument.
  EXPECT_EQ(sqlPrintf("%z|%q", {{0, 0, "static"}, {0, 0, "it's"}}).text, "static|it''s");
  EXPECT_EQ(sqlPrintf("%f|%Q|%c|", {}).text, "0.000000|NULL|" + std::string(1, '\0') + "|");
  // In this mode %c takes the first character of a text value, so "hello" gives h, and a precision
  // of 3 repeats z three times.
  EXPECT_EQ(sqlPrintf("%c%.3c", {{0, 0, "hello"}, {0, 0, "z"}}).text, "hzzz");
  // Integers are 64-bit whatever the length modifier says.
  EXPECT_EQ(sqlPrintf("%d %x", {{INT64_MIN, 0, nullptr}, {-1, 0, nullptr}}).text,
            "-9223372036854775808 ffffffffffffffff");
  // A star takes its number from the same value list, ahead of the value to print: 2 is the
  // precision for 2.5, and -4 is a left-aligned width for 7.
  EXPECT_EQ(sqlPrintf("%.*f|%*d", {{2, 0, nullptr}, {0, 2.5, nullptr}, {-4, 0, nullptr},
                                   {7, 0, nullptr}}).text,
            "2.50|7   ");
  // %n neither writes nor takes an argument; %T ends the output.
  EXPECT_EQ(sqlPrintf("%d%n%d", {{1, 0, nullptr}, {2, 0, nullptr}}).text, "12");
  EXPECT_EQ(sqlPrintf("a%Tb", {{0, 0, nullptr}}).text, "a");
}

TEST(Format, HugeSizesAreTooBig) {
  const char* formats[] = {"%.2147483647f", "%2147483647d", "%02147483647d", "%.2147483647d",
                           "%2147483647s", "%.2147483647c", "%2147483647f",
                           "%#.2147483647g", "%.2147483647e", "%02147483647f"};
  for (const char* f : formats) {
    // The one value has an integer, a real and a text, so every format in the list finds a usable
    // argument whatever its type.
    SqlResult r = sqlPrintf(f, {{1, 0.001, "x"}});
    EXPECT_EQ(r.text, "<null>") << f;
    // Either error is accepted: such a size may be refused by the limit or by a failed allocation.
    EXPECT_TRUE(r.error == korvex::kTextTooBig || r.error == korvex::kTextNoMem) << f;
  }
  // Trailing zeros that are dropped cost nothing, however many are asked for.
  EXPECT_EQ(sqlPrintf("%.2147483647g", {{1, 0.001, "x"}}).text, "0.001");
  EXPECT_EQ(sqlPrintf("%!.2147483647f", {{1, 0.5, "x"}}).text, "0.5");
  // The maximum applies to the result, not to the work space behind it
  // (which has 15 spare bytes): "1." and 95 zeros fit a maximum of 100.
  EXPECT_EQ(sqlPrintf("%.95f", {{1, 1.0, nullptr}}, 100).text, "1." + std::string(95, '0'));
  // "1." and 98 zeros make 100 characters, which a maximum of 100 already refuses.
  EXPECT_EQ(sqlPrintf("%.98f", {{1, 1.0, nullptr}}, 100).error, korvex::kTextTooBig);
  EXPECT_EQ(sqlPrintf("%.95d", {{7, 0, nullptr}}, 100).text, std::string(94, '0') + "7");
  // Here the digits alone are twice the maximum, so the result itself is too long and not just its
  // work space.
  EXPECT_EQ(sqlPrintf("%.100d", {{1, 0, nullptr}}, 50).error, korvex::kTextTooBig);
  EXPECT_EQ(sqlPrintf("%200s", {{0, 0, "x"}}, 100).error, korvex::kTextTooBig);
  EXPECT_EQ(sqlPrintf("%90s", {{0, 0, "x"}}, 100).text, std::string(89, ' ') + "x");
}

TEST(Format, ConnectionLimitAndMemoryFailure) {
  // The connection is never opened; the test sets just the length limit and the failure flag that
  // it goes on to check.
  auto c = std::make_unique<korvex::Connection>();
  c->limits[korvex::LIMIT_LENGTH] = 100;
  c->mallocFailed = false;
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // through the call.
  EXPECT_EQ(take(formatForConnection(c.get(), "%s", std::string(90, 'a').c_str())),
            std::string(90, 'a'));
  EXPECT_EQ(take(formatForConnection(c.get(), "%s", std::string(150, 'a').c_str())), "<null>");
  EXPECT_FALSE(c->mallocFailed);  // too big is not out of memory

  // Raised well above the text's length, so that the failure below can come from the allocator
  // alone.
  c->limits[korvex::LIMIT_LENGTH] = 1000000;
  korvex::testing::armAllocationFault(1, true);
  char* z = formatForConnection(c.get(), "short");
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(z, nullptr);
  EXPECT_TRUE(c->mallocFailed);
}

// Every allocation of a format that grows its builder and needs work space
// fails in turn: the result is null or complete, and nothing leaks (the %z
// argument at the end is freed even when an earlier step failed).
TEST(Format, AllocationFailureSweep) {
  const std::string longText(300, 'q');
  // Built without %z, since that would consume an owned string; the literal "tail" stands for what
  // the argument adds.
  std::string expected = fmt("%s|%.80d|%q|%f|", longText.c_str(), 1, "it's", 1e100) + "tail";
  int64_t before = korvex::memoryUsed();
  // Has no upper bound: the loop ends at the first n that is larger than the number of allocations
  // the format makes.
  for (int n = 1;; ++n) {
    // Allocated before the fault is armed, so it is not counted among the format's allocations. A
    // new copy is needed each round because the format call frees it.
    char* owned = korvex::memStrDup("tail");
    ASSERT_NE(owned, nullptr);
    korvex::testing::armAllocationFault(n, false);
    char* z = korvex::formatNew("%s|%.80d|%q|%f|%z", longText.c_str(), 1, "it's", 1e100, owned);
    int hits = korvex::testing::allocationFaultsHit();
    korvex::testing::disarmAllocationFault();
    if (hits == 0) {
      EXPECT_EQ(take(z), expected);
      // The rounds before this one each hit a fault, so n above 3 means that at least three
      // separate allocations were made to fail.
      EXPECT_GT(n, 3);
      break;
    }
    EXPECT_EQ(z, nullptr) << n;
    // The baseline was taken before owned existed, so a match shows that the argument was freed as
    // well as the partial text.
    EXPECT_EQ(korvex::memoryUsed(), before) << n;
  }
  EXPECT_EQ(korvex::memoryUsed(), before);
}

}  // namespace
