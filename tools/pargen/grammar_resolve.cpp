/*
 * Turns the raw grammar, whose symbols are still names, into a model in which symbols, types and
 * rules are numbers. One pass numbers the tokens and then the nonterminals, and the later passes
 * look names up in that map to attach precedence, fallbacks, types, destructors and rules. The
 * order is fixed: labels and destructors need the types, rules need the precedence, and the final
 * check needs the complete set of rules with the start rule added. Errors are collected and most
 * passes carry on after one, so a single run can report many problems.
 */
#include <algorithm>
#include <map>
#include <set>

#include "grammar_raw.h"

namespace pargen {

namespace {

// Holds references to the raw file, the grammar and the diagnostics for the length of one call.
// byName_ maps names to symbol numbers, and precOnly_ holds precedence names that are not symbols.
class Resolver {
 public:
  Resolver(const RawFile& raw, Grammar& g, Diagnostics& d) : raw_(raw), g_(g), diag_(d) {}

  void resolve() {
    numberTerminals();
    numberNonterminals();
    precedence();
    fallbacks();
    wildcard();
    types();
    destructors();
    rules();
    start();
    checkSymbols();
  }

 private:
  void error(int line, const std::string& msg) { diag_.errors.push_back(g_.where(line) + ": error: " + msg); }
  void warning(int line, const std::string& msg) { diag_.warnings.push_back(g_.where(line) + ": warning: " + msg); }

  // -1 means the name is neither a declared token nor the left side of a rule.
  int lookup(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? -1 : it->second;
  }

  // Reports the problem itself, so a caller that gets -1 has only to skip the entry. `role` opens
  // the message, as in "fallback token 'X' is not a declared token".
  int terminal(const NameRef& n, const char* role) {
    int s = lookup(n.name);
    if (s < 0 || !g_.isTerminal(s)) {
      error(n.line, std::string(role) + " '" + n.name + "' is not a declared token");
      return -1;
    }
    return s;
  }

  void numberTerminals() {
    // `next` is the lowest free number and equals the size of g_.symbols between passes, so that a
    // token's number is also its index. For END, A = 5, B the numbers are 0, 5 and 6.
    int next = 0;
    for (const RawToken& t : raw_.tokens) {
      int code = t.code >= 0 ? t.code : next;
      if (code < next) {
        error(t.name.line, "token " + t.name.name + " = " + std::to_string(code) +
                               ": numbers must increase (next free number is " + std::to_string(next) + ")");
        // Goes on with the next free number, so the vector index and the token number stay equal
        // after the error.
        code = next;
      }
      if (byName_.count(t.name.name)) {
        error(t.name.line, "token " + t.name.name + " declared twice");
        continue;
      }
      // Fills a gap in the numbering with unnamed terminals. With next at 1 and code 5, entries 1
      // to 4 are placeholders, and since they are not in byName_ no grammar name can reach them.
      while (static_cast<int>(g_.symbols.size()) < code) {
        Symbol placeholder;
        placeholder.terminal = true;
        placeholder.type = 0;
        g_.symbols.push_back(placeholder);
      }
      Symbol s;
      s.name = t.name.name;
      s.terminal = true;
      s.line = t.name.line;
      s.type = 0;
      byName_[s.name] = code;
      g_.symbols.push_back(s);
      next = code + 1;
    }
    // Terminals take 0 up to this count and nonterminals follow, which is why this pass runs
    // first.
    g_.terminalCount = next;
    if (next == 0) error(1, "no %token declared (token 0 is the end-of-input marker)");
  }

  void numberNonterminals() {
    for (const RawRule& r : raw_.rules) {
      // A nonterminal exists because some rule has it on the left. Further rules for the same name
      // find the first entry, so numbers follow the order of first appearance.
      int s = lookup(r.lhs.name);
      if (s >= 0 && g_.isTerminal(s)) {
        error(r.lhs.line, "'" + r.lhs.name + "' is a token and cannot have rules");
        continue;
      }
      if (s < 0) {
        Symbol sym;
        sym.name = r.lhs.name;
        sym.line = r.lhs.line;
        byName_[sym.name] = g_.symbolCount();
        g_.symbols.push_back(sym);
      }
    }
    // The internal start symbol gets the last number. It is not entered in byName_, so no rule or
    // directive can refer to it.
    Symbol accept;
    accept.name = "$accept";
    g_.acceptSymbol = g_.symbolCount();
    g_.symbols.push_back(accept);
  }

