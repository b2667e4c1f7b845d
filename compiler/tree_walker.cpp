/*
 * Visits syntax trees by mutual recursion: walkExpr enters sub-queries through walkSelect, which
 * comes back to walkExpr for its clauses and to itself for FROM sub-queries. One TreeWalker is
 * handed through all of it, carrying the callbacks and their state. Results are 0 or WALK_ABORT,
 * so callers just test for non-zero and unwind.
 */
#include "compiler/tree_walker.h"

namespace korvex {

int walkExpr(TreeWalker* w, ExprNode* p) {
  if (p == nullptr) return WALK_CONTINUE;
  int rc = w->exprCallback ? w->exprCallback(w, p) : WALK_CONTINUE;
  // The mask turns a prune into 0 (1 & 2) and keeps an abort (2 & 2 = 2).
  if (rc != WALK_CONTINUE || (p->flags & NF_TOKEN_ONLY)) return rc & WALK_ABORT;
  if (walkExpr(w, p->left)) return WALK_ABORT;
  if (walkExpr(w, p->right)) return WALK_ABORT;
  if (p->flags & NF_HOLDS_SELECT) {
    if (walkSelect(w, p->select)) return WALK_ABORT;
  } else if (walkList(w, p->list)) {
    return WALK_ABORT;
  }
  return WALK_CONTINUE;
}

int walkList(TreeWalker* w, ExprNodeList* list) {
  if (list == nullptr) return WALK_CONTINUE;
  for (int i = 0; i < list->count; ++i)
    if (walkExpr(w, list->items[i].expr)) return WALK_ABORT;
  return WALK_CONTINUE;
}

namespace {

bool walkSelectExpressions(TreeWalker* w, SelectTree* p) {
  return walkList(w, p->resultList) || walkExpr(w, p->where) || walkList(w, p->groupBy) ||
         walkExpr(w, p->having) || walkList(w, p->orderBy) || walkExpr(w, p->limit) ||
         walkExpr(w, p->offset);
}

bool walkSelectFrom(TreeWalker* w, SelectTree* p) {
  FromList* from = p->from;
  if (from == nullptr) return false;
  for (int i = 0; i < from->count; ++i)
    if (walkSelect(w, from->items[i].subquery)) return true;
  return false;
}

}  // namespace

int walkSelect(TreeWalker* w, SelectTree* p) {
  // A walker with only an expression callback therefore stays out of sub-queries.
  if (p == nullptr || (w->selectCallback == nullptr && w->selectPostCallback == nullptr))
    return WALK_CONTINUE;
  int rc = WALK_CONTINUE;
  ++w->depth;
  // Arms are visited by iteration: a long VALUES list is a long chain.
  for (; p != nullptr; p = p->prior) {
    if (w->selectCallback) {
      rc = w->selectCallback(w, p);
      // Prune and abort both skip the post-callback and the remaining prior arms; they differ only
      // in the value returned.
      if (rc != WALK_CONTINUE) break;
    }
    if (walkSelectExpressions(w, p) || walkSelectFrom(w, p)) {
      --w->depth;
      return WALK_ABORT;
    }
    if (w->selectPostCallback) w->selectPostCallback(w, p);
  }
  --w->depth;
  return rc & WALK_ABORT;
}

}  // namespace korvex
