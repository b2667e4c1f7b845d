// Tokenizer: text -> (kind, length) sequences over the edge cases of every
// token rule, the keyword table, and the statement-completeness machine.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql/tokenizer.h"

namespace korvex {
namespace {

using Tokens = std::vector<std::pair<int, uint32_t>>;

// Walks the text from its first byte, calling nextToken at each position and moving on by the
// length it returns. Nothing is filtered out: white space and comments come back as TOKEN_SPACE
// and bad input as TOKEN_ILLEGAL, so the lengths add up to the whole text. For "1e+" the first
// call takes 2 bytes as illegal, the second takes the plus, and the result is {ILLEGAL, 2}, {PLUS,
// 1}. An empty text gives an empty vector.
Tokens tokenize(const std::string& text) {
  Tokens out;
  const char* z = text.c_str();
  // The terminating NUL ends the walk, so a text with a NUL inside would be read only up to it.
  // Test texts must not contain one.
  while (*z) {
    // The start value keeps the recorded kind defined even if a call were to leave it unset.
    int kind = -1;
    uint32_t n = nextToken(z, &kind);
    // EXPECT is used here because the ASSERT macros return without a value, which this non-void
    // function does not allow.
    EXPECT_GE(n, 1u) << text;
    // Equality is allowed: the last token ends exactly at the terminator. The bound matters most
    // for tokens that look for a closing character that never comes, such as "'abc" or "[abc",
    // which must stop at 4 bytes.
    EXPECT_LE(z + n, text.c_str() + text.size()) << "token runs past the terminator: " << text;
    out.emplace_back(kind, n);
    z += n;
  }
  return out;
}

// One text and the full token sequence it must give. Lengths count bytes, not characters, so the
// two-byte UTF-8 letter "\xc3\xa9" is an identifier of length 2.
struct TokenCase {
  const char* text;
  Tokens expected;
};

TEST(Tokenizer, TextsGiveKindsAndLengths) {
  const TokenCase cases[] = {
      // keywords and names
      {"select", {{TOKEN_SELECT, 6}}},
      {"SeLeCt", {{TOKEN_SELECT, 6}}},
      {"selects", {{TOKEN_ID, 7}}},
      {"a", {{TOKEN_ID, 1}}},
      {"_x$1", {{TOKEN_ID, 4}}},
      {"\xc3\xa9", {{TOKEN_ID, 2}}},
      {"a\xc3\xa9z", {{TOKEN_ID, 4}}},
      {"\x80\xff", {{TOKEN_ID, 2}}},
      // quotes, doubling, brackets
      {"'it''s'", {{TOKEN_STRING, 7}}},
      {"''", {{TOKEN_STRING, 2}}},
      {"\"a\"\"b\"", {{TOKEN_ID, 6}}},
      {"`a``b`", {{TOKEN_ID, 6}}},
      {"'abc", {{TOKEN_ILLEGAL, 4}}},
      {"'a''", {{TOKEN_ILLEGAL, 4}}},
      {"\"abc", {{TOKEN_ILLEGAL, 4}}},
      {"[a b]", {{TOKEN_ID, 5}}},
      {"[a]]", {{TOKEN_ID, 3}, {TOKEN_ILLEGAL, 1}}},
      {"[abc", {{TOKEN_ILLEGAL, 4}}},
      // numbers
      {"123", {{TOKEN_INTEGER, 3}}},
      {"0x1F", {{TOKEN_INTEGER, 4}}},
      {"0X1f", {{TOKEN_INTEGER, 4}}},
      {"0x1Fg", {{TOKEN_INTEGER, 4}, {TOKEN_ID, 1}}},
      {"0x", {{TOKEN_ILLEGAL, 2}}},
      {"0xg", {{TOKEN_ILLEGAL, 3}}},
      {"12abc", {{TOKEN_ILLEGAL, 5}}},
      {"1e5", {{TOKEN_FLOAT, 3}}},
      {"1E+5", {{TOKEN_FLOAT, 4}}},
      {"1.5e-3", {{TOKEN_FLOAT, 6}}},
      {".5", {{TOKEN_FLOAT, 2}}},
      {"1.", {{TOKEN_FLOAT, 2}}},
      {"1e", {{TOKEN_ILLEGAL, 2}}},
      {"1e+", {{TOKEN_ILLEGAL, 2}, {TOKEN_PLUS, 1}}},
      {"1e5x", {{TOKEN_ILLEGAL, 4}}},
      {"1.2.3", {{TOKEN_FLOAT, 3}, {TOKEN_FLOAT, 2}}},
      {"1-2", {{TOKEN_INTEGER, 1}, {TOKEN_MINUS, 1}, {TOKEN_INTEGER, 1}}},
      {"a.b", {{TOKEN_ID, 1}, {TOKEN_DOT, 1}, {TOKEN_ID, 1}}},
      // blobs
      {"x'0A'", {{TOKEN_BLOB, 5}}},
      {"X'0a'", {{TOKEN_BLOB, 5}}},
      {"x''", {{TOKEN_BLOB, 3}}},
      {"x'0A0'", {{TOKEN_ILLEGAL, 6}}},
      {"x'zz'", {{TOKEN_ILLEGAL, 5}}},
      {"x'0A", {{TOKEN_ILLEGAL, 4}}},
      {"x'0Az'b", {{TOKEN_ILLEGAL, 6}, {TOKEN_ID, 1}}},
      {"xyz", {{TOKEN_ID, 3}}},
      // variables
      {"?", {{TOKEN_VARIABLE, 1}}},
      {"?12", {{TOKEN_VARIABLE, 3}}},
      {":name", {{TOKEN_VARIABLE, 5}}},
      {"@name", {{TOKEN_VARIABLE, 5}}},
      {"$name", {{TOKEN_VARIABLE, 5}}},
      {"#12", {{TOKEN_VARIABLE, 3}}},
      {"$a::b", {{TOKEN_VARIABLE, 5}}},
      {"$arr(key)", {{TOKEN_VARIABLE, 9}}},
      {"$a::b(c)", {{TOKEN_VARIABLE, 8}}},
      {"$a::b(c d)",
       {{TOKEN_ILLEGAL, 7}, {TOKEN_SPACE, 1}, {TOKEN_ID, 1}, {TOKEN_RP, 1}}},
      {"$a(b", {{TOKEN_ILLEGAL, 4}}},
      {"$", {{TOKEN_ILLEGAL, 1}}},
      {":", {{TOKEN_ILLEGAL, 1}}},
      {"$(x)", {{TOKEN_ILLEGAL, 1}, {TOKEN_LP, 1}, {TOKEN_ID, 1}, {TOKEN_RP, 1}}},
      {":a:b", {{TOKEN_VARIABLE, 2}, {TOKEN_VARIABLE, 2}}},
      // white space and comments
      {" \t\n\f\r", {{TOKEN_SPACE, 5}}},
      {" \v ", {{TOKEN_SPACE, 3}}},
      {"\v", {{TOKEN_ILLEGAL, 1}}},
      {"-- c", {{TOKEN_SPACE, 4}}},
      {"--", {{TOKEN_SPACE, 2}}},
      {"-- c\nx", {{TOKEN_SPACE, 4}, {TOKEN_SPACE, 1}, {TOKEN_ID, 1}}},
      {"/* c */x", {{TOKEN_SPACE, 7}, {TOKEN_ID, 1}}},
      {"/**/", {{TOKEN_SPACE, 4}}},
      {"/*/", {{TOKEN_SPACE, 3}}},
      {"/* c", {{TOKEN_SPACE, 4}}},
      {"/*", {{TOKEN_SLASH, 1}, {TOKEN_STAR, 1}}},
      {"-", {{TOKEN_MINUS, 1}}},
      // operators and punctuation
      {"==", {{TOKEN_EQ, 2}}},
      {"=", {{TOKEN_EQ, 1}}},
      {"<>", {{TOKEN_NE, 2}}},
      {"!=", {{TOKEN_NE, 2}}},
      {"!", {{TOKEN_ILLEGAL, 1}}},
      {"!x", {{TOKEN_ILLEGAL, 1}, {TOKEN_ID, 1}}},
      {"<=<<<", {{TOKEN_LE, 2}, {TOKEN_LSHIFT, 2}, {TOKEN_LT, 1}}},
      {">=>>>", {{TOKEN_GE, 2}, {TOKEN_RSHIFT, 2}, {TOKEN_GT, 1}}},
      {"|||", {{TOKEN_CONCAT, 2}, {TOKEN_BITOR, 1}}},
      {"();+*%,&~/",
       {{TOKEN_LP, 1}, {TOKEN_RP, 1}, {TOKEN_SEMI, 1}, {TOKEN_PLUS, 1}, {TOKEN_STAR, 1},
        {TOKEN_REM, 1}, {TOKEN_COMMA, 1}, {TOKEN_BITAND, 1}, {TOKEN_BITNOT, 1},
        {TOKEN_SLASH, 1}}},
      {"^\x01", {{TOKEN_ILLEGAL, 1}, {TOKEN_ILLEGAL, 1}}},
  };
  // The vectors compare by count, order, kind and length together. A mismatch is recorded and the
  // loop goes on, so one run shows all the failing texts.
  for (const TokenCase& tc : cases) EXPECT_EQ(tokenize(tc.text), tc.expected) << tc.text;
}

// The keyword list and its kinds, written from the language definition.
struct KeywordCase {
  // Must be upper case: the near-miss test looks up its upper-case variants in a set built from
  // these words.
  const char* word;
  // Not unique to a word: LEFT and CROSS share TOKEN_JOIN_KIND, GLOB and REGEXP share
  // TOKEN_LIKE_KIND, and TEMP and TEMPORARY share TOKEN_TEMP.
  int kind;
};
// Both keyword tests loop over this table. A new keyword needs a row here and a higher count in
// the first of them.
const KeywordCase kKeywords[] = {
    {"ABORT", TOKEN_ABORT}, {"ACTION", TOKEN_ACTION}, {"ADD", TOKEN_ADD},
    {"AFTER", TOKEN_AFTER}, {"ALL", TOKEN_ALL}, {"ALTER", TOKEN_ALTER},
    {"ANALYZE", TOKEN_ANALYZE}, {"AND", TOKEN_AND}, {"AS", TOKEN_AS}, {"ASC", TOKEN_ASC},
    {"ATTACH", TOKEN_ATTACH}, {"AUTOINCREMENT", TOKEN_AUTOINCREMENT},
    {"BEFORE", TOKEN_BEFORE}, {"BEGIN", TOKEN_BEGIN}, {"BETWEEN", TOKEN_BETWEEN},
    {"BY", TOKEN_BY}, {"CASCADE", TOKEN_CASCADE}, {"CASE", TOKEN_CASE}, {"CAST", TOKEN_CAST},
    {"CHECK", TOKEN_CHECK}, {"COLLATE", TOKEN_COLLATE}, {"COLUMN", TOKEN_COLUMN},
    {"COMMIT", TOKEN_COMMIT}, {"CONFLICT", TOKEN_CONFLICT}, {"CONSTRAINT", TOKEN_CONSTRAINT},
    {"CREATE", TOKEN_CREATE}, {"CROSS", TOKEN_JOIN_KIND},
    {"CURRENT_DATE", TOKEN_CURRENT_TIME_KIND}, {"CURRENT_TIME", TOKEN_CURRENT_TIME_KIND},
    {"CURRENT_TIMESTAMP", TOKEN_CURRENT_TIME_KIND}, {"DATABASE", TOKEN_DATABASE},
    {"DEFAULT", TOKEN_DEFAULT}, {"DEFERRABLE", TOKEN_DEFERRABLE},
    {"DEFERRED", TOKEN_DEFERRED}, {"DELETE", TOKEN_DELETE}, {"DESC", TOKEN_DESC},
    {"DETACH", TOKEN_DETACH}, {"DISTINCT", TOKEN_DISTINCT}, {"DROP", TOKEN_DROP},
    {"EACH", TOKEN_EACH}, {"ELSE", TOKEN_ELSE}, {"END", TOKEN_END}, {"ESCAPE", TOKEN_ESCAPE},
    {"EXCEPT", TOKEN_EXCEPT}, {"EXCLUSIVE", TOKEN_EXCLUSIVE}, {"EXISTS", TOKEN_EXISTS},
    {"EXPLAIN", TOKEN_EXPLAIN}, {"FAIL", TOKEN_FAIL}, {"FOR", TOKEN_FOR},
    {"FOREIGN", TOKEN_FOREIGN}, {"FROM", TOKEN_FROM}, {"FULL", TOKEN_JOIN_KIND},
    {"GLOB", TOKEN_LIKE_KIND}, {"GROUP", TOKEN_GROUP}, {"HAVING", TOKEN_HAVING},
    {"IF", TOKEN_IF}, {"IGNORE", TOKEN_IGNORE}, {"IMMEDIATE", TOKEN_IMMEDIATE},
    {"IN", TOKEN_IN}, {"INDEX", TOKEN_INDEX}, {"INDEXED", TOKEN_INDEXED},
    {"INITIALLY", TOKEN_INITIALLY}, {"INNER", TOKEN_JOIN_KIND}, {"INSERT", TOKEN_INSERT},
    {"INSTEAD", TOKEN_INSTEAD}, {"INTERSECT", TOKEN_INTERSECT}, {"INTO", TOKEN_INTO},
    {"IS", TOKEN_IS}, {"ISNULL", TOKEN_ISNULL}, {"JOIN", TOKEN_JOIN}, {"KEY", TOKEN_KEY},
    {"LEFT", TOKEN_JOIN_KIND}, {"LIKE", TOKEN_LIKE_KIND}, {"LIMIT", TOKEN_LIMIT},
    {"MATCH", TOKEN_MATCH}, {"NATURAL", TOKEN_JOIN_KIND}, {"NO", TOKEN_NO},
    {"NOT", TOKEN_NOT}, {"NOTNULL", TOKEN_NOTNULL}, {"NULL", TOKEN_NULL}, {"OF", TOKEN_OF},
    {"OFFSET", TOKEN_OFFSET}, {"ON", TOKEN_ON}, {"OR", TOKEN_OR}, {"ORDER", TOKEN_ORDER},
    {"OUTER", TOKEN_JOIN_KIND}, {"PLAN", TOKEN_PLAN}, {"PRAGMA", TOKEN_PRAGMA},
    {"PRIMARY", TOKEN_PRIMARY}, {"QUERY", TOKEN_QUERY}, {"RAISE", TOKEN_RAISE},
    {"RECURSIVE", TOKEN_RECURSIVE}, {"REFERENCES", TOKEN_REFERENCES},
    {"REGEXP", TOKEN_LIKE_KIND}, {"REINDEX", TOKEN_REINDEX}, {"RELEASE", TOKEN_RELEASE},
    {"RENAME", TOKEN_RENAME}, {"REPLACE", TOKEN_REPLACE}, {"RESTRICT", TOKEN_RESTRICT},
    {"RIGHT", TOKEN_JOIN_KIND}, {"ROLLBACK", TOKEN_ROLLBACK}, {"ROW", TOKEN_ROW},
    {"SAVEPOINT", TOKEN_SAVEPOINT}, {"SELECT", TOKEN_SELECT}, {"SET", TOKEN_SET},
    {"TABLE", TOKEN_TABLE}, {"TEMP", TOKEN_TEMP}, {"TEMPORARY", TOKEN_TEMP},
    {"THEN", TOKEN_THEN}, {"TO", TOKEN_TO}, {"TRANSACTION", TOKEN_TRANSACTION},
    {"TRIGGER", TOKEN_TRIGGER}, {"UNION", TOKEN_UNION}, {"UNIQUE", TOKEN_UNIQUE},
    {"UPDATE", TOKEN_UPDATE}, {"USING", TOKEN_USING}, {"VACUUM", TOKEN_VACUUM},
    {"VALUES", TOKEN_VALUES}, {"VIEW", TOKEN_VIEW}, {"VIRTUAL", TOKEN_VIRTUAL},
    {"WHEN", TOKEN_WHEN}, {"WHERE", TOKEN_WHERE}, {"WITH", TOKEN_WITH},
    {"WITHOUT", TOKEN_WITHOUT},
};

TEST(Keywords, EveryKeywordInAnyCaseGivesItsKind) {
  // Guards the table itself: a row lost or added by accident would otherwise just change what the
  // loops cover, without a failure.
  ASSERT_EQ(sizeof(kKeywords) / sizeof(kKeywords[0]), 124u);
  for (const KeywordCase& k : kKeywords) {
    std::string upper = k.word, lower = k.word, mixed = k.word;
    for (size_t i = 0; i < lower.size(); ++i) {
      // The cast keeps the argument in the range std::tolower accepts, since a plain char may be
      // negative.
      lower[i] = char(std::tolower(uint8_t(lower[i])));
      // Odd positions take the lower-case letter, so SELECT becomes SeLeCt. The underscore in
      // CURRENT_DATE is the same in all three spellings.
      if (i % 2) mixed[i] = lower[i];
    }
    for (const std::string& w : {upper, lower, mixed}) {
      // Asks the lookup directly, with an explicit length.
      EXPECT_EQ(keywordKind(w.data(), uint32_t(w.size())), k.kind) << w;
      // The same word through the tokenizer must come out as one token. This catches a scan that
      // stops early: CURRENT_TIMESTAMP has to be 17 bytes, not cut at the underscore, and NOTNULL
      // must not split into NOT and NULL.
      EXPECT_EQ(tokenize(w), (Tokens{{k.kind, uint32_t(w.size())}})) << w;
    }
  }
}

TEST(Keywords, NearMissesAreIdentifiers) {
  // Holds the whole list before any variant is tried, because a variant may spell a keyword found
  // earlier or later in the table.
  std::set<std::string> words;
  for (const KeywordCase& k : kKeywords) words.insert(k.word);
  // Every keyword with a byte added or removed at either end, unless that
  // spells another keyword.
  for (const KeywordCase& k : kKeywords) {
    const std::string w = k.word;
    // For "AS" these are "ASS", "XAS", "S", "A" and "AS" with a two-byte UTF-8 letter after it.
    for (const std::string& v : {w + "S", "X" + w, w.substr(1), w.substr(0, w.size() - 1),
                                 w + "\xc3\xa9"}) {
      // Some variants are keywords in their own right: ASC without its last letter is AS, and FOR
      // without its first is OR.
      if (v.empty() || words.count(v)) continue;
      EXPECT_EQ(keywordKind(v.data(), uint32_t(v.size())), TOKEN_ID) << v;
    }
  }
  // A run shorter than the whole keyword, a keyword followed by text in
  // the buffer, and non-ASCII bytes that fold to nothing.
  EXPECT_EQ(keywordKind("selectx", 6), TOKEN_SELECT);
  EXPECT_EQ(keywordKind("s", 1), TOKEN_ID);
  // A length of zero is a valid argument and gives an identifier.
  EXPECT_EQ(keywordKind("", 0), TOKEN_ID);
  EXPECT_EQ(keywordKind("\xc3\xa9", 2), TOKEN_ID);
  // 0xC5 is the letter E (0x45) with the top bit set, so a case fold that dropped that bit would
  // take this for SELECT, which has the same length. The literal is in two pieces because C is a
  // hex digit and would otherwise be read as part of the escape.
  EXPECT_EQ(keywordKind("SEL\xc5" "CT", 6), TOKEN_ID);
}

struct CompleteCase {
  const char* text;
  // Compared for equality, so the function must return exactly 1 or 0.
  int complete;
};

// A text is complete when its last token, white space and comments aside, is a semicolon that
// really ends a statement. Semicolons inside quotes, brackets or comments do not count, and an
// unclosed comment after the semicolon makes the text incomplete again.
TEST(StatementComplete, Table) {
  // Within CREATE TRIGGER, also after EXPLAIN or with TEMP, only the sequence semicolon, END,
  // semicolon completes the text. In "SELECT CASE WHEN 1 THEN 2 END;" the END follows the 2, not a
  // semicolon, so the trigger stays open and the answer is 0. Adding " END;" supplies the sequence
  // and gives 1.
  const CompleteCase cases[] = {
      {"SELECT 1;", 1},
      {"SELECT 1", 0},
      {"", 0},
      {"   \n", 0},
      {";", 1},
      {"SELECT 1;;", 1},
      {"SELECT 1; SELECT 2", 0},
      {"SELECT 'a;'", 0},
      {"SELECT 'a;';", 1},
      {"SELECT 'a", 0},
      {"SELECT \"a;\"", 0},
      {"SELECT [a;b]", 0},
      {"SELECT [a;b];", 1},
      {"SELECT `a;`;", 1},
      {"SELECT 'it''s';", 1},
      {"/* x", 0},
      {"SELECT 1; /* x", 0},
      {"SELECT 1; /* ; */", 1},
      {"SELECT 1 /* ; */", 0},
      {"SELECT 1; -- c", 1},
      {"SELECT 1 -- c;", 0},
      {"SELECT 1; -- c\n", 1},
      {"SELECT 1;\v", 0},
      {"CREATE TABLE t(x);", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
      {"create temporary trigger t after insert on x begin select 1; end;", 1},
      {"CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END; ", 1},
      {"EXPLAIN CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1; END;", 1},
      {"EXPLAIN CREATE TEMP TRIGGER t AFTER INSERT ON x BEGIN SELECT 1;", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT CASE WHEN 1 THEN 2 END;", 0},
      {"CREATE TRIGGER t AFTER INSERT ON x BEGIN SELECT CASE WHEN 1 THEN 2 END; END;", 1},
      {"CREATE TRIGGER t BEFORE DELETE ON x BEGIN SELECT 'END;'; END;", 1},
      {"CREATE TRIGGER t BEFORE DELETE ON x BEGIN SELECT 1; END /* c */ ;", 1},
      {"EXPLAIN SELECT 1;", 1},
      {"SELECT 1; CREATE TRIGGER t AFTER INSERT ON x BEGIN", 0},
  };
  for (const CompleteCase& tc : cases)
    EXPECT_EQ(isCompleteStatement(tc.text), tc.complete) << tc.text;
}

}  // namespace
}  // namespace korvex
