// beginWhereLoop: splits and analyses the WHERE terms, tests the constant
// ones once, builds the loop candidates, runs the path solver (ignoring the
// ordering, then for it), drops LEFT JOIN tables nothing reads, and has the
// loop code open the cursors and start every loop.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/select.h"
#include "compiler/where_internal.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"

namespace korvex {

// Accepts null. Candidates hold pointers into the term list and the probes, but freeCandidate does
// not follow those, so freeing the terms first does no harm. An automatic index belongs to its
// candidate and goes with it, while the other PlanIndex records go with the probe list.
void freeWhereState(Connection* c, WhereState* s) {
  if (!s) return;
  freeTermList(c, &s->terms);
  while (LoopCandidate* w = s->candidates) {
    s->candidates = w->next;
    freeCandidate(c, w);
  }
  for (int i = 0; i < s->probeCount; i++) dbFree(c, s->probeList[i]);
  dbFree(c, s->probeList);
  dbFree(c, s);
}

namespace {

// The common exit for errors once the plan and its state exist. It puts back queryLoop, which
// beginWhereLoop may have raised already, and frees the IN arrays that coded levels own.
void failPlan(LoopPlan* plan) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  ctx->queryLoop = plan->savedQueryLoop;
  for (int i = 0; i < plan->levelCount; i++) dbFree(c, plan->levels[i].inLoops);
  freeWhereState(c, plan->state);
  dbFree(c, plan);
}

// Unused LEFT JOIN tables: an inner table that adds at most one row per
// outer row (or whose duplicates DISTINCT removes), that nothing reads and
// that no WHERE term constrains can be left out.
void dropUnusedLeftJoins(LoopPlan* plan) {
  WhereState* s = plan->state;
  const TableMask used = tablesUsedByList(&s->masks, plan->resultList) |
                         tablesUsedByList(&s->masks, plan->orderBy);
  // Works from the innermost level outwards and stops at the first one that has to stay, because a
  // level is dropped simply by lowering levelCount. The outermost level is kept. For a LEFT JOIN b
  // ON b.id = a.id with just columns of a selected and b.id a unique key, b goes: it yields at
  // most one row, nothing reads it, and its ON term does not count as a constraint.
  while (plan->levelCount >= 2) {
    LoopCandidate* w = plan->levels[plan->levelCount - 1].loop;
    if (!(plan->fromList->items[w->fromIndex].joinType & JOIN_LEFT)) break;
    if (!(plan->flags & WF_WANT_DISTINCT) && !(w->flags & LF_ONE_ROW)) break;
    if (used & w->maskSelf) break;
    bool constrained = false;
    for (int i = 0; i < s->terms.count && !constrained; i++) {
      const ConstraintTerm* t = &s->terms.terms[i];
      if ((t->prereqAll & w->maskSelf) &&
          !((t->expr->flags & NF_FROM_JOIN) && !(t->expr->flags & NF_TOKEN_ONLY))) {
        constrained = true;
      }
    }
    if (constrained) break;
    plan->levelCount--;
  }
}

}  // namespace

