// Loop code: opening the cursors of a plan and the start of each loop (co-routine re-entry, row-id lookups and ranges,
// index seeks with start and end keys and skip-scans, IN iteration, full
// scans), followed by the tests of the terms its tables make ready and the
// LEFT JOIN match flag. Automatic indices are in where_autoindex.cpp, OR
// unions in where_or.cpp, the loop ends in where_end.cpp.
#include <cstring>

#include "base/ctype.h"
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
#include "vm/vtab_module.h"

namespace korvex {

KeyDescription* planIndexKey(CompileContext* ctx, PlanIndex* index) {
  if (index->def) return indexKeyOf(ctx, index->def);
  Connection* c = ctx->connection;
  KeyDescription* key = newKeyDescription(c, index->columnCount, 0);
  if (!key) return nullptr;
  key->encoding = c->encoding;
  for (int i = 0; i < index->columnCount; i++) {
    const char* name = index->collations[i];
    key->collations[i] =
        !name || compareNoCase(name, "BINARY") == 0 ? nullptr : getCollation(ctx, name);
    key->sortOrder[i] = index->sortOrders[i];
  }
  return key;
}

namespace {

// The position of table column `column` in the index, or -1.
int positionInIndex(const PlanIndex* index, int column) {
  for (int j = 0; j < index->columnCount; j++) {
    if (index->columns[j] == column) return j;
  }
  return -1;
}

// Whether index column k of item's loop is the column min() reads: only
// that loop may skip its leading NULLs; in a join, the other loops' NULLs
// are rows like any other.
bool indexColumnIsMinArgument(const LoopPlan* plan, const FromItem* item, const PlanIndex* index,
                              int k) {
  if (!plan->orderBy || plan->orderBy->count < 1) return false;
  const ExprNode* e = skipWrappers(plan->orderBy->items[0].expr);
  return e && e->kind == NODE_COLUMN_REF && isFullNode(e) && e->cursor == item->cursor &&
         e->column == index->columns[k];
}

}  // namespace

// ---------------------------------------------------------------------------
// A: cursors.

void openLoopCursors(LoopPlan* plan) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  WhereState* s = plan->state;
  for (int i = 0; i < plan->levelCount; i++) {
    LoopLevel* level = &plan->levels[i];
    LoopCandidate* w = level->loop;
    FromItem* item = itemOf(plan, level);
    TableDef* t = item->tableDef;
    const int database = tableDatabase(c, t);
    if (tableIsEphemeral(t) || tableIsView(t) || item->subquery) continue;
    if (w->flags & LF_VIRTUAL) {
      emitOp(v, op::VOpen, item->cursor);
      setP4(v, -1, tableVtabLink(c, t), P4Vtab);
      continue;
    }
    if (!(w->flags & LF_COVERING) && !(plan->flags & WF_NO_OPEN_CLOSE)) {
      const uint8_t opcode = plan->okOnePass ? op::OpenWrite : op::OpenRead;
      openTableCursor(ctx, item->cursor, t, opcode);
      if (plan->okOnePass) {
        plan->onePassCursors[0] = item->cursor;
      } else if (tableColumnCount(t) < 64 && tableHasRowid(t)) {
        // Only the columns up to the last one read need decoding.
        const uint64_t used = item->columnsUsed;
        int n = 0;
        while (n < 64 && (used >> n)) n++;
        if (Instruction* open = instructionAt(v, currentAddress(v) - 1)) {
          if (open->opcode == opcode && open->p1 == item->cursor) setP4Int32(v, -1, n);
        }
      }
    } else {
      noteDatabaseRead(ctx, database);
    }
    if ((w->flags & LF_INDEX) && w->index && !(w->flags & LF_AUTO_INDEX)) {
      PlanIndex* x = w->index;
      int cursor;
      uint8_t opcode = op::OpenRead;
      if (!tableHasRowid(t) && x->isPrimaryKey && (plan->flags & WF_FIRST_TABLE_ONLY)) {
        level->indexCursor = item->cursor;
        continue;
      }
      if (!tableHasRowid(t) && x->isPrimaryKey) {
        // The table's own tree is this index: read it through the table cursor.
        level->indexCursor = item->cursor;
        if (!(w->flags & LF_COVERING) || (plan->flags & WF_NO_OPEN_CLOSE)) continue;
        openTableCursor(ctx, item->cursor, t, plan->okOnePass ? op::OpenWrite : op::OpenRead);
        continue;
      }
      if (plan->okOnePass) {
        cursor = s->indexCursorBase;
        for (IndexDef* j = firstIndexOf(t); j && j != x->def; j = nextIndexOf(j)) cursor++;
        opcode = op::OpenWrite;
        plan->onePassCursors[1] = cursor;
      } else if (s->indexCursorBase && (plan->flags & WF_FIRST_TABLE_ONLY)) {
        cursor = s->indexCursorBase;
        if (plan->flags & WF_REOPEN_INDEX) opcode = op::ReopenIdx;
      } else {
        cursor = newCursor(ctx);
      }
      level->indexCursor = cursor;
      const int address = emitOp(v, opcode, cursor, int(x->root), database);
      if (KeyDescription* key = planIndexKey(ctx, x)) setP4(v, address, key, P4Key);
      if ((w->flags & LF_CONSTRAINT) && !(w->flags & (LF_RANGE | LF_SKIP_SCAN)) &&
          !(plan->flags & WF_ORDER_MIN)) {
        setP5(v, address, 2);
      }
    }
    noteDatabaseRead(ctx, database);
  }
}

