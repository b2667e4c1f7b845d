// The value instructions, table-driven: operands come in as bound
// parameters (Variable), the result goes out through ResultRow.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "core/collation_registry.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/key.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

// A tagged operand for the case tables. The type letter says which of i, r and t counts; the other
// two hold zero or null. The one-letter makers below keep each table row to a single line.
struct Arg {
  char type;  // 'i', 'r', 't', 'n'
  int64_t i = 0;
  double r = 0;
  const char* t = nullptr;
};
Arg I(int64_t v) { return Arg{'i', v}; }
Arg R(double v) { return Arg{'r', 0, v}; }
Arg T(const char* v) { return Arg{'t', 0, 0, v}; }
const Arg N{'n'};

// The ASSERT macros return from the function they stand in, which therefore has to be void. After
// a failed bind only this helper is left: the calling test goes on and steps the statement.
void bindArg(Statement* s, int index, const Arg& a) {
  switch (a.type) {
    case 'i':
      ASSERT_EQ(bindInt64(s, index, a.i), KORVEX_OK);
      break;
    case 'r':
      ASSERT_EQ(bindDouble(s, index, a.r), KORVEX_OK);
      break;
    case 't':
      ASSERT_EQ(bindText(s, index, a.t, -1, kTransientData), KORVEX_OK);
      break;
    // N carries the tag 'n' and lands here, as would any tag other than i, r or t.
    default:
      ASSERT_EQ(bindNull(s, index), KORVEX_OK);
  }
}

// "i:7", "r:4.0", "t:abc", "b:..", or "null".
std::string typed(Statement* s, int column) {
  // The prefix makes the storage type part of the expected string, so integer 3 ("i:3") and text 3
  // ("t:3") cannot pass for each other.
  switch (columnType(s, column)) {
    case DATATYPE_NULL:
      return "null";
    case DATATYPE_INTEGER:
      return "i:" + columnString(s, column);
    case DATATYPE_FLOAT:
      return "r:" + columnString(s, column);
    case DATATYPE_TEXT:
      return "t:" + columnString(s, column);
    default:
      return "b:" + columnString(s, column);
  }
}

// The int64 limits sit at the edge where integer results stop fitting. Taking them from
// numeric_limits also avoids writing the minimum as a literal, since 9223372036854775808 does not
// fit in int64_t before the minus sign is applied.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Every call of binary() builds, runs and finalises a program of its own, so no register or
// binding carries over from one table row to the next.
class InstructionTest : public VmTest {
 protected:
  // r1 = parameter 1, r2 = parameter 2, then the instruction with
  // (P1, P2, P3) = (1, 2, 3), and the row r3 (plus r1, r2 when asked).
  std::string binary(uint8_t opcode, const Arg& p1, const Arg& p2, uint8_t p5 = 0,
                     std::string* inputs = nullptr, const void* p4 = nullptr, int kind = 0) {
    Assembler a(c);
    a.op(op::Variable, 1, 1);
    a.op(op::Variable, 2, 2);
    // A P4 operand needs op4, which also takes its kind; without one, op5 passes the same three
    // registers and P5.
    if (p4) {
      a.op4(opcode, 1, 2, 3, p4, kind, p5);
    } else {
      a.op5(opcode, 1, 2, 3, p5);
    }
    // Three registers from r1 make up the row, so the operands are columns 0 and 1 and the result
    // is column 2.
    a.op(op::ResultRow, 1, 3);
    a.op(op::Halt);
    Statement* s = a.finish(3, 3, nullptr, 2);
    // EXPECT rather than ASSERT, because this function returns a string and ASSERT works only in
    // void functions. The early return yields a text that matches no table entry.
    EXPECT_NE(s, nullptr);
    if (!s) return "<no statement>";
    bindArg(s, 1, p1);
    bindArg(s, 2, p2);
    int rc = stepStatement(s);
    std::string result;
    // Anything but a row is turned into "error <code>: <message>", so a case can expect a failure
    // in the same way as a value. The message is copied into result before finalizeStatement()
    // runs.
    if (rc == KORVEX_ROW) {
      result = typed(s, 2);
      // Both operands as they stand after the instruction, which shows whether it changed its
      // inputs.
      if (inputs) *inputs = typed(s, 0) + " " + typed(s, 1);
    } else {
      result = "error " + std::to_string(rc) + ": " + errorMessage(c);
    }
    finalizeStatement(s);
    return result;
  }

