// Coding conditions as jumps: AND/OR without materialising their value,
// comparisons as conditional jumps, BETWEEN rewritten on the fly, IN.
#include <cstring>
#include <initializer_list>

#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Turns a condition tree into VM code that jumps to a label when the condition is true, or when it
// is false, and otherwise falls through. codeJumpIfTrue and codeJumpIfFalse mirror and call each
// other: AND, OR and NOT recurse without a result register, while comparisons and NULL tests
// become conditional jumps. jumpIfNull travels down unchanged except where AND or OR flips it for
// the operand that can short-circuit. The right operand is coded between cachePush and cachePop,
// because it may be skipped at run time.
bool alwaysTrue(const ExprNode* e) {
  int v = 0;
  return !(e->flags & NF_FROM_JOIN) && isIntegerConstant(e, &v) && v != 0;
}

// A constant that comes from a join is refused, as in alwaysTrue, so its test is still emitted.
bool alwaysFalse(const ExprNode* e) {
  int v = 0;
  return !(e->flags & NF_FROM_JOIN) && isIntegerConstant(e, &v) && v == 0;
}

// x BETWEEN a AND b as (x >= a) AND (x <= b), with x coded once.
void codeBetweenJump(CompileContext* ctx, ExprNode* e, int dest, bool jumpIfTrue,
                     int jumpIfNull) {
  ExprNode* x = exprLeft(e);
  ExprNodeList* bounds = exprList(e);
  if (!x || !bounds || bounds->count < 2) return;
  ExprNode value;
  ExprNode low;
  ExprNode high;
  ExprNode both;
  for (ExprNode* n : {&low, &high, &both}) {
    std::memset(static_cast<void*>(n), 0, sizeof *n);
    n->aggIndex = -1;
    n->height = 2;
  }
  int toFree = 0;
  const int reg = codeTemp(ctx, x, &toFree);
  // value keeps x's kind and operands, so the comparisons can still find x's collation while they
  // read reg.
  makeRegisterNode(&value, x, reg);
  low.kind = NODE_GE;
  low.left = &value;
  low.right = bounds->items[0].expr;
  high.kind = NODE_LE;
  high.left = &value;
  high.right = bounds->items[1].expr;
  both.kind = NODE_AND;
  both.left = &low;
  both.right = &high;
  if (jumpIfTrue) {
    codeJumpIfTrue(ctx, &both, dest, jumpIfNull);
  } else {
    codeJumpIfFalse(ctx, &both, dest, jumpIfNull);
  }
  // Released only now: any earlier, coding the upper bound could reuse the register and overwrite
  // x.
  releaseTemp(ctx, toFree);
}

}  // namespace

void codeJumpIfTrue(CompileContext* ctx, ExprNode* e, int dest, int jumpIfNull) {
  Program* v = getProgram(ctx);
  if (!v || !e) return;
  int free1 = 0;
  int free2 = 0;
  const int kind = e->kind;
  switch (kind) {
    case NODE_AND: {
      const int skip = newLabel(v);
      // A false left side settles the AND, so control skips the right side. NULL is flipped: with
      // jumpIfNull set, a NULL left side must go on, since NULL AND 1 is NULL and jumps but NULL
      // AND 0 is false and does not.
      codeJumpIfFalse(ctx, exprLeft(e), skip, jumpIfNull ^ CMP_JUMP_IF_NULL);
      cachePush(ctx);
      codeJumpIfTrue(ctx, exprRight(e), dest, jumpIfNull);
      placeLabel(v, skip);
      // Drops columns cached by the right side, which the path through skip never loaded.
      cachePop(ctx);
      break;
    }
    case NODE_OR:
      codeJumpIfTrue(ctx, exprLeft(e), dest, jumpIfNull);
      cachePush(ctx);
      codeJumpIfTrue(ctx, exprRight(e), dest, jumpIfNull);
      cachePop(ctx);
      break;
    case NODE_NOT:
      codeJumpIfFalse(ctx, exprLeft(e), dest, jumpIfNull);
      break;
    case NODE_LT:
    case NODE_LE:
    case NODE_GT:
    case NODE_GE:
    case NODE_NE:
    case NODE_EQ: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      codeComparison(ctx, exprLeft(e), exprRight(e), kind, r1, r2, dest, jumpIfNull);
      break;
    }
    case NODE_IS:
    case NODE_ISNOT: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      // IS never yields NULL, so CMP_NULL_EQ takes the place of jumpIfNull and two NULLs compare
      // equal.
      codeComparison(ctx, exprLeft(e), exprRight(e), kind == NODE_IS ? op::Eq : op::Ne, r1, r2,
                     dest, CMP_NULL_EQ);
      break;
    }
    case NODE_ISNULL:
    case NODE_NOTNULL: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      // The node kind doubles as the opcode, so the two numberings must stay in step.
      emitOp(v, uint8_t(kind), r1, dest);
      break;
    }
    case NODE_BETWEEN:
      codeBetweenJump(ctx, e, dest, true, jumpIfNull);
      break;
    case NODE_IN: {
      const int destIfFalse = newLabel(v);
      // codeIn falls through on a match, hence the Goto after it. Without jumpIfNull, NULL shares
      // the false label.
      codeIn(ctx, e, destIfFalse, jumpIfNull ? dest : destIfFalse);
      emitOp(v, op::Goto, 0, dest);
      placeLabel(v, destIfFalse);
      break;
    }
    default:
      if (alwaysTrue(e)) {
        emitOp(v, op::Goto, 0, dest);
      } else if (!alwaysFalse(e)) {
        const int r1 = codeTemp(ctx, e, &free1);
        emitOp(v, op::If, r1, dest, jumpIfNull != 0);
      }
      break;
  }
  releaseTemp(ctx, free1);
  releaseTemp(ctx, free2);
}

