// Coding expression values into registers: literals, columns, operators,
// function calls, CASE, CAST, BETWEEN, RAISE; constant factoring.
#include <cstring>

#include "base/ctype.h"
#include "base/numeric_parse.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "vm/program.h"
#include "vm/value.h"

namespace korvex {

// Turns expression trees into instructions that leave a value in a register. codeTarget dispatches
// on the node kind and may answer with a register other than the one asked for; codeInto evens
// that out with a copy, and codeTemp by giving back its unused temporary. While factoring is on,
// constants are put on the context's constant list by codeAtInit, and codeConstantsAtInit later
// emits them all. Operator node kinds are passed straight through as opcodes, so renumbering
// either enumeration must keep the equalities asserted here.
static_assert(NODE_AND == op::And && NODE_OR == op::Or && NODE_BITAND == op::BitAnd &&
              NODE_BITOR == op::BitOr && NODE_LSHIFT == op::ShiftLeft &&
              NODE_RSHIFT == op::ShiftRight && NODE_PLUS == op::Add &&
              NODE_MINUS == op::Subtract && NODE_STAR == op::Multiply &&
              NODE_SLASH == op::Divide && NODE_REM == op::Remainder &&
              NODE_CONCAT == op::Concat && NODE_NOT == op::Not && NODE_BITNOT == op::BitNot &&
              NODE_ISNULL == op::IsNull && NODE_NOTNULL == op::NotNull && NODE_NE == op::Ne &&
              NODE_EQ == op::Eq && NODE_GT == op::Gt && NODE_LE == op::Le &&
              NODE_LT == op::Lt && NODE_GE == op::Ge,
              "operator node kinds are their instructions' opcodes");

namespace {

// A 64-bit operand owned by the program.
void emitInt64(CompileContext* ctx, Program* v, int64_t value, int target) {
  auto* p4 = static_cast<int64_t*>(dbAlloc(ctx->connection, sizeof(int64_t)));
  const int address = emitOp(v, op::Int64, 0, target);
  // The instruction is emitted even when the allocation fails; it then merely lacks its operand.
  if (p4) {
    *p4 = value;
    setP4(v, address, p4, P4Int64);
  }
}

void codeReal(CompileContext* ctx, Program* v, const char* text, bool negate, int target) {
  double value = 0;
  // Missing text leaves the value at 0.
  if (text) parseReal(text, int(std::strlen(text)), ENC_UTF8, &value);
  if (negate) value = -value;
  auto* p4 = static_cast<double*>(dbAlloc(ctx->connection, sizeof(double)));
  const int address = emitOp(v, op::Real, 0, target);
  if (p4) {
    *p4 = value;
    setP4(v, address, p4, P4Real);
  }
}

void codeInteger(CompileContext* ctx, Program* v, const ExprNode* e, bool negate, int target) {
  // Since the stored value lies between 0 and 2147483647, negating it cannot overflow.
  if (e->flags & NF_INT_VALUE) {
    // Literal values kept in the node are never negative.
    emitOp(v, op::Integer, negate ? -e->intValue : e->intValue, target);
    return;
  }
  // Literals beyond 32 bits arrive as text: 3000000000 is parsed here and becomes an Int64
  // instruction.
  const char* z = e->token ? e->token : "0";
  const bool hex = z[0] == '0' && (z[1] == 'x' || z[1] == 'X');
  int64_t value = 0;
  int c;
  if (hex) {
    c = parseHexLiteral(z, &value) ? 0 : 1;
  } else {
    c = parseInt64(z, int(std::strlen(z)), ENC_UTF8, &value);
  }
  // Code 0 means the value fits. Code 2 is the magnitude 9223372036854775808, which fits only with
  // a minus sign in front.
  if (c == 0 || (c == 2 && negate)) {
    // The subtraction is done unsigned because negating INT64_MIN as a signed value would be
    // undefined.
    if (negate) value = c == 2 ? INT64_MIN : int64_t(0 - uint64_t(value));
    emitInt64(ctx, v, value, target);
  } else if (hex) {
    // Hex literals have no floating-point form to fall back on, whereas a decimal that is too
    // large is coded as a real below.
    compileError(ctx, "hex literal too big: %s", z);
  } else {
    codeReal(ctx, v, z, negate, target);
  }
}

// The bytes of a blob literal written x'hh..'.
void codeBlob(CompileContext* ctx, Program* v, const ExprNode* e, int target) {
  // Skips the x and the opening quote. For x'0aff' z is 0aff', n drops from 5 to 4, and two bytes
  // result: 0a and ff.
  const char* z = e->token ? e->token + 2 : "";
  int n = int(std::strlen(z));
  if (n > 0) --n;  // the closing quote
  const int bytes = n / 2;
  // The extra byte holds a terminator that the length in the instruction does not count; it also
  // keeps the request above zero bytes for x''.
  auto* data = static_cast<uint8_t*>(dbAlloc(ctx->connection, bytes + 1));
  const int address = emitOp(v, op::Blob, bytes, target);
  if (data) {
    for (int i = 0; i < bytes; i++) {
      data[i] = uint8_t((hexDigitValue(uint8_t(z[2 * i])) << 4) | hexDigitValue(uint8_t(z[2 * i + 1])));
    }
    data[bytes] = 0;
    setP4(v, address, data, P4Dynamic);
  }
}

}  // namespace

// Emits comparison opcode (Eq..Ge) of left (register in1) with right (in2)
// jumping to or storing into dest. Returns its address.
int codeComparison(CompileContext* ctx, ExprNode* left, ExprNode* right, int opcode, int in1,
                   int in2, int dest, int flags) {
  Program* v = ctx->program;
  CollationDef* coll = comparisonCollation(ctx, left, right);
  // The affinity for the comparison and the CMP_ flags share one byte, so their bits must not
  // overlap.
  const uint8_t p5 = uint8_t(compareAffinity(left, exprAffinity(right)) | flags);
  // The right operand goes into P1 and the left into P3. For a < 5, P1 names the register of 5 and
  // P3 that of a.
  const int address = emitOp(v, uint8_t(opcode), in2, dest, in1);
  if (coll) setP4(v, address, coll, P4Collation);
  setP5(v, address, p5);
  return address;
}

namespace {

// Looks the function up by name and argument count, then codes its arguments into consecutive
// registers for a single Function instruction. Functions flagged as coalesce or likelihood are
// expanded inline and need no call.
void codeFunction(CompileContext* ctx, Program* v, ExprNode* e, int target) {
  Connection* c = ctx->connection;
  ExprNodeList* args = exprList(e);
  const int argc = args ? args->count : 0;
  const char* name = e->token ? e->token : "";
  const int nameLength = int(std::strlen(name));
  FunctionDef* def = findFunction(c, name, nameLength, argc, c->encoding, false);
  // A definition without a scalar routine is refused just like an unknown name.
  if (!def || !def->scalar) {
    compileError(ctx, "unknown function: %.*s()", nameLength, name);
    return;
  }
  if (def->flags & FUNC_COALESCE) {
    // Later arguments are not evaluated once a value is found.
    const int end = newLabel(v);
    codeInto(ctx, args ? args->items[0].expr : nullptr, target);
    for (int i = 1; i < argc; i++) {
      // For coalesce(a, b, c), a is put in target and a value that is not NULL jumps to the end; b
      // and c follow the same pattern, and the last one stands whatever it is.
      emitOp(v, op::NotNull, target, end);
      // The next argument overwrites target, so a cached column recorded there would no longer be
      // true.
      cacheRemove(ctx, target, 1);
      // This argument may be skipped at run time, so columns loaded by it must not count as loaded
      // after the pop.
      cachePush(ctx);
      codeInto(ctx, args->items[i].expr, target);
      cachePop(ctx);
    }
    placeLabel(v, end);
    return;
  }
  if (def->flags & FUNC_LIKELIHOOD) {
    codeTarget(ctx, argc ? args->items[0].expr : nullptr, target);
    return;
  }
  uint32_t constMask = 0;
  bool anyConstant = false;
  CollationDef* coll = nullptr;
  for (int i = 0; i < argc; i++) {
    ExprNode* arg = args->items[i].expr;
    if (isConstant(arg)) {
      anyConstant = true;
      // Constant arguments 0 and 2 give mask 5. The bound matters because shifting a 32-bit value
      // by 32 or more is undefined.
      if (i < 32) constMask |= uint32_t(1) << i;
    }
    // The first argument that has a collation decides; later ones are not asked.
    if ((def->flags & FUNC_NEEDS_COLLATION) && !coll) coll = exprCollation(ctx, arg);
  }
  int first = 0;
  // Constant arguments are coded once, in the initialisation section, so
  // their registers must stay theirs for the whole run: also when only
  // arguments beyond the mask's 32 bits are constant.
  const bool permanent = constMask != 0 || (anyConstant && ctx->factorConstants);
  if (args) {
    first = permanent ? newRegisters(ctx, argc) : allocTempRange(ctx, argc);
    if (def->flags & (FUNC_LENGTH | FUNC_TYPEOF)) {
      ExprNode* arg = args->items[0].expr;
      if (arg && isFullNode(arg) &&
          (arg->kind == NODE_COLUMN_REF || arg->kind == NODE_AGG_COLUMN_REF)) {
        // codeReference hands kind2 on to codeColumn, which thereby learns that the column is
        // wanted just for its length or type.
        arg->kind2 = uint8_t(def->flags & (FUNC_LENGTH | FUNC_TYPEOF));
      }
    }
    cachePush(ctx);
    // LIST_DUP asks for full copies, so the arguments do not depend on the registers they came
    // from.
    codeList(ctx, args, first, LIST_DUP | LIST_FACTOR);
    cachePop(ctx);
  }
  // An infix call looks to its second argument for a virtual table's own version of the function,
  // an ordinary call to its first.
  if (argc >= 2 && (e->flags & NF_INFIX_CALL)) {
    def = virtualTableOverload(c, def, argc, args->items[1].expr);
  } else if (argc > 0) {
    def = virtualTableOverload(c, def, argc, args->items[0].expr);
  }
  if (def->flags & FUNC_NEEDS_COLLATION) {
    if (!coll) coll = findCollation(c, c->encoding, nullptr, false);
    // Must stay directly ahead of the Function instruction, which uses the collation set here.
    const int address = emitOp(v, op::CollSeq, 0, 0, 0);
    if (coll) setP4(v, address, coll, P4Collation);
  }
  const int address = emitOp(v, op::Function, int(constMask), first, target);
  setP4(v, address, def, P4Function);
  setP5(v, address, uint8_t(argc));
  if (argc && !permanent) releaseTempRange(ctx, first, argc);
}

// The terms lie flat as test, value, test, value and perhaps a final ELSE. With an operand x, each
// WHEN value is compared to x through one equality node on the stack, whose right side is
// exchanged for every pair.
void codeCase(CompileContext* ctx, Program* v, ExprNode* e, int target) {
  ExprNodeList* terms = exprList(e);
  const int count = terms ? terms->count : 0;
  const int end = newLabel(v);
  ExprNode operandCopy;
  ExprNode equality;
  ExprNode* x = exprLeft(e);
  if (x) {
    int unused = 0;
    // The operand is coded once; its register is never handed back, since
    // a THEN value may be a shallow copy of it.
    const int reg = codeTemp(ctx, x, &unused);
    makeRegisterNode(&operandCopy, x, reg);
    std::memset(static_cast<void*>(&equality), 0, sizeof equality);
    equality.kind = NODE_EQ;
    equality.aggIndex = -1;
    equality.left = &operandCopy;
    equality.height = 2;
  }
  // With five terms the pairs start at 0 and 2, and term 4 is left over as the ELSE value.
  for (int i = 0; i + 1 < count; i += 2) {
    // At most one branch runs, so columns loaded in one must be forgotten before the next.
    cachePush(ctx);
    ExprNode* test = terms->items[i].expr;
    if (x) {
      equality.right = test;
      test = &equality;
    }
    const int next = newLabel(v);
    // An unknown test counts as no match, so CASE NULL WHEN NULL goes on to the next branch.
    codeJumpIfFalse(ctx, test, next, CMP_JUMP_IF_NULL);
    codeInto(ctx, terms->items[i + 1].expr, target);
    emitOp(v, op::Goto, 0, end);
    cachePop(ctx);
    placeLabel(v, next);
  }
  if (count & 1) {
    cachePush(ctx);
    codeInto(ctx, terms->items[count - 1].expr, target);
    cachePop(ctx);
  } else {
    // An even count means there is no ELSE, and the result is NULL.
    emitOp(v, op::Null, 0, target);
  }
  placeLabel(v, end);
}

void codeRaise(CompileContext* ctx, Program* v, ExprNode* e) {
  if (!ctx->triggerTable) {
    compileError(ctx, "RAISE() may only be used within a trigger-program");
    return;
  }
  // For this node kind the affinity field carries the action.
  const int action = uint8_t(e->affinity);
  // The flag belongs to the whole statement, hence the outermost context and not the one coding
  // the trigger.
  if (action == ActionAbort) outermost(ctx)->mayAbort = true;
  int address;
  if (action == ActionIgnore) {
    address = emitOp(v, op::Halt, 0, ActionIgnore);
  } else {
    constexpr int kTriggerConstraint = 1811;
    address = emitOp(v, op::Halt, kTriggerConstraint, action);
  }
  if (e->token) setP4(v, address, e->token, 0);
}

// Column values: of a table cursor (or of the row under a CHECK test), of
// an aggregate's sorter or registers, of a trigger's old or new row, and
// values already in a register. Returns the register holding the value.
int codeReference(CompileContext* ctx, Program* v, ExprNode* e, int target) {
  switch (e->kind) {
    case NODE_AGG_COLUMN_REF: {
      AggregateInfo* info = e->aggInfo;
      AggColumn* column = &info->columns[e->aggIndex];
      // Outside direct mode the value already sits in a register and no instruction is needed.
      if (!info->directMode) return column->reg;
      // In direct mode the column is read from the sorter if there is one; otherwise it is read
      // from its table like an ordinary column.
      if (info->useSortingIdx) {
        emitOp(v, op::Column, info->sortingIdxPTab, column->sorterColumn, target);
        return target;
      }
      [[fallthrough]];
    }
    case NODE_COLUMN_REF: {
      int cursor = e->cursor;
      // A negative cursor marks a column without a cursor of its own. Column -1 then lands on the
      // register just before checkBase.
      if (cursor < 0) {
        // The row under test is in registers.
        if (ctx->checkBase > 0) return ctx->checkBase + e->column;
        cursor = ctx->selfCursor;
      }
      return codeColumn(ctx, e->table, e->column, cursor, target, e->kind2);
    }
    case NODE_OLDNEW_REF: {
      const TableDef* t = e->table;
      // Each row takes one slot more than it has columns. With three columns, cursor 0 uses slots
      // 0 to 3 and cursor 1 slots 4 to 7, so column 0 of the second row is 1 * 4 + 1 + 0 = 5.
      const int offset = e->cursor * (tableColumnCount(t) + 1) + 1 + e->column;
      emitOp(v, op::Param, offset, target);
      // A REAL column's value may arrive as an integer and has to be made floating point. Negative
      // column numbers have no declared affinity to look up.
      if (e->column >= 0 && tableColumnAffinity(t, e->column) == AFFINITY_REAL) {
        emitOp(v, op::RealAffinity, target);
      }
      return target;
    }
    default:  // NODE_REG_VALUE
      return e->cursor;
  }
}

// Literals and parameters, into target (e is null for a missing operand,
// coded as NULL).
void codeLiteral(CompileContext* ctx, Program* v, ExprNode* e, int target) {
  switch (e ? e->kind : NODE_NULL) {
    case NODE_INTEGER:
      codeInteger(ctx, v, e, false, target);
      break;
    case NODE_FLOAT:
      codeReal(ctx, v, e->token, false, target);
      break;
    case NODE_STRING: {
      const int address = emitOp(v, op::String8, 0, target);
      setP4(v, address, e->token ? e->token : "", 0);
      break;
    }
    case NODE_BLOB:
      codeBlob(ctx, v, e, target);
      break;
    case NODE_PARAMETER: {
      const int number = isFullNode(e) ? e->column : 0;
      const int address = emitOp(v, op::Variable, number, target);
      // A lone ? has no second character and so gets no name; numbers start at 1 while the name
      // array starts at 0.
      if (e->token && e->token[0] && e->token[1] && number >= 1 &&
          number <= ctx->parameterNameCount && ctx->parameterNames[number - 1]) {
        setP4(v, address, ctx->parameterNames[number - 1], 0);
      }
      break;
    }
    default:  // NODE_NULL
      emitOp(v, op::Null, 0, target);
      break;
  }
}

// Operators: comparisons, IS, arithmetic and bitwise operators, negation,
// NOT, IS NULL, BETWEEN. Their operands go to temporaries released here.
// Returns the register holding the value (always target).
int codeOperator(CompileContext* ctx, Program* v, ExprNode* e, int target) {
  const int kind = e->kind;
  int free1 = 0;
  int free2 = 0;
  switch (kind) {
    case NODE_LT:
    case NODE_LE:
    case NODE_GT:
    case NODE_GE:
    case NODE_NE:
    case NODE_EQ: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      codeComparison(ctx, exprLeft(e), exprRight(e), kind, r1, r2, target, CMP_STORE_P2);
      break;
    }
    case NODE_IS:
    case NODE_ISNOT: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      // IS differs from = just by CMP_NULL_EQ: NULL IS NULL yields 1, where NULL = NULL yields
      // NULL.
      codeComparison(ctx, exprLeft(e), exprRight(e), kind == NODE_IS ? op::Eq : op::Ne, r1, r2,
                     target, CMP_STORE_P2 | CMP_NULL_EQ);
      break;
    }
    case NODE_NEGATE: {
      ExprNode* operand = exprLeft(e);
      // The sign is folded into the literal, so that -9223372036854775808 stays an integer. Coded
      // by itself, the operand would already have become a real.
      if (operand && operand->kind == NODE_INTEGER) {
        codeInteger(ctx, v, operand, true, target);
      } else if (operand && operand->kind == NODE_FLOAT) {
        codeReal(ctx, v, operand->token, true, target);
      } else {
        // Other operands are coded as 0 - x. The zero node may live on the stack because
        // codeAtInit stores a copy of what it is given.
        ExprNode zero;
        std::memset(static_cast<void*>(&zero), 0, sizeof zero);
        zero.kind = NODE_INTEGER;
        zero.flags = NF_INT_VALUE;
        zero.aggIndex = -1;
        zero.height = 1;
        const int r1 = codeTemp(ctx, &zero, &free1);
        const int r2 = codeTemp(ctx, operand, &free2);
        emitOp(v, op::Subtract, r2, r1, target);
      }
      break;
    }
    case NODE_BITNOT:
    case NODE_NOT: {
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      emitOp(v, uint8_t(kind), r1, target);
      break;
    }
    case NODE_ISNULL:
    case NODE_NOTNULL: {
      // The answer starts as 1; when the test holds, its jump skips the instruction that stores 0.
      emitOp(v, op::Integer, 1, target);
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int address = emitOp(v, uint8_t(kind), r1);
      emitOp(v, op::Integer, 0, target);
      jumpHere(v, address);
      break;
    }
    case NODE_BETWEEN: {
      ExprNode* x = exprLeft(e);
      ExprNodeList* bounds = exprList(e);
      ExprNode* low = bounds && bounds->count > 0 ? bounds->items[0].expr : nullptr;
      ExprNode* high = bounds && bounds->count > 1 ? bounds->items[1].expr : nullptr;
      // x is evaluated once and its register serves both comparisons.
      const int r1 = codeTemp(ctx, x, &free1);
      int r2 = codeTemp(ctx, low, &free2);
      const int r3 = allocTemp(ctx);
      const int r4 = allocTemp(ctx);
      codeComparison(ctx, x, low, op::Ge, r1, r2, r3, CMP_STORE_P2);
      // free2 is about to be overwritten for the upper bound, so the lower bound's temporary must
      // go back first.
      releaseTemp(ctx, free2);
      r2 = codeTemp(ctx, high, &free2);
      codeComparison(ctx, x, high, op::Le, r1, r2, r4, CMP_STORE_P2);
      // And works on three values: for 5 BETWEEN NULL AND 3 the parts are NULL and 0, and the
      // result is 0.
      emitOp(v, op::And, r3, r4, target);
      releaseTemp(ctx, r3);
      releaseTemp(ctx, r4);
      break;
    }
    default: {  // the binary operators: the opcode is the node kind
      const int r1 = codeTemp(ctx, exprLeft(e), &free1);
      const int r2 = codeTemp(ctx, exprRight(e), &free2);
      // The right operand comes first: for a - b, P1 is b and P2 is a. AND and OR coded as values
      // evaluate both sides.
      emitOp(v, uint8_t(kind), r2, r1, target);
      break;
    }
  }
  // Zero means codeTemp left nothing to hand back.
  releaseTemp(ctx, free1);
  releaseTemp(ctx, free2);
  return target;
}

