// What the grammar hands to the generators: expression shapes and
// precedence, the value encodings, SELECT and FROM structure, statement
// boundaries and tails, limits, and the parser's own error paths.
#include <algorithm>
#include <string>
#include <vector>

#include "compiler/authorization.h"
#include "tests/unit/parser/parser_test_util.h"
#include "vm/program.h"

namespace korvex::testing {
namespace {

using ParserTrees = ParserTest;

// Builds the long inputs of the depth and count tests below. A count of zero or less gives an
// empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// exprTree() wraps each text as "SELECT <expr>" and prints the first result column from inside the
// observer. A text that fails to parse yields "error: " plus the message, so a broken case shows
// up as a mismatch that carries its cause.
TEST_F(ParserTrees, PrecedenceAndShapes) {
  // Expected trees are prefix forms, so nesting shows what binds tighter: "2 || 3 * 4" gives (STAR
  // (CONCAT 2 3) 4) because || groups before *. Some rows pin rewrites done during the parse: LIKE
  // becomes a call with the pattern as its first argument, IN with one value becomes EQ or NE, and
  // IN with an empty list becomes the constant 0, or 1 when negated.
  const struct {
    const char* expr;
    const char* tree;
  } cases[] = {
      {"NOT 1 = 2", "(NOT (EQ 1 2))"},
      {"2 || 3 * 4", "(STAR (CONCAT 2 3) 4)"},
      {"1 + 2 * 3", "(PLUS 1 (STAR 2 3))"},
      {"1 - 2 - 3", "(MINUS (MINUS 1 2) 3)"},
      {"-a COLLATE x", "(COLLATE (NEG a) x)"},
      {"a || b COLLATE x", "(CONCAT a (COLLATE b x))"},
      {"a COLLATE x COLLATE y", "(COLLATE (COLLATE a x) y)"},
      {"a = b IS c", "(IS (EQ a b) c)"},
      {"a < b = c", "(EQ (LT a b) c)"},
      {"a & b < c", "(LT (BITAND a b) c)"},
      {"a + b << c", "(LSHIFT (PLUS a b) c)"},
      {"a OR b AND c", "(OR a (AND b c))"},
      {"NOT a AND b", "(AND (NOT a) b)"},
      {"NOT NOT a", "(NOT (NOT a))"},
      {"-1 - -2", "(MINUS (NEG 1) (NEG 2))"},
      {"~a + +b", "(PLUS (BITNOT a) (POS b))"},
      {"a IS NOT b", "(ISNOT a b)"},
      {"a IS NULL", "(ISNULL a)"},
      {"a IS NOT NULL", "(NOTNULL a)"},
      {"a NOT NULL = 1", "(EQ (NOTNULL a) 1)"},
      {"a = b NOT NULL", "(NOTNULL (EQ a b))"},
      {"NOT a NOT NULL", "(NOT (NOTNULL a))"},
      {"a ISNULL OR b NOTNULL", "(OR (ISNULL a) (NOTNULL b))"},
      {"a LIKE b", "LIKE(b a)"},
      {"a NOT GLOB b || c ESCAPE d", "(NOT GLOB((CONCAT b c) a d))"},
      {"x LIKE y ESCAPE a < b", "LIKE(y x (LT a b))"},
      {"x MATCH y = z", "(EQ MATCH(y x) z)"},
      {"a BETWEEN b AND c AND d", "(AND (BETWEEN a [b c]) d)"},
      {"a NOT BETWEEN b + 1 AND c", "(NOT (BETWEEN a [(PLUS b 1) c]))"},
      {"a IN ()", "0"},
      {"a NOT IN ()", "1"},
      {"a IN (1)", "(EQ a 1)"},
      {"a NOT IN (1)", "(NE a 1)"},
      {"a IN (1, 2)", "(IN a [1 2])"},
      {"a NOT IN (1, 2) AND b", "(AND (NOT (IN a [1 2])) b)"},
      {"a IN (SELECT b FROM t)", "(IN a {op119 f0 [NAME:b] FROM(t)})"},
      {"a IN main.t", "(IN a {op119 f0 [ALL] FROM(main.t)})"},
      {"EXISTS (SELECT 1)", "(EXISTS {op119 f0 [INTEGER#1]})"},
      {"(SELECT 1) + 1", "(PLUS (SELECT {op119 f0 [INTEGER#1]}) 1)"},
      {"CASE a WHEN 1 THEN 2 ELSE 3 END", "(CASE a [1 2 3])"},
      {"CASE WHEN a THEN b END", "(CASE [a b])"},
      {"CAST(a AS VARCHAR(10))", "(CAST a VARCHAR(10))"},
      {"f()", "f()"},
      {"f(a, b)", "f(a b)"},
      {"count(*)", "count()"},
      {"count(DISTINCT a)", "count(a DISTINCT)"},
      {"replace(a, b, c)", "replace(a b c)"},
      {"CURRENT_TIMESTAMP", "CURRENT_TIMESTAMP()"},
      {"a.b", "(DOT a b)"},
      {"a.b.c", "(DOT a (DOT b c))"},
      {"\"q\"\"x\"", "q\"x"},
      {"'it''s'", "'it's'"},
      {"x'0A'", "(BLOB x'0A')"},
      {"NULL", "(NULL NULL)"},
      {"2147483648", "2147483648"},
      {"RAISE(IGNORE)", "(RAISE)"},
      {"RAISE(FAIL, 'msg')", "(RAISE msg)"},
  };
  for (const auto& k : cases) EXPECT_EQ(exprTree(k.expr), k.tree) << k.expr;
}

// The comma form puts the offset first, the reverse of the keyword form: "LIMIT 5, 10" skips 5
// rows and returns at most 10. Comparing the two descriptions with each other, then one of them
// with a literal, catches a swap in either form.
TEST_F(ParserTrees, LimitCommaMeansOffsetFirst) {
  std::string a, b;
  inspect_ = [&](const PlaceholderCall* call) { a = describeSelect(call->select); };
  parse("SELECT x FROM t LIMIT 5, 10");
  inspect_ = [&](const PlaceholderCall* call) { b = describeSelect(call->select); };
  parse("SELECT x FROM t LIMIT 10 OFFSET 5");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, "op119 f0 [NAME:x] FROM(t) LIMIT INTEGER#10 OFFSET INTEGER#5");
}

// The tail starts right after the semicolon that ended the statement, so feeding it back in walks
// through a text one statement at a time. In "SELECT 1;;SELECT 2" the second semicolon stays in
// the tail, and the next run skips it before compiling SELECT 2.
TEST_F(ParserTrees, OneStatementPerRunAndTails) {
  ParseResult r = parse("SELECT 1;;SELECT 2");
  EXPECT_EQ(r.resultCode, KORVEX_DONE);
  EXPECT_EQ(r.tail, ";SELECT 2");
  ASSERT_EQ(callsOf("selectStatement").size(), 1u);
  r = parse(";SELECT 2");
  EXPECT_EQ(r.resultCode, KORVEX_DONE);
  EXPECT_EQ(r.tail, "");
  EXPECT_EQ(callsOf("selectStatement"), std::vector<std::string>{"selectStatement 9 0 0 0 sel{op119 f0 [INTEGER#2]}"});

  // A statement that makes no program still ends the run.
  r = parse("PRAGMA no_such_pragma; SELECT 1");
  EXPECT_EQ(r.resultCode, KORVEX_DONE);
  EXPECT_EQ(r.tail, " SELECT 1");
  EXPECT_EQ(calls_.size(), 1u);

  // Semicolons inside a trigger body do not end the statement.
  r = parse("CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END; SELECT 3");
  EXPECT_EQ(r.tail, " SELECT 3");
  // The SELECTs of the body do not go through the generator of a top-level SELECT, and SELECT 3
  // still waits in the tail, so no such call may be recorded.
  EXPECT_TRUE(callsOf("selectStatement").empty());

  // Only semicolons: no statement, no error.
  r = parse(" ; ; ");
  // KORVEX_OK rather than KORVEX_DONE is how a caller tells that the text held nothing to compile.
  EXPECT_EQ(r.resultCode, KORVEX_OK);
  EXPECT_EQ(r.errors, 0);
  EXPECT_TRUE(calls_.empty());

  // A nested run compiles every statement of its text.
  ctx_.nested = 1;
  // runParser is called directly because parse() would release and set up the context again, which
  // drops the nested flag set above. The text goes into keep_ so that it outlives the call, as the
  // context's tail points into it, and calls_ has to be cleared by hand for the same reason.
  keep_ = "SELECT #3; SELECT 4";
  calls_.clear();
  inspect_ = nullptr;
  EXPECT_EQ(runParser(&ctx_, keep_.c_str(), nullptr), 0);
  // Unlike a top-level run, which stops at KORVEX_DONE after one statement, the nested run ends
  // with KORVEX_OK and has recorded both SELECTs.
  EXPECT_EQ(ctx_.resultCode, KORVEX_OK);
  EXPECT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0], "selectStatement 9 0 0 0 sel{op119 f0 [REG:#3]}");
}