void codeJumpIfFalse(CompileContext* ctx, ExprNode* e, int dest, int jumpIfNull) {
  Program* v = getProgram(ctx);
  if (!v || !e) return;
  int free1 = 0;
  int free2 = 0;
  const int kind = e->kind;
  switch (kind) {
    case NODE_AND:
      codeJumpIfFalse(ctx, exprLeft(e), dest, jumpIfNull);
      cachePush(ctx);
      codeJumpIfFalse(ctx, exprRight(e), dest, jumpIfNull);
      cachePop(ctx);
      break;
    case NODE_OR: {
      const int skip = newLabel(v);
      // A true left side settles the OR. With jumpIfNull set, a NULL left side must not jump to
      // skip: NULL OR 0 is NULL and has to reach dest.
      codeJumpIfTrue(ctx, exprLeft(e), skip, jumpIfNull ^ CMP_JUMP_IF_NULL);
      cachePush(ctx);
      codeJumpIfFalse(ctx, exprRight(e), dest, jumpIfNull);
      placeLabel(v, skip);
      cachePop(ctx);
      break;
    }
    case NODE_NOT:
      codeJumpIfTrue(ctx, exprLeft(e), dest, jumpIfNull);
      break;
    case NODE_LT:
    case NODE_LE:
    case NODE_GT:
    case NODE_GE:
    case NODE_NE:
    case NODE_EQ: {
      // The negated comparison: the kinds pair up by their lowest bit.
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      // Negating does not cover NULL: for a NULL x both x < 5 and x >= 5 are NULL, so jumpIfNull
      // is passed on as it is.
      codeComparison(ctx, exprLeft(e), exprRight(e), kind ^ 1, r1, r2, dest, jumpIfNull);
      break;
    }
    case NODE_IS:
    case NODE_ISNOT: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      codeComparison(ctx, exprLeft(e), exprRight(e), kind == NODE_IS ? op::Ne : op::Eq, r1, r2,
                     dest, CMP_NULL_EQ);
      break;
    }
    case NODE_ISNULL:
    case NODE_NOTNULL: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      emitOp(v, uint8_t(kind ^ 1), r1, dest);
      break;
    }
    case NODE_BETWEEN:
      codeBetweenJump(ctx, e, dest, false, jumpIfNull);
      break;
    case NODE_IN:
      if (jumpIfNull) {
        codeIn(ctx, e, dest, dest);
      } else {
        // NULL needs a label of its own here, placed where a match falls through, so that it does
        // not reach dest.
        const int destIfNull = newLabel(v);
        codeIn(ctx, e, dest, destIfNull);
        placeLabel(v, destIfNull);
      }
      break;
    default:
      if (alwaysFalse(e)) {
        emitOp(v, op::Goto, 0, dest);
      } else if (!alwaysTrue(e)) {
        const int r1 = codeTemp(ctx, e, &free1);
        emitOp(v, op::IfNot, r1, dest, jumpIfNull != 0);
      }
      break;
  }
  releaseTemp(ctx, free1);
  releaseTemp(ctx, free2);
}

}  // namespace korvex