  void precedence() {
    int level = 0;
    for (const RawPrecLevel& l : raw_.levels) {
      // Levels count from 1 in file order, because 0 means "no precedence". With "%left PLUS"
      // before "%left TIMES", PLUS gets 1 and TIMES gets 2.
      level++;
      for (const NameRef& n : l.names) {
        int s = lookup(n.name);
        if (s >= 0 && !g_.isTerminal(s)) {
          error(n.line, "precedence given to nonterminal '" + n.name + "'");
          continue;
        }
        // A token keeps its level in its symbol and other names keep theirs in precOnly_, so the
        // test for a repeat looks in the matching place.
        if (s >= 0 ? g_.symbols[s].precedence != 0 : precOnly_.count(n.name) != 0) {
          error(n.line, "precedence of '" + n.name + "' given twice");
          continue;
        }
        if (s >= 0) {
          g_.symbols[s].precedence = level;
          g_.symbols[s].assoc = l.assoc;
        } else {
          // A name used only after %prec, never as a token.
          precOnly_[n.name] = {level, l.assoc};
        }
      }
    }
  }

  void fallbacks() {
    for (const auto& [targetRef, sources] : raw_.fallbacks) {
      int target = terminal(targetRef, "fallback target");
      if (target < 0) continue;
      if (target == 0) error(targetRef.line, "the end-of-input token cannot be a fallback target");
      for (const NameRef& n : sources) {
        int s = terminal(n, "fallback token");
        if (s < 0) continue;
        Symbol& sym = g_.symbols[s];
        if (s == 0) error(n.line, "the end-of-input token cannot fall back");
        else if (s == target) error(n.line, "token " + n.name + " falls back to itself");
        else if (sym.fallback >= 0) error(n.line, "token " + n.name + " has two fallbacks");
        else sym.fallback = target;
      }
    }
    // Chains are checked after the lists are complete, because A may fall back to B before a later
    // directive gives B a fallback. With this check a fallback is a single step.
    for (int s = 0; s < g_.terminalCount; s++) {
      int f = g_.symbols[s].fallback;
      if (f >= 0 && g_.symbols[f].fallback >= 0)
        error(g_.symbols[s].line, "fallback target " + g_.symbols[f].name + " has a fallback itself");
    }
  }

  void wildcard() {
    // Without a %wildcard directive g_.wildcard keeps its initial value.
    if (raw_.wildcard.name.empty()) return;
    int w = terminal(raw_.wildcard, "wildcard");
    // The last branch also takes w == -1, which terminal() has already reported. This pass follows
    // fallbacks() because it tests the token's fallback.
    if (w == 0) error(raw_.wildcard.line, "the end-of-input token cannot be the wildcard");
    else if (w > 0 && g_.symbols[w].fallback >= 0) error(raw_.wildcard.line, "the wildcard cannot fall back");
    else g_.wildcard = w;
  }

  // Trims the ends and turns each inner run of white space into one space, so that types can be
  // compared as text. " Node  * " becomes "Node *", which still differs from "Node*".
  static std::string normalize(const std::string& t) {
    std::string out;
    bool space = false;
    for (char c : t) {
      if (std::isspace(static_cast<unsigned char>(c))) {
        // A space is only noted here and is written before the next visible character. Leading
        // space is dropped because `out` is still empty, and trailing space because nothing
        // follows it.
        space = !out.empty();
      } else {
        if (space) out += ' ';
        space = false;
        out += c;
      }
    }
    return out;
  }