// With accept_ false the observer turns down each call, and the generator then reports its
// statement as unavailable. Seeing that message therefore proves that the grammar reached the
// right generator. The flag needs no reset, since the test framework builds a new fixture object
// for each test.
TEST_F(ParserTrees, StatementsReachTheirGenerators) {
  accept_ = false;
  const struct {
    const char* sql;
    const char* statement;
  } cases[] = {
      {"CREATE TRIGGER r AFTER INSERT ON t BEGIN SELECT 1; END", "CREATE TRIGGER"},
      {"CREATE VIRTUAL TABLE v USING m(a)", "CREATE VIRTUAL TABLE"},
      {"DROP TRIGGER r", "DROP TRIGGER"},
      {"ANALYZE", "ANALYZE"},
      {"VACUUM", "VACUUM"},
      {"PRAGMA x", "PRAGMA"},
      {"ATTACH 'f' AS g", "ATTACH"},
      {"DETACH g", "DETACH"},
      {"ALTER TABLE t RENAME TO u", "ALTER TABLE"},
      {"ALTER TABLE t ADD COLUMN c", "ALTER TABLE"},
  };
  for (const auto& k : cases) {
    ParseResult r = parse(std::string(k.sql) + "; SELECT 2");
    EXPECT_EQ(r.message, std::string(k.statement) + " is not yet available in this build") << k.sql;
    EXPECT_EQ(r.resultCode, KORVEX_ERROR) << k.sql;
    // The failing statement is still consumed through its semicolon, so the tail begins at the
    // next one.
    EXPECT_EQ(r.tail, " SELECT 2") << k.sql;
  }
}

