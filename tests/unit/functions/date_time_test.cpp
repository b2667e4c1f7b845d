/*
 * Tests date parsing, modifiers and output by calling the date functions directly, without running
 * SQL. A table row goes from runCases to call, which builds the arguments as Values in a Fixture,
 * has readDateArguments turn them into one DateTime and prints that with the formatter the
 * function name selects. The clock comes in through a DateEnvironment, so "now" is a fixed instant
 * unless a test passes an environment of its own. A result of no value comes back as the text
 * "NULL", which lets failures sit in the same tables as successes. The local time tests also
 * change the process-wide TZ variable and have to put it back.
 */
#include "functions/date_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/format.h"
#include "core/connection.h"
#include "tests/support/test_platform.h"
#include "vm/value.h"

using namespace korvex;

namespace {

// An argument of a date function: text, a number, or NULL.
struct Arg {
  // Selects which field counts: text for Text, number for both Integer and Real, neither for Null.
  enum Kind { Text, Integer, Real, Null } kind;
  std::string text;
  double number = 0;
  Arg(const char* z) : kind(Text), text(z) {}
  Arg(int v) : kind(Integer), number(v) {}
  // Integers are held as a double until the Fixture converts them back, so they are exact only up
  // to 2^53 in magnitude.
  Arg(long long v) : kind(Integer), number(double(v)) {}
  Arg(double v) : kind(Real), number(v) {}
  // Goes through the text constructor because there is none for NULL; the empty text is then
  // ignored, since the Fixture looks at kind first.
  static Arg null() {
    Arg a("");
    a.kind = Null;
    return a;
  }
};

// 2000-01-01 12:00:00 as the statement's "now".
constexpr int64_t kFixedNow = 2451545LL * kMsPerDay;

// The clock callback of DateEnvironment: arg is the int64_t given next to it in the environment,
// read anew on each call.
int64_t fixedNow(void* arg) { return *static_cast<int64_t*>(arg); }

// Owns the arguments of one call and the environment they are read in. env points at this object's
// own now, and pointers at its own values, so a copy would still refer to the original; use it in
// place, as call does.
struct Fixture {
  int64_t now = kFixedNow;
  // The third member, the local time conversion, is null here. The LocalTime cases run with it
  // like this and get their offsets from TZ.
  DateEnvironment env{fixedNow, &now, nullptr, false};
  std::vector<Value> values;
  std::vector<Value*> pointers;

