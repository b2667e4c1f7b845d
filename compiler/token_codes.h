// Token codes: the terminal symbols of the grammar. The node kinds of the
// syntax trees share this number space (an operator node has its token's
// code), and the machine's comparison opcodes follow the same order, so
// these numbers are fixed: other layers compute with them.
#pragma once

#include <cstdint>

namespace korvex {

// Numbers every terminal of the grammar, lists the keywords that may stand in for a plain name,
// and proves at compile time the numeric relations that other code depends on. The codes fall into
// bands: those below kFallbackLimit can have a fallback entry, the rest of the grammar runs up to
// kLastTerminal, and two codes lie beyond it. fallsBackToId searches the keyword list for one
// code, while two constexpr checks walk the same list so that a bad entry stops the build.
// Renumbering a token or editing the list therefore has to satisfy the assertions at the end, and
// nothing here runs or holds state at run time.
constexpr int TOKEN_END_OF_INPUT = 0;
constexpr int TOKEN_SEMI = 1;
constexpr int TOKEN_EXPLAIN = 2;
constexpr int TOKEN_QUERY = 3;
constexpr int TOKEN_PLAN = 4;
constexpr int TOKEN_BEGIN = 5;
constexpr int TOKEN_TRANSACTION = 6;
constexpr int TOKEN_DEFERRED = 7;
constexpr int TOKEN_IMMEDIATE = 8;
constexpr int TOKEN_EXCLUSIVE = 9;
constexpr int TOKEN_COMMIT = 10;
constexpr int TOKEN_END = 11;
constexpr int TOKEN_ROLLBACK = 12;
constexpr int TOKEN_SAVEPOINT = 13;
constexpr int TOKEN_RELEASE = 14;
constexpr int TOKEN_TO = 15;
constexpr int TOKEN_TABLE = 16;
constexpr int TOKEN_CREATE = 17;
constexpr int TOKEN_IF = 18;
constexpr int TOKEN_NOT = 19;
constexpr int TOKEN_EXISTS = 20;
constexpr int TOKEN_TEMP = 21;
constexpr int TOKEN_LP = 22;
constexpr int TOKEN_RP = 23;
constexpr int TOKEN_AS = 24;
constexpr int TOKEN_WITHOUT = 25;
constexpr int TOKEN_COMMA = 26;
// The code that fallback keywords are retried as. It lies inside the fallback range but is not in
// the list itself, so fallsBackToId(TOKEN_ID) is false.
constexpr int TOKEN_ID = 27;
constexpr int TOKEN_INDEXED = 28;
constexpr int TOKEN_ABORT = 29;
constexpr int TOKEN_ACTION = 30;
constexpr int TOKEN_AFTER = 31;
constexpr int TOKEN_ANALYZE = 32;
constexpr int TOKEN_ASC = 33;
constexpr int TOKEN_ATTACH = 34;
constexpr int TOKEN_BEFORE = 35;
constexpr int TOKEN_BY = 36;
constexpr int TOKEN_CASCADE = 37;
constexpr int TOKEN_CAST = 38;
constexpr int TOKEN_COLUMN = 39;
constexpr int TOKEN_CONFLICT = 40;
constexpr int TOKEN_DATABASE = 41;
constexpr int TOKEN_DESC = 42;
constexpr int TOKEN_DETACH = 43;
constexpr int TOKEN_EACH = 44;
constexpr int TOKEN_FAIL = 45;
constexpr int TOKEN_FOR = 46;
constexpr int TOKEN_IGNORE = 47;
constexpr int TOKEN_INITIALLY = 48;
constexpr int TOKEN_INSTEAD = 49;
constexpr int TOKEN_LIKE_KIND = 50;
constexpr int TOKEN_MATCH = 51;
constexpr int TOKEN_NO = 52;
constexpr int TOKEN_KEY = 53;
constexpr int TOKEN_OF = 54;
constexpr int TOKEN_OFFSET = 55;
constexpr int TOKEN_PRAGMA = 56;
constexpr int TOKEN_RAISE = 57;
constexpr int TOKEN_RECURSIVE = 58;
constexpr int TOKEN_REPLACE = 59;
constexpr int TOKEN_RESTRICT = 60;
constexpr int TOKEN_ROW = 61;
constexpr int TOKEN_TRIGGER = 62;
constexpr int TOKEN_VACUUM = 63;
constexpr int TOKEN_VIEW = 64;
constexpr int TOKEN_VIRTUAL = 65;
constexpr int TOKEN_WITH = 66;
constexpr int TOKEN_REINDEX = 67;
constexpr int TOKEN_RENAME = 68;
// The highest code that can still fall back; the next one, TOKEN_ANY, is pinned to the limit.
constexpr int TOKEN_CURRENT_TIME_KIND = 69;
constexpr int TOKEN_ANY = 70;
constexpr int TOKEN_OR = 71;
constexpr int TOKEN_AND = 72;
constexpr int TOKEN_IS = 73;
constexpr int TOKEN_BETWEEN = 74;
constexpr int TOKEN_IN = 75;
// Has to be even, with TOKEN_NOTNULL directly after it, so that flipping bit 0 turns one into the
// other: 76 ^ 1 = 77.
constexpr int TOKEN_ISNULL = 76;
constexpr int TOKEN_NOTNULL = 77;
// Starts a run of six whose first code must be even. From an odd start, NE ^ 1 would give the code
// before NE instead of EQ.
constexpr int TOKEN_NE = 78;
constexpr int TOKEN_EQ = 79;
constexpr int TOKEN_GT = 80;
constexpr int TOKEN_LE = 81;
constexpr int TOKEN_LT = 82;
constexpr int TOKEN_GE = 83;
constexpr int TOKEN_ESCAPE = 84;
constexpr int TOKEN_BITAND = 85;
constexpr int TOKEN_BITOR = 86;
constexpr int TOKEN_LSHIFT = 87;
constexpr int TOKEN_RSHIFT = 88;
constexpr int TOKEN_PLUS = 89;
constexpr int TOKEN_MINUS = 90;
constexpr int TOKEN_STAR = 91;
constexpr int TOKEN_SLASH = 92;
constexpr int TOKEN_REM = 93;
constexpr int TOKEN_CONCAT = 94;
constexpr int TOKEN_COLLATE = 95;
constexpr int TOKEN_BITNOT = 96;
constexpr int TOKEN_STRING = 97;
constexpr int TOKEN_JOIN_KIND = 98;
constexpr int TOKEN_CONSTRAINT = 99;
constexpr int TOKEN_DEFAULT = 100;
constexpr int TOKEN_NULL = 101;
constexpr int TOKEN_PRIMARY = 102;
constexpr int TOKEN_UNIQUE = 103;
constexpr int TOKEN_CHECK = 104;
constexpr int TOKEN_REFERENCES = 105;
constexpr int TOKEN_AUTOINCREMENT = 106;
constexpr int TOKEN_ON = 107;
constexpr int TOKEN_INSERT = 108;
constexpr int TOKEN_DELETE = 109;
constexpr int TOKEN_UPDATE = 110;
constexpr int TOKEN_SET = 111;
constexpr int TOKEN_DEFERRABLE = 112;
constexpr int TOKEN_FOREIGN = 113;
constexpr int TOKEN_DROP = 114;
constexpr int TOKEN_UNION = 115;
constexpr int TOKEN_ALL = 116;
constexpr int TOKEN_EXCEPT = 117;
constexpr int TOKEN_INTERSECT = 118;
constexpr int TOKEN_SELECT = 119;
constexpr int TOKEN_VALUES = 120;
constexpr int TOKEN_DISTINCT = 121;
constexpr int TOKEN_DOT = 122;
constexpr int TOKEN_FROM = 123;
constexpr int TOKEN_JOIN = 124;
constexpr int TOKEN_USING = 125;
constexpr int TOKEN_ORDER = 126;
constexpr int TOKEN_GROUP = 127;
constexpr int TOKEN_HAVING = 128;
constexpr int TOKEN_LIMIT = 129;
constexpr int TOKEN_WHERE = 130;
constexpr int TOKEN_INTO = 131;
constexpr int TOKEN_INTEGER = 132;
constexpr int TOKEN_FLOAT = 133;
constexpr int TOKEN_BLOB = 134;
constexpr int TOKEN_VARIABLE = 135;
constexpr int TOKEN_CASE = 136;
constexpr int TOKEN_WHEN = 137;
constexpr int TOKEN_THEN = 138;
constexpr int TOKEN_ELSE = 139;
constexpr int TOKEN_INDEX = 140;
constexpr int TOKEN_ALTER = 141;
constexpr int TOKEN_ADD = 142;
constexpr int TOKEN_RESERVED = 143;
// Codes 144 to 149 are unassigned, which leaves room for new terminals before this one;
// kLastTerminal has to move with the last of them.
constexpr int TOKEN_ILLEGAL = 150;
constexpr int TOKEN_SPACE = 151;

// The largest grammar terminal. TOKEN_ILLEGAL and TOKEN_SPACE lie outside
// the grammar: the driver consumes them before the parser sees a token.
constexpr int kLastTerminal = TOKEN_RESERVED;

// Keywords that the parser retries as TOKEN_ID when it cannot take them as
// keywords (so "key", "action" or "replace" work as names). The parser's
// fallback table covers codes 0..69 only.
constexpr int kFallbackToId[] = {
    TOKEN_ABORT,     TOKEN_ACTION,    TOKEN_AFTER,     TOKEN_ANALYZE,   TOKEN_ASC,
    TOKEN_ATTACH,    TOKEN_BEFORE,    TOKEN_BEGIN,     TOKEN_BY,        TOKEN_CASCADE,
    TOKEN_CAST,      TOKEN_COLUMN,    TOKEN_CONFLICT,  TOKEN_DATABASE,  TOKEN_DEFERRED,
    TOKEN_DESC,      TOKEN_DETACH,    TOKEN_EACH,      TOKEN_END,       TOKEN_EXCLUSIVE,
    TOKEN_EXPLAIN,   TOKEN_FAIL,      TOKEN_FOR,       TOKEN_IF,        TOKEN_IGNORE,
    TOKEN_IMMEDIATE, TOKEN_INITIALLY, TOKEN_INSTEAD,   TOKEN_KEY,       TOKEN_LIKE_KIND,
    TOKEN_MATCH,     TOKEN_NO,        TOKEN_OF,        TOKEN_OFFSET,    TOKEN_PLAN,
    TOKEN_PRAGMA,    TOKEN_QUERY,     TOKEN_RAISE,     TOKEN_RECURSIVE, TOKEN_REINDEX,
    TOKEN_RELEASE,   TOKEN_RENAME,    TOKEN_REPLACE,   TOKEN_RESTRICT,  TOKEN_ROLLBACK,
    TOKEN_ROW,       TOKEN_SAVEPOINT, TOKEN_TEMP,      TOKEN_TRIGGER,   TOKEN_VACUUM,
    TOKEN_VIEW,      TOKEN_VIRTUAL,   TOKEN_WITH,      TOKEN_WITHOUT,   TOKEN_CURRENT_TIME_KIND,
};
// Being below the limit is necessary but not sufficient: TOKEN_TABLE (16) and TOKEN_NOT (19) are
// in range yet absent from the list.
constexpr int kFallbackLimit = 70;  // fallback entries exist for codes below this

// Linear search over the list, usable in constant expressions. TOKEN_KEY gives true and
// TOKEN_TABLE false; a code outside the range simply finds no match.
constexpr bool fallsBackToId(int code) {
  for (int c : kFallbackToId)
    if (c == code) return true;
  return false;
}

// Relations the rest of the engine computes with.
static_assert(TOKEN_EQ == TOKEN_NE + 1 && TOKEN_GT == TOKEN_NE + 2 && TOKEN_LE == TOKEN_NE + 3 &&
                  TOKEN_LT == TOKEN_NE + 4 && TOKEN_GE == TOKEN_NE + 5,
              "comparison codes are consecutive NE, EQ, GT, LE, LT, GE");
// Worked through: 78 ^ 1 = 79 (NE, EQ), 80 ^ 1 = 81 (GT, LE), 82 ^ 1 = 83 (LT, GE). The trick
// holds for these pairs only: TOKEN_IS ^ 1 is 72, which is TOKEN_AND.
static_assert((TOKEN_NE ^ 1) == TOKEN_EQ && (TOKEN_GT ^ 1) == TOKEN_LE &&
                  (TOKEN_LT ^ 1) == TOKEN_GE && (TOKEN_ISNULL ^ 1) == TOKEN_NOTNULL,
              "a comparison and its negation differ only in bit 0");
// Inserting a keyword below TOKEN_ANY shifts it and fails here until kFallbackLimit is raised as
// well.
static_assert(TOKEN_ANY == kFallbackLimit, "the wildcard follows the fallback range");
// Rejects 0 too, since that code is the end of input and can never be a name.
constexpr bool allFallbacksBelowLimit() {
  for (int c : kFallbackToId)
    if (c <= 0 || c >= kFallbackLimit) return false;
  return true;
}
static_assert(allFallbacksBelowLimit(), "every fallback keyword has a code in 1..69");
// Compares each entry with those before it, so every pair is tested once. A duplicate would
// otherwise go unnoticed, because fallsBackToId stops at the first match.
constexpr bool fallbacksDistinct() {
  for (int i = 0; i < int(sizeof(kFallbackToId) / sizeof(int)); ++i)
    for (int j = 0; j < i; ++j)
      if (kFallbackToId[i] == kFallbackToId[j]) return false;
  return true;
}
// The count catches a dropped or added entry, and distinctness ensures a repeated keyword cannot
// make up the number. Adding a fallback keyword means changing 55 here.
static_assert(fallbacksDistinct() && sizeof(kFallbackToId) / sizeof(int) == 55,
              "55 distinct fallback kinds");
static_assert(kLastTerminal < TOKEN_ILLEGAL && TOKEN_SPACE == TOKEN_ILLEGAL + 1);
// Syntax tree nodes store these codes as uint8_t kinds, where a larger value would be cut to its
// low 8 bits and collide with another kind.
static_assert(TOKEN_SPACE < 256, "token kinds fit in 8 bits");

}  // namespace korvex