  // r3 = r2 op r1, written "B op A" with A = r1.
  std::string arith(uint8_t opcode, const Arg& b, const Arg& a) { return binary(opcode, a, b); }
};

}  // namespace

// Integer results that leave the int64 range become reals: kMin / -1 is 2^63, one more than kMax,
// while -1 - kMin is exactly kMax and stays an integer. Integer division cuts towards zero, so -7
// / 2 is -3, and the remainder takes the sign of the left operand. A zero divisor gives NULL. Text
// counts by its numeric prefix, so "abc" is 0 and "3.0" makes the sum real.
TEST_F(InstructionTest, Arithmetic) {
  // Infinity minus infinity is NaN, which has no SQL value and is expected to come out as NULL.
  const double inf = std::numeric_limits<double>::infinity();
  // Each row reads "b opcode a". Remainder cuts real operands to integers first: 5.5 and 2 give 5
  // % 2 = 1, returned as the real 1.0, while 5.5 and 0.4 give 5 % 0 and so NULL.
  struct Case {
    uint8_t opcode;
    Arg b, a;
    const char* expected;
  } cases[] = {
      {op::Add, I(kMax), I(1), "r:9.22337203685478e+18"},
      {op::Add, I(2), I(3), "i:5"},
      {op::Subtract, I(kMin), I(1), "r:-9.22337203685478e+18"},
      {op::Subtract, I(-1), I(kMin), "i:9223372036854775807"},
      {op::Subtract, I(0), I(kMin), "r:9.22337203685478e+18"},
      {op::Multiply, I(4611686018427387904), I(2), "r:9.22337203685478e+18"},
      {op::Multiply, I(3), I(-4), "i:-12"},
      {op::Divide, I(kMin), I(-1), "r:9.22337203685478e+18"},
      {op::Divide, I(7), I(2), "i:3"},
      {op::Divide, I(-7), I(2), "i:-3"},
      {op::Divide, I(5), I(0), "null"},
      {op::Divide, R(5.0), I(0), "null"},
      {op::Divide, I(5), R(0.0), "null"},
      {op::Divide, R(1.0), R(4.0), "r:0.25"},
      {op::Divide, I(6), R(3.0), "r:2.0"},
      {op::Remainder, I(7), I(-1), "i:0"},
      {op::Remainder, I(kMin), I(-1), "i:0"},
      {op::Remainder, I(-7), I(3), "i:-1"},
      {op::Remainder, I(7), I(-3), "i:1"},
      {op::Remainder, I(5), I(0), "null"},
      {op::Remainder, R(5.5), I(2), "r:1.0"},
      {op::Remainder, R(5.5), R(0.4), "null"},
      {op::Remainder, R(5.0), R(-1.0), "r:0.0"},
      {op::Add, T("3"), T("4"), "i:7"},
      {op::Add, T("3.0"), I(1), "r:4.0"},
      {op::Add, T("abc"), I(1), "i:1"},
      {op::Add, N, I(1), "null"},
      {op::Multiply, I(2), N, "null"},
      {op::Add, R(1.5), R(1.5), "r:3.0"},
      {op::Subtract, R(inf), R(inf), "null"},
      {op::Multiply, I(3), T("2e1"), "r:60.0"},
  };
  // k has to be a reference into the array: the failure message finds the case number by
  // subtracting the array's start from its address.
  for (const Case& k : cases) {
    EXPECT_EQ(arith(k.opcode, k.b, k.a), k.expected)
        << opcodeName(k.opcode) << " case " << (&k - cases);
  }
}

