// Compound SELECTs: the arm checks, UNION ALL, UNION and EXCEPT through one
// ephemeral index, INTERSECT through two, multi-row VALUES, and the key
// descriptions of the ephemeral indices.
#include <cstdint>
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/select.h"
#include "compiler/select_internal.h"
#include "compiler/statement_generators.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/format.h"
#include "vm/key.h"
#include "vm/program.h"

namespace korvex {

const char* compoundOperatorName(int op) {
  switch (op) {
    case TOKEN_ALL:
      return "UNION ALL";
    case TOKEN_INTERSECT:
      return "INTERSECT";
    case TOKEN_EXCEPT:
      return "EXCEPT";
    default:
      return "UNION";
  }
}

void explainTempTree(CompileContext* ctx, const char* usage) {
  if (ctx->explainMode != 2) return;
  Program* v = ctx->program;
  char* text = formatForConnection(ctx->connection, "USE TEMP B-TREE FOR %s", usage);
  const int address = emitOp(v, op::Explain, ctx->selectId, 0, 0);
  if (text) setP4(v, address, text, P4Dynamic);
}

void explainCompound(CompileContext* ctx, int op, int leftId, int rightId, bool usesTempTree) {
  if (ctx->explainMode != 2) return;
  Program* v = ctx->program;
  char* text = formatForConnection(ctx->connection, "COMPOUND SUBQUERIES %d AND %d %s(%s)", leftId,
                                   rightId, usesTempTree ? "USING TEMP B-TREE " : "",
                                   compoundOperatorName(op));
  const int address = emitOp(v, op::Explain, ctx->selectId, 0, 0);
  if (text) setP4(v, address, text, P4Dynamic);
}

namespace {

// Row estimates add up without overflowing.
int64_t addEstimates(int64_t a, int64_t b) {
  if (a < 0) a = 0;
  if (b < 0) b = 0;
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

SelectTree* rightmostArm(SelectTree* p) {
  while (p->next) p = p->next;
  return p;
}

void wrongTermCount(CompileContext* ctx, const SelectTree* p) {
  if (p->selFlags & SEL_VALUES) {
    compileError(ctx, "all VALUES must have the same number of terms");
  } else {
    compileError(ctx,
                 "SELECTs to the left and right of %s do not have the same number of result "
                 "columns",
                 compoundOperatorName(p->op));
  }
}

// Every row of a VALUES list, from the first, as a SELECT of its own.
int codeValuesRows(CompileContext* ctx, SelectTree* p, SelectDest* dest) {
  const int columns = p->resultList->count;
  int rows = 1;
  for (;;) {
    if (p->resultList->count != columns) {
      wrongTermCount(ctx, p);
      return 1;
    }
    if (!p->prior) break;
    p = p->prior;
    rows++;
  }
  for (; p; p = p->next) {
    SelectTree* prior = p->prior;
    p->prior = nullptr;
    const int rc = selectCode(ctx, p, dest);
    p->prior = prior;
    if (rc) return rc;
    p->estRows = rows;
  }
  return 0;
}

// The collation of result column i of the compound: that of the leftmost
// arm whose column has one, else BINARY.
CollationDef* compoundCollation(CompileContext* ctx, SelectTree* p, int i) {
  CollationDef* coll = nullptr;
  if (p->prior) coll = compoundCollation(ctx, p->prior, i);
  if (!coll && i < p->resultList->count) coll = exprCollation(ctx, p->resultList->items[i].expr);
  return coll;
}

void attachCompoundKeys(CompileContext* ctx, SelectTree* p) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  const int columns = p->resultList->count;
  KeyDescription* key = newKeyDescription(c, columns, 1);
  if (!key) return;
  key->encoding = c->encoding;
  for (int i = 0; i < columns; i++) {
    CollationDef* coll = compoundCollation(ctx, p, i);
    key->collations[i] = coll ? coll : findCollation(c, c->encoding, nullptr, false);
  }
  for (SelectTree* arm = p; arm; arm = arm->prior) {
    for (int i = 0; i < 2; i++) {
      const int address = arm->openEphemeralAddr[i];
      if (address < 0) break;
      setP2(v, address, columns);
      setP4(v, address, retainKeyDescription(key), P4Key);
      arm->openEphemeralAddr[i] = -1;
    }
  }
  releaseKeyDescription(key);
}

// Outputs the rows of the ephemeral index on cursor into dest (the column
// names first, for the caller).
void outputIndex(CompileContext* ctx, SelectTree* p, int cursor, SelectDest* dest,
                 int intersectWith) {
  Program* v = ctx->program;
  if (dest->destKind == DEST_OUTPUT) {
    SelectTree* first = p;
    while (first->prior) first = first->prior;
    generateColumnNames(ctx, nullptr, first->resultList);
  }
  const int breakLabel = newLabel(v);
  const int continueLabel = newLabel(v);
  computeLimitRegisters(ctx, p, breakLabel);
  emitOp(v, op::Rewind, cursor, breakLabel);
  const int start = currentAddress(v);
  if (intersectWith >= 0) {
    const int key = allocTemp(ctx);
    emitOp(v, op::RowKey, cursor, key);
    emitOp4Int(v, op::NotFound, intersectWith, continueLabel, key, 0);
    releaseTemp(ctx, key);
  }
  codeInnerLoop(ctx, p, p->resultList, cursor, nullptr, nullptr, dest, continueLabel, breakLabel);
  placeLabel(v, continueLabel);
  emitOp(v, op::Next, cursor, start);
  placeLabel(v, breakLabel);
  if (intersectWith >= 0) emitOp(v, op::Close, intersectWith);
  emitOp(v, op::Close, cursor);
}

}  // namespace

int codeCompound(CompileContext* ctx, SelectTree* p, SelectDest* outerDest) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  SelectTree* prior = p->prior;
  SelectDest dest = *outerDest;
  int rc = 0;
  int leftId = 0;
  int rightId = 0;
  do {
    if (prior->orderBy) {
      compileError(ctx, "ORDER BY clause should come after %s not before",
                   compoundOperatorName(p->op));
      rc = 1;
      break;
    }
    if (prior->limit) {
      compileError(ctx, "LIMIT clause should come after %s not before",
                   compoundOperatorName(p->op));
      rc = 1;
      break;
    }
    if (dest.destKind == DEST_EPHEM_TABLE) {
      emitOp(v, op::OpenEphemeral, dest.destParam, p->resultList->count);
      setP5(v, -1, 0x08);
      dest.destKind = DEST_TABLE;
    }
    if (p->selFlags & SEL_ALL_VALUES) {
      rc = codeValuesRows(ctx, p, &dest);
      break;
    }
    if (p->resultList->count != prior->resultList->count) {
      wrongTermCount(ctx, p);
      rc = 1;
      break;
    }
    if (p->orderBy) {
      // Ordered compounds merge their arms through co-routines; that coder
      // comes with the query planner.
      compileError(ctx, "ORDER BY on a compound SELECT is not yet available in this build");
      rc = 1;
      break;
    }
    if (p->op == TOKEN_ALL) {
      // The left arms take the LIMIT and OFFSET counters; the right arm
      // goes on with what is left of them.
      prior->limitRegister = p->limitRegister;
      prior->offsetRegister = p->offsetRegister;
      prior->limit = p->limit;
      prior->offset = p->offset;
      leftId = ctx->nextSelectId;
      rc = selectCode(ctx, prior, &dest);
      p->limit = nullptr;
      p->offset = nullptr;
      if (rc) break;
      p->prior = nullptr;
      p->limitRegister = prior->limitRegister;
      p->offsetRegister = prior->offsetRegister;
      int skip = 0;
      if (p->limitRegister) skip = emitOp(v, op::IfNot, p->limitRegister);
      rightId = ctx->nextSelectId;
      rc = selectCode(ctx, p, &dest);
      p->prior = prior;
      p->estRows = addEstimates(p->estRows, prior->estRows);
      int n = 0;
      if (prior->limit && isIntegerConstant(prior->limit, &n) && n > 0 && p->estRows > n) {
        p->estRows = n;
      }
      if (skip) jumpHere(v, skip);
    } else if (p->op == TOKEN_UNION || p->op == TOKEN_EXCEPT) {
      int unionCursor;
      if (dest.destKind == DEST_UNION) {
        // The index of a UNION further right serves.
        unionCursor = dest.destParam;
      } else {
        unionCursor = newCursor(ctx);
        p->openEphemeralAddr[0] = emitOp(v, op::OpenEphemeral, unionCursor, 0);
        rightmostArm(p)->selFlags |= SEL_USES_EPHEMERAL;
      }
      SelectDest unionDest;
      initSelectDest(&unionDest, DEST_UNION, unionCursor);
      leftId = ctx->nextSelectId;
      rc = selectCode(ctx, prior, &unionDest);
      if (rc) break;
      p->prior = nullptr;
      ExprNode* limit = p->limit;
      ExprNode* offset = p->offset;
      p->limit = nullptr;
      p->offset = nullptr;
      unionDest.destKind = p->op == TOKEN_EXCEPT ? DEST_EXCEPT : DEST_UNION;
      rightId = ctx->nextSelectId;
      rc = selectCode(ctx, p, &unionDest);
      freeList(c, p->orderBy);
      p->orderBy = nullptr;
      p->prior = prior;
      if (p->op == TOKEN_UNION) p->estRows = addEstimates(p->estRows, prior->estRows);
      freeExpr(c, p->limit);
      p->limit = limit;
      p->offset = offset;
      p->limitRegister = 0;
      p->offsetRegister = 0;
      if (rc) break;
      if (dest.destKind != DEST_UNION) outputIndex(ctx, p, unionCursor, &dest, -1);
    } else {
      // INTERSECT: the left rows in one index, the right in another; the
      // left ones found in the right are the result.
      const int left = newCursor(ctx);
      p->openEphemeralAddr[0] = emitOp(v, op::OpenEphemeral, left, 0);
      rightmostArm(p)->selFlags |= SEL_USES_EPHEMERAL;
      SelectDest intersectDest;
      initSelectDest(&intersectDest, DEST_UNION, left);
      leftId = ctx->nextSelectId;
      rc = selectCode(ctx, prior, &intersectDest);
      if (rc) break;
      const int right = newCursor(ctx);
      p->openEphemeralAddr[1] = emitOp(v, op::OpenEphemeral, right, 0);
      p->prior = nullptr;
      ExprNode* limit = p->limit;
      ExprNode* offset = p->offset;
      p->limit = nullptr;
      p->offset = nullptr;
      intersectDest.destParam = right;
      rightId = ctx->nextSelectId;
      rc = selectCode(ctx, p, &intersectDest);
      p->prior = prior;
      if (p->estRows > prior->estRows) p->estRows = prior->estRows;
      freeExpr(c, p->limit);
      p->limit = limit;
      p->offset = offset;
      if (rc) break;
      outputIndex(ctx, p, left, &dest, right);
    }
    explainCompound(ctx, p->op, leftId, rightId, p->op != TOKEN_ALL);
    if (p->selFlags & SEL_USES_EPHEMERAL && !p->next) attachCompoundKeys(ctx, p);
  } while (false);
  outerDest->firstResultReg = dest.firstResultReg;
  outerDest->resultRegCount = dest.resultRegCount;
  return rc || ctx->errorCount > 0;
}

}  // namespace korvex
