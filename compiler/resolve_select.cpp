// Name resolution of whole SELECTs: the select step over every arm, and
// the numbering of ORDER BY and GROUP BY terms against the result list,
// also across the arms of a compound.
#include <cstring>

#include "base/ctype.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/resolve_internal.h"
#include "compiler/select.h"
#include "compiler/tree_builders.h"
#include "compiler/tree_walker.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {

namespace {

void outOfRange(CompileContext* ctx, const char* kind, int term, int columns) {
  compileError(ctx, "%r %s BY term out of range - should be between 1 and %d", term, kind,
               columns);
}

// The 1-based position of the first result column whose AS name is the
// identifier e, or 0.
int positionOfAlias(ExprNodeList* results, const ExprNode* e) {
  if (!e || e->kind != NODE_NAME || !e->token) return 0;
  for (int i = 0; i < results->count; i++) {
    const char* as = results->items[i].name;
    if (as && compareNoCase(as, e->token) == 0) return i + 1;
  }
  return 0;
}

// Numbers the ORDER BY (kind "ORDER") or GROUP BY ("GROUP") terms of one
// SELECT in scope, then substitutes the numbered ones. True on error.
bool numberTerms(ResolveScope* scope, SelectTree* p, ExprNodeList* list, const char* kind) {
  if (!list) return false;
  CompileContext* ctx = scope->compileContext;
  ExprNodeList* results = p->resultList;
  for (int i = 0; i < list->count; i++) {
    ExprListItem& item = list->items[i];
    ExprNode* e = skipWrappers(item.expr);
    if (kind[0] != 'G') {
      const int column = positionOfAlias(results, e);
      if (column > 0) {
        item.orderByColumn = uint16_t(column);
        continue;
      }
    }
    int column = 0;
    if (isIntegerConstant(e, &column)) {
      if (column < 1 || column > 0xffff) {
        outOfRange(ctx, kind, i + 1, results->count);
        return true;
      }
      item.orderByColumn = uint16_t(column);
      continue;
    }
    item.orderByColumn = 0;
    if (resolveExpr(scope, item.expr)) return true;
    for (int j = 0; j < results->count; j++) {
      // The last equal column wins.
      if (compareExpr(item.expr, results->items[j].expr, -1) == 0) {
        item.orderByColumn = uint16_t(j + 1);
      }
    }
  }
  return resolveOrderGroupBy(ctx, p, list, kind);
}

// Resolves a copy of the ORDER BY term e against arm p alone, quietly,
// and returns the 1-based position of the first result column it equals
// (up to collation), or 0.
int matchTermToArm(CompileContext* ctx, SelectTree* p, ExprNode* e) {
  Connection* c = ctx->connection;
  ExprNode* copy = copyExpr(c, e, false);
  if (!copy) return 0;
  ResolveScope scope;
  initScope(&scope, ctx, p->from, SCOPE_ALLOW_AGG, nullptr);
  scope.resultList = p->resultList;
  c->suppressErrors++;
  const bool failed = resolveExpr(&scope, copy);
  c->suppressErrors--;
  int position = 0;
  if (!failed) {
    for (int i = 0; i < p->resultList->count; i++) {
      if (compareExpr(p->resultList->items[i].expr, copy, -1) < 2) {
        position = i + 1;
        break;
      }
    }
  }
  freeExpr(c, copy);
  return position;
}

// The ORDER BY of a compound, numbered against the arms from the leftmost
// on; each term becomes the integer of the column it names. True on error.
bool numberCompoundOrderBy(CompileContext* ctx, SelectTree* rightmost) {
  ExprNodeList* orderBy = rightmost->orderBy;
  if (!orderBy) return false;
  Connection* c = ctx->connection;
  if (orderBy->count > c->limits[LIMIT_COLUMN]) {
    compileError(ctx, "too many terms in ORDER BY clause");
    return true;
  }
  for (int i = 0; i < orderBy->count; i++) orderBy->items[i].done = 0;
  SelectTree* p = rightmost;
  p->next = nullptr;
  while (p->prior) {
    p->prior->next = p;
    p = p->prior;
  }
  bool moreToDo = true;
  for (; p && moreToDo; p = p->next) {
    moreToDo = false;
    ExprNodeList* results = p->resultList;
    for (int i = 0; i < orderBy->count; i++) {
      ExprListItem& item = orderBy->items[i];
      if (item.done) continue;
      ExprNode* e = skipWrappers(item.expr);
      int column = -1;
      if (isIntegerConstant(e, &column)) {
        if (column <= 0 || column > results->count) {
          outOfRange(ctx, "ORDER", i + 1, results->count);
          return true;
        }
      } else {
        column = positionOfAlias(results, e);
        if (column == 0) column = matchTermToArm(ctx, p, e);
      }
      if (column <= 0) {
        moreToDo = true;
        continue;
      }
      // The term becomes the column number, inside its COLLATE if any.
      ExprNode* number = newNode(c, NODE_INTEGER, nullptr, false);
      if (!number) return true;
      number->flags |= NF_INT_VALUE;
      number->intValue = column;
      if (item.expr == e) {
        item.expr = number;
      } else {
        ExprNode* parent = item.expr;
        while (parent->left && parent->left != e) parent = parent->left;
        parent->left = number;
      }
      freeExpr(c, e);
      item.orderByColumn = uint16_t(column);
      item.done = 1;
    }
  }
  for (int i = 0; i < orderBy->count; i++) {
    if (!orderBy->items[i].done) {
      compileError(ctx, "%r ORDER BY term does not match any column in the result set", i + 1);
      return true;
    }
  }
  return false;
}

bool failed(CompileContext* ctx) { return ctx->errorCount > 0 || ctx->connection->mallocFailed; }

}  // namespace

