#include "grammar_reader.h"

#include <algorithm>
#include <map>
#include <set>

namespace pargen {

std::string Grammar::where(int line) const { return file + ":" + std::to_string(line); }

std::string Grammar::ruleText(int rule, int dot) const {
  const Rule& r = rules[rule];
  std::string s = symbols[r.lhs].name + " ::=";
  for (size_t i = 0; i < r.rhs.size(); i++) {
    if (static_cast<int>(i) == dot) s += " .";
    s += " " + symbols[r.rhs[i].symbol].name;
  }
  if (dot == static_cast<int>(r.rhs.size())) s += " .";
  if (r.rhs.empty() && dot < 0) s += " (empty)";
  return s;
}

namespace {

// ---------------------------------------------------------------------------
// Lexer
// ---------------------------------------------------------------------------

enum class Tok { End, Ident, Directive, Code, Number, Define, Bar, Semi, Colon, LParen, RParen, Equals, Bad };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier/directive name, code body, number digits
  int line = 0;
};

class Lexer {
 public:
  Lexer(const std::string& text, Diagnostics& diag, const std::string& file)
      : s_(text), diag_(diag), file_(file) {}

  Token next() {
    skipSpace();
    Token t;
    t.line = line_;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (isIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size()) {
        if (isIdentChar(s_[i_])) {
          i_++;
        } else if (s_.compare(i_, 2, "::") == 0 && i_ + 2 < s_.size() && isIdentStart(s_[i_ + 2])) {
          i_ += 2;  // a qualified name such as korvex::grammar
        } else {
          break;
        }
      }
      t.kind = Tok::Ident;
      t.text = s_.substr(start, i_ - start);
    } else if (c == '%') {
      size_t start = ++i_;
      while (i_ < s_.size() && isIdentChar(s_[i_])) i_++;
      t.kind = Tok::Directive;
      t.text = s_.substr(start, i_ - start);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) i_++;
      t.kind = Tok::Number;
      t.text = s_.substr(start, i_ - start);
    } else if (c == '{') {
      readCode(t);
    } else if (s_.compare(i_, 3, "::=") == 0) {
      i_ += 3;
      t.kind = Tok::Define;
    } else {
      i_++;
      switch (c) {
        case '|': t.kind = Tok::Bar; break;
        case ';': t.kind = Tok::Semi; break;
        case ':': t.kind = Tok::Colon; break;
        case '(': t.kind = Tok::LParen; break;
        case ')': t.kind = Tok::RParen; break;
        case '=': t.kind = Tok::Equals; break;
        default: t.kind = Tok::Bad; t.text = std::string(1, c); break;
      }
    }
    return t;
  }

 private:
  void skipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        line_++;
        i_++;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        i_++;
      } else if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        int startLine = line_;
        i_ += 2;
        while (i_ < s_.size() && s_.compare(i_, 2, "*/") != 0) {
          if (s_[i_] == '\n') line_++;
          i_++;
        }
        if (i_ >= s_.size()) {
          diag_.errors.push_back(file_ + ":" + std::to_string(startLine) + ": error: unterminated comment");
          return;
        }
        i_ += 2;
      } else {
        return;
      }
    }
  }

  // A brace-balanced block of C++ code; braces inside literals and comments
  // do not count. The token text is the code between the outer braces.
  void readCode(Token& t) {
    int startLine = line_;
    size_t start = ++i_;
    int depth = 1;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == '\n') {
        line_++;
        i_++;
      } else if (s_.compare(i_, 2, "//") == 0) {
        while (i_ < s_.size() && s_[i_] != '\n') i_++;
      } else if (s_.compare(i_, 2, "/*") == 0) {
        i_ += 2;
        while (i_ < s_.size() && s_.compare(i_, 2, "*/") != 0) {
          if (s_[i_] == '\n') line_++;
          i_++;
        }
        i_ += 2;
      } else if (c == '"' || (c == '\'' && !(i_ > start && isIdentChar(s_[i_ - 1])))) {
        i_++;
        while (i_ < s_.size() && s_[i_] != c && s_[i_] != '\n') {
          if (s_[i_] == '\\') i_++;
          i_++;
        }
        i_++;
      } else if (c == '{') {
        depth++;
        i_++;
      } else if (c == '}') {
        if (--depth == 0) {
          t.kind = Tok::Code;
          t.text = s_.substr(start, i_ - start);
          t.line = startLine;
          i_++;
          return;
        }
        i_++;
      } else {
        i_++;
      }
    }
    diag_.errors.push_back(file_ + ":" + std::to_string(startLine) + ": error: unterminated code block");
    t.kind = Tok::End;
    i_ = s_.size();
  }

  const std::string& s_;
  Diagnostics& diag_;
  const std::string& file_;
  size_t i_ = 0;
  int line_ = 1;
};