  // values gets its full size before the loop and never grows afterwards; a reallocation would
  // leave the addresses collected in pointers dangling.
  explicit Fixture(const std::vector<Arg>& args) : values(args.size()) {
    for (size_t i = 0; i < args.size(); ++i) {
      Value& v = values[i];
      v.init(nullptr);
      switch (args[i].kind) {
        case Arg::Text:
          v.setText(args[i].text.c_str(), -1, ENC_UTF8, VALUE_TRANSIENT);
          break;
        case Arg::Integer:
          v.setInt64(int64_t(args[i].number));
          break;
        case Arg::Real:
          v.setReal(args[i].number);
          break;
        // The Value stays as init left it, which is what makes it NULL.
        case Arg::Null:
          break;
      }
      pointers.push_back(&v);
    }
  }
  ~Fixture() {
    for (Value& v : values) v.releaseFull();
  }
};

// Runs one date function over its arguments: "NULL" for no result.
std::string call(const std::string& fn, const std::vector<Arg>& args,
                 DateEnvironment* override = nullptr) {
  // Has to live until the return: the format text below is read out of one of its Values.
  Fixture f(args);
  // A caller that passes its own environment can look at it afterwards, for instance at
  // localTimeFailed.
  DateEnvironment* env = override ? override : &f.env;
  DateTime d;
  char out[kDateBufferSize];
  if (fn == "strftime") {
    // The format is argument 0, so strftime needs at least one argument here; a case with an empty
    // list would read past the end of pointers.
    const char* format = f.pointers[0]->textValue(ENC_UTF8);
    if (!format) return "NULL";
    // Skips the format. With a format alone the count is 0 and the time is now, as in the case
    // {"%Y"} that gives 2000.
    if (!readDateArguments(env, int(args.size()) - 1, f.pointers.data() + 1, &d)) return "NULL";
    // The size has to include the terminating zero; a negative one means the format has a
    // conversion that is not known or is cut off, like "%Q" or "abc%".
    int64_t size = strftimeSize(format);
    if (size < 0) return "NULL";
    // The filler is not zero, so a terminator can only come from strftimeWrite. If it wrote none
    // within size bytes, strlen would run on to the string's own terminator and return size, and
    // the check below would fail.
    std::string buffer(size_t(size), '\x7f');
    strftimeWrite(&d, format, buffer.data());
    EXPECT_LT(std::strlen(buffer.c_str()), size_t(size)) << format;
    // Goes through c_str() so that the result ends at the terminator and leaves out the unused
    // filler behind it.
    return buffer.c_str();
  }
  if (!readDateArguments(env, int(args.size()), f.pointers.data(), &d)) return "NULL";
  if (fn == "date") {
    formatDate(&d, out);
  } else if (fn == "time") {
    formatTime(&d, out);
  } else if (fn == "datetime") {
    formatDateTime(&d, out);
  } else {
    // Every name not matched above ends up here, so a misspelt function name in a case prints a
    // Julian day. 17 significant digits tell any two doubles apart.
    formatInto(kDateBufferSize, out, "%.17g", julianDayOf(&d));
  }
  return out;
}

struct Case {
  std::string fn;
  std::vector<Arg> args;
  std::string expected;
};

// Failures are EXPECTs, so one run reports every wrong row. In the message a NULL argument shows
// as 0.000000, the same as the number 0.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string args;
    for (const Arg& a : c.args) {
      args += a.kind == Arg::Text ? "'" + a.text + "' " : std::to_string(a.number) + " ";
    }
    EXPECT_EQ(call(c.fn, c.args), c.expected) << c.fn << "(" << args << ")";
  }
}

TEST(DateTime, ReadsTextAndNumbers) {
  // Julian days begin at noon, hence 2451544.5 for midnight of 2000-01-01. A zone is subtracted to
  // get UTC: 10:00+02:00 becomes 08:00, and 10:00 -14:00 becomes 24:00, which is 00:00 of the next
  // day.
  runCases({
      {"julianday", {"2000-01-01"}, "2451544.5"},
      {"julianday", {"2000-01-01 12:00"}, "2451545"},
      {"julianday", {"2451545"}, "2451545"},  // a number in text
      {"datetime", {0}, "-4713-11-24 12:00:00"},
      {"datetime", {2451545.25}, "2000-01-01 18:00:00"},
      {"date", {"-0044-03-15"}, "-044-03-15"},  // "%04d" counts the sign
      {"datetime", {"2015-01-01T10:00Z"}, "2015-01-01 10:00:00"},
      {"datetime", {"2015-01-01 T T 10:00:30 "}, "2015-01-01 10:00:30"},
      {"datetime", {"2015-01-01 10:00+02:00"}, "2015-01-01 08:00:00"},
      {"datetime", {"2015-01-01 10:00 -14:00"}, "2015-01-02 00:00:00"},
      {"datetime", {"2015-01-01 10:00+15:00"}, "NULL"},  // zone hours only up to 14
      {"datetime", {"2015-01-01 10:00+02:00 x"}, "NULL"},
      {"date", {"2015-02-30"}, "2015-02-30"},  // printed as read
      {"date", {"2015-13-01"}, "NULL"},
      {"date", {"2015-1-01"}, "NULL"},
      {"date", {"2015-01-01x"}, "NULL"},
      {"time", {"12:30"}, "12:30:00"},
      {"time", {"12:30:45.123456"}, "12:30:45"},
      {"time", {"25:00"}, "NULL"},
      {"time", {"12:60"}, "NULL"},
      {"time", {"12:30:45."}, "NULL"},
      {"time", {"12:30:45.x"}, "NULL"},
      // A time with a zone means the same instant for every output.
      {"time", {"10:00+02:00"}, "08:00:00"},
      {"strftime", {"%H", "10:00+02:00"}, "08"},
      {"date", {"yesterday"}, "NULL"},
      {"date", {Arg::null()}, "NULL"},
      {"date", {""}, "NULL"},
      {"datetime", {"now"}, "2000-01-01 12:00:00"},
      {"datetime", {"NoW"}, "2000-01-01 12:00:00"},
      {"datetime", {}, "2000-01-01 12:00:00"},
      {"julianday", {1e300}, "NULL"},
      {"julianday", {"-1e300"}, "NULL"},
  });
}