// The join type is printed with the table on the right of the join, so the first table has none.
// The numbers combine: LEFT is 40 with or without OUTER, NATURAL is 4, and NATURAL LEFT is 44.
// Plain parentheses are flattened into the outer list, but a parenthesised join with an alias
// turns into a sub-query over all columns.
TEST_F(ParserTrees, JoinTypesAndNestedFrom) {
  const struct {
    const char* from;
    const char* tree;
  } cases[] = {
      {"a, b JOIN c", "(a, j1 b, j1 c)"},
      {"a LEFT OUTER JOIN b NATURAL JOIN c CROSS JOIN d LEFT JOIN e INNER JOIN f",
       "(a, j40 b, j4 c, j3 d, j40 e, j1 f)"},
      {"a NATURAL LEFT JOIN b USING (x, y)", "(a, j44 b USING(x,y))"},
      {"main.a AS x INDEXED BY i, b NOT INDEXED", "(main.a AS x INDEXED BY i, j1 b NOT INDEXED)"},
      {"(a)", "(a)"},
      {"(a, b) LEFT JOIN c", "(a, j1 b, j40 c)"},
      {"(a) AS x JOIN b", "(a AS x, j1 b)"},
      {"x, (a JOIN b ON 1) AS y",
       "(x, j1 {op119 f512 [ALL] FROM(a, j1 b ON INTEGER#1)} AS y)"},
      {"(SELECT 1) s LEFT JOIN (VALUES (2)) ON 1",
       "({op119 f0 [INTEGER#1]} AS s, j40 {op119 f128 [INTEGER#2]} ON INTEGER#1)"},
  };
  for (const auto& k : cases) {
    std::string got;
    // The hook reads call->select without a null check, so each text used here must be one whose
    // calls carry a SELECT.
    inspect_ = [&](const PlaceholderCall* call) { got = describeFrom(call->select->from); };
    ParseResult r = parse(std::string("SELECT * FROM ") + k.from);
    EXPECT_EQ(r.errors, 0) << r.message;
    EXPECT_EQ(got, k.tree) << k.from;
  }
}

