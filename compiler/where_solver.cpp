// The path solver: a bounded best-first search over nesting orders (1, 5
// or 10 partial paths per position), each path costed with the sorting it
// still needs; whether a sequence of loops delivers an ordering; whether
// DISTINCT is redundant for a single table.
#include <cstring>

#include "base/ctype.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/select.h"
#include "compiler/where_internal.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {

namespace {

// Picks the nesting order of a join and the candidate loop for each position, then records what
// ordering the choice gives. solvePaths extends partial paths one loop at a time and asks
// orderSatisfied, after each extension, how much of the ORDER BY comes for free; the rest is
// charged as sorting. An answer of -1 means undecided and is carried along the path until a deeper
// loop settles it. orderSatisfied is run again on the winning path for DISTINCT and for sorted
// groups, while distinctIsRedundant stands apart and uses unique keys only.
const char* collationNameOf(CompileContext* ctx, CollationDef* coll) {
  if (!coll) {
    Connection* c = ctx->connection;
    coll = findCollation(c, c->encoding, nullptr, false);
  }
  return coll && coll->name ? coll->name : "BINARY";
}

int cursorOfLoop(WhereState* s, const LoopCandidate* w) {
  return s->plan->fromList->items[w->fromIndex].cursor;
}

}  // namespace

// H: how many leading terms of list the loops deliver in order.
int orderSatisfied(WhereState* s, ExprNodeList* list, uint16_t flags, LoopCandidate** loops,
                   int nDone, LoopCandidate* last, TableMask* revMask) {
  LoopPlan* plan = s->plan;
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  if (nDone > 0 && !optimizationEnabled(c, OPTIMIZE_ORDER_BY_JOIN)) return 0;
  const int nOrderBy = list->count;
  // Each term owns one bit of obSat, and the limit keeps the shifts within the mask. Three terms
  // give an obDone of binary 111.
  if (nOrderBy > 63) return 0;
  // Stays true while the loops so far cannot repeat a combination of their ordering values. Once
  // it is false, a deeper loop would restart its order within equal outer values, so the search
  // stops.
  bool orderDistinct = true;
  const TableMask obDone = (TableMask(1) << nOrderBy) - 1;
  TableMask obSat = 0;
  TableMask ready = 0;
  TableMask distinctMask = 0;
  *revMask = 0;
  for (int iLoop = 0; orderDistinct && obSat != obDone && iLoop <= nDone; iLoop++) {
    if (iLoop > 0) ready |= loops[iLoop - 1]->maskSelf;
    LoopCandidate* w = iLoop < nDone ? loops[iLoop] : last;
    if (w->flags & LF_VIRTUAL) {
      if (w->vIsOrdered) obSat = obDone;
      break;
    }
    const int cursor = cursorOfLoop(s, w);
    const TableDef* table = plan->fromList->items[w->fromIndex].tableDef;

    // Columns an equality makes constant are in every order.
    for (int i = 0; i < nOrderBy; i++) {
      if (obSat & (TableMask(1) << i)) continue;
      ExprNode* e = skipWrappers(list->items[i].expr);
      if (!e || e->kind != NODE_COLUMN_REF || !isFullNode(e) || e->cursor != cursor) continue;
      ConstraintTerm* t =
          findUsableTerm(&s->terms, cursor, e->column, ~ready, CMPOP_EQ | CMPOP_ISNULL, nullptr);
      if (!t) continue;
      if ((t->op & CMPOP_EQ) && e->column >= 0) {
        // The equality must compare under the term's own collation. With x = 'a' under NOCASE,
        // both 'a' and 'A' pass, and a BINARY ORDER BY x still tells them apart.
        const char* z1 = collationNameOf(ctx, exprCollation(ctx, list->items[i].expr));
        const char* z2 = collationNameOf(
            ctx, comparisonCollation(ctx, exprLeft(t->expr), exprRight(t->expr)));
        if (compareNoCase(z1, z2) != 0) continue;
      }
      obSat |= TableMask(1) << i;
    }

    // A loop of at most one row has no order to check and cannot repeat an outer row, so
    // orderDistinct is left as it was.
    if (!(w->flags & LF_ONE_ROW)) {
      const PlanIndex* index = nullptr;
      int nKeyCol = 0;
      int nColumn = 1;
      if (!(w->flags & LF_ROWID)) {
        index = w->index;
        if (!index || index->unordered || !(w->flags & LF_INDEX) ||
            (w->flags & LF_AUTO_INDEX)) {
          return 0;
        }
        nKeyCol = index->keyColumnCount;
        nColumn = index->columnCount;
        // Only a unique index can keep rows distinct by its key alone. The tests on nulls and
        // unmatched columns below may still withdraw this.
        orderDistinct = index->onError != 0;
      }
      bool revSet = false;
      bool rev = false;
      bool distinctColumns = false;
      for (int j = 0; j < nColumn; j++) {
        // A column held to one value does not disturb the order of the columns after it. IS NULL
        // also fixes the value, but a unique index may hold many such rows, so distinctness is
        // lost.
        if (j < w->eqCount && w->skipCount == 0 && w->terms[j] &&
            (w->terms[j]->op & (CMPOP_EQ | CMPOP_ISNULL))) {
          if (w->terms[j]->op & CMPOP_ISNULL) orderDistinct = false;
          continue;
        }
        int column = -1;
        bool desc = false;
        if (index) {
          column = index->columns[j];
          desc = index->sortOrders[j] != 0;
          // An integer primary key is the row id under another name, so both are compared as
          // column -1.
          if (column >= 0 && column == tableIntegerKey(table)) column = -1;
        }
        if (orderDistinct && column >= 0 && j >= w->eqCount &&
            !tableColumnNotNull(table, column)) {
          orderDistinct = false;
        }
        bool match = false;
        int i = 0;
        bool once = true;
        // ORDER BY must match its first open term, while GROUP BY and DISTINCT may match any. On
        // an index (a, b), GROUP BY b, a takes a and then b, but ORDER BY b, a fails at the first
        // column.
        for (; once && i < nOrderBy; i++) {
          if (obSat & (TableMask(1) << i)) continue;
          if (!(flags & (WF_GROUP_BY | WF_DISTINCT_BY))) once = false;
          ExprNode* e = skipWrappers(list->items[i].expr);
          if (!e || e->kind != NODE_COLUMN_REF || !isFullNode(e)) continue;
          if (e->cursor != cursor || e->column != column) continue;
          if (column >= 0) {
            const char* z = collationNameOf(ctx, exprCollation(ctx, list->items[i].expr));
            if (compareNoCase(z, index->collations[j] ? index->collations[j] : "BINARY") != 0) {
              continue;
            }
          }
          match = true;
          break;
        }
        if (match && !(flags & WF_GROUP_BY)) {
          const bool order = list->items[i].sortOrder != 0;
          // The first match fixes the scan direction and later ones must agree. For index (a, b
          // DESC) and ORDER BY a DESC, b, column a sets rev, and b read backwards is ascending, so
          // both match.
          if (revSet) {
            if ((rev ^ desc) != order) match = false;
          } else {
            rev = desc ^ order;
            if (rev) *revMask |= TableMask(1) << iLoop;
            revSet = true;
          }
        }
        if (match) {
          if (column < 0) distinctColumns = true;
          obSat |= TableMask(1) << i;
        } else {
          // A gap within the key columns means the matched prefix may repeat. Past the key,
          // uniqueness is already established and only the matching ends.
          if (j == 0 || j < nKeyCol) orderDistinct = false;
          break;
        }
      }
      // A matched row id makes rows distinct even when the index is not unique.
      if (distinctColumns) orderDistinct = true;
    }

    if (orderDistinct) {
      distinctMask |= w->maskSelf;
      // With distinct rows, a term that reads only these tables has one value per position in the
      // order, so it cannot upset it: after a unique id, a name from the same row is satisfied. A
      // term without tables that is not constant, such as a random value, is refused.
      for (int i = 0; i < nOrderBy; i++) {
        if (obSat & (TableMask(1) << i)) continue;
        ExprNode* e = list->items[i].expr;
        const TableMask m = tablesUsedBy(&s->masks, e);
        if (m == 0 && !isConstant(e)) continue;
        if ((m & ~distinctMask) == 0) obSat |= TableMask(1) << i;
      }
    }
  }
  if (obSat == obDone) return nOrderBy;
  if (!orderDistinct) {
    // Only an unbroken leading run counts. With four terms and an obSat of binary 1011, the
    // missing third term makes the answer 2.
    for (int i = nOrderBy - 1; i > 0; i--) {
      const TableMask m = (TableMask(1) << i) - 1;
      if ((obSat & m) == m) return i;
    }
    return 0;
  }
  // Rows are still distinct but terms remain open, so a loop nested deeper may yet deliver them.
  return -1;
}