  void types() {
    g_.types[0] = normalize(g_.types[0]);
    for (const RawSymbolCode& t : raw_.types) {
      std::string type = normalize(t.code.text);
      if (type.empty()) {
        error(t.code.line, "empty %type");
        continue;
      }
      // Equal types share one index. The search includes entry 0, so a %type that matches the
      // token type gets index 0.
      int index = static_cast<int>(std::find(g_.types.begin(), g_.types.end(), type) - g_.types.begin());
      if (index == static_cast<int>(g_.types.size())) g_.types.push_back(type);
      for (const NameRef& n : t.names) {
        int s = lookup(n.name);
        if (s < 0) error(n.line, "%type for unknown symbol '" + n.name + "'");
        else if (g_.isTerminal(s)) error(n.line, "%type given to token '" + n.name + "' (tokens carry %token_type)");
        else if (g_.symbols[s].type >= 0) error(n.line, "%type of '" + n.name + "' given twice");
        else g_.symbols[s].type = index;
      }
    }
  }

  void destructors() {
    for (const RawSymbolCode& d : raw_.destructors) {
      checkBlock(d.code, "%destructor", true);
      // The type test below relies on types() having run: without a type there is no value to
      // destroy.
      for (const NameRef& n : d.names) {
        int s = lookup(n.name);
        if (s < 0) error(n.line, "%destructor for unknown symbol '" + n.name + "'");
        else if (g_.isTerminal(s)) error(n.line, "%destructor given to token '" + n.name + "' (use %token_destructor)");
        else if (g_.symbols[s].type < 0) error(n.line, "%destructor for '" + n.name + "', which has no %type");
        else if (g_.symbols[s].destructor.present()) error(n.line, "%destructor of '" + n.name + "' given twice");
        else g_.symbols[s].destructor = d.code;
      }
    }
    // The accept code is the one block checked with no value at hand, so even $$ is an error
    // there.
    checkBlock(g_.tokenDestructor, "%token_destructor", true);
    checkBlock(g_.syntaxError, "%syntax_error", true);
    checkBlock(g_.stackOverflow, "%stack_overflow", true);
    checkBlock(g_.accept, "%accept", false);
  }

  // Code outside rules may use $$ (and @@ where a token is at hand) only.
  void checkBlock(const CodeBlock& c, const char* what, bool hasValue) {
    if (!c.present()) return;
    // The name "$" marks the doubled form, so the message repeats the sigil to print "$$" or "@@"
    // and otherwise prints the label.
    scanCodeReferences(c.text, [&](char sigil, const std::string& name, size_t, size_t) {
      if (name != "$" || !hasValue)
        error(c.line, std::string(what) + " code cannot use " + sigil + (name == "$" ? std::string(1, sigil) : name));
    });
  }