// Arms are walked through prior, so the output lists the rightmost arm first. Each arm holds the
// operator that joins it to the arm on its left, and the leftmost keeps plain 119. In the five-arm
// text, SELECT 5 prints as 118 for INTERSECT and SELECT 2 as 115 for UNION.
TEST_F(ParserTrees, CompoundsAndValues) {
  std::string got;
  int arms = 0;
  inspect_ = [&](const PlaceholderCall* call) {
    got.clear();
    arms = 0;
    for (const SelectTree* p = call->select; p; p = p->prior, ++arms)
      got += std::to_string(p->op) + "/" + std::to_string(p->selFlags) + " ";
  };
  parse("SELECT 1 UNION SELECT 2 UNION ALL SELECT 3 EXCEPT SELECT 4 INTERSECT SELECT 5");
  EXPECT_EQ(got, "118/64 117/64 116/64 115/64 119/64 ");
  EXPECT_EQ(ctx_.hasCompound, 1);
  parse("VALUES (1), (2), (3)");
  // Rows of a VALUES list are chained with 116, the operator of UNION ALL, yet they do not mark
  // the context as having a compound. The flags tell them apart: 192 is 128 for VALUES plus the 64
  // seen on chained arms, and the last row adds 256.
  EXPECT_EQ(got, "116/448 116/192 119/192 ");
  EXPECT_EQ(ctx_.hasCompound, 0);
  // A multi-row VALUES on the right of a compound stays whole in a sub-query.
  parse("SELECT 1 UNION VALUES (2), (3)");
  // Two arms, not three: the right one is the SELECT that wraps both rows, so it lacks the 128 of
  // a VALUES arm.
  EXPECT_EQ(got, "115/64 119/64 ");

  // One SELECT plus 499 more is 500 arms, the most a compound may have. The next text has 501 and
  // is refused.
  ParseResult r = parse("SELECT 1" + repeat(" UNION SELECT 1", 499));
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(arms, 500);
  r = parse("SELECT 1" + repeat(" UNION ALL SELECT 1", 500));
  EXPECT_EQ(r.message, "too many terms in compound SELECT");
  // VALUES rows do not count against the compound limit: 501 rows pass here and 100001 below,
  // which also shows that the parser stack does not grow with the number of rows.
  r = parse("VALUES (1)" + repeat(", (1)", 500));
  EXPECT_EQ(r.errors, 0) << r.message;
  EXPECT_EQ(arms, 501);
  r = parse("VALUES (1)" + repeat(", (1)", 100000));
  EXPECT_EQ(r.errors, 0) << r.message;
  EXPECT_EQ(arms, 100001);

  inspect_ = [&](const PlaceholderCall* call) { got = describeSelect(call->select); };
  parse("WITH RECURSIVE c(x) AS (SELECT 1), d AS (SELECT 2) SELECT * FROM c");
  // A named column of a WITH entry is a list item without an expression, printed as "- AS x". The
  // bare "-" after d means that it has no column list.
  EXPECT_EQ(got, "op119 f0 [ALL] FROM(c) WITH c[- AS x]{op119 f0 [INTEGER#1]} d-{op119 f0 [INTEGER#2]}");
}

