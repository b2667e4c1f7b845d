// The expression coder's own rules: the declared-type affinity rule, the
// tests on trees, and the temporary-register pool with the column cache.
#include <string>

#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "sql/schema.h"
#include "tests/unit/compiler/tree_test_util.h"
#include "vm/program.h"

namespace korvex::testing {
namespace {

using ExprCode = TreeTest;

// A table of four plain columns, enough for the column fetches below.
struct PlainTable {
  ColumnDef columns[4]{};
  TableDef table{};
  PlainTable() {
    for (ColumnDef& column : columns) column.affinity = AFFINITY_BLOB;
    // The name is a string literal behind a const_cast, so nothing may write to it or free it.
    table.name = const_cast<char*>("t");
    // The pointer refers to this object's own array, so a copied PlainTable would still point at
    // the original's columns.
    table.columns = columns;
    table.columnCount = 4;
    // A zeroed field would name column 0; -1 matches none of the four indexes.
    table.integerKey = -1;
  }
};

TEST(AffinityOfType, TheTypeRule) {
  struct Case {
    const char* type;
    char affinity;
    int size;
  };
  // INT anywhere in the name wins, so FLOATING POINT (through POINT) and CHARINT both expect 'D'.
  // The sizes for text and blob types fit n / 4 + 1 in integer division: 100 gives 26, 40 gives
  // 11, 3 gives 1, while 4000 would give 1001 and is held to 255. DECIMAL(10,5) stays at 1 despite
  // its digits.
  const Case cases[] = {
      {nullptr, 'C', 1},          {"", 'C', 1},
      {"INTEGER", 'D', 1},        {"VARCHAR(100)", 'B', 26},
      {"CHAR(3)", 'B', 1},        {"TEXT", 'B', 5},
      {"CLOB", 'B', 5},           {"BLOB", 'A', 5},
      {"BLOB(40)", 'A', 11},      {"DOUBLE PRECISION", 'E', 1},
      {"FLOATING POINT", 'D', 1}, {"CHARINT", 'D', 1},
      {"TEXTBLOB", 'B', 5},       {"REAL", 'E', 1},
      {"DECIMAL(10,5)", 'C', 1},  {"varchar(4000)", 'B', 255},
  };
  for (const Case& tc : cases) {
    // No case expects -1, so a call that leaves the size unset fails the check.
    int size = -1;
    EXPECT_EQ(affinityOfType(tc.type, &size), tc.affinity) << (tc.type ? tc.type : "null");
    EXPECT_EQ(size, tc.size) << (tc.type ? tc.type : "null");
  }
}

// The result has three grades: 0 for equal trees, 1 when only the collation differs, 2 for any
// other difference seen here. A null against a node is 2, but two nulls are equal.
TEST_F(ExprCode, CompareExprTellsCollationOnlyDifferences) {
  TokenSpan nocase = tok("nocase"), binary = tok("binary");
  ExprNode* one = num("1");
  ExprNode* otherOne = num("1");
  ExprNode* two = num("2");
  // This value does not fit in 32 bits, so the pair covers integer literals that a plain int
  // cannot hold.
  ExprNode* big = num("99999999999");
  ExprNode* bigAgain = num("99999999999");
  ExprNode* a = name("a");
  ExprNode* aCollated = makeCollate(ctx(), name("a"), &nocase);
  ExprNode* aBinary = makeCollate(ctx(), name("a"), &binary);
  ExprNode* sum = bin(NODE_PLUS, name("a"), num("1"));
  ExprNode* otherSum = bin(NODE_PLUS, name("a"), num("2"));
  EXPECT_EQ(compareExpr(nullptr, nullptr, -1), 0);
  EXPECT_EQ(compareExpr(one, nullptr, -1), 2);
  EXPECT_EQ(compareExpr(one, otherOne, -1), 0);
  EXPECT_EQ(compareExpr(one, two, -1), 2);
  EXPECT_EQ(compareExpr(big, bigAgain, -1), 0);
  EXPECT_EQ(compareExpr(one, big, -1), 2);
  EXPECT_EQ(compareExpr(aCollated, a, -1), 1);
  EXPECT_EQ(compareExpr(a, aCollated, -1), 1);
  EXPECT_EQ(compareExpr(aCollated, aBinary, -1), 1);
  EXPECT_EQ(compareExpr(sum, otherSum, -1), 2);
  ExprNodeList* l1 = list({num("1"), num("2")});
  ExprNodeList* l2 = list({num("1"), num("2")});
  EXPECT_EQ(compareExprList(l1, l2, -1), 0);
  // The expressions still match after this; the sort order alone turns the result from 0 into 1.
  listSetSortOrder(l2, 1);
  EXPECT_EQ(compareExprList(l1, l2, -1), 1);
  for (ExprNode* e : {one, otherOne, two, big, bigAgain, a, aCollated, aBinary, sum, otherSum})
    freeExpr(c(), e);
  freeList(c(), l1);
  freeList(c(), l2);
}

TEST_F(ExprCode, ConstantTestsInTheirModes) {
  TokenSpan f = tok("f"), p = tok(":p");
  ExprNode* call = makeFunction(ctx(), list({num("1")}), &f, false);
  EXPECT_FALSE(isConstant(call));
  EXPECT_TRUE(isConstantOrFunction(call, false));
  // The same call changes from not constant to constant through this flag alone;
  // isConstantOrFunction accepted it without the flag.
  call->flags |= NF_CONST_FUNC;
  EXPECT_TRUE(isConstant(call));

  ExprNode* parameter = bin(NODE_PLUS, newNode(c(), NODE_PARAMETER, &p, false), num("1"));
  // These two checks have to come before the call with true, because that call rewrites the
  // parameter node to NODE_NULL in place.
  EXPECT_TRUE(isConstant(parameter));
  EXPECT_FALSE(isConstantOrFunction(parameter, false));
  EXPECT_TRUE(isConstantOrFunction(parameter, true));
  EXPECT_EQ(parameter->left->kind, NODE_NULL);  // schema text: a parameter reads as NULL

  ExprNode* column = bin(NODE_PLUS, name("x"), num("1"));
  // The name node is turned into a column reference by hand, as no name resolution runs here.
  // Cursor 3 is then the one cursor for which the sum counts as constant.
  column->left->kind = NODE_COLUMN_REF;
  column->left->cursor = 3;
  EXPECT_FALSE(isConstant(column));
  EXPECT_TRUE(isConstantForCursor(column, 3));
  EXPECT_FALSE(isConstantForCursor(column, 4));

  ExprNode* joined = num("1");
  joined->flags |= NF_FROM_JOIN;
  EXPECT_TRUE(isConstant(joined));
  EXPECT_FALSE(isConstantNotJoin(joined));

  int value = 0;
  // Builds -(+42): the unary plus is looked through and the minus is applied to the value found
  // below it.
  ExprNode* negated = bin(NODE_NEGATE, bin(NODE_UNARY_PLUS, num("42"), nullptr), nullptr);
  EXPECT_TRUE(isIntegerConstant(negated, &value));
  EXPECT_EQ(value, -42);
  for (ExprNode* e : {call, parameter, column, joined, negated}) freeExpr(c(), e);
}

TEST_F(ExprCode, TemporaryRegistersWaitForTheCacheToLetGo) {
  PlainTable plain;
  const TableDef* t = &plain.table;
  // Registers 1..3 are temporaries; the cache claims 2 for column 0 of
  // cursor 5.
  const int r1 = allocTemp(ctx()), r2 = allocTemp(ctx()), r3 = allocTemp(ctx());
  // The later expectations are written relative to r3, so they rely on the three registers being
  // consecutive.
  EXPECT_EQ(r1 + 2, r3);
  cacheStore(ctx(), 5, 0, r2);
  releaseTemp(ctx(), r1);
  releaseTemp(ctx(), r2);  // deferred: the cache still promises its content
  EXPECT_EQ(allocTemp(ctx()), r1);
  // Register 2 was released but is still held by the cache, so the pool is empty and a new
  // register, 4, is made.
  EXPECT_EQ(allocTemp(ctx()), r3 + 1);
  // A hit pins the register: the deferred release is cancelled.
  EXPECT_EQ(codeColumn(ctx(), t, 0, 5, 99, 0), r2);
  cacheClear(ctx());
  // Clearing the cache does not bring register 2 back, since the hit handed it to a user.
  // Registers 1 to 4 are all taken and the next is 5.
  EXPECT_EQ(allocTemp(ctx()), r3 + 2);
  // Without the hit the release happens when the entry goes.
  cacheStore(ctx(), 5, 1, r3);
  releaseTemp(ctx(), r3);
  // Dropping the entry completes the release that was put off above, so the next allocation
  // returns r3 itself.
  cacheRemove(ctx(), r3, 1);
  EXPECT_EQ(allocTemp(ctx()), r3);
}

TEST_F(ExprCode, CacheLevelsAndEviction) {
  PlainTable plain;
  const TableDef* t = &plain.table;
  cacheStore(ctx(), 1, 0, 10);
  // Entries stored after a push belong to the inner level and go with the matching pop; column 0,
  // stored before it, survives.
  cachePush(ctx());
  cacheStore(ctx(), 1, 1, 11);
  EXPECT_EQ(codeColumn(ctx(), t, 1, 1, 50, 0), 11);
  cachePop(ctx());  // the entry of the code that may not have run goes
  EXPECT_EQ(codeColumn(ctx(), t, 0, 1, 50, 0), 10);
  // Fill all ten entries; the eleventh replaces the least recently used.
  for (int i = 1; i < kColumnCacheSlots; i++) cacheStore(ctx(), 2, int16_t(i), 20 + i);
  codeColumn(ctx(), t, 0, 1, 50, 0);  // column 0 of cursor 1 is used again
  // The touch above leaves column 1 of cursor 2, in register 21, as the oldest entry, and this
  // store takes its slot.
  cacheStore(ctx(), 3, 0, 40);
  EXPECT_EQ(codeColumn(ctx(), t, 0, 1, 50, 0), 10);
  EXPECT_EQ(codeColumn(ctx(), t, 0, 3, 50, 0), 40);
  // The column of cursor 2 stored first is gone: a miss codes a fetch.
  EXPECT_EQ(codeColumn(ctx(), t, 1, 2, 50, 0), 50);
  ASSERT_NE(ctx()->program, nullptr);
  // Index -1 addresses the instruction coded last, here the fetch of the miss above.
  const Instruction* fetch = instructionAt(ctx()->program, -1);
  EXPECT_EQ(fetch->opcode, op::Column);
  EXPECT_EQ(fetch->p1, 2);
  EXPECT_EQ(fetch->p3, 50);
  releaseCompileContext(ctx());
}

TEST_F(ExprCode, TheCacheCanBeSwitchedOff) {
  PlainTable plain;
  const TableDef* t = &plain.table;
  c()->disabledOptimizations = OPTIMIZE_COLUMN_CACHE;
  cacheStore(ctx(), 1, 0, 10);
  // With the cache on, this would return register 10; now it is a miss and the value goes to the
  // target, 60.
  EXPECT_EQ(codeColumn(ctx(), t, 0, 1, 60, 0), 60);
  releaseCompileContext(ctx());
}

TEST_F(ExprCode, RangesComeFromTheFreeRun) {
  const int first = allocTempRange(ctx(), 5);
  releaseTempRange(ctx(), first, 5);
  // The released run is first to first + 4. Three registers come off its front, the next two use
  // up first + 3 and first + 4, and the last request needs new registers from first + 5.
  EXPECT_EQ(allocTempRange(ctx(), 3), first);
  EXPECT_EQ(allocTempRange(ctx(), 2), first + 3);
  EXPECT_EQ(allocTempRange(ctx(), 2), first + 5);  // the run is used up
}

}  // namespace
}  // namespace korvex::testing