// A negative count shifts the other way: 8 >> -1 is 8 << 1 = 16, and 1 << -1 is 1 >> 1 = 0. Counts
// of 64 and more push every bit out, leaving 0 after a left shift and copies of the sign after a
// right one. So -1 << -100 acts as -1 >> 100 and stays -1, while 5 << -100 ends at 0.
TEST_F(InstructionTest, ShiftsAndBits) {
  struct Case {
    uint8_t opcode;
    Arg b, a;
    const char* expected;
  } cases[] = {
      {op::ShiftLeft, I(1), I(64), "i:0"},
      {op::ShiftRight, I(-1), I(70), "i:-1"},
      {op::ShiftRight, I(8), I(-1), "i:16"},
      {op::ShiftLeft, I(1), I(-1), "i:0"},
      {op::ShiftLeft, I(1), I(63), "i:-9223372036854775808"},
      {op::ShiftRight, I(-16), I(2), "i:-4"},
      {op::ShiftRight, I(kMin), I(63), "i:-1"},
      {op::ShiftLeft, I(-1), I(-100), "i:-1"},
      {op::ShiftLeft, I(5), I(-100), "i:0"},
      {op::ShiftLeft, I(5), I(0), "i:5"},
      {op::ShiftLeft, N, I(1), "null"},
      {op::ShiftRight, T("12"), T("2"), "i:3"},
      {op::BitAnd, I(12), I(10), "i:8"},
      {op::BitOr, I(12), I(10), "i:14"},
      {op::BitAnd, I(12), N, "null"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(arith(k.opcode, k.b, k.a), k.expected)
        << opcodeName(k.opcode) << " case " << (&k - cases);
  }
}

TEST_F(InstructionTest, UnaryLogic) {
  // BitNot and Not read r1 and write r2; the row's third column is r3, so
  // these use a program of their own.
  struct Case {
    uint8_t opcode;
    Arg in;
    const char* expected;
  } cases[] = {
      {op::BitNot, I(0), "i:-1"}, {op::BitNot, N, "null"},   {op::Not, I(0), "i:1"},
      {op::Not, I(2), "i:0"},     {op::Not, T("x"), "i:1"},  {op::Not, N, "null"},
  };
  for (const Case& k : cases) {
    Assembler a(c);
    a.op(op::Variable, 1, 1);
    // P2 is the destination here, unlike the two-operand instructions, which write to P3.
    a.op(k.opcode, 1, 2);
    a.op(op::ResultRow, 2, 1);
    a.op(op::Halt);
    Statement* s = a.finish(2, 1, nullptr, 1);
    ASSERT_NE(s, nullptr);
    bindArg(s, 1, k.in);
    ASSERT_EQ(stepStatement(s), KORVEX_ROW);
    EXPECT_EQ(typed(s, 0), k.expected) << opcodeName(k.opcode);
    finalizeStatement(s);
  }
}

// NULL stands for unknown, so it decides the result only when the other operand does not. 0 AND
// NULL is 0 and 1 OR NULL is 1 whatever the unknown value might be, but 1 AND NULL and 0 OR NULL
// remain NULL.
TEST_F(InstructionTest, ThreeValuedAndOr) {
  // The order has to match the table indexes: position 0 is false, 1 is true and 2 is NULL.
  const Arg values[3] = {I(0), I(1), N};
  // Indexed [v(P1)][v(P2)] with 0 false, 1 true, 2 NULL.
  const char* andTable[3][3] = {{"i:0", "i:0", "i:0"}, {"i:0", "i:1", "null"},
                                {"i:0", "null", "null"}};
  const char* orTable[3][3] = {{"i:0", "i:1", "null"}, {"i:1", "i:1", "i:1"},
                               {"null", "i:1", "null"}};
  for (int x = 0; x < 3; x++) {
    for (int y = 0; y < 3; y++) {
      // On failure the two digits name the pair, so "12" is P1 = 1 with P2 = NULL.
      EXPECT_EQ(binary(op::And, values[x], values[y]), andTable[x][y]) << x << y;
      EXPECT_EQ(binary(op::Or, values[x], values[y]), orTable[x][y]) << x << y;
    }
  }
}

// With P5 = 0 nothing is converted, so integer 10 sorts before text "10" and is not equal to it.
// An affinity letter in P5 converts for the comparison: 'C' and 'E' make the text a number, 'B'
// makes the number text. A NULL operand gives NULL unless CMP_NULL_EQ is set; then two NULLs are
// equal, a NULL and a value are not, and the result is always 0 or 1.
TEST_F(InstructionTest, ComparisonsStoreResults) {
  // Store form: r3 = (left op right) with left = r[P3] = r2, right = r[P1]
  // = r1; the row also shows both operands afterwards.
  struct Case {
    uint8_t opcode;
    Arg left, right;
    // Either an affinity letter or a compare flag; both travel in the same P5 byte.
    uint8_t p5;
    const char* expected;
  } cases[] = {
      {op::Eq, I(10), T("10"), 0, "i:0"},
      {op::Lt, I(10), T("10"), 0, "i:1"},  // numbers sort before text
      {op::Eq, I(10), T("10"), 'C', "i:1"},
      {op::Eq, T("10"), I(10), 'B', "i:1"},
      {op::Eq, T("10.0"), I(10), 'E', "i:1"},
      {op::Le, I(1), R(1.0), 0, "i:1"},
      {op::Gt, R(2.5), I(2), 0, "i:1"},
      {op::Ge, T("a"), T("b"), 0, "i:0"},
      {op::Ne, T("a"), T("b"), 0, "i:1"},
      {op::Lt, T("B"), T("a"), 0, "i:1"},
      {op::Eq, N, I(1), 0, "null"},
      {op::Eq, N, N, 0, "null"},
      {op::Eq, N, N, CMP_NULL_EQ, "i:1"},
      {op::Ne, N, N, CMP_NULL_EQ, "i:0"},
      {op::Eq, N, I(1), CMP_NULL_EQ, "i:0"},
      {op::Ne, I(1), N, CMP_NULL_EQ, "i:1"},
  };
  for (const Case& k : cases) {
    Assembler a(c);
    a.op(op::Variable, 1, 1);  // right
    a.op(op::Variable, 2, 2);  // left
    // CMP_STORE_P2 makes P2 the result register, here r3. Without that flag P2 would be read as a
    // jump address.
    a.op5(k.opcode, 1, 3, 2, uint8_t(k.p5 | CMP_STORE_P2));
    a.op(op::ResultRow, 1, 3);
    a.op(op::Halt);
    Statement* s = a.finish(3, 3, nullptr, 2);
    ASSERT_NE(s, nullptr);
    bindArg(s, 1, k.right);
    bindArg(s, 2, k.left);
    ASSERT_EQ(stepStatement(s), KORVEX_ROW);
    EXPECT_EQ(typed(s, 2), k.expected) << opcodeName(k.opcode) << " case " << (&k - cases);
    // The operands keep their types whatever the affinity did.
    EXPECT_EQ(columnType(s, 0), k.right.type == 'i'   ? DATATYPE_INTEGER
                                : k.right.type == 'r' ? DATATYPE_FLOAT
                                : k.right.type == 't' ? DATATYPE_TEXT
                                                      : DATATYPE_NULL);
    EXPECT_EQ(columnType(s, 1), k.left.type == 'i'   ? DATATYPE_INTEGER
                                : k.left.type == 'r' ? DATATYPE_FLOAT
                                : k.left.type == 't' ? DATATYPE_TEXT
                                                     : DATATYPE_NULL);
    finalizeStatement(s);
  }
}

// CMP_JUMP_IF_NULL takes the jump when an operand is NULL, for Eq as well as for Ne. Under
// CMP_NULL_EQ two plain NULLs are equal, but a marked one equals nothing: Eq then falls through
// and Ne jumps.
TEST_F(InstructionTest, ComparisonJumpsAndNullMarks) {
  // Jump form: r3 = 1 when the jump is taken. markLeft makes the left NULL
  // with Null P1=1 (a NULL that never equals NULL).
  struct Case {
    uint8_t opcode;
    Arg left, right;
    uint8_t p5;
    bool markLeft;
    bool jumps;
  } cases[] = {
      {op::Eq, I(1), I(1), 0, false, true},
      {op::Eq, N, I(1), 0, false, false},
      {op::Eq, N, I(1), CMP_JUMP_IF_NULL, false, true},
      {op::Ne, I(1), N, CMP_JUMP_IF_NULL, false, true},
      {op::Eq, N, N, CMP_NULL_EQ, false, true},
      {op::Eq, N, N, CMP_NULL_EQ, true, false},
      {op::Ne, N, N, CMP_NULL_EQ, true, true},
  };
  for (const Case& k : cases) {
    Assembler a(c);
    a.op(op::Variable, 1, 1);
    a.op(op::Variable, 2, 2);
    // This comes after the Variable instructions on purpose: it replaces the value just loaded
    // into r2.
    if (k.markLeft) a.op(op::Null, 1, 2);
    // r3 starts at 0 and only the code at the taken label sets it to 1. The Goto after the
    // comparison skips that code when execution falls through.
    a.op(op::Integer, 0, 3);
    int taken = a.label();
    a.op5(k.opcode, 1, taken, 2, k.p5);
    int end = a.label();
    a.op(op::Goto, 0, end);
    a.place(taken);
    a.op(op::Integer, 1, 3);
    a.place(end);
    a.op(op::ResultRow, 3, 1);
    a.op(op::Halt);
    Statement* s = a.finish(3, 1, nullptr, 2);
    ASSERT_NE(s, nullptr);
    bindArg(s, 1, k.right);
    bindArg(s, 2, k.left);
    ASSERT_EQ(stepStatement(s), KORVEX_ROW);
    EXPECT_EQ(columnInt64(s, 0), k.jumps ? 1 : 0) << "case " << (&k - cases);
    finalizeStatement(s);
  }
}

TEST_F(InstructionTest, ComparisonUsesTheCollation) {
  CollationDef* nocase = findCollation(c, ENC_UTF8, "NOCASE", false);
  ASSERT_NE(nocase, nullptr);
  Assembler a(c);
  a.op(op::Variable, 1, 1);
  a.op(op::Variable, 2, 2);
  // The collation takes the P4 slot, and the store flag follows as P5.
  a.op4(op::Eq, 1, 3, 2, nocase, P4Collation, CMP_STORE_P2);
  a.op(op::ResultRow, 3, 1);
  a.op(op::Halt);
  Statement* s = a.finish(3, 1, nullptr, 2);
  ASSERT_NE(s, nullptr);
  bindArg(s, 1, T("abc"));
  bindArg(s, 2, T("ABC"));
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  // "ABC" and "abc" differ as bytes, so 1 can come only from comparing under NOCASE.
  EXPECT_EQ(columnInt64(s, 0), 1);
}

TEST_F(InstructionTest, CompareJumpAndPermutation) {
  KeyDescription* kd = newKeyDescription(c, 2, 0);
  ASSERT_NE(kd, nullptr);
  kd->sortOrder[1] = 1;  // key column 1 descending
  // (1, 'b') against (1, 'a'). In order, column 1 decides: 'b' > 'a',
  // negated because it is descending. With the permutation (1, 0) the
  // same fields are compared first, under key column 0 (ascending).
  for (bool permute : {false, true}) {
    Assembler a(c);
    a.op(op::Integer, 1, 1);
    a.op4(op::String8, 0, 2, 0, "b", P4Static);
    a.op(op::Integer, 1, 3);
    a.op4(op::String8, 0, 4, 0, "a", P4Static);
    if (permute) {
      // The order array is allocated on the heap and handed over with the instruction; the test
      // does not free it.
      auto* order = static_cast<int32_t*>(memAlloc(2 * sizeof(int32_t)));
      // Entry i names the field compared under key column i, so {1, 0} puts the texts under column
      // 0 and the integers under column 1.
      order[0] = 1;
      order[1] = 0;
      a.op4(op::Permutation, 0, 0, 0, order, P4IntArray);
    }
    // Each program gets a reference of its own to the key description. The one made at the top
    // belongs to the test and is given up after the loop. P5 = 1 tells Compare to use the
    // permutation.
    a.op4(op::Compare, 1, 3, 2, retainKeyDescription(kd), P4Key, permute ? 1 : 0);
    int jump = a.here();
    // Jump's P1 and P3 are plain addresses: less at +1, greater at +5.
    a.op(op::Jump, jump + 1, jump + 3, jump + 5);
    // The Jump targets are counted by hand. Less is the pair at +1 and +2, equal the pair at +3
    // and +4, greater the single instruction at +5, and all meet at the ResultRow at +6. Adding or
    // removing an instruction in between means adjusting these offsets.
    a.op(op::Integer, -1, 5);
    a.op(op::Goto, 0, jump + 6);
    a.op(op::Integer, 0, 5);
    a.op(op::Goto, 0, jump + 6);
    a.op(op::Integer, 1, 5);
    a.op(op::ResultRow, 5, 1);
    a.op(op::Halt);
    Statement* s = a.finish(5, 1);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(stepStatement(s), KORVEX_ROW);
    // In plain order the integers tie, and 'b' against 'a' is greater but reversed by the
    // descending column, giving -1. Permuted, the texts are compared first in ascending order,
    // giving 1.
    EXPECT_EQ(columnInt64(s, 0), permute ? 1 : -1);
    finalizeStatement(s);
  }
  releaseKeyDescription(kd);
}

TEST_F(InstructionTest, Conversions) {
  // What p2 means depends on the opcode: the amount for AddImm, the affinity letter for Cast. For
  // MustBeInt 0 means there is no jump target, so a value that is not an integer ends the run with
  // an error.
  struct Case {
    uint8_t opcode;
    int p2;
    Arg in;
    const char* expected;
  } cases[] = {
      {op::AddImm, 5, I(2), "i:7"},
      {op::AddImm, 1, T("41"), "i:42"},
      {op::RealAffinity, 0, I(3), "r:3.0"},
      {op::RealAffinity, 0, T("3"), "t:3"},
      {op::Cast, 'D', T("12abc"), "i:12"},
      {op::Cast, 'E', I(2), "r:2.0"},
      {op::Cast, 'B', I(12), "t:12"},
      {op::Cast, 'C', T("1e3"), "i:1000"},
      {op::MustBeInt, 0, T("12"), "i:12"},
      {op::MustBeInt, 0, T("1.0"), "i:1"},
      {op::MustBeInt, 0, R(2.0), "i:2"},
      {op::MustBeInt, 0, T("abc"), "error 20: datatype mismatch"},
  };
  // RealAffinity converts integers only, so text "3" comes back unchanged. Cast to 'D' keeps the
  // numeric prefix of "12abc", and 'C' turns "1e3" into the integer 1000 because the value is
  // whole.
  for (const Case& k : cases) {
    Assembler a(c);
    a.op(op::Variable, 1, 1);
    a.op(op::Copy, 1, 2);  // a writable copy to convert in place
    a.op(k.opcode, 2, k.p2);
    a.op(op::ResultRow, 2, 1);
    a.op(op::Halt);
    Statement* s = a.finish(2, 1, nullptr, 1);
    ASSERT_NE(s, nullptr);
    bindArg(s, 1, k.in);
    int rc = stepStatement(s);
    std::string got = rc == KORVEX_ROW ? typed(s, 0)
                                       : "error " + std::to_string(rc) + ": " + errorMessage(c);
    EXPECT_EQ(got, k.expected) << opcodeName(k.opcode) << " case " << (&k - cases);
    finalizeStatement(s);
  }
}

TEST_F(InstructionTest, MustBeIntJumpsAndAffinityAppliesPerRegister) {
  Assembler a(c);
  a.op(op::Variable, 1, 1);
  a.op(op::Variable, 2, 2);
  // P3 counts the extra registers, so 1 copies two of them.
  a.op(op::Copy, 1, 3, 1);  // r3, r4 = copies of r1, r2
  // One letter for each register from r3 on: 'C' turns the text "5" into an integer and 'B' turns
  // 2.5 into text.
  a.op4(op::Affinity, 3, 2, 0, "CB", P4Static);
  a.op(op::Integer, 0, 5);
  int notInt = a.label();
  // With a jump target a value that is not an integer is no error. The jump skips the instruction
  // that sets r5 to 1, so r5 keeps its 0.
  a.op(op::MustBeInt, 2, notInt);
  a.op(op::Integer, 1, 5);
  a.place(notInt);
  a.op(op::ResultRow, 3, 3);
  a.op(op::Halt);
  Statement* s = a.finish(5, 3, nullptr, 2);
  ASSERT_NE(s, nullptr);
  bindArg(s, 1, T("5"));
  bindArg(s, 2, R(2.5));
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  EXPECT_EQ(typed(s, 0), "i:5");
  EXPECT_EQ(typed(s, 1), "t:2.5");
  EXPECT_EQ(typed(s, 2), "i:0");  // 2.5 is no integer: MustBeInt jumped
}

TEST_F(InstructionTest, MovesAndNulls) {
  Assembler a(c);
  a.op(op::Integer, 1, 1);
  a.op4(op::String8, 0, 2, 0, "two", P4Static);
  a.op(op::Copy, 2, 3, 0);   // P3 = 0 copies one register
  // r4 must still read 1 after the Move below has emptied r1, the register it was copied from.
  a.op(op::SCopy, 1, 4);
  a.op(op::Move, 1, 5, 2);   // r5, r6 = r1, r2; r1, r2 become NULL
  // P2 to P3 is an inclusive range, so both r7 and r8 are set.
  a.op(op::Null, 0, 7, 8);
  a.op(op::ResultRow, 1, 8);
  a.op(op::Halt);
  Statement* s = a.finish(8, 8);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s),
            (std::vector<std::vector<std::string>>{
                {"NULL", "NULL", "two", "1", "1", "two", "NULL", "NULL"}}));
}