// An hour of 24 is accepted. A time without modifiers is printed as it was
// read (as a date is), so it stays 24:00:00; once the time is recomputed
// from the instant it is midnight of the next day.
TEST(DateTime, HourTwentyFourIsPrintedAsRead) {
  // julianday needs no modifier to carry the day, because its result is the instant itself:
  // 2451544.5 plus 24 hours is 2451545.5.
  runCases({
      {"time", {"24:00"}, "24:00:00"},
      {"strftime", {"%H:%M", "24:00"}, "24:00"},
      {"time", {"24:00", "+0 seconds"}, "00:00:00"},
      {"datetime", {"2015-01-01 24:00", "+0 seconds"}, "2015-01-02 00:00:00"},
      {"julianday", {"2000-01-01 24:00"}, "2451545.5"},
  });
}

TEST(DateTime, FractionsOfSecondsAreKept) {
  DateTime d;
  ASSERT_TRUE(parseDateText("12:30:45.123456", &d));
  EXPECT_DOUBLE_EQ(d.second, 45.123456);
  // Far more digits than a double holds still read (and do not overflow).
  std::string many = "12:30:45." + std::string(400, '9');
  // Gathering 400 digits into one double before scaling would pass its limit of about 1.8e308 and
  // give infinity.
  ASSERT_TRUE(parseDateText(many.c_str(), &d));
  EXPECT_GT(d.second, 45.999);
  // 46.0 itself is allowed, as the nearest double to 45 followed by that many nines is 46.
  EXPECT_LE(d.second, 46.0);
  // Rounding to three places would print 60.000, a second that does not exist; the output stops at
  // 59.999.
  EXPECT_EQ(call("strftime", {"%f", "12:30:59.9999"}), "59.999");
  EXPECT_EQ(call("strftime", {"%f", "12:30:05.5"}), "05.500");
}

