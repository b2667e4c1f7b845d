// The generic tree walker that name resolution, aggregate analysis and the
// code generators are built on.
//
// Order: an expression's callback runs before its operands (left, right,
// then the sub-query or the list items). A SELECT walks every arm from the
// given one along prior: select callback, result list, WHERE, GROUP BY,
// HAVING, ORDER BY, LIMIT, OFFSET, each FROM item's sub-query in order, then
// the post-callback. Token-only nodes are never entered.
//
// Callback results: WALK_CONTINUE, WALK_PRUNE (skip this node's children
// and go on with its siblings) and WALK_ABORT (stop the whole walk). A prune
// never propagates upward: walkExpr and walkSelect return it as 0.
#pragma once

#include <cstdint>

#include "compiler/syntax_tree.h"

namespace korvex {

struct CompileContext;

constexpr int WALK_CONTINUE = 0;
constexpr int WALK_PRUNE = 1;
constexpr int WALK_ABORT = 2;

struct TreeWalker {
  int (*exprCallback)(TreeWalker* w, ExprNode* p);      // null: continue
  int (*selectCallback)(TreeWalker* w, SelectTree* p);  // null: continue
  void (*selectPostCallback)(TreeWalker* w, SelectTree* p);
  CompileContext* compileContext;
  int32_t depth;    // number of walkSelect calls in progress
  uint8_t scratch;  // one byte for the callbacks
  union {           // one word for the callbacks
    int n;
    int64_t i;
    void* p;
  } u;
};

// 0 or WALK_ABORT. Absent node: 0.
int walkExpr(TreeWalker* w, ExprNode* p);
// Walks the items in order; any non-zero result is WALK_ABORT.
int walkList(TreeWalker* w, ExprNodeList* list);
// Nothing (0) when both select callbacks are absent; otherwise as described
// above. A non-zero select-callback result ends the walk of this chain.
// depth is one higher while the walk runs and restored on every return.
int walkSelect(TreeWalker* w, SelectTree* p);

}  // namespace korvex
