// The term scan: the terms that constrain one column of one table, found
// in a term list and its outer lists, following column = column
// equalities to the columns they make equal (at most 11), filtered by the
// operators asked for and, for an index, by the comparison's affinity and
// collation; and findUsableTerm, which prefers a constant equality.
#include "base/ctype.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/where_internal.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "vm/value.h"

namespace korvex {

namespace {

ExprNode* skipCollate(ExprNode* e) {
  while (e && e->kind == NODE_COLLATE) e = exprLeft(e);
  return e;
}

bool isColumn(const ExprNode* e) {
  return e && e->kind == NODE_COLUMN_REF && isFullNode(e);
}

}  // namespace

// Works out the affinity the term's comparison would apply and tells whether an index holding the
// column with columnAffinity can serve it. An IN over a subquery combines the left side with the
// first result column; an IN over a list uses the left side alone, or BLOB when that has no
// affinity.
bool termFitsAffinity(const ConstraintTerm* term, char columnAffinity) {
  const ExprNode* e = term->expr;
  char aff = exprAffinity(exprLeft(e));
  if (e->kind == NODE_IN) {
    if (const SelectTree* sub = exprSelect(e)) {
      if (sub->resultList && sub->resultList->count > 0) {
        aff = compareAffinity(sub->resultList->items[0].expr, aff);
      }
    } else if (!aff) {
      aff = AFFINITY_BLOB;
    }
  } else {
    aff = compareAffinity(exprRight(e), aff);
  }
  if (aff == 0 || aff == AFFINITY_BLOB) return true;
  if (aff == AFFINITY_TEXT) return columnAffinity == AFFINITY_TEXT;
  return columnAffinity >= AFFINITY_NUMERIC;
}

void startTermScan(TermScan* scan, TermList* list, int cursor, int column, uint16_t ops,
                   const PlanIndex* index) {
  scan->state = list->state;
  scan->original = list;
  scan->list = list;
  scan->index = index;
  scan->ops = ops;
  scan->checked = false;
  scan->affinity = 0;
  scan->collation = nullptr;
  // A negative column skips this block, so its terms come back without the affinity and collation
  // tests.
  if (index && column >= 0) {
    scan->affinity = tableColumnAffinity(index->table, column);
    int j = 0;
    while (j < index->columnCount && index->columns[j] != column) j++;
    if (j >= index->columnCount) {
      scan->pairCount = 0;
      return;
    }
    scan->collation = index->collations[j];
    scan->checked = true;
  }
  scan->pairCount = 1;
  scan->pair = 0;
  scan->position = 0;
  scan->cursors[0] = cursor;
  scan->columns[0] = column;
}

// Resumes where the last call stopped, since position, list and pair live in scan. For one
// (cursor, column) pair it goes through the starting list and then its outer lists, and then
// begins again for the next pair that an equality added.
ConstraintTerm* nextTermScan(TermScan* scan) {
  CompileContext* ctx = scan->state->plan->compileContext;
  while (scan->pair < scan->pairCount) {
    const int cursor = scan->cursors[scan->pair];
    const int column = scan->columns[scan->pair];
    while (scan->list) {
      TermList* list = scan->list;
      while (scan->position < list->count) {
        ConstraintTerm* t = &list->terms[scan->position++];
        if (t->leftCursor != cursor || t->leftColumn != column) continue;
        // ON-clause terms count for the starting column but not for columns reached through an
        // equality.
        if (scan->pair > 0 && isFullNode(t->expr) && (t->expr->flags & NF_FROM_JOIN)) continue;
        // New pairs are collected ahead of the operator test, so an equality the caller did not
        // ask for still widens the search. With a = b AND b = 5, a scan for a adds b as the second
        // pair and then returns b = 5.
        if ((t->op & CMPOP_EQUIV) && scan->pairCount < 11) {
          ExprNode* r = skipCollate(exprRight(t->expr));
          if (isColumn(r)) {
            bool present = false;
            for (int i = 0; i < scan->pairCount; i++) {
              if (scan->cursors[i] == r->cursor && scan->columns[i] == r->column) present = true;
            }
            if (!present) {
              scan->cursors[scan->pairCount] = r->cursor;
              scan->columns[scan->pairCount] = r->column;
              scan->pairCount++;
            }
          }
        }
        if (!(t->op & scan->ops)) continue;
        if (scan->checked && !(t->op & CMPOP_ISNULL)) {
          if (!termFitsAffinity(t, scan->affinity)) continue;
          CollationDef* coll = comparisonCollation(ctx, exprLeft(t->expr), exprRight(t->expr));
          Connection* c = ctx->connection;
          if (!coll) coll = findCollation(c, c->encoding, nullptr, false);
          const char* want = scan->collation ? scan->collation : "BINARY";
          if (!coll || !coll->name || compareNoCase(coll->name, want) != 0) continue;
        }
        // Through an equality the scan can arrive at a term whose right side is the starting
        // column: from a = b it reaches b = a, which would have a constrained by itself.
        if ((t->op & CMPOP_EQ)) {
          ExprNode* r = skipCollate(exprRight(t->expr));
          if (isColumn(r) && r->cursor == scan->cursors[0] && r->column == scan->columns[0]) {
            continue;
          }
        }
        return t;
      }
      scan->list = list->outer;
      scan->position = 0;
    }
    scan->pair++;
    scan->list = scan->original;
    scan->position = 0;
  }
  return nullptr;
}

// The first equality without prerequisites wins at once; failing that, the first term whose right
// side needs no table in notReady. Null means that no term qualified.
ConstraintTerm* findUsableTerm(TermList* list, int cursor, int column, TableMask notReady,
                               uint16_t ops, const PlanIndex* index) {
  TermScan scan;
  startTermScan(&scan, list, cursor, column, ops, index);
  ConstraintTerm* fallback = nullptr;
  while (ConstraintTerm* t = nextTermScan(&scan)) {
    if (t->prereqRight & notReady) continue;
    if (t->prereqRight == 0 && (t->op & CMPOP_EQ)) return t;
    if (!fallback) fallback = t;
  }
  return fallback;
}

}  // namespace korvex
