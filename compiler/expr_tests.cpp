// Tests on expression trees: the constant tests in their four modes,
// integer constants, nullability, affinity changes and structural
// comparison.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/tree_walker.h"
#include "vm/value.h"

namespace korvex {

namespace {

// Answers questions about expression trees that let callers avoid work: whether a tree is
// constant, whether it can be NULL, whether an affinity would change it, and whether two trees
// match. The constant tests share one walk: constantIn stores the mode in the walker, the
// callbacks clear it and abort at the first node that disqualifies the tree, and a mode left
// non-zero means constant. Modes are also compared by size, so the two function modes must stay
// the highest. For kinds they do not know, the NULL and affinity tests give the cautious answer.
enum ConstantMode : uint8_t {
  ModeConstant = 1,
  ModeNotJoin = 2,
  ModeForCursor = 3,
  ModeOrFunction = 4,
  ModeOrFunctionInit = 5,
};

// The walker's scratch byte holds the mode, cleared to 0 when the tree is
// found not to be constant; u.n holds the cursor of the for-cursor mode.
int constantNode(TreeWalker* w, ExprNode* p) {
  const uint8_t mode = w->scratch;
  if (mode == ModeNotJoin && (p->flags & NF_FROM_JOIN)) {
    w->scratch = 0;
    return WALK_ABORT;
  }
  switch (p->kind) {
    case NODE_FUNCTION:
      // The two function modes accept any function; the others accept only one flagged
      // NF_CONST_FUNC.
      if (mode >= ModeOrFunction || (p->flags & NF_CONST_FUNC)) return WALK_CONTINUE;
      w->scratch = 0;
      return WALK_ABORT;
    case NODE_NAME:
    case NODE_COLUMN_REF:
    case NODE_AGG_CALL:
    case NODE_AGG_COLUMN_REF:
      // A column of the given cursor counts as constant because it does not change while that
      // cursor stays on one row. isFullNode comes first, since smaller nodes have no cursor field.
      if (mode == ModeForCursor && isFullNode(p) && p->cursor == w->u.n) return WALK_CONTINUE;
      w->scratch = 0;
      return WALK_ABORT;
    case NODE_PARAMETER:
      if (mode == ModeOrFunctionInit) {
        // A parameter in schema text read back from the file stands for
        // NULL there.
        p->kind = NODE_NULL;
      } else if (mode == ModeOrFunction) {
        w->scratch = 0;
        return WALK_ABORT;
      }
      return WALK_CONTINUE;
    default:
      return WALK_CONTINUE;
  }
}

// A sub-query disqualifies the tree in every mode.
int constantSelect(TreeWalker* w, SelectTree*) {
  w->scratch = 0;
  return WALK_ABORT;
}

bool constantIn(ExprNode* e, uint8_t mode, int cursor) {
  TreeWalker w{};
  w.exprCallback = constantNode;
  w.selectCallback = constantSelect;
  w.scratch = mode;
  w.u.n = cursor;
  walkExpr(&w, e);
  return w.scratch != 0;
}

}  // namespace

bool isConstant(ExprNode* e) { return constantIn(e, ModeConstant, 0); }
bool isConstantNotJoin(ExprNode* e) { return constantIn(e, ModeNotJoin, 0); }
bool isConstantForCursor(ExprNode* e, int cursor) { return constantIn(e, ModeForCursor, cursor); }
// With initMode set this is not a pure test: it turns the parameters it meets into NULL nodes in
// the caller's tree.
bool isConstantOrFunction(ExprNode* e, bool initMode) {
  return constantIn(e, initMode ? ModeOrFunctionInit : ModeOrFunction, 0);
}

bool isIntegerConstant(const ExprNode* e, int* value) {
  if (!e) return false;
  if (e->flags & NF_INT_VALUE) {
    *value = e->intValue;
    return true;
  }
  int v = 0;
  switch (e->kind) {
    case NODE_UNARY_PLUS:
      return isIntegerConstant(exprLeft(e), value);
    case NODE_NEGATE:
      // For -(+5) the plus passes 5 up and the result is -5. When the operand is not an integer
      // constant, *value is left alone.
      if (!isIntegerConstant(exprLeft(e), &v)) return false;
      *value = -v;
      return true;
    default:
      return false;
  }
}

namespace {

const ExprNode* throughSigns(const ExprNode* e) {
  while ((e->kind == NODE_UNARY_PLUS || e->kind == NODE_NEGATE) && exprLeft(e)) e = exprLeft(e);
  return e;
}

// A node from makeRegisterNode is judged by the kind of the expression whose value it holds.
int effectiveKind(const ExprNode* e) {
  return e->kind == NODE_REG_VALUE ? e->kind2 : e->kind;
}

}  // namespace

bool canBeNull(const ExprNode* e) {
  if (!e) return true;  // a missing operand is coded as NULL
  e = throughSigns(e);
  switch (effectiveKind(e)) {
    case NODE_INTEGER:
    case NODE_STRING:
    case NODE_FLOAT:
    case NODE_BLOB:
      return false;
    case NODE_COLUMN_REF: {
      if (e->flags & NF_CAN_BE_NULL) return true;
      const TableDef* t = nodeTable(e);
      return !t || (e->column >= 0 && !tableColumnNotNull(t, e->column));
    }
    default:
      return true;
  }
}

bool needsNoAffinityChange(const ExprNode* e, char affinity) {
  if (affinity == AFFINITY_BLOB) return true;
  if (!e) return false;
  e = throughSigns(e);
  const bool numeric = affinity == AFFINITY_NUMERIC;
  switch (effectiveKind(e)) {
    case NODE_INTEGER:
      return affinity == AFFINITY_INTEGER || numeric;
    case NODE_FLOAT:
      return affinity == AFFINITY_REAL || numeric;
    case NODE_STRING:
      return affinity == AFFINITY_TEXT;
    case NODE_BLOB:
      return true;
    case NODE_COLUMN_REF:
      return isFullNode(e) && e->column < 0 && (affinity == AFFINITY_INTEGER || numeric);
    default:
      return false;
  }
}

int compareExpr(const ExprNode* a, const ExprNode* b, int cursor) {
  if (!a || !b) return a == b ? 0 : 2;
  const uint32_t combined = a->flags | b->flags;
  // An integer held in the node matches only the same integer held the same way.
  if (combined & NF_INT_VALUE) {
    return (a->flags & b->flags & NF_INT_VALUE) && a->intValue == b->intValue ? 0 : 2;
  }
  if (a->kind != b->kind) {
    // x COLLATE c against plain x gives 1, a weaker difference than 2.
    if (a->kind == NODE_COLLATE && compareExpr(exprLeft(a), b, cursor) < 2) return 1;
    if (b->kind == NODE_COLLATE && compareExpr(a, exprLeft(b), cursor) < 2) return 1;
    return 2;
  }
  if (a->kind != NODE_COLUMN_REF && a->kind != NODE_AGG_COLUMN_REF && (a->token || b->token)) {
    if (!a->token || !b->token || std::strcmp(a->token, b->token) != 0) {
      return a->kind == NODE_COLLATE ? 1 : 2;
    }
  }
  if ((a->flags & NF_DISTINCT) != (b->flags & NF_DISTINCT)) return 2;
  // From here on the tests read fields that smaller nodes lack, so each size flag must be checked
  // before the fields it rules out.
  if (combined & NF_TOKEN_ONLY) return 0;
  if (combined & NF_HOLDS_SELECT) return 2;
  // Below the root even a 1 becomes 2: (x COLLATE c) + 1 against x + 1 is a full difference.
  if (compareExpr(a->left, b->left, cursor)) return 2;
  if (compareExpr(a->right, b->right, cursor)) return 2;
  if (compareExprList(a->list, b->list, cursor)) return 2;
  if (combined & NF_REDUCED) return 0;
  if (a->kind == NODE_STRING) return 0;
  if (a->column != b->column) return 2;
  // A column of a on the given cursor also matches one of b with a negative cursor. With cursor 3,
  // a on 3 matches b on -1 but not b on 5.
  if (a->cursor != b->cursor && (a->cursor != cursor || b->cursor >= 0)) return 2;
  return 0;
}

int compareExprList(const ExprNodeList* a, const ExprNodeList* b, int cursor) {
  if (!a && !b) return 0;
  // A missing list and an empty one count as different.
  if (!a || !b || a->count != b->count) return 1;
  for (int i = 0; i < a->count; i++) {
    if (a->items[i].sortOrder != b->items[i].sortOrder) return 1;
    if (compareExpr(a->items[i].expr, b->items[i].expr, cursor)) return 1;
  }
  return 0;
}

void makeRegisterNode(ExprNode* out, const ExprNode* x, int reg) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  const size_t size = (x->flags & NF_TOKEN_ONLY) ? kExprTokenOnlySize
                      : (x->flags & NF_REDUCED)  ? kExprReducedSize
                                                 : kExprFullSize;
  std::memcpy(static_cast<void*>(out), x, size);
  // The register holds x's value: comparisons apply x's affinity (that of
  // a CAST or a sub-query is not in the node's own field).
  out->affinity = exprAffinity(x);
  out->kind2 = x->kind;
  out->kind = NODE_REG_VALUE;
  out->cursor = reg;
  // Operands stay (borrowed) so that collations can still be found below;
  // the node is never freed or walked into. Without the size flags the
  // resolution fields (cleared above for smaller nodes) are readable.
  out->flags &= ~(NF_SKIP | NF_TOKEN_ONLY | NF_REDUCED);
  if (size < kExprFullSize) out->aggIndex = -1;
}

}  // namespace korvex