// x IN (...) as a value: NULL when undecided, else 1 or 0.
void codeInValue(CompileContext* ctx, Program* v, ExprNode* e, int target) {
  const int destIfFalse = newLabel(v);
  const int destIfNull = newLabel(v);
  emitOp(v, op::Null, 0, target);
  codeIn(ctx, e, destIfFalse, destIfNull);
  emitOp(v, op::Integer, 1, target);
  placeLabel(v, destIfFalse);
  // Adding 0 turns the NULL still in target into 0 on the false path and leaves the 1 of a match
  // alone. The undecided path jumps past it and keeps NULL.
  emitOp(v, op::AddImm, target, 0);
  placeLabel(v, destIfNull);
}

}  // namespace

// The value is in the returned register, which need not be target. Callers must use the result, or
// call codeInto when the place matters.
int codeTarget(CompileContext* ctx, ExprNode* e, int target) {
  Program* v = getProgram(ctx);
  if (!v) return target;
  switch (e ? e->kind : NODE_NULL) {
    case NODE_AGG_COLUMN_REF:
    case NODE_COLUMN_REF:
    case NODE_OLDNEW_REF:
    case NODE_REG_VALUE:
      return codeReference(ctx, v, e, target);
    case NODE_INTEGER:
    case NODE_FLOAT:
    case NODE_STRING:
    case NODE_NULL:
    case NODE_BLOB:
    case NODE_PARAMETER:
      codeLiteral(ctx, v, e, target);
      return target;
    case NODE_LT:
    case NODE_LE:
    case NODE_GT:
    case NODE_GE:
    case NODE_NE:
    case NODE_EQ:
    case NODE_IS:
    case NODE_ISNOT:
    case NODE_AND:
    case NODE_OR:
    case NODE_BITAND:
    case NODE_BITOR:
    case NODE_LSHIFT:
    case NODE_RSHIFT:
    case NODE_PLUS:
    case NODE_MINUS:
    case NODE_STAR:
    case NODE_SLASH:
    case NODE_REM:
    case NODE_CONCAT:
    case NODE_NEGATE:
    case NODE_BITNOT:
    case NODE_NOT:
    case NODE_ISNULL:
    case NODE_NOTNULL:
    case NODE_BETWEEN:
      return codeOperator(ctx, v, e, target);
    case NODE_FUNCTION:
      codeFunction(ctx, v, e, target);
      return target;
    case NODE_AGG_CALL: {
      AggregateInfo* info = isFullNode(e) ? e->aggInfo : nullptr;
      // The aggregate's result is already in its own register, so that register is returned as it
      // is.
      if (info) return info->functions[e->aggIndex].reg;
      compileError(ctx, "misuse of aggregate: %s()", e->token ? e->token : "");
      return target;
    }
    case NODE_EXISTS:
    case NODE_SELECT:
      return codeSubquery(ctx, e, 0, false);
    case NODE_IN:
      codeInValue(ctx, v, e, target);
      return target;
    case NODE_CAST: {
      const int inReg = codeTarget(ctx, exprLeft(e), target);
      // Cast changes its register in place, so the value is first brought into target; otherwise a
      // cached column or an aggregate's register would be altered.
      if (inReg != target) emitOp(v, op::SCopy, inReg, target);
      emitOp(v, op::Cast, target, affinityOfType(e->token, nullptr));
      // After the cast, target no longer holds the column value the cache may have noted for it.
      cacheRemove(ctx, target, 1);
      return target;
    }
    // These wrappers emit nothing of their own; the operand's value passes through unchanged.
    case NODE_COLLATE:
    case NODE_UNARY_PLUS:
    case NODE_AS:
      return codeTarget(ctx, exprLeft(e), target);
    case NODE_CASE:
      codeCase(ctx, v, e, target);
      return target;
    case NODE_RAISE:
      codeRaise(ctx, v, e);
      return target;
    default:
      // Names that did not resolve never get this far; anything else codes
      // as NULL rather than leaving the register unset.
      emitOp(v, op::Null, 0, target);
      return target;
  }
}

