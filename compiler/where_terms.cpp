// WHERE analysis: table masks, splitting a WHERE expression into terms,
// analysing each term (its column, operator and prerequisites; commuted
// copies, BETWEEN bounds, OR terms with their IN conversion and combined
// ranges, LIKE/GLOB prefix ranges, MATCH). The term scan is in
// where_term_scan.cpp.
#include <cstring>

#include "base/ctype.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/tree_builders.h"
#include "compiler/where_internal.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

// ---------------------------------------------------------------------------
// Masks.

TableMask maskOf(const CursorMaskSet* set, int cursor) {
  // A cursor's bit is its position in the set, so the third cursor gives 4. A cursor outside the
  // set gives 0 and therefore adds no dependency to the masks built from it.
  for (int i = 0; i < set->count; i++) {
    if (set->cursors[i] == cursor) return TableMask(1) << i;
  }
  return 0;
}

TableMask tablesUsedByList(const CursorMaskSet* set, ExprNodeList* list) {
  TableMask m = 0;
  if (!list) return 0;
  for (int i = 0; i < list->count; i++) m |= tablesUsedBy(set, list->items[i].expr);
  return m;
}

// Collects the tables that a subquery refers to, through the whole chain of compound members
// linked by prior and through nested FROM subqueries. Cursors the subquery opens itself drop out
// when they are not in the set, which leaves its references to the tables being planned.
TableMask tablesUsedBySelect(const CursorMaskSet* set, SelectTree* s) {
  TableMask m = 0;
  for (; s; s = s->prior) {
    m |= tablesUsedByList(set, s->resultList);
    m |= tablesUsedByList(set, s->groupBy);
    m |= tablesUsedByList(set, s->orderBy);
    m |= tablesUsedBy(set, s->where);
    m |= tablesUsedBy(set, s->having);
    m |= tablesUsedBy(set, s->limit);
    m |= tablesUsedBy(set, s->offset);
    if (FromList* from = s->from) {
      for (int i = 0; i < from->count; i++) {
        m |= tablesUsedBy(set, from->items[i].on);
        m |= tablesUsedBySelect(set, from->items[i].subquery);
      }
    }
  }
  return m;
}

TableMask tablesUsedBy(const CursorMaskSet* set, ExprNode* e) {
  if (!e) return 0;
  TableMask m = 0;
  if ((e->kind == NODE_COLUMN_REF || e->kind == NODE_AGG_COLUMN_REF) && isFullNode(e)) {
    m = maskOf(set, e->cursor);
  }
  // A token-only node ends the walk here, before its child fields are read. For other nodes
  // NF_HOLDS_SELECT decides whether the select or the list field is followed.
  if (e->flags & NF_TOKEN_ONLY) return m;
  m |= tablesUsedBy(set, e->left);
  m |= tablesUsedBy(set, e->right);
  if (e->flags & NF_HOLDS_SELECT) {
    m |= tablesUsedBySelect(set, e->select);
  } else {
    m |= tablesUsedByList(set, e->list);
  }
  return m;
}

// ---------------------------------------------------------------------------
// Term lists.

namespace {

CompileContext* contextOf(const TermList* list) { return list->state->plan->compileContext; }

bool isColumn(const ExprNode* e) {
  return e && e->kind == NODE_COLUMN_REF && isFullNode(e);
}

// e without COLLATE wrappers.
ExprNode* skipCollate(ExprNode* e) {
  while (e && e->kind == NODE_COLLATE) e = exprLeft(e);
  return e;
}

// The shift needs the comparison kinds from NODE_EQ to NODE_GE to be consecutive and the CMPOP
// bits to follow the same order: the kind after NODE_EQ gives CMPOP_EQ << 1. Reordering either
// enumeration alone would break it.
uint16_t kindMask(int kind) {
  switch (kind) {
    case NODE_IN:
      return CMPOP_IN;
    case NODE_ISNULL:
      return CMPOP_ISNULL;
    default:
      return uint16_t(CMPOP_EQ << (kind - NODE_EQ));
  }
}

bool isComparisonKind(int kind) {
  return kind == NODE_IN || kind == NODE_ISNULL || (kind >= NODE_EQ && kind <= NODE_GE);
}

}  // namespace

