// FROM sub-queries (also views and common table expressions): flattened
// into the parent query when that gives the same rows, else run as a
// co-routine that hands one row at a time to the parent's loop (a single
// FROM item), else materialised once into an ephemeral table.
#include <cstring>

#include "compiler/authorization.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/log_count.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/select_internal.h"
#include "compiler/statement_generators.h"
#include "compiler/token_name.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

namespace {

// Looks only at the flag on the root of each expression and doesn't walk the tree; a missing list
// counts as having no subquery.
bool listHasSubquery(const ExprNodeList* list) {
  if (!list) return false;
  for (int i = 0; i < list->count; i++) {
    const ExprNode* e = list->items[i].expr;
    if (e && (e->flags & NF_HAS_SUBQUERY)) return true;
  }
  return false;
}

// Pure test, changing nothing. Each refusal below guards something flatten relies on: P has one
// slot each for LIMIT and ORDER BY, OFFSET is not carried over, and S's rows must not be counted,
// grouped or deduplicated before P sees them.
bool canFlatten(CompileContext* ctx, SelectTree* p, int i) {
  Connection* c = ctx->connection;
  if (!optimizationEnabled(c, OPTIMIZE_FLATTEN)) return false;
  FromItem* item = &p->from->items[i];
  SelectTree* s = item->subquery;
  if (!s || item->isRecursive) return false;
  const bool subAgg = (s->selFlags & SEL_AGGREGATE) != 0;
  const bool parentAgg = (p->selFlags & SEL_AGGREGATE) != 0;
  if (subAgg) {
    if (parentAgg || p->from->count != 1) return false;
    // With an aggregate S, P's WHERE turns into HAVING and its lists are evaluated per group, so
    // nested queries in them would be coded in a different setting.
    if ((p->where && (p->where->flags & NF_HAS_SUBQUERY)) || listHasSubquery(p->resultList) ||
        listHasSubquery(p->orderBy)) {
      return false;
    }
  }
  if (s->limit && p->limit) return false;
  if (s->offset) return false;
  if ((p->selFlags & SEL_COMPOUND) && s->limit) return false;
  if (s->from->count == 0 || (s->selFlags & SEL_DISTINCT)) return false;
  // S's LIMIT must count S's own rows. With LIMIT 5 in S and a WHERE in P that keeps 2 of those 5,
  // the answer has 2 rows; merged, the limit would count rows after the filter and could return 5.
  if (s->limit && (p->from->count != 1 || parentAgg || p->where || (p->selFlags & SEL_DISTINCT))) {
    return false;
  }
  if ((p->selFlags & SEL_DISTINCT) && subAgg) return false;
  if (p->orderBy && s->orderBy) return false;
  if (parentAgg && s->orderBy) return false;
  if (s->selFlags & (SEL_RECURSIVE | SEL_MINMAX_AGG)) return false;
  if ((p->selFlags & SEL_RECURSIVE) && s->prior) return false;
  // An outer join supplies NULL for the item's columns when nothing matches. A substituted
  // constant would keep its value there.
  if (item->joinType & JOIN_LEFT) return false;
  if (s->prior) {
    if (s->orderBy || parentAgg || (p->selFlags & SEL_DISTINCT) || p->from->count != 1) {
      return false;
    }
    SelectTree* leftmost = s;
    while (leftmost->prior) leftmost = leftmost->prior;
    for (SelectTree* arm = s; arm; arm = arm->prior) {
      if (arm->selFlags & (SEL_DISTINCT | SEL_AGGREGATE)) return false;
      // op joins an arm to the one in prior, so the leftmost arm's op is not tested. Any operator
      // but UNION ALL compares rows across arms, which separate copies of P could not reproduce.
      if (arm->prior && arm->op != TOKEN_ALL) return false;
      if (arm->from->count == 0 || arm->resultList->count != s->resultList->count) return false;
      if (arm->selFlags & SEL_VALUES) return false;
      // The parent compares a column of the compound by the leftmost arm's
      // collation and affinity; pushed into an arm that has others, the
      // same test would give other answers.
      for (int k = 0; arm != leftmost && k < arm->resultList->count; k++) {
        const ExprNode* e = arm->resultList->items[k].expr;
        const ExprNode* first = leftmost->resultList->items[k].expr;
        const char a = exprAffinity(e);
        const char b = exprAffinity(first);
        if ((a ? a : AFFINITY_BLOB) != (b ? b : AFFINITY_BLOB)) return false;
        if (exprCollation(ctx, e) != exprCollation(ctx, first)) return false;
      }
    }
    if (p->orderBy) {
      for (int k = 0; k < p->orderBy->count; k++) {
        // The result becomes a compound, sorted as a whole, so each ORDER BY term has to name a
        // result column.
        if (p->orderBy->items[k].orderByColumn == 0) return false;
      }
    }
  }
  return true;
}

// --- substitution -------------------------------------------------------

struct Substitution {
  Connection* c;
  int cursor;
  ExprNodeList* results;
};

void substituteSelect(Substitution* sub, SelectTree* p);
void substituteList(Substitution* sub, ExprNodeList* list);

// Returns the node the caller must store in place of e, because a matching column reference is
// freed. The result can be null when the copy fails.
ExprNode* substitute(Substitution* sub, ExprNode* e) {
  if (!e) return nullptr;
  if (e->kind == NODE_COLUMN_REF && isFullNode(e) && e->cursor == sub->cursor) {
    // A column outside the result list, negative ones included, has no expression to stand for it
    // and reads as NULL; the node is changed in place.
    if (e->column < 0 || e->column >= sub->results->count) {
      e->kind = NODE_NULL;
      return e;
    }
    // Copied on every use, since one result column may be named in several places and each tree
    // owns its nodes.
    ExprNode* copy = copyExpr(sub->c, sub->results->items[e->column].expr, false);
    // The mark tying a term to an outer join sits on the reference, not on S's expression, so it
    // has to move to the copy along with its cursor.
    if (copy && (e->flags & NF_FROM_JOIN)) {
      copy->flags |= NF_FROM_JOIN;
      copy->rightJoinCursor = e->rightJoinCursor;
    }
    freeExpr(sub->c, e);
    return copy;
  }
  if (e->flags & NF_TOKEN_ONLY) return e;
  e->left = substitute(sub, e->left);
  e->right = substitute(sub, e->right);
  if (e->flags & NF_HOLDS_SELECT) {
    substituteSelect(sub, e->select);
  } else {
    substituteList(sub, e->list);
  }
  return e;
}

void substituteList(Substitution* sub, ExprNodeList* list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) list->items[i].expr = substitute(sub, list->items[i].expr);
}