TEST_F(InstructionTest, Concatenation) {
  EXPECT_EQ(arith(op::Concat, T("ab"), T("cd")), "t:abcd");
  // Numbers are turned into text before joining: "1" and "2.5" make "12.5", not a sum.
  EXPECT_EQ(arith(op::Concat, I(1), R(2.5)), "t:12.5");
  EXPECT_EQ(arith(op::Concat, N, T("x")), "null");
  // "abc" and "de" are 3 + 2 = 5 bytes, one over this limit, though each fits on its own. The
  // limit is raised again before the programs below, whose eight-byte result would not fit.
  setLimit(c, LIMIT_LENGTH, 4);
  EXPECT_EQ(arith(op::Concat, T("abc"), T("de")), "error 18: string or blob too big");
  setLimit(c, LIMIT_LENGTH, 1000000000);

  // In place (P3 = P2) and with one register on both sides.
  Assembler a(c);
  // r2 starts as "xy", becomes "xyxy" and then "xyxyxyxy". In the last step source and destination
  // are one register, so the bytes must not be overwritten while they are still being read.
  a.op4(op::String8, 0, 1, 0, "xy", P4Static);
  a.op(op::Copy, 1, 2);
  a.op(op::Concat, 1, 2, 2);  // r2 = r2 || r1
  a.op(op::Concat, 2, 2, 2);  // r2 = r2 || r2
  a.op(op::ResultRow, 2, 1);
  a.op(op::Halt);
  Statement* s = a.finish(2, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (std::vector<std::vector<std::string>>{{"xyxyxyxy"}}));

  // The result in the first operand's register (r1 = r2 || r1).
  Assembler b(c);
  b.op4(op::String8, 0, 1, 0, "a", P4Static);
  b.op4(op::String8, 0, 2, 0, "bc", P4Static);
  // The destination is the right-hand operand, so "a" has to survive until it has been placed
  // after "bc".
  b.op(op::Concat, 1, 2, 1);
  b.op(op::ResultRow, 1, 1);
  b.op(op::Halt);
  Statement* t = b.finish(2, 1);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(collectRows(t), (std::vector<std::vector<std::string>>{{"bca"}}));
}