void codeInto(CompileContext* ctx, ExprNode* e, int target) {
  Program* v = getProgram(ctx);
  if (!v) return;
  if (e && e->kind == NODE_REG_VALUE) {
    // A full copy, unlike the SCopy below, stays valid when the source register is overwritten
    // later.
    emitOp(v, op::Copy, e->cursor, target);
    return;
  }
  const int inReg = codeTarget(ctx, e, target);
  if (inReg != target) emitOp(v, op::SCopy, inReg, target);
}

// The caller releases toFree, not the returned register, which may be shared with others or hold a
// constant for the whole run.
int codeTemp(CompileContext* ctx, ExprNode* e, int* toFree) {
  e = skipWrappers(e);
  if (ctx->factorConstants && e && e->kind != NODE_REG_VALUE && isConstantNotJoin(e)) {
    *toFree = 0;
    if (ExprNodeList* constants = ctx->constantList) {
      for (int i = 0; i < constants->count; i++) {
        const ExprListItem& item = constants->items[i];
        // Equal constants share a register, so a literal used twice is loaded once.
        if (item.reusable && compareExpr(item.expr, e, -1) == 0) return item.constRegister;
      }
    }
    // This register is not a temporary, because the value set during initialisation has to last
    // for the whole run.
    const int reg = newRegister(ctx);
    codeAtInit(ctx, e, reg, true);
    return reg;
  }
  const int r1 = allocTemp(ctx);
  const int r2 = codeTarget(ctx, e, r1);
  if (r2 == r1) {
    *toFree = r1;
  } else {
    releaseTemp(ctx, r1);
    *toFree = 0;
  }
  return r2;
}

