// endWhereLoop: the loop ends from the innermost level outward (continue
// label, loop-end instruction, IN iterations, break label, skip-scan jump,
// LIKE repetition, the LEFT JOIN null row), the cursor closes, and the
// rewriting of table reads to a covering index or a co-routine's result
// registers. Also the query-plan line of one loop.
#include <cstring>

#include "base/text_builder.h"
#include "compiler/expr_code.h"
#include "compiler/where_internal.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Patches code already emitted, from the level's body to the current end, so reads of the table
// cursor go to the index. A column the index lacks stays on the table cursor, so a non-covering
// index works too.
void redirectToIndex(LoopPlan* plan, LoopLevel* level, const PlanIndex* index, int indexCursor) {
  CompileContext* ctx = plan->compileContext;
  Program* v = ctx->program;
  FromItem* item = itemOf(plan, level);
  const TableDef* t = item->tableDef;
  const int cursor = level->tableCursor;
  // With equal cursors the reads already go through the right cursor.
  if (indexCursor < 0 || indexCursor == cursor) return;
  IndexFacts pk{};
  IndexDef* pkDef = tableHasRowid(t) ? nullptr : tablePrimaryKey(t);
  if (pkDef) readIndexFacts(pkDef, &pk);
  const int end = currentAddress(v);
  for (int a = level->bodyAddress; a < end; a++) {
    Instruction* in = instructionAt(v, a);
    if (!in || in->p1 != cursor) continue;
    if (in->opcode == op::Column) {
      int column = in->p2;
      // In a table without row ids, p2 is a position in the primary key's record, so it becomes a
      // table column first. With pk.columns {2, 0, 1} and index columns {1, 2}, p2 = 0 means
      // column 2 and is rewritten to position 1.
      if (pkDef) {
        if (column >= pk.columnCount) continue;
        column = pk.columns[column];
      }
      for (int j = 0; j < index->columnCount; j++) {
        if (index->columns[j] == column) {
          in->p1 = indexCursor;
          in->p2 = j;
          break;
        }
      }
    } else if (in->opcode == op::Rowid) {
      in->p1 = indexCursor;
      in->opcode = op::IdxRowid;
    }
  }
}

}  // namespace