// ---------------------------------------------------------------------------
// The file as written, before symbols are numbered.
// ---------------------------------------------------------------------------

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

class Reader {
 public:
  Reader(const std::string& file, const std::string& text, Grammar& g, Diagnostics& d)
      : file_(file), lexer_(text, d, file), g_(g), diag_(d) {
    advance();
  }

  void read() {
    while (tok_.kind != Tok::End && !failed_) {
      if (tok_.kind == Tok::Directive) {
        directive();
      } else if (tok_.kind == Tok::Ident) {
        rule();
      } else {
        syntax("expected a directive or a rule");
      }
    }
  }

  RawFile raw;

 private:
  void advance() {
    if (ahead_.empty()) {
      tok_ = lexer_.next();
    } else {
      tok_ = ahead_.front();
      ahead_.erase(ahead_.begin());
    }
  }
  const Token& peek(size_t k) {  // k-th token after the current one (1-based)
    while (ahead_.size() < k) ahead_.push_back(lexer_.next());
    return ahead_[k - 1];
  }
  // An identifier followed by "::=" or ":label ::=" starts a rule, which
  // ends a list of names in a directive.
  bool atRuleStart() {
    if (tok_.kind != Tok::Ident) return false;
    if (peek(1).kind == Tok::Define) return true;
    return peek(1).kind == Tok::Colon && peek(2).kind == Tok::Ident && peek(3).kind == Tok::Define;
  }

  void error(int line, const std::string& msg) {
    diag_.errors.push_back(file_ + ":" + std::to_string(line) + ": error: " + msg);
  }
  void syntax(const std::string& msg) {
    std::string near;
    switch (tok_.kind) {
      case Tok::End: near = "end of file"; break;
      case Tok::Code: near = "a code block"; break;
      case Tok::Directive: near = "%" + tok_.text; break;
      case Tok::Define: near = "::="; break;
      case Tok::Bar: near = "|"; break;
      case Tok::Semi: near = ";"; break;
      case Tok::Colon: near = ":"; break;
      case Tok::LParen: near = "("; break;
      case Tok::RParen: near = ")"; break;
      case Tok::Equals: near = "="; break;
      default: near = tok_.text; break;
    }
    error(tok_.line, msg + " (found " + near + ")");
    failed_ = true;
  }

  bool expect(Tok kind, const char* what) {
    if (tok_.kind != kind) {
      syntax(std::string("expected ") + what);
      return false;
    }
    return true;
  }

  CodeBlock code(const char* what) {
    CodeBlock c;
    if (!expect(Tok::Code, what)) return c;
    c.text = tok_.text;
    c.line = tok_.line;
    advance();
    return c;
  }

  std::string word(const char* what) {
    if (!expect(Tok::Ident, what)) return "";
    std::string w = tok_.text;
    advance();
    return w;
  }

  std::vector<NameRef> names() {
    std::vector<NameRef> out;
    while (tok_.kind == Tok::Ident && !atRuleStart()) {
      out.push_back({tok_.text, tok_.line});
      advance();
    }
    return out;
  }

  void setCode(CodeBlock& slot, const std::string& name, int line) {
    if (slot.present()) error(line, "%" + name + " given twice");
    slot = code("a { code } block");
  }