// ---------------------------------------------------------------------------
// C: loop starts.

void markTermCoded(LoopLevel* level, ConstraintTerm* term) {
  int steps = 0;
  while (term && !(term->flags & TERMF_CODED) &&
         (level->matchRegister == 0 ||
          (isFullNode(term->expr) && (term->expr->flags & NF_FROM_JOIN))) &&
         (term->prereqAll & level->notReady) == 0) {
    if (steps && (term->flags & TERMF_LIKE_NOCASE)) {
      term->flags |= TERMF_LIKE_GUARDED;
    } else {
      term->flags |= TERMF_CODED;
    }
    if (term->parent < 0) break;
    term = &term->list->terms[term->parent];
    if (term->children > 0) term->children--;
    if (term->children != 0) break;
    steps++;
  }
}

namespace {

// The value constraining key column j: an equality's right side, NULL for
// IS NULL, or the current value of an IN iteration.
int codeEqualityValue(LoopPlan* plan, ConstraintTerm* term, LoopLevel* level, int j, bool rev,
                      int target) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  LoopCandidate* w = level->loop;
  ExprNode* x = term->expr;
  int reg = target;
  if (term->op & CMPOP_EQ) {
    reg = codeTarget(ctx, exprRight(x), target);
  } else if (term->op & CMPOP_ISNULL) {
    emitOp(v, op::Null, 0, target);
  } else {
    // Only loops over an index have column directions (row-id loops have
    // no index record).
    if (!(w->flags & LF_VIRTUAL) && w->index && j < w->index->columnCount &&
        w->index->sortOrders[j]) {
      rev = !rev;
    }
    const int kind = findInIndex(ctx, x, IN_LOOP, nullptr);
    if (kind == IN_INDEX_DESC) rev = !rev;
    const int set = x->cursor;
    emitOp(v, rev ? op::Last : op::Rewind, set, 0);
    w->flags |= LF_IN_LOOPS;
    if (level->inCount == 0) level->nextLabel = newLabel(v);
    auto* grown = static_cast<InLoop*>(
        dbReallocOrFree(c, level->inLoops, int64_t(sizeof(InLoop)) * (level->inCount + 1)));
    level->inLoops = grown;
    if (!grown) {
      level->inCount = 0;
    } else {
      InLoop* in = &grown[level->inCount++];
      in->cursor = set;
      in->top = kind == IN_ROWID ? emitOp(v, op::Rowid, set, target)
                                 : emitOp(v, op::Column, set, 0, target);
      in->endOp = rev ? op::PrevIfOpen : op::NextIfOpen;
      emitOp(v, op::IsNull, target, 0);
    }
  }
  markTermCoded(level, term);
  return reg;
}