// G.
bool solvePaths(WhereState* s, LogCount nRowEst) {
  LoopPlan* plan = s->plan;
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  const int nLoop = plan->levelCount;
  const int mxChoice = nLoop <= 1 ? 1 : nLoop == 2 ? 5 : 10;
  // A zero nRowEst leaves ordering out, so paths are then compared without any sorting cost.
  const int nOrderBy = nRowEst && plan->orderBy ? plan->orderBy->count : 0;

  const int64_t pathBytes = int64_t(sizeof(PlanPath)) * mxChoice * 2;
  const int64_t loopBytes = int64_t(sizeof(LoopCandidate*)) * (nLoop > 0 ? nLoop : 1) * mxChoice * 2;
  const int64_t costBytes = int64_t(sizeof(LogCount) + 1) * (nOrderBy + 1);
  // One zeroed block holds both generations of paths, their loop arrays and the sort cost cache,
  // so a single dbFree releases it all. Nothing in it may be used after that, which is why the
  // winner is copied to plan->levels first.
  auto* block = static_cast<char*>(dbAllocZero(c, pathBytes + loopBytes + costBytes));
  if (!block) return false;
  auto* paths = reinterpret_cast<PlanPath*>(block);
  auto* loopSpace = reinterpret_cast<LoopCandidate**>(block + pathBytes);
  auto* sortCost = reinterpret_cast<LogCount*>(block + pathBytes + loopBytes);
  auto* sortKnown = reinterpret_cast<uint8_t*>(sortCost + nOrderBy + 1);
  for (int i = 0; i < mxChoice * 2; i++) paths[i].loops = loopSpace + i * (nLoop > 0 ? nLoop : 1);
  PlanPath* from = paths;
  PlanPath* to = paths + mxChoice;
  int nFrom = 1;
  from[0].rows = LogCount(ctx->queryLoop < 48 ? ctx->queryLoop : 48);
  from[0].cost = 0;
  from[0].unsorted = 0;
  from[0].mask = 0;
  from[0].revMask = 0;
  // With loops and an ORDER BY the ordering starts undecided. Without loops there is a single row,
  // which satisfies every term.
  from[0].isOrdered = int8_t(nOrderBy > 0 && nLoop > 0 ? -1 : nLoop == 0 ? nOrderBy : 0);

  for (int iLoop = 0; iLoop < nLoop; iLoop++) {
    int nTo = 0;
    int worst = 0;
    LogCount worstCost = 0;
    LogCount worstUnsorted = 0;
    for (int f = 0; f < nFrom; f++) {
      PlanPath* pf = &from[f];
      for (LoopCandidate* w = s->candidates; w; w = w->next) {
        // A candidate fits only if the tables it depends on are already in the path and its own
        // table is not.
        if (w->prereq & ~pf->mask) continue;
        if (w->maskSelf & pf->mask) continue;
        // Counts are logarithms, so runCost + rows multiplies the cost of one run by the number of
        // outer rows, while logCountAdd adds real amounts. Setup is paid once.
        const LogCount unsorted =
            logCountAdd(logCountAdd(w->setupCost, w->runCost + pf->rows), pf->unsorted);
        const LogCount rows = LogCount(pf->rows + w->rowsOut);
        const TableMask mask = pf->mask | w->maskSelf;
        int8_t isOrdered = pf->isOrdered;
        TableMask rev = 0;
        // A decided ordering is final, since loops nested deeper cannot change it. Only undecided
        // paths ask again.
        if (isOrdered < 0) {
          isOrdered = int8_t(orderSatisfied(s, plan->orderBy, plan->flags, pf->loops, iLoop, w,
                                            &rev));
        } else {
          rev = pf->revMask;
        }
        LogCount cost = unsorted;
        if (isOrdered >= 0 && isOrdered < nOrderBy) {
          if (!sortKnown[isOrdered]) {
            // The sort is charged as rows times their logarithm, scaled by the percentage of terms
            // still open: 1 of 4 delivered gives 75. It depends only on the delivered count, so it
            // is computed once per count.
            int k = logCount(uint64_t((nOrderBy - isOrdered) * 100 / nOrderBy)) + nRowEst +
                    logOfLog(nRowEst) - 50;
            if (plan->flags & WF_WANT_DISTINCT) k += 16;
            sortCost[isOrdered] = LogCount(k);
            sortKnown[isOrdered] = 1;
          }
          cost = logCountAdd(unsorted, sortCost[isOrdered]);
        }
        int jj = 0;
        for (; jj < nTo; jj++) {
          // Paths over the same tables compete only if both are decided or both undecided. The
          // sign bit shows this: -1 against 2 differs, 0 against 3 does not. An undecided path may
          // be dearer now and still save a sort later.
          if (to[jj].mask == mask && ((to[jj].isOrdered ^ isOrdered) & 0x80) == 0) break;
        }
        if (jj >= nTo) {
          // When all places are taken, a newcomer must beat the worst kept path, with the unsorted
          // cost breaking ties.
          if (nTo >= mxChoice &&
              (cost > worstCost || (cost == worstCost && unsorted >= worstUnsorted))) {
            continue;
          }
          jj = nTo < mxChoice ? nTo++ : worst;
        } else {
          if (to[jj].cost < cost || (to[jj].cost == cost && to[jj].rows <= rows)) continue;
        }
        PlanPath* pt = &to[jj];
        pt->mask = mask;
        pt->revMask = rev;
        pt->rows = rows;
        pt->cost = cost;
        pt->unsorted = unsorted;
        pt->isOrdered = isOrdered;
        // Several new paths can grow from the same pf, so each takes its own copy of the loops
        // chosen so far.
        std::memcpy(pt->loops, pf->loops, sizeof(LoopCandidate*) * iLoop);
        pt->loops[iLoop] = w;
        if (nTo >= mxChoice) {
          // Any store into a full set may have replaced the worst path, so it is searched for
          // again.
          worst = 0;
          worstCost = to[0].cost;
          worstUnsorted = to[0].unsorted;
          for (int k = 1; k < mxChoice; k++) {
            if (to[k].cost > worstCost || (to[k].cost == worstCost && to[k].unsorted > worstUnsorted)) {
              worstCost = to[k].cost;
              worstUnsorted = to[k].unsorted;
              worst = k;
            }
          }
        }
      }
    }
    if (nTo == 0) {
      compileError(ctx, "no query solution");
      dbFree(c, block);
      return false;
    }
    // The halves trade places: the new paths become the source, and the old ones are overwritten
    // in the next round.
    PlanPath* swap = from;
    from = to;
    to = swap;
    nFrom = nTo;
  }

  PlanPath* best = &from[0];
  for (int i = 1; i < nFrom; i++) {
    if (from[i].cost < best->cost) best = &from[i];
  }
  for (int i = 0; i < nLoop; i++) {
    LoopLevel* level = &plan->levels[i];
    level->loop = best->loops[i];
    level->fromIndex = level->loop->fromIndex;
    level->tableCursor = plan->fromList->items[level->fromIndex].cursor;
  }
  if ((plan->flags & WF_WANT_DISTINCT) && !(plan->flags & WF_DISTINCT_BY) &&
      plan->distinctKind == DISTINCT_NOOP && nRowEst && nLoop > 0 && plan->resultList) {
    TableMask unused = 0;
    // If the loops deliver the whole result list in some order, equal rows arrive next to each
    // other, and duplicates can be found by comparing with the previous row.
    if (orderSatisfied(s, plan->resultList, WF_DISTINCT_BY, best->loops, nLoop - 1,
                       best->loops[nLoop - 1], &unused) == plan->resultList->count) {
      plan->distinctKind = DISTINCT_ORDERED;
    }
  }
  if (plan->orderBy) {
    if (plan->flags & WF_DISTINCT_BY) {
      if (best->isOrdered == plan->orderBy->count) plan->distinctKind = DISTINCT_ORDERED;
    } else {
      // A path still undecided at the end counts as delivering nothing.
      plan->nOBSat = uint8_t(best->isOrdered < 0 ? 0 : best->isOrdered);
      plan->revMask = best->revMask;
      if ((plan->flags & WF_SORT_BY_GROUP) && plan->nOBSat == plan->orderBy->count && nLoop > 0) {
        TableMask rev = 0;
        // The grouping check accepts terms in any sequence and direction. This one runs with flags
        // 0, so it demands the exact ORDER BY, and its reverse mask replaces the earlier one.
        if (orderSatisfied(s, plan->orderBy, 0, best->loops, nLoop - 1, best->loops[nLoop - 1],
                           &rev) == plan->orderBy->count) {
          plan->sorted = true;
          plan->revMask = rev;
        }
      }
    }
  }
  plan->nRowOut = best->rows;
  dbFree(c, block);
  return true;
}

