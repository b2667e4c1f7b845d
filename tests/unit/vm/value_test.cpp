/*
 * Exercises the Value cell through its whole life: storing numbers, text and blobs, converting and
 * comparing them, and releasing what they hold. Many of the tests are tables whose rows pair a
 * setter with the expected result, and a loop runs each row on a fresh Value. Results are judged
 * by flags, bytes and pointer identity, while memoryUsed() against a baseline shows that nothing
 * leaks. The callbacks handed to the code under test report through globals, so a test has to
 * reset those before it relies on them. Allocation faults are armed right before the call under
 * test and disarmed before the results are examined.
 */
#include "vm/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "core/collation_registry.h"
#include "core/function_registry.h"
#include "tests/support/fault_alloc.h"
#include "tests/unit/vm/vm_test_support.h"
#include "vm/function_context.h"

using namespace korvex;
using namespace korvex::vmtest;

namespace {

// Shared by several tests and not reset by any fixture, so a test sets it to 0 before it hands
// over countingDestructor.
int gDestructorCalls = 0;
// Frees nothing, so tests can pass bytes that still belong to a std::string.
void countingDestructor(void*) { gDestructorCalls++; }

// Widens ASCII only, by giving each character a zero high byte: "12" becomes the four bytes 31 00
// 32 00. No terminating pair is added, so callers pass a length or append the pair themselves.
std::string u16le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// The explicit length keeps embedded zeros, and VALUE_TRANSIENT makes the Value copy the bytes, so
// s may be a temporary. A failing ASSERT returns from this helper only; the calling test goes on.
void setUtf8(Value* v, const std::string& s) {
  ASSERT_EQ(v->setText(s.data(), int64_t(s.size()), ENC_UTF8, VALUE_TRANSIENT), KORVEX_OK);
}

// Encoding 0 is what makes setText() store a blob instead of text.
void setBlob(Value* v, const std::string& s) {
  ASSERT_EQ(v->setText(s.data(), int64_t(s.size()), 0, VALUE_TRANSIENT), KORVEX_OK);
}

// Reduces a comparison result to -1, 0 or 1, so that tests check the order and not the magnitude.
int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace

TEST(Value, NumberSettersAndDatatype) {
  ScopedValue v;
  v->setInt64(-7);
  EXPECT_EQ(v->flags, VAL_INT);
  EXPECT_EQ(v->datatypeOf(), DATATYPE_INTEGER);
  v->setReal(2.5);
  EXPECT_EQ(v->flags, VAL_REAL);
  EXPECT_EQ(v->datatypeOf(), DATATYPE_FLOAT);
  // NaN has no stored form as a real: setReal() turns it into NULL.
  v->setReal(std::nan(""));
  EXPECT_EQ(v->flags, VAL_NULL);
  EXPECT_EQ(v->datatypeOf(), DATATYPE_NULL);

  // The priority rule: NULL, then integer, real, text; anything else is a blob.
  struct {
    uint16_t flags;
    int datatype;
  } cases[] = {{VAL_NULL | VAL_TEXT, DATATYPE_NULL},  {VAL_INT | VAL_TEXT, DATATYPE_INTEGER},
               {VAL_REAL | VAL_TEXT, DATATYPE_FLOAT}, {VAL_TEXT | VAL_BLOB, DATATYPE_TEXT},
               {VAL_BLOB, DATATYPE_BLOB},             {0, DATATYPE_BLOB}};
  for (auto& c : cases) {
    Value probe;
    // The flags are written directly, so datatypeOf() is judged on the bits alone with no content
    // behind them. For example, VAL_INT with VAL_TEXT reports an integer, and no bits at all
    // reports a blob.
    probe.flags = c.flags;
    EXPECT_EQ(probe.datatypeOf(), c.datatype) << c.flags;
  }
}

// A zero blob keeps its length in u.zeroCount while n stays 0, and byteLength() adds the two: 0 +
// 5 = 5. Code that needs real bytes has to call expandZeros() first, which writes them and clears
// VAL_ZEROTAIL.
TEST(Value, ZeroBlobStaysUnmaterialisedUntilExpanded) {
  ScopedValue v;
  v->setZeroBlob(5);
  EXPECT_EQ(v->flags, VAL_BLOB | VAL_ZEROTAIL);
  EXPECT_EQ(v->n, 0);
  EXPECT_EQ(v->u.zeroCount, 5);
  EXPECT_EQ(v->byteLength(), 5);
  ASSERT_EQ(v->expandZeros(), KORVEX_OK);
  EXPECT_EQ(v->flags & VAL_ZEROTAIL, 0);
  EXPECT_EQ(bytesOf(*v), std::string(5, '\0'));
  // A negative count is clamped to 0, giving an empty blob.
  v->setZeroBlob(-3);
  EXPECT_EQ(v->u.zeroCount, 0);
}

TEST(Value, SetTextLengthsEncodingsAndByteOrderMarks) {
  struct Case {
    std::string bytes;  // includes any terminator the case relies on
    // Length in bytes, or -1 to measure up to the terminator: one zero byte for UTF-8, a zero pair
    // for UTF-16 and for blobs.
    int64_t n;
    uint8_t enc;
    std::string expected;
    // The encoding the Value ends up with, which can differ from enc. A mark FF FE under
    // ENC_UTF16BE yields 2, the same as ENC_UTF16LE text, and a blob passed with encoding 0
    // reports 1.
    uint8_t expectedEnc;
    // VAL_TERMINATED is expected where the length was measured or a mark was dropped. A counted
    // length without a mark promises no terminator, as with "hello" cut to 3 bytes.
    uint16_t expectedFlags;
  } cases[] = {
      {std::string("hello\0", 6), -1, ENC_UTF8, "hello", 1, VAL_TEXT | VAL_TERMINATED},
      {"hello", 3, ENC_UTF8, "hel", 1, VAL_TEXT},
      {std::string("h\0e\0\0\0", 6), -1, ENC_UTF16LE, std::string("h\0e\0", 4), 2,
       VAL_TEXT | VAL_TERMINATED},
      {std::string("h\0e\0", 4), 4, ENC_UTF16, std::string("h\0e\0", 4), 2, VAL_TEXT},
      // A blob measured up to its zero pair.
      {std::string("ab\0\0", 4), -1, 0, "ab", 1, VAL_BLOB | VAL_TERMINATED},
      // Byte-order marks decide the encoding and disappear.
      {std::string("\xFF\xFEh\0i\0", 6), 6, ENC_UTF16LE, std::string("h\0i\0", 4), 2,
       VAL_TEXT | VAL_TERMINATED},
      {std::string("\xFE\xFF\0h\0i", 6), 6, ENC_UTF16LE, std::string("\0h\0i", 4), 3,
       VAL_TEXT | VAL_TERMINATED},
      {std::string("\xFF\xFE\0h", 4), 4, ENC_UTF16BE, std::string("\0h", 2), 2,
       VAL_TEXT | VAL_TERMINATED},
      {"\xFF\xFE", 2, ENC_UTF16LE, "", 2, VAL_TEXT | VAL_TERMINATED},
      // Not in UTF-8, and not in a blob.
      {"\xFF\xFE" "ab", 4, ENC_UTF8, "\xFF\xFE" "ab", 1, VAL_TEXT},
      {"\xFF\xFE" "ab", 4, 0, "\xFF\xFE" "ab", 1, VAL_BLOB},
  };
  for (ValueDestructor ownership : {VALUE_TRANSIENT, VALUE_STATIC}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "case " << (&c - cases) << " static "
                                      << (ownership == VALUE_STATIC));
      // A separate copy of the row lets the test check that static text points straight at the
      // caller's memory, and that removing a mark leaves that memory unchanged.
      std::vector<char> input(c.bytes.begin(), c.bytes.end());
      ScopedValue v;
      ASSERT_EQ(v->setText(input.data(), c.n, c.enc, ownership), KORVEX_OK);
      EXPECT_EQ(bytesOf(*v), c.expected);
      EXPECT_EQ(v->enc, c.expectedEnc);
      EXPECT_EQ(v->flags & (VAL_TYPE_MASK | VAL_TERMINATED), c.expectedFlags);
      if (v->flags & VAL_TERMINATED) {
        EXPECT_EQ(v->z[v->n], 0);
        // One zero byte ends UTF-8 text, but UTF-16 text and blobs need two, because a blob may
        // later be read as UTF-16.
        if (v->enc != ENC_UTF8 || (v->flags & VAL_BLOB)) {
          EXPECT_EQ(v->z[v->n + 1], 0);
        }
      }
      // Each row has at least two bytes, so index 1 is in range.
      const auto b0 = uint8_t(c.bytes[0]), b1 = uint8_t(c.bytes[1]);
      // The same two bytes count as a mark only under a UTF-16 encoding; at the head of UTF-8 text
      // or a blob they are ordinary data.
      const bool markRemoved = c.enc != ENC_UTF8 && c.enc != 0 &&
                               ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF));
      if (ownership == VALUE_STATIC && !markRemoved) {
        EXPECT_EQ(v->z, input.data());
        EXPECT_TRUE(v->flags & VAL_STATIC);
      } else {
        EXPECT_EQ(v->z, v->ownBuffer);  // copied (or made writable to drop the mark)
        EXPECT_EQ(std::string(input.begin(), input.end()), c.bytes);
      }
    }
  }
  ScopedValue v;
  // A null pointer stores NULL and succeeds; the length of 3 is ignored.
  EXPECT_EQ(v->setText(nullptr, 3, ENC_UTF8, VALUE_TRANSIENT), KORVEX_OK);
  EXPECT_TRUE(v->isNull());
}