  void rules() {
    for (const RawRule& raw : raw_.rules) {
      int lhs = lookup(raw.lhs.name);
      if (lhs < 0 || g_.isTerminal(lhs)) continue;  // already reported
      // Holds what the expanded rules have in common: left side, its label, action and line.
      Rule base;
      base.lhs = lhs;
      base.lhsLabel = raw.lhsLabel;
      base.code = raw.code;
      base.line = raw.line;
      // One bad item drops the whole rule, but the loop still visits the remaining items so that
      // their errors are reported too.
      bool ok = true;
      std::set<std::string> labels;
      if (!raw.lhsLabel.empty()) {
        labels.insert(raw.lhsLabel);
        if (g_.symbols[lhs].type < 0) {
          error(raw.line, "label '" + raw.lhsLabel + "' on '" + raw.lhs.name + "', which has no %type");
          ok = false;
        }
      }
      // Resolve every item; groups multiply into several rules below.
      std::vector<std::vector<int>> choices;
      for (const RawItem& item : raw.items) {
        std::vector<int> alts;
        for (const NameRef& n : item.alternatives) {
          int s = lookup(n.name);
          if (s < 0) {
            error(n.line, precOnly_.count(n.name) ? "'" + n.name + "' is a precedence name, not a token"
                                                 : "undefined symbol '" + n.name +
                                                       "' (neither a declared token nor defined by rules)");
            ok = false;
          } else if (s == 0) {
            error(n.line, "the end-of-input token " + n.name + " cannot appear in a rule");
            ok = false;
          } else if (item.alternatives.size() > 1 && !g_.isTerminal(s)) {
            error(n.line, "'" + n.name + "' in a ( | ) group is not a token");
            ok = false;
          }
          // May store -1 for an undefined name. `ok` is false by then, and the rule is dropped
          // before the value is used as an index.
          alts.push_back(s);
        }
        if (!item.label.empty()) {
          if (!labels.insert(item.label).second) {
            error(item.line, "label '" + item.label + "' used twice in one rule");
            ok = false;
          }
          // `ok` must be tested first, because alts[0] may be -1. Looking at the first alternative
          // is enough: a group of several holds only tokens, which all have type 0.
          if (ok && g_.symbols[alts[0]].type < 0) {
            error(item.line, "label '" + item.label + "' on '" + g_.symbols[alts[0]].name +
                                 "', which has no %type");
            ok = false;
          }
        }
        choices.push_back(alts);
      }
      if (!ok) continue;
      // Done once per written rule, before the groups are expanded, so a bad label is not reported
      // again for each combination.
      if (raw.code.present()) checkRuleCode(raw, labels);
      int precLevel = 0;
      Assoc precAssoc = Assoc::None;
      bool explicitPrec = !raw.prec.name.empty();
      if (explicitPrec) {
        int s = lookup(raw.prec.name);
        // %prec accepts a token that has a level or a name known only from a precedence directive.
        // A token without a level ends in the error below.
        if (s >= 0 && g_.isTerminal(s) && g_.symbols[s].precedence) {
          precLevel = g_.symbols[s].precedence;
          precAssoc = g_.symbols[s].assoc;
        } else if (precOnly_.count(raw.prec.name)) {
          precLevel = precOnly_[raw.prec.name].first;
          precAssoc = precOnly_[raw.prec.name].second;
        } else {
          error(raw.prec.line, "%prec " + raw.prec.name + ": no precedence declared for it");
        }
      }
      // Cartesian product of the groups, leftmost varying slowest.
      std::vector<size_t> pick(choices.size(), 0);
      for (;;) {
        Rule r = base;
        for (size_t i = 0; i < choices.size(); i++) r.rhs.push_back({choices[i][pick[i]], raw.items[i].label});
        if (explicitPrec) {
          r.precedence = precLevel;
          r.assoc = precAssoc;
        } else {
          // Without %prec the leftmost token that has a precedence decides, and tokens without one
          // are passed over. This looks at the chosen tokens, so "expr (PLUS | TIMES) expr" gives
          // one rule with the level of PLUS and one with that of TIMES.
          for (const RhsItem& it : r.rhs) {
            const Symbol& s = g_.symbols[it.symbol];
            if (s.terminal && s.precedence) {
              r.precedence = s.precedence;
              r.assoc = s.assoc;
              break;
            }
          }
        }
        // The size before the push is the index the new rule will have.
        g_.symbols[lhs].rules.push_back(static_cast<int>(g_.rules.size()));
        g_.rules.push_back(r);
        // Advances the rightmost index; one that reaches its limit goes back to 0 and carries to
        // the left. k == 0 means the carry ran off the left end and each combination is done. A
        // rule with no items starts at k == 0 and so is added exactly once.
        size_t k = choices.size();
        while (k > 0 && ++pick[k - 1] == choices[k - 1].size()) pick[--k] = 0;
        if (k == 0) break;
      }
    }
  }

  // `labels` holds the labels of the left side and of the items, the names an action may use.
  // Position labels cannot be told from $$ here, so the doubled form is rejected with a hint to
  // label the left side.
  void checkRuleCode(const RawRule& raw, const std::set<std::string>& labels) {
    scanCodeReferences(raw.code.text, [&](char sigil, const std::string& name, size_t, size_t) {
      if (name == "$") {
        error(raw.code.line, std::string("rule actions name values by label; ") + sigil + sigil +
                                 " is for %destructor and error code (label the left-hand side: " +
                                 raw.lhs.name + ":x ::= ...)");
      } else if (!labels.count(name)) {
        error(raw.code.line, std::string("unknown label ") + sigil + name + " in the action of a rule of " +
                                 raw.lhs.name);
      }
    });
  }