TEST(DateTime, ModifiersAndCarries) {
  // Months and years move the calendar fields first, and a day past the month's end then runs
  // over: 2015-01-31 plus a month is February 31, which is March 3. A fraction is added as days,
  // 30 to a month and 365 to a year: +1.5 months goes to 02-01 and 15 days on, to 02-16. "weekday
  // N" counts from Sunday as 0 and moves forward only, staying put on a match: 2015-05-14 is a
  // Thursday, so 4 keeps it and 3 goes six days on.
  runCases({
      {"datetime", {1092941466, "unixepoch"}, "2004-08-19 18:51:06"},
      {"datetime", {1092941466.5, "unixepoch"}, "2004-08-19 18:51:06"},
      {"datetime", {"2015-01-01", "unixepoch"}, "NULL"},
      {"datetime", {"1092941466", "unixepoch"}, "2004-08-19 18:51:06"},
      {"date", {"2015-01-31", "+1 month"}, "2015-03-03"},
      {"date", {"2015-01-31", "+1 month", "start of month"}, "2015-03-01"},
      {"date", {"2015-03-31", "-1 month"}, "2015-03-03"},
      {"date", {"2015-02-30", "+0 days"}, "2015-03-02"},
      {"date", {"2015-01-01", "+1.5 months"}, "2015-02-16"},
      {"date", {"2015-03-15", "-13 months"}, "2014-02-15"},
      {"date", {"2015-03-15", "-3 months"}, "2014-12-15"},
      {"date", {"2015-03-15", "+21 months"}, "2016-12-15"},
      {"date", {"2016-02-29", "+1 year"}, "2017-03-01"},
      {"date", {"2016-02-29", "+4 years"}, "2020-02-29"},
      {"date", {"2015-01-01", "+0.5 years"}, "2015-07-02"},
      {"date", {"2015-02-28", "+1 day"}, "2015-03-01"},
      {"date", {"2016-02-28", "+1 day"}, "2016-02-29"},
      {"date", {"1900-02-28", "+1 day"}, "1900-03-01"},
      {"date", {"2000-02-28", "+1 day"}, "2000-02-29"},
      {"date", {"9999-12-31", "+1 day"}, "10000-01-01"},
      {"datetime", {"2015-01-01 00:00", "+90 minutes"}, "2015-01-01 01:30:00"},
      {"datetime", {"2015-01-01 00:00", "-1.5 hours"}, "2014-12-31 22:30:00"},
      {"datetime", {"2015-01-01 00:00", "+1 DAYS"}, "2015-01-02 00:00:00"},
      {"datetime", {"2015-01-01 00:00", "  +1 day"}, "NULL"},
      {"datetime", {"2015-01-01 00:00", "+1day"}, "NULL"},
      {"datetime", {"2015-01-01 00:00", "+1 fortnight"}, "NULL"},
      {"datetime", {"2015-01-01 00:00", "+1 da"}, "NULL"},
      {"datetime", {"2015-01-01 00:00", "+30.5 seconds"}, "2015-01-01 00:00:30"},
      {"strftime", {"%f", "2015-01-01 00:00", "+30.5 seconds"}, "30.500"},
      {"datetime", {"2015-01-01 10:00", "+01:30"}, "2015-01-01 11:30:00"},
      {"datetime", {"2015-01-01 10:00", "-01:30"}, "2015-01-01 08:30:00"},
      {"datetime", {"2015-01-01 10:00", "00:00:30"}, "2015-01-01 10:00:30"},
      {"datetime", {"2015-01-01 10:00", "+1:30"}, "NULL"},
      {"datetime", {"2015-06-15 10:20:30", "start of day"}, "2015-06-15 00:00:00"},
      {"datetime", {"2015-06-15 10:20:30", "start of year"}, "2015-01-01 00:00:00"},
      {"datetime", {"2015-06-15 10:20:30", "START OF MONTH"}, "2015-06-01 00:00:00"},
      {"datetime", {"2015-06-15", "start of week"}, "NULL"},
      {"date", {"2015-05-14", "weekday 0"}, "2015-05-17"},
      {"date", {"2015-05-14", "weekday 4"}, "2015-05-14"},
      {"date", {"2015-05-14", "weekday 3"}, "2015-05-20"},
      {"date", {"2015-05-14", "weekday 7"}, "NULL"},
      {"date", {"2015-05-14", "weekday 1.5"}, "NULL"},
      {"date", {"2015-05-14", "weekday -1"}, "NULL"},
      {"date", {"2015-05-14", Arg::null()}, "NULL"},
      {"date", {"2015-05-14", "bogus"}, "NULL"},
      // Only the first 29 characters of a modifier count.
      {"date", {"2015-05-14", "+000000000000000000000001 day"}, "2015-05-15"},
      {"date", {"2015-05-14", "+0000000000000000000000001 day"}, "NULL"},
  });
}