// After this, terms points into the list object itself. A list must therefore stay at its address
// while it uses the inline array, and addTerm and freeTermList compare the two pointers to learn
// whether there is a heap array to free.
void initTermList(TermList* list, WhereState* state, TermList* outer) {
  list->state = state;
  list->outer = outer;
  list->op = NODE_AND;
  list->count = 0;
  list->capacity = kInlineTerms;
  list->terms = list->inlineTerms;
}

// Frees expressions for terms marked TERMF_OWNS_NODE; the others belong to the tree the list was
// split from. OR and AND terms carry nested lists, which are released by recursion before the info
// block that contains them.
void freeTermList(Connection* c, TermList* list) {
  for (int i = 0; i < list->count; i++) {
    ConstraintTerm* t = &list->terms[i];
    if (t->flags & TERMF_OWNS_NODE) freeExpr(c, t->expr);
    if (t->flags & TERMF_OR_INFO) {
      freeTermList(c, &t->orInfo->list);
      dbFree(c, t->orInfo);
    } else if (t->flags & TERMF_AND_INFO) {
      freeTermList(c, &t->andInfo->list);
      dbFree(c, t->andInfo);
    }
  }
  if (list->terms != list->inlineTerms) dbFree(c, list->terms);
  list->terms = list->inlineTerms;
  list->count = 0;
}

// Returns an index and not a pointer because growing moves the array: a ConstraintTerm pointer
// into this list must be fetched again after a call. With TERMF_OWNS_NODE the list takes over e
// even on failure, when e is freed and -1 is returned.
int addTerm(TermList* list, ExprNode* e, uint16_t flags) {
  Connection* c = list->state->plan->compileContext->connection;
  if (list->count >= list->capacity) {
    const int64_t want = int64_t(list->capacity) * 2 * int64_t(sizeof(ConstraintTerm));
    auto* grown = static_cast<ConstraintTerm*>(dbAlloc(c, want));
    if (!grown) {
      if (flags & TERMF_OWNS_NODE) freeExpr(c, e);
      return -1;
    }
    std::memcpy(static_cast<void*>(grown), list->terms, sizeof(ConstraintTerm) * list->count);
    if (list->terms != list->inlineTerms) dbFree(c, list->terms);
    list->terms = grown;
    // Capacity comes from the size the allocator really gave, so rounding up yields extra slots.
    list->capacity = int(dbAllocSize(c, grown) / int64_t(sizeof(ConstraintTerm)));
  }
  const int index = list->count++;
  ConstraintTerm* t = &list->terms[index];
  std::memset(static_cast<void*>(t), 0, sizeof(*t));
  t->truthProb = 1;
  // On a likelihood node the cursor field holds a number for the probability estimate, not a table
  // cursor.
  if (e && (e->flags & NF_LIKELIHOOD) && isFullNode(e)) {
    t->truthProb = LogCount(logCount(uint64_t(e->cursor)) - 270);
  }
  t->expr = skipWrappers(e);
  if (!t->expr) t->expr = e;
  t->flags = flags;
  t->parent = -1;
  t->leftCursor = -1;
  t->list = list;
  return index;
}

// Flattens nested uses of op from left to right: with NODE_AND, a AND (b AND c) becomes the three
// terms a, b, c, while an OR beneath stays one term. COLLATE is looked through to find the
// operator, but the term keeps e as given. The terms borrow their nodes, so the tree must outlive
// the list.
void splitTerms(TermList* list, ExprNode* e, uint8_t op) {
  list->op = op;
  ExprNode* inner = skipCollate(e);
  if (!inner) return;
  if (inner->kind == op && !(inner->flags & NF_TOKEN_ONLY)) {
    splitTerms(list, inner->left, op);
    splitTerms(list, inner->right, op);
    return;
  }
  addTerm(list, e, 0);
}

