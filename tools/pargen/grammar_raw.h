// The grammar file as written, before symbols are numbered: the reader's
// output and the resolver's input (private to the generator).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "grammar.h"
#include "grammar_reader.h"

namespace pargen {

struct NameRef {
  std::string name;
  int line = 0;
};

struct RawItem {
  std::vector<NameRef> alternatives;  // one symbol, or a group (A | B | ...)
  std::string label;
  int line = 0;
};

struct RawRule {
  NameRef lhs;
  std::string lhsLabel;
  std::vector<RawItem> items;
  NameRef prec;
  CodeBlock code;
  int line = 0;
};

struct RawToken {
  NameRef name;
  int code = -1;
};

struct RawPrecLevel {
  Assoc assoc;
  std::vector<NameRef> names;
};

struct RawSymbolCode {  // %type and %destructor
  std::vector<NameRef> names;
  CodeBlock code;
};

struct RawFile {
  std::vector<RawToken> tokens;
  std::vector<RawPrecLevel> levels;
  std::vector<std::pair<NameRef, std::vector<NameRef>>> fallbacks;
  NameRef wildcard;
  NameRef start;
  std::vector<RawSymbolCode> types;
  std::vector<RawSymbolCode> destructors;
  std::vector<RawRule> rules;
};

// Numbers the symbols, expands groups into rules, resolves precedence,
// fallbacks, types and destructors, adds the internal start rule, and checks
// what the file means. Reports into `diag`.
void resolveGrammar(const RawFile& raw, Grammar& g, Diagnostics& diag);

}  // namespace pargen
