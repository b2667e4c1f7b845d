// Shared fixture for the parser tests: a bare connection, runParser on a
// text, and a record of every generator call the grammar made (through the
// placeholder generators' observer), with the trees described as text.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "tests/support/generator_doubles.h"
#include "sql/parse_driver.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/sql_parser.h"
#include "tests/unit/compiler/tree_test_util.h"
#include "vm/program.h"

namespace korvex::testing {

inline std::string spanText(const TokenSpan* t) {
  if (t == nullptr) return "-";
  if (t->text == nullptr) return t->length == 1 ? "<not indexed>" : "-";
  return std::string(t->text, t->length);
}

// Every field of a SELECT chain that the grammar sets, rightmost arm first.
inline std::string describeSelect(const SelectTree* p);

inline std::string describeFrom(const FromList* from) {
  if (from == nullptr) return "-";
  std::string s = "(";
  for (int i = 0; i < from->count; ++i) {
    const FromItem& it = from->items[i];
    if (i) s += ", ";
    if (it.joinType) s += "j" + std::to_string(it.joinType) + " ";
    if (it.databaseName) s += std::string(it.databaseName) + ".";
    if (it.tableName) s += it.tableName;
    if (it.subquery) s += "{" + describeSelect(it.subquery) + "}";
    if (it.alias) s += " AS " + std::string(it.alias);
    if (it.indexName) s += " INDEXED BY " + std::string(it.indexName);
    if (it.notIndexed) s += " NOT INDEXED";
    if (it.on) s += " ON " + dump(it.on);
    if (it.usingList) {
      s += " USING(";
      for (int k = 0; k < it.usingList->count; ++k)
        s += (k ? "," : "") + std::string(it.usingList->items[k].name);
      s += ")";
    }
  }
  return s + ")";
}

inline std::string describeSelect(const SelectTree* p) {
  std::string s;
  for (; p; p = p->prior) {
    s += "op" + std::to_string(p->op) + " f" + std::to_string(p->selFlags) + " " +
         dumpList(p->resultList);
    if (p->from && p->from->count) s += " FROM" + describeFrom(p->from);
    if (p->where) s += " WHERE " + dump(p->where);
    if (p->groupBy) s += " GROUP " + dumpList(p->groupBy);
    if (p->having) s += " HAVING " + dump(p->having);
    if (p->orderBy) s += " ORDER " + dumpList(p->orderBy);
    if (p->limit) s += " LIMIT " + dump(p->limit);
    if (p->offset) s += " OFFSET " + dump(p->offset);
    if (p->with) {
      s += " WITH";
      for (int i = 0; i < p->with->count; ++i)
        s += " " + std::string(p->with->entries[i].name) + dumpList(p->with->entries[i].columns) +
             "{" + describeSelect(p->with->entries[i].select) + "}";
    }
    if (p->prior) s += " | ";
  }
  return s;
}

// One generator call: its name, then every field the call carries.
inline std::string describeCall(const PlaceholderCall* call) {
  std::string s = call->generator;
  for (const TokenSpan* t : call->tokens)
    if (t) s += " '" + spanText(t) + "'";
  for (int v : call->values) s += " " + std::to_string(v);
  if (call->select) s += " sel{" + describeSelect(call->select) + "}";
  if (call->table) s += " from" + describeFrom(call->table);
  if (call->list) s += " list" + dumpList(call->list);
  if (call->list2) s += " list2" + dumpList(call->list2);
  if (call->expr) s += " e1 " + dump(call->expr);
  if (call->expr2) s += " e2 " + dump(call->expr2);
  if (call->expr3) s += " e3 " + dump(call->expr3);
  if (call->columns) {
    s += " cols(";
    for (int k = 0; k < call->columns->count; ++k)
      s += (k ? "," : "") + std::string(call->columns->items[k].name);
    s += ")";
  }
  for (const TriggerStepDef* st = call->steps; st; st = st->next) {
    s += " step" + std::to_string(st->kind) + "/" + std::to_string(st->onError) + " '" +
         spanText(&st->target) + "'";
    if (st->select) s += " {" + describeSelect(st->select) + "}";
    if (st->where) s += " where " + dump(st->where);
    if (st->setList) s += " set" + dumpList(st->setList);
  }
  if (call->text) s += " name=" + std::string(call->text);
  return s;
}

// An expression as a compact prefix form: leaves as written, operators as
// (KIND operands...) with the token name of the kind, calls as name(args).
inline std::string tree(const ExprNode* p) {
  if (p == nullptr) return "-";
  std::string name;
  switch (p->kind) {
    case NODE_FUNCTION: name = p->token; break;
    case NODE_NEGATE: name = "NEG"; break;
    case NODE_UNARY_PLUS: name = "POS"; break;
    case NODE_ISNOT: name = "ISNOT"; break;
    case NODE_ALL_COLUMNS: return "*";
    case NODE_REG_VALUE: return "#" + std::to_string(p->cursor);
    case NODE_PARAMETER: return std::string(p->token) + "=" + std::to_string(p->column);
    default: name = p->kind < 144 ? sqlparse::sqlParserSymbolName(p->kind) : "K" + std::to_string(p->kind);
  }
  const ExprNode* l = exprLeft(p);
  const ExprNode* r = exprRight(p);
  const ExprNodeList* list = exprList(p);
  const bool leafNode = !l && !r && !list && !exprSelect(p) && p->kind != NODE_FUNCTION;
  if (leafNode) {
    if (p->flags & NF_INT_VALUE) return std::to_string(p->intValue);
    if (p->kind == NODE_STRING) return "'" + std::string(p->token) + "'";
    if (p->token && (p->kind == NODE_NAME || p->kind == NODE_INTEGER || p->kind == NODE_FLOAT))
      return p->token;
  }
  std::string s = p->kind == NODE_FUNCTION ? name + "(" : "(" + name;
  bool first = p->kind == NODE_FUNCTION;
  auto add = [&](const std::string& part) {
    s += (first ? "" : " ") + part;
    first = false;
  };
  if (l) add(tree(l));
  if (r) add(tree(r));
  if (p->kind != NODE_FUNCTION && p->token && !(p->flags & NF_INT_VALUE)) add(p->token);
  if (list) {
    std::string items;
    for (int i = 0; i < list->count; ++i) items += (i ? " " : "") + tree(list->items[i].expr);
    add(p->kind == NODE_FUNCTION ? items : "[" + items + "]");
  }
  if (exprSelect(p)) add("{" + describeSelect(exprSelect(p)) + "}");
  if (p->flags & NF_DISTINCT) add("DISTINCT");
  return s + ")";
}

struct ParseResult {
  int errors;
  int resultCode;
  std::string message;
  std::string tail;  // the text from the tail on
  std::vector<int> opcodes;  // of the program the statement made, if any
};

class ParserTest : public TreeTest {
 public:
  // The statements are compiled on a real in-memory connection, so that
  // the schema statements find their catalogue. Its schema is read and its
  // temporary database opened first: what they keep is not a leak of the
  // statements parsed later.
  void SetUp() override {
    TreeTest::SetUp();
    ASSERT_EQ(openConnection(":memory:", OpenReadWrite | OpenCreate, nullptr, &connection_),
              KORVEX_OK);
    CompileContext warm;
    initCompileContext(&warm, connection_);
    readSchema(&warm);
    openTempDatabase(&warm);
    releaseCompileContext(&warm);
    initCompileContext(&ctx_, connection_);
    baseline_ = memoryUsed();
    current_ = this;
    placeholderObserver = &ParserTest::observer;
  }
  void TearDown() override {
    placeholderObserver = nullptr;
    current_ = nullptr;
    releaseCompileContext(&ctx_);
    EXPECT_EQ(memoryUsed(), baseline_) << "leaked";
    closeConnection(connection_);
    connection_ = nullptr;
    baseline_ = memoryUsed();
    TreeTest::TearDown();
  }