// Leading and trailing BLOB entries change nothing and are left out.
void applyAffinity(CompileContext* ctx, int base, int n, char* affinity) {
  Program* v = ctx->program;
  if (!affinity) return;
  while (n > 0 && affinity[0] == AFFINITY_BLOB) {
    n--;
    base++;
    affinity++;
  }
  while (n > 1 && affinity[n - 1] == AFFINITY_BLOB) n--;
  if (n > 0) {
    const int address = emitOp(v, op::Affinity, base, n);
    setP4(v, address, affinity, n);
    cacheRemove(ctx, base, n);
  }
}

// The equality prefix of an index loop into consecutive registers; returns
// the first. *affinity receives an owned copy of the index's affinity
// string with the entries that need no conversion set to BLOB.
int codeEqualityPrefix(LoopPlan* plan, LoopLevel* level, bool rev, int extra, char** affinity) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  LoopCandidate* w = level->loop;
  PlanIndex* index = w->index;
  const int nEq = w->eqCount;
  const int nSkip = w->skipCount;
  const int count = nEq + extra;
  int base = newRegisters(ctx, count > 0 ? count : 1);
  const char* source = index->def ? indexAffinityOf(c, index->def) : index->affinity;
  char* aff = source ? dbStrDup(c, source) : nullptr;
  *affinity = aff;
  const int x = level->indexCursor;
  if (nSkip) {
    emitOp(v, rev ? op::Last : op::Rewind, x, 0);
    const int past = emitOp(v, op::Goto, 0, 0);
    level->skipSeekAddress = emitOp4Int(v, rev ? op::SeekLT : op::SeekGT, x, 0, base, nSkip);
    jumpHere(v, past);
    for (int j = 0; j < nSkip; j++) emitOp(v, op::Column, x, j, base + j);
  }
  for (int j = nSkip; j < nEq; j++) {
    ConstraintTerm* term = w->terms[j];
    // The key registers get affinities applied in place: a value that
    // lives elsewhere (a cached column, another expression's register) is
    // copied in rather than used where it is.
    const int r = codeEqualityValue(plan, term, level, j, rev, base + j);
    if (r != base + j) emitOp(v, op::SCopy, r, base + j);
    if (term->op & CMPOP_IN) {
      if (exprSelect(term->expr) && aff) aff[j] = AFFINITY_BLOB;
    } else if (!(term->op & CMPOP_ISNULL)) {
      ExprNode* right = exprRight(term->expr);
      if (canBeNull(right)) emitOp(v, op::IsNull, base + j, level->breakLabel);
      if (aff && (compareAffinity(right, aff[j]) == AFFINITY_BLOB ||
                  needsNoAffinityChange(right, aff[j]))) {
        aff[j] = AFFINITY_BLOB;
      }
    }
  }
  return base;
}

// A LIKE bound is loaded as text while the level's counter is 0 and as a
// blob while it is 1.
void fixLikeBound(Program* v, LoopLevel* level, const ConstraintTerm* term) {
  if (!(term->flags & TERMF_LIKE_BOUND) || !level->likeCounter) return;
  Instruction* in = instructionAt(v, currentAddress(v) - 1);
  if (in && (in->opcode == op::String8 || in->opcode == op::String)) {
    in->p3 = level->likeCounter;
    in->p5 = 1;
  }
}

