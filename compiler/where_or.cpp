// The OR-union loop: each disjunct of an OR term is planned and run as a
// loop of its own over the same table, the loop body is a subroutine they
// all call, and a row set (or, without row ids, an ephemeral index of
// primary keys) keeps a row found by several disjuncts from being
// delivered twice.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/tree_builders.h"
#include "compiler/where_internal.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

// Codes the loop level of an OR term by planning each disjunct as a small WHERE loop of its own
// through beginWhereLoop and endWhereLoop. Each branch finds a row, drops it if an earlier branch
// has already delivered it, and otherwise calls the shared body with Gosub. The body label is
// placed last, so the code the caller emits next becomes the subroutine, and the Return stored in
// level->endOp closes it. The branches run one after another on the item's cursor and share one
// extra cursor for their indexes.
void codeOrUnion(LoopPlan* plan, int i, LoopLevel* level, ConstraintTerm* orTerm) {
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  WhereState* s = plan->state;
  FromItem* item = itemOf(plan, level);
  TableDef* t = item->tableDef;
  const int cursor = item->cursor;
  TermList* disjuncts = &orTerm->orInfo->list;

  const int shared = newCursor(ctx);
  const int returnRegister = newRegister(ctx);
  const int body = newLabel(v);
  level->endOp = op::Return;
  level->endP1 = returnRegister;

  // The branches plan this item alone, knowing the tables inside it.
  FromList* branchFrom = plan->fromList;
  FromList* temporary = nullptr;
  // In a join, a private list is built with the current item first and the items of the deeper
  // levels after it. Level 1 of 3 gives count 2. Outer tables are left out, since their rows are
  // already fixed here.
  if (plan->levelCount > 1) {
    const int count = plan->levelCount - i;
    temporary = static_cast<FromList*>(
        dbAlloc(c, int64_t(sizeof(FromList)) + int64_t(sizeof(FromItem)) * count));
    if (!temporary) return;
    temporary->count = count;
    temporary->capacity = count;
    temporary->items[0] = *item;
    for (int k = 1; k < count; k++) {
      temporary->items[k] = plan->fromList->items[plan->levels[i + k].fromIndex];
    }
    branchFrom = temporary;
  }

  int rowSet = 0;
  int keyRegister = 0;
  IndexFacts pk{};
  IndexDef* pkDef = tableHasRowid(t) ? nullptr : tablePrimaryKey(t);
  if (pkDef) readIndexFacts(pkDef, &pk);
  // The set is started ahead of the branches, so it begins empty again each time an outer loop
  // brings control back here. Rows remembered for one outer row must not hide rows of the next.
  if (!(plan->flags & WF_ALLOW_DUPLICATES)) {
    if (tableHasRowid(t)) {
      rowSet = newRegister(ctx);
      emitOp(v, op::Null, 0, rowSet);
    } else {
      rowSet = newCursor(ctx);
      const int address = emitOp(v, op::OpenEphemeral, rowSet, pk.keyColumnCount);
      if (KeyDescription* key = indexKeyOf(ctx, pkDef)) setP4(v, address, key, P4Key);
    }
    keyRegister = newRegister(ctx);
  }
  const int returnInit = emitOp(v, op::Integer, 0, returnRegister);

  // Every other indexable WHERE term goes into each branch, so that it can
  // help choose the branch's index.
  ExprNode* andNode = nullptr;
  if (s->terms.count > 1) {
    ExprNode* rest = nullptr;
    for (int k = 0; k < s->terms.count; k++) {
      ConstraintTerm* other = &s->terms.terms[k];
      if (other == orTerm) continue;
      // The copies only help a branch choose its index; the originals keep their own flags. Terms
      // that are already coded, derived from others or tied to a join's ON clause stay out.
      if (other->flags & (TERMF_DERIVED | TERMF_CODED)) continue;
      if (isFullNode(other->expr) && (other->expr->flags & NF_FROM_JOIN)) continue;
      if ((other->op & CMPOP_ALL) == 0) continue;
      rest = makeAnd(c, rest, copyExpr(c, other->expr, false));
    }
    if (rest) {
      andNode = newNode(c, NODE_AND, nullptr, false);
      if (andNode) {
        attachChildren(c, andNode, nullptr, rest);
      } else {
        freeExpr(c, rest);
      }
    }
  }

  bool untested = false;
  IndexDef* covering = nullptr;
  bool coveringKnown = false;
  uint16_t branchFlags = WF_NO_OPEN_CLOSE | WF_NEED_TABLE | WF_FIRST_TABLE_ONLY | WF_OR_SUBPLAN;
  for (int j = 0; j < disjuncts->count && !c->mallocFailed; j++) {
    ConstraintTerm* d = &disjuncts->terms[j];
    // A disjunct on another cursor cannot drive a loop over this table. An AND disjunct has no
    // single left cursor, so it passes.
    if (d->leftCursor != cursor && !(d->op & CMPOP_AND)) continue;
    ExprNode* condition = d->expr;
    if (andNode && !(isFullNode(d->expr) && (d->expr->flags & NF_FROM_JOIN))) {
      andNode->left = d->expr;
      andNode->height = exprHeight(d->expr) > exprHeight(andNode->right)
                            ? exprHeight(d->expr) + 1
                            : exprHeight(andNode->right) + 1;
      if (checkHeight(ctx, andNode->height + ctx->outerHeight) != 0) break;
      condition = andNode;
    }
    LoopPlan* sub =
        beginWhereLoop(ctx, branchFrom, condition, nullptr, nullptr, branchFlags, shared);
    // The disjunct is only lent to andNode and still belongs to the OR term. Unlinking it keeps
    // freeExpr(andNode) below from freeing it as well.
    if (andNode) andNode->left = nullptr;
    if (!sub) continue;
    explainLoop(ctx, branchFrom, &sub->levels[0], i, level->fromIndex, 0);
    const int skip = newLabel(v);
    if (!(plan->flags & WF_ALLOW_DUPLICATES)) {
      // Batch numbers: the first branch only inserts, the last only tests.
      const int set = j == disjuncts->count - 1 ? -1 : j;
      if (tableHasRowid(t)) {
        codeColumnOfTable(ctx, t, cursor, -1, keyRegister);
        emitOp4Int(v, op::RowSetTest, rowSet, skip, keyRegister, set);
      } else {
        const int first = allocTempRange(ctx, pk.keyColumnCount);
        for (int k = 0; k < pk.keyColumnCount; k++) {
          codeColumnOfTable(ctx, t, cursor, pk.columns[k], first + k);
        }
        if (set != 0) emitOp4Int(v, op::Found, rowSet, skip, first, pk.keyColumnCount);
        if (set >= 0) {
          emitOp(v, op::MakeRecord, first, pk.keyColumnCount, keyRegister);
          emitOp(v, op::IdxInsert, rowSet, keyRegister);
          if (set != 0) setP5(v, -1, 0x10);
        }
        releaseTempRange(ctx, first, pk.keyColumnCount);
      }
    }
    emitOp(v, op::Gosub, returnRegister, body);
    // A duplicate lands just past the Gosub, so the branch moves on to its next row without
    // running the body.
    placeLabel(v, skip);
    if (sub->untestedTerms) untested = true;
    LoopCandidate* w = sub->levels[0].loop;
    IndexDef* used = (w->flags & LF_INDEX) && w->index ? w->index->def : nullptr;
    // A covering index survives only if each planned branch uses the same one. With branches on x,
    // x and y it ends as null, and coveringKnown stops a later branch from setting it again.
    if (used && (!coveringKnown || used == covering) &&
        (tableHasRowid(t) || !w->index->isPrimaryKey)) {
      covering = used;
      branchFlags |= WF_REOPEN_INDEX;
    } else {
      covering = nullptr;
    }
    coveringKnown = true;
    endWhereLoop(sub);
  }
  if (covering) {
    level->coveringIndex = probeOfIndex(s, t, covering);
    if (level->coveringIndex) level->indexCursor = shared;
  }
  freeExpr(c, andNode);
  // The address of the Goto is known only now, so the register's starting value is patched in
  // afterwards.
  setP1(v, returnInit, currentAddress(v));
  emitOp(v, op::Goto, 0, level->breakLabel);
  placeLabel(v, body);
  // The body is entered from several Gosubs, so no column value cached by one branch may be
  // assumed in a register.
  cacheClear(ctx);
  dbFree(c, temporary);
  // If a branch left terms untested, the OR term stays uncoded so that it can still be tested
  // further in.
  if (!untested) markTermCoded(level, orTerm);
}

}  // namespace korvex