// With a limit of 10 bytes, the outcome of oversized text depends on ownership. Transient text is
// refused and the old content stays, while text that is handed over is stored although the call
// returns KORVEX_TOOBIG. Callers therefore can't read that code as "nothing changed".
TEST(Value, SetTextLengthLimit) {
  FakeConnection conn(10);
  const std::string eleven = "abcdefghijk";
  const std::string twenty = "abcdefghijklmnopqrst";
  const int64_t baseline = memoryUsed();
  {
    // Transient over the limit: 18 and the Value keeps what it had.
    ScopedValue v(conn.get());
    v->setInt64(42);
    EXPECT_EQ(v->setText(eleven.data(), 11, ENC_UTF8, VALUE_TRANSIENT), KORVEX_TOOBIG);
    EXPECT_EQ(v->flags, VAL_INT);
    EXPECT_EQ(v->u.i, 42);
    // Repeats the check with text as the old content, which a careless setText() could overwrite
    // while measuring or copying.
    setUtf8(&*v, "abc");
    EXPECT_EQ(v->setText(twenty.c_str(), -1, ENC_UTF8, VALUE_TRANSIENT), KORVEX_TOOBIG);
    EXPECT_EQ(bytesOf(*v), "abc");
    // Twenty characters make 40 bytes, and the zero pair gives the measuring a proper end. The
    // limit counts bytes, not characters.
    const std::string u16 = u16le(twenty) + std::string(2, '\0');
    EXPECT_EQ(v->setText(u16.data(), -1, ENC_UTF16LE, VALUE_TRANSIENT), KORVEX_TOOBIG);
    EXPECT_EQ(bytesOf(*v), "abc");
    // Exactly at the limit is fine.
    EXPECT_EQ(v->setText(twenty.data(), 10, ENC_UTF8, VALUE_TRANSIENT), KORVEX_OK);
  }
  {
    // Non-transient over the limit: stored, and still too big.
    ScopedValue v(conn.get());
    EXPECT_EQ(v->setText(eleven.data(), 11, ENC_UTF8, VALUE_STATIC), KORVEX_TOOBIG);
    EXPECT_EQ(v->n, 11);
    EXPECT_TRUE(v->flags & VAL_STATIC);
    // Measured text stops one past the limit.
    EXPECT_EQ(v->setText(twenty.c_str(), -1, ENC_UTF8, VALUE_STATIC), KORVEX_TOOBIG);
    EXPECT_EQ(v->n, 11);
    // The Value takes over this buffer in spite of the error, so the test must not free it. The
    // memory check after the scope shows that the Value did.
    auto* owned = static_cast<char*>(memAlloc(11));
    std::memcpy(owned, eleven.data(), 11);
    EXPECT_EQ(v->setText(owned, 11, ENC_UTF8, VALUE_DYNAMIC), KORVEX_TOOBIG);
    EXPECT_EQ(v->z, owned);
    EXPECT_EQ(v->ownBuffer, owned);
    gDestructorCalls = 0;
    EXPECT_EQ(v->setText(eleven.data(), 11, ENC_UTF8, countingDestructor), KORVEX_TOOBIG);
    // The Value still holds the string, so its destructor must wait; it runs when the scope ends,
    // which the check below counts.
    EXPECT_EQ(gDestructorCalls, 0);
  }
  EXPECT_EQ(gDestructorCalls, 1);
  EXPECT_EQ(memoryUsed(), baseline);  // the adopted buffer was freed
  {
    // A length no Value can represent: the handed-over bytes are released
    // at once and the Value is NULL.
    ScopedValue v;
    gDestructorCalls = 0;
    // 2^31 is one more than a 32-bit signed length can hold. The call must refuse before reading,
    // since only 11 bytes exist, and has to run the destructor itself because the Value keeps no
    // pointer to release later.
    EXPECT_EQ(v->setText(eleven.data(), int64_t(1) << 31, ENC_UTF8, countingDestructor),
              KORVEX_TOOBIG);
    EXPECT_EQ(gDestructorCalls, 1);
    EXPECT_TRUE(v->isNull());
  }
}

// The destructor must run once for each string handed over, whether the Value is overwritten or
// goes out of scope. Here setInt64() triggers it, and the end of the scope must not trigger it
// again.
TEST(Value, CallbackOwnershipReleasesExactlyOnce) {
  std::string text = "callback";
  gDestructorCalls = 0;
  {
    ScopedValue v;
    ASSERT_EQ(v->setText(text.data(), 8, ENC_UTF8, countingDestructor), KORVEX_OK);
    EXPECT_TRUE(v->flags & VAL_CALLBACK_FREE);
    ScopedValue copy;
    ASSERT_EQ(copy->copyFrom(*v), KORVEX_OK);
    // The copy has its own bytes. If it inherited VAL_CALLBACK_FREE, both Values would call the
    // destructor for the same string.
    EXPECT_FALSE(copy->flags & VAL_CALLBACK_FREE);
    EXPECT_EQ(bytesOf(*copy), "callback");
    v->setInt64(1);  // a new value releases the old string
    EXPECT_EQ(gDestructorCalls, 1);
  }
  EXPECT_EQ(gDestructorCalls, 1);
}