// Pins the plain numbers and token texts that the grammar passes to generators. INSERT without an
// OR clause passes 10, the OR forms pass 1 to 5, and REPLACE passes the same 5 as INSERT OR
// REPLACE.
TEST_F(ParserTrees, ValueEncodings) {
  const struct {
    const char* sql;
    const char* generator;
    const char* call;
  } cases[] = {
      {"INSERT INTO t DEFAULT VALUES", "codeInsert", "codeInsert 10 0 0 0 from(t)"},
      {"INSERT OR ROLLBACK INTO t DEFAULT VALUES", "codeInsert", "codeInsert 1 0 0 0 from(t)"},
      {"INSERT OR ABORT INTO t DEFAULT VALUES", "codeInsert", "codeInsert 2 0 0 0 from(t)"},
      {"INSERT OR FAIL INTO t DEFAULT VALUES", "codeInsert", "codeInsert 3 0 0 0 from(t)"},
      {"INSERT OR IGNORE INTO t DEFAULT VALUES", "codeInsert", "codeInsert 4 0 0 0 from(t)"},
      {"INSERT OR REPLACE INTO t DEFAULT VALUES", "codeInsert", "codeInsert 5 0 0 0 from(t)"},
      {"REPLACE INTO main.t (a, \"b\") VALUES (1, 2)", "codeInsert",
       "codeInsert 5 0 0 0 sel{op119 f128 [INTEGER#1,INTEGER#2]} from(main.t) cols(a,b)"},
      {"UPDATE OR FAIL t INDEXED BY i SET a = 1, [b] = 2 WHERE c", "codeUpdate",
       "codeUpdate 3 0 0 0 from(t INDEXED BY i) list[INTEGER#1 AS a,INTEGER#2 AS b] e1 NAME:c"},
      {"DELETE FROM t NOT INDEXED WHERE 1", "codeDelete",
       "codeDelete 0 0 0 0 from(t NOT INDEXED) e1 INTEGER#1"},
      {"PRAGMA d.cache_size = -10", "pragma", "pragma 'd' 'cache_size' '10' 1 0 0 0"},
      {"PRAGMA cache_size(+1.5)", "pragma", "pragma 'cache_size' '-' '1.5' 0 0 0 0"},
      {"PRAGMA journal_mode = DELETE", "pragma", "pragma 'journal_mode' '-' 'DELETE' 0 0 0 0"},
      {"ATTACH DATABASE f AS g KEY k", "emitAttachCall",
       "emitAttachCall 24 1 0 0 e1 NAME:f e2 NAME:g e3 NAME:k"},
      {"DETACH g", "emitAttachCall", "emitAttachCall 25 3 0 0 e3 NAME:g"},
      {"ALTER TABLE t ADD COLUMN c INT DEFAULT 0;", "finishAddColumn",
       "finishAddColumn 'c INT DEFAULT 0;' 0 0 0 0"},
      {"ALTER TABLE t ADD c", "finishAddColumn", "finishAddColumn 'c' 0 0 0 0"},
      {"ALTER TABLE main.t RENAME TO 'u'", "renameTable",
       "renameTable ''u'' 0 0 0 0 from(main.t)"},
      {"ANALYZE d.t", "analyzeStatement", "analyzeStatement 'd' 't' 0 0 0 0"},
  };
  for (const auto& k : cases) {
    ParseResult r = parse(k.sql);
    EXPECT_EQ(r.errors, 0) << k.sql << ": " << r.message;
    // Comparing with a one-element list also checks that the generator ran exactly once. Calls to
    // other generators are filtered out.
    EXPECT_EQ(callsOf(k.generator), std::vector<std::string>{k.call}) << k.sql;
  }
}