// Finishes the nest in two passes, first the loop ends and then closes and rewrites, and frees the
// plan, which the caller must not use afterwards. A null plan does nothing; without a program only
// the freeing and the restored queryLoop remain.
void endWhereLoop(LoopPlan* plan) {
  if (!plan) return;
  CompileContext* ctx = plan->compileContext;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  cacheClear(ctx);
  // Innermost first, since an inner loop's end must lie inside the outer loop's body.
  for (int i = plan->levelCount - 1; v && i >= 0; i--) {
    LoopLevel* level = &plan->levels[i];
    LoopCandidate* w = level->loop;
    placeLabel(v, level->continueLabel);
    if (level->endOp != op::Noop && level->endOp != 0) {
      emitOp(v, level->endOp, level->endP1, level->endP2, level->endP3);
      setP5(v, -1, level->endP5);
    }
    if ((w->flags & LF_IN_LOOPS) && level->inCount > 0) {
      // An exhausted range arrives here to try the next IN value, whereas breakLabel, placed after
      // these steps, leaves the level.
      placeLabel(v, level->nextLabel);
      for (int j = level->inCount - 1; j >= 0; j--) {
        const InLoop& in = level->inLoops[j];
        // The jumps around top were emitted before their targets existed. With top = 20 and the
        // step instruction landing at 50, instruction 21 is aimed at 50, 50 loops back to 20, and
        // 19 is aimed at 51. Later IN loops are nested in earlier ones, hence the descending
        // order.
        jumpHere(v, in.top + 1);
        emitOp(v, in.endOp, in.cursor, in.top);
        jumpHere(v, in.top - 1);
      }
    } else if (level->nextLabel != level->breakLabel) {
      // When both labels are the same, it is placed once, below.
      placeLabel(v, level->nextLabel);
    }
    dbFree(c, level->inLoops);
    // The cleanup at the end frees inLoops for each level again, so a stale pointer would be freed
    // twice.
    level->inLoops = nullptr;
    level->inCount = 0;
    placeLabel(v, level->breakLabel);
    // breakLabel sits just before this, so finishing one prefix goes back to seek the next. With
    // skipSeekAddress 12 and the Goto at 40, the jumps at 12 and 10 are aimed at 41, past the
    // loop.
    if (level->skipSeekAddress) {
      emitOp(v, op::Goto, 0, level->skipSeekAddress);
      jumpHere(v, level->skipSeekAddress);
      jumpHere(v, level->skipSeekAddress - 2);
    }
    if (level->likeAddress) {
      // The range runs twice: bounds as text, then as blobs (or the other
      // way round), in the order that keeps the output sorted.
      Instruction* start = instructionAt(v, level->likeAddress - 1);
      // The instruction before likeAddress holds the counter's starting value in p1. Nonzero
      // selects the counting-down opcode, zero the counting-up one, so that the jump back is taken
      // once.
      const bool down = start && start->p1 != 0;
      emitOp(v, down ? op::DecrJumpZero : op::JumpZeroIncr, level->likeCounter,
             level->likeAddress);
    }
    // After the null row the body ends in this same test again, so the code from firstAddress must
    // leave matchRegister positive or the loop would not end.
    if (level->matchRegister) {
      // No row matched: one pass with the table's columns NULL.
      const int skip = emitOp(v, op::IfPos, level->matchRegister);
      const bool tableNulled = !(w->flags & LF_COVERING);
      if (tableNulled) emitOp(v, op::NullRow, level->tableCursor);
      // If both cursors are the same number, the NullRow above has served, unless LF_COVERING
      // suppressed it.
      if ((w->flags & LF_INDEX) && level->indexCursor >= 0 &&
          (level->indexCursor != level->tableCursor || !tableNulled)) {
        emitOp(v, op::NullRow, level->indexCursor);
      }
      if ((w->flags & LF_OR_UNION) && level->coveringIndex && level->indexCursor >= 0) {
        // Reads are redirected to the shared index: it must read NULL too.
        emitOp(v, op::NullRow, level->indexCursor);
      }
      // A body ending in Return is a subroutine with its return address in endP1; Gosub sets that
      // register so control comes back here.
      if (level->endOp == op::Return) {
        emitOp(v, op::Gosub, level->endP1, level->firstAddress);
      } else {
        emitOp(v, op::Goto, 0, level->firstAddress);
      }
      jumpHere(v, skip);
    }
  }
  if (v) placeLabel(v, plan->breakLabel);

  // Runs once the whole nest is emitted, because each rewrite range must take in the inner levels'
  // code as well. The closes land after the plan's break label and so run once, not per row.
  for (int i = 0; v && i < plan->levelCount; i++) {
    LoopLevel* level = &plan->levels[i];
    LoopCandidate* w = level->loop;
    FromItem* item = itemOf(plan, level);
    const TableDef* t = item->tableDef;
    if (item->viaCoroutine) {
      // The co-routine's row is in its result registers.
      const int end = currentAddress(v);
      for (int a = level->bodyAddress; a < end && !c->mallocFailed; a++) {
        Instruction* in = instructionAt(v, a);
        if (!in || in->p1 != level->tableCursor) continue;
        if (in->opcode == op::Column) {
          in->opcode = op::Copy;
          // p1 must be computed before p2 is overwritten. With resultRegister 7, column 2 and
          // target 15, the read becomes a Copy from register 9 to 15.
          in->p1 = in->p2 + item->resultRegister;
          in->p2 = in->p3;
          in->p3 = 0;
        } else if (in->opcode == op::Rowid) {
          // The co-routine supplies no row id; p2 still names the target register, which becomes
          // NULL.
          in->opcode = op::Null;
          in->p1 = 0;
        }
      }
      continue;
    }
    if (!tableIsEphemeral(t) && !tableIsView(t) && !item->subquery &&
        !(plan->flags & WF_NO_OPEN_CLOSE)) {
      if (!plan->okOnePass && !(w->flags & LF_COVERING)) {
        emitOp(v, op::Close, level->tableCursor);
      }
      // An index cursor equal to the table cursor was already dealt with above, except for a
      // covering loop, whose close was skipped there. The second one-pass cursor stays open.
      if ((w->flags & LF_INDEX) && !(w->flags & (LF_ROWID | LF_AUTO_INDEX)) &&
          level->indexCursor != plan->onePassCursors[1] && level->indexCursor >= 0 &&
          (level->indexCursor != level->tableCursor || (w->flags & LF_COVERING) == 0)) {
        emitOp(v, op::Close, level->indexCursor);
      }
    }
    const PlanIndex* index = nullptr;
    if (w->flags & (LF_INDEX | LF_COVERING)) {
      index = w->index;
    } else if (w->flags & LF_OR_UNION) {
      index = level->coveringIndex;
    }
    if (index && !c->mallocFailed) redirectToIndex(plan, level, index, level->indexCursor);
  }
  ctx->queryLoop = plan->savedQueryLoop;
  // Arrays remain here only when there was no program and the first pass did not run. The plan
  // goes last because its levels and state are read until then.
  for (int i = 0; i < plan->levelCount; i++) dbFree(c, plan->levels[i].inLoops);
  freeWhereState(c, plan->state);
  dbFree(c, plan);
}

// ---------------------------------------------------------------------------
// E: query-plan lines.