// Covers three ways to pass content on. borrowCopy() shares the source's pointer, so the source
// must outlive the borrower unchanged; copyFrom() duplicates the bytes unless they are static;
// moveFrom() hands over the buffer itself.
TEST(Value, CopiesBorrowCopyAndMove) {
  const int64_t baseline = memoryUsed();
  {
    ScopedValue src;
    setUtf8(&*src, "owned text");
    ScopedValue borrowed;
    ASSERT_EQ(borrowed->borrowCopy(*src, VAL_BORROWED), KORVEX_OK);
    EXPECT_EQ(borrowed->z, src->z);
    EXPECT_EQ(borrowed->flags & VAL_OWNERSHIP_MASK, VAL_BORROWED);
    EXPECT_EQ(borrowed->ownBuffer, nullptr);

    static const char kStatic[] = "static";
    ScopedValue st;
    st->setText(kStatic, 6, ENC_UTF8, VALUE_STATIC);
    ASSERT_EQ(borrowed->borrowCopy(*st, VAL_BORROWED), KORVEX_OK);
    // Static bytes stay marked static even though VAL_BORROWED was asked for, since their lifetime
    // does not hang on the source Value.
    EXPECT_EQ(borrowed->flags & VAL_OWNERSHIP_MASK, VAL_STATIC);

    ScopedValue copy;
    ASSERT_EQ(copy->copyFrom(*src), KORVEX_OK);
    EXPECT_EQ(copy->z, copy->ownBuffer);
    EXPECT_TRUE(copy->flags & VAL_TERMINATED);
    // By now the borrower points at st, so changing src pulls no bytes from under it. The deep
    // copy must not notice the change either.
    setUtf8(&*src, "changed");
    EXPECT_EQ(bytesOf(*copy), "owned text");
    // A second copy goes into the buffer the copy already owns.
    char* own = copy->ownBuffer;
    ASSERT_EQ(copy->copyFrom(*src), KORVEX_OK);
    EXPECT_EQ(copy->z, own);
    EXPECT_EQ(bytesOf(*copy), "changed");
    EXPECT_EQ(copy->z[copy->n], 0);
    EXPECT_EQ(copy->flags & VAL_OWNERSHIP_MASK, 0);
    EXPECT_TRUE(copy->flags & VAL_TERMINATED);
    ASSERT_EQ(copy->copyFrom(*st), KORVEX_OK);
    EXPECT_EQ(copy->z, kStatic);  // a static source needs no copy

    ScopedValue zeros;
    zeros->setZeroBlob(3);
    ASSERT_EQ(copy->copyFrom(*zeros), KORVEX_OK);
    EXPECT_EQ(bytesOf(*copy), std::string(3, '\0'));

    ScopedValue moved;
    // Gives the target a value of its own, so the move has to replace something.
    moved->setInt64(5);
    // Saved before the move, because src gives up the pointer. Finding the same address in the
    // target shows that no bytes were copied.
    char* buffer = src->ownBuffer;
    moved->moveFrom(*src);
    EXPECT_EQ(bytesOf(*moved), "changed");
    EXPECT_EQ(moved->ownBuffer, buffer);
    // The source ends as NULL with no buffer, which leaves one owner and one free.
    EXPECT_EQ(src->flags, VAL_NULL);
    EXPECT_EQ(src->ownBuffer, nullptr);
    EXPECT_EQ(src->ownBufferSize, 0);
  }
  EXPECT_EQ(memoryUsed(), baseline);
}

// Rowid sets, frames and accumulators are tied to the register that holds them, so neither kind of
// copy may duplicate them. The source is flagged by hand, with no real resource behind it.
TEST(Value, CopiesRefuseRegisterOnlyResources) {
  FunctionDef def{};
  for (uint16_t kind : {VAL_ROWIDSET, VAL_FRAME, VAL_ACCUMULATOR}) {
    Value src;
    src.flags = kind;
    src.u.def = &def;
    ScopedValue target;
    setUtf8(&*target, "before");
    EXPECT_EQ(target->borrowCopy(src, VAL_BORROWED), KORVEX_INTERNAL) << kind;
    // A refused copy does not keep the old content: "before" is gone and the target is NULL.
    EXPECT_EQ(target->flags, VAL_NULL);
    EXPECT_EQ(target->copyFrom(src), KORVEX_INTERNAL) << kind;
    EXPECT_EQ(target->flags, VAL_NULL);
  }
}

// The second argument of reserve() says whether the present content must survive. With true, the
// content ends up at the start of the owned buffer, wherever it was before.
TEST(Value, ReserveGrowthAndContent) {
  const int64_t baseline = memoryUsed();
  {
    ScopedValue v;
    ASSERT_EQ(v->reserve(1, false), KORVEX_OK);
    // Small requests are rounded up to at least 32 bytes. The recorded size has to match what the
    // allocator reports, so that later requests such as the 20 below can use the slack.
    EXPECT_GE(v->ownBufferSize, 32);
    EXPECT_EQ(v->ownBufferSize, memSize(v->ownBuffer));
    char* first = v->ownBuffer;
    ASSERT_EQ(v->reserve(20, false), KORVEX_OK);
    EXPECT_EQ(v->ownBuffer, first);  // large enough: kept

    setUtf8(&*v, "hello");
    ASSERT_EQ(v->reserve(1000, true), KORVEX_OK);
    EXPECT_GE(v->ownBufferSize, 1000);
    EXPECT_EQ(bytesOf(*v), "hello");

    // Content that starts inside the owned buffer survives a move to a
    // larger one.
    std::memcpy(v->ownBuffer, "xxxworld", 8);
    // z and n now select the last five of the eight bytes. reserve() has to copy from z and not
    // from the start of the buffer, which would give "xxxwo" instead of "world".
    v->z = v->ownBuffer + 3;
    v->n = 5;
    ASSERT_EQ(v->reserve(5000, true), KORVEX_OK);
    EXPECT_EQ(v->z, v->ownBuffer);
    EXPECT_EQ(bytesOf(*v), "world");

    // A callback string is handed to its destructor once copied.
    std::string text = "cb";
    gDestructorCalls = 0;
    v->setText(text.data(), 2, ENC_UTF8, countingDestructor);
    // The bytes live in text, outside the Value, so keeping them means copying them into the owned
    // buffer. The destructor may run only after that copy, and the callback flag must go with it,
    // or the string would be released twice.
    ASSERT_EQ(v->reserve(10, true), KORVEX_OK);
    EXPECT_EQ(gDestructorCalls, 1);
    EXPECT_EQ(bytesOf(*v), "cb");
    EXPECT_EQ(v->flags & VAL_OWNERSHIP_MASK, 0);
  }
  EXPECT_EQ(memoryUsed(), baseline);
}

// When a larger buffer can't be had, reserve() gives up the old content too, even with keep set.
// The Value ends as NULL with no buffer, and the connection's mallocFailed is raised.
TEST(Value, ReserveFailureLeavesNull) {
  FakeConnection conn;
  const int64_t baseline = memoryUsed();
  for (bool keep : {false, true}) {
    ScopedValue v(conn.get());
    setUtf8(&*v, "content");
    // Cleared in each round; otherwise the second would pass on the flag left by the first.
    conn.c.mallocFailed = false;
    korvex::testing::armAllocationFault(1, false);
    // The request is far larger than the buffer for "content", so it can't be met without the
    // allocation that fails.
    EXPECT_EQ(v->reserve(100000, keep), KORVEX_NOMEM);
    korvex::testing::disarmAllocationFault();
    EXPECT_EQ(v->flags, VAL_NULL);
    EXPECT_EQ(v->z, nullptr);
    EXPECT_EQ(v->ownBufferSize, 0);
    EXPECT_TRUE(conn.c.mallocFailed);
  }
  EXPECT_EQ(memoryUsed(), baseline);
}

