// The WHERE loop without a planner: a FROM list without items runs the body
// once after testing every WHERE term; a single table is read by a full
// scan in row order with every term tested on each row. This is the
// smallest correct loop the SELECT coder and the schema loader need; the
// query planner replaces it (index and row-id lookups, joins, orderings).
// Joins and FROM sub-queries are reported as missing until then.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/where.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Tests the AND-connected terms of e, in order, jumping to dest when one
// is false or NULL.
void testTerms(CompileContext* ctx, ExprNode* e, int dest) {
  ExprNode* inner = skipWrappers(e);
  if (!inner) return;
  if (inner->kind == NODE_AND && !(inner->flags & NF_TOKEN_ONLY)) {
    testTerms(ctx, inner->left, dest);
    testTerms(ctx, inner->right, dest);
    return;
  }
  codeJumpIfFalse(ctx, e, dest, CMP_JUMP_IF_NULL);
}

// A scan in row-id order delivers an ORDER BY whose first term is the row
// id ascending (row ids are unique, so later terms never matter).
uint8_t orderedTerms(const ExprNodeList* orderBy, const FromItem* item) {
  if (!orderBy || orderBy->count == 0 || !tableHasRowid(item->tableDef)) return 0;
  const ExprNode* e = skipWrappers(orderBy->items[0].expr);
  if (!e || e->kind != NODE_COLUMN_REF || !isFullNode(e)) return 0;
  if (e->cursor != item->cursor || e->column != -1 || orderBy->items[0].sortOrder != 0) return 0;
  return uint8_t(orderBy->count);
}

}  // namespace

struct ScanState {
  int cursor;
  int top;
  bool open;
};

LoopPlan* beginWhereLoop(CompileContext* ctx, FromList* from, ExprNode* where,
                         ExprNodeList* orderBy, ExprNodeList*, uint16_t flags, int) {
  Program* v = getProgram(ctx);
  if (!v) return nullptr;
  if (orderBy && orderBy->count >= 64) orderBy = nullptr;
  if (from && from->count > 64) {
    compileError(ctx, "at most %d tables in a join", 64);
    return nullptr;
  }
  const int levels = (flags & WF_FIRST_TABLE_ONLY) ? 1 : (from ? from->count : 0);
  if (levels > 1) {
    compileError(ctx, "joins are not yet available in this build");
    return nullptr;
  }
  FromItem* item = levels == 1 ? &from->items[0] : nullptr;
  if (item && !item->tableDef) {
    compileError(ctx, "FROM sub-queries are not yet available in this build");
    return nullptr;
  }
  auto* plan = static_cast<LoopPlan*>(
      dbAllocZero(ctx->connection, sizeof(LoopPlan) + sizeof(ScanState)));
  if (!plan) return nullptr;
  auto* scan = reinterpret_cast<ScanState*>(plan + 1);
  plan->compileContext = ctx;
  plan->fromList = from;
  plan->orderBy = orderBy;
  plan->flags = flags;
  plan->levelCount = levels;
  plan->breakLabel = newLabel(v);
  plan->continueLabel = item ? newLabel(v) : plan->breakLabel;
  plan->savedQueryLoop = ctx->queryLoop;
  scan->cursor = -1;
  // A full scan may visit any number of rows: never one-pass.
  plan->onePassCursors[0] = plan->onePassCursors[1] = -1;

  if (!item) {
    testTerms(ctx, where, plan->breakLabel);
    // No loop at all: any order and any distinctness hold.
    plan->nOBSat = uint8_t(orderBy ? orderBy->count : 0);
    // A single pass makes at most one group, which is in every order.
    if (flags & WF_SORT_BY_GROUP) plan->sorted = true;
    if (flags & WF_WANT_DISTINCT) plan->distinctKind = DISTINCT_UNIQUE;
    plan->nRowOut = 0;
  } else {
    scan->cursor = item->cursor;
    scan->open = !(flags & WF_NO_OPEN_CLOSE);
    if (scan->open) openTableCursor(ctx, scan->cursor, item->tableDef, op::OpenRead);
    emitOp(v, op::Rewind, scan->cursor, plan->breakLabel);
    scan->top = currentAddress(v);
    cacheClear(ctx);
    testTerms(ctx, where, plan->continueLabel);
    plan->nOBSat = orderedTerms(orderBy, item);
    plan->distinctKind = DISTINCT_NOOP;
    // A full scan: the table's whole estimate.
    plan->nRowOut = 200;
  }
  ctx->queryLoop = int16_t(ctx->queryLoop + plan->nRowOut);
  return plan;
}

void endWhereLoop(LoopPlan* plan) {
  if (!plan) return;
  CompileContext* ctx = plan->compileContext;
  auto* scan = reinterpret_cast<ScanState*>(plan + 1);
  cacheClear(ctx);
  if (Program* v = ctx->program) {
    if (scan->cursor >= 0) {
      placeLabel(v, plan->continueLabel);
      emitOp(v, op::Next, scan->cursor, scan->top);
      setP5(v, -1, STMT_STATUS_FULLSCAN_STEP);
    }
    placeLabel(v, plan->breakLabel);
    if (scan->cursor >= 0 && scan->open) emitOp(v, op::Close, scan->cursor);
  }
  ctx->queryLoop = plan->savedQueryLoop;
  dbFree(ctx->connection, plan);
}

}  // namespace korvex