// Arguments are cut only at commas outside quotes and nested parentheses. Comments and blanks are
// kept inside an argument but trimmed at its end, an empty argument makes no call, and a semicolon
// within the parentheses is ordinary text. Seven slots therefore give six calls.
TEST_F(ParserTrees, VirtualTableArgumentsAreRawText) {
  parse("CREATE VIRTUAL TABLE IF NOT EXISTS d.v USING m(a, b /* c */ INTEGER  /* d */, c = 'x,y', "
        "d(1, (2, 3)), , SELECT * FROM ; x, \"e\" ) ");
  EXPECT_EQ(callsOf("beginVirtualTable"),
            std::vector<std::string>{"beginVirtualTable 'd' 'v' 'm' 1 0 0 0"});
  EXPECT_EQ(callsOf("endVirtualTableArg"),
            (std::vector<std::string>{"endVirtualTableArg 'a' 0 0 0 0",
                                      "endVirtualTableArg 'b /* c */ INTEGER' 0 0 0 0",
                                      "endVirtualTableArg 'c = 'x,y'' 0 0 0 0",
                                      "endVirtualTableArg 'd(1, (2, 3))' 0 0 0 0",
                                      "endVirtualTableArg 'SELECT * FROM ; x' 0 0 0 0",
                                      "endVirtualTableArg '\"e\"' 0 0 0 0"}));
  EXPECT_EQ(callsOf("finishVirtualTable"), std::vector<std::string>{"finishVirtualTable ')' 0 0 0 0"});
  parse("CREATE VIRTUAL TABLE v USING m");
  EXPECT_TRUE(callsOf("endVirtualTableArg").empty());
  // Without parentheses there is no closing token to hand over, so the call shows no quoted text
  // at all.
  EXPECT_EQ(callsOf("finishVirtualTable"), std::vector<std::string>{"finishVirtualTable 0 0 0 0"});
}

// The kept text is the source as written, with inner blanks and parentheses but without the alias:
// "( b )" stays whole and f(x) AS "y" gives f(x). Star columns keep no text.
TEST_F(ParserTrees, ResultColumnsKeepTheirText) {
  std::vector<std::string> spans;
  inspect_ = [&](const PlaceholderCall* call) {
    const ExprNodeList* l = call->select->resultList;
    for (int i = 0; i < l->count; ++i)
      spans.push_back(std::string(l->items[i].span ? l->items[i].span : "-") + "|" +
                      (l->items[i].name ? l->items[i].name : "-"));
  };
  parse("SELECT a+1, ( b ), f(x) AS \"y\", - c 'z', t.*, *, CAST(d AS INT) COLLATE nocase");
  EXPECT_EQ(spans, (std::vector<std::string>{"a+1|-", "( b )|-", "f(x)|y", "- c|z", "-|-", "-|-",
                                             "CAST(d AS INT) COLLATE nocase|-"}));
}

TEST_F(ParserTrees, ParametersAreNumbered) {
  // A bare ? takes the highest number so far plus one, so the ? after ?5 and :a gets 7. A repeated
  // name reuses its number, and the prefix is part of the name: :a is 6 while @a is 9. An explicit
  // ?2 may fill a gap below the highest.
  EXPECT_EQ(exprTree("f(?, ?5, :a, ?, :a, $b, @a, ?2)"), "f(?=1 ?5=5 :a=6 ?=7 :a=6 $b=8 @a=9 ?2=2)");
  // The count is the highest number in use, not the number of markers: eight are written, and 3
  // and 4 stay unused.
  ASSERT_EQ(ctx_.parameterCount, 9);
  // The finished program took the names over.
  ASSERT_NE(ctx_.program, nullptr);
  ASSERT_EQ(ctx_.program->parameterCount, 9);
  // The slot is the parameter number minus one. Bare markers (1 and 7) and unused numbers (3 and
  // 4) have no name, and EXPECT_STREQ treats two null pointers as equal.
  const char* expected[] = {nullptr, "?2", nullptr, nullptr, "?5", ":a", nullptr, "$b", "@a"};
  for (int i = 0; i < 9; ++i)
    EXPECT_STREQ(ctx_.program->parameterNames[i], expected[i]) << i;
  // 999 is the highest number allowed, so a bare ? after it would need 1000.
  EXPECT_EQ(parse("SELECT ?999, ?").message, "too many SQL variables");
  EXPECT_EQ(parse("SELECT ?999").errors, 0);
}

// The mode lives in the compile context, which parse() sets up afresh, so the plain SELECT is back
// at 0 after the two EXPLAIN forms.
TEST_F(ParserTrees, ExplainModes) {
  parse("EXPLAIN SELECT 1");
  EXPECT_EQ(ctx_.explainMode, 1);
  parse("EXPLAIN QUERY PLAN SELECT 1");
  EXPECT_EQ(ctx_.explainMode, 2);
  parse("SELECT 1");
  EXPECT_EQ(ctx_.explainMode, 0);
  // EXPLAIN and QUERY are names where a name is wanted.
  EXPECT_EQ(exprTree("explain + query"), "(PLUS explain query)");
}

