// The scalar built-ins called as the machine calls them: value and type of
// each result, NULL rules, errors, the length limit and memory failures.
#include <string>
#include <vector>

#include "base/global_log.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/functions/function_harness.h"

using namespace korvex;
using namespace korvex::ftest;

namespace {

// Fixture for table-driven checks: a row holds a function name, its arguments and the text that
// call() should give back. That text starts with the kind of the result and then its value, as in
// "int 3" or "text 'x'", so a right value of the wrong type also fails. An error reads as its code
// and message, and an argument count that no function accepts reads as "no such function".
class ScalarFunctions : public FunctionTest {
 protected:
  // A mismatch is recorded without stopping, so one run reports all bad rows. The streamed text
  // rebuilds the call, since the rows of a table share one source line in a failure report.
  void check(const std::vector<CallCase>& cases) {
    for (const CallCase& k : cases) {
      EXPECT_EQ(call(k.name, k.args), k.expected) << k.name << "(" << argsText(k.args) << ")";
    }
  }
};

// Numbers are read through their text form here: hex(12) takes the characters '1' and '2' and
// gives 3132, and trim(121, '1') gives '2'. instr counts bytes only when both arguments are blobs,
// so 'z' after a two-byte é is at 3 for blobs, while the first 'l' of 'héllo' is at 3 counted in
// characters. replace scans left to right and does not look at its own output again: 'aaa' with
// 'aa' to 'b' gives 'ba', and 'ab' to 'abab' ends.
TEST_F(ScalarFunctions, Strings) {
  // Literals such as "\xC3\x80" "BC" are split on purpose: a hex escape takes in as many hex
  // digits as follow it, so an unsplit "\x80BC" would be one oversized escape. Text or blobs with
  // a zero byte are built with an explicit length, because a plain literal would stop at the zero.
  check({
      {"trim", {T("  x  ")}, "text 'x'"},
      {"trim", {T("xxaxx"), T("x")}, "text 'a'"},
      {"ltrim", {T(""), T("x")}, "text ''"},
      {"rtrim", {T("abc"), T("")}, "text 'abc'"},
      {"ltrim", {T(" a ")}, "text 'a '"},
      {"rtrim", {T(" a ")}, "text ' a'"},
      {"trim", {T("\xC3\xA9h\xC3\xA9"), T("\xC3\xA9")}, "text 'h'"},
      {"trim", {I(121), T("1")}, "text '2'"},
      {"trim", {N()}, "null"},
      {"trim", {T("x"), N()}, "null"},
      {"typeof", {I(1)}, "text 'integer'"},
      {"typeof", {R(1.5)}, "text 'real'"},
      {"typeof", {T("a")}, "text 'text'"},
      {"typeof", {B("a")}, "text 'blob'"},
      {"typeof", {Z(3)}, "text 'blob'"},
      {"typeof", {N()}, "text 'null'"},
      {"length", {B(std::string("\0\1", 2))}, "int 2"},
      {"length", {I(123)}, "int 3"},
      {"length", {R(1.5)}, "int 3"},
      {"length", {T("h\xC3\xA9llo")}, "int 5"},
      {"length", {T(std::string("ab\0cd", 5))}, "int 2"},  // characters to the first zero
      {"length", {Z(5)}, "int 5"},
      {"length", {N()}, "null"},
      {"instr", {T("abc"), T("")}, "int 1"},
      {"instr", {T("abc"), T("c")}, "int 3"},
      {"instr", {T("abc"), T("abcd")}, "int 0"},
      {"instr", {T("h\xC3\xA9llo"), T("l")}, "int 3"},  // characters, not bytes
      {"instr", {B("\x01\x02\x03"), B("\x03")}, "int 3"},
      {"instr", {B("\xC3\xA9z"), B("z")}, "int 3"},  // bytes for two blobs
      {"instr", {B("\x01\x02"), B("")}, "int 1"},
      {"instr", {I(123), I(2)}, "int 2"},
      {"instr", {N(), T("a")}, "null"},
      {"instr", {T("a"), N()}, "null"},
      {"unicode", {T("\xC3\xA9")}, "int 233"},
      {"unicode", {T("A")}, "int 65"},
      {"unicode", {T("")}, "null"},
      {"unicode", {N()}, "null"},
      {"char", {I(72), I(105)}, "text 'Hi'"},
      {"char", {}, "text ''"},
      {"char", {I(233)}, "text '\xC3\xA9'"},
      {"char", {I(0x1F600)}, "text '\xF0\x9F\x98\x80'"},
      {"char", {I(-1), I(0x110000)}, "text '\xEF\xBF\xBD\xEF\xBF\xBD'"},
      {"upper", {T("abc\xC3\xA9")}, "text 'ABC\xC3\xA9'"},  // ASCII only
      {"lower", {T("\xC3\x80" "BC")}, "text '\xC3\x80" "bc'"},
      {"upper", {I(12)}, "text '12'"},
      {"upper", {N()}, "null"},
      {"hex", {T("abc")}, "text '616263'"},
      {"hex", {B(std::string("\x00\xFF", 2))}, "text '00FF'"},
      {"hex", {I(12)}, "text '3132'"},
      {"hex", {Z(2)}, "text '0000'"},
      {"hex", {N()}, "null"},
      {"replace", {T("aXbXc"), T("X"), T("YY")}, "text 'aYYbYYc'"},
      {"replace", {T("abc"), T(""), T("x")}, "text 'abc'"},
      {"replace", {T("aaa"), T("aa"), T("b")}, "text 'ba'"},
      {"replace", {T("abc"), T("abcd"), T("x")}, "text 'abc'"},
      {"replace", {T("abc"), T("c"), T("")}, "text 'ab'"},
      {"replace", {T("abab"), T("ab"), T("abab")}, "text 'abababab'"},
      {"replace", {I(123), I(2), I(9)}, "text '193'"},
      {"replace", {T("abc"), T("b"), N()}, "null"},
      {"replace", {N(), T("b"), T("c")}, "null"},
      {"printf", {T("%d-%s"), I(5), T("x")}, "text '5-x'"},
      {"printf", {T("%.2f|%5s|%-3d|"), R(3.14159), T("ab"), I(7)}, "text '3.14|   ab|7  |'"},
      {"printf", {T("%q"), T("it's")}, "text 'it''s'"},
      {"printf", {T("%d %s")}, "text '0 '"},  // missing arguments
      {"printf", {}, "null"},
      {"printf", {N()}, "null"},
      {"quote", {R(1.0)}, "text '1.0'"},
      {"quote", {R(0.1)}, "text '0.1'"},
      {"quote", {R(-2.5)}, "text '-2.5'"},
      {"quote", {T("it's")}, "text ''it''s''"},
      {"quote", {B("\xAB")}, "text 'X'AB''"},
      {"quote", {B("")}, "text 'X'''"},
      {"quote", {Z(2)}, "text 'X'0000''"},
      {"quote", {N()}, "text 'NULL'"},
      {"quote", {I(-5)}, "int -5"},
      {"zeroblob", {I(3)}, "zeroblob 3"},
      {"zeroblob", {N()}, "null"},
  });
}

// substr over text and a blob with the same five units: every sign and
// zero case of the start and the count. Expected results are the unit
// positions (1-5) taken.
TEST_F(ScalarFunctions, SubstrMatrix) {
  // One string per character, so that position 2 yields both bytes of é. The blob below has one
  // byte per unit, which lets the same position list describe both results.
  const std::vector<std::string> text = {"h", "\xC3\xA9", "l", "l", "o"};
  const std::string blob = "\x01\x02\x03\x04\x05";
  // hasZ tells a call with two arguments from one with three; z is ignored when it is false.
  // positions lists the expected units as digits, so "23" means the second and third.
  struct Case {
    int64_t y;
    bool hasZ;
    int64_t z;
    std::string positions;
  };
  // A negative start counts from the end, so in five units -10 is position -4; with a count of 7
  // it covers -4 to 2, of which just 1 and 2 exist. Position 0 uses up one of the count: start 0
  // with count 2 gives unit 1 alone. A negative count takes the units before the start: -2 is
  // position 4, and count -2 gives 2 and 3. Were 4294967298 cut to 32 bits it would become 2 and
  // give "2345" instead of nothing.
  const Case cases[] = {
      {-10, false, 0, "12345"}, {-2, false, 0, "45"}, {0, false, 0, "12345"},
      {1, false, 0, "12345"},   {2, false, 0, "2345"}, {6, false, 0, ""},
      {-10, true, -2, ""},      {-2, true, -2, "23"},  {0, true, -2, ""},
      {1, true, -2, ""},        {2, true, -2, "1"},    {6, true, -2, "45"},
      {-10, true, 0, ""},       {-2, true, 0, ""},     {0, true, 0, ""},
      {1, true, 0, ""},         {2, true, 0, ""},      {6, true, 0, ""},
      {-10, true, 2, ""},       {-2, true, 2, "45"},   {0, true, 2, "1"},
      {1, true, 2, "12"},       {2, true, 2, "23"},    {6, true, 2, ""},
      {-10, true, 100, "12345"}, {-2, true, 100, "45"}, {0, true, 100, "12345"},
      {1, true, 100, "12345"},  {2, true, 100, "2345"}, {6, true, 100, ""},
      {-10, true, 7, "12"},     {3, true, -2, "12"},
      // Positions beyond 32 bits keep their meaning (never wrapped).
      {4294967298LL, false, 0, ""}, {-4294967298LL, true, 4294967300LL, "12345"},
      {-4294967298LL, true, 4294967295LL, "12"},
      {2, true, -9223372036854775807LL - 1, "1"},
  };
  for (const Case& k : cases) {
    std::string expectedText, expectedBlob;
    // The digit '1' maps to index 0. An empty position list leaves both expected strings empty,
    // which stands for an empty text or blob, not for null.
    for (char pos : k.positions) {
      expectedText += text[size_t(pos - '1')];
      expectedBlob += blob[size_t(pos - '1')];
    }
    std::vector<Arg> textArgs = {T("h\xC3\xA9llo"), I(k.y)};
    std::vector<Arg> blobArgs = {B(blob), I(k.y)};
    // The count is left out altogether when hasZ is false. A null in its place would be a
    // different case, with a null result.
    if (k.hasZ) {
      textArgs.push_back(I(k.z));
      blobArgs.push_back(I(k.z));
    }
    EXPECT_EQ(call("substr", textArgs), "text '" + expectedText + "'") << argsText(textArgs);
    EXPECT_EQ(call("substr", blobArgs), "blob X'" + hexOf(expectedBlob) + "'")
        << argsText(blobArgs);
  }
  // A null in any of the three places makes the result null. An integer is cut by its decimal
  // text, so two characters from position 2 of 12345 are '23', as text.
  check({
      {"substr", {N(), I(1)}, "null"},
      {"substr", {T("x"), N()}, "null"},
      {"substr", {T("x"), I(1), N()}, "null"},
      {"substr", {I(12345), I(2), I(2)}, "text '23'"},
  });
}

TEST_F(ScalarFunctions, NumbersAndComparisons) {
  check({
      {"min", {I(1), N(), I(2)}, "null"},
      {"min", {I(1), R(1.0)}, "real 1.0"},  // ties: the last for min
      {"max", {I(1), R(1.0)}, "int 1"},     // the first for max
      {"max", {T("a"), T("B")}, "text 'a'"},
      {"min", {T("b"), I(3), B("a")}, "int 3"},
      {"max", {T("b"), I(3), B("a")}, "blob X'61'"},
      {"min", {}, "no such function"},
      {"max", {}, "no such function"},
      {"coalesce", {I(1)}, "no such function"},
      {"nullif", {I(1), I(1)}, "null"},
      {"nullif", {I(1), I(2)}, "int 1"},
      {"nullif", {T("a"), T("A")}, "text 'a'"},
      {"abs", {I(-9223372036854775807LL - 1)}, "error 1 integer overflow"},
      {"abs", {I(-3)}, "int 3"},
      {"abs", {T("-2.5")}, "real 2.5"},
      {"abs", {R(-0.5)}, "real 0.5"},
      {"abs", {R(-0.0)}, "real 0.0"},
      {"abs", {N()}, "null"},
      {"round", {R(2.5)}, "real 3.0"},
      {"round", {R(-2.5)}, "real -3.0"},
      {"round", {R(-0.4)}, "real 0.0"},
      {"round", {R(-0.04), I(1)}, "real 0.0"},
      {"round", {R(1.2345), I(2)}, "real 1.23"},
      {"round", {R(1.5), I(40)}, "real 1.5"},
      {"round", {R(1.25), I(-3)}, "real 1.0"},
      {"round", {I(7)}, "real 7.0"},
      {"round", {T("2.5")}, "real 3.0"},
      {"round", {N()}, "null"},
      {"round", {R(1.5), N()}, "null"},
      {"randomblob", {N()}, "null"},
  });
}

// The compile option list has its valid indexes from 0 to 5; both 6 and -1 give null, not an
// error. A name may be given with or without the KORVEX_ prefix, but "enable_fts" does not match
// ENABLE_FTS3, since a digit follows where the name stops.
TEST_F(ScalarFunctions, EngineAndConnection) {
  // The three counters get different values, so a function that reads the wrong one cannot pass.
  c->lastInsertRowid = 42;
  c->changes = 3;
  c->totalChanges = 9;
  check({
      {"korvex_version", {}, "text '3.8.9'"},
      {"korvex_source_id", {}, "text '" + std::string(sourceId()) + "'"},
      {"korvex_compileoption_used", {T("KORVEX_ENABLE_RTREE")}, "int 1"},
      {"korvex_compileoption_used", {T("enable_fts")}, "int 0"},
      {"korvex_compileoption_used", {N()}, "null"},
      {"korvex_compileoption_get", {I(0)}, "text 'ENABLE_FTS3'"},
      {"korvex_compileoption_get", {I(5)}, "text 'THREADSAFE=1'"},
      {"korvex_compileoption_get", {I(6)}, "null"},
      {"korvex_compileoption_get", {I(-1)}, "null"},
      {"last_insert_rowid", {}, "int 42"},
      {"changes", {}, "int 3"},
      {"total_changes", {}, "int 9"},
      {"korvex_log", {I(1), T("message")}, "null"},
  });
}

TEST_F(ScalarFunctions, RandomValues) {
  // The results are unpredictable, so the loop tests properties of many draws, not values.
  for (int i = 0; i < 200; ++i) {
    std::string r = call("random", {});
    ASSERT_EQ(r.rfind("int ", 0), 0u) << r;
    // The lowest integer must not be drawn: abs(random()) would then fail with an overflow.
    EXPECT_NE(r, "int -9223372036854775808");
  }
  // The text is "blob X'" + two digits a byte + "'".
  EXPECT_EQ(call("randomblob", {I(0)}).size(), 8u + 2);
  // Zero and negative lengths are raised to one byte: eight fixed characters and two hex digits
  // make 10.
  EXPECT_EQ(call("randomblob", {I(-5)}).size(), 8u + 2);
  EXPECT_EQ(call("randomblob", {I(16)}).size(), 8u + 32);
  // Two draws of 16 random bytes are equal with a chance of one in 2^128, so equality means that
  // the generator repeats itself.
  EXPECT_NE(call("randomblob", {I(16)}), call("randomblob", {I(16)}));
}

// Results longer than LIMIT_LENGTH fail with "string or blob too big",
// checked before the result is built.
TEST_F(ScalarFunctions, LengthLimit) {
  setLimit(c, LIMIT_LENGTH, 50);
  const std::string tooBig = "error 18 string or blob too big";
  std::string fifty(50, 'a'), thirty(30, 'b');
  check({
      {"replace", {T("xx"), T("x"), T(thirty)}, tooBig},
      {"replace", {T("x"), T("x"), T(fifty)}, "text '" + fifty + "'"},
      {"printf", {T("%51s"), T("")}, tooBig},
      {"printf", {T("%1000000000d"), I(1)}, tooBig},
      {"printf", {T("%50s"), T("")}, "text '" + std::string(50, ' ') + "'"},
      // The result is checked against the limit, not the work space behind
      // it (15 bytes more): "1." and 48 zeros fit, 49 zeros do not.
      {"printf", {T("%.48f"), R(1.0)}, "text '1." + std::string(48, '0') + "'"},
      {"printf", {T("%.49f"), R(1.0)}, tooBig},
      {"zeroblob", {I(51)}, tooBig},
      {"zeroblob", {I(50)}, "zeroblob 50"},
      {"zeroblob", {I(-1)}, "zeroblob 0"},
      {"hex", {B(std::string(26, 'x'))}, tooBig},
      {"quote", {T(std::string(49, 'q'))}, tooBig},
      {"randomblob", {I(51)}, tooBig},
      {"char", {I(65), I(66), I(67), I(68), I(69), I(70), I(71), I(72), I(73), I(74), I(75),
                I(76), I(77)},
       "text 'ABCDEFGHIJKLM'"},
      {"substr", {T(fifty), I(1)}, "text '" + fifty + "'"},
  });
}

// Every allocation a call makes may fail: the result is then the
// out-of-memory error, never a crash or a wrong value.
TEST_F(ScalarFunctions, AllocationFailures) {
  // The expected value is kept with each call because a run that meets no fault must still give
  // the right answer.
  const std::vector<CallCase> cases = {
      {"replace", {T("aXbXcXd"), T("X"), T("YYYYYYYY")}, "text 'aYYYYYYYYbYYYYYYYYcYYYYYYYYd'"},
      {"upper", {T("abc")}, "text 'ABC'"},
      {"printf", {T("%s-%d"), T("abc"), I(9)}, "text 'abc-9'"},
      {"quote", {B("\x01")}, "text 'X'01''"},
      {"round", {R(1.25), I(1)}, "real 1.3"},
      {"char", {I(65)}, "text 'A'"},
      {"substr", {T("hello"), I(2), I(2)}, "text 'el'"},
  };
  for (const CallCase& k : cases) {
    // The first pass fails the first allocation, the next one the second, and so on. The loop ends
    // at the first n that the call no longer reaches; 20 is a cap for calls that allocate more.
    for (int n = 1; n < 20; ++n) {
      faultAt = n;
      std::string got = call(k.name, k.args);
      // Disarmed at once, so that the fault cannot hit the allocations made by the checks below.
      faultAt = 0;
      // The connection remembers the failure; left set, it would carry over into the next pass.
      c->mallocFailed = false;
      // No fault was hit, so the call makes fewer than n allocations and larger values of n would
      // test nothing new.
      if (!faultHit) {
        EXPECT_EQ(got, k.expected) << k.name;
        break;
      }
      // After a fault the right value is accepted too, since a call may get by without the memory
      // it was refused. The error text ends in a space because code 7 comes with an empty message.
      EXPECT_TRUE(got == k.expected || got == "error 7 ") << k.name << " fault " << n << ": " << got;
    }
  }
}

}  // namespace
