// Drives the parsers generated from the test grammars: precedence and
// associativity, keyword fallback, the wildcard, syntax errors, the stack
// limit, and the release of every semantic value the driver pops or drops.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tests/pargen/expr_parser.h"
#include "tests/pargen/keywords_parser.h"
#include "tests/pargen/pointer_parser.h"

namespace tg = korvex::testgrammar;
namespace ex = korvex::testgrammar::expr;
namespace kw = korvex::testgrammar::keywords;
namespace pt = korvex::testgrammar::pointer;

namespace {

// --- expression grammar ----------------------------------------------------

struct Lexed {
  int kind;
  long number;
};

std::vector<Lexed> lexExpr(const std::string& text) {
  std::vector<Lexed> out;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (text.compare(i, 2, "IS") == 0 || text.compare(i, 3, "NOT") == 0) {
      out.push_back({c == 'I' ? ex::IS : ex::NOT, 0});
      i += c == 'I' ? 1 : 2;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      long n = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) n = n * 10 + (text[i++] - '0');
      i--;
      out.push_back({ex::NUM, n});
      continue;
    }
    static const std::string ops = "+-*/^()<=";
    static const int kinds[] = {ex::PLUS, ex::MINUS, ex::STAR, ex::SLASH, ex::CARET, ex::LP, ex::RP, ex::LT, ex::EQ};
    size_t k = ops.find(c);
    if (k != std::string::npos) out.push_back({kinds[k], 0});
  }
  return out;
}

std::string render(const tg::Node* n) {
  if (n->kind == 0) return std::to_string(n->number);
  static const char* const names[] = {"", "", "+", "-", "*", "/", "^", "", "", "<", "=", " IS ", "NOT "};
  if (n->kind == ex::NOT && n->right != nullptr) return "(" + render(n->left) + " IS NOT " + render(n->right) + ")";
  if (n->right == nullptr) return std::string("(") + names[n->kind] + render(n->left) + ")";
  return "(" + render(n->left) + names[n->kind] + render(n->right) + ")";
}

struct ExprRun {
  std::string tree;  // the parse tree written out, or "" when none was built
  tg::ExprResult result;
  int errorCount = 0;
  int liveAtEnd = 0;  // values still alive when pushing stopped (held by the stack)
};

// Pushes the tokens of `text` and then END, like the engine's driver: it
// stops at the first error unless `keepGoing`. Every value is freed before
// returning.
ExprRun parseExpr(const std::string& text, bool keepGoing = false) {
  ExprRun run;
  ex::ExprParser* parser = ex::exprParserAlloc(&run.result);
  bool stopped = false;
  for (const Lexed& t : lexExpr(text)) {
    ex::exprParserPush(parser, t.kind, tg::newTok(t.number));
    if (parser->errorCount > 0 && !keepGoing) {
      stopped = true;
      break;
    }
  }
  if (!stopped) ex::exprParserPush(parser, ex::END, nullptr);
  run.errorCount = parser->errorCount;
  run.liveAtEnd = tg::liveValues;
  ex::exprParserFree(parser);
  if (run.result.tree != nullptr) {
    run.tree = render(run.result.tree);
    tg::freeNode(run.result.tree);
  }
  return run;
}