// Arithmetic that leaves the representable range gives NULL, never
// undefined behaviour (the sanitizer build checks the conversions).
TEST(DateTime, OutOfRangeArithmeticIsNull) {
  // The failures come from different places: 1e999 is beyond any double, 2147483647 years plus
  // 2015 no longer fits 32 bits, and the pair of +90000000 years is fine in the first step and too
  // far only in the second. The row giving 90002015 shows that large years as such are accepted.
  runCases({
      {"date", {"2015-01-01", "+1e300 years"}, "NULL"},
      {"date", {"2015-01-01", "-1e300 months"}, "NULL"},
      {"date", {"2015-01-01", "+1e300 days"}, "NULL"},
      {"date", {"2015-01-01", "+1e999 days"}, "NULL"},
      {"date", {"2015-01-01", "+1e18 seconds"}, "NULL"},
      {"date", {"2015-01-01", "+2147483647 years"}, "NULL"},
      {"date", {"2015-01-01", "+90000000 years", "+90000000 years"}, "NULL"},
      {"date", {"2015-01-01", "+2000000000 months"}, "NULL"},
      {"datetime", {1e17, "unixepoch"}, "NULL"},
      {"date", {"2015-01-01", "+90000000 years"}, "90002015-01-01"},
      {"date", {"2015-01-01", "-100000000 years"}, "NULL"},
  });
}

TEST(DateTime, StrftimeConversions) {
  // %W counts weeks from the first Monday: 2015-01-01 is a Thursday and still in week 00, Monday
  // 01-05 opens week 01. %S cuts the fraction off, so 07.6 prints as 07, while %J keeps the time
  // of day as a fraction.
  runCases({
      {"strftime", {"%s", "2015-01-01"}, "1420070400"},
      {"strftime", {"%s", "1970-01-01"}, "0"},
      {"strftime", {"%j", "2015-12-31"}, "365"},
      {"strftime", {"%j", "2016-12-31 23:59"}, "366"},
      {"strftime", {"%j", "2015-01-01"}, "001"},
      {"strftime", {"%W", "2015-01-01"}, "00"},
      {"strftime", {"%W", "2015-01-05"}, "01"},
      {"strftime", {"%w", "2015-01-01"}, "4"},
      {"strftime", {"%w", "2015-05-17"}, "0"},
      {"strftime", {"%J", "2000-01-01 12:00"}, "2451545"},
      {"strftime", {"%Y-%m-%d %H:%M:%S", "2015-07-04 09:08:07.6"}, "2015-07-04 09:08:07"},
      {"strftime", {"100%% %d", "2015-07-04"}, "100% 04"},
      {"strftime", {"%Y", 0}, "-4713"},
      {"strftime", {"%Y", "9999-12-31", "+1 day"}, "10000"},
      {"strftime", {"%Y", "0005-01-01"}, "0005"},
      {"strftime", {"%Q", "2015-01-01"}, "NULL"},
      {"strftime", {"abc%", "2015-01-01"}, "NULL"},
      {"strftime", {"%Y", "bad"}, "NULL"},
      {"strftime", {"", "2015-01-01"}, ""},
      {"strftime", {"%Y"}, "2000"},  // only a format: now
  });
  // Twelve %J need more than the 100-byte stack buffer.
  std::string format, one = call("strftime", {"%J", "2015-01-01 01:02:03.456"});
  for (int i = 0; i < 12; ++i) format += "%J";
  // The format is only 24 characters long, but each %J prints 17 here, 204 in all, so the size has
  // to be reckoned from the output.
  EXPECT_GE(strftimeSize(format.c_str()), 100);
  std::string expected;
  for (int i = 0; i < 12; ++i) expected += one;
  EXPECT_EQ(call("strftime", {format.c_str(), "2015-01-01 01:02:03.456"}), expected);
  EXPECT_EQ(one, "2457023.543095556");
}

