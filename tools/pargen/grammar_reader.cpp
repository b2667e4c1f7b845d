/*
 * Turns grammar text into a RawFile, has that resolved into the grammar model, and formats
 * positions and rules for messages. Text flows through the Lexer, which yields one token per call,
 * to the Reader, which parses by recursive descent with one current token and a small lookahead
 * queue. Declarations and rules go into the raw file with their symbols still as names, while
 * settings such as the stack size go straight into the Grammar. Both classes append to the same
 * Diagnostics, and names are resolved only if that list holds no errors after reading.
 */
#include "grammar_reader.h"

#include <algorithm>

#include "grammar_raw.h"

namespace pargen {

std::string Grammar::where(int line) const { return file + ":" + std::to_string(line); }

// `dot` is a position between right-hand symbols, and a negative value shows none. For expr ::=
// expr PLUS expr, dot 1 gives "expr ::= expr . PLUS expr", and dot 3 is past the last symbol, so
// it is added after the loop. An empty rule prints as "expr ::= ." with dot 0 and as "expr ::=
// (empty)" with a negative dot.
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

// The default kind is End, so a token that next() returns unfilled marks the end of the text.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // identifier/directive name, code body, number digits
  int line = 0;
};

// Holds references to the text and the file name, so both must outlive the lexer. i_ is the offset
// of the next unread character.
class Lexer {
 public:
  Lexer(const std::string& text, Diagnostics& diag, const std::string& file)
      : s_(text), diag_(diag), file_(file) {}

