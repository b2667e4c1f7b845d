// nextToken: one switch on the first byte, then a short scan. Runs for every
// token of every statement prepared, so it allocates nothing and reads each
// byte once (the only look-ahead is a byte or two past the current one, and
// never past the terminator: every scan stops at a zero byte because the
// zero byte belongs to no class it continues on).
#include "base/ctype.h"
#include "sql/tokenizer.h"

namespace korvex {

namespace {

// Numbers: decimal with optional fraction and exponent, or 0x hex. A
// number glued to identifier characters is one illegal token (12abc, 1e, 0x).
uint32_t scanNumber(const uint8_t* z, int* kind) {
  *kind = TOKEN_INTEGER;
  if (z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && isXDigit(z[2])) {
    uint32_t i = 3;
    while (isXDigit(z[i])) ++i;
    return i;  // what follows a hex literal is a token of its own
  }
  uint32_t i = 0;
  while (isDigit(z[i])) ++i;
  if (z[i] == '.') {
    ++i;
    while (isDigit(z[i])) ++i;
    *kind = TOKEN_FLOAT;
  }
  if ((z[i] == 'e' || z[i] == 'E') &&
      (isDigit(z[i + 1]) || ((z[i + 1] == '+' || z[i + 1] == '-') && isDigit(z[i + 2])))) {
    i += 2;
    while (isDigit(z[i])) ++i;
    *kind = TOKEN_FLOAT;
  }
  while (isIdentChar(z[i])) {
    *kind = TOKEN_ILLEGAL;
    ++i;
  }
  return i;
}

// :name @name $name #name, with "::" inside the name and an optional
// "(...)" suffix that may not hold white space.
uint32_t scanNamedVariable(const uint8_t* z, int* kind) {
  *kind = TOKEN_VARIABLE;
  int nameChars = 0;
  uint32_t i = 1;
  for (uint8_t c; (c = z[i]) != 0; ++i) {
    if (isIdentChar(c)) {
      ++nameChars;
    } else if (c == '(' && nameChars > 0) {
      do {
        ++i;
      } while ((c = z[i]) != 0 && !isSpace(c) && c != ')');
      if (c == ')')
        ++i;
      else
        *kind = TOKEN_ILLEGAL;
      break;
    } else if (c == ':' && z[i + 1] == ':') {
      ++i;
    } else {
      break;
    }
  }
  if (nameChars == 0) *kind = TOKEN_ILLEGAL;
  return i;
}

// x'..': an even number of hex digits and the closing quote. Anything else
// runs to the next quote (included) or to the end as one illegal token.
uint32_t scanBlob(const uint8_t* z, int* kind) {
  *kind = TOKEN_BLOB;
  uint32_t i = 2;
  while (isXDigit(z[i])) ++i;
  if (z[i] != '\'' || (i % 2) != 0) {
    *kind = TOKEN_ILLEGAL;
    while (z[i] != 0 && z[i] != '\'') ++i;
  }
  if (z[i] != 0) ++i;
  return i;
}

uint32_t scanIdentifier(const uint8_t* z, int* kind) {
  uint32_t i = 1;
  while (isIdentChar(z[i])) ++i;
  *kind = keywordKind(reinterpret_cast<const char*>(z), i);
  return i;
}

}  // namespace

uint32_t nextToken(const char* text, int* kind) {
  const uint8_t* z = reinterpret_cast<const uint8_t*>(text);
  switch (z[0]) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r': {
      // A vertical tab continues a run of white space but cannot start one.
      uint32_t i = 1;
      while (isSpace(z[i])) ++i;
      *kind = TOKEN_SPACE;
      return i;
    }
    case '-':
      if (z[1] == '-') {
        uint32_t i = 2;
        while (z[i] != 0 && z[i] != '\n') ++i;
        *kind = TOKEN_SPACE;
        return i;
      }
      *kind = TOKEN_MINUS;
      return 1;
    case '(':
      *kind = TOKEN_LP;
      return 1;
    case ')':
      *kind = TOKEN_RP;
      return 1;
    case ';':
      *kind = TOKEN_SEMI;
      return 1;
    case '+':
      *kind = TOKEN_PLUS;
      return 1;
    case '*':
      *kind = TOKEN_STAR;
      return 1;
    case '%':
      *kind = TOKEN_REM;
      return 1;
    case ',':
      *kind = TOKEN_COMMA;
      return 1;
    case '&':
      *kind = TOKEN_BITAND;
      return 1;
    case '~':
      *kind = TOKEN_BITNOT;
      return 1;
    case '/': {
      if (z[1] != '*' || z[2] == 0) {
        *kind = TOKEN_SLASH;
        return 1;
      }
      // The comment's closing "*/" must come after the opening "/*".
      uint32_t i = 3;
      uint8_t c = z[2];
      while ((c != '*' || z[i] != '/') && (c = z[i]) != 0) ++i;
      if (c != 0) ++i;
      *kind = TOKEN_SPACE;
      return i;
    }
    case '=':
      *kind = TOKEN_EQ;
      return z[1] == '=' ? 2 : 1;
    case '<':
      switch (z[1]) {
        case '=':
          *kind = TOKEN_LE;
          return 2;
        case '>':
          *kind = TOKEN_NE;
          return 2;
        case '<':
          *kind = TOKEN_LSHIFT;
          return 2;
        default:
          *kind = TOKEN_LT;
          return 1;
      }
    case '>':
      switch (z[1]) {
        case '=':
          *kind = TOKEN_GE;
          return 2;
        case '>':
          *kind = TOKEN_RSHIFT;
          return 2;
        default:
          *kind = TOKEN_GT;
          return 1;
      }
    case '!':
      if (z[1] == '=') {
        *kind = TOKEN_NE;
        return 2;
      }
      *kind = TOKEN_ILLEGAL;
      return 1;
    case '|':
      if (z[1] == '|') {
        *kind = TOKEN_CONCAT;
        return 2;
      }
      *kind = TOKEN_BITOR;
      return 1;
    case '\'':
    case '"':
    case '`': {
      // Runs to the next unpaired delimiter; a doubled one stands for one.
      const uint8_t delim = z[0];
      uint32_t i = 1;
      uint8_t c;
      for (; (c = z[i]) != 0; ++i) {
        if (c == delim) {
          if (z[i + 1] != delim) break;
          ++i;
        }
      }
      if (c == 0) {
        *kind = TOKEN_ILLEGAL;
        return i;
      }
      *kind = delim == '\'' ? TOKEN_STRING : TOKEN_ID;
      return i + 1;
    }
    case '[': {
      uint32_t i = 1;
      while (z[i] != 0 && z[i] != ']') ++i;
      if (z[i] == 0) {
        *kind = TOKEN_ILLEGAL;
        return i;
      }
      *kind = TOKEN_ID;
      return i + 1;
    }
    case '.':
      if (!isDigit(z[1])) {
        *kind = TOKEN_DOT;
        return 1;
      }
      return scanNumber(z, kind);
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scanNumber(z, kind);
    case '?': {
      uint32_t i = 1;
      while (isDigit(z[i])) ++i;
      *kind = TOKEN_VARIABLE;
      return i;
    }
    case '$':
    case '@':
    case ':':
    case '#':
      return scanNamedVariable(z, kind);
    case 'x':
    case 'X':
      if (z[1] == '\'') return scanBlob(z, kind);
      return scanIdentifier(z, kind);
    default:
      if (!isIdentChar(z[0])) {
        *kind = TOKEN_ILLEGAL;
        return 1;
      }
      return scanIdentifier(z, kind);
  }
}

}  // namespace korvex