// One program runs twice, first with a foreign key violation and then without. The value 99 in r3
// or r4 would show that a jump was missed.
TEST_F(InstructionTest, CountersAndForeignKeys) {
  Assembler a(c);
  a.op(op::Null, 0, 5);
  a.op(op::Integer, 2, 1);
  a.op(op::Integer, 0, 2);
  int top = a.here();
  a.op(op::AddImm, 2, 1);
  // The test looks at r1 before P3 is added: 2 and 1 jump back, then 0 falls through, so r2 ends
  // at 3.
  a.op(op::IfNotZero, 1, top, -1);  // repeats while r1 counts down: 3 passes
  a.op(op::Integer, 0, 3);
  int zero = a.label();
  a.op(op::JumpZeroIncr, 3, zero);  // r3 was 0: jumps, r3 = 1
  a.op(op::Integer, 99, 3);
  a.place(zero);
  a.op(op::Integer, 5, 4);
  int negative = a.label();
  a.op(op::IfNeg, 4, negative, -6);  // r4 = -1: jumps
  a.op(op::Integer, 99, 4);
  a.place(negative);
  // The instruction's address is kept so that its P2, the amount added to the counter, can be
  // changed between the two runs.
  int counter = a.op(op::FkCounter, 0, 1);
  int clean = a.label();
  a.op(op::FkIfZero, 0, clean);
  a.op(op::Integer, 7, 5);
  a.place(clean);
  a.op(op::ResultRow, 2, 4);
  a.op(op::Halt);
  Statement* s = a.finish(5, 4);
  ASSERT_NE(s, nullptr);
  // An immediate violation stops the row; the FOREIGN KEY code is kept.
  c->errorMask = 0xffffffff;
  EXPECT_EQ(stepStatement(s), KORVEX_CONSTRAINT_FOREIGNKEY);
  EXPECT_STREQ(errorMessage(c), "FOREIGN KEY constraint failed");
  // Reset returns the failed run's code once more and makes the statement ready to run from the
  // start.
  EXPECT_EQ(resetStatement(s), KORVEX_CONSTRAINT_FOREIGNKEY);
  // Without the violation FkIfZero jumps over r5 = 7.
  s->program->ops[counter].p2 = 0;
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  EXPECT_EQ(typed(s, 0), "i:3");
  EXPECT_EQ(typed(s, 1), "i:1");
  EXPECT_EQ(typed(s, 2), "i:-1");
  // r5 still holds the NULL from the first instruction, which proves that the assignment of 7 was
  // skipped.
  EXPECT_EQ(typed(s, 3), "null");
}