  void directive() {
    std::string d = tok_.text;
    int line = tok_.line;
    advance();
    if (d == "token") {
      while (tok_.kind == Tok::Ident && !atRuleStart()) {
        RawToken t{{tok_.text, tok_.line}, -1};
        advance();
        if (tok_.kind == Tok::Equals) {
          advance();
          if (!expect(Tok::Number, "a token number")) return;
          if (tok_.text.size() > 5) {
            error(tok_.line, "token number " + tok_.text + " is too large");
            failed_ = true;
            return;
          }
          t.code = std::stoi(tok_.text);
          advance();
        }
        raw.tokens.push_back(t);
      }
    } else if (d == "left" || d == "right" || d == "nonassoc") {
      Assoc a = d == "left" ? Assoc::Left : d == "right" ? Assoc::Right : Assoc::NonAssoc;
      auto list = names();
      if (list.empty()) error(line, "%" + d + " needs at least one name");
      raw.levels.push_back({a, list});
    } else if (d == "fallback") {
      auto list = names();
      if (list.size() < 2) {
        error(line, "%fallback needs the target token and at least one token falling back to it");
        return;
      }
      NameRef target = list[0];
      list.erase(list.begin());
      raw.fallbacks.push_back({target, list});
    } else if (d == "wildcard" || d == "start") {
      NameRef& slot = d == "wildcard" ? raw.wildcard : raw.start;
      if (!slot.name.empty()) error(line, "%" + d + " given twice");
      slot = {word("a symbol name"), line};
    } else if (d == "type" || d == "destructor") {
      auto list = names();
      if (list.empty()) error(line, "%" + d + " needs at least one symbol before its { } block");
      RawSymbolCode sc{list, code("a { } block")};
      (d == "type" ? raw.types : raw.destructors).push_back(sc);
    } else if (d == "name") {
      g_.name = word("a type name");
    } else if (d == "namespace") {
      g_.nameSpace = word("a namespace name");
    } else if (d == "token_prefix") {
      g_.tokenPrefix = word("a prefix");
    } else if (d == "stack_size") {
      if (!expect(Tok::Number, "a number")) return;
      g_.stackSize = tok_.text.size() > 6 ? 0 : std::stoi(tok_.text);
      if (g_.stackSize < 2 || g_.stackSize > 100000) error(line, "%stack_size must be between 2 and 100000");
      advance();
    } else if (d == "token_type") {
      CodeBlock c = code("a { type } block");
      g_.types[0] = c.text;
    } else if (d == "context") {
      CodeBlock c = code("a { type name } block");
      splitDeclaration(c, line);
    } else if (d == "token_destructor") {
      setCode(g_.tokenDestructor, d, line);
    } else if (d == "header") {
      setCode(g_.header, d, line);
    } else if (d == "include") {
      setCode(g_.include, d, line);
    } else if (d == "syntax_error") {
      setCode(g_.syntaxError, d, line);
    } else if (d == "stack_overflow") {
      setCode(g_.stackOverflow, d, line);
    } else if (d == "accept") {
      setCode(g_.accept, d, line);
    } else {
      error(line, "unknown directive %" + d);
      failed_ = true;
    }
  }

  // "%context {CompileContext* context}": the type, then the member name.
  void splitDeclaration(const CodeBlock& c, int line) {
    std::string t = c.text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t end = t.size();
    size_t start = end;
    while (start > 0 && isIdentChar(t[start - 1])) start--;
    if (start == end || !isIdentStart(t[start])) {
      error(line, "%context must be a declaration such as {Context* context}");
      return;
    }
    g_.contextName = t.substr(start);
    g_.contextType = t.substr(0, start);
    while (!g_.contextType.empty() && std::isspace(static_cast<unsigned char>(g_.contextType.back())))
      g_.contextType.pop_back();
    size_t lead = g_.contextType.find_first_not_of(" \t\r\n");
    g_.contextType = lead == std::string::npos ? "" : g_.contextType.substr(lead);
    if (g_.contextType.empty()) error(line, "%context must be a declaration such as {Context* context}");
    const std::string& n = g_.contextName;
    if (n == "top" || n == "errorCount" || n == "stack" || n.compare(0, 2, "pg") == 0)
      error(line, "%context name '" + n + "' is taken by the generated code");
  }

  std::string optLabel() {
    if (tok_.kind != Tok::Colon) return "";
    advance();
    return word("a label after ':'");
  }

