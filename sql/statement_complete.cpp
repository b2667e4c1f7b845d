// isCompleteStatement: a state machine over a coarse tokenization, so that
// an interactive caller can tell whether to read another line. It must know
// about CREATE TRIGGER because a trigger body holds semicolons of its own:
// such a statement ends only at "END" followed by ";".
#include "base/ctype.h"
#include "sql/tokenizer.h"

namespace korvex {
namespace {

// Coarse token classes.
constexpr int kSemi = 0;
constexpr int kSpace = 1;
constexpr int kOther = 2;
constexpr int kExplain = 3;
constexpr int kCreate = 4;
constexpr int kTemp = 5;
constexpr int kTrigger = 6;
constexpr int kEnd = 7;

// States: 0 invalid, 1 start, 2 normal, 3 after EXPLAIN, 4 after CREATE,
// 5 inside a trigger, 6 after a semicolon inside a trigger, 7 after the
// trigger's END. Complete means ending in state 1.
constexpr uint8_t kTransition[8][8] = {
    /* 0 invalid */ {1, 0, 2, 3, 4, 2, 2, 2},
    /* 1 start   */ {1, 1, 2, 3, 4, 2, 2, 2},
    /* 2 normal  */ {1, 2, 2, 2, 2, 2, 2, 2},
    /* 3 explain */ {1, 3, 3, 2, 4, 2, 2, 2},
    /* 4 create  */ {1, 4, 2, 2, 2, 4, 5, 2},
    /* 5 trigger */ {6, 5, 5, 5, 5, 5, 5, 5},
    /* 6 semi    */ {6, 6, 5, 5, 5, 5, 5, 7},
    /* 7 end     */ {1, 7, 5, 5, 5, 5, 5, 5},
};

bool sameWord(const uint8_t* z, int n, const char* word) {
  for (int i = 0; i < n; ++i)
    if (foldCase(z[i]) != uint8_t(word[i]) || word[i] == 0) return false;
  return word[n] == 0;
}

int classifyWord(const uint8_t* z, int n) {
  switch (foldCase(z[0])) {
    case 'c':
      if (sameWord(z, n, "create")) return kCreate;
      break;
    case 't':
      if (sameWord(z, n, "trigger")) return kTrigger;
      if (sameWord(z, n, "temp") || sameWord(z, n, "temporary")) return kTemp;
      break;
    case 'e':
      if (sameWord(z, n, "end")) return kEnd;
      if (sameWord(z, n, "explain")) return kExplain;
      break;
    default:
      break;
  }
  return kOther;
}

}  // namespace

int isCompleteStatement(const char* text) {
  const uint8_t* z = reinterpret_cast<const uint8_t*>(text);
  int state = 0;
  while (*z != 0) {
    int token;
    switch (*z) {
      case ';':
        token = kSemi;
        break;
      case ' ':
      case '\r':
      case '\t':
      case '\n':
      case '\f':
        token = kSpace;
        break;
      case '/':
        if (z[1] != '*') {
          token = kOther;
          break;
        }
        z += 2;
        while (z[0] != 0 && (z[0] != '*' || z[1] != '/')) ++z;
        if (z[0] == 0) return 0;
        ++z;  // now on the closing '/'
        token = kSpace;
        break;
      case '-':
        if (z[1] != '-') {
          token = kOther;
          break;
        }
        while (*z != 0 && *z != '\n') ++z;
        if (*z == 0) return state == 1;
        token = kSpace;
        break;
      case '[':
        ++z;
        while (*z != 0 && *z != ']') ++z;
        if (*z == 0) return 0;
        token = kOther;
        break;
      case '`':
      case '"':
      case '\'': {
        const uint8_t delim = *z++;
        while (*z != 0 && *z != delim) ++z;
        if (*z == 0) return 0;
        token = kOther;
        break;
      }
      default:
        if (isIdentChar(*z)) {
          int n = 1;
          while (isIdentChar(z[n])) ++n;
          token = classifyWord(z, n);
          z += n - 1;
        } else {
          token = kOther;
        }
        break;
    }
    state = kTransition[state][token];
    ++z;
  }
  return state == 1;
}

}  // namespace korvex