void codeIndexLoop(LoopPlan* plan, int i, LoopLevel* level, bool rev, bool omitTable) {
  static const uint8_t kStartOp[] = {0, 0, op::Rewind, op::Last, op::SeekGT, op::SeekLT,
                                     op::SeekGE, op::SeekLE};
  static const uint8_t kEndOp[] = {op::IdxGE, op::IdxGT, op::IdxLE, op::IdxLT};
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  LoopCandidate* w = level->loop;
  PlanIndex* index = w->index;
  FromItem* item = itemOf(plan, level);
  const TableDef* t = item->tableDef;
  const int nEq = w->eqCount;
  const int x = level->indexCursor;
  int j = nEq;
  ConstraintTerm* start = nullptr;
  ConstraintTerm* end = nullptr;
  int extra = 0;
  bool seekPastNull = false;
  bool stopAtNull = false;
  if ((plan->flags & WF_ORDER_MIN) && plan->nOBSat > 0 && nEq < index->keyColumnCount &&
      indexColumnIsMinArgument(plan, item, index, nEq)) {
    seekPastNull = true;
    extra = 1;
  }
  if (w->flags & LF_LOWER) {
    start = w->terms[j++];
    extra = 1;
  }
  if (w->flags & LF_UPPER) {
    end = w->terms[j++];
    extra = 1;
    if (end->flags & TERMF_LIKE_BOUND) {
      level->likeCounter = newRegister(ctx);
      emitOp(v, op::Integer, (rev ? 1 : 0) ^ (index->sortOrders[nEq] ? 1 : 0), level->likeCounter);
      level->likeAddress = currentAddress(v);
    }
    if (!start && nEq < index->columnCount) {
      const int column = index->columns[nEq];
      if (column >= 0 && !tableColumnNotNull(t, column)) seekPastNull = true;
    }
  }
  char* aff = nullptr;
  const int base = codeEqualityPrefix(plan, level, rev, extra, &aff);
  const char endAff = aff && nEq < int(std::strlen(aff)) ? aff[nEq] : AFFINITY_BLOB;
  // The bounds trade places when the scan runs against column nEq's order:
  // also for the primary-key columns a WITHOUT ROWID table's index appends
  // (each in its own order), and past the last column (the row id, always
  // ascending).
  if ((nEq < index->columnCount && rev == (index->sortOrders[nEq] == 0)) ||
      (rev && nEq >= index->columnCount)) {
    ConstraintTerm* swap = start;
    start = end;
    end = swap;
    stopAtNull = seekPastNull;
    seekPastNull = false;
  }
  bool startEq = !start || (start->op & (CMPOP_LE | CMPOP_GE));
  bool endEq = !end || (end->op & (CMPOP_LE | CMPOP_GE));
  bool startCons = start || nEq > 0;
  int count = nEq;
  if (start) {
    ExprNode* right = exprRight(start->expr);
    codeInto(ctx, right, base + nEq);
    fixLikeBound(v, level, start);
    if (canBeNull(right)) emitOp(v, op::IsNull, base + nEq, level->nextLabel);
    if (aff && (compareAffinity(right, aff[nEq]) == AFFINITY_BLOB ||
                needsNoAffinityChange(right, aff[nEq]))) {
      aff[nEq] = AFFINITY_BLOB;
    }
    count++;
  } else if (seekPastNull) {
    emitOp(v, op::Null, 0, base + nEq);
    count++;
    startEq = false;
    startCons = true;
  }
  // The NULL that seeks past the leading NULLs takes no affinity; a start
  // bound does, also under min().
  applyAffinity(ctx, base, count - (seekPastNull && !start ? 1 : 0), aff);
  const uint8_t startOp = kStartOp[(startCons ? 4 : 0) + (startEq ? 2 : 0) + (rev ? 1 : 0)];
  if (startCons) {
    emitOp4Int(v, startOp, x, level->nextLabel, base, count);
  } else {
    emitOp(v, startOp, x, level->nextLabel);
  }
  count = nEq;
  if (end) {
    ExprNode* right = exprRight(end->expr);
    cacheRemove(ctx, base + nEq, 1);
    codeInto(ctx, right, base + nEq);
    fixLikeBound(v, level, end);
    if (canBeNull(right)) emitOp(v, op::IsNull, base + nEq, level->nextLabel);
    if (compareAffinity(right, endAff) != AFFINITY_BLOB && !needsNoAffinityChange(right, endAff)) {
      const char one[2] = {endAff, 0};
      const int address = emitOp(v, op::Affinity, base + nEq, 1);
      setP4(v, address, one, 1);
    }
    count++;
  } else if (stopAtNull) {
    emitOp(v, op::Null, 0, base + nEq);
    endEq = false;
    count++;
  }
  dbFree(c, aff);
  level->endP2 = currentAddress(v);
  if (count > 0) {
    emitOp4Int(v, kEndOp[(rev ? 2 : 0) + (endEq ? 1 : 0)], x, level->nextLabel, base, count);
  }
  if (start) markTermCoded(level, start);
  if (end) markTermCoded(level, end);

  if (omitTable) {
    // The index holds everything the query reads.
  } else if (tableHasRowid(t)) {
    const int r = newRegister(ctx);
    emitOp(v, op::IdxRowid, x, r);
    cacheStore(ctx, item->cursor, -1, r);
    emitOp(v, op::Seek, item->cursor, r);
  } else if (x != item->cursor) {
    IndexDef* pkDef = tablePrimaryKey(t);
    if (pkDef) {
      IndexFacts pk;
      readIndexFacts(pkDef, &pk);
      const int first = allocTempRange(ctx, pk.keyColumnCount);
      for (int k = 0; k < pk.keyColumnCount; k++) {
        emitOp(v, op::Column, x, positionInIndex(index, pk.columns[k]), first + k);
      }
      emitOp4Int(v, op::NotFound, item->cursor, level->continueLabel, first, pk.keyColumnCount);
      releaseTempRange(ctx, first, pk.keyColumnCount);
    }
  }
  if (w->flags & LF_ONE_ROW) {
    level->endOp = op::Noop;
  } else {
    level->endOp = rev ? op::Prev : op::Next;
    level->endP1 = x;
    level->endP3 = (w->flags & LF_UNIQUE_WANTED) ? 1 : 0;
    level->endP5 = (w->flags & LF_CONSTRAINT) ? 0 : STMT_STATUS_FULLSCAN_STEP;
  }
  (void)i;
}