namespace korvex::testing {
namespace {

TEST_F(ExprCode, ColumnsOfEphemeralTablesGetUniqueNames) {
  TokenSpan a = tok("a"), upper = tok("A"), suffixed = tok("a:1"), b = tok("b");
  ExprNodeList* results = nullptr;
  for (const TokenSpan* name : {&a, &upper, &suffixed}) {
    results = listAppend(ctx(), results, num("1"));
    listSetName(ctx(), results, name, false);
  }
  // This entry has no alias, so its column name comes from the identifier in the expression.
  results = listAppend(ctx(), results, newNode(c(), NODE_NAME, &b, true));
  int count = 0;
  char** names = columnsFromResultList(ctx(), results, &count);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(names[0], "a");
  // Names are compared without regard to case, so "A" clashes with "a" and gets a suffix. The
  // third alias, "a:1", then clashes with "A:1"; its old suffix is replaced, giving "a:2" and not
  // "a:1:1".
  EXPECT_STREQ(names[1], "A:1");
  EXPECT_STREQ(names[2], "a:2");
  EXPECT_STREQ(names[3], "b");
  // The caller owns both the strings and the array that holds them.
  for (int i = 0; i < count; i++) dbFree(c(), names[i]);
  dbFree(c(), names);
  freeList(c(), results);
}

}  // namespace
}  // namespace korvex::testing
