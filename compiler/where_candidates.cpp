// Loop candidates: for each FROM item the ways to read it (full scans,
// row-id lookups and ranges, index equality prefixes with range bounds,
// skip-scans, covering index scans, automatic indices, unions of index
// lookups for OR terms) with their costs, kept in one list where a
// candidate that is no better than another in every respect is dropped.
// Also the single-row shortcut that needs no path search.
#include <cstring>

#include "base/config.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/where_internal.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/result_codes.h"
#include "vm/vtab_module.h"

namespace korvex {

// ---------------------------------------------------------------------------
// Candidate records.

void freeCandidate(Connection* c, LoopCandidate* w) {
  if (!w) return;
  // Up to three terms live inside the record; a longer list is a separate block.
  if (w->terms != w->inlineTerms) dbFree(c, w->terms);
  if (w->vOwnsText) dbFree(c, w->indexText);
  // Until buildAutomaticIndex has run, an automatic candidate has no index. Other indices belong
  // to the probe list and must not be freed here.
  if ((w->flags & LF_AUTO_INDEX) && w->index && w->index->isAuto) dbFree(c, w->index);
  dbFree(c, w);
}

bool candidateGrowTerms(Connection* c, LoopCandidate* w, int need) {
  if (need <= w->termCapacity) return true;
  // Rounds up to a multiple of 8: a need of 4 gives 8 and a need of 9 gives 16. Just the first
  // termCount pointers are carried over, and on failure the old array stays in place and valid.
  const int capacity = (need + 7) & ~7;
  auto* grown = static_cast<ConstraintTerm**>(dbAlloc(c, int64_t(capacity) * 8));
  if (!grown) return false;
  std::memcpy(grown, w->terms, sizeof(ConstraintTerm*) * w->termCount);
  if (w->terms != w->inlineTerms) dbFree(c, w->terms);
  w->terms = grown;
  w->termCapacity = uint16_t(capacity);
  return true;
}

bool candidateCopyTerms(Connection* c, LoopCandidate* to, const LoopCandidate* from) {
  // The target's old pointer is overwritten, not freed. After a plain struct copy it still points
  // at the source's array, and freeing that would leave the source dangling. For the same reason a
  // target that owns a separate array must not be passed in.
  to->terms = to->inlineTerms;
  to->termCapacity = 3;
  to->termCount = 0;
  if (!candidateGrowTerms(c, to, from->termCount)) return false;
  std::memcpy(to->terms, from->terms, sizeof(ConstraintTerm*) * from->termCount);
  to->termCount = from->termCount;
  return true;
}

namespace {

// The working state of one planning run. The add functions fill tmpl again and again, and
// insertCandidate copies it into the shared list or, while an OR disjunct is being planned,
// reduces it to a cost entry. terms and the state's orCosts are swapped together by planDisjunct.
struct Builder {
  WhereState* s;
  CompileContext* ctx;
  Connection* c;
  TermList* terms;     // where the term scans start (the plan's, or one disjunct's)
  FromItem* item;
  int fromIndex;
  TableMask self;
  LoopCandidate tmpl;  // the template being filled
  // Once set it stays set; the loops test it to stop early, and buildCandidates turns it into a
  // false result.
  bool failed;
};

// --- E3: OR cost sets ---------------------------------------------------

void orCostInsert(OrCostSet* set, TableMask prereq, LogCount run, LogCount rows) {
  // Keeps up to three cost entries that trade prerequisites against run cost. A new entry takes
  // the place of one that needs at least the same tables and costs at least as much, and is
  // dropped when a listed one needs no more and costs no more. With {prereq 0b11, run 50} listed,
  // {0b01, 40} replaces it, and a later {0b11, 60} is refused.
  OrCostEntry* p = nullptr;
  for (int i = 0; i < set->count; i++) {
    OrCostEntry* e = &set->entries[i];
    if (run <= e->run && (prereq & e->prereq) == prereq) {
      p = e;
      break;
    }
    if (e->run <= run && (e->prereq & prereq) == e->prereq) return;
  }
  if (!p) {
    if (set->count < 3) {
      p = &set->entries[set->count++];
      p->rows = rows;
    } else {
      // Full: the dearest entry makes way for a cheaper one.
      p = &set->entries[0];
      for (int i = 1; i < set->count; i++) {
        if (set->entries[i].run > p->run) p = &set->entries[i];
      }
      if (p->run <= run) return;
    }
  }
  p->prereq = prereq;
  p->run = run;
  // An overwritten entry keeps the lower of the two row estimates: 30 stays 30 when the newcomer
  // says 45.
  if (p->rows > rows) p->rows = rows;
}

// --- E1: insertion ------------------------------------------------------

bool hasTerm(const LoopCandidate* w, const ConstraintTerm* t) {
  for (int i = 0; i < w->termCount; i++) {
    if (w->terms[i] == t) return true;
  }
  return false;
}

// True when a uses fewer real terms than b, all of them also in b, and yet looks cheaper, or
// equally cheap with no more rows. Skipped columns have null terms and are not counted. This
// exposes an estimate that contradicts itself, since additional constraints should not make a
// lookup worse.
bool cheaperSubset(const LoopCandidate* a, const LoopCandidate* b) {
  if (a->termCount - a->skipCount >= b->termCount - b->skipCount) return false;
  if (b->skipCount > a->skipCount) return false;
  if (a->runCost >= b->runCost) {
    if (a->runCost > b->runCost) return false;
    if (a->rowsOut > b->rowsOut) return false;
  }
  for (int i = 0; i < a->termCount; i++) {
    if (a->terms[i] && !hasTerm(b, a->terms[i])) return false;
  }
  return true;
}

// The place where t goes: the link of the candidate it replaces, the end
// of the list's link, or none when a listed candidate is at least as good.
LoopCandidate** findLesser(LoopCandidate** link, const LoopCandidate* t) {
  for (LoopCandidate* p = *link; p; link = &p->next, p = *link) {
    // Candidates for different items or with different sort indices are not compared, so a dearer
    // plan that may help the ordering survives beside a cheaper one that does not.
    if (p->fromIndex != t->fromIndex || p->sortIndex != t->sortIndex) continue;
    // A real index with an equality lookup displaces an automatic one whatever the costs say,
    // provided it needs no table the automatic one does not need.
    if ((p->flags & LF_AUTO_INDEX) && t->skipCount == 0 && (t->flags & LF_INDEX) &&
        (t->flags & LF_EQ) && (p->prereq & t->prereq) == t->prereq) {
      break;
    }
    if ((p->prereq & t->prereq) == p->prereq && p->setupCost <= t->setupCost &&
        p->runCost <= t->runCost && p->rowsOut <= t->rowsOut) {
      return nullptr;
    }
    if ((p->prereq & t->prereq) == t->prereq && p->runCost >= t->runCost &&
        p->rowsOut >= t->rowsOut) {
      break;
    }
  }
  return link;
}

// The single way into the candidate list. It first evens out contradictory index costs, then looks
// for a better or worse rival, and only then allocates. A refused template keeps what it owns, so
// its caller must still release that.
void insertCandidate(Builder* b) {
  WhereState* s = b->s;
  LoopCandidate* t = &b->tmpl;
  if (s->orCosts) {
    // A disjunct's plans only count for the union's cost; a plan that uses
    // no term (a full scan) cannot serve the union.
    if (t->termCount > 0) orCostInsert(s->orCosts, t->prereq, t->runCost, t->rowsOut);
    return;
  }
  if (t->flags & LF_INDEX) {
    for (LoopCandidate* p = s->candidates; p; p = p->next) {
      if (p->fromIndex != t->fromIndex || !(p->flags & LF_INDEX)) continue;
      // Pulls the template into line with its relatives. If p uses {x} with run 50 and rows 30,
      // and the template uses {x, y} with run 55, the template becomes run 50 and rows 29. In the
      // mirrored case the smaller plan is made one step worse in rows than the larger.
      if (cheaperSubset(p, t)) {
        t->runCost = p->runCost;
        t->rowsOut = LogCount(p->rowsOut - 1);
      } else if (cheaperSubset(t, p)) {
        t->runCost = p->runCost;
        t->rowsOut = LogCount(p->rowsOut + 1);
      }
    }
  }
  LoopCandidate** link = findLesser(&s->candidates, t);
  if (!link) return;
  LoopCandidate* p = *link;
  if (p) {
    // The ones after it that the template also beats go too.
    LoopCandidate** tail = &p->next;
    // p stays linked while its beaten followers are removed through p->next, so link remains valid
    // and the later read of p->next sees the shortened chain.
    while (true) {
      tail = findLesser(tail, t);
      if (!tail || !*tail) break;
      LoopCandidate* gone = *tail;
      *tail = gone->next;
      freeCandidate(b->c, gone);
    }
  }
  auto* w = static_cast<LoopCandidate*>(dbAlloc(b->c, sizeof(LoopCandidate)));
  // Running out of memory here leaves p in the list, because it is freed only after its
  // replacement is complete.
  if (!w) {
    b->failed = true;
    return;
  }
  *w = *t;
  // The struct copy took over the template's terms pointer; this gives the stored record an array
  // of its own.
  if (!candidateCopyTerms(b->c, w, t)) {
    dbFree(b->c, w);
    b->failed = true;
    return;
  }
  // The row id needs no index record; the stored copy takes over what the
  // template owned.
  if (w->index && w->index->isRowid) w->index = nullptr;
  // Ownership of the index text now lies with the stored copy. Without this, virtualPhase would
  // free text that the list still uses.
  t->vOwnsText = false;
  if (t->flags & LF_AUTO_INDEX) t->index = nullptr;
  if (p) {
    w->next = p->next;
    freeCandidate(b->c, p);
  } else {
    w->next = nullptr;
  }
  *link = w;
}

// --- E2: output adjustment ----------------------------------------------

void adjustOutput(Builder* b, LogCount nRow) {
  // Lowers rowsOut for the terms that can be tested at this loop but that its access method does
  // not enforce. Take nRow = 100, rowsOut = 100 and one unused term x = 5 without a given
  // probability: it takes off 1, sets largest to 20, and the cap brings the result from 99 down to
  // 80.
  LoopCandidate* w = &b->tmpl;
  TermList* list = b->terms;
  const TableMask allowed = w->prereq | w->maskSelf;
  int largest = 0;
  for (int i = 0; i < list->count; i++) {
    ConstraintTerm* t = &list->terms[i];
    // The scan ends at the first derived term, so the restrictions that analysis added are not
    // counted on top of their originals.
    if (t->flags & TERMF_DERIVED) break;
    if (!(t->prereqAll & w->maskSelf)) continue;
    // A term that also needs tables outside this loop's prerequisites cannot be tested here yet.
    if (t->prereqAll & ~allowed) continue;
    bool used = false;
    for (int j = 0; j < w->termCount && !used; j++) {
      ConstraintTerm* x = w->terms[j];
      if (!x) continue;
      // A term the loop enforces, or whose derived term it enforces.
      if (x == t || (x->parent >= 0 && &x->list->terms[x->parent] == t)) used = true;
    }
    if (used) continue;
    // A value of zero or less is a probability in log form and is added as it stands. A positive
    // value means none is known, and the guesses below apply.
    if (t->truthProb <= 0) {
      w->rowsOut = LogCount(w->rowsOut + t->truthProb);
    } else {
      w->rowsOut = LogCount(w->rowsOut - 1);
      if (t->op & CMPOP_EQ) {
        int value = 0;
        // Comparison with -1, 0 or 1 is taken to filter less than comparison with other values.
        const int r = isIntegerConstant(exprRight(t->expr), &value) && value >= -1 && value <= 1
                          ? 10
                          : 20;
        if (r > largest) largest = r;
      }
    }
  }
  if (w->rowsOut > nRow - largest) w->rowsOut = LogCount(nRow - largest);
}

// --- D6: range estimate -------------------------------------------------

void rangeEstimate(LoopCandidate* w, LogCount n, const ConstraintTerm* lower,
                   const ConstraintTerm* upper) {
  // Each bound without a known probability takes 20 off, and a pair of such bounds another 20.
  // From n = 100 one bound gives 80 and two give 40. The estimate is held at 10 or more, and for
  // small n the plain count less one per bound can be lower still.
  int estimate = n;
  for (const ConstraintTerm* t : {lower, upper}) {
    if (!t) continue;
    estimate += t->truthProb <= 0 ? t->truthProb : -20;
  }
  if (lower && upper && lower->truthProb > 0 && upper->truthProb > 0) estimate -= 20;
  int out = n - (lower != nullptr) - (upper != nullptr);
  if (estimate < 10) estimate = 10;
  if (estimate < out) out = estimate;
  w->rowsOut = LogCount(out);
}

// t may be null: a skip-scan stores an empty slot so that terms stay aligned with the index
// columns.
bool appendTerm(Builder* b, ConstraintTerm* t) {
  LoopCandidate* w = &b->tmpl;
  if (!candidateGrowTerms(b->c, w, w->termCount + 1)) {
    b->failed = true;
    return false;
  }
  w->terms[w->termCount++] = t;
  return true;
}

// --- D2: index terms ----------------------------------------------------

void addIndexCandidates(Builder* b, PlanIndex* p, LogCount inMul) {
  // Extends the template by one index column at a time. For each usable term on the next column it
  // costs and inserts a candidate, then calls itself for the column after. inMul is the log of how
  // many seeks the earlier IN lists and skipped columns cause. The template fields it changes are
  // saved on entry and put back after the scan, as the calling level goes on using them.
  LoopCandidate* w = &b->tmpl;
  const TableDef* table = b->item->tableDef;
  if (b->failed || b->c->mallocFailed) return;
  uint16_t ops;
  if (w->flags & LF_LOWER) {
    // A lower bound does not advance eqCount, so the recursive call looks at the same column again
    // and accepts just the matching upper bound.
    ops = CMPOP_LT | CMPOP_LE;
  } else {
    ops = CMPOP_IN | CMPOP_EQ | CMPOP_GT | CMPOP_LE | CMPOP_LT | CMPOP_GE;
    // IS NULL is not used to search the right table of a LEFT JOIN, where the condition may also
    // hold for the null row the join adds.
    if (!p->isRowid && !(b->item->joinType & JOIN_LEFT)) ops |= CMPOP_ISNULL;
  }
  // An index whose entries are not in key order cannot serve a range.
  if (p->unordered) ops &= CMPOP_IN | CMPOP_EQ | CMPOP_MATCH | CMPOP_ISNULL;
  const int column = p->columns[w->eqCount];

  const uint16_t savedEq = w->eqCount;
  const uint16_t savedSkip = w->skipCount;
  const uint16_t savedTerms = w->termCount;
  const uint32_t savedFlags = w->flags;
  const TableMask savedPrereq = w->prereq;
  const LogCount savedOut = w->rowsOut;
  w->setupCost = 0;
  const LogCount rSize = p->rowEstimates[0];
  const LogCount rLogSize = logOfLog(rSize);
  const int tableWidth = tableRowWidth(table) > 0 ? tableRowWidth(table) : 1;
  // Scales the scan cost by the index's width: an index row of 20 against a table row of 100 gives
  // 15 * 20 / 100 = 3.
  const int widthCost = (15 * p->rowWidth) / tableWidth;

  TermScan scan;
  startTermScan(&scan, b->terms, b->item->cursor, column, ops, p->isRowid ? nullptr : p);
  while (ConstraintTerm* t = nextTermScan(&scan)) {
    if (b->failed) break;
    if ((t->op & CMPOP_ISNULL) &&
        (column < 0 || (column >= 0 && tableColumnNotNull(table, column)))) {
      continue;
    }
    // A value computed from this very table is not known before its row has been found.
    if (t->prereqRight & b->self) continue;
    // The upper bound of a LIKE is taken together with its lower bound below, not by itself.
    if ((t->flags & TERMF_LIKE_BOUND) && (t->op & CMPOP_LT)) continue;
    // Each term starts from the state on entry, since the previous one changed these fields.
    w->flags = savedFlags;
    w->eqCount = savedEq;
    w->termCount = savedTerms;
    w->rowsOut = savedOut;
    if (!appendTerm(b, t)) return;
    w->prereq = (savedPrereq | t->prereqRight) & ~b->self;
    LogCount nIn = 0;
    const ConstraintTerm* lower = nullptr;
    const ConstraintTerm* upper = nullptr;
    if (t->op & CMPOP_IN) {
      w->flags |= LF_IN;
      if (exprSelect(t->expr)) {
        nIn = 46;
      } else if (const ExprNodeList* values = exprList(t->expr)) {
        nIn = logCount(uint64_t(values->count));
      }
    } else if (t->op & CMPOP_EQ) {
      w->flags |= LF_EQ;
      if (column < 0) {
        w->flags |= LF_ONE_ROW;
      } else if (inMul == 0 && savedEq == p->keyColumnCount - 1) {
        w->flags |= p->onError ? LF_ONE_ROW : LF_UNIQUE_WANTED;
      }
    } else if (t->op & CMPOP_ISNULL) {
      w->flags |= LF_ISNULL;
    } else if (t->op & (CMPOP_GT | CMPOP_GE)) {
      w->flags |= LF_RANGE | LF_LOWER;
      lower = t;
      if (t->flags & TERMF_LIKE_BOUND) {
        // The LIKE's upper bound always travels with its lower one.
        ConstraintTerm* partner = t + 1;
        if (!appendTerm(b, partner)) return;
        w->flags |= LF_UPPER;
        upper = partner;
      }
    } else {
      w->flags |= LF_RANGE | LF_UPPER;
      upper = t;
      // The bound just appended is last in the list, so the lower bound from the calling level is
      // the one before it.
      if (savedFlags & LF_LOWER) lower = w->terms[w->termCount - 2];
    }
    if (w->flags & LF_RANGE) {
      rangeEstimate(w, savedOut, lower, upper);
    } else {
      w->eqCount++;
      if (t->truthProb > 0 || column < 0) {
        // The estimates are logarithmic, so their difference divides the rows by the selectivity
        // of this column. With estimates 100 and then 60, rowsOut falls from 100 to 60.
        w->rowsOut = LogCount(w->rowsOut + p->rowEstimates[w->eqCount] -
                              p->rowEstimates[w->eqCount - 1]);
        if (t->op & CMPOP_ISNULL) w->rowsOut = LogCount(w->rowsOut + 10);
      } else {
        // nIn is taken off here because it is added back below, which leaves the given probability
        // as the whole effect of the term.
        w->rowsOut = LogCount(w->rowsOut + t->truthProb - nIn);
      }
    }
    w->runCost = logCountAdd(rLogSize, w->rowsOut + 1 + widthCost);
    if (!(w->flags & (LF_COVERING | LF_ROWID))) {
      // Without a covering index each row found costs a further lookup in the table.
      w->runCost = logCountAdd(w->runCost, w->rowsOut + 16);
    }
    // Holds the rows of a single seek. The recursive call multiplies by inMul itself, so the
    // multiplied value must not be passed on.
    const LogCount unadjusted = w->rowsOut;
    w->runCost = LogCount(w->runCost + inMul + nIn);
    w->rowsOut = LogCount(w->rowsOut + inMul + nIn);
    adjustOutput(b, rSize);
    insertCandidate(b);
    // A range starts again from the count on entry, because the recursive call estimates both
    // bounds together.
    w->rowsOut = (w->flags & LF_RANGE) ? savedOut : unadjusted;
    // An upper bound ends the search key, as later columns are not in order across a range.
    if (!(w->flags & LF_UPPER) && w->eqCount < p->columnCount) {
      addIndexCandidates(b, p, LogCount(inMul + nIn));
    }
    w->rowsOut = savedOut;
  }
  w->prereq = savedPrereq;
  w->eqCount = savedEq;
  w->skipCount = savedSkip;
  w->termCount = savedTerms;
  w->flags = savedFlags;
  w->rowsOut = savedOut;

  // Skip-scan: few distinct values in the first column make seeking to
  // each of them cheaper than a full scan.
  if (savedEq == savedSkip && savedEq + 1 < p->keyColumnCount && !p->noSkipScan &&
      p->rowEstimates[savedEq + 1] >= 42 && !b->failed) {
    const LogCount nIter = LogCount(p->rowEstimates[savedEq] - p->rowEstimates[savedEq + 1]);
    w->eqCount++;
    w->skipCount++;
    if (!appendTerm(b, nullptr)) return;
    w->flags |= LF_SKIP_SCAN;
    w->rowsOut = LogCount(w->rowsOut - nIter);
    addIndexCandidates(b, p, LogCount(nIter + 5 + inMul));
    w->rowsOut = savedOut;
    w->eqCount = savedEq;
    w->skipCount = savedSkip;
    w->termCount = savedTerms;
    w->flags = savedFlags;
  }
}

// --- D1: B-tree candidates ----------------------------------------------

// Whether a term implies the partial index condition w.
bool termImplies(const ExprNode* e, const ExprNode* w, int cursor) {
  if (!e || !w) return false;
  if (compareExpr(e, w, cursor) == 0) return true;
  // Implying one side of the OR is enough to make the whole condition true.
  if (w->kind == NODE_OR) {
    return termImplies(e, exprLeft(w), cursor) || termImplies(e, exprRight(w), cursor);
  }
  if (w->kind == NODE_NOTNULL && e->kind != NODE_ISNULL && e->kind != NODE_IS) {
    const ExprNode* left = exprLeft(e);
    return left && compareExpr(left, exprLeft(w), cursor) == 0;
  }
  return false;
}

// One term has to imply the whole index condition by itself. An ON term of another outer join
// proves nothing here, because this table's rows can be returned without it having held.
bool partialIndexUsable(Builder* b, const PlanIndex* p) {
  TermList* list = b->terms;
  for (int i = 0; i < list->count; i++) {
    const ExprNode* e = list->terms[i].expr;
    if (isFullNode(e) && (e->flags & NF_FROM_JOIN) && e->rightJoinCursor != b->item->cursor) {
      continue;
    }
    if (termImplies(e, p->partialWhere, b->item->cursor)) return true;
  }
  return false;
}

// A cheap hint that checks neither column order nor direction. It looks for an ordering term on
// this table that the index contains or that is the row id, and gives up at the first term that is
// not a plain column.
bool mightHelpOrder(Builder* b, const PlanIndex* p) {
  if (p->unordered) return false;
  ExprNodeList* order = b->s->plan->orderBy;
  if (!order) return false;
  bool found = false;
  for (int i = 0; i < order->count; i++) {
    const ExprNode* e = skipWrappers(order->items[i].expr);
    if (!e || e->kind != NODE_COLUMN_REF || !isFullNode(e)) return false;
    if (e->cursor != b->item->cursor) continue;
    if (e->column < 0) found = true;
    for (int j = 0; j < p->keyColumnCount && !found; j++) {
      if (p->columns[j] == e->column) found = true;
    }
    if (found) return true;
  }
  return false;
}

// Offers one candidate for each equality term that could drive an automatic index. The index
// pointer stays null; buildAutomaticIndex creates the index, and may add further driving terms,
// once the plan has been chosen.
void addAutoIndexCandidates(Builder* b, LogCount rSize, LogCount rLogSize) {
  WhereState* s = b->s;
  FromItem* item = b->item;
  const TableDef* t = item->tableDef;
  TermList* list = b->terms;
  for (int i = 0; i < list->count && !b->failed; i++) {
    ConstraintTerm* term = &list->terms[i];
    if (term->leftCursor != item->cursor || !(term->op & CMPOP_EQ)) continue;
    if (term->leftColumn < 0) continue;
    if (term->prereqRight & b->self) continue;
    if (!termFitsAffinity(term, tableColumnAffinity(t, term->leftColumn))) continue;
    LoopCandidate* w = &b->tmpl;
    w->termCount = 0;
    if (!appendTerm(b, term)) return;
    w->eqCount = 1;
    w->skipCount = 0;
    w->index = nullptr;
    w->sortIndex = 0;
    // The cost of building is kept apart from the cost per run, so it can pay off over many outer
    // rows. For rSize 100 and an rLogSize of 30 it is 134, and 158 when the table is neither a
    // view nor ephemeral.
    w->setupCost = LogCount(rLogSize + rSize + 4);
    if (!tableIsView(t) && !tableIsEphemeral(t)) w->setupCost = LogCount(w->setupCost + 24);
    w->rowsOut = 43;
    w->runCost = logCountAdd(rLogSize, 43);
    w->flags = LF_AUTO_INDEX;
    w->prereq = s->extraMask | term->prereqRight;
    insertCandidate(b);
  }
}

// Keeps the terms array and its capacity for reuse, and does not touch rowsOut, which the caller
// sets. The index text is dropped without being freed, so it must have been handed on or released
// before.
void resetTemplate(Builder* b) {
  LoopCandidate* w = &b->tmpl;
  w->prereq = b->s->extraMask;
  w->maskSelf = b->self;
  w->fromIndex = uint8_t(b->fromIndex);
  w->sortIndex = 0;
  w->setupCost = 0;
  w->runCost = 0;
  w->eqCount = 0;
  w->skipCount = 0;
  w->termCount = 0;
  w->index = nullptr;
  w->flags = 0;
  w->vOwnsText = false;
  w->indexText = nullptr;
}

// Adds a full scan for each access path worth scanning, then the lookups on it through
// addIndexCandidates. Automatic indices come first and are left out while an OR disjunct is being
// planned, for a table without row ids, and when the query names or forbids an index.
void addBtreeCandidates(Builder* b) {
  WhereState* s = b->s;
  LoopPlan* plan = s->plan;
  FromItem* item = b->item;
  TableDef* t = item->tableDef;
  const LogCount rSize = tableRowEstimate(t);
  const LogCount rLogSize = logOfLog(rSize);
  const int tableWidth = tableRowWidth(t) > 0 ? tableRowWidth(t) : 1;

  if (!s->orCosts && !(plan->flags & WF_OR_SUBPLAN) &&
      (b->c->optionFlags & OPT_AUTO_INDEX) && !item->indexDef && !item->notIndexed &&
      !item->viaCoroutine && !item->isCorrelated && !item->isRecursive && tableHasRowid(t)) {
    resetTemplate(b);
    addAutoIndexCandidates(b, rSize, rLogSize);
  }

  // The probes in order: INDEXED BY alone; a table without row ids its
  // indices; otherwise the row id first, then the indices. A co-routine
  // and a recursive query's current row can only be read in order.
  if (item->viaCoroutine || item->isRecursive) {
    resetTemplate(b);
    b->tmpl.rowsOut = rSize;
    b->tmpl.flags = LF_ROWID;
    b->tmpl.runCost = LogCount(rSize + 16);
    insertCandidate(b);
    return;
  }
  // The probes are made in that order as the walk reaches them.
  const bool rowidFirst = !item->indexDef && tableHasRowid(t);
  const bool withIndices = !item->indexDef && (!item->notIndexed || !tableHasRowid(t));
  IndexDef* next = item->indexDef ? item->indexDef : withIndices ? firstIndexOf(t) : nullptr;
  for (int n = 0; !b->failed; n++) {
    PlanIndex* p;
    if (n == 0 && rowidFirst) {
      p = probeOfIndex(s, t, nullptr);
    } else if (next) {
      p = probeOfIndex(s, t, next);
      next = item->indexDef ? nullptr : nextIndexOf(next);
    } else {
      break;
    }
    if (!p) {
      b->failed = true;
      return;
    }
    if (p->partialWhere && !partialIndexUsable(b, p)) continue;
    resetTemplate(b);
    b->tmpl.rowsOut = rSize;
    b->tmpl.index = p;
    const bool mightHelp = mightHelpOrder(b, p);
    // Starts at 1 because a sortIndex of 0 means no help with the ordering. Skipped partial
    // indices still use up a number.
    const uint8_t number = uint8_t(n + 1);
    LoopCandidate* w = &b->tmpl;
    if (p->isRowid) {
      w->flags = LF_ROWID;
      w->sortIndex = mightHelp ? number : 0;
      w->runCost = LogCount(rSize + 16);
      adjustOutput(b, rSize);
      insertCandidate(b);
      // adjustOutput has lowered the count for the full scan, while the lookups must start from
      // the whole table.
      w->rowsOut = rSize;
      w->sortIndex = 0;
    } else {
      uint64_t m = 0;
      if (!p->covering) {
        // Bits left in m are columns the query reads but the index lacks. If columns 1 and 2 are
        // read and the index holds just column 1, m goes from 0b110 to 0b100 and the table is
        // needed. Bit 63 covers many columns at once and is not cleared.
        m = item->columnsUsed;
        for (int j = 0; j < p->columnCount; j++) {
          const int x = p->columns[j];
          if (x >= 0 && x < 63) m &= ~(uint64_t(1) << x);
        }
      }
      w->flags = LF_INDEX | (m == 0 ? LF_COVERING : 0);
      const bool coveringScan = m == 0 && !p->unordered && p->rowWidth < tableRowWidth(t) &&
                                !(plan->flags & WF_ONE_PASS) &&
                                globalConfig().coveringIndexScans &&
                                optimizationEnabled(b->c, OPTIMIZE_COVERING_SCAN);
      // Scanning a whole index is worth listing if it may deliver the ordering, if the table has
      // no row ids, or if the index is narrower than the table and answers all reads.
      if (mightHelp || !tableHasRowid(t) || coveringScan) {
        w->sortIndex = mightHelp ? number : 0;
        w->runCost = LogCount(rSize + 1 + (15 * p->rowWidth) / tableWidth);
        if (m != 0) w->runCost = logCountAdd(w->runCost, rSize + 16);
        adjustOutput(b, rSize);
        insertCandidate(b);
        w->rowsOut = rSize;
        w->sortIndex = 0;
      }
    }
    addIndexCandidates(b, p, 0);
    if (item->indexDef) break;
  }
}

// --- D3: virtual tables ---------------------------------------------------

// One call of xBestIndex with the usable constraints of this phase, its
// checks, and the candidate it describes. False when planning must stop
// (an error, reported, or memory).
bool virtualPhase(Builder* b, IndexInfo* info, ConstraintTerm** constraintTerms,
                  const bool* usable, VtabInstance* vtab) {
  CompileContext* ctx = b->ctx;
  Connection* c = b->c;
  LoopCandidate* w = &b->tmpl;
  const int n = info->constraintCount;
  for (int i = 0; i < n; i++) {
    info->constraints[i].usable = usable[i] ? 1 : 0;
    info->usage[i] = IndexInfo::ConstraintUsage{0, 0};
  }
  // Text from the previous phase is still here when its plan was discarded because of an IN term.
  if (info->needToFreeIndexText) dbFree(c, info->indexText);
  info->indexText = nullptr;
  info->needToFreeIndexText = 0;
  info->indexNumber = 0;
  info->orderByConsumed = 0;
  // The defaults are set again before each call, so a module that leaves a field alone does not
  // inherit the answer of the last phase.
  info->estimatedCost = 5e98;
  info->estimatedRows = 25;
  const int rc = vtab->module->xBestIndex(vtab, info);
  char* message = vtab->errorMessage;
  // The message is taken over from the table object here, used in the error report if there is
  // one, and freed on both paths.
  vtab->errorMessage = nullptr;
  const char* name = tableName(b->item->tableDef);
  if (rc != KORVEX_OK) {
    if (rc == KORVEX_NOMEM) {
      noteMemoryFailure(c);
    } else {
      compileError(ctx, "%s", message ? message : resultCodeText(rc));
    }
    dbFree(c, message);
    return false;
  }
  dbFree(c, message);
  // Every argument number names a usable constraint, once; the numbers
  // leave no gap (each register from the first to the last is passed).
  uint64_t seen[(kMaxVirtualConstraints + 63) / 64] = {};
  int highest = 0;
  for (int i = 0; i < n; i++) {
    const int a = info->usage[i].argvIndex;
    if (a <= 0) continue;
    if (!usable[i]) {
      compileError(ctx, "table %s: xBestIndex returned an invalid plan", name);
      return false;
    }
    if (a > n || (seen[(a - 1) / 64] >> ((a - 1) % 64)) & 1) {
      compileError(ctx, "%s.xBestIndex() malfunction", name);
      return false;
    }
    seen[(a - 1) / 64] |= uint64_t(1) << ((a - 1) % 64);
    if (a > highest) highest = a;
  }
  for (int a = 1; a <= highest; a++) {
    if (!((seen[(a - 1) / 64] >> ((a - 1) % 64)) & 1)) {
      compileError(ctx, "%s.xBestIndex() malfunction", name);
      return false;
    }
  }
  w->prereq = b->s->extraMask;
  // highest cannot exceed the number of constraints, for which addVirtualCandidates has already
  // made room in the array.
  w->termCount = uint16_t(highest);
  w->omitMask = 0;
  w->vIsOrdered = int8_t(info->orderByConsumed ? info->orderByCount : 0);
  for (int k = 0; k < highest; k++) w->terms[k] = nullptr;
  for (int i = 0; i < n; i++) {
    const int a = info->usage[i].argvIndex;
    if (a <= 0) continue;
    ConstraintTerm* t = constraintTerms[i];
    // Terms are stored by argument number, not by constraint: with numbers {2, 0, 1} the third
    // constraint's term comes first.
    w->terms[a - 1] = t;
    w->prereq |= t->prereqRight;
    // omitMask has 16 bits; later arguments simply stay checked by the loop.
    if (info->usage[i].omit && a <= 16) w->omitMask |= uint16_t(1) << (a - 1);
    if (t->op & CMPOP_IN) {
      // Without the omit flag every value of the IN list would find the
      // same rows again: this plan is no use.
      if (!info->usage[i].omit) return true;
      // The table is searched again for each IN value, so its own order does not hold across the
      // whole result.
      w->vIsOrdered = 0;
    }
  }
  w->prereq &= ~b->self;
  w->vIndexNumber = info->indexNumber;
  // The text passes from info to the template, and insertCandidate passes it on to the list if it
  // stores the plan. Whatever the template still owns after that is freed here.
  w->indexText = info->indexText;
  w->vOwnsText = info->needToFreeIndexText != 0;
  info->indexText = nullptr;
  info->needToFreeIndexText = 0;
  w->runCost = logCountFromDouble(info->estimatedCost);
  w->rowsOut = logCount(uint64_t(info->estimatedRows < 0 ? 0 : info->estimatedRows));
  insertCandidate(b);
  if (w->vOwnsText) dbFree(c, w->indexText);
  w->vOwnsText = false;
  w->indexText = nullptr;
  return !b->failed;
}

void addVirtualCandidates(Builder* b) {
  Connection* c = b->c;
  FromItem* item = b->item;
  VtabLink* link = tableVtabLink(c, item->tableDef);
  VtabInstance* vtab = link ? link->instance : nullptr;
  if (!vtab || !vtab->module || !vtab->module->xBestIndex) {
    compileError(b->ctx, "no such module for table %s", tableName(item->tableDef));
    b->failed = true;
    return;
  }
  TermList* list = b->terms;
  int n = 0;
  for (int i = 0; i < list->count; i++) {
    const ConstraintTerm* t = &list->terms[i];
    // The fill loop below repeats this test, and the two must agree because this count sizes the
    // arrays.
    if (t->leftCursor == item->cursor && (t->op & ~(CMPOP_ISNULL | CMPOP_EQUIV) & CMPOP_SINGLE)) n++;
  }
  if (n > kMaxVirtualConstraints) n = kMaxVirtualConstraints;
  ExprNodeList* order = b->s->plan->orderBy;
  int orderCount = order ? order->count : 0;
  // The ordering is offered to the module in full or not at all: one term that is not a plain
  // column of this table withdraws it.
  for (int i = 0; i < orderCount; i++) {
    const ExprNode* e = order->items[i].expr;
    if (!e || e->kind != NODE_COLUMN_REF || !isFullNode(e) || e->cursor != item->cursor) {
      orderCount = 0;
      break;
    }
  }
  // One block: the record, its arrays, the terms behind the constraints
  // and the usable flags of a phase.
  const int64_t bytes = int64_t(sizeof(IndexInfo)) +
                        int64_t(sizeof(IndexInfo::Constraint)) * n +
                        int64_t(sizeof(IndexInfo::OrderBy)) * orderCount +
                        int64_t(sizeof(IndexInfo::ConstraintUsage)) * n +
                        int64_t(sizeof(ConstraintTerm*)) * n + n + 8;
  auto* info = static_cast<IndexInfo*>(dbAllocZero(c, bytes));
  if (!info) {
    compileError(b->ctx, "out of memory");
    b->failed = true;
    return;
  }
  auto* constraints = reinterpret_cast<IndexInfo::Constraint*>(info + 1);
  auto* orderBy = reinterpret_cast<IndexInfo::OrderBy*>(constraints + n);
  auto* usage = reinterpret_cast<IndexInfo::ConstraintUsage*>(orderBy + orderCount);
  // Rounded up to 8 because the arrays before it need not end on a pointer boundary; the spare 8
  // bytes in the size allow for that.
  auto* terms = reinterpret_cast<ConstraintTerm**>(
      (reinterpret_cast<uintptr_t>(usage + n) + 7) & ~uintptr_t(7));
  auto* usable = reinterpret_cast<bool*>(terms + n);
  info->constraintCount = n;
  info->constraints = constraints;
  info->orderByCount = orderCount;
  info->orderBy = orderBy;
  info->usage = usage;
  int k = 0;
  bool seenIn = false;
  bool seenVar = false;
  for (int i = 0; i < list->count && k < n; i++) {
    ConstraintTerm* t = &list->terms[i];
    if (t->leftCursor != item->cursor) continue;
    if (!(t->op & ~(CMPOP_ISNULL | CMPOP_EQUIV) & CMPOP_SINGLE)) continue;
    constraints[k].column = t->leftColumn;
    // IN is presented as an equality, since the loop supplies its values one at a time.
    constraints[k].op = uint8_t((t->op & CMPOP_IN) ? INDEX_CONSTRAINT_EQ : (t->op & 0xfe));
    constraints[k].termOffset = i;
    terms[k] = t;
    if (t->op & CMPOP_IN) seenIn = true;
    if (t->prereqRight) seenVar = true;
    k++;
  }
  for (int i = 0; i < orderCount; i++) {
    orderBy[i].column = order->items[i].expr->column;
    orderBy[i].descending = order->items[i].sortOrder;
  }
  LoopCandidate* w = &b->tmpl;
  resetTemplate(b);
  w->flags = LF_VIRTUAL;
  w->rowsOut = 0;
  if (!candidateGrowTerms(c, w, n)) {
    b->failed = true;
  }
  // Phase 0: constants without IN; 1: constants with IN; 2: all but IN;
  // 3: all.
  for (int phase = 0; phase < 4 && !b->failed; phase++) {
    if (phase == 1 && !seenIn) continue;
    if (phase == 2 && !seenVar) continue;
    if (phase == 3 && (!seenVar || !seenIn)) continue;
    for (int i = 0; i < n; i++) {
      const bool in = (terms[i]->op & CMPOP_IN) != 0;
      const bool constant = terms[i]->prereqRight == 0;
      usable[i] = phase == 0 ? constant && !in : phase == 1 ? constant : phase == 2 ? !in : true;
    }
    if (!virtualPhase(b, info, terms, usable, vtab)) b->failed = true;
  }
  if (info->needToFreeIndexText) dbFree(c, info->indexText);
  dbFree(c, info);
}

void addOrCandidates(Builder* b);

// Plans the item for one OR disjunct (terms in list), collecting costs.
bool planDisjunct(Builder* b, TermList* list, OrCostSet* set) {
  // Plans the same item with the disjunct's terms in place of the full list. While orCosts is set,
  // insertCandidate collects costs in set and adds nothing to the plan's list. Both fields are
  // restored on failure too, and saving them allows an OR inside an OR.
  WhereState* s = b->s;
  TermList* savedTerms = b->terms;
  OrCostSet* savedCosts = s->orCosts;
  b->terms = list;
  s->orCosts = set;
  if (tableIsVirtual(b->item->tableDef)) {
    addVirtualCandidates(b);
  } else {
    addBtreeCandidates(b);
  }
  if (!b->failed) addOrCandidates(b);
  b->terms = savedTerms;
  s->orCosts = savedCosts;
  return !b->failed;
}

// Costs a union of lookups for each OR term that could use this item. Each disjunct gets its own
// cost set, the sets are combined pair by pair, and each surviving entry becomes one candidate
// carrying the OR term itself.
void addOrCandidates(Builder* b) {
  TermList* list = b->terms;
  for (int i = 0; i < list->count && !b->failed; i++) {
    ConstraintTerm* term = &list->terms[i];
    if (term->op != CMPOP_OR || !(term->flags & TERMF_OR_INFO)) continue;
    if (!(term->orInfo->indexable & b->self)) continue;
    TermList* ors = &term->orInfo->list;
    OrCostSet sum{};
    bool first = true;
    for (int j = 0; j < ors->count; j++) {
      ConstraintTerm* d = &ors->terms[j];
      OrCostSet set{};
      if (d->flags & TERMF_AND_INFO) {
        if (!planDisjunct(b, &d->andInfo->list, &set)) return;
      } else if (d->leftCursor == b->item->cursor) {
        // A list of that one term, inside the disjunct's own list.
        TermList one;
        initTermList(&one, b->s, list);
        // Borrows the term from the disjunct list, so this temporary list must not be released as
        // if it owned its entries.
        one.terms = d;
        one.count = 1;
        one.capacity = 1;
        if (!planDisjunct(b, &one, &set)) return;
      } else {
        continue;
      }
      // If one disjunct has no lookup, the table would have to be scanned anyway, so the whole
      // union is given up.
      if (set.count == 0) {
        sum.count = 0;
        break;
      }
      if (first) {
        sum = set;
        first = false;
      } else {
        OrCostSet combined{};
        for (int x = 0; x < sum.count; x++) {
          for (int y = 0; y < set.count; y++) {
            // Both lookups run, so their prerequisites are united and their costs added. Three
            // entries on each side make nine pairs, of which orCostInsert keeps at most three.
            orCostInsert(&combined, sum.entries[x].prereq | set.entries[y].prereq,
                         logCountAdd(sum.entries[x].run, set.entries[y].run),
                         logCountAdd(sum.entries[x].rows, set.entries[y].rows));
          }
        }
        sum = combined;
      }
    }
    for (int k = 0; k < sum.count && !b->failed; k++) {
      resetTemplate(b);
      LoopCandidate* w = &b->tmpl;
      if (!appendTerm(b, term)) return;
      w->flags = LF_OR_UNION;
      w->runCost = LogCount(sum.entries[k].run + 1);
      w->rowsOut = sum.entries[k].rows;
      w->prereq = sum.entries[k].prereq;
      insertCandidate(b);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Probes.

PlanIndex* probeOfIndex(WhereState* s, const TableDef* t, IndexDef* def) {
  Connection* c = s->plan->compileContext->connection;
  if (s->probeCount >= s->probeCapacity) {
    const int capacity = s->probeCapacity ? s->probeCapacity * 2 : 8;
    // The array holds pointers, so growing it does not move the PlanIndex records that candidates
    // already refer to. Its capacity goes 8, 16, 32 and so on.
    auto* grown = static_cast<PlanIndex**>(dbAlloc(c, int64_t(capacity) * 8));
    if (!grown) return nullptr;
    if (s->probeCount) std::memcpy(grown, s->probeList, sizeof(PlanIndex*) * s->probeCount);
    dbFree(c, s->probeList);
    s->probeList = grown;
    s->probeCapacity = capacity;
  }
  auto* p = static_cast<PlanIndex*>(dbAllocZero(c, sizeof(PlanIndex)));
  if (!p) return nullptr;
  // Listed before it is filled in, so freeWhereState releases it whatever happens next.
  s->probeList[s->probeCount++] = p;
  p->table = t;
  p->def = def;
  if (def) {
    readIndexFacts(def, p);
  } else {
    // The row id as a one-column unique index over the table itself.
    p->isRowid = true;
    p->name = "";
    p->rowidColumn[0] = -1;
    p->rowidEstimates[0] = tableRowEstimate(t);
    // A row id lookup takes rowsOut down by the full table estimate to 0, which in log form is one
    // row.
    p->rowidEstimates[1] = 0;
    p->rowidCollation[0] = "BINARY";
    // These pointers lead back into the record itself, so copying a PlanIndex by value would leave
    // the copy tied to the original.
    p->columns = p->rowidColumn;
    p->rowEstimates = p->rowidEstimates;
    p->sortOrders = p->rowidOrder;
    p->collations = p->rowidCollation;
    p->rowWidth = tableRowWidth(t);
    p->keyColumnCount = 1;
    p->columnCount = 1;
    p->onError = 5;  // REPLACE
  }
  return p;
}

// Goes through the FROM items in written order with one shared template, adding the direct
// accesses of each item and then its OR unions. False means an error or exhausted memory, after
// which the caller discards the whole plan.
bool buildCandidates(WhereState* s) {
  LoopPlan* plan = s->plan;
  Builder b{};
  b.s = s;
  b.ctx = plan->compileContext;
  b.c = b.ctx->connection;
  b.terms = &s->terms;
  b.tmpl.terms = b.tmpl.inlineTerms;
  b.tmpl.termCapacity = 3;
  FromList* from = plan->fromList;
  s->extraMask = 0;
  for (int i = 0; i < plan->levelCount && !b.failed; i++) {
    FromItem* item = &from->items[i];
    b.item = item;
    b.fromIndex = i;
    b.self = maskOf(&s->masks, item->cursor);
    const uint8_t before = i > 0 ? from->items[i - 1].joinType : 0;
    if (((item->joinType | before) & (JOIN_LEFT | JOIN_CROSS)) && i > 0) {
      // Outer joins and CROSS JOIN keep the written order.
      s->extraMask = b.self - 1;
    }
    if (tableIsVirtual(item->tableDef)) {
      addVirtualCandidates(&b);
    } else {
      addBtreeCandidates(&b);
    }
    if (!b.failed) addOrCandidates(&b);
  }
  // Stored candidates have arrays of their own, so the template's can go.
  if (b.tmpl.terms != b.tmpl.inlineTerms) dbFree(b.c, b.tmpl.terms);
  if (b.tmpl.flags & LF_AUTO_INDEX) b.tmpl.index = nullptr;
  return !b.failed && !b.c->mallocFailed && b.ctx->errorCount == 0;
}

// ---------------------------------------------------------------------------
// F: the single-row shortcut.

bool tryOneRowPlan(WhereState* s) {
  // Looks for an equality on the row id, or on all key columns of a unique index, and then sets up
  // level 0 directly, skipping the candidate search and the path solver. False just means the
  // normal planning takes over.
  LoopPlan* plan = s->plan;
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  FromItem* item = &plan->fromList->items[0];
  TableDef* t = item->tableDef;
  if (plan->flags & WF_NEED_TABLE) return false;
  if (!t || tableIsVirtual(t) || item->indexDef || item->viaCoroutine) return false;
  LoopCandidate w{};
  w.terms = w.inlineTerms;
  w.termCapacity = 3;
  ConstraintTerm* term = tableHasRowid(t) ? findUsableTerm(&s->terms, item->cursor, -1, 0,
                                                           CMPOP_EQ, nullptr)
                                          : nullptr;
  if (term) {
    w.flags = LF_EQ | LF_ROWID | LF_ONE_ROW;
    w.terms[0] = term;
    w.termCount = 1;
    w.eqCount = 1;
    w.runCost = 33;
  } else if (!item->notIndexed || !tableHasRowid(t)) {
    for (IndexDef* x = firstIndexOf(t); x; x = nextIndexOf(x)) {
      IndexFacts f;
      readIndexFacts(x, &f);
      // The local candidate has room for three inline terms and is not grown, hence the limit of
      // three key columns. A partial index is passed over because its condition is not checked
      // here.
      if (!f.onError || f.partialWhere || f.keyColumnCount > 3) continue;
      PlanIndex* p = probeOfIndex(s, t, x);
      if (!p) return false;
      int j = 0;
      for (; j < f.keyColumnCount; j++) {
        ConstraintTerm* k = findUsableTerm(&s->terms, item->cursor, f.columns[j], 0, CMPOP_EQ, p);
        if (!k) break;
        w.terms[j] = k;
      }
      // Terms left by an incomplete match do no harm: termCount is still unset, and the next index
      // overwrites the slots from the start.
      if (j < f.keyColumnCount) continue;
      w.flags = LF_EQ | LF_ONE_ROW | LF_INDEX;
      bool covering = f.covering;
      if (!covering) {
        uint64_t m = item->columnsUsed;
        for (int k = 0; k < f.columnCount; k++) {
          if (f.columns[k] >= 0 && f.columns[k] < 63) m &= ~(uint64_t(1) << f.columns[k]);
        }
        covering = m == 0;
      }
      if (covering) w.flags |= LF_COVERING;
      w.termCount = uint16_t(f.keyColumnCount);
      w.eqCount = uint16_t(f.keyColumnCount);
      w.index = p;
      w.runCost = 39;
      break;
    }
  }
  if (!w.flags) return false;
  if (!w.index && (w.flags & LF_ROWID)) w.index = nullptr;
  auto* stored = static_cast<LoopCandidate*>(dbAlloc(c, sizeof(LoopCandidate)));
  if (!stored) return false;
  *stored = w;
  // The copied pointer refers to the local record's array, which ends with this function, so it is
  // turned to the stored record's own.
  stored->terms = stored->inlineTerms;
  stored->rowsOut = 0;
  stored->maskSelf = maskOf(&s->masks, item->cursor);
  stored->fromIndex = 0;
  // Being in the candidate list, the record is released by freeWhereState like the others.
  stored->next = s->candidates;
  s->candidates = stored;
  LoopLevel* level = &plan->levels[0];
  level->loop = stored;
  level->fromIndex = 0;
  level->tableCursor = item->cursor;
  plan->nRowOut = 0;
  // A single row is in any order, so all ordering terms count as delivered.
  if (plan->orderBy) plan->nOBSat = uint8_t(plan->orderBy->count);
  if (plan->flags & WF_WANT_DISTINCT) plan->distinctKind = 1;  // DISTINCT_UNIQUE
  return true;
}

}  // namespace korvex