TEST_F(InstructionTest, ChangeCountsAndExpire) {
  Assembler a(c);
  a.op(op::ResetCount);
  a.op(op::Expire, 1);
  a.op(op::Halt);
  Statement* s = a.finish(1, 0);
  ASSERT_NE(s, nullptr);
  // The program changes no rows itself, so the count is planted by hand for ResetCount to pass on
  // to the connection.
  s->program->changeCount = 3;
  // Read before the run, since the total is added to while the connection's change count is
  // replaced.
  int64_t total = c->totalChanges;
  EXPECT_EQ(stepStatement(s), KORVEX_DONE);
  EXPECT_EQ(c->changes, 3);
  EXPECT_EQ(c->totalChanges, total + 3);
  EXPECT_TRUE(s->expired);
}

TEST_F(InstructionTest, VariableAndBlobLimits) {
  Assembler a(c);
  a.op(op::Variable, 1, 1);
  // P1 gives the length, so the zero byte in the middle belongs to the value. Taken as a C string
  // it would end after "a".
  a.op4(op::Blob, 3, 2, 0, "a\0b", P4Static);
  a.op(op::ResultRow, 1, 2);
  a.op(op::Halt);
  Statement* s = a.finish(2, 2, nullptr, 1);
  ASSERT_NE(s, nullptr);
  // Lowered only now, when the program is already built. Of the texts bound below, 8 bytes exceed
  // the limit and 3 do not.
  setLimit(c, LIMIT_LENGTH, 5);
  // A caller-owned text over the limit is stored but reported, and the
  // statement refuses to use it.
  EXPECT_EQ(bindText(s, 1, "abcdefgh", 8, kStaticData), KORVEX_TOOBIG);
  EXPECT_EQ(stepStatement(s), KORVEX_TOOBIG);
  EXPECT_STREQ(errorMessage(c), "string or blob too big");
  resetStatement(s);
  ASSERT_EQ(bindText(s, 1, "abc", 3, kStaticData), KORVEX_OK);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  EXPECT_EQ(columnType(s, 1), DATATYPE_BLOB);
  EXPECT_EQ(columnBytes(s, 1), 3);
  // memcmp over the full length, because a string comparison would stop at the zero byte.
  EXPECT_EQ(std::memcmp(columnBlob(s, 1), "a\0b", 3), 0);
  setLimit(c, LIMIT_LENGTH, 1000000000);
}

