// Automatic indices: an index the statement builds for itself, once per
// run, over the columns equality terms constrain (plus those the query
// reads, so that it covers), when searching it repeatedly is cheaper than
// scanning the table for every outer row.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/tree_builders.h"
#include "compiler/where_internal.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "vm/key.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

// Builds in two halves: the compile-time half picks the equality terms that drive the key, lays
// out the PlanIndex and rewrites the chosen candidate as a covering index search; the run-time
// half emits a scan of the table that fills the index cursor. The emitted code sits inside a
// once-block, so each way out of this function must land that jump with jumpHere. A run goes
// through the fill a single time, however often the enclosing loop restarts.
void buildAutomaticIndex(LoopPlan* plan, LoopLevel* level, TableMask notReady) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  WhereState* s = plan->state;
  LoopCandidate* w = level->loop;
  FromItem* item = itemOf(plan, level);
  const TableDef* t = item->tableDef;
  const int cursor = item->cursor;
  const int once = codeOnce(ctx);

  // Rows that can never match a partial condition stay out of the index.
  ExprNode* partial = nullptr;
  TermList* list = &s->terms;
  // The contents are fixed on the first pass, so a filter is considered just when the candidate
  // depends on no outer table.
  if (w->prereq == 0) {
    for (int i = 0; i < list->count; i++) {
      ConstraintTerm* term = &list->terms[i];
      ExprNode* e = term->expr;
      if (term->flags & TERMF_DERIVED) continue;
      if (isFullNode(e) && (e->flags & NF_FROM_JOIN)) continue;
      if (!isConstantForCursor(e, cursor)) continue;
      // The condition is built from copies, since the term list keeps its own trees. The combined
      // tree is freed on each exit below.
      partial = makeAnd(c, partial, copyExpr(c, e, false));
    }
  }

  // The key: one column per driving term.
  const TableMask self = maskOf(&s->masks, cursor);
  uint64_t keyMask = 0;
  int keyCount = 0;
  ConstraintTerm* drivers[64];
  bool logged = false;
  for (int i = 0; i < list->count && keyCount < 63; i++) {
    ConstraintTerm* term = &list->terms[i];
    if (term->leftCursor != cursor || !(term->op & CMPOP_EQ) || term->leftColumn < 0) continue;
    // The value compared with must come from tables already positioned outside this level. A right
    // side that reads this same table cannot serve as a search key, which the next test rules out.
    if (term->prereqRight & notReady & ~self) continue;
    if (term->prereqRight & self) continue;
    if (!termFitsAffinity(term, tableColumnAffinity(t, term->leftColumn))) continue;
    // The mask has 64 bits, so columns from 63 up share the last one. Of several equality terms on
    // columns 63, 70 and 80, just the first met becomes a key column; a second term on the same
    // low column is skipped the same way.
    const int bit = term->leftColumn >= 63 ? 63 : term->leftColumn;
    if (keyMask & (uint64_t(1) << bit)) continue;
    keyMask |= uint64_t(1) << bit;
    if (!logged) {
      logged = true;
      logMessage(KORVEX_WARNING_AUTOINDEX, "automatic index on %s(%s)", tableName(t),
                 tableColumnName(t, term->leftColumn));
    }
    drivers[keyCount++] = term;
  }
  const int columnCount = tableColumnCount(t);
  const uint64_t used = item->columnsUsed;
  int extraCount = 0;
  const int limit = columnCount < 63 ? columnCount : 63;
  for (int k = 0; k < limit; k++) {
    if ((used & (uint64_t(1) << k)) && !(keyMask & (uint64_t(1) << k))) extraCount++;
  }
  // Bit 63 of columnsUsed stands for all columns from 63 up, so when it is set each of them is
  // stored. With 66 columns that adds 63, 64 and 65.
  if (used & (uint64_t(1) << 63)) {
    for (int k = 63; k < columnCount; k++) extraCount++;
  }
  // The extra one is the row id that ends each record. Two key columns and three more that the
  // query reads give total = 6.
  const int total = keyCount + extraCount + 1;
  if (keyCount == 0 || !candidateGrowTerms(c, w, keyCount)) {
    freeExpr(c, partial);
    jumpHere(v, once);
    return;
  }
  // The record and its arrays share one block, which lets freeCandidate release the whole index
  // with a single dbFree.
  const int64_t bytes = int64_t(sizeof(PlanIndex)) + int64_t(total) * (2 + 2 + 1 + 8 + 1) + 8 +
                        int64_t(keyCount + 1) * 2;
  auto* index = static_cast<PlanIndex*>(dbAllocZero(c, bytes));
  if (!index) {
    freeExpr(c, partial);
    jumpHere(v, once);
    return;
  }
  auto* columns = reinterpret_cast<int16_t*>(index + 1);
  auto* estimates = columns + total;
  auto* collations = reinterpret_cast<const char**>(estimates + keyCount + 1 + 3);
  collations = reinterpret_cast<const char**>((reinterpret_cast<uintptr_t>(collations) + 7) & ~uintptr_t(7));
  auto* orders = reinterpret_cast<uint8_t*>(collations + total);
  auto* affinity = reinterpret_cast<char*>(orders + total);
  index->isAuto = true;
  index->table = t;
  index->name = "auto-index";
  index->columns = columns;
  index->rowEstimates = estimates;
  index->sortOrders = orders;
  index->collations = collations;
  index->keyColumnCount = uint16_t(keyCount);
  index->columnCount = uint16_t(total);
  index->rowWidth = tableRowWidth(t);
  index->affinity = affinity;
  // The candidate was costed with one driving term. Its list is refilled in key column order, so
  // terms[k] belongs to columns[k].
  w->termCount = 0;
  int n = 0;
  for (int k = 0; k < keyCount; k++) {
    ConstraintTerm* term = drivers[k];
    w->terms[w->termCount++] = term;
    columns[n] = int16_t(term->leftColumn);
    CollationDef* coll = comparisonCollation(ctx, exprLeft(term->expr), exprRight(term->expr));
    collations[n] = coll && coll->name ? coll->name : "BINARY";
    affinity[n] = tableColumnAffinity(t, term->leftColumn);
    n++;
  }
  for (int k = 0; k < columnCount; k++) {
    const bool wanted = k < 63 ? (used & (uint64_t(1) << k)) && !(keyMask & (uint64_t(1) << k))
                               : (used & (uint64_t(1) << 63)) != 0;
    if (!wanted) continue;
    columns[n] = int16_t(k);
    collations[n] = "BINARY";
    affinity[n] = tableColumnAffinity(t, k);
    n++;
  }
  columns[n] = -1;
  collations[n] = "BINARY";
  affinity[n] = AFFINITY_INTEGER;
  for (int k = 0; k <= keyCount; k++) estimates[k] = LogCount(k == 0 ? tableRowEstimate(t) : 10);
  w->index = index;
  w->eqCount = uint16_t(keyCount);
  // Replaces the flags rather than adding to them. The index holds each column the query reads
  // from this table, so it counts as covering.
  w->flags = LF_EQ | LF_COVERING | LF_INDEX | LF_AUTO_INDEX;

  // Fill it from the table.
  level->indexCursor = newCursor(ctx);
  const int open = emitOp(v, op::OpenAutoindex, level->indexCursor, total + 1);
  if (KeyDescription* key = planIndexKey(ctx, index)) setP4(v, open, key, P4Key);
  cachePush(ctx);
  const int rewind = emitOp(v, op::Rewind, cursor);
  const int top = currentAddress(v);
  const int next = newLabel(v);
  if (partial) {
    codeJumpIfFalse(ctx, partial, next, CMP_JUMP_IF_NULL);
    w->flags |= LF_PARTIAL_AUTO;
  }
  const int base = allocTempRange(ctx, total);
  for (int k = 0; k < total; k++) {
    const int r = codeColumn(ctx, t, columns[k], cursor, base + k, 0);
    // MakeRecord reads consecutive registers, so a value that codeColumn left elsewhere is copied
    // into its slot.
    if (r != base + k) emitOp(v, op::SCopy, r, base + k);
  }
  const int record = allocTemp(ctx);
  emitOp(v, op::MakeRecord, base, total, record);
  emitOp(v, op::IdxInsert, level->indexCursor, record);
  setP5(v, -1, 0x10);
  placeLabel(v, next);
  // This point is reached both with and without the columns loaded, because the partial condition
  // jumps here, so cached registers cannot be relied on.
  cacheClear(ctx);
  emitOp(v, op::Next, cursor, top);
  setP5(v, -1, STMT_STATUS_AUTOINDEX);
  // An empty table goes straight past the fill loop.
  jumpHere(v, rewind);
  releaseTemp(ctx, record);
  releaseTempRange(ctx, base, total);
  cachePop(ctx);
  // Later passes skip the whole fill, so nothing it cached may be assumed by the code that
  // follows.
  cacheClear(ctx);
  jumpHere(v, once);
  freeExpr(c, partial);
}

}  // namespace korvex