// Each open parenthesis, prefix operator or sub-query has to wait on the parser stack until its
// operand is complete, so deep nesting must end in an error message instead of a crash.
TEST_F(ParserTrees, DepthLimitsNeverCrash) {
  ParseResult r = parse("SELECT " + repeat("(", 100) + "1" + repeat(")", 100));
  EXPECT_EQ(r.message, "parser stack overflow");
  for (const char* prefix : {"- ", "NOT ", "~", "CASE WHEN 1 THEN "}) {
    // The CASE text has no END, but the overflow is reported before the end of the text could
    // matter.
    r = parse("SELECT " + repeat(prefix, 200) + "1");
    EXPECT_EQ(r.message, "parser stack overflow") << prefix;
  }
  r = parse(repeat("SELECT * FROM (", 60) + "t" + repeat(")", 60));
  EXPECT_EQ(r.message, "parser stack overflow");

  // A left-leaning chain is limited by the expression depth alone.
  c()->limits[LIMIT_EXPR_DEPTH] = 50;
  r = parse("SELECT 1" + repeat(" + 1", 49));
  EXPECT_EQ(r.errors, 0) << r.message;
  r = parse("SELECT 1" + repeat(" + 1", 50));
  EXPECT_EQ(r.message, "Expression tree is too large (maximum depth 50)");
  r = parse("SELECT x" + repeat(" COLLATE c", 50));
  EXPECT_EQ(r.message, "Expression tree is too large (maximum depth 50)");
}

// Each limit is inclusive: three arguments pass with a limit of 3 and the fourth fails. The column
// limit covers both the SET list of an UPDATE and the columns of an index.
TEST_F(ParserTrees, ListLimits) {
  c()->limits[LIMIT_FUNCTION_ARG] = 3;
  EXPECT_EQ(parse("SELECT f(1, 2, 3)").errors, 0);
  EXPECT_EQ(parse("SELECT f(1, 2, 3, 4)").message, "too many arguments on function f");
  c()->limits[LIMIT_COLUMN] = 2;
  EXPECT_EQ(parse("UPDATE t SET a = 1, b = 2").errors, 0);
  EXPECT_EQ(parse("UPDATE t SET a = 1, b = 2, c = 3").message, "too many columns in set list");
  EXPECT_EQ(parse("CREATE INDEX i ON t(a, b, c)").message, "too many columns in index");
}

TEST_F(ParserTrees, DriverLimitsAndInterrupt) {
  // "SELECT 12345" is exactly 12 characters and passes, and one more digit is too many. The limit
  // is raised again below because a later text is longer than 12.
  c()->limits[LIMIT_SQL_LENGTH] = 12;
  ParseResult r = parse("SELECT 12345");
  EXPECT_EQ(r.errors, 0);
  r = parse("SELECT 123456");
  EXPECT_EQ(r.resultCode, KORVEX_TOOBIG);
  EXPECT_EQ(r.message, "string or blob too big");
  EXPECT_EQ(r.errors, 1);
  c()->limits[LIMIT_SQL_LENGTH] = 1000000;

  // An interrupt request is seen on white space, and only kept while some
  // statement of the connection is running.
  c()->interruptRequested = 1;
  r = parse("SELECT 1");
  EXPECT_EQ(r.errors, 0);
  // With no statement running, the request is dropped rather than left to stop the next parse.
  EXPECT_EQ(c()->interruptRequested, 0);
  c()->activeStatements = 1;
  c()->interruptRequested = 1;
  // This text has no white space, so the parse finishes with the request still pending, and the
  // next text, which has a blank, meets it.
  r = parse("SELECT(1)");
  EXPECT_EQ(r.errors, 0);
  r = parse("SELECT 1");
  EXPECT_EQ(r.resultCode, KORVEX_INTERRUPT);
  EXPECT_EQ(r.message, "interrupt");
  c()->activeStatements = 0;
  c()->interruptRequested = 0;

  // Errors dropped while the connection suppresses them: the parse stops
  // on the first one that counts.
  c()->suppressErrors = 1;
  r = parse("SELECT * FROM t RIGHT JOIN u");
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.errors, 0);
  c()->suppressErrors = 0;
}

