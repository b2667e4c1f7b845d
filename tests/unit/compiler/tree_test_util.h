// Shared fixture for the syntax-tree tests: a bare connection with the
// default limits, a compile context, token helpers and a tree printer that
// makes shapes comparable as text.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <functional>
#include <string>

#include "base/allocator.h"
#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex::testing {

// The span borrows z instead of copying it, so the text must outlive the span. Its length leaves
// out the terminating zero, and z must not be null.
inline TokenSpan tok(const char* z) { return TokenSpan{z, uint32_t(std::strlen(z))}; }

// A kind without a case prints as K and its number. NODE_GT is one of these, which is why
// kSampleShape contains K80; adding a case for it means changing that string too.
inline std::string kindName(int kind) {
  switch (kind) {
    case NODE_INTEGER: return "INTEGER";
    case NODE_FLOAT: return "FLOAT";
    case NODE_STRING: return "STRING";
    case NODE_BLOB: return "BLOB";
    case NODE_NULL: return "NULL";
    case NODE_PARAMETER: return "PARAM";
    case NODE_NAME: return "NAME";
    case NODE_DOT: return "DOT";
    case NODE_AND: return "AND";
    case NODE_OR: return "OR";
    case NODE_NE: return "NE";
    case NODE_EQ: return "EQ";
    case NODE_LT: return "LT";
    case NODE_PLUS: return "PLUS";
    case NODE_MINUS: return "MINUS";
    case NODE_STAR: return "STAR";
    case NODE_NOT: return "NOT";
    case NODE_IS: return "IS";
    case NODE_ISNOT: return "ISNOT";
    case NODE_ISNULL: return "ISNULL";
    case NODE_NOTNULL: return "NOTNULL";
    case NODE_BETWEEN: return "BETWEEN";
    case NODE_IN: return "IN";
    case NODE_EXISTS: return "EXISTS";
    case NODE_SELECT: return "SELECT";
    case NODE_CASE: return "CASE";
    case NODE_CAST: return "CAST";
    case NODE_COLLATE: return "COLLATE";
    case NODE_RAISE: return "RAISE";
    case NODE_FUNCTION: return "FUNC";
    case NODE_REG_VALUE: return "REG";
    case NODE_NEGATE: return "NEG";
    case NODE_ALL_COLUMNS: return "ALL";
    default: return "K" + std::to_string(kind);
  }
}

// Declared ahead because dump and dumpSelect call each other: an expression can hold a subquery,
// and a select holds expressions.
std::string dumpSelect(const SelectTree* p);

// KIND[:text|#int](left,right)[list...]{select}
inline std::string dump(const ExprNode* p) {
  // A missing child still prints, so a unary node keeps its shape: NEG(NAME:z,-).
  if (p == nullptr) return "-";
  std::string s = kindName(p->kind);
  // The flag is tested first, and the token is not read when it is set. The number 1 therefore
  // prints as INTEGER#1, while a name prints as NAME:x.
  if (p->flags & NF_INT_VALUE)
    s += "#" + std::to_string(p->intValue);
  else if (p->token)
    s += ":" + std::string(p->token);
  ExprNode* l = exprLeft(p);
  ExprNode* r = exprRight(p);
  if (l || r) s += "(" + dump(l) + "," + dump(r) + ")";
  // An empty list prints [] and an absent one prints nothing, so the two stay distinct.
  if (ExprNodeList* list = exprList(p)) {
    s += "[";
    for (int i = 0; i < list->count; ++i) s += (i ? "," : "") + dump(list->items[i].expr);
    s += "]";
  }
  if (SelectTree* sel = exprSelect(p)) s += "{" + dumpSelect(sel) + "}";
  return s;
}

// Unlike the list part of dump, this also shows names and descending order, as in [NAME:a AS b
// DESC].
inline std::string dumpList(const ExprNodeList* list) {
  if (list == nullptr) return "-";
  std::string s = "[";
  for (int i = 0; i < list->count; ++i) {
    const ExprListItem& it = list->items[i];
    s += (i ? "," : "") + dump(it.expr);
    if (it.name) s += " AS " + std::string(it.name);
    if (it.sortOrder) s += " DESC";
  }
  return s + "]";
}

// Follows the prior links, so the select passed in prints first and the ones it points back to
// follow after " | ". Only op, result list, FROM and WHERE are printed; selects that differ
// elsewhere give the same text.
inline std::string dumpSelect(const SelectTree* p) {
  std::string s;
  for (; p; p = p->prior) {
    s += "sel" + std::to_string(p->op) + " " + dumpList(p->resultList);
    if (p->from) {
      s += " from(";
      for (int i = 0; i < p->from->count; ++i) {
        const FromItem& it = p->from->items[i];
        if (i) s += ",";
        if (it.databaseName) s += std::string(it.databaseName) + ".";
        s += it.tableName ? it.tableName : "?";
        if (it.alias) s += " " + std::string(it.alias);
        if (it.subquery) s += "{" + dumpSelect(it.subquery) + "}";
        if (it.on) s += " on " + dump(it.on);
      }
      s += ")";
    }
    if (p->where) s += " where " + dump(p->where);
    if (p->prior) s += " | ";
  }
  return s;
}