// A virtual table's loop: the constraint values into argument registers
// (an IN iterated), VFilter with the module's index number and text, VNext.
void codeVirtualLoop(LoopPlan* plan, LoopLevel* level, bool rev) {
  CompileContext* ctx = plan->compileContext;
  Program* v = ctx->program;
  LoopCandidate* w = level->loop;
  const int cursor = plan->fromList->items[level->fromIndex].cursor;
  const int n = w->termCount;
  cachePush(ctx);
  const int base = allocTempRange(ctx, n + 2);
  int notFound = level->breakLabel;
  for (int j = 0; j < n; j++) {
    ConstraintTerm* term = w->terms[j];
    if (!term) continue;
    const int target = base + 2 + j;
    if (term->op & CMPOP_IN) {
      codeEqualityValue(plan, term, level, j, rev, target);
      notFound = level->nextLabel;
    } else {
      codeInto(ctx, exprRight(term->expr), target);
    }
  }
  emitOp(v, op::Integer, w->vIndexNumber, base);
  emitOp(v, op::Integer, n, base + 1);
  const int filter = emitOp(v, op::VFilter, cursor, notFound, base);
  if (w->indexText) {
    if (w->vOwnsText) {
      // The instruction takes the text over.
      setP4(v, filter, w->indexText, P4Dynamic);
      w->vOwnsText = false;
    } else {
      setP4(v, filter, w->indexText, P4Static);
    }
  }
  for (int j = 0; j < n && j < 16; j++) {
    if ((w->omitMask >> j) & 1) markTermCoded(level, w->terms[j]);
  }
  level->endOp = op::VNext;
  level->endP1 = cursor;
  level->endP2 = currentAddress(v);
  releaseTempRange(ctx, base, n + 2);
  cachePop(ctx);
}

