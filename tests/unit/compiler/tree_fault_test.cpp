// Builders and copies under allocation failure: for every scenario the
// fault is injected at each allocation in turn (once, and from there on);
// the trees handed in must be freed, nothing may leak, the connection must
// be marked, and the strict builders must return none.
#include <functional>

#include "tests/support/fault_alloc.h"
#include "tests/unit/compiler/tree_test_util.h"

namespace korvex::testing {
namespace {

// Carries the fault settings from the test loop into a scenario and the outcome back. The loop
// sets countdown_ and persist_, the scenario calls arm and disarm around the one builder call, and
// the loop then judges the recorded fields.
class TreeFault : public TreeTest {
 public:
  // Called by a scenario between building its inputs and calling the
  // builder under test.
  void arm() { armAllocationFault(countdown_, persist_); }
  // Called right after the builder; result says whether it returned one.
  void disarm(bool result) {
    hit_ = allocationFaultsHit() > 0;
    // Sampled before the scenario frees its trees, so the flag reflects what the builder did.
    markedAtDisarm_ = c()->mallocFailed;
    gotResult_ = result;
    disarmAllocationFault();
  }

  // Counts from 1: with 3, the third allocation after arm fails.
  int countdown_ = 0;
  // False fails a single allocation; true also fails those that follow it.
  bool persist_ = false;
  // False means the builder finished with fewer allocations than the countdown, which tells the
  // test loop to stop.
  bool hit_ = false;
  bool markedAtDisarm_ = false;
  bool gotResult_ = false;
};

struct Scenario {
  const char* name;
  bool noneOnFailure;  // false for builders whose setters may fail softly
  // Must leave memory as it found it, whether or not the fault struck: it frees what the builder
  // returned, which may be null, and none of the inputs the builder took over.
  std::function<void(TreeFault*)> run;
};

TokenSpan T(const char* z) { return tok(z); }

// Inputs are built before arm so that the faults strike inside the builder under test and not in
// its preparation. Token variables are locals and need no release.
std::vector<Scenario> scenarios() {
  return {
      {"newNodeWithChildren", true,
       [](TreeFault* t) {
         ExprNode *x = t->name("x"), *y = t->name("y");
         t->arm();
         ExprNode* p = t->bin(NODE_PLUS, x, y);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeAnd", true,
       [](TreeFault* t) {
         ExprNode *x = t->name("x"), *y = t->name("y");
         t->arm();
         ExprNode* p = makeAnd(t->c(), x, y);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeAnd folding", true,
       [](TreeFault* t) {
         // The literal 0 decides the result whatever x is. This path must allocate as well, since
         // the test demands at least one hit, and both operands must be released.
         ExprNode *x = t->name("x"), *y = t->num("0");
         t->arm();
         ExprNode* p = makeAnd(t->c(), x, y);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"newFunctionCall", true,
       [](TreeFault* t) {
         ExprNodeList* args = t->list({t->name("x"), t->name("y")});
         TokenSpan f = T("f");
         t->arm();
         ExprNode* p = newFunctionCall(t->ctx(), args, &f);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"listAppend growing", true,
       [](TreeFault* t) {
         // Four entries are in place first so that the fifth append has to allocate. If that
         // fails, the four old entries and the new expression must all go.
         ExprNodeList* l = t->list({t->num("1"), t->num("2"), t->num("3"), t->num("4")});
         ExprNode* e = t->name("e");
         t->arm();
         l = listAppend(t->ctx(), l, e);
         t->disarm(l);
         freeList(t->c(), l);
       }},
      {"identListAppend", true,
       [](TreeFault* t) {
         TokenSpan a = T("a"), b = T("\"b\"");
         IdentList* l = identListAppend(t->ctx(), identListAppend(t->ctx(), nullptr, &a), &a);
         t->arm();
         l = identListAppend(t->ctx(), l, &b);
         t->disarm(l);
         freeIdentList(t->c(), l);
       }},
      {"newSelect", true,
       [](TreeFault* t) {
         // The result list and FROM are left null, so the builder has its defaults to allocate
         // besides the tree, which gives more points to fail at.
         ExprNodeList *g = t->list({t->name("g")}), *o = t->list({t->name("o")});
         ExprNode *w = t->name("w"), *h = t->name("h"), *l = t->num("1"), *off = t->num("2");
         t->arm();
         SelectTree* s = newSelect(t->ctx(), nullptr, nullptr, w, g, h, o, 0, l, off);
         t->disarm(s);
         freeSelect(t->c(), s);
       }},
      {"fromListAppendTerm", true,
       [](TreeFault* t) {
         TokenSpan a = T("a"), db = T("db"), tb = T("tb"), al = T("al"), col = T("c");
         FromList* l = fromListAppend(t->ctx(), nullptr, &a, nullptr);
         SelectTree* sub = t->selectFrom("s");
         ExprNode* on = t->name("on");
         IdentList* u = identListAppend(t->ctx(), nullptr, &col);
         t->arm();
         // The result overwrites l. When it is null, the item already in the list can no longer be
         // reached from here, so the builder must have freed it along with the sub-query, ON and
         // USING.
         l = fromListAppendTerm(t->ctx(), l, &db, &tb, &al, sub, on, u);
         t->disarm(l);
         freeFromList(t->c(), l);
       }},
      {"withAdd", true,
       [](TreeFault* t) {
         TokenSpan a = T("a"), b = T("b");
         WithClause* w = withAdd(t->ctx(), nullptr, &a, nullptr, t->selectFrom("x"));
         ExprNodeList* cols = t->list({t->name("k")});
         SelectTree* s = t->selectFrom("y");
         t->arm();
         w = withAdd(t->ctx(), w, &b, cols, s);
         t->disarm(w);
         freeWith(t->c(), w);
       }},
      {"makeLike", true,
       [](TreeFault* t) {
         ExprNode *x = t->name("x"), *y = t->name("y"), *e = t->name("e");
         TokenSpan op = T("like");
         t->arm();
         // Both the escape operand and the negation are given, so a failure can strike when part
         // of the tree is already built.
         ExprNode* p = makeLike(t->ctx(), x, &op, y, e, true);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeBetween", true,
       [](TreeFault* t) {
         ExprNode *x = t->name("x"), *a = t->num("1"), *b = t->num("2");
         t->arm();
         ExprNode* p = makeBetween(t->ctx(), x, a, b, true);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeInList", true,
       [](TreeFault* t) {
         // Covers lists of 0 to 3 values. Each size arms the countdown afresh, so a fault number
         // beyond the allocations of one size moves on to the next: if size 0 made two, fault 3
         // would pass it and try size 1.
         for (int values = 0; values <= 3; ++values) {
           ExprNodeList* l = nullptr;
           for (int i = 0; i < values; ++i) l = listAppend(t->ctx(), l, t->num("7"));
           ExprNode* x = t->name("x");
           t->arm();
           ExprNode* p = makeInList(t->ctx(), x, l, true);
           t->disarm(p);
           freeExpr(t->c(), p);
           // Stops at the first hit, because the next disarm would overwrite the recorded outcome
           // and the connection is already marked as failed.
           if (t->hit_) return;
         }
       }},
      {"makeInTable", true,
       [](TreeFault* t) {
         ExprNode* x = t->name("x");
         TokenSpan db = T("db"), tb = T("tb");
         t->arm();
         ExprNode* p = makeInTable(t->ctx(), x, &db, &tb, false);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeSubquery", true,
       [](TreeFault* t) {
         SelectTree* s = t->selectFrom("t");
         t->arm();
         ExprNode* p = makeSubquery(t->ctx(), NODE_EXISTS, s);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeCase", true,
       [](TreeFault* t) {
         ExprNodeList* wt = t->list({t->num("1"), t->num("2")});
         ExprNode *x = t->name("x"), *e = t->name("e");
         t->arm();
         ExprNode* p = makeCase(t->ctx(), x, wt, e);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeQualifiedName", true,
       [](TreeFault* t) {
         TokenSpan a = T("a"), b = T("b"), c = T("c");
         t->arm();
         ExprNode* p = makeQualifiedName(t->ctx(), &a, &b, &c);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"makeCollate", true,
       [](TreeFault* t) {
         ExprNode* x = t->name("x");
         TokenSpan n = T("nocase");
         t->arm();
         ExprNode* p = makeCollate(t->ctx(), x, &n);
         t->disarm(p);
         freeExpr(t->c(), p);
       }},
      {"resultListAppend", false,
       [](TreeFault* t) {
         const char* sql = "x AS y";
         ExprNodeList* l = t->list({t->name("a")});
         // The span covers just the "x" at the start of the text; its end pointer is one past the
         // last character.
         ExprSpan e = {t->name("x"), sql, sql + 1};
         TokenSpan alias = T("y");
         t->arm();
         l = resultListAppend(t->ctx(), l, &e, &alias);
         // The entry may survive although its name could not be stored, so a returned list is
         // accepted here and freed as usual.
         t->disarm(l);
         freeList(t->c(), l);
       }},
      {"resultListAppendStar", true,
       [](TreeFault* t) {
         ExprNodeList* l = t->list({t->name("a")});
         TokenSpan tb = T("t");
         t->arm();
         l = resultListAppendStar(t->ctx(), l, &tb);
         t->disarm(l);
         freeList(t->c(), l);
       }},
      {"indexListAppend", false,
       [](TreeFault* t) {
         TokenSpan a = T("a"), coll = T("nocase");
         ExprNodeList* l = indexListAppend(t->ctx(), nullptr, &a, nullptr, 0);
         t->arm();
         l = indexListAppend(t->ctx(), l, &a, &coll, 1);
         t->disarm(l);
         freeList(t->c(), l);
       }},
      {"makeCompound wrapping VALUES", true,
       [](TreeFault* t) {
         SelectTree* left = t->selectFrom("t");
         // Two VALUES rows on the right make the builder wrap them in a new star SELECT, and that
         // wrapping is what has to allocate.
         SelectTree* right = addValuesRow(t->ctx(), addValuesRow(t->ctx(), nullptr,
                                                                 t->list({t->num("1")})),
                                          t->list({t->num("2")}));
         t->arm();
         SelectTree* s = makeCompound(t->ctx(), left, TOKEN_UNION, right);
         t->disarm(s);
         freeSelect(t->c(), s);
       }},
      {"addValuesRow", true,
       [](TreeFault* t) {
         SelectTree* chain = addValuesRow(t->ctx(), nullptr, t->list({t->num("1")}));
         ExprNodeList* row = t->list({t->num("2")});
         t->arm();
         chain = addValuesRow(t->ctx(), chain, row);
         t->disarm(chain);
         freeSelect(t->c(), chain);
       }},
      {"fromListAppendNested", true,
       [](TreeFault* t) {
         TokenSpan a = T("a"), b = T("b"), al = T("z");
         // One inner item is moved into the outer list, while two become a nested sub-query. Both
         // paths are tried, with the countdown restarted for each.
         for (int innerCount = 1; innerCount <= 2; ++innerCount) {
           FromList* prefix = fromListAppend(t->ctx(), nullptr, &a, nullptr);
           FromList* inner = nullptr;
           for (int i = 0; i < innerCount; ++i) inner = fromListAppend(t->ctx(), inner, &b, nullptr);
           ExprNode* on = t->name("on");
           t->arm();
           FromList* l = fromListAppendNested(t->ctx(), prefix, inner, &al, on, nullptr);
           t->disarm(l);
           freeFromList(t->c(), l);
           if (t->hit_) return;
         }
       }},
      {"copyExpr", true,
       [](TreeFault* t) {
         for (bool reduce : {false, true}) {
           ExprNode* p = sampleTree(t, t->ctx());
           t->arm();
           // A copy does not take over its source, so the source is freed separately below, also
           // when the copy failed and is null.
           ExprNode* q = copyExpr(t->c(), p, reduce);
           t->disarm(q);
           freeExpr(t->c(), q);
           freeExpr(t->c(), p);
           if (t->hit_) return;
         }
       }},
      {"copySelect", true,
       [](TreeFault* t) {
         TokenSpan w = T("w"), col = T("c"), u = T("u");
         // Collects a named table, a sub-query with ON and USING, a sample expression, a compound
         // and a WITH clause in one tree, so that faults strike the copy at many depths.
         FromList* from = fromListAppendTerm(t->ctx(), nullptr, &u, nullptr, nullptr, nullptr,
                                             nullptr, nullptr);
         from = fromListAppendTerm(t->ctx(), from, nullptr, nullptr, nullptr, t->selectFrom("v"),
                                   t->name("on"), identListAppend(t->ctx(), nullptr, &col));
         SelectTree* s = newSelect(t->ctx(), t->list({sampleTree(t, t->ctx())}), from, nullptr,
                                   nullptr, nullptr, t->list({t->name("o")}), 0, nullptr, nullptr);
         s = makeCompound(t->ctx(), t->selectFrom("l"), TOKEN_UNION, s);
         s = finishCompoundSelect(
             t->ctx(), withAdd(t->ctx(), nullptr, &w, t->list({t->name("k")}), t->selectFrom("z")),
             s);
         t->arm();
         SelectTree* q = copySelect(t->c(), s, true);
         t->disarm(q);
         freeSelect(t->c(), q);
         freeSelect(t->c(), s);
       }},
      {"error message", false,
       [](TreeFault* t) {
         TokenSpan a = T("natural"), b = T("foo");
         t->arm();
         int bits = joinTypeFromKeywords(t->ctx(), &a, &b, nullptr);
         // There is no pointer to report, so true is passed; noneOnFailure is false and the value
         // is not checked.
         t->disarm(true);
         EXPECT_EQ(bits, JOIN_INNER);
         // The error must be counted even when the text of its message could not be allocated.
         EXPECT_EQ(t->ctx()->errorCount, 1);
         t->resetError();
       }},
  };
}

TEST_F(TreeFault, EveryAllocationFailureFreesTheHandedTrees) {
  for (const Scenario& sc : scenarios()) {
    for (bool persist : {false, true}) {
      int failures = 0;
      // Moves the fault one allocation further each round until a run ends without meeting it. A
      // builder with three allocations fails for n of 1, 2 and 3, and n of 4 ends the loop with
      // failures at 3. The bound of 1000 keeps the loop finite.
      for (int n = 1; n < 1000; ++n) {
        // The previous round left the connection marked and perhaps an error set; either would
        // spoil the checks of this one.
        c()->mallocFailed = false;
        resetError();
        countdown_ = n;
        persist_ = persist;
        hit_ = false;
        sc.run(this);
        disarmAllocationFault();
        // Comes before the break so that the last round, where the builder succeeds, is checked
        // for leaks too.
        EXPECT_EQ(memoryUsed(), baseline_) << sc.name << " fault at " << n;
        if (!hit_) break;
        ++failures;
        // The builder must mark the connection itself, as a null result alone does not tell
        // callers that memory ran out.
        EXPECT_TRUE(markedAtDisarm_) << sc.name << " fault at " << n;
        if (sc.noneOnFailure) {
          EXPECT_FALSE(gotResult_) << sc.name << " fault at " << n;
        }
      }
      // Without this, a scenario whose builder allocates nothing would stop at n of 1 and pass
      // without testing anything.
      EXPECT_GT(failures, 0) << sc.name << ": no allocation was exercised";
    }
  }
  c()->mallocFailed = false;
}

}  // namespace
}  // namespace korvex::testing