TEST(Value, IntegerAndRealReadings) {
  // Integer readings cut towards zero (-2.9 gives -2) and clamp at the ends of the range, so 2^63,
  // one above INT64_MAX, gives INT64_MAX. Text is read up to the first character that doesn't fit:
  // "12abc" gives 12 and "abc" gives 0. The integer reading of "1.5e3" stops at the point and
  // gives 1, while the real reading takes in the exponent and gives 1500.
  struct Case {
    std::function<void(Value*)> set;
    int64_t integer;
    double real;
  } cases[] = {
      {[](Value* v) { v->setReal(1e300); }, INT64_MAX, 1e300},
      {[](Value* v) { v->setReal(-1e300); }, INT64_MIN, -1e300},
      {[](Value* v) { v->setReal(2.9); }, 2, 2.9},
      {[](Value* v) { v->setReal(-2.9); }, -2, -2.9},
      {[](Value* v) { v->setReal(9223372036854775808.0); }, INT64_MAX, 9223372036854775808.0},
      {[](Value* v) { v->setInt64(-5); }, -5, -5.0},
      {[](Value* v) { setUtf8(v, "12abc"); }, 12, 12.0},
      {[](Value* v) { setUtf8(v, "abc"); }, 0, 0.0},
      {[](Value* v) { setUtf8(v, "1.5e3"); }, 1, 1500.0},
      {[](Value* v) { setUtf8(v, "9223372036854775808"); }, INT64_MAX, 9223372036854775808.0},
      {[](Value* v) { setBlob(v, "42"); }, 42, 42.0},
      {[](Value* v) {
         const std::string s = u16le("77");
         v->setText(s.data(), 4, ENC_UTF16LE, VALUE_TRANSIENT);
       },
       77, 77.0},
      {[](Value* v) { v->setNull(); }, 0, 0.0},
      {[](Value* v) { v->setZeroBlob(4); }, 0, 0.0},
  };
  for (const Case& c : cases) {
    ScopedValue v;
    c.set(&*v);
    // Both readings are taken from the same Value, so the first must not disturb what the second
    // sees. The printed difference is the row's index.
    EXPECT_EQ(v->intValue(), c.integer) << (&c - cases);
    EXPECT_DOUBLE_EQ(v->realValue(), c.real) << (&c - cases);
  }
}

TEST(Value, NumberToText) {
  // Reals keep a decimal point even when whole, so 1.0 can't be mistaken for the integer 1. They
  // are printed with 15 significant digits, which is why 123456789012345678.0 ends in ...346e+17.
  struct Case {
    std::function<void(Value*)> set;
    const char* text;
  } cases[] = {
      {[](Value* v) { v->setInt64(0); }, "0"},
      {[](Value* v) { v->setInt64(-1); }, "-1"},
      {[](Value* v) { v->setInt64(INT64_MIN); }, "-9223372036854775808"},
      {[](Value* v) { v->setInt64(INT64_MAX); }, "9223372036854775807"},
      {[](Value* v) { v->setReal(1.0); }, "1.0"},
      {[](Value* v) { v->setReal(0.1); }, "0.1"},
      {[](Value* v) { v->setReal(-0.5); }, "-0.5"},
      {[](Value* v) { v->setReal(1e20); }, "1.0e+20"},
      {[](Value* v) { v->setReal(123456789012345678.0); }, "1.23456789012346e+17"},
  };
  for (const Case& c : cases) {
    ScopedValue v;
    c.set(&*v);
    const uint16_t number = v->flags;
    // With false, the number stays valid next to its text, so both type bits are set.
    ASSERT_EQ(v->numberToText(ENC_UTF8, false), KORVEX_OK);
    EXPECT_EQ(bytesOf(*v), c.text);
    EXPECT_EQ(v->flags & VAL_TYPE_MASK, number | VAL_TEXT);  // dual value
    EXPECT_EQ(v->z[v->n], 0);
    // Set again because the Value now carries text as well; the second conversion should start
    // from a bare number.
    c.set(&*v);
    // With true, the number is dropped and only the text remains.
    ASSERT_EQ(v->numberToText(ENC_UTF16BE, true), KORVEX_OK);
    EXPECT_EQ(v->flags & VAL_TYPE_MASK, VAL_TEXT);
    EXPECT_EQ(v->enc, ENC_UTF16BE);
    // Two bytes for each ASCII character: "1.0" takes 6. n does not count the terminator.
    EXPECT_EQ(v->n, int(2 * strlen(c.text)));
  }
}

// textValue() converts the Value in place and returns its bytes with a terminator, so the encoding
// and length of the Value may change. A number keeps its type, and a blob gains the text bit
// without its bytes being altered.
TEST(Value, TextValueConversions) {
  ScopedValue v;
  v->setInt64(12);
  const char* z = v->textValue(ENC_UTF16LE);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::string(z, 4), u16le("12"));
  EXPECT_EQ(v->datatypeOf(), DATATYPE_INTEGER);  // the number stays

  setBlob(&*v, "abc");
  z = v->textValue(ENC_UTF8);
  ASSERT_NE(z, nullptr);
  EXPECT_STREQ(z, "abc");
  EXPECT_TRUE(v->flags & VAL_TEXT);

  setUtf8(&*v, "h\xC3\xA9");
  z = v->textValue(ENC_UTF16BE);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::string(z, size_t(v->n)), std::string("\0h\0\xE9", 4));
  // The two-byte terminator that follows the four bytes of text.
  EXPECT_EQ(z[4] | z[5], 0);

  v->setZeroBlob(2);
  z = v->textValue(ENC_UTF8);
  ASSERT_NE(z, nullptr);
  // Reading as text writes the zeros out, so n grows from 0 to 2.
  EXPECT_EQ(v->n, 2);

  v->setNull();
  // A null pointer, and not an empty string, is the answer for a NULL Value.
  EXPECT_EQ(v->textValue(ENC_UTF8), nullptr);
}

TEST(Value, AlignedUtf16RequestNeverGetsAnOddAddress) {
  alignas(8) char storage[16] = {};
  // storage is aligned to 8, so one byte further is certain to be odd.
  char* odd = storage + 1;
  // Two characters and the zero pair that the measured length below relies on.
  std::memcpy(odd, "h\0i\0\0\0", 6);
  ScopedValue v;
  ASSERT_EQ(v->setText(odd, -1, ENC_UTF16LE, VALUE_STATIC), KORVEX_OK);
  // The text already has the wanted encoding and a terminator, so alignment is the only thing left
  // that can force a copy.
  ASSERT_EQ(v->flags & (VAL_TEXT | VAL_TERMINATED), VAL_TEXT | VAL_TERMINATED);
  EXPECT_EQ(v->textValue(ENC_UTF16LE), odd);  // no alignment asked: as it is
  const char* aligned = v->textValue(ENC_UTF16LE | ENC_UTF16_ALIGNED);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) & 1, 0u);
  EXPECT_EQ(std::string(aligned, 4), u16le("hi"));
}