int codeList(CompileContext* ctx, ExprNodeList* list, int target, uint8_t flags) {
  Program* v = getProgram(ctx);
  if (!list || !v) return list ? list->count : 0;
  const uint8_t copyOp = (flags & LIST_DUP) ? op::Copy : op::SCopy;
  if (!ctx->factorConstants) flags &= uint8_t(~LIST_FACTOR);
  for (int i = 0; i < list->count; i++) {
    ExprNode* e = list->items[i].expr;
    if ((flags & LIST_FACTOR) && e && isConstant(e)) {
      // Not reusable: the register belongs to this list's block, so no other expression may rely
      // on it.
      codeAtInit(ctx, e, target + i, false);
      continue;
    }
    const int inReg = codeTarget(ctx, e, target + i);
    if (inReg == target + i) continue;
    const int last = currentAddress(v) - 1;
    // Instructions up to fixedPoint are left as they are and never extended.
    Instruction* previous = last > v->fixedPoint ? instructionAt(v, last) : nullptr;
    if (copyOp == op::Copy && previous && previous->opcode == op::Copy &&
        previous->p1 + previous->p3 + 1 == inReg &&
        previous->p2 + previous->p3 + 1 == target + i) {
      // The next register of a run copied by the previous instruction.
      previous->p3++;
    } else {
      emitOp(v, copyOp, inReg, target + i);
    }
  }
  return list->count;
}

void codeAtInit(CompileContext* ctx, ExprNode* e, int reg, bool reusable) {
  Connection* c = ctx->connection;
  // The tree is copied because it is coded later, when the original may have been changed or
  // freed.
  ExprNode* copy = copyExpr(c, e, false);
  ExprNodeList* list = listAppend(ctx, ctx->constantList, copy);
  // Stored even when null: a failed append has freed the old list, and keeping its pointer would
  // leave it dangling.
  ctx->constantList = list;
  if (list) {
    ExprListItem& item = list->items[list->count - 1];
    item.constRegister = reg;
    item.reusable = reusable;
  }
}

void codeConstantsAtInit(CompileContext* ctx) {
  ExprNodeList* constants = ctx->constantList;
  if (!constants) return;
  // With factoring still on, a constant inside an item would join the end of the list and be
  // loaded after the code that reads it.
  ctx->factorConstants = false;
  // Items may be appended while coding (a constant sub-query's own
  // constants do not, as factoring is off now), so read the count each time.
  for (int i = 0; i < constants->count; i++) {
    codeInto(ctx, constants->items[i].expr, constants->items[i].constRegister);
  }
}

}  // namespace korvex