// Follows prior through the arms and descends into FROM subqueries, because a correlated query at
// a deeper level can also name the replaced cursor.
void substituteSelect(Substitution* sub, SelectTree* p) {
  for (; p; p = p->prior) {
    substituteList(sub, p->resultList);
    substituteList(sub, p->groupBy);
    substituteList(sub, p->orderBy);
    p->having = substitute(sub, p->having);
    p->where = substitute(sub, p->where);
    for (int i = 0; p->from && i < p->from->count; i++) {
      substituteSelect(sub, p->from->items[i].subquery);
    }
  }
}

// Replaces item i of p's FROM list by the items of from (taken over).
bool spliceFromList(CompileContext* ctx, SelectTree* p, int i, FromList* from) {
  Connection* c = ctx->connection;
  FromList* list = p->from;
  const int n = from->count;
  const uint8_t joinType = list->items[i].joinType;
  if (n != 1) {
    // For 3 items, i = 1 and n = 2 the total is 4: old item 0, the two new ones at 1 and 2, old
    // item 2 at 3.
    const int total = list->count - 1 + n;
    auto* grown = static_cast<FromList*>(
        dbAlloc(c, int64_t(sizeof(FromList)) + int64_t(sizeof(FromItem)) * (total > 0 ? total : 1)));
    if (!grown) return false;
    grown->count = total;
    grown->capacity = total;
    std::memcpy(grown->items, list->items, sizeof(FromItem) * i);
    std::memcpy(grown->items + i, from->items, sizeof(FromItem) * n);
    std::memcpy(grown->items + i + n, list->items + i + 1, sizeof(FromItem) * (list->count - i - 1));
    // Frees the array alone; what its items point to now belongs to the grown list.
    dbFree(c, list);
    p->from = grown;
  } else {
    p->from->items[i] = from->items[0];
  }
  // The join operator belongs to the position in P's list, so the first spliced item takes over
  // that of the item it replaces.
  if (n > 0) p->from->items[i].joinType = joinType;
  // The moved items now belong to P; with a zero count, freeing S later does not release them
  // again.
  from->count = 0;
  return true;
}