// The LIKE counter of the nearest level at or outside i that has one.
int likeCounterFor(LoopPlan* plan, int i) {
  for (int k = i; k >= 0; k--) {
    if (plan->levels[k].likeCounter) return plan->levels[k].likeCounter;
  }
  return 0;
}

void testTerm(LoopPlan* plan, int i, ConstraintTerm* t, int dest) {
  CompileContext* ctx = plan->compileContext;
  Program* v = ctx->program;
  int skip = -1;
  if (t->flags & TERMF_LIKE_GUARDED) {
    // Only the pass that reads blob bounds needs the LIKE itself.
    if (const int counter = likeCounterFor(plan, i)) skip = emitOp(v, op::IfNot, counter);
  }
  codeJumpIfFalse(ctx, t->expr, dest, CMP_JUMP_IF_NULL);
  if (skip >= 0) jumpHere(v, skip);
  t->flags |= TERMF_CODED;
}

}  // namespace

TableMask codeLoopStart(LoopPlan* plan, int i, TableMask notReady) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  WhereState* s = plan->state;
  LoopLevel* level = &plan->levels[i];
  LoopCandidate* w = level->loop;
  FromItem* item = itemOf(plan, level);
  const int cursor = item->cursor;
  const bool rev = (plan->revMask >> i) & 1;
  level->notReady = notReady & ~maskOf(&s->masks, cursor);
  const bool omitTable = (w->flags & LF_COVERING) && !(plan->flags & WF_NEED_TABLE);
  level->breakLabel = level->nextLabel = newLabel(v);
  level->continueLabel = newLabel(v);
  if (level->fromIndex > 0 && (item->joinType & JOIN_LEFT)) {
    level->matchRegister = newRegister(ctx);
    emitOp(v, op::Integer, 0, level->matchRegister);
  }

  if (item->viaCoroutine) {
    emitOp(v, op::InitCoroutine, item->returnRegister, 0, item->fillAddr);
    level->endP2 = emitOp(v, op::Yield, item->returnRegister, level->breakLabel);
    level->endOp = op::Goto;
  } else if (w->flags & LF_VIRTUAL) {
    codeVirtualLoop(plan, level, rev);
  } else if ((w->flags & LF_ROWID) && (w->flags & (LF_EQ | LF_IN))) {
    const int target = newRegister(ctx);
    const int r = codeEqualityValue(plan, w->terms[0], level, 0, rev, target);
    // MustBeInt changes the value in place: never in a register that holds
    // another table's column (the cache) or another expression's value.
    if (r != target) emitOp(v, op::SCopy, r, target);
    cacheRemove(ctx, target, 1);
    emitOp(v, op::MustBeInt, target, level->nextLabel);
    emitOp(v, op::NotExists, cursor, level->nextLabel, target);
    cacheStore(ctx, cursor, -1, target);
    level->endOp = op::Noop;
  } else if ((w->flags & LF_ROWID) && (w->flags & LF_RANGE)) {
    int j = 0;
    ConstraintTerm* start = (w->flags & LF_LOWER) ? w->terms[j++] : nullptr;
    ConstraintTerm* end = (w->flags & LF_UPPER) ? w->terms[j++] : nullptr;
    if (rev) {
      ConstraintTerm* swap = start;
      start = end;
      end = swap;
    }
    if (start) {
      static const uint8_t kMove[] = {op::SeekGT, op::SeekLE, op::SeekLT, op::SeekGE};
      // A seek on row ids converts its key in place: a register of its own.
      const int r = allocTemp(ctx);
      codeInto(ctx, exprRight(start->expr), r);
      cacheRemove(ctx, r, 1);
      emitOp(v, kMove[start->expr->kind - NODE_GT], cursor, level->breakLabel, r);
      releaseTemp(ctx, r);
      markTermCoded(level, start);
    } else {
      emitOp(v, rev ? op::Last : op::Rewind, cursor, level->breakLabel);
    }
    int endValue = 0;
    uint8_t test = 0;
    if (end) {
      endValue = newRegister(ctx);
      codeInto(ctx, exprRight(end->expr), endValue);
      const int kind = end->expr->kind;
      if (kind == NODE_LT || kind == NODE_GT) {
        test = rev ? op::Le : op::Ge;
      } else {
        test = rev ? op::Lt : op::Gt;
      }
      markTermCoded(level, end);
    }
    level->endOp = rev ? op::Prev : op::Next;
    level->endP1 = cursor;
    level->endP2 = currentAddress(v);
    if (end) {
      const int r = allocTemp(ctx);
      emitOp(v, op::Rowid, cursor, r);
      cacheStore(ctx, cursor, -1, r);
      emitOp(v, test, endValue, level->breakLabel, r);
      setP5(v, -1, uint8_t(AFFINITY_NUMERIC | CMP_JUMP_IF_NULL));
      releaseTemp(ctx, r);
    }
  } else if (w->flags & LF_INDEX) {
    codeIndexLoop(plan, i, level, rev, omitTable);
  } else if (w->flags & LF_OR_UNION) {
    codeOrUnion(plan, i, level, w->terms[0]);
  } else if (item->isRecursive) {
    // The recursive reference's one row sits in a pseudo-table.
    level->endOp = op::Noop;
  } else {
    emitOp(v, rev ? op::Last : op::Rewind, cursor, level->breakLabel);
    level->endOp = rev ? op::Prev : op::Next;
    level->endP1 = cursor;
    level->endP2 = currentAddress(v);
    level->endP5 = STMT_STATUS_FULLSCAN_STEP;
  }
  if (c->mallocFailed) return level->notReady;

  // Terms whose tables are now all positioned.
  TermList* list = &s->terms;
  for (int k = 0; k < list->count; k++) {
    ConstraintTerm* t = &list->terms[k];
    if (t->flags & (TERMF_DERIVED | TERMF_CODED)) continue;
    if (t->prereqAll & level->notReady) {
      plan->untestedTerms = true;
      continue;
    }
    if (level->matchRegister && !(isFullNode(t->expr) && (t->expr->flags & NF_FROM_JOIN))) continue;
    testTerm(plan, i, t, level->continueLabel);
  }

  // An equality column = column lets a constant on the other column be
  // tested here already.
  for (int k = 0; k < list->count && !level->matchRegister; k++) {
    ConstraintTerm* t = &list->terms[k];
    if (t->flags & (TERMF_DERIVED | TERMF_CODED)) continue;
    if (t->op != (CMPOP_EQ | CMPOP_EQUIV) || t->leftCursor != cursor) continue;
    ConstraintTerm* alt =
        findUsableTerm(list, cursor, t->leftColumn, notReady, CMPOP_EQ | CMPOP_IN, nullptr);
    if (!alt || (alt->flags & TERMF_CODED) || !isFullNode(alt->expr)) continue;
    ExprNode copy = *alt->expr;
    copy.left = t->expr->left;
    codeJumpIfFalse(ctx, &copy, level->continueLabel, CMP_JUMP_IF_NULL);
  }

  if (level->matchRegister) {
    level->firstAddress = currentAddress(v);
    emitOp(v, op::Integer, 1, level->matchRegister);
    cacheClear(ctx);
    for (int k = 0; k < list->count; k++) {
      ConstraintTerm* t = &list->terms[k];
      if (t->flags & (TERMF_DERIVED | TERMF_CODED)) continue;
      if (t->prereqAll & level->notReady) continue;
      codeJumpIfFalse(ctx, t->expr, level->continueLabel, CMP_JUMP_IF_NULL);
      t->flags |= TERMF_CODED;
    }
  }
  return level->notReady;
}

}  // namespace korvex
