// The grammar model shared by the reader, the table builder and the emitter.
//
// Symbol numbers are table codes: terminals first (a terminal's number is its
// token code, so gaps left by explicit numbering are unnamed placeholder
// terminals), then the nonterminals in order of their first rule, then the
// internal start symbol "$accept". Rules are numbered in file order after
// alternatives and terminal groups are expanded; the internal start rule
// "$accept ::= <start> <token 0>" comes last and is never emitted.
#pragma once

#include <string>
#include <vector>

namespace pargen {

enum class Assoc { None, Left, Right, NonAssoc };

// A piece of C++ code from the grammar file and the line it starts on.
struct CodeBlock {
  std::string text;
  int line = 0;
  bool present() const { return line > 0; }
};

struct Symbol {
  std::string name;       // empty for a placeholder terminal
  bool terminal = false;
  int line = 0;           // where declared (terminals) or first defined
  int precedence = 0;     // 0: none; higher binds tighter
  Assoc assoc = Assoc::None;
  int type = -1;          // index into Grammar::types; -1: carries no value
  CodeBlock destructor;   // nonterminals: %destructor code ($$ = the value)
  int fallback = -1;      // terminals: the terminal retried instead, or -1
  std::vector<int> rules; // nonterminals: rules with this left-hand side
};

struct RhsItem {
  int symbol = 0;
  std::string label;      // empty when the value is not named
};

struct Rule {
  int lhs = 0;
  std::string lhsLabel;
  std::vector<RhsItem> rhs;
  int precedence = 0;     // resolved: explicit %prec or leftmost terminal with one
  Assoc assoc = Assoc::None;
  CodeBlock code;         // the action; absent for a rule without one
  int line = 0;
};

struct Grammar {
  std::string file;                 // the grammar file's path as given
  std::vector<Symbol> symbols;
  std::vector<Rule> rules;          // the last one is the internal start rule
  std::vector<std::string> types;   // distinct value types; 0 is the token type
  int terminalCount = 0;            // terminals are 0 .. terminalCount-1
  int startSymbol = 0;              // the user's start nonterminal
  int acceptSymbol = 0;             // "$accept"
  int wildcard = -1;                // terminal matching any token, or -1
  int stackSize = 100;

  // Options and code sections.
  std::string name = "Parser";      // type name of the parser record
  std::string nameSpace = "korvex";
  std::string tokenPrefix;          // prefix of the emitted token constants
  std::string contextType;          // empty: no context member
  std::string contextName;
  CodeBlock tokenDestructor;        // $$ = the token's value
  CodeBlock header;                 // pasted into the generated header
  CodeBlock include;                // pasted at the top of the generated source
  CodeBlock syntaxError;            // $$ = token value, @@ = token kind
  CodeBlock stackOverflow;          // as syntaxError
  CodeBlock accept;

  int userRuleCount() const { return static_cast<int>(rules.size()) - 1; }
  int symbolCount() const { return static_cast<int>(symbols.size()); }
  bool isTerminal(int s) const { return s < terminalCount; }
  // The rule written back in grammar notation, e.g. "Expr ::= Expr PLUS Expr",
  // with a dot before position `dot` when dot >= 0.
  std::string ruleText(int rule, int dot = -1) const;
  std::string where(int line) const;  // "file:line"
};

}  // namespace pargen