// Requires that canFlatten has just accepted item i. Takes S apart, moving or copying its clauses
// into P, and frees the remainder. P may come out as a UNION ALL compound, which the caller
// detects by p->prior.
void flatten(CompileContext* ctx, SelectTree* p, int i) {
  Connection* c = ctx->connection;
  FromItem* item = &p->from->items[i];
  SelectTree* s = item->subquery;
  const int cursor = item->cursor;
  const char* saved = ctx->authContext;
  // Authorization callbacks see the alias or name of the item as context for this one check; the
  // previous context is put back right after.
  ctx->authContext = item->alias ? item->alias : item->tableName;
  authorizeAction(ctx, KORVEX_SELECT, nullptr, nullptr, nullptr);
  ctx->authContext = saved;

  // A compound S: one copy of P for each arm left of S's rightmost one.
  for (SelectTree* arm = s->prior; arm; arm = arm->prior) {
    // ORDER BY, LIMIT and OFFSET apply to the whole compound and stay on P, its rightmost arm.
    // FROM is held back because each copy gets its list from an arm of S, and prior so that the
    // copy is a single arm. For S = A, B, C the loop runs twice: P takes C, the copies B and A.
    ExprNodeList* orderBy = p->orderBy;
    ExprNode* limit = p->limit;
    ExprNode* offset = p->offset;
    FromList* from = p->from;
    SelectTree* prior = p->prior;
    p->orderBy = nullptr;
    p->limit = p->offset = nullptr;
    p->from = nullptr;
    p->prior = nullptr;
    SelectTree* copy = copySelect(c, p, false);
    p->orderBy = orderBy;
    p->limit = limit;
    p->offset = offset;
    p->from = from;
    // P now has an arm to its left, and copies made in later rounds inherit the operator.
    p->op = TOKEN_ALL;
    if (!copy) {
      p->prior = prior;
      return;
    }
    copy->prior = prior;
    if (prior) prior->next = copy;
    copy->next = p;
    p->prior = copy;
    copy->selFlags |= SEL_COMPOUND;
    p->selFlags |= SEL_COMPOUND;
  }

  // The item's table and query leave it.
  item = &p->from->items[i];
  item->subquery = nullptr;
  deferTableRelease(ctx, item->tableDef);
  item->tableDef = nullptr;
  dbFree(c, item->tableName);
  dbFree(c, item->alias);
  dbFree(c, item->databaseName);
  item->tableName = item->alias = item->databaseName = nullptr;

  SelectTree* parentArm = p;
  for (SelectTree* subArm = s; subArm && parentArm;
       subArm = subArm->prior, parentArm = parentArm->prior) {
    if (parentArm == p) {
      if (!spliceFromList(ctx, p, i, subArm->from)) return;
    } else {
      // S can be a compound only as P's sole FROM item, so a copy has no neighbours to keep and
      // takes the arm's list whole.
      freeFromList(c, parentArm->from);
      parentArm->from = subArm->from;
      subArm->from = nullptr;
    }
    ExprNodeList* results = parentArm->resultList;
    for (int k = 0; k < results->count; k++) {
      ExprListItem& r = results->items[k];
      // Fixes the column's name before its expression changes: for SELECT a FROM (SELECT x+1 AS a
      // ...), the expression becomes x+1 but the column is still called a.
      if (!r.name && r.span) r.name = dbStrDup(c, r.span);
    }
    Substitution sub{c, cursor, subArm->resultList};
    substituteList(&sub, results);
    if (parentArm->selFlags & SEL_AGGREGATE) {
      substituteList(&sub, parentArm->groupBy);
      parentArm->having = substitute(&sub, parentArm->having);
    }
    if (subArm->orderBy) {
      // These positions count S's result columns. Left in place, a 2 would point at P's second
      // column instead.
      for (int k = 0; k < subArm->orderBy->count; k++) subArm->orderBy->items[k].orderByColumn = 0;
      parentArm->orderBy = subArm->orderBy;
      subArm->orderBy = nullptr;
    } else {
      substituteList(&sub, parentArm->orderBy);
    }
    ExprNode* where = substitute(&sub, parentArm->where);
    parentArm->where = nullptr;
    if (subArm->selFlags & SEL_AGGREGATE) {
      // P's WHERE tests finished groups: WHERE n > 1 over a count(*) AS n becomes HAVING count(*)
      // > 1, joined with S's own HAVING. S's WHERE still filters rows before grouping.
      parentArm->having = makeAnd(c, where, copyExpr(c, subArm->having, false));
      parentArm->where = copyExpr(c, subArm->where, false);
      parentArm->groupBy = copyList(c, subArm->groupBy, false);
      parentArm->selFlags |= SEL_AGGREGATE;
    } else {
      parentArm->where = makeAnd(c, where, copyExpr(c, subArm->where, false));
    }
    if (subArm->selFlags & SEL_DISTINCT) parentArm->selFlags |= SEL_DISTINCT;
    if (subArm->limit) {
      parentArm->limit = subArm->limit;
      subArm->limit = nullptr;
    }
    // Later arms of P have a fresh FROM list each (from their S arm).
  }
  // Must come last: the substitutions and copies above read S's lists. Pieces that were moved out
  // have been nulled or emptied.
  freeSelect(c, s);
}

}  // namespace