TEST_F(InstructionTest, RowSetReadsBackSortedWithoutDuplicates) {
  Assembler a(c);
  // The program never sets up r1: the first RowSetAdd has to create the set there. The second 5
  // must leave no trace in the output.
  for (int v : {5, 3, 5, 1}) {
    a.op(op::Integer, v, 2);
    a.op(op::RowSetAdd, 1, 2);
  }
  int done = a.label();
  // Each pass moves the next value into r3 and goes back to this address; once the set is used up,
  // the read jumps to done.
  int next = a.op(op::RowSetRead, 1, done, 3);
  a.op(op::ResultRow, 3, 1);
  a.op(op::Goto, 0, next);
  a.place(done);
  a.op(op::Halt);
  Statement* s = a.finish(3, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (std::vector<std::vector<std::string>>{{"1"}, {"3"}, {"5"}}));
}

TEST_F(InstructionTest, RowSetTestSeesEarlierBatchesOnly) {
  // RowSetTest r1, jump, r2, batch: r3 counts the jumps.
  auto build = [&](std::initializer_list<std::pair<int, int>> probes) {
    Assembler a(c);
    a.op(op::Integer, 0, 3);
    // r4 holds the constant 1 that is added to r3 each time a probe is found.
    a.op(op::Integer, 1, 4);
    for (auto [value, batch] : probes) {
      a.op(op::Integer, value, 2);
      int found = a.label();
      int after = a.label();
      // The batch number itself is carried in the pointer argument, and the kind P4Int32 says to
      // read it as an integer, not as an address.
      a.op4(op::RowSetTest, 1, found, 2, reinterpret_cast<void*>(intptr_t(batch)), P4Int32);
      a.op(op::Goto, 0, after);
      a.place(found);
      a.op(op::Add, 4, 3, 3);
      a.place(after);
    }
    a.op(op::ResultRow, 3, 1);
    a.op(op::Halt);
    return a.finish(4, 1);
  };
  // 7 inserted in batch 1 is invisible to batch 1, visible to batch 2;
  // batch -1 (test only) never inserts; batch 0 inserts without testing.
  Statement* s = build({{7, 1}, {7, 1}, {7, 2}, {8, 0}, {8, 3}, {9, -1}, {9, 4}});
  // Traced: 7 is inserted, missed within its own batch 1, then found in batch 2 (count 1). 8 goes
  // in untested under batch 0 and is found in batch 3 (count 2). 9 is only tested under -1, so
  // batch 4 does not find it, and the count stays at 2.
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(collectRows(s), (std::vector<std::vector<std::string>>{{"2"}}));
}