// Affinity converts only where nothing is lost. In these rows 'A' changes nothing, 'B' replaces a
// number by its text, and 'C', 'D' and 'E' add a number to text that reads fully as one, so "3.0"
// becomes 3 and keeps "3.0". Blobs and "abc" stay as they are. Text for -2^63 becomes an integer,
// yet the real -2^63 stays real.
TEST(Value, CoerceToAffinity) {
  struct Case {
    std::function<void(Value*)> set;
    char affinity;
    uint16_t types;  // expected type bits
    int64_t integer; // checked when VAL_INT
    double real;     // checked when VAL_REAL
    const char* text;  // checked when VAL_TEXT
  } cases[] = {
      {[](Value* v) { setUtf8(v, "3.0"); }, 'C', VAL_INT | VAL_TEXT, 3, 0, "3.0"},
      {[](Value* v) { setUtf8(v, "3.0"); }, 'D', VAL_INT | VAL_TEXT, 3, 0, "3.0"},
      {[](Value* v) { setUtf8(v, "3.0"); }, 'E', VAL_INT | VAL_TEXT, 3, 0, "3.0"},
      {[](Value* v) { setUtf8(v, "3.5"); }, 'C', VAL_REAL | VAL_TEXT, 0, 3.5, "3.5"},
      {[](Value* v) { setUtf8(v, "17"); }, 'C', VAL_INT | VAL_TEXT, 17, 0, "17"},
      {[](Value* v) { setUtf8(v, "-9223372036854775808"); }, 'C', VAL_INT | VAL_TEXT, INT64_MIN, 0,
       "-9223372036854775808"},
      {[](Value* v) { setUtf8(v, "9223372036854775808"); }, 'C', VAL_REAL | VAL_TEXT, 0,
       9223372036854775808.0, "9223372036854775808"},
      {[](Value* v) { setUtf8(v, "abc"); }, 'C', VAL_TEXT, 0, 0, "abc"},
      {[](Value* v) { setBlob(v, "3"); }, 'C', VAL_BLOB, 0, 0, nullptr},
      {[](Value* v) { v->setReal(2.0); }, 'C', VAL_INT, 2, 0, nullptr},
      {[](Value* v) { v->setReal(2.5); }, 'E', VAL_REAL, 0, 2.5, nullptr},
      {[](Value* v) { v->setReal(-9223372036854775808.0); }, 'C', VAL_REAL, 0,
       -9223372036854775808.0, nullptr},
      {[](Value* v) { v->setInt64(5); }, 'B', VAL_TEXT, 0, 0, "5"},
      {[](Value* v) { v->setReal(0.5); }, 'B', VAL_TEXT, 0, 0, "0.5"},
      {[](Value* v) { setUtf8(v, "7"); }, 'B', VAL_TEXT, 0, 0, "7"},
      {[](Value* v) { v->setInt64(5); }, 'A', VAL_INT, 5, 0, nullptr},
      {[](Value* v) { setUtf8(v, "5"); }, 'A', VAL_TEXT, 0, 0, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    ScopedValue v;
    c.set(&*v);
    ASSERT_EQ(v->coerceToAffinity(c.affinity, ENC_UTF8), KORVEX_OK);
    EXPECT_EQ(v->flags & VAL_TYPE_MASK, c.types);
    if (c.types & VAL_INT) {
      EXPECT_EQ(v->u.i, c.integer);
    }
    if (c.types & VAL_REAL) {
      EXPECT_EQ(v->u.r, c.real);
    }
    // Rows with a null text expect no text bit, so the bytes are never compared with a null
    // pointer.
    if (c.types & VAL_TEXT) {
      EXPECT_EQ(bytesOf(*v), c.text);
    }
  }
}

// Unlike affinity, a cast forces the type and leaves a single type bit: "abc" becomes 0 and
// "12.7xyz" becomes 12. 'C' chooses between integer and real, so "1e3" gives 1000 but "3.5" stays
// real, while 'D' insists on an integer and clamps 1e300 to INT64_MAX. Under 'A' a number goes
// through its text, so 12 becomes the bytes "12". NULL stays NULL.
TEST(Value, CastToEachType) {
  struct Case {
    std::function<void(Value*)> set;
    char affinity;
    uint16_t types;
    int64_t integer;
    double real;
    std::string bytes;  // checked for text and blob results
  } cases[] = {
      {[](Value* v) { setUtf8(v, "abc"); }, 'C', VAL_INT, 0, 0, ""},
      {[](Value* v) { setUtf8(v, "1e3"); }, 'C', VAL_INT, 1000, 0, ""},
      {[](Value* v) { setUtf8(v, "3.5"); }, 'C', VAL_REAL, 0, 3.5, ""},
      {[](Value* v) { setUtf8(v, "9223372036854775808"); }, 'C', VAL_REAL, 0,
       9223372036854775808.0, ""},
      {[](Value* v) { setBlob(v, "12"); }, 'C', VAL_INT, 12, 0, ""},
      {[](Value* v) { v->setReal(1e300); }, 'D', VAL_INT, INT64_MAX, 0, ""},
      {[](Value* v) { v->setReal(-2.9); }, 'D', VAL_INT, -2, 0, ""},
      {[](Value* v) { setUtf8(v, "12.7xyz"); }, 'D', VAL_INT, 12, 0, ""},
      {[](Value* v) { v->setInt64(5); }, 'E', VAL_REAL, 0, 5.0, ""},
      {[](Value* v) { setUtf8(v, "2.5"); }, 'E', VAL_REAL, 0, 2.5, ""},
      {[](Value* v) { setBlob(v, "ABC"); }, 'B', VAL_TEXT, 0, 0, "ABC"},
      {[](Value* v) { v->setReal(1.5); }, 'B', VAL_TEXT, 0, 0, "1.5"},
      {[](Value* v) {
         // Builds a Value that is both the integer 3 and the text "3.0". The cast must keep the
         // existing text; printing the number afresh would give "3".
         setUtf8(v, "3.0");
         v->coerceToAffinity('C', ENC_UTF8);
       },
       'B', VAL_TEXT, 0, 0, "3.0"},
      {[](Value* v) { v->setZeroBlob(3); }, 'B', VAL_TEXT, 0, 0, std::string(3, '\0')},
      {[](Value* v) { v->setInt64(12); }, 'A', VAL_BLOB, 0, 0, "12"},
      {[](Value* v) { setUtf8(v, "t"); }, 'A', VAL_BLOB, 0, 0, "t"},
      {[](Value* v) { setBlob(v, "x"); }, 'A', VAL_BLOB, 0, 0, "x"},
      {[](Value* v) { v->setNull(); }, 'D', VAL_NULL, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    ScopedValue v;
    c.set(&*v);
    ASSERT_EQ(v->castTo(c.affinity, ENC_UTF8), KORVEX_OK);
    EXPECT_EQ(v->flags & VAL_TYPE_MASK, c.types);
    if (c.types & VAL_INT) {
      EXPECT_EQ(v->u.i, c.integer);
    }
    if (c.types & VAL_REAL) {
      EXPECT_EQ(v->u.r, c.real);
    }
    if (c.types & (VAL_TEXT | VAL_BLOB)) {
      EXPECT_EQ(bytesOf(*v), c.bytes);
    }
  }

  // Casting a blob to text takes its bytes in the given encoding, unconverted.
  ScopedValue v;
  setBlob(&*v, u16le("ab"));
  ASSERT_EQ(v->castTo('B', ENC_UTF16LE), KORVEX_OK);
  EXPECT_EQ(v->enc, ENC_UTF16LE);
  EXPECT_EQ(bytesOf(*v), u16le("ab"));
  // Converting to UTF-8 gives "ab" only if the cast labelled the four bytes as UTF-16 and left
  // them alone.
  EXPECT_STREQ(v->textValue(ENC_UTF8), "ab");
  // A zero-filled blob stays one under BLOB.
  v->setZeroBlob(4);
  ASSERT_EQ(v->castTo('A', ENC_UTF8), KORVEX_OK);
  EXPECT_EQ(v->flags, VAL_BLOB | VAL_ZEROTAIL);
}

TEST(Value, Reencode) {
  // The emoji row shows a surrogate pair: U+1F600 minus 0x10000 is 0xF600, whose upper ten bits
  // 0x3D give D83D and whose lower ten bits 0x200 give DE00, stored low byte first as 3D D8 00 DE.
  // The malformed pair C0 80 yields a single U+FFFD, not one for each byte.
  struct Case {
    std::string in;
    uint8_t from;
    uint8_t to;
    std::string out;
  } cases[] = {
      {"h\xC3\xA9", ENC_UTF8, ENC_UTF16LE, std::string("h\0\xE9\0", 4)},
      {"h\xC3\xA9", ENC_UTF8, ENC_UTF16BE, std::string("\0h\0\xE9", 4)},
      {"\xF0\x9F\x98\x80", ENC_UTF8, ENC_UTF16LE, std::string("\x3D\xD8\x00\xDE", 4)},
      {std::string("\x3D\xD8\x00\xDE", 4), ENC_UTF16LE, ENC_UTF8, "\xF0\x9F\x98\x80"},
      {std::string("h\0\xE9\0", 4), ENC_UTF16LE, ENC_UTF8, "h\xC3\xA9"},
      {std::string("h\0\xE9\0", 4), ENC_UTF16LE, ENC_UTF16BE, std::string("\0h\0\xE9", 4)},
      // An odd trailing byte: dropped towards UTF-8, left alone by a swap.
      {std::string("h\0i", 3), ENC_UTF16LE, ENC_UTF8, "h"},
      {std::string("h\0i", 3), ENC_UTF16LE, ENC_UTF16BE, std::string("\0hi", 3)},
      // Malformed UTF-8 reads as U+FFFD.
      {"\xC0\x80", ENC_UTF8, ENC_UTF16LE, "\xFD\xFF"},
      {"", ENC_UTF8, ENC_UTF16LE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&c - cases));
    for (ValueDestructor ownership : {VALUE_TRANSIENT, VALUE_STATIC}) {
      ScopedValue v;
      v->setText(c.in.data(), int64_t(c.in.size()), c.from, ownership);
      ASSERT_EQ(v->reencode(c.to), KORVEX_OK);
      EXPECT_EQ(v->enc, c.to);
      EXPECT_EQ(bytesOf(*v), c.out);
      // The Value must own the result even when it started from static bytes. Swapping byte order
      // directly in static memory would overwrite the row's own input.
      EXPECT_EQ(v->flags & VAL_OWNERSHIP_MASK, 0);
    }
  }

  // A failed allocation leaves the Value as it was.
  FakeConnection conn;
  ScopedValue v(conn.get());
  setUtf8(&*v, "keep");
  korvex::testing::armAllocationFault(1, false);
  // In contrast to reserve(), the old bytes and the old encoding must both survive, so the Value
  // still reads correctly after the error.
  EXPECT_EQ(v->reencode(ENC_UTF16LE), KORVEX_NOMEM);
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(v->enc, ENC_UTF8);
  EXPECT_EQ(bytesOf(*v), "keep");
  EXPECT_TRUE(conn.c.mallocFailed);
}

// A real becomes an integer only if it is whole and strictly inside the 64-bit range. Both ends
// are left out: 2^63 does not fit, and -2^63 stays real although it would.
TEST(Value, NarrowRealToInteger) {
  struct Case {
    double r;
    bool becomesInt;
  } cases[] = {{3.0, true},
               {2.5, false},
               {-0.0, true},
               {9007199254740992.0, true},
               {9223372036854775808.0, false},
               {-9223372036854775808.0, false},
               {1e300, false}};
  for (const Case& c : cases) {
    Value v;
    v.setReal(c.r);
    v.narrowRealToInteger();
    EXPECT_EQ(v.flags == VAL_INT, c.becomesInt) << c.r;
    if (c.becomesInt) {
      // Converting back must give the same number. The -0.0 row passes because 0.0 == -0.0,
      // although the integer 0 has no sign.
      EXPECT_EQ(double(v.u.i), c.r);
    }
  }
}

// arithmeticClass() parses text or a blob and leaves the number in u, but keeps the type flags.
// The caller must therefore choose u.i or u.r by the returned class and not by the flags; 0 means
// there is no number. "1e2" counts as real even though 100 is whole, where a cast to 'C' turns
// "1e3" into an integer.
TEST(Value, ArithmeticClassLeavesFlagsAlone) {
  struct Case {
    std::function<void(Value*)> set;
    uint16_t cls;
    int64_t integer;
    double real;
  } cases[] = {
      {[](Value* v) { setUtf8(v, "12"); }, VAL_INT, 12, 0},
      {[](Value* v) { setUtf8(v, "1.5"); }, VAL_REAL, 0, 1.5},
      {[](Value* v) { setUtf8(v, "1e2"); }, VAL_REAL, 0, 100.0},
      {[](Value* v) { setBlob(v, "7"); }, VAL_INT, 7, 0},
      {[](Value* v) { setUtf8(v, "abc"); }, 0, 0, 0},
      {[](Value* v) { setUtf8(v, ""); }, 0, 0, 0},
      {[](Value* v) { v->setNull(); }, 0, 0, 0},
      {[](Value* v) { v->setInt64(3); }, VAL_INT, 3, 0},
      {[](Value* v) { v->setReal(0.25); }, VAL_REAL, 0, 0.25},
  };
  for (const Case& c : cases) {
    ScopedValue v;
    c.set(&*v);
    const uint16_t before = v->flags;
    EXPECT_EQ(v->arithmeticClass(), c.cls) << (&c - cases);
    EXPECT_EQ(v->flags, before);
    if (c.cls == VAL_INT) {
      EXPECT_EQ(v->u.i, c.integer);
    }
    if (c.cls == VAL_REAL) {
      EXPECT_EQ(v->u.r, c.real);
    }
  }
}

// ---- Comparison.

namespace {

// Call count and byte lengths are written by foldingCollation(), and gCollationEncoding tells it
// how to read its input. A test must set the encoding to match the CollationDef it passes, and put
// it back to ENC_UTF8 afterwards.
int gCollationCalls = 0;
int gCollationLengths[2];
uint8_t gCollationEncoding = ENC_UTF8;

// Compares ASCII case-insensitively, after reading both sides in
// gCollationEncoding (so a side given in the wrong encoding shows up).
int foldingCollation(void*, int na, const void* a, int nb, const void* b) {
  gCollationCalls++;
  gCollationLengths[0] = na;
  gCollationLengths[1] = nb;
  auto read = [](const void* p, int n) {
    std::string s;
    const auto* q = static_cast<const uint8_t*>(p);
    if (gCollationEncoding == ENC_UTF8) {
      for (int i = 0; i < n; i++) s.push_back(char(std::tolower(q[i])));
    } else {
      // Stopping at i + 1 < n skips an odd last byte instead of reading past the end.
      for (int i = 0; i + 1 < n; i += 2) {
        // Joins two bytes into one unit. Bytes 41 00 read low byte first give 0x41, "A"; read the
        // other way round they give 0x4100, which is not ASCII and becomes '?', so a mix-up of
        // byte order spoils the comparison.
        const int unit = gCollationEncoding == ENC_UTF16LE ? q[i] | (q[i + 1] << 8)
                                                           : (q[i] << 8) | q[i + 1];
        s.push_back(unit < 128 ? char(std::tolower(unit)) : '?');
      }
    }
    return s;
  };
  return read(a, na).compare(read(b, nb));
}

}  // namespace

// NULL sorts first, then numbers, text and blobs. Without a collation, text goes by unsigned
// bytes, so C3 A9 follows "abd", and a prefix sorts before the longer string. Zero blobs compare
// as if written out: two zeros equal zeroBlob(2), and three zeros still sort before 00 01.
TEST(Value, CompareOrdersStorageClasses) {
  // Ranked: equal ranks must compare equal, the rest by rank.
  std::vector<std::pair<int, std::function<void(Value*)>>> ranked = {
      {0, [](Value* v) { v->setNull(); }},
      {1, [](Value* v) { v->setReal(-1e300); }},
      {2, [](Value* v) { v->setInt64(-1); }},
      {3, [](Value* v) { v->setInt64(1); }},
      {3, [](Value* v) { v->setReal(1.0); }},
      {4, [](Value* v) { v->setReal(2.5); }},
      {5, [](Value* v) { v->setInt64(INT64_MAX); }},
      {6, [](Value* v) { setUtf8(v, ""); }},
      {7, [](Value* v) { setUtf8(v, "ab"); }},
      {8, [](Value* v) { setUtf8(v, "abc"); }},
      {9, [](Value* v) { setUtf8(v, "abd"); }},
      {10, [](Value* v) { setUtf8(v, "\xC3\xA9"); }},
      {11, [](Value* v) { setBlob(v, ""); }},
      {11, [](Value* v) { v->setZeroBlob(0); }},
      {12, [](Value* v) { setBlob(v, std::string(1, '\0')); }},
      {13, [](Value* v) { setBlob(v, std::string(2, '\0')); }},
      {13, [](Value* v) { v->setZeroBlob(2); }},
      {14, [](Value* v) { v->setZeroBlob(3); }},
      {15, [](Value* v) { setBlob(v, std::string("\0\x01", 2)); }},
      {16, [](Value* v) { setBlob(v, "\x01"); }},
  };
  // Takes every pair in both orders, and each entry against itself, so an answer that isn't
  // symmetric shows up.
  for (auto& [ra, seta] : ranked) {
    for (auto& [rb, setb] : ranked) {
      ScopedValue a, b;
      seta(&*a);
      setb(&*b);
      const int expected = (ra > rb) - (ra < rb);
      EXPECT_EQ(sign(compareValues(&*a, &*b, nullptr)), expected) << ra << " vs " << rb;
    }
  }
  // Integers and reals meet as doubles (deliberately, as the file format's
  // ordering has always been).
  ScopedValue a, b;
  // 2^53 + 1 has no exact double and rounds to 2^53, which makes the two sides equal.
  a->setInt64(9007199254740993);
  b->setReal(9007199254740992.0);
  EXPECT_EQ(compareValues(&*a, &*b, nullptr), 0);
}

TEST(Value, CompareWithCollations) {
  CollationDef utf8{nullptr, ENC_UTF8, nullptr, foldingCollation, nullptr};
  CollationDef utf16{nullptr, ENC_UTF16BE, nullptr, foldingCollation, nullptr};
  ScopedValue a, b;
  setUtf8(&*a, "ABC");
  setUtf8(&*b, "abc");
  // With no collation the bytes decide, and "A" (65) differs from "a" (97).
  EXPECT_NE(compareValues(&*a, &*b, nullptr), 0);
  gCollationEncoding = ENC_UTF8;
  gCollationCalls = 0;
  EXPECT_EQ(compareValues(&*a, &*b, &utf8), 0);
  EXPECT_EQ(gCollationCalls, 1);

  // A collation in another encoding receives converted copies.
  gCollationEncoding = ENC_UTF16BE;
  int rc = KORVEX_OK;
  EXPECT_EQ(compareValues(&*a, &*b, &utf16, &rc), 0);
  EXPECT_EQ(rc, KORVEX_OK);
  // Three characters in UTF-16 make 6 bytes, which shows that the collation was given converted
  // text.
  EXPECT_EQ(gCollationLengths[0], 6);
  EXPECT_EQ(gCollationLengths[1], 6);
  EXPECT_EQ(a->enc, ENC_UTF8);  // the originals are untouched
  EXPECT_EQ(bytesOf(*a), "ABC");
  setUtf8(&*b, "abd");
  EXPECT_LT(compareValues(&*a, &*b, &utf16, &rc), 0);

  // Sides that are not both text never reach the collation.
  gCollationCalls = 0;
  b->setInt64(1);
  // Text sorts after any number and before any blob, so the storage class settles these two
  // without the callback.
  EXPECT_GT(compareValues(&*a, &*b, &utf8), 0);
  setBlob(&*b, "abc");
  EXPECT_LT(compareValues(&*a, &*b, &utf8), 0);
  EXPECT_EQ(gCollationCalls, 0);

  // A conversion that runs out of memory compares as empty text and says so.
  FakeConnection conn;
  ScopedValue c(conn.get()), d(conn.get());
  setUtf8(&*c, "x");
  setUtf8(&*d, "y");
  rc = KORVEX_OK;
  korvex::testing::armAllocationFault(1, false);
  // The result is ignored: after a failed conversion it says nothing about the real order, and rc
  // is how the caller learns of it.
  compareValues(&*c, &*d, &utf16, &rc);
  korvex::testing::disarmAllocationFault();
  EXPECT_EQ(rc, KORVEX_NOMEM);
  // The one armed fault hits the left side, which arrives empty; the right side still converts "y"
  // to 2 bytes.
  EXPECT_EQ(gCollationLengths[0], 0);
  EXPECT_EQ(gCollationLengths[1], 2);
  gCollationEncoding = ENC_UTF8;
}

// ---- Aggregates, payloads, register arrays.

namespace {

int gFinalCalls = 0;

// Reads the eight bytes of state that makeAccumulator() stored and writes the result to the
// separate output Value. An accumulator without a buffer counts as state 0.
void finalTimesTen(FunctionContext* context) {
  gFinalCalls++;
  int64_t state = 0;
  if (context->accumulator->ownBuffer) std::memcpy(&state, context->accumulator->ownBuffer, 8);
  context->output->setInt64(state * 10);
}

// Reports failure through the context and leaves the message in the output, which is where
// finalizeAggregate() takes the Value's new content from.
void finalFails(FunctionContext* context) {
  context->errorCode = KORVEX_ERROR;
  context->errorOrAux = 1;
  context->output->setText("boom", 4, ENC_UTF8, VALUE_TRANSIENT);
}

// The buffer comes first, while v is still an ordinary Value. Once the flag and def are set,
// releasing v calls def->finalize, so def must stay alive until v is finalised or released.
void makeAccumulator(Value* v, FunctionDef* def, int64_t state) {
  ASSERT_EQ(v->reserve(8, false), KORVEX_OK);
  std::memcpy(v->ownBuffer, &state, 8);
  v->flags = VAL_ACCUMULATOR;
  v->u.def = def;
}

}  // namespace

TEST(Value, FinalizeAggregate) {
  const int64_t baseline = memoryUsed();
  FunctionDef def{};
  def.finalize = finalTimesTen;
  {
    ScopedValue v;
    makeAccumulator(&*v, &def, 3);
    EXPECT_EQ(v->finalizeAggregate(&def), KORVEX_OK);
    EXPECT_EQ(v->flags, VAL_INT);
    EXPECT_EQ(v->u.i, 30);

    // Releasing an unfinished aggregate finalises it first.
    gFinalCalls = 0;
    makeAccumulator(&*v, &def, 1);
    // The result of the finaliser is thrown away here and the Value ends as NULL, but the call
    // still has to happen so that the aggregate can let go of its state.
    v->release();
    EXPECT_EQ(gFinalCalls, 1);
    EXPECT_EQ(v->flags, VAL_NULL);

    FunctionDef failing{};
    failing.finalize = finalFails;
    makeAccumulator(&*v, &failing, 0);
    EXPECT_EQ(v->finalizeAggregate(&failing), KORVEX_ERROR);
    // After an error the Value holds the message in place of a result.
    EXPECT_EQ(bytesOf(*v), "boom");
  }
  EXPECT_EQ(memoryUsed(), baseline);
}

TEST(Value, LoadPayloadBorrowsLocalBytesAndCopiesTheRest) {
  std::vector<uint8_t> bytes(100);
  for (int i = 0; i < 100; i++) bytes[size_t(i)] = uint8_t(i);
  // Only the first 40 of the 100 bytes are local; the rest can be had only through a counted read.
  SplitPayload source(bytes, 40);
  ScopedValue v;
  // Bytes 10 to 29 lie wholly in the local part, so the Value points into the source and needs no
  // read. It must not outlive that source.
  ASSERT_EQ(v->loadPayload(&source, 10, 20, false), KORVEX_OK);
  EXPECT_EQ(v->flags, VAL_BLOB | VAL_BORROWED);
  uint32_t available;
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(v->z), source.localPayload(false, &available) + 10);
  EXPECT_EQ(source.reads, 0);

  // Bytes 30 to 49 cross the boundary at 40, so the whole range is copied into the Value's own
  // buffer by one read and given two zero bytes at the end.
  ASSERT_EQ(v->loadPayload(&source, 30, 20, false), KORVEX_OK);
  EXPECT_EQ(v->flags, VAL_BLOB | VAL_TERMINATED);
  EXPECT_EQ(v->z, v->ownBuffer);
  EXPECT_EQ(v->n, 20);
  EXPECT_EQ(uint8_t(v->z[0]), 30);
  EXPECT_EQ(v->z[20] | v->z[21], 0);
  EXPECT_EQ(source.reads, 1);

  source.failReads = KORVEX_IOERR_READ;
  // Bytes 50 to 59 are not local, so the failing read can't be avoided. The error code is passed
  // on and no half-filled blob is left behind.
  EXPECT_EQ(v->loadPayload(&source, 50, 10, false), KORVEX_IOERR_READ);
  EXPECT_EQ(v->flags, VAL_NULL);
}

