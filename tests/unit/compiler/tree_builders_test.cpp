// Node construction, dequoting, heights and the depth limit, and the
// expression shapes of the grammar's constructs.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/unit/compiler/tree_test_util.h"

namespace korvex::testing {
namespace {

using TreeBuilders = TreeTest;

// NF_INT_VALUE tells which field to read: intValue when the literal fits a signed 32-bit integer,
// otherwise the original text in token.
TEST_F(TreeBuilders, IntegerLiteralsBecomeValuesOnlyWhenTheyFit32Bits) {
  struct Case {
    const char* text;
    bool isValue;
    int32_t value;
  };
  // The bounds are tried on both sides: 2147483647 fits and 2147483648 does not. Leading zeros do
  // not count as digits, so the 13 characters of 0000000000042 still give 42. Hex is held to the
  // same signed range, so 0x80000000 stays text instead of wrapping to a negative value.
  const Case cases[] = {
      {"0", true, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"0000000000042", true, 42},
      {"12345678901", false, 0},
      {"0x7fffffff", true, 2147483647},
      {"0X00000000000010", true, 16},
      {"0x80000000", false, 0},
      {"0x1ffffffff", false, 0},
  };
  for (const Case& tc : cases) {
    ExprNode* p = num(tc.text);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((p->flags & NF_INT_VALUE) != 0, tc.isValue) << tc.text;
    if (tc.isValue)
      EXPECT_EQ(p->intValue, tc.value) << tc.text;
    else
      EXPECT_STREQ(p->token, tc.text);
    EXPECT_EQ(p->height, 1);
    EXPECT_EQ(p->aggIndex, -1);
    freeExpr(c(), p);
  }
  // Only integer literals are parsed; other kinds keep their text.
  ExprNode* f = leaf(NODE_FLOAT, "12");
  // The text 12 would fit as an integer, but the node kind decides, so it stays text.
  EXPECT_STREQ(f->token, "12");
  freeExpr(c(), f);
}

TEST_F(TreeBuilders, DequotingOfTokens) {
  struct Case {
    const char* text;
    bool dequote;
    const char* result;
    bool dblQuoted;
  };
  // A doubled closing quote inside the text collapses to one, so 'it''s' gives it's. Just the
  // double quote sets NF_DBL_QUOTED; single quotes, brackets and backticks do not. A lone quote
  // has no closing partner and is left as it is, and with dequote false the quotes are kept.
  const Case cases[] = {
      {"'it''s'", true, "it's", false},   {"''", true, "", false},
      {"\"a\"\"b\"", true, "a\"b", true}, {"[x y]", true, "x y", false},
      {"`a``b`", true, "a`b", false},     {"'", true, "'", false},
      {"'x'", false, "'x'", false},       {"plain", true, "plain", false},
  };
  for (const Case& tc : cases) {
    TokenSpan t = tok(tc.text);
    ExprNode* p = newNode(c(), NODE_STRING, &t, tc.dequote);
    EXPECT_STREQ(p->token, tc.result) << tc.text;
    EXPECT_EQ((p->flags & NF_DBL_QUOTED) != 0, tc.dblQuoted) << tc.text;
    // The text lives in the node's own allocation.
    EXPECT_EQ(p->token, reinterpret_cast<char*>(p + 1));
    freeExpr(c(), p);
  }
  ExprNode* bare = newNode(c(), NODE_ALL_COLUMNS, nullptr, false);
  EXPECT_EQ(bare->token, nullptr);
  freeExpr(c(), bare);
}

TEST_F(TreeBuilders, HeightsAndPropagatedFlags) {
  // (x COLLATE nocase) + (SELECT a+1 FROM t)
  TokenSpan nocase = tok("nocase");
  ExprNode* coll = makeCollate(ctx(), name("x"), &nocase);
  ASSERT_EQ(coll->flags & (NF_HAS_COLLATE | NF_SKIP), NF_HAS_COLLATE | NF_SKIP);
  EXPECT_EQ(coll->height, 2);
  TokenSpan t = tok("t");
  SelectTree* sel = newSelect(ctx(), list({bin(NODE_PLUS, name("a"), num("1"))}),
                              fromListAppend(ctx(), nullptr, &t, nullptr), nullptr, nullptr,
                              nullptr, nullptr, 0, nullptr, nullptr);
  // The SELECT is as high as its highest expression, here a+1 with height 2, and the sub-query
  // node adds one to give 3.
  ExprNode* sub = makeSubquery(ctx(), NODE_SELECT, sel);
  EXPECT_EQ(sub->flags & (NF_HOLDS_SELECT | NF_HAS_SUBQUERY), NF_HOLDS_SELECT | NF_HAS_SUBQUERY);
  EXPECT_EQ(sub->height, 3);
  ExprNode* plus = bin(NODE_PLUS, coll, sub);
  // One more than the higher operand: max(2, 3) + 1 = 4.
  EXPECT_EQ(plus->height, 4);
  // The left operand contributes the collation bit and the right one the sub-query bit, so the
  // parent must merge the flags of both sides.
  EXPECT_EQ(plus->flags & NF_PROPAGATE, NF_PROPAGATE);
  // List items propagate too.
  ExprNode* fn = makeFunction(ctx(), list({num("1"), plus}), &t, false);
  // The list adds no level of its own: its highest item has height 4, and the function node makes
  // it 5.
  EXPECT_EQ(fn->height, 5);
  EXPECT_EQ(fn->flags & NF_PROPAGATE, NF_PROPAGATE);
  EXPECT_EQ(ctx()->errorCount, 0);
  freeExpr(c(), fn);
}

TEST_F(TreeBuilders, DepthLimitAcceptsTheLimitAndRejectsOneMore) {
  c()->limits[LIMIT_EXPR_DEPTH] = 10;
  ExprNode* chain = num("1");
  // h is the height of the tree after each step: the leaf counts as 1, and nine additions bring it
  // to 10, which is still allowed.
  for (int h = 2; h <= 10; ++h) chain = bin(NODE_PLUS, chain, num("1"));
  EXPECT_EQ(chain->height, 10);
  EXPECT_EQ(ctx()->errorCount, 0);
  // Exceeding the limit records an error but still returns the node. The caller goes on owning it,
  // and it is reused below as the deep arm.
  chain = bin(NODE_PLUS, chain, num("1"));
  EXPECT_EQ(chain->height, 11);
  EXPECT_EQ(error(), "Expression tree is too large (maximum depth 10)");
  EXPECT_EQ(ctx()->resultCode, 1);
  resetError();
  // A sub-query counts with the height of its deepest arm.
  SelectTree* arm1 = selectFrom("t", num("1"));
  SelectTree* arm2 = selectFrom("t", chain);
  // With the deep arm on the left it is reached through prior, not as the head. Looking at the
  // head alone would give height 2 instead of 11 + 1 = 12.
  SelectTree* compound = makeCompound(ctx(), arm2, TOKEN_UNION, arm1);  // deep arm on the left
  ExprNode* exists = makeSubquery(ctx(), NODE_EXISTS, compound);
  EXPECT_EQ(exists->height, 12);
  EXPECT_EQ(error(), "Expression tree is too large (maximum depth 10)");
  freeExpr(c(), exists);
}

TEST_F(TreeBuilders, MakeAndFoldsALiteralZero) {
  struct Case {
    const char* name;
    // The operands are built afresh for each case because makeAnd takes ownership of them; when it
    // folds, it also has to release the side it drops.
    std::function<ExprNode*()> left, right;
    std::string shape;
  };
  // A zero that carries NF_FROM_JOIN must keep its AND, unlike the plain zero in the first case.
  auto joinZero = [this] {
    ExprNode* z = num("0");
    z->flags |= NF_FROM_JOIN;
    return z;
  };
  // Folding looks for an integer value of zero on either side, and -0 counts although it is a
  // NEGATE node. The string '0' does not count. A null operand means there is no condition on that
  // side, so the other operand is returned without an AND around it.
  const Case cases[] = {
      {"0 AND x", [this] { return num("0"); }, [this] { return name("x"); }, "INTEGER#0"},
      {"x AND 0", [this] { return name("x"); }, [this] { return num("0"); }, "INTEGER#0"},
      {"-0 AND x", [this] { return bin(NODE_NEGATE, num("0"), nullptr); },
       [this] { return name("x"); }, "INTEGER#0"},
      {"join 0", joinZero, [this] { return name("x"); }, "AND(INTEGER#0,NAME:x)"},
      {"1 AND x", [this] { return num("1"); }, [this] { return name("x"); },
       "AND(INTEGER#1,NAME:x)"},
      {"'0' AND x", [this] { return leaf(NODE_STRING, "0"); }, [this] { return name("x"); },
       "AND(STRING:0,NAME:x)"},
      {"none AND x", [] { return nullptr; }, [this] { return name("x"); }, "NAME:x"},
      {"x AND none", [this] { return name("x"); }, [] { return nullptr; }, "NAME:x"},
  };
  for (const Case& tc : cases) {
    ExprNode* p = makeAnd(c(), tc.left(), tc.right());
    EXPECT_EQ(dump(p), tc.shape) << tc.name;
    freeExpr(c(), p);
  }
  // The parser's AND goes through the same folding.
  ExprNode* p = bin(NODE_AND, name("x"), num("0"));
  EXPECT_EQ(dump(p), "INTEGER#0");
  freeExpr(c(), p);
}

// In the shapes a colon precedes the text of a node and # an integer value. Parentheses hold the
// left and right operands, with - for a missing one, square brackets hold the argument list, and
// braces hold a sub-query.
TEST_F(TreeBuilders, ExpressionShapes) {
  TokenSpan like = tok("LIKE"), f = tok("f"), nocase = tok("nocase"), a = tok("a"),
            b = tok("b"), cc = tok("c"), msg = tok("'boom'"), t = tok("t"), db = tok("db");
  struct Case {
    const char* name;
    std::function<ExprNode*()> build;
    std::string shape;
  };
  // Several constructs do not keep their own node. IN () becomes the constant 0, or 1 when
  // negated, and x is released. A list of one value becomes EQ or NE. LIKE becomes a call with the
  // pattern first, so x LIKE y gives [y, x]. Other negated forms get a NOT on top. ELSE is added
  // as the last CASE list item, so an odd count means that an ELSE is there.
  const Case cases[] = {
      {"a.b", [&] { return makeQualifiedName(ctx(), &a, &b, nullptr); },
       "DOT(NAME:a,NAME:b)"},
      {"a.b.c", [&] { return makeQualifiedName(ctx(), &a, &b, &cc); },
       "DOT(NAME:a,DOT(NAME:b,NAME:c))"},
      {"x IS y", [&] { return makeIs(ctx(), name("x"), name("y"), false); },
       "IS(NAME:x,NAME:y)"},
      {"x IS NULL", [&] { return makeIs(ctx(), name("x"), leaf(NODE_NULL, "NULL"), false); },
       "ISNULL(NAME:x,-)"},
      {"x IS NOT NULL",
       [&] { return makeIs(ctx(), name("x"), leaf(NODE_NULL, "NULL"), true); },
       "NOTNULL(NAME:x,-)"},
      {"x LIKE y", [&] { return makeLike(ctx(), name("x"), &like, name("y"), nullptr, false); },
       "FUNC:LIKE[NAME:y,NAME:x]"},
      {"x NOT LIKE y ESCAPE e",
       [&] { return makeLike(ctx(), name("x"), &like, name("y"), name("e"), true); },
       "NOT(FUNC:LIKE[NAME:y,NAME:x,NAME:e],-)"},
      {"x BETWEEN 1 AND 2",
       [&] { return makeBetween(ctx(), name("x"), num("1"), num("2"), false); },
       "BETWEEN(NAME:x,-)[INTEGER#1,INTEGER#2]"},
      {"x NOT BETWEEN", [&] { return makeBetween(ctx(), name("x"), num("1"), num("2"), true); },
       "NOT(BETWEEN(NAME:x,-)[INTEGER#1,INTEGER#2],-)"},
      {"x IN ()", [&] { return makeInList(ctx(), name("x"), nullptr, false); }, "INTEGER#0"},
      {"x NOT IN ()", [&] { return makeInList(ctx(), name("x"), nullptr, true); }, "INTEGER#1"},
      {"x IN (5)", [&] { return makeInList(ctx(), name("x"), list({num("5")}), false); },
       "EQ(NAME:x,INTEGER#5)"},
      {"x NOT IN (5)", [&] { return makeInList(ctx(), name("x"), list({num("5")}), true); },
       "NE(NAME:x,INTEGER#5)"},
      {"x IN (1,2)",
       [&] { return makeInList(ctx(), name("x"), list({num("1"), num("2")}), false); },
       "IN(NAME:x,-)[INTEGER#1,INTEGER#2]"},
      {"x NOT IN (1,2)",
       [&] { return makeInList(ctx(), name("x"), list({num("1"), num("2")}), true); },
       "NOT(IN(NAME:x,-)[INTEGER#1,INTEGER#2],-)"},
      {"x IN db.t", [&] { return makeInTable(ctx(), name("x"), &db, &t, false); },
       "IN(NAME:x,-){sel119 [ALL] from(db.t)}"},
      {"x IN t", [&] { return makeInTable(ctx(), name("x"), &t, nullptr, false); },
       "IN(NAME:x,-){sel119 [ALL] from(t)}"},
      {"CASE x WHEN 1 THEN 2 ELSE 3 END",
       [&] { return makeCase(ctx(), name("x"), list({num("1"), num("2")}), num("3")); },
       "CASE(NAME:x,-)[INTEGER#1,INTEGER#2,INTEGER#3]"},
      {"CASE WHEN 1 THEN 2 END",
       [&] { return makeCase(ctx(), nullptr, list({num("1"), num("2")}), nullptr); },
       "CASE[INTEGER#1,INTEGER#2]"},
      {"f(1)", [&] { return makeFunction(ctx(), list({num("1")}), &f, false); },
       "FUNC:f[INTEGER#1]"},
      {"f(*)", [&] { return makeFunction(ctx(), nullptr, &f, false); }, "FUNC:f"},
      {"x COLLATE nocase", [&] { return makeCollate(ctx(), name("x"), &nocase); },
       "COLLATE:nocase(NAME:x,-)"},
      {"RAISE(ABORT, 'boom')", [&] { return makeRaise(ctx(), 2, &msg); }, "RAISE:boom"},
  };
  for (const Case& tc : cases) {
    ExprNode* p = tc.build();
    EXPECT_EQ(dump(p), tc.shape) << tc.name;
    freeExpr(c(), p);
  }
  EXPECT_EQ(ctx()->errorCount, 0) << error();
}

TEST_F(TreeBuilders, ShapeDetails) {
  // IN (v): v compares without its own affinity or collation.
  TokenSpan nocase = tok("nocase"), like = tok("glob"), f = tok("f");
  ExprNode* v = makeCollate(ctx(), num("5"), &nocase);
  ExprNode* eq = makeInList(ctx(), name("x"), list({v}), false);
  // The value has moved out of the list to the right side of EQ. A plain x = v would take over the
  // collation of v, but x IN (v) must not, so the bit is cleared here and must not reach the EQ
  // node either.
  EXPECT_EQ(eq->right->flags & (NF_HAS_COLLATE | NF_NO_AFFINITY), NF_NO_AFFINITY);
  EXPECT_EQ(eq->flags & NF_HAS_COLLATE, 0u);
  freeExpr(c(), eq);

  ExprNode* l = makeLike(ctx(), name("x"), &like, name("y"), nullptr, false);
  EXPECT_TRUE(l->flags & NF_INFIX_CALL);
  freeExpr(c(), l);

  ExprNode* d = makeFunction(ctx(), list({name("x")}), &f, true);
  EXPECT_TRUE(d->flags & NF_DISTINCT);
  freeExpr(c(), d);

  ExprNode* r = makeRaise(ctx(), 4, nullptr);
  // For RAISE the affinity field holds the action code passed in.
  EXPECT_EQ(r->affinity, 4);
  EXPECT_EQ(r->token, nullptr);
  freeExpr(c(), r);

  TokenSpan empty = {nullptr, 0};
  ExprNode* x = name("x");
  // An empty collation name adds no node: x itself comes back, so it is freed once.
  EXPECT_EQ(makeCollate(ctx(), x, &empty), x);
  freeExpr(c(), x);
}

TEST_F(TreeBuilders, VariablesAndRegisters) {
  TokenSpan reg = tok("#12"), param = tok("$a::b(c)"), hashName = tok("#ab");
  // A # followed by digits names a register, which is accepted just while ctx()->nested is set.
  // Otherwise it is a syntax error and no node is returned.
  EXPECT_EQ(makeVariable(ctx(), &reg), nullptr);
  EXPECT_EQ(error(), "near \"#12\": syntax error");
  resetError();

  ctx()->nested = 1;
  ExprNode* r = makeVariable(ctx(), &reg);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, NODE_REG_VALUE);
  // The number after the # ends up in cursor, so #12 gives 12.
  EXPECT_EQ(r->cursor, 12);
  freeExpr(c(), r);
  ctx()->nested = 0;