// I.
bool distinctIsRedundant(WhereState* s, ExprNodeList* distinct) {
  LoopPlan* plan = s->plan;
  CompileContext* ctx = plan->compileContext;
  // With several tables, a row unique in one can be repeated by the join, so only a single table
  // qualifies.
  if (!distinct || plan->fromList->count != 1) return false;
  FromItem* item = &plan->fromList->items[0];
  const TableDef* t = item->tableDef;
  if (!t || tableIsVirtual(t)) return false;
  const int cursor = item->cursor;
  for (int i = 0; i < distinct->count; i++) {
    const ExprNode* e = skipWrappers(distinct->items[i].expr);
    // Row ids never repeat, so a list containing one has no duplicates to remove.
    if (e && e->kind == NODE_COLUMN_REF && isFullNode(e) && e->cursor == cursor &&
        e->column < 0 && tableHasRowid(t)) {
      return true;
    }
  }
  for (IndexDef* x = firstIndexOf(t); x; x = nextIndexOf(x)) {
    IndexFacts f;
    readIndexFacts(x, &f);
    if (!f.onError) continue;
    PlanIndex* p = probeOfIndex(s, t, x);
    // Giving up here is harmless to the result: DISTINCT is then carried out as usual.
    if (!p) return false;
    int j = 0;
    for (; j < f.keyColumnCount; j++) {
      const int column = f.columns[j];
      // Each key column must be pinned by an equality or appear in the list under the index's
      // collation. With a unique index on (a, b), WHERE a = 5 and DISTINCT b qualifies if b is NOT
      // NULL.
      if (findUsableTerm(&s->terms, cursor, column, 0, CMPOP_EQ, p)) continue;
      bool found = false;
      for (int i = 0; i < distinct->count && !found; i++) {
        ExprNode* e = skipWrappers(distinct->items[i].expr);
        if (!e || e->kind != NODE_COLUMN_REF || !isFullNode(e)) continue;
        if (e->cursor != cursor || e->column != column) continue;
        const char* z = collationNameOf(ctx, exprCollation(ctx, distinct->items[i].expr));
        if (compareNoCase(z, f.collations[j] ? f.collations[j] : "BINARY") == 0) found = true;
      }
      if (!found) break;
      // A unique index accepts several rows with NULL in the same column, so a nullable listed
      // column proves nothing.
      if (column >= 0 && !tableColumnNotNull(t, column)) break;
    }
    if (j == f.keyColumnCount) return true;
  }
  return false;
}

}  // namespace korvex