// A connection with no database, only what the tree code reads: the
// limits, the memory-failure flag and the error state.
class TreeTest : public ::testing::Test {
 public:
  void SetUp() override {
    conn_ = std::make_unique<Connection>();
    // Values are matched to limits by position. With fewer than kLimitCount values the rest would
    // silently be zero; with more, the array would not compile.
    const int limits[kLimitCount] = {1000000000, 1000000000, 2000, 1000, 500, 250000000,
                                     127,        10,         50000, 999, 1000, 0};
    std::memcpy(conn_->limits, limits, sizeof limits);
    initCompileContext(&ctx_, conn_.get());
    // Taken last, so that memory still held from the setup above does not count as a leak.
    baseline_ = memoryUsed();
  }
  void TearDown() override {
    // Clear the error before comparing, so a message left by a failed compile is not reported as a
    // leak. Trees must already have been freed by the test.
    clearCompileError(&ctx_);
    EXPECT_EQ(memoryUsed(), baseline_) << "syntax-tree memory leaked";
  }

  // The connection trees are built for: a bare record, unless a fixture
  // works on a real open connection (connection_).
  Connection* c() { return connection_ ? connection_ : conn_.get(); }
  CompileContext* ctx() { return &ctx_; }
  std::string error() const { return ctx_.errorMessage ? ctx_.errorMessage : ""; }
  // Lets one test run several failing cases in turn, each starting with no message, a zero count
  // and a zero result code.
  void resetError() {
    clearCompileError(&ctx_);
    ctx_.errorCount = 0;
    ctx_.resultCode = 0;
  }

  ExprNode* leaf(int kind, const char* text) {
    TokenSpan t = tok(text);
    return newNode(c(), kind, &t, true);
  }
  ExprNode* name(const char* text) { return leaf(NODE_NAME, text); }
  ExprNode* num(const char* text) { return leaf(NODE_INTEGER, text); }
  // Pass null as r for a unary node, as sampleTree does for NODE_NEGATE.
  ExprNode* bin(int kind, ExprNode* l, ExprNode* r) {
    return newNodeWithChildren(ctx(), kind, l, r, nullptr);
  }
  ExprNodeList* list(std::initializer_list<ExprNode*> items) {
    ExprNodeList* l = nullptr;
    // The result is taken back on each append because the first call starts from null. With no
    // items the list stays null.
    for (ExprNode* e : items) l = listAppend(ctx(), l, e);
    return l;
  }
  SelectTree* selectFrom(const char* table, ExprNode* where = nullptr) {
    TokenSpan t = tok(table);
    FromList* from = fromListAppend(ctx(), nullptr, &t, nullptr);
    return newSelect(ctx(), nullptr, from, where, nullptr, nullptr, nullptr, 0, nullptr, nullptr);
  }

  std::unique_ptr<Connection> conn_;
  // Setting this changes c() but not ctx_, which SetUp bound to conn_.
  Connection* connection_ = nullptr;
  CompileContext ctx_;
  int64_t baseline_ = 0;
};

// f(x, 'it''s') + CASE y WHEN 1 THEN (SELECT a FROM t WHERE a > 2) ELSE -z END
inline ExprNode* sampleTree(TreeTest* t, CompileContext* ctx) {
  TokenSpan f = tok("f"), s = tok("'it''s'"), a = tok("a"), tt = tok("t");
  ExprNode* call =
      makeFunction(ctx, t->list({t->name("x"), newNode(ctx->connection, NODE_STRING, &s, true)}),
                   &f, false);
  ExprNode* a1 = newNode(ctx->connection, NODE_NAME, &a, true);
  SelectTree* sub = newSelect(ctx, t->list({a1}), fromListAppend(ctx, nullptr, &tt, nullptr),
                              t->bin(NODE_GT, t->name("a"), t->num("2")), nullptr, nullptr,
                              nullptr, SEL_USES_EPHEMERAL, nullptr, nullptr);
  // The list holds WHEN and THEN in pairs, and the ELSE expression ends up as an unpaired last
  // item: three entries in kSampleShape.
  ExprNode* kase = makeCase(ctx, t->name("y"), t->list({t->num("1"), makeSubquery(ctx, NODE_SELECT, sub)}),
                            t->bin(NODE_NEGATE, t->name("z"), nullptr));
  // The caller receives the whole tree and must free it before TearDown compares memory.
  return t->bin(NODE_PLUS, call, kase);
}

// Both 119 and 80 are raw enum values, so renumbering the node kinds or select operators changes
// this text.
inline const char* kSampleShape =
    "PLUS(FUNC:f[NAME:x,STRING:it's],CASE(NAME:y,-)[INTEGER#1,SELECT{sel119 [NAME:a] from(t) "
    "where K80(NAME:a,INTEGER#2)},NEG(NAME:z,-)])";

}  // namespace korvex::testing
