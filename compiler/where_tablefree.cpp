// The WHERE loop of a FROM list without items: every WHERE term is tested
// once, then the body runs once. Loops over FROM items are the query
// planner's; until it exists they are reported as missing.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/select.h"
#include "compiler/where.h"
#include "core/connection.h"
#include "core/db_alloc.h"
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

}  // namespace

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
  if (levels > 0) {
    compileError(ctx, "queries over tables are not yet available in this build");
    return nullptr;
  }
  auto* plan = static_cast<LoopPlan*>(dbAllocZero(ctx->connection, sizeof(LoopPlan)));
  if (!plan) return nullptr;
  plan->compileContext = ctx;
  plan->fromList = from;
  plan->orderBy = orderBy;
  plan->flags = flags;
  plan->levelCount = 0;
  plan->breakLabel = plan->continueLabel = newLabel(v);
  plan->savedQueryLoop = ctx->queryLoop;
  testTerms(ctx, where, plan->breakLabel);
  // No loop at all: any order and any distinctness hold.
  plan->nOBSat = uint8_t(orderBy ? orderBy->count : 0);
  // A single pass makes at most one group, which is in every order.
  if (flags & WF_SORT_BY_GROUP) plan->sorted = true;
  if (flags & WF_WANT_DISTINCT) plan->distinctKind = DISTINCT_UNIQUE;
  plan->nRowOut = 0;
  ctx->queryLoop = int16_t(ctx->queryLoop + plan->nRowOut);
  return plan;
}

void endWhereLoop(LoopPlan* plan) {
  if (!plan) return;
  CompileContext* ctx = plan->compileContext;
  cacheClear(ctx);
  if (Program* v = ctx->program) placeLabel(v, plan->breakLabel);
  ctx->queryLoop = plan->savedQueryLoop;
  dbFree(ctx->connection, plan);
}

}  // namespace korvex