  // Lhs[:label] ::= alternative ( | alternative )* ;
  void rule() {
    NameRef lhs{tok_.text, tok_.line};
    advance();
    std::string lhsLabel = optLabel();
    if (failed_ || !expect(Tok::Define, "::=")) return;
    advance();
    for (;;) {
      RawRule r;
      r.lhs = lhs;
      r.lhsLabel = lhsLabel;
      r.line = tok_.line;
      while (!failed_) {
        if (tok_.kind == Tok::Ident && !atRuleStart()) {
          RawItem item;
          item.line = tok_.line;
          item.alternatives.push_back({tok_.text, tok_.line});
          advance();
          item.label = optLabel();
          r.items.push_back(item);
        } else if (tok_.kind == Tok::LParen) {
          RawItem item;
          item.line = tok_.line;
          advance();
          for (;;) {
            if (!expect(Tok::Ident, "a token name in the group")) return;
            item.alternatives.push_back({tok_.text, tok_.line});
            advance();
            if (tok_.kind == Tok::RParen) break;
            if (!expect(Tok::Bar, "'|' or ')'")) return;
            advance();
          }
          advance();
          item.label = optLabel();
          r.items.push_back(item);
        } else {
          break;
        }
      }
      if (failed_) return;
      if (tok_.kind == Tok::Directive && tok_.text == "prec") {
        advance();
        int line = tok_.line;
        r.prec = {word("a precedence name after %prec"), line};
      } else if (tok_.kind == Tok::Directive && tok_.text == "empty") {
        if (!r.items.empty()) error(tok_.line, "%empty in an alternative that has symbols");
        advance();
      }
      if (tok_.kind == Tok::Code) {
        r.code.text = tok_.text;
        r.code.line = tok_.line;
        advance();
      }
      if (r.line == 0) r.line = lhs.line;
      raw.rules.push_back(r);
      if (tok_.kind == Tok::Bar) {
        advance();
        continue;
      }
      if (!expect(Tok::Semi, "'|' or ';' after the alternative")) return;
      advance();
      return;
    }
  }

  std::string file_;
  Lexer lexer_;
  Grammar& g_;
  Diagnostics& diag_;
  Token tok_;
  std::vector<Token> ahead_;
  bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Numbering symbols, expanding groups and checking what the file means.
// ---------------------------------------------------------------------------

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

  int lookup(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? -1 : it->second;
  }

  int terminal(const NameRef& n, const char* role) {
    int s = lookup(n.name);
    if (s < 0 || !g_.isTerminal(s)) {
      error(n.line, std::string(role) + " '" + n.name + "' is not a declared token");
      return -1;
    }
    return s;
  }