  // nested is 0 again here, yet #ab is accepted: without digits after the # it is an ordinary
  // parameter.
  for (TokenSpan* t : {&param, &hashName}) {
    ExprNode* p = makeVariable(ctx(), t);
    EXPECT_EQ(p->kind, NODE_PARAMETER);
    // The whole spelling is kept, prefix and ::b(c) suffix included. The expected string is built
    // from pointer and length because a span carries its own length.
    EXPECT_EQ(std::string(p->token), std::string(t->text, t->length));
    freeExpr(c(), p);
  }
  EXPECT_EQ(ctx()->errorCount, 0);
}

TEST_F(TreeBuilders, ListLimitsReportTheirMessages) {
  c()->limits[LIMIT_FUNCTION_ARG] = 2;
  TokenSpan f = tok("f");
  ExprNode* call = makeFunction(ctx(), list({num("1"), num("2"), num("3")}), &f, false);
  // The call node is returned despite the error, so the caller still has to free it.
  EXPECT_NE(call, nullptr);
  EXPECT_EQ(error(), "too many arguments on function f");
  freeExpr(c(), call);
  resetError();

  c()->limits[LIMIT_COLUMN] = 2;
  TokenSpan a = tok("a"), nocase = tok("nocase");
  ExprNodeList* idx = nullptr;
  // Two columns reach the limit of 2 without an error. The last argument is the sort order, and 1
  // shows up as DESC in the dump.
  for (int i = 0; i < 2; ++i) idx = indexListAppend(ctx(), idx, &a, &nocase, 1);
  EXPECT_EQ(ctx()->errorCount, 0);
  EXPECT_EQ(dumpList(idx), "[COLLATE:nocase AS a DESC,COLLATE:nocase AS a DESC]");
  idx = indexListAppend(ctx(), idx, &a, nullptr, 0);
  EXPECT_EQ(error(), "too many columns in index");
  // The third column is appended although it was reported. Its expr is null because no collation
  // was given; with one, expr holds a COLLATE node that has no operand.
  EXPECT_EQ(idx->items[2].expr, nullptr);
  freeList(c(), idx);
}

TEST_F(TreeBuilders, ResultColumnsKeepNameAndSpan) {
  const char* sql = "a+1 AS \"Total\"";
  TokenSpan alias = tok("\"Total\"");
  // The end pointer is exclusive: sql + 3 stops after "a+1", so the saved span leaves out the AS
  // part.
  ExprSpan e = {bin(NODE_PLUS, name("a"), num("1")), sql, sql + 3};
  ExprNodeList* cols = resultListAppend(ctx(), nullptr, &e, &alias);
  TokenSpan t = tok("t");
  cols = resultListAppendStar(ctx(), cols, &t);
  cols = resultListAppendStar(ctx(), cols, nullptr);
  ASSERT_EQ(cols->count, 3);
  EXPECT_STREQ(cols->items[0].name, "Total");
  EXPECT_STREQ(cols->items[0].span, "a+1");
  EXPECT_EQ(dump(cols->items[1].expr), "DOT(NAME:t,ALL)");
  EXPECT_EQ(dump(cols->items[2].expr), "ALL");
  EXPECT_EQ(cols->items[2].name, nullptr);
  freeList(c(), cols);
}

TEST_F(TreeBuilders, ListsGrowByDoublingAndStayIntact) {
  ExprNodeList* l = nullptr;
  IdentList* ids = nullptr;
  char text[16];
  for (int i = 0; i < 100; ++i) {
    snprintf(text, sizeof text, "%d", i);
    // text is overwritten on each pass, so the lists must keep their own value or copy. The loop
    // after this one would otherwise find the last number everywhere.
    l = listAppend(ctx(), l, num(text));
    TokenSpan t = tok(text);
    ids = identListAppend(ctx(), ids, &t);
  }
  ASSERT_EQ(l->count, 100);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(l->items[i].expr->intValue, i);
    EXPECT_EQ(std::atoi(ids->items[i].name), i);
  }
  // Capacity is a power of two: 128 items' worth for 100.
  EXPECT_GE(memSize(l->items), int64_t(128 * sizeof(ExprListItem)));
  // A range is checked instead of an exact size because the allocator may round a block up. Less
  // than 129 items' worth still rules out a larger capacity.
  EXPECT_LT(memSize(l->items), int64_t(129 * sizeof(ExprListItem)));
  freeList(c(), l);
  freeIdentList(c(), ids);
}

TEST_F(TreeBuilders, ErrorsAreDroppedWhileSuppressed) {
  c()->suppressErrors = 1;
  compileError(ctx(), "no such table: %s", "t");
  EXPECT_EQ(ctx()->errorCount, 0);
  EXPECT_EQ(ctx()->errorMessage, nullptr);
  c()->suppressErrors = 0;
  compileError(ctx(), "first");
  compileError(ctx(), "second %d", 2);
  EXPECT_EQ(ctx()->errorCount, 2);
  // Each error raises the count, but the newer message replaces the older one.
  EXPECT_EQ(error(), "second 2");
}

}  // namespace
}  // namespace korvex::testing