LoopPlan* beginWhereLoop(CompileContext* ctx, FromList* from, ExprNode* where,
                         ExprNodeList* orderBy, ExprNodeList* resultList, uint16_t flags,
                         int indexCursorBase) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return nullptr;
  // With the target dropped, nOBSat stays 0 and the caller learns that no ordering term is
  // delivered.
  if (orderBy && orderBy->count >= 64) orderBy = nullptr;
  if (!optimizationEnabled(c, OPTIMIZE_DISTINCT_PLAN)) flags &= uint16_t(~WF_WANT_DISTINCT);
  const int itemCount = from ? from->count : 0;
  // Table masks are 64 bits wide with one bit for each FROM item.
  if (itemCount > 64) {
    compileError(ctx, "at most %d tables in a join", 64);
    return nullptr;
  }
  for (int i = 0; i < itemCount; i++) {
    // An item expansion could not bind (an error it was told to keep
    // quiet about) cannot be read.
    if (!from->items[i].tableDef) return nullptr;
  }
  const int levels = (flags & WF_FIRST_TABLE_ONLY) ? (itemCount > 0 ? 1 : 0) : itemCount;
  const int64_t bytes =
      int64_t(sizeof(LoopPlan)) + int64_t(sizeof(LoopLevel)) * (levels > 1 ? levels - 1 : 0);
  auto* plan = static_cast<LoopPlan*>(dbAllocZero(c, bytes));
  if (!plan) return nullptr;
  auto* s = static_cast<WhereState*>(dbAllocZero(c, sizeof(WhereState)));
  if (!s) {
    dbFree(c, plan);
    return nullptr;
  }
  plan->state = s;
  s->plan = plan;
  s->indexCursorBase = indexCursorBase;
  plan->compileContext = ctx;
  plan->fromList = from;
  plan->orderBy = orderBy;
  plan->resultList = resultList;
  plan->flags = flags;
  plan->levelCount = levels;
  plan->onePassCursors[0] = plan->onePassCursors[1] = -1;
  plan->breakLabel = plan->continueLabel = newLabel(v);
  plan->savedQueryLoop = ctx->queryLoop;
  for (int i = 0; i < levels; i++) {
    plan->levels[i].indexCursor = -1;
    plan->levels[i].tableCursor = -1;
  }
  initTermList(&s->terms, s, nullptr);
  splitTerms(&s->terms, where, NODE_AND);
  if (c->mallocFailed) {
    failPlan(plan);
    return nullptr;
  }

  // Terms that do not depend on any row are tested once, before any loop.
  for (int i = 0; i < s->terms.count; i++) {
    // Done before analyzeTerms, so the list still holds just what splitTerms put there. A false or
    // null result leaves through breakLabel, past all loops, and TERMF_CODED records that the test
    // has been emitted.
    ConstraintTerm* t = &s->terms.terms[i];
    if (levels == 0 || isConstantNotJoin(t->expr)) {
      codeJumpIfFalse(ctx, t->expr, plan->breakLabel, CMP_JUMP_IF_NULL);
      t->flags |= TERMF_CODED;
    }
  }
  if (levels == 0) {
    // Without a FROM item there is at most one row, so any ordering and DISTINCT hold by
    // themselves.
    if (orderBy) plan->nOBSat = uint8_t(orderBy->count);
    if (flags & WF_SORT_BY_GROUP) plan->sorted = true;
    if (flags & WF_WANT_DISTINCT) plan->distinctKind = DISTINCT_UNIQUE;
  }

  // Each item gets its mask bit in FROM order, even when just the first is planned.
  // buildCandidates relies on this order when it forms the mask of all earlier items.
  for (int i = 0; i < itemCount; i++) s->masks.cursors[s->masks.count++] = from->items[i].cursor;
  analyzeTerms(&s->terms);
  if (c->mallocFailed || ctx->errorCount) {
    failPlan(plan);
    return nullptr;
  }

  if ((flags & WF_WANT_DISTINCT) && levels > 0) {
    if (distinctIsRedundant(s, resultList)) {
      plan->distinctKind = DISTINCT_UNIQUE;
    } else if (!plan->orderBy) {
      plan->flags |= WF_DISTINCT_BY;
      // Rows that arrive ordered by the result columns have their duplicates next to each other,
      // so DISTINCT borrows the ordering target when the query has none of its own.
      plan->orderBy = resultList;
    }
  }

  bool planned = levels == 0;
  if (levels == 1 && tryOneRowPlan(s)) planned = true;
  if (!planned) {
    if (!buildCandidates(s) || !solvePaths(s, 0)) {
      failPlan(plan);
      return nullptr;
    }
    // The first pass ignores the ordering and yields an estimated row count. The second pass needs
    // that count to weigh the ordering, so the two cannot be swapped.
    if (plan->orderBy && !solvePaths(s, LogCount(plan->nRowOut + 1))) {
      failPlan(plan);
      return nullptr;
    }
  }
  if (c->mallocFailed) {
    failPlan(plan);
    return nullptr;
  }
  if (!plan->orderBy && (c->optionFlags & OPT_REVERSE_ORDER)) plan->revMask = kAllTables;
  if (ctx->errorCount == 0 && plan->levelCount >= 2 && resultList &&
      optimizationEnabled(c, OPTIMIZE_OMIT_LEFT_JOIN)) {
    dropUnusedLeftJoins(plan);
  }
  // LogCount is logarithmic, so this addition multiplies the surrounding loop count by the rows of
  // this plan. savedQueryLoop keeps the old value.
  ctx->queryLoop = LogCount(ctx->queryLoop + plan->nRowOut);

  if ((flags & WF_ONE_PASS) && plan->levelCount > 0 &&
      (plan->levels[0].loop->flags & LF_ONE_ROW)) {
    plan->okOnePass = true;
    if (tableHasRowid(from->items[plan->levels[0].fromIndex].tableDef)) {
      // An in-place change needs the table row itself, so an index that could answer the reads
      // alone must not stand in for the table cursor.
      plan->levels[0].loop->flags &= ~LF_COVERING;
    }
  }

  openLoopCursors(plan);
  plan->topAddress = currentAddress(v);
  TableMask notReady = kAllTables;
  for (int i = 0; i < plan->levelCount; i++) {
    LoopLevel* level = &plan->levels[i];
    // Comes before explainLoop and codeLoopStart because it fills in the index, terms and flags
    // they work from. It also needs notReady as it stands before this level.
    if (level->loop->flags & LF_AUTO_INDEX) buildAutomaticIndex(plan, level, notReady);
    explainLoop(ctx, from, level, i, level->fromIndex, plan->flags);
    level->bodyAddress = currentAddress(v);
    notReady = codeLoopStart(plan, i, notReady);
    plan->continueLabel = level->continueLabel;
    if (c->mallocFailed || ctx->errorCount) break;
  }
  if (c->mallocFailed) {
    failPlan(plan);
    return nullptr;
  }
  return plan;
}

}  // namespace korvex
