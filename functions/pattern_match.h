// The pattern matcher behind LIKE and GLOB.
//
// Patterns and strings are UTF-8 and compared as code points. A pattern
// description says which characters are the wildcards, whether sets
// ("[...]") exist, and whether ASCII letters match either case (only ASCII
// folds). The like functions carry their description as user data, which
// the planner also reads to turn a constant prefix into a range.
//
// Cost: a run of wildcards tries later positions only while the rest of
// the pattern could still match; once a later wildcard has failed against
// every suffix the whole match fails at once, so patterns with many "%"
// are polynomial, not exponential.
#pragma once

#include <cstdint>

namespace korvex {

struct PatternDescription {
  uint8_t matchAll;  // "*" or "%"
  uint8_t matchOne;  // "?" or "_"
  uint8_t matchSet;  // "[" or 0 when sets are not supported
  uint8_t noCase;    // 1: ASCII letters match either case
};

extern const PatternDescription kGlobDescription;
extern const PatternDescription kLikeDescription;               // case-insensitive
extern const PatternDescription kLikeCaseSensitiveDescription;

// Results of patternCompare.
constexpr int kPatternMatch = 0;
constexpr int kPatternNoMatch = 1;
// No match, and no match is possible at any later starting position
// either (lets a caller's wildcard stop trying).
constexpr int kPatternNoWildcardMatch = 2;

// Matches pattern[0..patternLength) against string[0..stringLength).
// escape is the code point that makes the next pattern character literal
// (0 for none); without one, a set description lets "[" start a set. A
// set is "[...]" with "^" to invert, a leading "]" as a member and "a-b"
// ranges; a set without its closing "]" never matches.
int patternCompare(const uint8_t* pattern, int patternLength, const uint8_t* string,
                   int stringLength, const PatternDescription* description, uint32_t escape);

// Zero-terminated form: true when the whole string matches.
bool patternMatches(const char* pattern, const char* string,
                    const PatternDescription* description, uint32_t escape);

}  // namespace korvex
