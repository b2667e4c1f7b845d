/*
 * Runs the pattern matcher directly on strings, with no connection or function registry involved.
 * A table pairs patterns and strings with the expected answer, and the kind of each row selects
 * the description that sets the matching rules. Further tests bound the work that many wildcards
 * can cause and check that patternCompare tells two sorts of failure apart, a difference
 * patternMatches does not show its callers.
 */
#include "functions/pattern_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace korvex;

namespace {

enum Kind { Glob, Like, LikeCs };

struct Case {
  Kind kind;
  std::string pattern;
  std::string string;
  bool expected;
  // A code point, not a byte: the row with 0xE9 escapes with é, which the pattern holds as C3 A9.
  // Zero means no escape character.
  uint32_t escape = 0;
};

const PatternDescription* descriptionOf(Kind k) {
  return k == Glob ? &kGlobDescription : k == Like ? &kLikeDescription
                                                   : &kLikeCaseSensitiveDescription;
}

TEST(PatternMatch, Table) {
  const std::string aMacron = "\xC4\x80";  // U+0100: C4 80
  const std::string u0080 = "\xC2\x80";    // U+0080
  // Some set rows need care. A ] placed first is a member, so []] matches "]". In [a-c-e] the
  // range a-c is already complete, so the second hyphen stands for itself: "-" and "e" match but
  // "d" does not. An unclosed set matches nothing, not even its own text. Likewise a pattern
  // ending in a lone escape character fails.
  std::vector<Case> cases = {
      {Like, "ABC", "abc", true},
      {LikeCs, "ABC", "abc", false},
      {Glob, "ABC", "abc", false},
      {Glob, "abc", "abc", true},
      {Like, "\xC3\xA9", "\xC3\x89", false},  // é vs É: only ASCII folds
      {Like, "\xC3\xA9", "\xC3\xA9", true},
      {Like, "", "", true},
      {Like, "", "a", false},
      {Like, "%", "", true},
      {Like, "a%", "ABC", true},
      {LikeCs, "a%", "ABC", false},
      {Like, "%b%", "aBc", true},
      {LikeCs, "%b%", "aBc", false},
      {Like, "%c", "abc", true},
      {Like, "%c", "abcd", false},
      {Like, "_", "\xC3\xA9", true},  // one character, two bytes
      {Like, "__", "\xC3\xA9", false},
      {Like, "%_", "", false},
      {Like, "%__", "a", false},
      {Like, "%__", "ab", true},
      {Like, "%_%_%", "ab", true},
      {Like, "a%b%c", "aXXbYYc", true},
      {Like, "a%b%c", "aXXcYYb", false},
      // U+0080 is a whole character; it must not match the continuation
      // byte 0x80 of U+0100.
      {Like, "%" + u0080, aMacron, false},
      {Like, "%" + u0080, "a" + u0080, true},
      {Like, "%" + aMacron, "xx" + aMacron, true},
      {Like, "%\xC3\xA9", "x\xC3\x89", false},
      // ESCAPE.
      {Like, "a\\%c", "a%c", true, '\\'},
      {Like, "a\\%c", "abc", false, '\\'},
      {Like, "a\\_c", "abc", false, '\\'},
      {Like, "a\\_c", "a_c", true, '\\'},
      {Like, "%\\%", "abc%", true, '\\'},
      {Like, "%\\%", "abc", false, '\\'},
      {Like, "abc\\", "abc", false, '\\'},
      {Like, "%\\", "abc", false, '\\'},
      {Like, "a\\\\b", "a\\b", true, '\\'},
      {Like, "a\xC3\xA9%b", "a%b", true, 0xE9},  // a multi-byte escape
      {Like, "a[b]", "a[b]", true},                 // no sets in LIKE
      // Sets.
      {Glob, "[a-c]", "b", true},
      {Glob, "[a-c]", "d", false},
      {Glob, "[]]", "]", true},
      {Glob, "[^]]", "]", false},
      {Glob, "[^]]", "a", true},
      {Glob, "[^a-c]", "x", true},
      {Glob, "[^a-c]", "b", false},
      {Glob, "[a-]", "-", true},
      {Glob, "[-a]", "-", true},
      {Glob, "[a-c-e]", "d", false},
      {Glob, "[a-c-e]", "-", true},
      {Glob, "[a-c-e]", "e", true},
      {Glob, "[\xCE\xB1-\xCF\x89]", "\xCE\xB2", true},  // α-ω holds β
      {Glob, "[abc", "a", false},                      // unclosed
      {Glob, "[abc", "[abc", false},
      {Glob, "*[abc", "xxa", false},
      {Glob, "[a]", "", false},
      {Glob, "*[ab]c", "xxbc", true},
      {Glob, "*[ab]c", "xxdc", false},
      {Glob, "*[ab]c", "ac", true},
      {Glob, "*[ab]", "", false},
      {Glob, "a?c", "abc", true},
      {Glob, "a?c", "ac", false},
      {Glob, "*?", "", false},
      {Glob, "*", "", true},
      {Glob, "a*", "a", true},
      {Glob, "*.txt", "notes.txt", true},
      {Glob, "*.txt", "notes.txt.bak", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patternMatches(c.pattern.c_str(), c.string.c_str(), descriptionOf(c.kind), c.escape),
              c.expected)
        << "kind " << c.kind << " pattern '" << c.pattern << "' string '" << c.string << "'";
  }
}

// Many wildcards over a string that almost matches: tries all placements
// when the early stop is missing (this would not finish).
TEST(PatternMatch, ManyWildcardsStayPolynomial) {
  // Each of the 25 "%a" pairs can be satisfied by the 60 letters, and only the final b fails.
  // Trying every placement would mean choosing 25 positions out of 60, about 5 * 10^16 ways.
  std::string pattern, subject(60, 'a');
  for (int i = 0; i < 25; ++i) pattern += "%a";
  pattern += "b";
  EXPECT_FALSE(patternMatches(pattern.c_str(), subject.c_str(), &kLikeDescription, 0));
  // One b at the end turns the same input into a match, so stopping early must not lose a valid
  // placement.
  EXPECT_TRUE(patternMatches(pattern.c_str(), (subject + "b").c_str(), &kLikeDescription, 0));
  // The same shape with a set after each star, and below with a two-byte character after each
  // percent sign, since the early stop has to hold for those too.
  std::string glob;
  for (int i = 0; i < 25; ++i) glob += "*[a]";
  glob += "b";
  EXPECT_FALSE(patternMatches(glob.c_str(), subject.c_str(), &kGlobDescription, 0));
  std::string multi, subjectMulti;
  for (int i = 0; i < 25; ++i) multi += "%\xC3\xA9";
  multi += "b";
  for (int i = 0; i < 60; ++i) subjectMulti += "\xC3\xA9";
  EXPECT_FALSE(patternMatches(multi.c_str(), subjectMulti.c_str(), &kLikeDescription, 0));
}

TEST(PatternMatch, NoWildcardResultStopsCallers) {
  // The first % can place x at offset 1 or 3, but no y follows either one. Once the second % has
  // searched to the end in vain, moving the first further right cannot help, and this result tells
  // the outer wildcard to give up.
  const uint8_t* p = reinterpret_cast<const uint8_t*>("%x%y");
  const uint8_t* s = reinterpret_cast<const uint8_t*>("axbxc");
  EXPECT_EQ(patternCompare(p, 4, s, 5, &kLikeDescription, 0), kPatternNoWildcardMatch);
  // Without a wildcard, "ab" simply differs from "ax" at the second character. That is the
  // ordinary failure, after which an enclosing wildcard may still try a later position.
  EXPECT_EQ(patternCompare(reinterpret_cast<const uint8_t*>("ab"), 2, s, 5, &kLikeDescription, 0),
            kPatternNoMatch);
}

}  // namespace