  Token next() {
    skipSpace();
    Token t;
    // Taken after the white space is skipped, so a token carries the line it starts on.
    t.line = line_;
    if (i_ >= s_.size()) return t;
    char c = s_[i_];
    if (isIdentStart(c)) {
      size_t start = i_;
      while (i_ < s_.size()) {
        if (isIdentChar(s_[i_])) {
          i_++;
        } else if (s_.compare(i_, 2, "::") == 0 && i_ + 2 < s_.size() && isIdentStart(s_[i_ + 2])) {
          // "::" joins two names only when an identifier follows it. In "expr::=" the '=' ends the
          // name, and "::=" is left to become a Define token.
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
      // Tested before the single characters, because a ':' on its own introduces a label.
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
        // An unknown character is no error here. It becomes a token that no parse method accepts,
        // and its text lets syntax() show it.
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
        // line_ moves on inside the comment, so the opening line is kept for the message.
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
        // A quote right after an identifier character, as in 1'000, counts as a digit separator
        // and opens no literal. The test i_ > start keeps that look back inside the block.
        i_++;
        while (i_ < s_.size() && s_[i_] != c && s_[i_] != '\n') {
          // A backslash takes the next character with it, so an escaped quote does not close the
          // literal.
          if (s_[i_] == '\\') i_++;
          i_++;
        }
        i_++;
      } else if (c == '{') {
        depth++;
        i_++;
      } else if (c == '}') {
        // For "{ if (x) { y(); } }" the depth runs 1, 2, 1, 0. The text is cut before the brace
        // that brings it to 0, and that brace is then consumed.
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
    // The rest of the text belongs to the open block, so each later call to next() returns End.
    i_ = s_.size();
  }

  const std::string& s_;
  Diagnostics& diag_;
  const std::string& file_;
  size_t i_ = 0;
  int line_ = 1;
};

// Each parse method starts with tok_ on the first token it handles and, on success, leaves it on
// the first token it did not use. error() reports and lets parsing go on, while syntax() also sets
// failed_, which ends the loop in read().
class Reader {
 public:
  Reader(const std::string& file, const std::string& text, Grammar& g, Diagnostics& d)
      : file_(file), lexer_(text, d, file), g_(g), diag_(d) {
    // Runs after the members are initialized and gives read() its first token.
    advance();
  }

  void read() {
    // The loop always ends: directive() and rule() each consume at least one token, and the last
    // branch sets failed_.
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
    // Tokens already peeked at come first; going to the lexer while some are queued would reorder
    // the input.
    if (ahead_.empty()) {
      tok_ = lexer_.next();
    } else {
      tok_ = ahead_.front();
      ahead_.erase(ahead_.begin());
    }
  }
  // The reference points into ahead_, so it holds only until the next peek() that grows the queue
  // or the next advance().
  const Token& peek(size_t k) {  // k-th token after the current one (1-based)
    while (ahead_.size() < k) ahead_.push_back(lexer_.next());
    return ahead_[k - 1];
  }
  // An identifier followed by "::=" or ":label ::=" starts a rule, which
  // ends a list of names in a directive.
  bool atRuleStart() {
    if (tok_.kind != Tok::Ident) return false;
    // Tokens are fetched only as far as needed: one for "expr ::=", three for "expr:e ::=".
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

  // On a mismatch the result is an empty block and failed_ is set. Callers may store that block,
  // since read() stops afterwards.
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
    // Directives have no terminator, so the list ends at the first token that is not a name or at
    // a name that begins a rule. "%left PLUS MINUS expr ::= ..." yields PLUS and MINUS.
    while (tok_.kind == Tok::Ident && !atRuleStart()) {
      out.push_back({tok_.text, tok_.line});
      advance();
    }
    return out;
  }

  void setCode(CodeBlock& slot, const std::string& name, int line) {
    // A repeated block is reported but still parsed, so that reading can continue behind it.
    if (slot.present()) error(line, "%" + name + " given twice");
    slot = code("a { code } block");
  }

  void directive() {
    std::string d = tok_.text;
    // Name and line are copied first, because advance() overwrites tok_.
    int line = tok_.line;
    advance();
    if (d == "token") {
      while (tok_.kind == Tok::Ident && !atRuleStart()) {
        // -1 stands for "no number given"; the resolver then takes the next free one.
        RawToken t{{tok_.text, tok_.line}, -1};
        advance();
        if (tok_.kind == Tok::Equals) {
          advance();
          if (!expect(Tok::Number, "a token number")) return;
          // At most five digits keeps the value at 99999 or less, so std::stoi cannot overflow. It
          // also bounds how many placeholder symbols a gap in the numbering can create.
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
      // File order matters here, because the resolver derives the precedence level from the
      // position in this list.
      raw.levels.push_back({a, list});
    } else if (d == "fallback") {
      auto list = names();
      if (list.size() < 2) {
        error(line, "%fallback needs the target token and at least one token falling back to it");
        return;
      }
      // In "%fallback ID ABORT AFTER" the target is ID, and ABORT and AFTER fall back to it.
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
      // More than six digits becomes 0 instead of reaching std::stoi, and the range check below
      // then rejects it.
      g_.stackSize = tok_.text.size() > 6 ? 0 : std::stoi(tok_.text);
      if (g_.stackSize < 2 || g_.stackSize > 100000) error(line, "%stack_size must be between 2 and 100000");
      advance();
    } else if (d == "token_type") {
      CodeBlock c = code("a { type } block");
      // Index 0 is the slot for the token type, which readGrammar creates before the reader runs.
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
      // Parsing stops because the arguments of an unknown directive have no known form to skip
      // over.
      failed_ = true;
    }
  }

  // "%context {CompileContext* context}": the type, then the member name.
  void splitDeclaration(const CodeBlock& c, int line) {
    std::string t = c.text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    size_t end = t.size();
    // Scans back from the end over identifier characters. "CompileContext* context" splits into
    // the type "CompileContext*" and the name "context", while a lone "Context" leaves the type
    // empty and is reported below.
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
    // Each pass reads one alternative into its own RawRule with the same left side, so "a ::= B |
    // C ;" stores two rules.
    for (;;) {
      RawRule r;
      r.lhs = lhs;
      r.lhsLabel = lhsLabel;
      // For an empty alternative this is the line of the token that follows it, such as '|' or
      // ';'.
      r.line = tok_.line;
      while (!failed_) {
        // The atRuleStart() test catches a missing ';': the head of the next rule is not swallowed
        // as a symbol, and the check for '|' or ';' below reports it.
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
          // Reads "A | B )" after the opening parenthesis. A group of one name is accepted and
          // stored just like a plain symbol.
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
        // Saved before word() moves past the name.
        int line = tok_.line;
        r.prec = {word("a precedence name after %prec"), line};
      } else if (tok_.kind == Tok::Directive && tok_.text == "empty") {
        // %empty only makes the intent visible: an alternative with neither symbols nor %empty is
        // stored in the same way.
        if (!r.items.empty()) error(tok_.line, "%empty in an alternative that has symbols");
        advance();
      }
      // The action closes the alternative. A symbol after it fails the check for '|' or ';', so
      // actions cannot stand in the middle of a rule.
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

}  // namespace

bool readGrammar(const std::string& file, const std::string& text, Grammar& grammar, Diagnostics& diagnostics) {
  // Clears whatever the caller's object held, so nothing from an earlier read mixes in. The file
  // name must be set before resolving, since the resolver's messages use it.
  grammar = Grammar();
  grammar.file = file;
  grammar.types.push_back("int");  // the token type unless %token_type says otherwise
  Reader reader(file, text, grammar, diagnostics);
  reader.read();
  // A raw file cut short by a syntax error would give misleading follow-up errors about undefined
  // symbols. The list is shared, so errors already in it on entry also count as failure.
  if (!diagnostics.errors.empty()) return false;
  resolveGrammar(reader.raw, grammar, diagnostics);
  return diagnostics.errors.empty();
}

}  // namespace pargen
