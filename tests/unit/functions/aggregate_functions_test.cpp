// The aggregates stepped row by row as AggStep does, then finalised.
#include <string>
#include <vector>

#include "tests/unit/functions/function_harness.h"

using namespace korvex;
using namespace korvex::ftest;

namespace {

using Rows = std::vector<std::vector<Arg>>;

// Puts each value in a row of its own, for aggregates called with one argument.
Rows column(std::vector<Arg> values) {
  Rows rows;
  for (Arg& a : values) rows.push_back({a});
  return rows;
}

class Aggregates : public FunctionTest {};

// With no rows, or only NULLs, sum gives null but total gives 0.0. NULL rows are left out of the
// divisor as well: avg of 1, NULL and 4 is 5 / 2 = 2.5. Integer overflow is remembered, so adding
// -1 after it does not rescue sum, even though the true total fits again; total works in reals and
// is not affected.
TEST_F(Aggregates, SumTotalAvgCount) {
  const int64_t kMax = 9223372036854775807LL;
  struct Case {
    std::string name;
    Rows rows;
    std::string expected;
  } const cases[] = {
      {"sum", {}, "null"},
      {"total", {}, "real 0.0"},
      {"avg", {}, "null"},
      {"count", {}, "int 0"},
      {"sum", column({I(1), I(2)}), "int 3"},
      {"sum", column({I(1), R(2.5)}), "real 3.5"},
      {"sum", column({I(1), T("2.5")}), "real 3.5"},  // text is read as a real
      {"sum", column({N(), I(4), N()}), "int 4"},
      {"sum", column({N(), N()}), "null"},
      {"total", column({N(), N()}), "real 0.0"},
      {"sum", column({I(kMax), I(1)}), "error 1 integer overflow"},
      {"sum", column({I(kMax), I(1), I(-1)}), "error 1 integer overflow"},
      // Once a real has been added the integer sum no longer matters.
      {"sum", column({R(0.5), I(kMax), I(kMax)}), "real 1.84467440737096e+19"},
      {"total", column({I(kMax), I(1)}), "real 9.22337203685478e+18"},
      {"avg", column({I(1), I(2)}), "real 1.5"},
      {"avg", column({I(1), N(), I(4)}), "real 2.5"},
      {"count", column({I(1), N(), T("")}), "int 2"},
  };
  for (const Case& k : cases) EXPECT_EQ(aggregate(k.name, k.rows), k.expected) << k.name;
  // These rows carry no argument that could be NULL, so all three are counted.
  EXPECT_EQ(aggregate("count", {{}, {}, {}}, 0), "int 3");  // count(*)
}

// min and max keep the extreme value with its type; a row that does not
// become the new extreme (NULL included, once a value is held) sets the
// skip flag, so bare columns come from the extreme row.
TEST_F(Aggregates, MinMaxSkipFlags) {
  std::vector<int> skips;
  EXPECT_EQ(aggregate("max", column({I(1), I(3), I(2)}), 1, &skips), "int 3");
  // 3 replaces 1, but 2 does not replace 3, so only the last row is flagged.
  EXPECT_EQ(skips, (std::vector<int>{0, 0, 1}));
  // Emptied so that the next comparison sees the flags of one run only.
  skips.clear();
  EXPECT_EQ(aggregate("min", column({I(1), I(3), I(2)}), 1, &skips), "int 1");
  EXPECT_EQ(skips, (std::vector<int>{0, 1, 1}));
  skips.clear();
  // Ties keep the first row for both.
  EXPECT_EQ(aggregate("max", column({I(2), R(2.0)}), 1, &skips), "int 2");
  EXPECT_EQ(skips, (std::vector<int>{0, 1}));
  skips.clear();
  EXPECT_EQ(aggregate("min", column({I(2), R(2.0)}), 1, &skips), "int 2");
  EXPECT_EQ(skips, (std::vector<int>{0, 1}));
  skips.clear();
  EXPECT_EQ(aggregate("max", column({N(), I(5), N()}), 1, &skips), "int 5");
  // The first NULL arrives while no value is held and is not flagged; the last one arrives after 5
  // and is.
  EXPECT_EQ(skips, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(aggregate("max", column({N(), N()})), "null");
  EXPECT_EQ(aggregate("min", {}), "null");
  // Numbers sort below text and blobs whatever their size, so 99 does not beat 'abd', and 1.5 is
  // the minimum of the mixed rows.
  EXPECT_EQ(aggregate("max", column({T("abc"), T("abd"), I(99)})), "text 'abd'");
  EXPECT_EQ(aggregate("min", column({T("abc"), B("a"), R(1.5)})), "real 1.5");
}

// A separator belongs to the row it precedes: "b" brings "+" and "c" brings an empty one, giving
// 'a+bc', and the "-" of the first row goes unused. A NULL separator adds nothing. Empty texts
// still count as values, so two of them give a lone comma, whereas NULL values are skipped along
// with their separators.
TEST_F(Aggregates, GroupConcatSeparators) {
  struct Case {
    Rows rows;
    int argc;
    std::string expected;
  } const cases[] = {
      {column({T("a"), N(), T("b")}), 1, "text 'a,b'"},
      {{{T("a"), N()}, {T("b"), N()}}, 2, "text 'ab'"},
      {{{T("a"), T("-")}, {T("b"), T("+")}, {T("c"), T("")}}, 2, "text 'a+bc'"},
      {{{N(), T("-")}, {T("x"), T("-")}}, 2, "text 'x'"},  // no separator before the first
      {column({T(""), T("")}), 1, "text ','"},
      {column({T("")}), 1, "text ''"},
      {column({N()}), 1, "null"},
      {{}, 1, "null"},
      {column({I(1), R(2.5)}), 1, "text '1,2.5'"},
  };
  for (const Case& k : cases) EXPECT_EQ(aggregate("group_concat", k.rows, k.argc), k.expected);
}

TEST_F(Aggregates, GroupConcatLimitAndMemory) {
  // 25 + 1 + 24 = 50 characters fill the limit exactly. The extra row would add a comma and one
  // character, making 52, and turns the result into an error.
  setLimit(c, LIMIT_LENGTH, 50);
  Rows rows = column({T(std::string(25, 'a')), T(std::string(24, 'b'))});
  EXPECT_EQ(aggregate("group_concat", rows), "text '" + std::string(25, 'a') + "," +
                                                std::string(24, 'b') + "'");
  rows.push_back({T("c")});
  EXPECT_EQ(aggregate("group_concat", rows), "error 18 string or blob too big");
}

// Fails the first allocation, then the second, and so on, until a run finishes without reaching
// the fault. The 300-character value makes the text outgrow small buffers, so that growing it can
// fail too.
TEST_F(Aggregates, AllocationFailures) {
  struct Case {
    std::string name;
    Rows rows;
    std::string expected;
  } const cases[] = {
      {"group_concat", column({T("abc"), T(std::string(300, 'd')), T("e")}),
       "text 'abc," + std::string(300, 'd') + ",e'"},
      {"max", column({T("x"), T("z"), T("y")}), "text 'z'"},
      {"sum", column({I(1), I(2)}), "int 3"},
  };
  for (const Case& k : cases) {
    for (int n = 1; n < 20; ++n) {
      faultAt = n;
      std::string got = aggregate(k.name, k.rows);
      faultAt = 0;
      // A failure flag left on the connection would carry over into the next run.
      c->mallocFailed = false;
      if (!faultHit) {
        EXPECT_EQ(got, k.expected) << k.name;
        break;
      }
      // A run that met the fault may still recover, but it must give either the full result or
      // error 7 with an empty message, not a shortened text.
      EXPECT_TRUE(got == k.expected || got == "error 7 ") << k.name << " fault " << n << ": " << got;
    }
  }
}

}  // namespace