// The three registers cover an owned buffer, a callback string and a plain number. After the
// release they are VAL_INVALID and not NULL, so they must be set again before anything reads them.
TEST(Value, ReleaseValueArrayLeavesInvalidRegisters) {
  const int64_t baseline = memoryUsed();
  std::string text = "cb";
  gDestructorCalls = 0;
  Value registers[3];
  // init() has to come before any setter on a plain Value.
  for (Value& r : registers) r.init(nullptr);
  setUtf8(&registers[0], "owned");
  registers[1].setText(text.data(), 2, ENC_UTF8, countingDestructor);
  registers[2].setInt64(9);
  releaseValueArray(registers, 3);
  EXPECT_EQ(gDestructorCalls, 1);
  for (Value& r : registers) {
    EXPECT_EQ(r.flags, VAL_INVALID);
    EXPECT_EQ(r.ownBuffer, nullptr);
  }
  EXPECT_EQ(memoryUsed(), baseline);
}

// Every allocation of a run of conversions fails in turn: each failure is
// reported as KORVEX_NOMEM (or the value is left NULL), nothing leaks and
// nothing is read after being freed.
TEST(Value, AllocationFailureSweep) {
  const int64_t baseline = memoryUsed();
  CollationDef utf16{nullptr, ENC_UTF16LE, nullptr, foldingCollation, nullptr};
  // Runs on after a failure, so later steps must cope with Values that an earlier one left NULL.
  // The count it returns says how many steps reported trouble.
  auto scenario = [&](Connection* c) {
    int failures = 0;
    // Running out of memory is the one error allowed here; any other code fails the test.
    auto note = [&](int rc) {
      if (rc == KORVEX_NOMEM) failures++;
      else EXPECT_EQ(rc, KORVEX_OK);
    };
    Value a, b, d;
    a.init(c);
    b.init(c);
    d.init(c);
    note(a.setText("some text here", -1, ENC_UTF8, VALUE_TRANSIENT));
    note(b.copyFrom(a));
    if (!b.textValue(ENC_UTF16BE)) failures++;
    note(b.reencode(ENC_UTF8));
    d.setReal(2.5);
    note(d.numberToText(ENC_UTF16LE, false));
    d.setZeroBlob(10);
    note(d.castTo('B', ENC_UTF8));
    // Dropping the mark means that even static text needs a writable copy, which brings in that
    // path too.
    note(d.setText("\xFF\xFEx\0", 4, ENC_UTF16LE, VALUE_STATIC));
    int rc = KORVEX_OK;
    // Both sides are UTF-8 and the collation wants UTF-16, so each must be converted.
    compareValues(&a, &b, &utf16, &rc);
    note(rc);
    // These are plain Values, released by hand so that memory is back at the baseline when the
    // scenario returns.
    a.releaseFull();
    b.releaseFull();
    d.releaseFull();
    return failures;
  };
  gCollationEncoding = ENC_UTF16LE;
  // Round n makes the n-th allocation fail. If a clean run makes k allocations, rounds 1 to k hit
  // the fault, and round k + 1 finds nothing to fail and ends the loop.
  for (int n = 1;; n++) {
    // A new connection for each round, so that mallocFailed can't carry over from the one before.
    FakeConnection conn;
    korvex::testing::armAllocationFault(n, false);
    const int failures = scenario(conn.get());
    const bool hit = korvex::testing::allocationFaultsHit() > 0;
    korvex::testing::disarmAllocationFault();
    EXPECT_EQ(memoryUsed(), baseline) << "fault " << n;
    // The memory check above also covers this last round, in which nothing failed; the checks
    // below apply only when a fault was hit.
    if (!hit) break;
    EXPECT_GE(failures, 1) << "fault " << n << " went unreported";
    EXPECT_TRUE(conn.c.mallocFailed) << n;
  }
  gCollationEncoding = ENC_UTF8;
}