  void numberTerminals() {
    int next = 0;
    for (const RawToken& t : raw_.tokens) {
      int code = t.code >= 0 ? t.code : next;
      if (code < next) {
        error(t.name.line, "token " + t.name.name + " = " + std::to_string(code) +
                               ": numbers must increase (next free number is " + std::to_string(next) + ")");
        code = next;
      }
      if (byName_.count(t.name.name)) {
        error(t.name.line, "token " + t.name.name + " declared twice");
        continue;
      }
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
    g_.terminalCount = next;
    if (next == 0) error(1, "no %token declared (token 0 is the end-of-input marker)");
  }

  void numberNonterminals() {
    for (const RawRule& r : raw_.rules) {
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
    Symbol accept;
    accept.name = "$accept";
    g_.acceptSymbol = g_.symbolCount();
    g_.symbols.push_back(accept);
  }

  void precedence() {
    int level = 0;
    for (const RawPrecLevel& l : raw_.levels) {
      level++;
      for (const NameRef& n : l.names) {
        int s = lookup(n.name);
        if (s >= 0 && !g_.isTerminal(s)) {
          error(n.line, "precedence given to nonterminal '" + n.name + "'");
          continue;
        }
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
    for (int s = 0; s < g_.terminalCount; s++) {
      int f = g_.symbols[s].fallback;
      if (f >= 0 && g_.symbols[f].fallback >= 0)
        error(g_.symbols[s].line, "fallback target " + g_.symbols[f].name + " has a fallback itself");
    }
  }

  void wildcard() {
    if (raw_.wildcard.name.empty()) return;
    int w = terminal(raw_.wildcard, "wildcard");
    if (w == 0) error(raw_.wildcard.line, "the end-of-input token cannot be the wildcard");
    else if (w > 0 && g_.symbols[w].fallback >= 0) error(raw_.wildcard.line, "the wildcard cannot fall back");
    else g_.wildcard = w;
  }

  static std::string normalize(const std::string& t) {
    std::string out;
    bool space = false;
    for (char c : t) {
      if (std::isspace(static_cast<unsigned char>(c))) {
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
      for (const NameRef& n : d.names) {
        int s = lookup(n.name);
        if (s < 0) error(n.line, "%destructor for unknown symbol '" + n.name + "'");
        else if (g_.isTerminal(s)) error(n.line, "%destructor given to token '" + n.name + "' (use %token_destructor)");
        else if (g_.symbols[s].type < 0) error(n.line, "%destructor for '" + n.name + "', which has no %type");
        else if (g_.symbols[s].destructor.present()) error(n.line, "%destructor of '" + n.name + "' given twice");
        else g_.symbols[s].destructor = d.code;
      }
    }
    checkBlock(g_.tokenDestructor, "%token_destructor", true);
    checkBlock(g_.syntaxError, "%syntax_error", true);
    checkBlock(g_.stackOverflow, "%stack_overflow", true);
    checkBlock(g_.accept, "%accept", false);
  }

  // Code outside rules may use $$ (and @@ where a token is at hand) only.
  void checkBlock(const CodeBlock& c, const char* what, bool hasValue) {
    if (!c.present()) return;
    scanCodeReferences(c.text, [&](char sigil, const std::string& name, size_t, size_t) {
      if (name != "$" || !hasValue)
        error(c.line, std::string(what) + " code cannot use " + sigil + (name == "$" ? std::string(1, sigil) : name));
    });
  }

  void rules() {
    for (const RawRule& raw : raw_.rules) {
      int lhs = lookup(raw.lhs.name);
      if (lhs < 0 || g_.isTerminal(lhs)) continue;  // already reported
      Rule base;
      base.lhs = lhs;
      base.lhsLabel = raw.lhsLabel;
      base.code = raw.code;
      base.line = raw.line;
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
          alts.push_back(s);
        }
        if (!item.label.empty()) {
          if (!labels.insert(item.label).second) {
            error(item.line, "label '" + item.label + "' used twice in one rule");
            ok = false;
          }
          if (ok && g_.symbols[alts[0]].type < 0) {
            error(item.line, "label '" + item.label + "' on '" + g_.symbols[alts[0]].name +
                                 "', which has no %type");
            ok = false;
          }
        }
        choices.push_back(alts);
      }
      if (!ok) continue;
      if (raw.code.present()) checkRuleCode(raw, labels);
      int precLevel = 0;
      Assoc precAssoc = Assoc::None;
      bool explicitPrec = !raw.prec.name.empty();
      if (explicitPrec) {
        int s = lookup(raw.prec.name);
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
          for (const RhsItem& it : r.rhs) {
            const Symbol& s = g_.symbols[it.symbol];
            if (s.terminal && s.precedence) {
              r.precedence = s.precedence;
              r.assoc = s.assoc;
              break;
            }
          }
        }
        g_.symbols[lhs].rules.push_back(static_cast<int>(g_.rules.size()));
        g_.rules.push_back(r);
        size_t k = choices.size();
        while (k > 0 && ++pick[k - 1] == choices[k - 1].size()) pick[--k] = 0;
        if (k == 0) break;
      }
    }
  }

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
    accept.rhs = {{s, ""}, {0, ""}};
    g_.symbols[g_.acceptSymbol].rules.push_back(static_cast<int>(g_.rules.size()));
    g_.rules.push_back(accept);
  }

  // Every nonterminal must be reachable from the start symbol (a warning
  // otherwise) and derive some string of tokens (an error otherwise).
  void checkSymbols() {
    if (!diag_.errors.empty()) return;
    int n = g_.symbolCount();
    std::vector<bool> productive(n, false);
    for (int s = 0; s < g_.terminalCount; s++) productive[s] = true;
    for (bool changed = true; changed;) {
      changed = false;
      for (const Rule& r : g_.rules) {
        if (productive[r.lhs]) continue;
        bool all = std::all_of(r.rhs.begin(), r.rhs.end(), [&](const RhsItem& i) { return productive[i.symbol]; });
        if (all) productive[r.lhs] = changed = true;
      }
    }
    std::vector<bool> reachable(n, false);
    std::vector<int> work{g_.acceptSymbol};
    reachable[g_.acceptSymbol] = true;
    while (!work.empty()) {
      int s = work.back();
      work.pop_back();
      for (int r : g_.symbols[s].rules)
        for (const RhsItem& i : g_.rules[r].rhs)
          if (!reachable[i.symbol]) {
            reachable[i.symbol] = true;
            if (!g_.isTerminal(i.symbol)) work.push_back(i.symbol);
          }
    }
    for (int s = g_.terminalCount; s < n; s++) {
      const Symbol& sym = g_.symbols[s];
      if (s == g_.acceptSymbol) continue;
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

bool readGrammar(const std::string& file, const std::string& text, Grammar& grammar, Diagnostics& diagnostics) {
  grammar = Grammar();
  grammar.file = file;
  grammar.types.push_back("int");  // the token type unless %token_type says otherwise
  Reader reader(file, text, grammar, diagnostics);
  reader.read();
  if (!diagnostics.errors.empty()) return false;
  Resolver resolver(reader.raw, grammar, diagnostics);
  resolver.resolve();
  return diagnostics.errors.empty();
}

}  // namespace pargen
