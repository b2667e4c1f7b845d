// The EXPLAIN listing of a small program (with a sub-program and the P4
// texts of each kind) and the EXPLAIN QUERY PLAN rows.
#include <string>
#include <vector>

#include "base/allocator.h"
#include "core/collation_registry.h"
#include "core/function_registry.h"
#include "tests/unit/vm/vm_fixture.h"
#include "vm/key.h"

using namespace korvex;
using namespace korvex::testing;

using Rows = std::vector<std::vector<std::string>>;

namespace {

// The body can stay empty: the listing prints the function's name and argument count without
// running the program.
void identity(FunctionContext*, int, Value**) {}

Value* newTextValue(Connection* c, const char* text) {
  auto* v = static_cast<Value*>(memAlloc(sizeof(Value)));
  v->init(c);
  v->setText(text, -1, ENC_UTF8, VALUE_TRANSIENT);
  return v;
}

}  // namespace

// Builds one instruction for each kind of P4 operand and compares the whole listing, so a change
// to the text of any operand shows up as a differing row.
TEST_F(VmTest, ExplainListsEveryInstructionThenTheSubPrograms) {
  ASSERT_EQ(createFunction(c, "ident", 1, ENC_UTF8, nullptr, identity, nullptr, nullptr, nullptr),
            KORVEX_OK);
  FunctionDef* def = findFunction(c, "ident", 5, 1, ENC_UTF8, false);
  CollationDef* binary = findCollation(c, ENC_UTF8, "BINARY", false);
  CollationDef* nocase = findCollation(c, ENC_UTF8, "NOCASE", false);
  KeyDescription* key = newKeyDescription(c, 2, 0);
  KeyDescription* wide = newKeyDescription(c, 10, 0);
  ASSERT_TRUE(def && binary && nocase && key && wide);
  // Gives "k(2,B,-nil)" in the listing: BINARY is shortened to B, the second column has no
  // collation and prints as nil, and its sort order of 1 adds the minus sign.
  key->collations[0] = binary;
  key->sortOrder[1] = 1;
  // Ten named collations are too long for the P4 column, so the listing shows the first three and
  // ends with "...".
  for (int i = 0; i < 10; i++) wide->collations[i] = nocase;

  static int token;
  Assembler body(c);
  body.op(op::Integer, 1, 1);
  body.op(op::Halt);
  SubProgram* sub = takeSubProgram(body.take(), 1, 0, &token);
  ASSERT_NE(sub, nullptr);

  Assembler a(c);
  linkSubProgram(a.program(), sub);
  // The value is below the 32-bit minimum of -2147483648, so it shows that the listing prints the
  // full 64-bit operand.
  auto* big = static_cast<int64_t*>(memAlloc(sizeof(int64_t)));
  *big = -9000000000LL;
  auto* real = static_cast<double*>(memAlloc(sizeof(double)));
  *real = 0.1;
  a.op(op::Init, 0, 1);
  a.op4(op::Program, 1, 2, 2, sub, P4Program);
  a.op4(op::Compare, 1, 2, 2, key, P4Key);
  a.op4(op::Compare, 1, 2, 2, wide, P4Key);
  a.op4(op::Function, 0, 1, 2, def, P4Function, 1);
  // P5 is listed as two hex digits: 'C' is 0x43, and together with the CMP_STORE_P2 bit it gives
  // the "63" expected below.
  a.op4(op::Eq, 1, 0, 3, nocase, P4Collation, CMP_STORE_P2 | 'C');
  a.op4(op::Int64, 0, 3, 0, big, P4Int64);
  a.op4(op::Real, 0, 4, 0, real, P4Real);
  a.op4(op::Noop, 0, 0, 0, newTextValue(c, "abc"), P4Value);
  a.op4(op::Halt, 0, 0, 0, "all done", 0);
  // The last argument selects the mode: 1 lists the instructions, 2 lists only the query plan, and
  // 0, as in the fault tests, runs the program.
  Statement* s = a.finish(4, 0, "EXPLAIN ...", 0, nullptr, 1);
  ASSERT_NE(s, nullptr);

  ASSERT_EQ(columnCount(s), 8);
  std::vector<std::string> names;
  for (int i = 0; i < 8; i++) names.push_back(columnName(s, i));
  EXPECT_EQ(names, (std::vector<std::string>{"addr", "opcode", "p1", "p2", "p3", "p4", "p5",
                                             "comment"}));
  Rows expected = {
      {"0", "Init", "0", "1", "0", "", "00", "NULL"},
      {"1", "Program", "1", "2", "2", "program", "00", "NULL"},
      {"2", "Compare", "1", "2", "2", "k(2,B,-nil)", "00", "NULL"},
      {"3", "Compare", "1", "2", "2", "k(10,NOCASE,NOCASE,NOCASE,...)", "00", "NULL"},
      {"4", "Function", "0", "1", "2", "ident(1)", "01", "NULL"},
      {"5", "Eq", "1", "0", "3", "(NOCASE)", "63", "NULL"},
      {"6", "Int64", "0", "3", "0", "-9000000000", "00", "NULL"},
      {"7", "Real", "0", "4", "0", "0.1", "00", "NULL"},
      {"8", "Noop", "0", "0", "0", "abc", "00", "NULL"},
      {"9", "Halt", "0", "0", "0", "all done", "00", "NULL"},
      // The sub-program follows with continuing addresses.
      {"10", "Integer", "1", "1", "0", "", "00", "NULL"},
      {"11", "Halt", "0", "0", "0", "", "00", "NULL"},
  };
  int rc;
  EXPECT_EQ(collectRows(s, &rc), expected);
  EXPECT_EQ(rc, KORVEX_DONE);
  EXPECT_EQ(columnType(s, 0), DATATYPE_NULL);  // no current row after the end
  // Listing again after a reset gives the same rows.
  EXPECT_EQ(resetStatement(s), KORVEX_OK);
  EXPECT_EQ(collectRows(s), expected);
}

// Of the five instructions only the two Explain ones may give rows. Their P1, P2 and P3 become the
// first three columns and the P4 text becomes "detail"; Init, Integer and Halt are skipped.
TEST_F(VmTest, ExplainQueryPlanListsOnlyExplainInstructions) {
  Assembler a(c);
  a.op(op::Init);
  a.op4(op::Explain, 0, 0, 0, "SCAN TABLE t", 0);
  a.op(op::Integer, 1, 1);
  a.op4(op::Explain, 1, 2, 3, "SEARCH TABLE u USING INDEX i (a=?)", 0);
  a.op(op::Halt);
  Statement* s = a.finish(1, 0, nullptr, 0, nullptr, 2);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(columnCount(s), 4);
  EXPECT_STREQ(columnName(s, 0), "selectid");
  EXPECT_STREQ(columnName(s, 3), "detail");
  EXPECT_EQ(collectRows(s), (Rows{{"0", "0", "0", "SCAN TABLE t"},
                                  {"1", "2", "3", "SEARCH TABLE u USING INDEX i (a=?)"}}));
}

TEST_F(VmTest, ExplainStopsWhenInterrupted) {
  Assembler a(c);
  a.op(op::Init);
  a.op(op::Halt);
  Statement* s = a.finish(1, 0, nullptr, 0, nullptr, 1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  // One of two instructions has been listed, so a row is still due and the next step can only stop
  // because of the interrupt. The listing has to check for it itself, since no program is running.
  interruptConnection(c);
  EXPECT_EQ(stepStatement(s), KORVEX_INTERRUPT);
  EXPECT_STREQ(errorMessage(c), "interrupted");
}