  // Runs the parser once on a fresh context; calls_ holds what the
  // generators saw.
  ParseResult parse(const std::string& sql) {
    keep_ = sql;
    calls_.clear();
    releaseCompileContext(&ctx_);
    initCompileContext(&ctx_, c());
    const char* message = nullptr;
    ParseResult r;
    r.errors = runParser(&ctx_, keep_.c_str(), &message);
    r.resultCode = ctx_.resultCode;
    r.message = message ? message : "";
    r.tail = ctx_.tail ? std::string(ctx_.tail) : "<null>";
    if (ctx_.program) {
      for (int i = 0; i < ctx_.program->opCount; i++) r.opcodes.push_back(ctx_.program->ops[i].opcode);
    }
    c()->mallocFailed = false;
    return r;
  }

  // The calls of final steps and other generators named, in order.
  std::vector<std::string> callsOf(const std::string& generator) const {
    std::vector<std::string> out;
    for (const std::string& s : calls_)
      if (s.compare(0, generator.size() + 1, generator + " ") == 0 || s == generator)
        out.push_back(s);
    return out;
  }

  // The first result column of "SELECT <expr>" as tree().
  std::string exprTree(const std::string& expr) {
    std::string out = "<no select>";
    inspect_ = [&](const PlaceholderCall* call) {
      if (call->select && call->select->resultList)
        out = tree(call->select->resultList->items[0].expr);
    };
    ParseResult r = parse("SELECT " + expr);
    inspect_ = nullptr;
    if (r.errors) return "error: " + r.message;
    return out;
  }

  static bool observer(CompileContext*, const PlaceholderCall* call) {
    if (current_->inspect_) current_->inspect_(call);
    current_->calls_.push_back(describeCall(call));
    return current_->accept_;
  }

  bool accept_ = true;  // let final steps succeed
  std::function<void(const PlaceholderCall*)> inspect_;
  std::vector<std::string> calls_;
  std::string keep_;
  static inline ParserTest* current_ = nullptr;
};

// The lines of a fixture file in tests/unit/parser/fixtures (blank lines and
// lines starting with "##" skipped). The source tree's place comes from the
// build: __FILE__ may be relative to the build directory (compiler caches
// rewrite paths), which is not where the tests run.
inline std::vector<std::string> fixtureLines(const char* name) {
  std::filesystem::path path =
      std::filesystem::path(KORVEX_SOURCE_DIR) / "tests/unit/parser/fixtures" / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "missing fixture " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("##", 0) != 0) lines.push_back(line);
  return lines;
}

}  // namespace korvex::testing
