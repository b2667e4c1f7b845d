#include "functions/pattern_match.h"

#include <cstring>

#include "base/ctype.h"
#include "base/utf.h"

namespace korvex {

const PatternDescription kGlobDescription = {'*', '?', '[', 0};
const PatternDescription kLikeDescription = {'%', '_', 0, 1};
const PatternDescription kLikeCaseSensitiveDescription = {'%', '_', 0, 0};

namespace {

struct Matcher {
  const PatternDescription* d;
  uint32_t escape;
  const uint8_t* patternEnd;
  const uint8_t* stringEnd;
};

// The next code point (0 at the end); ASCII without the decoder.
inline uint32_t nextChar(const uint8_t** z, const uint8_t* end) {
  if (*z >= end) return 0;
  if (**z < 0x80) return *(*z)++;
  return readUtf8Char(z, end);
}

// Matches one set "[...]" (the "[" already consumed) against c. Moves
// *p past the closing "]". Returns false for no match or no "]".
bool matchSet(const Matcher& m, const uint8_t** p, uint32_t c) {
  uint32_t prior = 0;
  bool seen = false, invert = false;
  uint32_t c2 = nextChar(p, m.patternEnd);
  if (c2 == '^') {
    invert = true;
    c2 = nextChar(p, m.patternEnd);
  }
  if (c2 == ']') {
    if (c == ']') seen = true;
    c2 = nextChar(p, m.patternEnd);
  }
  while (c2 != 0 && c2 != ']') {
    if (c2 == '-' && *p < m.patternEnd && **p != ']' && prior > 0) {
      c2 = nextChar(p, m.patternEnd);
      if (c >= prior && c <= c2) seen = true;
      prior = 0;  // "a-c-e" is the range a-c, then "-" and "e"
    } else {
      if (c == c2) seen = true;
      prior = c2;
    }
    c2 = nextChar(p, m.patternEnd);
  }
  return c2 != 0 && seen != invert;
}

int compare(const Matcher& m, const uint8_t* p, const uint8_t* s) {
  const PatternDescription* d = m.d;
  const uint8_t* escapedAt = nullptr;  // pattern position just after an escaped character
  uint32_t c;
  while ((c = nextChar(&p, m.patternEnd)) != 0) {
    if (c == d->matchAll) {
      // Further wildcards: each match-one takes a string character.
      while ((c = nextChar(&p, m.patternEnd)) == d->matchAll || c == d->matchOne) {
        if (c == d->matchOne && nextChar(&s, m.stringEnd) == 0) return kPatternNoWildcardMatch;
      }
      if (c == 0) return kPatternMatch;
      if (m.escape != 0 && c == m.escape) {
        c = nextChar(&p, m.patternEnd);
        if (c == 0) return kPatternNoWildcardMatch;
      } else if (m.escape == 0 && d->matchSet != 0 && c == d->matchSet) {
        // A set right after the wildcard: try it at every position.
        const uint8_t* setStart = p - 1;
        while (s < m.stringEnd) {
          int rc = compare(m, setStart, s);
          if (rc != kPatternNoMatch) return rc;
          nextChar(&s, m.stringEnd);
        }
        return kPatternNoWildcardMatch;
      }
      // c is a literal: try the rest after each occurrence of it.
      if (c < 0x80) {
        // ASCII never occurs inside a multi-byte character, so a byte
        // scan finds exactly the character positions.
        uint8_t lower = uint8_t(c), upper = uint8_t(c);
        if (d->noCase) {
          lower = foldCase(uint8_t(c));
          upper = toUpper(uint8_t(c));
        }
        while (s < m.stringEnd) {
          const uint8_t* hit;
          if (lower == upper) {
            hit = static_cast<const uint8_t*>(std::memchr(s, lower, size_t(m.stringEnd - s)));
          } else {
            hit = s;
            while (hit < m.stringEnd && *hit != lower && *hit != upper) ++hit;
            if (hit == m.stringEnd) hit = nullptr;
          }
          if (!hit) break;
          s = hit + 1;
          int rc = compare(m, p, s);
          if (rc != kPatternNoMatch) return rc;
        }
      } else {
        // Whole code points: a character from 0x80 up never matches a
        // single byte of another character.
        uint32_t c2;
        while ((c2 = nextChar(&s, m.stringEnd)) != 0) {
          if (c2 != c) continue;
          int rc = compare(m, p, s);
          if (rc != kPatternNoMatch) return rc;
        }
      }
      return kPatternNoWildcardMatch;
    }
    if (m.escape != 0 && c == m.escape) {
      c = nextChar(&p, m.patternEnd);
      if (c == 0) return kPatternNoMatch;
      escapedAt = p;
    } else if (m.escape == 0 && d->matchSet != 0 && c == d->matchSet) {
      uint32_t sc = nextChar(&s, m.stringEnd);
      if (sc == 0 || !matchSet(m, &p, sc)) return kPatternNoMatch;
      continue;
    }
    uint32_t c2 = nextChar(&s, m.stringEnd);
    if (c == c2) continue;
    if (d->noCase && c < 0x80 && c2 < 0x80 && foldCase(uint8_t(c)) == foldCase(uint8_t(c2))) {
      continue;
    }
    if (c == d->matchOne && p != escapedAt && c2 != 0) continue;
    return kPatternNoMatch;
  }
  return s >= m.stringEnd ? kPatternMatch : kPatternNoMatch;
}

}  // namespace

int patternCompare(const uint8_t* pattern, int patternLength, const uint8_t* string,
                   int stringLength, const PatternDescription* description, uint32_t escape) {
  Matcher m{description, escape, pattern + patternLength, string + stringLength};
  return compare(m, pattern, string);
}

bool patternMatches(const char* pattern, const char* string,
                    const PatternDescription* description, uint32_t escape) {
  return patternCompare(reinterpret_cast<const uint8_t*>(pattern), int(std::strlen(pattern)),
                        reinterpret_cast<const uint8_t*>(string), int(std::strlen(string)),
                        description, escape) == kPatternMatch;
}

}  // namespace korvex