TEST(DateTime, NowIsReadFromTheEnvironment) {
  int64_t calls = 0;
  DateEnvironment env{[](void* a) -> int64_t {
                        ++*static_cast<int64_t*>(a);
                        return 0;  // a failed read
                      },
                      &calls, nullptr, false};
  // A clock value of 0 counts as a failed read, for an explicit "now" and for an empty argument
  // list alike.
  EXPECT_EQ(call("datetime", {"now"}, &env), "NULL");
  EXPECT_EQ(call("datetime", {}, &env), "NULL");
  EXPECT_EQ(calls, 2);
  // The flag is for local time conversion alone; a failing clock must not set it.
  EXPECT_FALSE(env.localTimeFailed);
}

class LocalTime : public ::testing::Test {
 protected:
  // Copies the old value before setting the new one, since the pointer from getenv may not survive
  // a change to the environment. hadTz_ keeps an unset TZ apart from an empty one.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    saved_ = old ? old : "";
    hadTz_ = old != nullptr;
    // New York time, in the form the platform's C runtime reads.
#ifdef _WIN32
    korvex::testing::setEnvironment("TZ", "EST5EDT");
#else
    korvex::testing::setEnvironment("TZ", "America/New_York");
#endif
  }
  void TearDown() override {
    korvex::testing::setEnvironment("TZ", hadTz_ ? saved_.c_str() : nullptr);
#ifdef _WIN32
    _tzset();
#else
    // The C runtime keeps the zone it last read, so restoring the variable is not enough: without
    // this, later tests in the process could still run on New York time.
    tzset();
#endif
  }
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(LocalTime, ConvertsBothWays) {
  // New York is 4 hours behind UTC in summer and 5 in winter. On 2015-03-08 summer time began at
  // 02:00 local time, so noon UTC is already 08:00 there.
  runCases({
      {"datetime", {"2015-07-01 12:00", "localtime"}, "2015-07-01 08:00:00"},
      {"datetime", {"2015-07-01 08:00", "utc"}, "2015-07-01 12:00:00"},
      {"datetime", {"2015-01-01 12:00", "localtime"}, "2015-01-01 07:00:00"},
      {"datetime", {"2015-01-01 07:00", "utc"}, "2015-01-01 12:00:00"},
      // Outside 1971-2037 the offset of 2000-01-01 (winter) applies.
      {"datetime", {"1960-07-01 12:00", "localtime"}, "1960-07-01 07:00:00"},
      {"datetime", {"2040-07-01 12:00", "localtime"}, "2040-07-01 07:00:00"},
      {"datetime", {"2015-07-01 12:00", "localtime", "utc"}, "2015-07-01 12:00:00"},
      {"datetime", {"2015-03-08 12:00", "localtime"}, "2015-03-08 08:00:00"},
  });
}

TEST(DateTime, LocalTimeFailureIsReported) {
  int64_t now = kFixedNow;
  // LocalTime has to be qualified: the plain name would find the test fixture above, and the
  // lambda would no longer fit the callback's type.
  DateEnvironment env{fixedNow, &now, [](int64_t, korvex::LocalTime*) { return false; }, false};
  EXPECT_EQ(call("datetime", {"2015-07-01", "localtime"}, &env), "NULL");
  EXPECT_TRUE(env.localTimeFailed);
  // Cleared by hand so that the next check shows the "utc" call setting the flag itself, not a
  // value left from "localtime".
  env.localTimeFailed = false;
  EXPECT_EQ(call("datetime", {"2015-07-01", "utc"}, &env), "NULL");
  EXPECT_TRUE(env.localTimeFailed);
  env.localTimeFailed = false;
  // A modifier that needs no zone works with the same failing conversion and leaves the flag
  // alone.
  EXPECT_EQ(call("datetime", {"2015-07-01", "+1 day"}, &env), "2015-07-02 00:00:00");
  EXPECT_FALSE(env.localTimeFailed);
}

}  // namespace
