// SELECT trees, FROM lists, join keywords, WITH clauses and compounds.
#include <cstddef>
#include <vector>

#include "base/format.h"
#include "base/text_builder.h"
#include "tests/unit/compiler/tree_test_util.h"

namespace korvex::testing {
namespace {

using SelectBuilders = TreeTest;

TEST_F(SelectBuilders, NewSelectFillsDefaults) {
  SelectTree* s =
      newSelect(ctx(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // Left-out clauses are filled in: the result list becomes a single star and FROM becomes an
  // empty list, so a reader can use from->count without a null test.
  EXPECT_EQ(dumpList(s->resultList), "[ALL]");
  ASSERT_NE(s->from, nullptr);
  EXPECT_EQ(s->from->count, 0);
  EXPECT_EQ(s->op, TOKEN_SELECT);
  EXPECT_EQ(s->openEphemeralAddr[0], -1);
  EXPECT_EQ(s->openEphemeralAddr[1], -1);
  freeSelect(c(), s);
}

TEST_F(SelectBuilders, FromItemsNamesAliasesAndIndexHints) {
  // A null text with length 1 stands for NOT INDEXED, while a null text with length 0 means that
  // the part is absent. The two differ only in the length.
  TokenSpan db = tok("\"Main\""), t = tok("[t 1]"), u = tok("u"), alias = tok("x"),
            idx = tok("i1"), notIndexed = {nullptr, 1}, none = {nullptr, 0};
  // When both name tokens are given, the first is the database and the second the table. In the
  // next append the second is empty, so the first, "u", is the table.
  FromList* l = fromListAppendTerm(ctx(), nullptr, &db, &t, &alias, nullptr, nullptr, nullptr);
  // The hint goes to the item appended last, so it has to be set before the next append: "i1"
  // lands on item 0 and NOT INDEXED on item 1.
  fromListSetIndexedBy(ctx(), l, &idx);
  l = fromListAppendTerm(ctx(), l, &u, &none, &none, nullptr, name("on"), nullptr);
  fromListSetIndexedBy(ctx(), l, &notIndexed);
  ASSERT_EQ(l->count, 2);
  EXPECT_STREQ(l->items[0].databaseName, "Main");
  EXPECT_STREQ(l->items[0].tableName, "t 1");
  EXPECT_STREQ(l->items[0].alias, "x");
  EXPECT_STREQ(l->items[0].indexName, "i1");
  EXPECT_EQ(l->items[0].cursor, -1);
  EXPECT_EQ(l->items[1].databaseName, nullptr);
  EXPECT_STREQ(l->items[1].tableName, "u");
  EXPECT_EQ(l->items[1].alias, nullptr);
  EXPECT_TRUE(l->items[1].notIndexed);
  EXPECT_EQ(l->items[1].indexName, nullptr);

  // %S support writes db.table, or the table alone.
  char buffer[64];
  TextBuilder b;
  // A maximum of 0 keeps the builder in the stack buffer, so textFinish returns that buffer and
  // there is nothing to free.
  textBuilderInit(&b, nullptr, buffer, sizeof buffer, 0);
  appendFromItemName(&b, l, 0);
  textAppend(&b, "|", 1);
  appendFromItemName(&b, l, 1);
  EXPECT_STREQ(textFinish(&b), "Main.t 1|u");
  freeFromList(c(), l);
}

TEST_F(SelectBuilders, OnOrUsingOnTheFirstItemIsAnErrorAndFreesTheArguments) {
  TokenSpan t = tok("t"), a = tok("a");
  // The builder takes over the sub-query and the ON tree even when it refuses them. The test must
  // not free them after a null return.
  FromList* l = fromListAppendTerm(ctx(), nullptr, &t, nullptr, nullptr, selectFrom("s"),
                                   name("x"), nullptr);
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(error(), "a JOIN clause is required before ON");
  // Clears the first message so that the USING check reads its own.
  resetError();
  l = fromListAppendTerm(ctx(), nullptr, &t, nullptr, nullptr, nullptr, nullptr,
                         identListAppend(ctx(), nullptr, &a));
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(error(), "a JOIN clause is required before USING");
  // The fixture checks that nothing leaked.
}

TEST_F(SelectBuilders, EnlargeInsertsZeroedItemsAnywhere) {
  TokenSpan a = tok("a"), b = tok("b");
  FromList* l = fromListAppend(ctx(), nullptr, &a, nullptr);
  l = fromListAppend(ctx(), l, &b, nullptr);
  // Distinct cursors show that whole items move, and tell the old items from the inserted ones,
  // whose cursor is -1.
  l->items[0].cursor = 7;
  l->items[1].cursor = 8;
  // Inserts three items before index 1: "a" stays at 0, the new ones take 1 to 3 and "b" moves
  // from 1 to 4. The block may be reallocated, so the old pointer must be replaced by the result.
  FromList* grown = fromListEnlarge(c(), l, 3, 1);
  ASSERT_NE(grown, nullptr);
  l = grown;
  ASSERT_EQ(l->count, 5);
  EXPECT_GE(l->capacity, 5);
  // The capacity must be backed by real memory: the block has to hold the header plus capacity
  // items, not just the five in use.
  EXPECT_GE(memSize(l), int64_t(offsetof(FromList, items) + l->capacity * sizeof(FromItem)));
  EXPECT_STREQ(l->items[0].tableName, "a");
  EXPECT_EQ(l->items[0].cursor, 7);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(l->items[i].tableName, nullptr);
    EXPECT_EQ(l->items[i].cursor, -1);
  }
  EXPECT_STREQ(l->items[4].tableName, "b");
  EXPECT_EQ(l->items[4].cursor, 8);
  freeFromList(c(), l);
}

TEST_F(SelectBuilders, JoinKeywords) {
  struct Case {
    std::vector<const char*> words;
    int bits;
    const char* message;
  };
  // Rejected words still yield JOIN_INNER, so the caller has a usable join type along with the
  // error. A keyword must match in full ("lefty" fails) but in any case. The message puts a space
  // after the first word even when no second one follows, hence the trailing space in "FOO ".
  const Case cases[] = {
      {{"LEFT"}, JOIN_LEFT | JOIN_OUTER, ""},
      {{"left", "OUTER"}, JOIN_LEFT | JOIN_OUTER, ""},
      {{"NATURAL"}, JOIN_NATURAL, ""},
      {{"natural", "left", "outer"}, JOIN_NATURAL | JOIN_LEFT | JOIN_OUTER, ""},
      {{"Cross"}, JOIN_INNER | JOIN_CROSS, ""},
      {{"INNER"}, JOIN_INNER, ""},
      {{"INNER", "OUTER"}, JOIN_INNER, "unknown or unsupported join type: INNER OUTER"},
      {{"NATURAL", "FOO"}, JOIN_INNER, "unknown or unsupported join type: NATURAL FOO"},
      {{"FOO"}, JOIN_INNER, "unknown or unsupported join type: FOO "},
      {{"NATURAL", "LEFT", "FOO"}, JOIN_INNER,
       "unknown or unsupported join type: NATURAL LEFT FOO"},
      {{"lefty"}, JOIN_INNER, "unknown or unsupported join type: lefty "},
      {{"RIGHT"}, JOIN_INNER, "RIGHT and FULL OUTER JOINs are not currently supported"},
      {{"FULL"}, JOIN_INNER, "RIGHT and FULL OUTER JOINs are not currently supported"},
      {{"OUTER"}, JOIN_INNER, "RIGHT and FULL OUTER JOINs are not currently supported"},
      {{"NATURAL", "RIGHT", "OUTER"}, JOIN_INNER,
       "RIGHT and FULL OUTER JOINs are not currently supported"},
  };
  for (const Case& tc : cases) {
    // The pointers in p refer to these tokens, so the array must outlive the call. Words that a
    // case does not give stay null pointers.
    TokenSpan t[3];
    const TokenSpan* p[3] = {nullptr, nullptr, nullptr};
    for (size_t i = 0; i < tc.words.size(); ++i) {
      t[i] = tok(tc.words[i]);
      p[i] = &t[i];
    }
    EXPECT_EQ(joinTypeFromKeywords(ctx(), p[0], p[1], p[2]), tc.bits) << tc.words[0];
    EXPECT_EQ(error(), tc.message) << tc.words[0];
    resetError();
  }
}

TEST_F(SelectBuilders, DuplicateWithNamesAreReportedButKept) {
  TokenSpan a = tok("a"), upperA = tok("\"A\""), b = tok("b");
  WithClause* w = withAdd(ctx(), nullptr, &a, nullptr, selectFrom("t"));
  w = withAdd(ctx(), w, &b, list({name("x")}), selectFrom("t"));
  EXPECT_EQ(ctx()->errorCount, 0);
  // The name is compared after its quotes are removed and without regard to case, so "A" in quotes
  // clashes with a. The entry is added all the same, which leaves its sub-query owned by the
  // clause and freed with it.
  w = withAdd(ctx(), w, &upperA, nullptr, selectFrom("t"));
  EXPECT_EQ(error(), "duplicate WITH table name: A");
  ASSERT_EQ(w->count, 3);
  EXPECT_STREQ(w->entries[2].name, "A");
  EXPECT_EQ(w->entries[1].columns->count, 1);
  freeWith(c(), w);
}

// A chain of n arms: plain SELECTs, or VALUES rows.
SelectTree* chainOf(TreeTest* t, CompileContext* ctx, int n, bool values) {
  // Points at the newest arm; older arms hang off it through prior. With n of 0 the result is
  // null.
  SelectTree* chain = nullptr;
  for (int i = 0; i < n; ++i) {
    if (values) {
      TokenSpan one = tok("1");
      chain = addValuesRow(ctx, chain, listAppend(ctx, nullptr, newNode(ctx->connection,
                                                                        NODE_INTEGER, &one, false)));
    } else {
      SelectTree* arm = newSelect(ctx, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                  nullptr, nullptr);
      // The first arm stands alone, so n arms take n - 1 calls to makeCompound.
      chain = chain ? makeCompound(ctx, chain, TOKEN_UNION, arm) : arm;
    }
  }
  (void)t;
  return chain;
}

TEST_F(SelectBuilders, CompoundArmsAreLinkedAndCounted) {
  struct Case {
    int arms;
    bool values;
    const char* message;
  };
  // The arm limit in force here is 500. It binds plain SELECT arms but not VALUES rows, so 501
  // rows pass where 501 arms fail.
  const Case cases[] = {
      {500, false, ""},
      {501, false, "too many terms in compound SELECT"},
      {501, true, ""},
  };
  for (const Case& tc : cases) {
    // All cases share one context, so the flag left by an earlier case has to be cleared.
    ctx()->hasCompound = 0;
    SelectTree* s = finishCompoundSelect(ctx(), nullptr, chainOf(this, ctx(), tc.arms, tc.values));
    EXPECT_EQ(error(), tc.message) << tc.arms;
    EXPECT_EQ(ctx()->hasCompound, tc.values ? 0 : 1);
    EXPECT_EQ((s->selFlags & SEL_ALL_VALUES) != 0, tc.values);
    int n = 0;
    SelectTree* next = nullptr;
    // Walks from the last arm back to the first. The variable next trails one arm behind, so each
    // back link is checked against the arm just left, and the last arm must have none.
    for (SelectTree* p = s; p; next = p, p = p->prior, ++n) {
      EXPECT_EQ(p->next, next);
      EXPECT_TRUE(p->selFlags & SEL_COMPOUND);
      // Each arm carries the operator that joins it to its prior arm. The leftmost has no prior
      // and stays a plain SELECT.
      EXPECT_EQ(p->op, p->prior ? (tc.values ? TOKEN_ALL : TOKEN_UNION) : TOKEN_SELECT);
    }
    EXPECT_EQ(n, tc.arms);
    // Even the chain over the limit is returned whole, so it is freed here like the others.
    freeSelect(c(), s);
    resetError();
  }
  // A limit of 0 or less disables the arm count.
  c()->limits[LIMIT_COMPOUND_SELECT] = 0;
  freeSelect(c(), finishCompoundSelect(ctx(), nullptr, chainOf(this, ctx(), 600, false)));
  EXPECT_EQ(ctx()->errorCount, 0);
}

TEST_F(SelectBuilders, AVALUESChainOnTheRightIsWrapped) {
  SelectTree* left = selectFrom("t");
  SelectTree* values = chainOf(this, ctx(), 2, true);
  SelectTree* s = makeCompound(ctx(), left, TOKEN_ALL, values);
  // TOKEN_ALL does not set the flag, unlike the TOKEN_UNION chains in the test above.
  EXPECT_EQ(ctx()->hasCompound, 0);
  // The dump starts at the last arm and follows prior after each bar. An arm joined by TOKEN_ALL
  // prints as sel116 and a leftmost one as sel119. The two VALUES rows sit inside the FROM of a
  // new star SELECT, so the outer chain has two arms, not three.
  EXPECT_EQ(dumpSelect(s),
            "sel116 [ALL] from(?{sel116 [INTEGER#1] from() | sel119 [INTEGER#1] from()}) | "
            "sel119 [ALL] from(t)");
  TokenSpan with = tok("w");
  WithClause* w = withAdd(ctx(), nullptr, &with, nullptr, selectFrom("u"));
  // The clause is attached to the last arm, which is the one returned, and is owned by the tree
  // from then on.
  s = finishCompoundSelect(ctx(), w, s);
  EXPECT_EQ(s->with, w);
  EXPECT_FALSE(s->selFlags & SEL_ALL_VALUES);
  freeSelect(c(), s);
  // No SELECT: the WITH clause is released.
  w = withAdd(ctx(), nullptr, &with, nullptr, selectFrom("u"));
  EXPECT_EQ(finishCompoundSelect(ctx(), w, nullptr), nullptr);
}

TEST_F(SelectBuilders, JoinTypesShiftAndParenthesisedFromParts) {
  TokenSpan a = tok("a"), b = tok("b"), cc = tok("c"), alias = tok("z"), none = {nullptr, 0};
  auto items = [&](std::initializer_list<TokenSpan*> names) {
    FromList* l = nullptr;
    for (TokenSpan* t : names) {
      l = fromListAppend(ctx(), l, t, nullptr);
      l->items[l->count - 1].joinType = JOIN_LEFT | JOIN_OUTER;  // the join after it
    }
    // Nothing follows the last item, so it has no join to record.
    l->items[l->count - 1].joinType = 0;
    return l;
  };
  FromList* l = items({&a, &b, &cc});
  // Each join type moves one item to the right, from the item before the join to the item after
  // it. With L for the left outer bits, the list goes from L, L, 0 to 0, L, L.
  fromListShiftJoinTypes(l);
  EXPECT_EQ(l->items[0].joinType, 0);
  EXPECT_EQ(l->items[1].joinType, JOIN_LEFT | JOIN_OUTER);
  EXPECT_EQ(l->items[2].joinType, JOIN_LEFT | JOIN_OUTER);
  freeFromList(c(), l);

  // First item, no alias/ON/USING: the inner list is the outer list.
  FromList* inner = items({&a, &b});
  // The same pointer comes back, so the list has one owner and is freed once.
  EXPECT_EQ(fromListAppendNested(ctx(), nullptr, inner, &none, nullptr, nullptr), inner);
  freeFromList(c(), inner);

  // A single inner item moves into a new outer item with the outer alias.
  TokenSpan innerAlias = tok("q");
  FromList* prefix = fromListAppend(ctx(), nullptr, &cc, nullptr);
  inner = fromListAppendTerm(ctx(), nullptr, &a, nullptr, &innerAlias, selectFrom("s"), nullptr,
                             nullptr);
  // The inner item is emptied into the new one and its list is released. The outer alias z
  // replaces the inner q, while the table name and sub-query are carried over.
  l = fromListAppendNested(ctx(), prefix, inner, &alias, name("on"), nullptr);
  ASSERT_EQ(l->count, 2);
  EXPECT_STREQ(l->items[1].tableName, "a");
  EXPECT_STREQ(l->items[1].alias, "z");
  EXPECT_EQ(dumpSelect(l->items[1].subquery), "sel119 [ALL] from(s)");
  EXPECT_EQ(dump(l->items[1].on), "NAME:on");
  freeFromList(c(), l);

  // Several inner items become a nested-FROM sub-query, their joins shifted.
  prefix = fromListAppend(ctx(), nullptr, &cc, nullptr);
  l = fromListAppendNested(ctx(), prefix, items({&a, &b}), &alias, nullptr, nullptr);
  ASSERT_EQ(l->count, 2);
  EXPECT_EQ(l->items[1].tableName, nullptr);
  EXPECT_STREQ(l->items[1].alias, "z");
  SelectTree* sub = l->items[1].subquery;
  ASSERT_NE(sub, nullptr);
  EXPECT_TRUE(sub->selFlags & SEL_NESTED_FROM);
  EXPECT_EQ(dumpSelect(sub), "sel119 [ALL] from(a,b)");
  EXPECT_EQ(sub->from->items[0].joinType, 0);
  // Before the call the two items held L and 0; inside the sub-query they hold 0 and L.
  EXPECT_EQ(sub->from->items[1].joinType, JOIN_LEFT | JOIN_OUTER);
  freeFromList(c(), l);
}

}  // namespace
}  // namespace korvex::testing