bool resolveOrderGroupBy(CompileContext* ctx, SelectTree* p, ExprNodeList* list,
                         const char* kind) {
  Connection* c = ctx->connection;
  if (!list || c->mallocFailed) return false;
  if (list->count > c->limits[LIMIT_COLUMN]) {
    compileError(ctx, "too many terms in %s BY clause", kind);
    return true;
  }
  ExprNodeList* results = p->resultList;
  for (int i = 0; i < list->count; i++) {
    ExprListItem& item = list->items[i];
    if (item.orderByColumn == 0) continue;
    if (item.orderByColumn > results->count) {
      outOfRange(ctx, kind, i + 1, results->count);
      return true;
    }
    substituteAlias(ctx, results, item.orderByColumn - 1, item.expr, kind, 0);
  }
  return false;
}

int resolveSelectStep(TreeWalker* w, SelectTree* p) {
  CompileContext* ctx = w->compileContext;
  auto* outer = static_cast<ResolveScope*>(w->u.p);
  if (p->selFlags & SEL_RESOLVED) return WALK_PRUNE;
  if (!(p->selFlags & SEL_EXPANDED)) {
    // A sub-query met inside an expression: prepare it as a whole.
    selectPrepare(ctx, p, outer);
    return failed(ctx) ? WALK_ABORT : WALK_PRUNE;
  }
  const bool isCompound = p->prior != nullptr;
  SelectTree* rightmost = p;
  for (; p; p = p->prior) {
    p->selFlags |= SEL_RESOLVED;
    ResolveScope scope;
    // LIMIT and OFFSET may not name anything.
    initScope(&scope, ctx, nullptr, 0, nullptr);
    if (resolveExpr(&scope, p->limit) || resolveExpr(&scope, p->offset)) return WALK_ABORT;

    // A query made from a compound with a collated ORDER BY resolves that
    // ORDER BY in the compound it holds.
    SelectTree* converted = nullptr;
    if ((p->selFlags & SEL_CONVERTED) && p->from->count == 1 && p->from->items[0].subquery) {
      converted = p->from->items[0].subquery;
      converted->orderBy = p->orderBy;
      p->orderBy = nullptr;
    }

    for (int i = 0; i < p->from->count; i++) {
      FromItem* item = &p->from->items[i];
      if (!item->subquery) continue;
      int refs = 0;
      for (ResolveScope* s = outer; s; s = s->outer) refs += s->refCount;
      const char* savedContext = ctx->authContext;
      if (item->alias) ctx->authContext = item->alias;
      resolveSelect(ctx, item->subquery, outer);
      ctx->authContext = savedContext;
      if (failed(ctx)) return WALK_ABORT;
      for (ResolveScope* s = outer; s; s = s->outer) refs -= s->refCount;
      item->isCorrelated = refs != 0;
    }

    initScope(&scope, ctx, p->from, SCOPE_ALLOW_AGG, outer);
    ExprNodeList* results = p->resultList;
    for (int i = 0; i < results->count; i++) {
      if (resolveExpr(&scope, results->items[i].expr)) return WALK_ABORT;
    }
    ExprNodeList* groupBy = p->groupBy;
    if (groupBy || (scope.scopeFlags & SCOPE_HAS_AGG)) {
      p->selFlags |= SEL_AGGREGATE;
      if (scope.scopeFlags & SCOPE_MINMAX_AGG) p->selFlags |= SEL_MINMAX_AGG;
    } else {
      scope.scopeFlags &= uint16_t(~SCOPE_ALLOW_AGG);
    }
    if (p->having && !groupBy) {
      compileError(ctx, "a GROUP BY clause is required before HAVING");
      return WALK_ABORT;
    }
    scope.resultList = results;
    if (resolveExpr(&scope, p->having)) return WALK_ABORT;
    if (resolveExpr(&scope, p->where)) return WALK_ABORT;

    // ORDER BY and GROUP BY see only this query.
    scope.outer = nullptr;
    scope.scopeFlags |= SCOPE_ALLOW_AGG;
    if (converted) {
      p->orderBy = converted->orderBy;
      converted->orderBy = nullptr;
    }
    if (!isCompound && numberTerms(&scope, p, p->orderBy, "ORDER")) return WALK_ABORT;
    if (ctx->connection->mallocFailed) return WALK_ABORT;
    if (groupBy) {
      if (numberTerms(&scope, p, groupBy, "GROUP") || ctx->connection->mallocFailed) {
        return WALK_ABORT;
      }
      for (int i = 0; i < groupBy->count; i++) {
        const ExprNode* e = groupBy->items[i].expr;
        if (e && (e->flags & NF_HAS_AGG)) {
          compileError(ctx, "aggregate functions are not allowed in the GROUP BY clause");
          return WALK_ABORT;
        }
      }
    }
  }
  if (isCompound && numberCompoundOrderBy(ctx, rightmost)) return WALK_ABORT;
  return WALK_PRUNE;
}

void resolveSelect(CompileContext* ctx, SelectTree* p, ResolveScope* outer) {
  TreeWalker w{};
  w.exprCallback = resolveExpressionStep;
  w.selectCallback = resolveSelectStep;
  w.compileContext = ctx;
  w.u.p = outer;
  walkSelect(&w, p);
}

}  // namespace korvex
