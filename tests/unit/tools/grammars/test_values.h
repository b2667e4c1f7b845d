// Semantic values and parse results for the generator's test grammars.
// Every token and tree node is a counted heap object, so a test can check
// that the generated driver released or handed on each value exactly once
// (and the sanitizer build catches double frees and leaks).
#pragma once

#include <cstdlib>
#include <string>

namespace korvex::testgrammar {

inline int liveValues = 0;  // tokens and nodes allocated and not yet freed

struct Tok {
  long number;
};

inline Tok* newTok(long number) {
  liveValues++;
  Tok* t = static_cast<Tok*>(std::malloc(sizeof(Tok)));
  t->number = number;
  return t;
}
inline void freeTok(Tok* t) {
  if (t == nullptr) return;
  liveValues--;
  std::free(t);
}

struct Node {
  int kind;  // the operator's token code; 0 for a number
  long number;
  Node* left;
  Node* right;  // null for unary operators
};

inline Node* newNode(int kind, long number, Node* left, Node* right) {
  liveValues++;
  Node* n = static_cast<Node*>(std::malloc(sizeof(Node)));
  *n = Node{kind, number, left, right};
  return n;
}
inline void freeNode(Node* n) {
  if (n == nullptr) return;
  freeNode(n->left);
  freeNode(n->right);
  liveValues--;
  std::free(n);
}

// What the expression grammar's hooks saw.
struct ExprResult {
  Node* tree = nullptr;
  int accepts = 0;
  int syntaxErrors = 0;
  int overflows = 0;
  int errorKind = -1;   // kind of the last token reported as a syntax error
  long errorNumber = 0; // its number, for NUM tokens
};

// A token of the keyword grammar: a span of the input text.
struct Span {
  const char* text;
  int length;
};

struct KeywordResult {
  std::string log;  // one line per recognised command or wildcard token
  int syntaxErrors = 0;
  int overflows = 0;
  int errorKind = -1;
};

inline std::string spanText(Span s) { return std::string(s.text, static_cast<size_t>(s.length)); }

}  // namespace korvex::testgrammar