namespace {

void analyzeTerm(TermList* list, int index);

// Links by index, which stays valid when the array moves. The child takes the parent's
// probability, and the parent counts how many children stand for it.
void makeChild(TermList* list, int child, int parent) {
  list->terms[child].parent = parent;
  list->terms[child].truthProb = list->terms[parent].truthProb;
  list->terms[parent].children++;
}

// A derived term over e (owned); analysed. -1 when it could not be added.
int addDerived(TermList* list, ExprNode* e, uint16_t extraFlags) {
  // A null e, as newComparison returns on failure, passes through as -1, so callers can chain the
  // two without a test between them. Analysis may add further terms behind k, but k itself remains
  // valid.
  if (!e) return -1;
  const int k = addTerm(list, e, uint16_t(TERMF_OWNS_NODE | TERMF_DERIVED | extraFlags));
  if (k >= 0) analyzeTerm(list, k);
  return k;
}

// A new comparison node kind(left, right) that keeps the ON-clause marks of
// source; frees both operands when it cannot be made.
ExprNode* newComparison(CompileContext* ctx, int kind, ExprNode* left, ExprNode* right,
                        const ExprNode* source) {
  Connection* c = ctx->connection;
  if (!left || (!right && kind != NODE_ISNULL && kind != NODE_NOTNULL)) {
    freeExpr(c, left);
    freeExpr(c, right);
    return nullptr;
  }
  ExprNode* node = newNode(c, kind, nullptr, false);
  attachChildren(c, node, left, right);
  if (!node) return nullptr;
  // The join cursor goes along with the flag because analyzeTerm reads it to work out which tables
  // a derived ON-clause term has to wait for.
  if (isFullNode(source)) {
    node->flags |= source->flags & NF_FROM_JOIN;
    node->rightJoinCursor = source->rightJoinCursor;
  }
  return node;
}

// Both columns have one affinity and one collation and no explicit COLLATE
// applies: a value equal to one is then equal to the other under the
// comparison either makes, so the equality may stand in transitively.
bool equalityIsTransitive(CompileContext* ctx, const ExprNode* node, const ExprNode* left,
                          const ExprNode* right) {
  if ((exprLeft(node) && (exprLeft(node)->flags & NF_HAS_COLLATE)) ||
      (exprRight(node) && (exprRight(node)->flags & NF_HAS_COLLATE))) {
    return false;
  }
  const char a = exprAffinity(left);
  const char b = exprAffinity(right);
  // No affinity and BLOB count as equal here, as neither converts the value.
  if ((a ? a : AFFINITY_BLOB) != (b ? b : AFFINITY_BLOB)) return false;
  return exprCollation(ctx, left) == exprCollation(ctx, right);
}

// Swaps the operands of the comparison node so that the column that was on
// the right comes first, keeping the comparison's collation.
void commute(CompileContext* ctx, ExprNode* node) {
  Connection* c = ctx->connection;
  ExprNode* left = node->left;
  ExprNode* right = node->right;
  const bool leftCollate = left && (left->flags & NF_HAS_COLLATE);
  const bool rightCollate = right && (right->flags & NF_HAS_COLLATE);
  // The left operand's collation decides a comparison, and the old left side is about to become
  // the right one. If both sides have an explicit COLLATE, clearing the mark on the new left side
  // lets the old one keep deciding. If neither has, the old left side is wrapped in a COLLATE
  // naming its own collation, so that it outranks the new left column's default.
  if (leftCollate && rightCollate) {
    right->flags &= ~NF_HAS_COLLATE;
  } else if (!leftCollate && !rightCollate && left) {
    if (CollationDef* coll = exprCollation(ctx, left)) {
      const TokenSpan name{coll->name, uint32_t(std::strlen(coll->name))};
      // Out of memory leaves the side as it is (the statement fails).
      if (ExprNode* wrapped = newNode(c, NODE_COLLATE, &name, false)) {
        wrapped->flags |= NF_HAS_COLLATE | NF_SKIP;
        attachChildren(c, wrapped, left, nullptr);
        left = wrapped;
      }
    }
  }
  node->left = right;
  node->right = left;
  // Mirrors the inequality along with its operands: 5 < x becomes x > 5. Flipping bit 1 of the
  // offset from NODE_GT swaps offsets 0 and 2 and offsets 1 and 3; NODE_EQ lies below NODE_GT and
  // stays as it is.
  if (node->kind >= NODE_GT) node->kind = uint8_t(((node->kind - NODE_GT) ^ 2) + NODE_GT);
}

// B3: an OR term.
void analyzeOr(TermList* list, int index);
// B4: a LIKE or GLOB term with a constant prefix.
void analyzeLike(TermList* list, int index, TableMask prereqLeft);

// Fills in the term's column, operator bits and prerequisite masks, and appends derived terms that
// an index could use. Since appending can move the array, term is fetched again from index after
// each branch that may add one. A term that fits no pattern keeps op 0 and leftCursor -1, and so
// remains a plain filter.
void analyzeTerm(TermList* list, int index) {
  WhereState* s = list->state;
  CompileContext* ctx = contextOf(list);
  Connection* c = ctx->connection;
  if (c->mallocFailed) return;
  const CursorMaskSet* masks = &s->masks;
  ConstraintTerm* term = &list->terms[index];
  ExprNode* e = term->expr;
  const int kind = e->kind;
  const bool full = isFullNode(e);
  ExprNode* left = exprLeft(e);
  TableMask prereqLeft = tablesUsedBy(masks, left);
  if (kind == NODE_IN) {
    term->prereqRight = exprSelect(e) ? tablesUsedBySelect(masks, exprSelect(e))
                                      : tablesUsedByList(masks, exprList(e));
  } else if (kind == NODE_ISNULL) {
    term->prereqRight = 0;
  } else {
    term->prereqRight = tablesUsedBy(masks, exprRight(e));
  }
  TableMask prereqAll = tablesUsedBy(masks, e);
  TableMask extraRight = 0;
  if (full && (e->flags & NF_FROM_JOIN)) {
    const TableMask x = maskOf(masks, e->rightJoinCursor);
    prereqAll |= x;
    // The bits below the joined table's own: for the third table x is 4 and x - 1 is 3, so the
    // term waits for the first two tables. Without this, an ON-clause term could be applied to a
    // table ahead of the tables to its left in the join.
    extraRight = x - 1;
  }
  term->prereqAll = prereqAll;
  term->leftCursor = -1;
  term->op = 0;
  term->parent = term->parent;

  if (isComparisonKind(kind) && full) {
    ExprNode* l = skipCollate(left);
    ExprNode* r = kind == NODE_IN || kind == NODE_ISNULL ? nullptr : skipCollate(exprRight(e));
    // If both sides use the same table, neither can be computed before that table is read, so the
    // lookup operators are masked off. For t.a = t.b at most the EQUIV bit survives, which still
    // lets a term scan pass from a to b.
    const uint16_t opMask = (prereqLeft & term->prereqRight) ? CMPOP_EQUIV : CMPOP_ALL;
    const uint16_t mask = kindMask(kind);
    if (isColumn(l)) {
      term->leftCursor = l->cursor;
      term->leftColumn = l->column;
      term->op = uint16_t(mask & opMask);
    }
    if (isColumn(r)) {
      int target = index;
      uint16_t equiv = 0;
      // With a column on both sides, as in t1.a = t2.b, the term can drive a lookup in either
      // table. The original keeps t1.a and a commuted copy serves t2.b. With a column on the right
      // alone, as in 5 = x, the term's own expression is turned round in place.
      if (term->leftCursor >= 0) {
        ExprNode* copy = copyExpr(c, e, false);
        if (!copy) return;
        const bool transitive = kind == NODE_EQ && !(e->flags & NF_FROM_JOIN) &&
                                optimizationEnabled(c, OPTIMIZE_TRANSITIVE) &&
                                equalityIsTransitive(ctx, e, l, r);
        const int k = addTerm(list, copy, TERMF_OWNS_NODE | TERMF_DERIVED);
        if (k < 0) return;
        // addTerm may have moved the array, so the old pointer is dead from here.
        term = &list->terms[index];
        list->terms[k].parent = index;
        term->children = 1;
        term->flags |= TERMF_HAS_COPY;
        if (transitive) {
          term->op |= CMPOP_EQUIV;
          equiv = CMPOP_EQUIV;
        }
        target = k;
      }
      ConstraintTerm* t = &list->terms[target];
      commute(ctx, t->expr);
      ExprNode* now = skipCollate(exprLeft(t->expr));
      t->leftCursor = now ? now->cursor : r->cursor;
      t->leftColumn = now ? now->column : r->column;
      // After the swap the old left side is what must be known first, so its tables become the
      // prerequisites.
      t->prereqRight = prereqLeft | extraRight;
      t->prereqAll = prereqAll;
      t->op = uint16_t((kindMask(t->expr->kind) | equiv) & opMask);
      term = &list->terms[index];
    }
  } else if (kind == NODE_BETWEEN && list->op == NODE_AND && full) {
    // x BETWEEN 1 AND 9 adds the children x >= 1 and x <= 9, while the BETWEEN itself keeps op 0.
    // This is confined to AND lists: inside an OR list the two bounds would read as alternatives
    // and accept nearly everything.
    ExprNodeList* bounds = exprList(e);
    if (bounds && bounds->count == 2) {
      for (int i = 0; i < 2; i++) {
        ExprNode* node = newComparison(ctx, i == 0 ? NODE_GE : NODE_LE, copyExpr(c, left, false),
                                       copyExpr(c, bounds->items[i].expr, false), e);
        const int k = addDerived(list, node, 0);
        if (k < 0) return;
        makeChild(list, k, index);
      }
      term = &list->terms[index];
    }
  } else if (kind == NODE_OR && list->op == NODE_AND) {
    analyzeOr(list, index);
    term = &list->terms[index];
  }
  if (list->op == NODE_AND && kind == NODE_FUNCTION && full) {
    analyzeLike(list, index, prereqLeft);
    term = &list->terms[index];
  }
  if (kind == NODE_FUNCTION && full && e->token && compareNoCase(e->token, "match") == 0) {
    ExprNodeList* args = exprList(e);
    if (args && args->count == 2) {
      ExprNode* column = args->items[1].expr;
      ExprNode* value = args->items[0].expr;
      // The arguments arrive as match(value, column). The value must not depend on the column's
      // own table, because it has to be known before that table is searched.
      if (isColumn(column) && !(tablesUsedBy(masks, value) & maskOf(masks, column->cursor))) {
        ExprNode* node = newNode(c, NODE_MATCH, nullptr, false);
        attachChildren(c, node, nullptr, copyExpr(c, value, false));
        if (node) {
          const int k = addTerm(list, node, TERMF_OWNS_NODE | TERMF_DERIVED);
          if (k < 0) return;
          // NODE_MATCH is not a comparison kind and the new node has no left child, so analyzeTerm
          // could not find the column. The fields are set by hand instead.
          ConstraintTerm* t = &list->terms[k];
          t->prereqRight = tablesUsedBy(masks, value);
          t->leftCursor = column->cursor;
          t->leftColumn = column->column;
          t->op = CMPOP_MATCH;
          t->prereqAll = list->terms[index].prereqAll;
          makeChild(list, k, index);
          list->terms[index].flags |= TERMF_HAS_COPY;
        }
      }
    }
    term = &list->terms[index];
  }
  term->prereqRight |= extraRight;
}

// --- OR -------------------------------------------------------------------

// The terms a disjunct contributes to the pairwise range combination.
int disjunctTerms(ConstraintTerm* d, ConstraintTerm** out) {
  // The caller has checked that an AND group has at most 64 terms, the size of out. The pointers
  // stay good while ranges are combined, because new terms go to the enclosing list and not to
  // these.
  if (d->flags & TERMF_AND_INFO) {
    TermList* l = &d->andInfo->list;
    for (int i = 0; i < l->count; i++) out[i] = &l->terms[i];
    return l->count;
  }
  out[0] = d;
  return 1;
}

void combineRanges(TermList* list, int index, ConstraintTerm* a, ConstraintTerm* b) {
  constexpr uint16_t kRanges = CMPOP_EQ | CMPOP_GT | CMPOP_LE | CMPOP_LT | CMPOP_GE;
  if (!(a->op & kRanges) || !(b->op & kRanges)) return;
  // The union must lie wholly on one side. x < 5 OR x = 5 fits below, whereas x < 5 OR x > 5 fits
  // neither side and is dropped. Both sides of the two comparisons must also be identical
  // expressions.
  const uint16_t u = uint16_t((a->op | b->op) & kRanges);
  const uint16_t below = CMPOP_EQ | CMPOP_LT | CMPOP_LE;
  const uint16_t above = CMPOP_EQ | CMPOP_GT | CMPOP_GE;
  if ((u & below) != u && (u & above) != u) return;
  if (compareExpr(exprLeft(a->expr), exprLeft(b->expr), -1) != 0) return;
  if (compareExpr(exprRight(a->expr), exprRight(b->expr), -1) != 0) return;
  uint16_t combined = u;
  // u & (u - 1) is nonzero when two or more bits are set. LT with EQ then widens to LE, and GT
  // with EQ to GE; a single shared operator is kept as it is.
  if (u & (u - 1)) combined = (u & (CMPOP_LT | CMPOP_LE)) ? CMPOP_LE : CMPOP_GE;
  int kind = NODE_EQ;
  for (int k = NODE_EQ; k <= NODE_GE; k++) {
    if (kindMask(k) == combined) kind = k;
  }
  CompileContext* ctx = contextOf(list);
  ExprNode* copy = copyExpr(ctx->connection, a->expr, false);
  if (!copy) return;
  copy->kind = uint8_t(kind);
  // Added without makeChild, since the range is merely implied: (x < 5 AND p) OR (x = 5 AND q)
  // gives x <= 5, which does not replace testing the OR.
  addDerived(list, copy, 0);
}

void analyzeOr(TermList* list, int index) {
  WhereState* s = list->state;
  CompileContext* ctx = contextOf(list);
  Connection* c = ctx->connection;
  auto* info = static_cast<OrTermInfo*>(dbAllocZero(c, sizeof(OrTermInfo)));
  if (!info) return;
  ConstraintTerm* term = &list->terms[index];
  term->orInfo = info;
  term->flags |= TERMF_OR_INFO;
  term->leftCursor = -1;
  ExprNode* e = term->expr;
  TermList* ors = &info->list;
  // The enclosing list is the outer one, so a scan started inside a disjunct also sees the terms
  // ANDed with the whole OR.
  initTermList(ors, s, list);
  splitTerms(ors, e, NODE_OR);
  analyzeTerms(ors);
  if (c->mallocFailed) return;

  // Both masks start full and are narrowed by each disjunct. indexable ends as the tables for
  // which every disjunct offers a lookup, chngToIn as those for which every disjunct is an
  // equality. The loop stops once indexable is empty.
  TableMask indexable = kAllTables;
  TableMask chngToIn = kAllTables;
  for (int i = 0; i < ors->count && indexable; i++) {
    ConstraintTerm* d = &ors->terms[i];
    if (!(d->op & CMPOP_SINGLE)) {
      auto* andInfo = static_cast<AndTermInfo*>(dbAllocZero(c, sizeof(AndTermInfo)));
      if (!andInfo) return;
      d = &ors->terms[i];
      d->andInfo = andInfo;
      d->flags |= TERMF_AND_INFO;
      d->op = CMPOP_AND;
      TermList* ands = &andInfo->list;
      initTermList(ands, s, list);
      splitTerms(ands, d->expr, NODE_AND);
      analyzeTerms(ands);
      if (c->mallocFailed) return;
      // Within an AND group one usable conjunct is enough, so the masks are joined; across
      // disjuncts they are intersected. With a and b as the first two tables, (a.x = 1 AND b.y =
      // 2) OR a.x = 3 gives (1 | 2) & 1 = 1, so the OR can be served by lookups on a alone.
      TableMask b = 0;
      for (int j = 0; j < ands->count; j++) {
        const ConstraintTerm* t = &ands->terms[j];
        const int k = t->expr->kind;
        if (isComparisonKind(k) && t->leftCursor >= 0 && (t->op & CMPOP_SINGLE)) {
          b |= maskOf(&s->masks, t->leftCursor);
        }
      }
      indexable &= b;
      chngToIn = 0;
    } else if (d->flags & TERMF_HAS_COPY) {
      // Its commuted copy stands for it.
    } else {
      TableMask b = maskOf(&s->masks, d->leftCursor);
      if (d->flags & TERMF_DERIVED) {
        // A commuted copy speaks for its parent as well: a.x = b.y can look up either table, so
        // both bits count.
        b |= maskOf(&s->masks, ors->terms[d->parent].leftCursor);
      }
      indexable &= b;
      if (d->op & CMPOP_EQ) {
        chngToIn &= b;
      } else {
        chngToIn = 0;
      }
    }
  }
  info->indexable = indexable;
  term = &list->terms[index];
  term->op = indexable ? CMPOP_OR : 0;

  // x<5 OR x=5 adds x<=5, which an index can use as a range.
  if (indexable && ors->count == 2) {
    ConstraintTerm* a[64];
    ConstraintTerm* b[64];
    ConstraintTerm* d0 = &ors->terms[0];
    ConstraintTerm* d1 = &ors->terms[1];
    const bool small = (!(d0->flags & TERMF_AND_INFO) || d0->andInfo->list.count <= 64) &&
                       (!(d1->flags & TERMF_AND_INFO) || d1->andInfo->list.count <= 64);
    if (small) {
      const int na = disjunctTerms(d0, a);
      const int nb = disjunctTerms(d1, b);
      for (int i = 0; i < na; i++) {
        for (int j = 0; j < nb; j++) combineRanges(list, index, a[i], b[j]);
      }
    }
  }

  // Every disjunct an equality on one column: x IN (...).
  if (chngToIn) {
    int cursor = -1;
    int column = 0;
    bool ok = false;
    // The second attempt tries another table. For t2.b = t1.a OR t2.c = t1.a the first attempt
    // picks t2 and fails because b and c differ. The second skips t2, finds the commuted copies on
    // t1.a and succeeds.
    for (int attempt = 0; attempt < 2 && !ok; attempt++) {
      int start = -1;
      for (int i = 0; i < ors->count; i++) {
        ConstraintTerm* d = &ors->terms[i];
        d->flags &= ~TERMF_OR_OK;
        if (start < 0 && d->leftCursor != cursor && d->leftCursor >= 0 &&
            (maskOf(&s->masks, d->leftCursor) & chngToIn)) {
          start = i;
        }
      }
      if (start < 0) break;
      cursor = ors->terms[start].leftCursor;
      column = ors->terms[start].leftColumn;
      ok = true;
      for (int i = start; i < ors->count && ok; i++) {
        ConstraintTerm* d = &ors->terms[i];
        if (d->leftCursor != cursor) {
          d->flags &= ~TERMF_OR_OK;
        } else if (d->leftColumn != column) {
          ok = false;
        } else {
          const char affRight = exprAffinity(exprRight(d->expr));
          const char affLeft = exprAffinity(exprLeft(d->expr));
          // IN over a list compares under the left side's affinity alone, so a right side with a
          // different affinity could change the result of its equality.
          if (affRight && affRight != affLeft) {
            ok = false;
          } else {
            d->flags |= TERMF_OR_OK;
          }
        }
      }
    }
    if (ok) {
      ExprNodeList* values = nullptr;
      ExprNode* lastLeft = nullptr;
      for (int i = 0; i < ors->count; i++) {
        ConstraintTerm* d = &ors->terms[i];
        if (!(d->flags & TERMF_OR_OK)) continue;
        ExprNode* value = copyExpr(c, exprRight(d->expr), false);
        // For x = 1 OR x = 2 this gathers 1 and 2, and the left side of the last match supplies x
        // for x IN (1, 2).
        values = listAppend(ctx, values, value);
        lastLeft = exprLeft(d->expr);
      }
      ExprNode* in = nullptr;
      if (values && lastLeft && !c->mallocFailed) {
        in = newNode(c, NODE_IN, nullptr, false);
        if (in) {
          attachChildren(c, in, copyExpr(c, lastLeft, false), nullptr);
          in->list = values;
          // The IN node owns the list now; clearing values keeps the freeList below from freeing
          // it a second time.
          values = nullptr;
          setHeight(in);
          if (isFullNode(e)) {
            in->flags |= e->flags & NF_FROM_JOIN;
            in->rightJoinCursor = e->rightJoinCursor;
          }
        }
      }
      freeList(c, values);
      if (in) {
        const int k = addDerived(list, in, 0);
        if (k >= 0) makeChild(list, k, index);
      }
      // The OR term stops offering itself as CMPOP_OR, leaving lookups to the IN term derived from
      // it.
      list->terms[index].op = CMPOP_NOOP;
    }
  }
}

// --- LIKE ---------------------------------------------------------------

void analyzeLike(TermList* list, int index, TableMask) {
  // Turns a constant prefix into a range on the column: for the case-insensitive x LIKE 'abc%' it
  // adds x >= 'ABC' and x < 'abd' under NOCASE. The function takes the pattern as its first
  // argument and the column as its second.
  CompileContext* ctx = contextOf(list);
  Connection* c = ctx->connection;
  ExprNode* e = list->terms[index].expr;
  ExprNodeList* args = exprList(e);
  if (!args || args->count != 2 || !e->token) return;
  FunctionDef* def = findFunction(c, e->token, int(std::strlen(e->token)), 2, ENC_UTF8, false);
  if (!def || !(def->flags & FUNC_LIKE) || !def->userData) return;
  const bool noCase = !(def->flags & FUNC_CASE_SENSITIVE);
  // The first three bytes of a pattern function's data are its wildcard
  // characters: many, one and the set opener.
  const auto* wild = static_cast<const uint8_t*>(def->userData);
  ExprNode* column = args->items[1].expr;
  if (!isColumn(column) || !column->table) return;
  if (column->column < 0 || tableIsVirtual(column->table)) return;
  // Without TEXT affinity the column could store numbers, which match a pattern by their text but
  // sort outside a range of strings.
  if (tableColumnAffinity(column->table, column->column) != AFFINITY_TEXT) return;
  ExprNode* pattern = skipCollate(args->items[0].expr);
  if (!pattern) return;
  const char* text = nullptr;
  if (pattern->kind == NODE_STRING) {
    text = exprText(pattern);
  } else if (pattern->kind == NODE_PARAMETER && isFullNode(pattern)) {
    const int k = pattern->column;
    if (Program* v = ctx->program) {
      // Records that the plan depends on this parameter's value. Parameter 3 sets bit value 4;
      // those above 32 have no bit of their own and set the whole mask.
      v->parameterMask |= k > 32 ? 0xffffffffu : (uint32_t(1) << (k - 1));
    }
    // The value is known only while recompiling after it was bound.
    Statement* previous = ctx->reprepare;
    if (previous && previous->program && k >= 1 && k <= previous->program->parameterCount) {
      Value* bound = &previous->program->parameters[k - 1];
      if ((bound->flags & VAL_TEXT) && !bound->isNull()) text = bound->textValue(ENC_UTF8);
    }
  }
  if (!text) return;
  int n = 0;
  while (text[n] && uint8_t(text[n]) != wild[0] && uint8_t(text[n]) != wild[1] &&
         (wild[2] == 0 || uint8_t(text[n]) != wild[2])) {
    n++;
  }
  // An empty prefix bounds nothing, and a final byte of 0xff cannot be raised by one to form the
  // upper bound.
  if (n == 0 || uint8_t(text[n - 1]) == 0xff) return;
  // True when nothing but one trailing "many" wildcard follows the prefix, so the range says as
  // much as the pattern. 'abc%' qualifies; 'abc%d' and 'abc_' do not and still need the function
  // call on each row in the range.
  bool complete = uint8_t(text[n]) == wild[0] && text[n + 1] == 0;
  if (pattern->kind == NODE_PARAMETER && complete && exprText(pattern) &&
      std::strlen(exprText(pattern)) >= 2) {
    // The program keeps reading the parameter, so binding it again still
    // makes the plan stale.
    const int r = allocTemp(ctx);
    codeInto(ctx, pattern, r);
    if (Program* v = ctx->program) setP3(v, currentAddress(v) - 1, 0);
    releaseTemp(ctx, r);
  }
  char* low = dbStrNDup(c, text, n);
  char* high = dbStrNDup(c, text, n);
  if (!low || !high) {
    dbFree(c, low);
    dbFree(c, high);
    return;
  }
  if (noCase) {
    list->terms[index].flags |= TERMF_LIKE_NOCASE;
    for (int i = 0; i < n; i++) {
      low[i] = char(toUpper(uint8_t(low[i])));
      high[i] = char(foldCase(uint8_t(high[i])));
    }
  }
  uint8_t last = uint8_t(high[n - 1]);
  if (noCase) {
    // '@' plus one is 'A', which NOCASE compares as 'a'. The range then also admits the characters
    // between 'Z' and 'a', so it is wider than the pattern and cannot replace it.
    if (last == 0x40) complete = false;
    last = foldCase(last);
  }
  high[n - 1] = char(last + 1);
  const char* collation = noCase ? "NOCASE" : "BINARY";
  const TokenSpan collationName{collation, uint32_t(std::strlen(collation))};
  int bounds[2] = {-1, -1};
  for (int i = 0; i < 2; i++) {
    const char* value = i == 0 ? low : high;
    const TokenSpan token{value, uint32_t(n)};
    ExprNode* literal = newNode(c, NODE_STRING, &token, false);
    ExprNode* col = makeCollate(ctx, copyExpr(c, column, false), &collationName);
    if (col && isFullNode(e) && (e->flags & NF_FROM_JOIN)) col->flags |= NF_FROM_JOIN;
    ExprNode* node = newComparison(ctx, i == 0 ? NODE_GE : NODE_LT, col, literal, e);
    bounds[i] = addDerived(list, node, TERMF_LIKE_BOUND);
  }
  dbFree(c, low);
  dbFree(c, high);
  // As children the two bounds can stand for the LIKE. For an incomplete pattern they stay
  // unlinked and merely narrow the search.
  if (complete && bounds[0] >= 0 && bounds[1] >= 0) {
    makeChild(list, bounds[0], index);
    makeChild(list, bounds[1], index);
  }
}

}  // namespace

void analyzeTerms(TermList* list) {
  // Goes backwards from the starting count, so terms appended meanwhile are not visited here:
  // addDerived analyses its own, and commuted copies and MATCH terms are filled in where they are
  // made.
  for (int i = list->count - 1; i >= 0; i--) analyzeTerm(list, i);
}

}  // namespace korvex
