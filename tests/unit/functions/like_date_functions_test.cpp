// like/glob and the date functions through their SQL entry points, and a
// hand-assembled program showing that "now" is read once per run.
#include <string>
#include <vector>

#include "functions/builtin_functions.h"
#include "functions/pattern_match.h"
#include "storage/vfs.h"
#include "tests/unit/functions/function_harness.h"
#include "tests/unit/vm/vm_fixture.h"

using namespace korvex;
using namespace korvex::ftest;

namespace {

// Rows go through call(), so each one passes the lookup by name and argument count before the
// function runs; an unsupported count would show up as "no such function".
class LikeAndDates : public FunctionTest {
 protected:
  void check(const std::vector<CallCase>& cases) {
    for (const CallCase& k : cases) {
      EXPECT_EQ(call(k.name, k.args), k.expected) << k.name << "(" << argsText(k.args) << ")";
    }
  }
};

TEST_F(LikeAndDates, LikeAndGlob) {
  // The pattern is the first argument and the tested string the second. A null in either place, or
  // as the escape, gives null, while integers are compared as text. The escape length is counted
  // in characters, so two-byte é is accepted while "ab" and the empty string are refused.
  check({
      {"like", {T("ABC"), T("abc")}, "int 1"},
      {"glob", {T("ABC"), T("abc")}, "int 0"},
      {"like", {T("a\\%c"), T("a%c"), T("\\")}, "int 1"},
      {"like", {T("a\\%c"), T("abc"), T("\\")}, "int 0"},
      {"like", {T("%\xC2\x80"), T("\xC4\x80")}, "int 0"},
      {"like", {T("a%"), T("x"), T("ab")}, "error 1 ESCAPE expression must be a single character"},
      {"like", {T("a%"), T("x"), T("")}, "error 1 ESCAPE expression must be a single character"},
      {"like", {T("a%"), T("a"), T("\xC3\xA9")}, "int 1"},  // one character, two bytes
      {"like", {N(), T("a")}, "null"},
      {"like", {T("a"), N()}, "null"},
      {"like", {T("a"), T("a"), N()}, "null"},
      {"like", {I(12), I(12)}, "int 1"},
      {"glob", {T("[a-c]*"), T("beta")}, "int 1"},
  });
  // The two lengths straddle the default limit: 50000 bytes still run, 50001 are refused for both
  // functions. Lowering the limit to 3 moves the same edge, so "abcd" fails and "abc" passes.
  std::string longest(50000, '%'), tooLong(50001, '%');
  EXPECT_EQ(call("like", {T(longest), T("x")}), "int 1");
  EXPECT_EQ(call("like", {T(tooLong), T("x")}), "error 1 LIKE or GLOB pattern too complex");
  EXPECT_EQ(call("glob", {T(tooLong), T("x")}), "error 1 LIKE or GLOB pattern too complex");
  setLimit(c, LIMIT_LIKE_PATTERN, 3);
  EXPECT_EQ(call("like", {T("abcd"), T("x")}), "error 1 LIKE or GLOB pattern too complex");
  EXPECT_EQ(call("like", {T("abc"), T("abc")}), "int 1");
}

TEST_F(LikeAndDates, CaseSensitiveRegistration) {
  ASSERT_EQ(registerLikeFunctions(c, true), KORVEX_OK);
  FunctionDef* like2 = find("like", 2);
  FunctionDef* like3 = find("like", 3);
  FunctionDef* glob = find("glob", 2);
  ASSERT_TRUE(like2 && like3 && glob);
  // Masking compares just the named bits, so other flags on the definition do not matter.
  EXPECT_EQ(like2->flags & (FUNC_LIKE | FUNC_CASE_SENSITIVE | FUNC_CONSTANT),
            FUNC_LIKE | FUNC_CASE_SENSITIVE | FUNC_CONSTANT);
  EXPECT_EQ(like3->flags & (FUNC_LIKE | FUNC_CASE_SENSITIVE), FUNC_LIKE | FUNC_CASE_SENSITIVE);
  EXPECT_EQ(glob->flags & (FUNC_LIKE | FUNC_CASE_SENSITIVE), FUNC_LIKE | FUNC_CASE_SENSITIVE);
  EXPECT_EQ(like2->userData, &kLikeCaseSensitiveDescription);
  EXPECT_EQ(call("like", {T("ABC"), T("abc")}), "int 0");
  EXPECT_EQ(call("like", {T("abc"), T("abc")}), "int 1");
  ASSERT_EQ(registerLikeFunctions(c, false), KORVEX_OK);
  like2 = find("like", 2);
  // The mask still includes the case bit though the expected value does not, which proves that
  // registering again with false cleared it.
  EXPECT_EQ(like2->flags & (FUNC_LIKE | FUNC_CASE_SENSITIVE), FUNC_LIKE);
  EXPECT_EQ(call("like", {T("ABC"), T("abc")}), "int 1");
}

TEST_F(LikeAndDates, DateFunctions) {
  // One month after 2015-01-31 is 31 February, which runs three days past a 28-day month to 3
  // March. Fractions of a second are cut off, not rounded. The integer 0 is a Julian day number,
  // and those days start at noon. Bad formats, bad dates and out-of-range modifiers give null
  // instead of an error.
  check({
      {"julianday", {T("2000-01-01")}, "real 2451544.5"},
      {"date", {T("2015-01-31"), T("+1 month")}, "text '2015-03-03'"},
      {"time", {T("12:30:45.5")}, "text '12:30:45'"},
      {"datetime", {I(0)}, "text '-4713-11-24 12:00:00'"},
      {"strftime", {T("%Y/%j"), T("2016-12-31")}, "text '2016/366'"},
      {"strftime", {N(), T("2016-12-31")}, "null"},
      {"strftime", {}, "null"},
      {"strftime", {T("%Q"), T("2016-12-31")}, "null"},
      {"date", {T("2015-13-01")}, "null"},
      {"date", {T("2015-01-01"), T("+1e300 years")}, "null"},
  });
  // The current-time forms read the clock: right shape, no error.
  EXPECT_EQ(call("current_date", {}).size(), std::string("text '2000-01-01'").size());
  // The value changes with the clock, so only the length of the described text can be compared.
  EXPECT_EQ(call("current_time", {}).size(), std::string("text '00:00:00'").size());
  EXPECT_EQ(call("current_timestamp", {}).size(),
            std::string("text '2000-01-01 00:00:00'").size());
  // Twelve %J need more than the stack buffer.
  std::string format, one = call("strftime", {T("%J"), T("2015-01-01 01:02:03.456")});
  for (int i = 0; i < 12; ++i) format += "%J";
  std::string expected = "text '";
  // Drops the six characters of "text '" and the closing quote, leaving the bare number to be
  // repeated twelve times.
  for (int i = 0; i < 12; ++i) expected += one.substr(6, one.size() - 7);
  EXPECT_EQ(call("strftime", {T(format), T("2015-01-01 01:02:03.456")}), expected + "'");
}

TEST_F(LikeAndDates, DateResultsMeetTheLengthLimit) {
  // The limit is held against the estimate, not the finished text: three copies of 2457023.5 would
  // take 27 bytes, well under 50, yet the call is refused.
  setLimit(c, LIMIT_LENGTH, 50);
  const std::string tooBig = "error 18 string or blob too big";
  check({
      {"strftime", {T("%J%J%J"), T("2015-01-01")}, tooBig},  // estimate 154
      {"strftime", {T("%J"), T("2015-01-01")}, "text '2457023.5'"},
  });
  setLimit(c, LIMIT_LENGTH, 5);
  // A date takes 10 bytes and a time 8, so both exceed a limit of 5.
  check({{"date", {R(2457023.5)}, tooBig}, {"time", {R(2457023.5)}, tooBig}});
}

// A clock that moves on by one second at every reading, so each read of
// the current time can be told apart.
int gClockReads = 0;
// The time is in milliseconds of the Julian day; 43200000 is the half day from noon to midnight.
// The counter goes up before it is used, so the first reading ends in :01 and the second in :02.
int countingClock(Vfs*, int64_t* now) {
  ++gClockReads;
  *now = 2457023LL * 86400000 + 43200000 + int64_t(gClockReads) * 1000;  // 2015-01-01 00:00:0N
  return KORVEX_OK;
}

TEST_F(LikeAndDates, NowIsReadOncePerRun) {
  Vfs* original = c->vfs;
  Vfs clock = *original;
  clock.version = 3;
  clock.xCurrentTimeInt64 = countingClock;
  c->vfs = &clock;
  gClockReads = 0;

  FunctionDef* datetime = find("datetime", 1);
  ASSERT_NE(datetime, nullptr);
  // Register 1 holds "now"; the two Function instructions both read it and write registers 2 and
  // 3, which ResultRow returns as one row of two columns.
  korvex::testing::Assembler a(c);
  a.op4(op::String8, 0, 1, 0, "now", P4Static);
  a.op4(op::Function, 0, 1, 2, datetime, P4Function, 1);
  a.op4(op::Function, 0, 1, 3, datetime, P4Function, 1);
  a.op(op::ResultRow, 2, 2);
  a.op(op::Halt);
  Statement* s = a.finish(3, 2, "now twice");
  ASSERT_NE(s, nullptr);
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(korvex::testing::collectRows(s),
            (Rows{{"2015-01-01 00:00:01", "2015-01-01 00:00:01"}}));
  EXPECT_EQ(gClockReads, 1);
  // Resetting starts a new run, which must read the clock afresh instead of keeping the first
  // run's time; hence :02 in both columns and a count of 2.
  EXPECT_EQ(resetStatement(s), KORVEX_OK);
  EXPECT_EQ(korvex::testing::collectRows(s),
            (Rows{{"2015-01-01 00:00:02", "2015-01-01 00:00:02"}}));
  EXPECT_EQ(gClockReads, 2);
  finalizeStatement(s);
  // clock lives on this stack frame, so the connection must stop pointing at it before TearDown
  // closes the connection.
  c->vfs = original;
}

}  // namespace
