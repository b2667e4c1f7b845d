// Deep and reduced copies, release, long compound chains, and the walker.
#include <string>

#include "compiler/tree_walker.h"
#include "tests/unit/compiler/tree_test_util.h"

namespace korvex::testing {
namespace {

using TreeCopy = TreeTest;

TEST_F(TreeCopy, FullAndReducedCopiesEqualTheOriginal) {
  ExprNode* p = sampleTree(this, ctx());
  ASSERT_EQ(dump(p), kSampleShape);
  // Both modes must give the same shape, height and propagated flags; they differ in how the nodes
  // are stored, not in what the tree means.
  for (bool reduce : {false, true}) {
    ExprNode* q = copyExpr(c(), p, reduce);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(dump(q), kSampleShape) << reduce;
    EXPECT_EQ(q->height, p->height);
    EXPECT_EQ(q->flags & NF_PROPAGATE, p->flags & NF_PROPAGATE);
    SelectTree* sub = q->right->list->items[1].expr->select;
    // This flag describes code generation for the original SELECT, so a copy has to start without
    // it.
    EXPECT_FALSE(sub->selFlags & SEL_USES_EPHEMERAL);
    // A full copy of the reduced copy is a normal tree again.
    ExprNode* back = copyExpr(c(), q, false);
    EXPECT_EQ(dump(back), kSampleShape);
    // These flags describe the storage of the reduced copy. If they were carried into full nodes,
    // later code would treat those nodes as shortened or as part of another block.
    EXPECT_EQ(back->flags & (NF_REDUCED | NF_TOKEN_ONLY | NF_STATIC), 0u);
    EXPECT_EQ(back->left->list->items[0].expr->height, 1);
    freeExpr(c(), back);
    freeExpr(c(), q);
  }
  freeExpr(c(), p);
}

TEST_F(TreeCopy, ReducedCopyIsOneBlockWithStaticInteriorNodes) {
  // (a + 1) - 'xy' : MINUS(PLUS(NAME a, INTEGER 1), STRING xy)
  ExprNode* p = bin(NODE_MINUS, bin(NODE_PLUS, name("a"), num("1")), leaf(NODE_STRING, "'xy'"));
  const int64_t blocksBefore = memoryAllocationCount();
  ExprNode* q = copyExpr(c(), p, true);
  // Five nodes and two texts take a single allocation.
  EXPECT_EQ(memoryAllocationCount() - blocksBefore, 1);
  char* base = reinterpret_cast<char*>(q);
  // Layout: each node rounded to 8 bytes with its text directly behind it.
  const int64_t reduced = (kExprReducedSize + 7) & ~7;
  ExprNode* plus = q->left;
  ExprNode* a = plus->left;
  ExprNode* one = plus->right;
  ExprNode* xy = q->right;
  // Nodes are laid out root first, then the left subtree, then the right one. MINUS and PLUS have
  // no text, so each takes just the rounded reduced size.
  EXPECT_EQ(reinterpret_cast<char*>(plus) - base, reduced);
  EXPECT_EQ(reinterpret_cast<char*>(a) - base, 2 * reduced);
  // The text follows the shortened node, not a whole ExprNode, so p + 1 would point to the wrong
  // place here.
  EXPECT_EQ(a->token, reinterpret_cast<char*>(a) + kExprTokenOnlySize);
  EXPECT_EQ(reinterpret_cast<char*>(one) - base, 2 * reduced + 24);  // 16 + "a\0", rounded
  EXPECT_EQ(reinterpret_cast<char*>(xy) - base, 2 * reduced + 24 + 16);
  EXPECT_STREQ(xy->token, "xy");
  // The leaves take 24, 16 and 24 bytes: a needs 16 + 2 = 18, rounded to 24; the integer has no
  // text and stays at 16; xy needs 16 + 3 = 19, rounded to 24.
  EXPECT_EQ(memSize(q), 2 * reduced + 24 + 16 + 24);

  // The root owns the block and is not static. The nodes inside it are marked NF_STATIC so that
  // freeExpr does not try to release them one by one.
  EXPECT_EQ(q->flags & (NF_REDUCED | NF_STATIC), NF_REDUCED);
  EXPECT_EQ(plus->flags & (NF_REDUCED | NF_STATIC), NF_REDUCED | NF_STATIC);
  for (ExprNode* leafNode : {a, one, xy})
    EXPECT_EQ(leafNode->flags & (NF_TOKEN_ONLY | NF_STATIC), NF_TOKEN_ONLY | NF_STATIC);
  EXPECT_TRUE(one->flags & NF_INT_VALUE);
  EXPECT_EQ(one->intValue, 1);
  freeExpr(c(), q);  // one release; the fixture checks for leaks
  freeExpr(c(), p);
}

TEST_F(TreeCopy, SelectCopiesKeepEveryClauseAndFreshCodeState) {
  TokenSpan t = tok("t"), u = tok("u"), al = tok("x"), idx = tok("i"), col = tok("c"),
            w = tok("w");
  FromList* from = fromListAppendTerm(ctx(), nullptr, &t, nullptr, &al, nullptr, nullptr, nullptr);
  fromListSetIndexedBy(ctx(), from, &idx);
  // ON and USING are accepted here because this is the second item.
  from = fromListAppendTerm(ctx(), from, &u, nullptr, nullptr, selectFrom("v"), name("on"),
                            identListAppend(ctx(), nullptr, &col));
  SelectTree* s = newSelect(ctx(), list({name("a")}), from, name("w"), list({name("g")}),
                            name("h"), list({name("o")}), SEL_DISTINCT | SEL_USES_EPHEMERAL,
                            num("10"), num("5"));
  // These are set to values other than the defaults so that a copy which carried them over would
  // be noticed: the checks below expect 0 and -1.
  s->limitRegister = 4;
  s->openEphemeralAddr[0] = 9;
  // s becomes the right arm and stays the head, so the clause checks in the loop read the SELECT
  // built above, while prior leads to the one from left.
  s = makeCompound(ctx(), selectFrom("left"), TOKEN_EXCEPT, s);
  s = finishCompoundSelect(ctx(), withAdd(ctx(), nullptr, &w, list({name("k")}), selectFrom("z")),
                           s);
  for (bool reduce : {false, true}) {
    SelectTree* q = copySelect(c(), s, reduce);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(dumpSelect(q), dumpSelect(s));
    // SEL_USES_EPHEMERAL was set on the original and is dropped. SEL_COMPOUND was added when the
    // chain was finished and is kept.
    EXPECT_EQ(q->selFlags, (SEL_DISTINCT | SEL_COMPOUND));
    EXPECT_EQ(q->limitRegister, 0);
    EXPECT_EQ(q->openEphemeralAddr[0], -1);
    EXPECT_EQ(q->op, TOKEN_EXCEPT);
    EXPECT_EQ(q->next, nullptr);
    // The back link must point into the copy. If it were copied as it stands, it would still point
    // to s, which is freed separately.
    EXPECT_EQ(q->prior->next, q);
    EXPECT_EQ(dump(q->having), "NAME:h");
    EXPECT_EQ(dumpList(q->groupBy), "[NAME:g]");
    EXPECT_EQ(dumpList(q->orderBy), "[NAME:o]");
    EXPECT_EQ(dump(q->limit), "INTEGER#10");
    EXPECT_EQ(dump(q->offset), "INTEGER#5");
    ASSERT_NE(q->with, nullptr);
    EXPECT_STREQ(q->with->entries[0].name, "w");
    EXPECT_EQ(dumpList(q->with->entries[0].columns), "[NAME:k]");
    const FromItem& i0 = q->from->items[0];
    const FromItem& i1 = q->from->items[1];
    EXPECT_STREQ(i0.alias, "x");
    EXPECT_STREQ(i0.indexName, "i");
    EXPECT_STREQ(i1.usingList->items[0].name, "c");
    EXPECT_NE(i1.subquery, s->from->items[1].subquery);
    freeSelect(c(), q);
  }
  freeSelect(c(), s);
}

TEST_F(TreeCopy, LongValuesChainsAreHandledWithoutRecursion) {
  // 100,000 rows: copy, height, walk and free follow prior by iteration.
  SelectTree* chain = nullptr;
  // One stack frame per row would mean 100,000 nested calls, enough to risk overflowing the stack.
  for (int i = 0; i < 100000; ++i) chain = addValuesRow(ctx(), chain, list({num("1")}));
  chain = finishCompoundSelect(ctx(), nullptr, chain);
  EXPECT_EQ(ctx()->errorCount, 0);
  // The height is the maximum over the arms, not their sum, so 100,000 rows of one literal still
  // give 1.
  EXPECT_EQ(selectHeight(chain), 1);
  SelectTree* copy = copySelect(c(), chain, true);
  ASSERT_NE(copy, nullptr);
  TreeWalker w = {};
  // The lambda captures nothing, so it converts to a plain function pointer, and the count has to
  // travel in w->u.n.
  w.selectCallback = [](TreeWalker* w, SelectTree*) {
    ++w->u.n;
    return WALK_CONTINUE;
  };
  EXPECT_EQ(walkSelect(&w, copy), 0);
  EXPECT_EQ(w.u.n, 100000);
  freeSelect(c(), copy);
  freeSelect(c(), chain);
}

// ---------------------------------------------------------------------------
// Walker.

struct Trace {
  std::string visits;
  // An empty pruneAt or abortAt switches that stop off, as long as no label in the tree is empty.
  std::string pruneAt;
  std::string abortAt;
};

std::string label(const ExprNode* p) {
  // Text comes first, then an integer value, then the name of the node kind, so an addition shows
  // as PLUS and a call to f as f.
  return exprText(p) ? exprText(p) : (p->flags & NF_INT_VALUE) ? std::to_string(p->intValue)
                                                                : kindName(p->kind);
}

int traceExpr(TreeWalker* w, ExprNode* p) {
  auto* t = static_cast<Trace*>(w->u.p);
  const std::string l = label(p);
  // The visit is recorded before the stop checks, so the node that prunes or aborts is still in
  // the trace.
  t->visits += l + " ";
  if (l == t->abortAt) return WALK_ABORT;
  if (l == t->pruneAt) return WALK_PRUNE;
  return WALK_CONTINUE;
}

int traceSelect(TreeWalker* w, SelectTree* p) {
  auto* t = static_cast<Trace*>(w->u.p);
  // depth has already been raised when the callback runs: the outermost SELECT prints as <1 and a
  // sub-query in its FROM as <2.
  t->visits += "<" + std::to_string(w->depth) + " ";
  return WALK_CONTINUE;
}

void traceSelectEnd(TreeWalker* w, SelectTree*) {
  static_cast<Trace*>(w->u.p)->visits += "> ";
}

using TreeWalk = TreeTest;

TEST_F(TreeWalk, OrderPruneAndAbort) {
  // SELECT r FROM (SELECT s) WHERE f(a, b) + c GROUP BY g HAVING h ORDER BY o LIMIT l OFFSET m,
  // UNION'd to the right of SELECT p.
  TokenSpan f = tok("f");
  FromList* from = fromListAppendTerm(ctx(), nullptr, nullptr, nullptr, nullptr,
                                      newSelect(ctx(), list({name("s")}), nullptr, nullptr,
                                                nullptr, nullptr, nullptr, 0, nullptr, nullptr),
                                      nullptr, nullptr);
  ExprNode* where = bin(NODE_PLUS, makeFunction(ctx(), list({name("a"), name("b")}), &f, false),
                        name("c"));
  SelectTree* right = newSelect(ctx(), list({name("r")}), from, where, list({name("g")}),
                                name("h"), list({name("o")}), 0, name("l"), name("m"));
  SelectTree* left = newSelect(ctx(), list({name("p")}), nullptr, nullptr, nullptr, nullptr,
                               nullptr, 0, nullptr, nullptr);
  // right becomes the head, so the walk reports r and its clauses before p.
  SelectTree* s = makeCompound(ctx(), left, TOKEN_UNION, right);

  struct Case {
    const char* prune;
    const char* abort;
    int result;
    const char* visits;
  };
  // Within one SELECT the expressions come first, from the result list to OFFSET, and the FROM
  // sub-queries follow. Pruning at f skips a and b but goes on with c; pruning at PLUS skips the
  // whole WHERE and goes on with g. An abort at s leaves both SELECTs without their closing mark,
  // so the post callback does not run for them.
  const Case cases[] = {
      {"", "", 0, "<1 r PLUS f a b c g h o l m <2 s > > <1 p > "},
      {"f", "", 0, "<1 r PLUS f c g h o l m <2 s > > <1 p > "},
      {"PLUS", "", 0, "<1 r PLUS g h o l m <2 s > > <1 p > "},
      {"", "a", WALK_ABORT, "<1 r PLUS f a "},
      {"", "s", WALK_ABORT, "<1 r PLUS f a b c g h o l m <2 s "},
  };
  for (const Case& tc : cases) {
    Trace trace{"", tc.prune, tc.abort};
    TreeWalker w = {};
    w.exprCallback = traceExpr;
    w.selectCallback = traceSelect;
    w.selectPostCallback = traceSelectEnd;
    w.u.p = &trace;
    EXPECT_EQ(walkSelect(&w, s), tc.result) << tc.prune << tc.abort;
    EXPECT_EQ(trace.visits, tc.visits);
    // This holds for the aborted cases too, so the walker must lower depth again on that path.
    EXPECT_EQ(w.depth, 0) << "depth restored";
  }

  // A select callback that prunes skips the rest of that chain, and the
  // prune is not reported upward.
  {
    Trace trace;
    TreeWalker w = {};
    w.exprCallback = traceExpr;
    w.selectCallback = [](TreeWalker*, SelectTree*) { return WALK_PRUNE; };
    w.u.p = &trace;
    // The head prunes, so neither its own clauses nor the left arm are visited, and the result is
    // 0, not WALK_PRUNE.
    EXPECT_EQ(walkSelect(&w, s), 0);
    EXPECT_EQ(trace.visits, "");
  }
  // Without select callbacks a walk stays out of sub-queries.
  {
    Trace trace;
    TreeWalker w = {};
    w.exprCallback = traceExpr;
    w.u.p = &trace;
    // s now belongs to this expression and is released with sum. The block therefore has to come
    // after the other uses of s.
    ExprNode* e = makeSubquery(ctx(), NODE_EXISTS, s);
    ExprNode* sum = bin(NODE_PLUS, e, name("after"));
    // The EXISTS node itself is visited, but the SELECT below it is not, since neither select
    // callback is set.
    EXPECT_EQ(walkExpr(&w, sum), 0);
    EXPECT_EQ(trace.visits, "PLUS EXISTS after ");
    // An abort anywhere ends the whole walk.
    trace.visits.clear();
    trace.abortAt = "after";
    EXPECT_EQ(walkExpr(&w, sum), WALK_ABORT);
    freeExpr(c(), sum);
  }
}

TEST_F(TreeWalk, ReducedTreesAreWalkedWithoutReadingPastTokenOnlyNodes) {
  ExprNode* p = sampleTree(this, ctx());
  ExprNode* q = copyExpr(c(), p, true);
  Trace trace;
  TreeWalker w = {};
  w.exprCallback = traceExpr;
  w.selectCallback = traceSelect;
  w.u.p = &trace;
  EXPECT_EQ(walkExpr(&w, q), 0);
  // The labels follow the same order as in a full tree. No > appears because selectPostCallback is
  // not set, and the sub-query prints as <1 because the walk starts at an expression outside of
  // any SELECT.
  EXPECT_EQ(trace.visits, "PLUS f x it's CASE y 1 SELECT <1 a K80 a 2 NEG z ");
  freeExpr(c(), q);
  freeExpr(c(), p);
}

}  // namespace
}  // namespace korvex::testing