namespace {

// A missing index, a negative column and the integer key column all name the row id.
const char* indexColumnName(const TableDef* t, const PlanIndex* index, int j) {
  const int column = index ? index->columns[j] : -1;
  if (column < 0 || column == tableIntegerKey(t)) return "rowid";
  return tableColumnName(t, column);
}

// Appends nothing without equalities or bounds. For an index on (a, b, c) with eqCount 2,
// skipCount 1 and LF_LOWER the text is " (ANY(a) AND b=? AND c>?)".
void appendRange(TextBuilder* b, const TableDef* t, const LoopCandidate* w) {
  const PlanIndex* index = w->index;
  const int nEq = w->eqCount;
  if (nEq == 0 && !(w->flags & (LF_LOWER | LF_UPPER))) return;
  textAppendAll(b, " (");
  bool first = true;
  auto separator = [&]() {
    if (!first) textAppendAll(b, " AND ");
    first = false;
  };
  for (int j = 0; j < nEq; j++) {
    const char* name = indexColumnName(t, index, j);
    separator();
    if (j < w->skipCount) {
      textAppendAll(b, "ANY(");
      textAppendAll(b, name);
      textAppendAll(b, ")");
    } else {
      textAppendAll(b, name);
      textAppendAll(b, "=?");
    }
  }
  // The range applies to the column after the equalities; when they use up the index columns, it
  // is on the row id.
  const char* bound = index && nEq < index->columnCount ? indexColumnName(t, index, nEq) : "rowid";
  if (w->flags & LF_LOWER) {
    separator();
    textAppendAll(b, bound);
    textAppendAll(b, ">?");
  }
  if (w->flags & LF_UPPER) {
    separator();
    textAppendAll(b, bound);
    textAppendAll(b, "<?");
  }
  textAppendAll(b, ")");
}

}  // namespace

// Returns the address of the Explain instruction, or 0 when no line is produced. An equality on
// index i1 of table t1 with alias x gives "SEARCH TABLE t1 AS x USING INDEX i1 (a=?)".
int explainLoop(CompileContext* ctx, FromList* from, LoopLevel* level, int levelNumber,
                int fromIndex, uint16_t flags) {
  if (ctx->explainMode != 2) return 0;
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  LoopCandidate* w = level->loop;
  if (!v || (w->flags & LF_OR_UNION) || (flags & WF_FIRST_TABLE_ONLY)) return 0;
  // The item as the level's own FROM list has it (an OR branch plans a
  // list of its own); fromIndex is the number the line shows.
  FromItem* item = &from->items[level->fromIndex];
  const TableDef* t = item->tableDef;
  TextBuilder b;
  char space[100];
  textBuilderInit(&b, &c->mallocFailed, space, sizeof(space), c->limits[LIMIT_LENGTH]);
  // eqCount belongs to B-tree loops, so it is not consulted for a virtual table.
  const bool search = (w->flags & (LF_UPPER | LF_LOWER)) ||
                      (!(w->flags & LF_VIRTUAL) && w->eqCount > 0) ||
                      (flags & (WF_ORDER_MIN | WF_ORDER_MAX));
  textAppendAll(&b, search ? "SEARCH" : "SCAN");
  char* part = nullptr;
  if (item->subquery) {
    part = formatForConnection(c, " SUBQUERY %d", item->selectId);
  } else {
    part = formatForConnection(c, " TABLE %s", tableName(t));
  }
  if (part) textAppendAll(&b, part);
  dbFree(c, part);
  if (item->alias) {
    textAppendAll(&b, " AS ");
    textAppendAll(&b, item->alias);
  }
  if (w->flags & LF_VIRTUAL) {
    part = formatForConnection(c, " VIRTUAL TABLE INDEX %d:%s", w->vIndexNumber,
                               w->indexText ? w->indexText : "");
    if (part) textAppendAll(&b, part);
    dbFree(c, part);
  } else if ((w->flags & LF_ROWID) && (w->flags & LF_CONSTRAINT)) {
    textAppendAll(&b, " USING INTEGER PRIMARY KEY ");
    if (w->flags & (LF_EQ | LF_IN)) {
      textAppendAll(&b, "(rowid=?)");
    } else if ((w->flags & LF_LOWER) && (w->flags & LF_UPPER)) {
      textAppendAll(&b, "(rowid>? AND rowid<?)");
    } else if (w->flags & LF_LOWER) {
      textAppendAll(&b, "(rowid>?)");
    } else {
      textAppendAll(&b, "(rowid<?)");
    }
  } else if ((w->flags & LF_INDEX) && w->index) {
    const PlanIndex* index = w->index;
    // Here the primary key is the table's own storage, so a full pass over it stays a plain SCAN
    // with no index named.
    if (!tableHasRowid(t) && index->isPrimaryKey) {
      if (search) {
        textAppendAll(&b, " USING PRIMARY KEY");
        appendRange(&b, t, w);
      }
    } else {
      textAppendAll(&b, " USING ");
      // Tested before LF_AUTO_INDEX so that a loop with both flags gets the more specific text.
      if (w->flags & LF_PARTIAL_AUTO) {
        textAppendAll(&b, "AUTOMATIC PARTIAL COVERING INDEX");
      } else if (w->flags & LF_AUTO_INDEX) {
        textAppendAll(&b, "AUTOMATIC COVERING INDEX");
      } else {
        textAppendAll(&b, (w->flags & LF_COVERING) ? "COVERING INDEX " : "INDEX ");
        textAppendAll(&b, index->name);
      }
      appendRange(&b, t, w);
    }
  }
  char* text = textFinish(&b);
  const int address = emitOp(v, op::Explain, ctx->selectId, levelNumber, fromIndex);
  // P4Dynamic hands the text to the instruction, so it is not freed here.
  if (text) setP4(v, address, text, P4Dynamic);
  return address;
}

}  // namespace korvex