// Handed to the callback through authorizerArg: the test sets the answer to give, and the callback
// appends a line for each question.
struct AuthLog {
  int answer = 0;
  std::vector<std::string> asked;
};

// Records the action code and its four strings, with "-" for a null one, then returns the answer
// chosen by the test.
int authorizer(void* arg, int action, const char* a, const char* b, const char* db,
               const char* inner) {
  auto* log = static_cast<AuthLog*>(arg);
  log->asked.push_back(std::to_string(action) + " " + (a ? a : "-") + " " + (b ? b : "-") + " " +
                       (db ? db : "-") + " " + (inner ? inner : "-"));
  return log->answer;
}

TEST_F(ParserTrees, TransactionsAskTheAuthorizer) {
  AuthLog log;
  c()->authorizer = authorizer;
  c()->authorizerArg = &log;
  // Savepoint statements use their own action code, with the operation first and the name second.
  // END is asked about as COMMIT, and the quotes around a savepoint name are gone by then.
  const struct {
    const char* sql;
    const char* asked;
  } statements[] = {
      {"BEGIN", "22 BEGIN - - -"},           {"COMMIT", "22 COMMIT - - -"},
      {"END", "22 COMMIT - - -"},            {"ROLLBACK", "22 ROLLBACK - - -"},
      {"SAVEPOINT s", "32 BEGIN s - -"},     {"RELEASE \"s\"", "32 RELEASE s - -"},
      {"ROLLBACK TO s", "32 ROLLBACK s - -"},
  };
  // KORVEX_IGNORE compiles without an error but leaves the instruction out, KORVEX_DENY fails the
  // statement, and a value that is no known answer is an error of its own.
  const struct {
    int answer;
    int resultCode;
    const char* message;
    bool runs;  // the program holds the statement's instruction
  } answers[] = {
      {KORVEX_OK, KORVEX_DONE, "", true},
      {KORVEX_IGNORE, KORVEX_DONE, "", false},
      {KORVEX_DENY, KORVEX_AUTH, "not authorized", false},
      {999, KORVEX_ERROR, "authorizer malfunction", false},
  };
  for (const auto& s : statements) {
    for (const auto& a : answers) {
      log.answer = a.answer;
      // The log grows with each question, so it is emptied before each parse to compare with
      // exactly one entry.
      log.asked.clear();
      ParseResult r = parse(s.sql);
      EXPECT_EQ(log.asked, std::vector<std::string>{s.asked}) << s.sql;
      EXPECT_EQ(r.resultCode, a.resultCode) << s.sql << " " << a.answer;
      EXPECT_EQ(r.message, a.message) << s.sql << " " << a.answer;
      // BEGIN, COMMIT and ROLLBACK are looked for as one opcode and the savepoint statements as
      // the other, so finding either means that the statement will act.
      const bool runs = std::count(r.opcodes.begin(), r.opcodes.end(), op::AutoCommit) +
                            std::count(r.opcodes.begin(), r.opcodes.end(), op::Savepoint) > 0;
      EXPECT_EQ(runs, a.runs) << s.sql << " " << a.answer;
    }
  }
  // Nothing is asked while a schema is being loaded.
  c()->initBusy = true;
  // Denying makes the check stricter: if the authorizer were asked after all, BEGIN would fail as
  // well as leave an entry in the log.
  log.answer = KORVEX_DENY;
  log.asked.clear();
  EXPECT_EQ(parse("BEGIN").resultCode, KORVEX_DONE);
  EXPECT_TRUE(log.asked.empty());
  c()->initBusy = false;
  // The log is a local of this test, while the connection lives on until TearDown, so the callback
  // is unhooked before the log goes away.
  c()->authorizer = nullptr;
}

}  // namespace
}  // namespace korvex::testing