void codeFromSubqueries(CompileContext* ctx, SelectTree* p) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  for (int i = 0; p->from && i < p->from->count && !ctx->errorCount && !c->mallocFailed; i++) {
    FromItem* item = &p->from->items[i];
    SelectTree* sub = item->subquery;
    if (!sub || item->isRecursive) continue;
    // The fill routine is already coded, so it is called again. Its Once lies inside the routine,
    // so an uncorrelated query skips the refill.
    if (item->fillAddr && !item->viaCoroutine) {
      emitOp(v, op::Gosub, item->returnRegister, item->fillAddr);
      continue;
    }
    const int savedHeight = ctx->outerHeight;
    ctx->outerHeight += selectHeight(p);
    if (!p->prior && canFlatten(ctx, p, i)) {
      flatten(ctx, p, i);
      ctx->outerHeight = savedHeight;
      if (p->prior) return;  // now a compound: the compound coder goes on
      // Restarts at item 0, as the spliced items may hold subqueries of their own and P's new
      // shape may allow other merges.
      i = -1;
      continue;
    }
    TableDef* t = item->tableDef;
    // A co-routine yields its rows once, in order, with no rewind, so it does not suit an item
    // that may be scanned repeatedly in a join.
    if (p->from->count == 1 && optimizationEnabled(c, OPTIMIZE_SUBQUERY_COROUTINE)) {
      item->returnRegister = newRegister(ctx);
      // InitCoroutine takes the current address, so the body starts one later: at 11 if it lands
      // on 10.
      const int start = currentAddress(v) + 1;
      const int init = emitOp(v, op::InitCoroutine, item->returnRegister, 0, start);
      item->fillAddr = start;
      item->selectId = uint8_t(ctx->nextSelectId);
      SelectDest dest;
      initSelectDest(&dest, DEST_COROUTINE, item->returnRegister);
      selectCode(ctx, sub, &dest);
      // A negative estimate is clamped first; cast to unsigned, -1 would become an enormous row
      // count.
      setTableRowEstimate(t, logCount(uint64_t(sub->estRows < 0 ? 0 : sub->estRows)));
      item->viaCoroutine = 1;
      item->resultRegister = dest.firstResultReg;
      emitOp(v, op::EndCoroutine, item->returnRegister);
      // Inline execution jumps over the body, which runs only when the parent's loop asks for a
      // row.
      jumpHere(v, init);
      // The body's code runs interleaved with the parent's, so temporary registers released in it
      // must not be reused by the parent.
      clearTempPools(ctx);
    } else {
      item->returnRegister = newRegister(ctx);
      const int top = emitOp(v, op::Integer, 0, item->returnRegister);
      item->fillAddr = top + 1;
      int once = -1;
      // A correlated query depends on the outer row and has to be refilled on each call, so it
      // gets no Once.
      if (!item->isCorrelated) once = codeOnce(ctx);
      item->selectId = uint8_t(ctx->nextSelectId);
      SelectDest dest;
      initSelectDest(&dest, DEST_EPHEM_TABLE, item->cursor);
      selectCode(ctx, sub, &dest);
      setTableRowEstimate(t, logCount(uint64_t(sub->estRows < 0 ? 0 : sub->estRows)));
      if (once >= 0) jumpHere(v, once);
      const int ret = emitOp(v, op::Return, item->returnRegister);
      // The register starts with the address of Return itself, so the first, inline pass continues
      // just after it; a later Gosub overwrites the register with its own return point.
      setP1(v, top, ret);
      clearTempPools(ctx);
    }
    ctx->outerHeight = savedHeight;
  }
}

}  // namespace korvex