  void start() {
    int s = -1;
    if (!raw_.start.name.empty()) {
      s = lookup(raw_.start.name);
      if (s < 0 || g_.isTerminal(s)) {
        error(raw_.start.line, "%start " + raw_.start.name + " is not a nonterminal with rules");
        s = -1;
      }
    } else if (!raw_.rules.empty()) {
      // Without %start the left side of the first rule is the start symbol. If that name is a
      // token, numberNonterminals() has already reported it.
      s = lookup(raw_.rules[0].lhs.name);
      if (s >= 0 && g_.isTerminal(s)) s = -1;
    }
    if (s < 0) {
      if (raw_.rules.empty()) error(1, "the grammar has no rules");
      s = g_.acceptSymbol;  // keeps the model consistent; errors stop generation
    }
    g_.startSymbol = s;
    Rule accept;
    accept.lhs = g_.acceptSymbol;
    // The internal rule is the start symbol followed by token 0, the end-of-input marker. It is
    // added after the written rules, so it has the highest rule number.
    accept.rhs = {{s, ""}, {0, ""}};
    g_.symbols[g_.acceptSymbol].rules.push_back(static_cast<int>(g_.rules.size()));
    g_.rules.push_back(accept);
  }

  // Every nonterminal must be reachable from the start symbol (a warning
  // otherwise) and derive some string of tokens (an error otherwise).
  void checkSymbols() {
    // Rules with errors were left out of the model, so checking now could blame symbols whose
    // rules are merely absent.
    if (!diag_.errors.empty()) return;
    int n = g_.symbolCount();
    std::vector<bool> productive(n, false);
    for (int s = 0; s < g_.terminalCount; s++) productive[s] = true;
    // Repeats until a pass marks nothing new. A symbol is productive once one of its rules has
    // only productive symbols, and an empty rule qualifies at once because all_of is true for an
    // empty range. If "list ::= list ITEM" is the only rule for list, it waits on itself and stays
    // unmarked.
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule& r : g_.rules) {
        if (productive[r.lhs]) continue;
        bool all = std::all_of(r.rhs.begin(), r.rhs.end(), [&](const RhsItem& i) { return productive[i.symbol]; });
        if (all) productive[r.lhs] = changed = true;
      }
    }
    std::vector<bool> reachable(n, false);
    // Walks the rules from the internal start symbol with a work list. Marking a symbol before it
    // is pushed keeps recursive rules from looping forever.
    std::vector<int> work{g_.acceptSymbol};
    reachable[g_.acceptSymbol] = true;
    while (!work.empty()) {
      int s = work.back();
      work.pop_back();
      for (int r : g_.symbols[s].rules)
        for (const RhsItem& i : g_.rules[r].rhs)
          if (!reachable[i.symbol]) {
            reachable[i.symbol] = true;
            // Tokens are marked but not pushed, since they have no rules to follow.
            if (!g_.isTerminal(i.symbol)) work.push_back(i.symbol);
          }
    }
    for (int s = g_.terminalCount; s < n; s++) {
      const Symbol& sym = g_.symbols[s];
      if (s == g_.acceptSymbol) continue;
      // An unreachable symbol gets just the warning, even if it is also unproductive, because the
      // generated language does not depend on it.
      if (!reachable[s]) warning(sym.line, "nonterminal '" + sym.name + "' is not reachable from the start symbol");
      else if (!productive[s]) error(sym.line, "nonterminal '" + sym.name + "' cannot derive any string of tokens");
    }
  }

  const RawFile& raw_;
  Grammar& g_;
  Diagnostics& diag_;
  std::map<std::string, int> byName_;
  std::map<std::string, std::pair<int, Assoc>> precOnly_;
};

}  // namespace

void resolveGrammar(const RawFile& raw, Grammar& g, Diagnostics& diag) { Resolver(raw, g, diag).resolve(); }

}  // namespace pargen