TEST(PargenExpr, PrecedenceAndAssociativity) {
  struct Case {
    const char* text;
    const char* tree;
  };
  const Case cases[] = {
      {"1-2-3", "((1-2)-3)"},          // left
      {"8/2/2", "((8/2)/2)"},
      {"2^3^2", "(2^(3^2))"},          // right
      {"-2*3", "((-2)*3)"},            // %prec: unary minus above *
      {"-2^2", "(-(2^2))"},            // ... and below ^
      {"1+2*3", "(1+(2*3))"},
      {"1*2+3", "((1*2)+3)"},
      {"(1+2)*3", "((1+2)*3)"},        // through the value-passing rule
      {"1<2+3", "(1<(2+3))"},
      {"1--2", "(1-(-2))"},
      {"((7))", "7"},
      {"1 IS NOT 2", "(1 IS NOT 2)"},  // reduce/reduce settled by precedence
      {"NOT 1 IS 2", "(NOT (1 IS 2))"},
      {"1 IS NOT NOT 2", "(1 IS NOT (NOT 2))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExprRun run = parseExpr(c.text);
    EXPECT_EQ(run.tree, c.tree);
    EXPECT_EQ(run.errorCount, 0);
    EXPECT_EQ(run.result.accepts, 1);
    EXPECT_EQ(tg::liveValues, 0);
  }
}

TEST(PargenExpr, SyntaxErrorsReleaseEveryValue) {
  struct Case {
    const char* text;
    int errorKind;  // the token named in the report
    long errorNumber;
    int onStack;    // values the stack holds after the error, released by Free
  };
  const Case cases[] = {
      {"1<2<3", ex::LT, 0, 3},   // %nonassoc: an explicit error despite a default reduction
      {"1<2=3", ex::EQ, 0, 3},   // trees 1 and 2, the first operator's token
      {"1+2*)", ex::RP, 0, 4},   // trees 1 and 2, the tokens + and *
      {"(1+2", ex::END, 0, 4},   // the token (, the tree (1+2) of three nodes
      {"(1 2)", ex::NUM, 2, 2},  // the token (, the tree 1; the dropped 2 is already released
      {")", ex::RP, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExprRun run = parseExpr(c.text);
    EXPECT_EQ(run.tree, "");
    EXPECT_EQ(run.result.syntaxErrors, 1);
    EXPECT_EQ(run.errorCount, 1);
    EXPECT_EQ(run.result.errorKind, c.errorKind);
    EXPECT_EQ(run.result.errorNumber, c.errorNumber);
    EXPECT_EQ(run.liveAtEnd, c.onStack);
    EXPECT_EQ(tg::liveValues, 0);  // dropped token, popped tokens and trees all released
  }
}

TEST(PargenExpr, ParsingGoesOnAfterADroppedToken) {
  // The offending token is discarded and the stack kept, so a caller that
  // keeps pushing continues where it was.
  ExprRun run = parseExpr("1+)2", /*keepGoing=*/true);
  EXPECT_EQ(run.result.syntaxErrors, 1);
  EXPECT_EQ(run.tree, "(1+2)");
  EXPECT_EQ(tg::liveValues, 0);
}

TEST(PargenExpr, TokenOutOfRangeIsASyntaxError) {
  tg::ExprResult result;
  ex::ExprParser parser;  // caller-placed record
  ex::exprParserInit(&parser, &result);
  ex::exprParserPush(&parser, ex::ExprParser::kTerminalCount, tg::newTok(5));
  ex::exprParserPush(&parser, -1, tg::newTok(6));
  EXPECT_EQ(result.syntaxErrors, 2);
  EXPECT_EQ(result.errorNumber, 6);
  ex::exprParserFinalize(&parser);
  EXPECT_EQ(parser.top, -1);
  EXPECT_EQ(tg::liveValues, 0);
}

TEST(PargenExpr, StackHoldsAtMostOneHundredEntries) {
  // Innermost "( NUM )" of depth d needs the base entry, d LPs, the operand
  // and the RP: d + 3 entries. 97 fits exactly, 98 overflows at the first RP.
  auto nested = [](int depth) { return std::string(depth, '(') + "1" + std::string(depth, ')'); };
  ExprRun fits = parseExpr(nested(97));
  EXPECT_EQ(fits.tree, "1");
  EXPECT_EQ(fits.result.overflows, 0);

  tg::ExprResult result;
  ex::ExprParser* parser = ex::exprParserAlloc(&result);
  std::vector<Lexed> tokens = lexExpr(nested(98));
  size_t pushed = 0;
  while (pushed < tokens.size() && parser->errorCount == 0) {
    ex::exprParserPush(parser, tokens[pushed].kind, tg::newTok(tokens[pushed].number));
    pushed++;
  }
  EXPECT_EQ(result.overflows, 1);
  EXPECT_EQ(result.syntaxErrors, 0);
  EXPECT_EQ(pushed, 100u);          // 98 LPs, the number, the first RP
  EXPECT_EQ(parser->top, -1);       // the whole stack was released ...
  EXPECT_EQ(tg::liveValues, 0);     // ... with every value on it
  ex::exprParserFree(parser);
}

// --- keyword fallback and wildcard --------------------------------------------

// Words in upper or lower case are keywords; "," is pushed as the unnamed
// token 7, which only the wildcard accepts.
std::vector<std::pair<int, tg::Span>> lexKeywords(const std::string& text) {
  static const std::pair<const char*, int> words[] = {
      {"KEY", kw::TK_KEY}, {"DROP", kw::TK_DROP}, {"CALL", kw::TK_CALL}, {"SELECT", kw::TK_SELECT},
      {"FROM", kw::TK_FROM}, {"ITEMS", kw::TK_ITEMS}, {"ITEM", kw::TK_ITEM}, {"USE", kw::TK_USE}};
  std::vector<std::pair<int, tg::Span>> out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    tg::Span span{text.data() + i, 1};
    if (std::isalpha(static_cast<unsigned char>(c))) {
      size_t j = i;
      std::string upper;
      while (j < text.size() && std::isalnum(static_cast<unsigned char>(text[j])))
        upper += static_cast<char>(std::toupper(static_cast<unsigned char>(text[j++])));
      span.length = static_cast<int>(j - i);
      int kind = kw::TK_ID;
      for (auto& [w, k] : words)
        if (upper == w) kind = k;
      out.push_back({kind, span});
      i = j;
      continue;
    }
    if (c == ';') out.push_back({kw::TK_SEMI, span});
    if (c == '(') out.push_back({kw::TK_LP, span});
    if (c == ')') out.push_back({kw::TK_RP, span});
    if (c == ',') out.push_back({7, span});
    i++;
  }
  return out;
}

tg::KeywordResult parseKeywords(const std::string& text) {
  tg::KeywordResult out;
  kw::KeywordParser parser;
  kw::keywordParserInit(&parser, &out);
  bool stopped = false;
  for (auto& [kind, span] : lexKeywords(text)) {
    kw::keywordParserPush(&parser, kind, span);
    if (parser.errorCount > 0) {
      stopped = true;
      break;
    }
  }
  if (!stopped) kw::keywordParserPush(&parser, kw::TK_END, tg::Span{"", 0});
  kw::keywordParserFinalize(&parser);
  return out;
}

TEST(PargenKeywords, FallbackAndWildcard) {
  struct Case {
    const char* text;
    const char* log;
    int errorKind;  // -1: no error
  };
  const Case cases[] = {
      // Keywords with a fallback serve as names where the keyword cannot go.
      {"SELECT key FROM drop;", "select key from drop\n", -1},
      {"SELECT call FROM x;", "select call from x\n", -1},
      {"DROP drop;", "drop drop\n", -1},
      // Where the keyword itself is valid it wins, with no look back.
      {"DROP KEY key;", "drop key key\n", -1},
      {"DROP KEY;", "", kw::TK_SEMI},
      // KEY after USE: valid through the empty Opt (a default reduction), so
      // it must not be retried as the identifier that Opt could start with.
      {"USE KEY k;", "opt[] key k\n", -1},
      {"USE o KEY k;", "opt[o] key k\n", -1},
      // The second KEY is a name; the rule is reduced by default before the
      // stray k is found.
      {"USE key KEY k;", "opt[] key KEY\n", kw::TK_ID},
      // Tokens without a fallback never become names.
      {"SELECT select FROM x;", "", kw::TK_SELECT},
      {"SELECT a FROM from;", "", kw::TK_FROM},
      // The wildcard takes any token without an action of its own, keywords
      // included; parentheses nest.
      {"CALL(a, SELECT (x ,) key);", "arg a\narg ,\narg SELECT\narg x\narg ,\narg key\ncall\n", -1},
      {"CALL(a", "arg a\n", kw::TK_END},  // ... but never the end of input
      {",", "", 7},
      {"SELECT a FROM b; DROP c;", "select a from b\ndrop c\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tg::KeywordResult r = parseKeywords(c.text);
    EXPECT_EQ(r.log, c.log);
    EXPECT_EQ(r.syntaxErrors, c.errorKind < 0 ? 0 : 1);
    EXPECT_EQ(r.errorKind, c.errorKind);
  }
}

TEST(PargenKeywords, EmptyRuleCannotPushPastTheStackLimit) {
  // This grammar's stack holds 12 entries. "ITEMS ITEM*n;" needs the base
  // entry, the empty Commands, ITEMS, n ITEMs and the empty List that ";"
  // reduces to: n + 4.
  auto items = [](int n) {
    std::string s = "ITEMS";
    for (int i = 0; i < n; i++) s += " ITEM";
    return s + ";";
  };
  static_assert(kw::KeywordParser::kStackSize == 12);
  tg::KeywordResult fits = parseKeywords(items(8));
  EXPECT_EQ(fits.log, "items 8\n");
  EXPECT_EQ(fits.overflows, 0);
  tg::KeywordResult over = parseKeywords(items(9));
  EXPECT_EQ(over.overflows, 1);
  EXPECT_EQ(over.log, "");
}

// --- a grammar that needs LALR(1) lookaheads -----------------------------------

TEST(PargenPointer, LalrLookaheads) {
  struct Case {
    std::vector<int> tokens;
    bool ok;
  };
  const Case cases[] = {
      {{pt::STAR, pt::ID, pt::ASSIGN, pt::ID}, true},
      {{pt::ID, pt::ASSIGN, pt::STAR, pt::STAR, pt::ID}, true},
      {{pt::STAR, pt::STAR, pt::ID}, true},
      {{pt::ID}, true},
      {{pt::ID, pt::ASSIGN, pt::ID, pt::ASSIGN, pt::ID}, false},
      {{pt::STAR}, false},
  };
  for (const Case& c : cases) {
    int accepted = 0;
    pt::PointerParser parser;
    pt::pointerParserInit(&parser, &accepted);
    for (int t : c.tokens) pt::pointerParserPush(&parser, t, 0);
    pt::pointerParserPush(&parser, pt::END, 0);
    EXPECT_EQ(accepted == 1 && parser.errorCount == 0, c.ok) << "case " << (&c - cases);
    pt::pointerParserFinalize(&parser);
  }
}

}  // namespace
