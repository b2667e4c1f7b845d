// The tree shapes of expression constructs that take more than one node.
#include "base/ctype.h"
#include "compiler/tree_builders.h"
#include "core/connection.h"

namespace korvex {
namespace {

// Assembles expression trees for constructs such as qualified names, LIKE, BETWEEN, IN, CASE and
// result columns, out of the basic node and list constructors. The builders take over the trees
// passed to them: when an allocation fails, they free whatever has not yet been handed to a
// constructor and return null. Children given at creation are attached by the constructor, while
// lists and sub-queries go in afterwards through attachList or attachSelect, which bring the
// height up to date. Negated forms mostly become a NODE_NOT above the positive form.
const TokenSpan kZero = {"0", 1};
const TokenSpan kOne = {"1", 1};

ExprNode* nameNode(CompileContext* ctx, const TokenSpan* token) {
  return newNodeWithChildren(ctx, NODE_NAME, nullptr, nullptr, token);
}

// A null p passes straight through, so callers can wrap a failed build without testing it first.
ExprNode* negateIf(CompileContext* ctx, ExprNode* p, bool negated) {
  if (!negated || p == nullptr) return p;
  return newNodeWithChildren(ctx, NODE_NOT, p, nullptr, nullptr);
}

// Gives node its list (or sub-query), recomputes its height and applies
// the depth check.
ExprNode* attachList(CompileContext* ctx, ExprNode* node, ExprNodeList* list) {
  node->list = list;
  setHeight(node);
  checkHeight(ctx, node->height);
  return node;
}

// The node was created without the sub-query, so its height must be recomputed before the depth
// check. The node is returned even when that check reports an error.
ExprNode* attachSelect(CompileContext* ctx, ExprNode* node, SelectTree* select) {
  node->select = select;
  node->flags |= NF_HOLDS_SELECT | NF_HAS_SUBQUERY;
  setHeight(node);
  checkHeight(ctx, node->height);
  return node;
}

// A missing token and one without text both count as length 0, which is how the builders below
// recognise an omitted optional clause.
int tokenLength(const TokenSpan* t) { return t && t->text ? int(t->length) : 0; }
const char* tokenText(const TokenSpan* t) { return t && t->text ? t->text : ""; }

}  // namespace

// Nests to the right: a.b gives DOT(a, b) and a.b.c gives DOT(a, DOT(b, c)). c is null for a
// two-part name.
ExprNode* makeQualifiedName(CompileContext* ctx, const TokenSpan* a, const TokenSpan* b,
                            const TokenSpan* c) {
  Connection* db = ctx->connection;
  ExprNode* first = nameNode(ctx, a);
  ExprNode* second = nameNode(ctx, b);
  ExprNode* third = c ? nameNode(ctx, c) : nullptr;
  if (first == nullptr || second == nullptr || (c && third == nullptr)) {
    freeExpr(db, first);
    freeExpr(db, second);
    freeExpr(db, third);
    return nullptr;
  }
  if (third) {
    second = newNodeWithChildren(ctx, NODE_DOT, second, third, nullptr);
    // The failed constructor has already taken second and third, so only first is still owned
    // here.
    if (second == nullptr) {
      freeExpr(db, first);
      return nullptr;
    }
  }
  return newNodeWithChildren(ctx, NODE_DOT, first, second, nullptr);
}

// A '#' followed by a digit names a register directly and is accepted only in nested compilation;
// other tokens become NODE_PARAMETER.
ExprNode* makeVariable(CompileContext* ctx, const TokenSpan* token) {
  const char* z = token->text;
  if (token->length >= 2 && z[0] == '#' && isDigit(uint8_t(z[1]))) {
    if (!ctx->nested) {
      compileError(ctx, "near \"%.*s\": syntax error", int(token->length), z);
      return nullptr;
    }
    ExprNode* p = newNodeWithChildren(ctx, NODE_REG_VALUE, nullptr, nullptr, token);
    if (p) {
      int64_t reg = 0;
      // For "#12", reg goes 1, then 12. The loop stops once reg passes 0x7fffffff, so the 64-bit
      // sum cannot overflow however many digits follow, and the result is then clamped to fit
      // cursor.
      for (uint32_t i = 1; i < token->length && isDigit(uint8_t(z[i])) && reg <= 0x7fffffff; ++i)
        reg = reg * 10 + (z[i] - '0');
      p->cursor = reg > 0x7fffffff ? 0x7fffffff : int32_t(reg);
    }
    return p;
  }
  return newNodeWithChildren(ctx, NODE_PARAMETER, nullptr, nullptr, token);
}

// An empty name returns expr unchanged. expr may be null: indexListAppend uses such a node just to
// carry a collation name.
ExprNode* makeCollate(CompileContext* ctx, ExprNode* expr, const TokenSpan* name) {
  if (tokenLength(name) == 0) return expr;
  Connection* c = ctx->connection;
  ExprNode* p = newNode(c, NODE_COLLATE, name, true);
  if (p == nullptr) {
    freeExpr(c, expr);
    return nullptr;
  }
  p->flags |= NF_HAS_COLLATE | NF_SKIP;
  attachChildren(c, p, expr, nullptr);
  // A postfix chain (x COLLATE a COLLATE b ...) does not grow the parser
  // stack, so only this test bounds its depth.
  checkHeight(ctx, p->height);
  return p;
}

// Too many arguments are reported, but the node is still built, so args passes to newFunctionCall
// in either case.
ExprNode* makeFunction(CompileContext* ctx, ExprNodeList* args, const TokenSpan* name,
                       bool distinct) {
  if (args && args->count > ctx->connection->limits[LIMIT_FUNCTION_ARG])
    compileError(ctx, "too many arguments on function %.*s", tokenLength(name), tokenText(name));
  ExprNode* p = newFunctionCall(ctx, args, name);
  if (p && distinct) p->flags |= NF_DISTINCT;
  return p;
}

ExprNode* makeIs(CompileContext* ctx, ExprNode* x, ExprNode* y, bool negated) {
  // Read before the constructor runs, because y belongs to it afterwards and may be gone if it
  // fails.
  const bool yIsNull = y != nullptr && y->kind == NODE_NULL;
  ExprNode* p = newNodeWithChildren(ctx, negated ? NODE_ISNOT : NODE_IS, x, y, nullptr);
  if (p && yIsNull) {
    // x IS NULL becomes the one-operand NODE_ISNULL, and x IS NOT NULL becomes NODE_NOTNULL. The
    // literal on the right is dropped, so the height is computed again.
    p->kind = negated ? NODE_NOTNULL : NODE_ISNULL;
    freeExpr(ctx->connection, p->right);
    p->right = nullptr;
    setHeight(p);
  }
  return p;
}

// Becomes a call of the function named by the operator token, with the pattern first: x LIKE y
// ESCAPE z has the arguments (y, x, z).
ExprNode* makeLike(CompileContext* ctx, ExprNode* x, const TokenSpan* op, ExprNode* y,
                   ExprNode* escape, bool negated) {
  Connection* c = ctx->connection;
  ExprNodeList* args = listAppend(ctx, nullptr, y);
  if (args == nullptr) {
    // The failed append has consumed y; x and escape were not yet in the list and must be freed
    // separately.
    freeExpr(c, x);
    freeExpr(c, escape);
    return nullptr;
  }
  args = listAppend(ctx, args, x);
  if (args == nullptr) {
    freeExpr(c, escape);
    return nullptr;
  }
  if (escape) {
    args = listAppend(ctx, args, escape);
    if (args == nullptr) return nullptr;
  }
  ExprNode* p = newFunctionCall(ctx, args, op);
  if (p == nullptr) return nullptr;
  p->flags |= NF_INFIX_CALL;
  return negateIf(ctx, p, negated);
}

// x stays the left child and the bounds form a two-item list, lo then hi. x NOT BETWEEN 1 AND 5 is
// NOT over BETWEEN(x, [1, 5]).
ExprNode* makeBetween(CompileContext* ctx, ExprNode* x, ExprNode* lo, ExprNode* hi,
                      bool negated) {
  Connection* c = ctx->connection;
  ExprNodeList* bounds = listAppend(ctx, nullptr, lo);
  if (bounds == nullptr) {
    freeExpr(c, x);
    freeExpr(c, hi);
    return nullptr;
  }
  bounds = listAppend(ctx, bounds, hi);
  if (bounds == nullptr) {
    freeExpr(c, x);
    return nullptr;
  }
  ExprNode* p = newNodeWithChildren(ctx, NODE_BETWEEN, x, nullptr, nullptr);
  if (p == nullptr) {
    freeList(c, bounds);
    return nullptr;
  }
  return negateIf(ctx, attachList(ctx, p, bounds), negated);
}

ExprNode* makeInList(CompileContext* ctx, ExprNode* x, ExprNodeList* list, bool negated) {
  Connection* c = ctx->connection;
  if (list == nullptr || list->count == 0) {
    // x IN () is false and x NOT IN () true, whatever x is: x is never run.
    freeExpr(c, x);
    freeList(c, list);
    return newNodeWithChildren(ctx, NODE_INTEGER, nullptr, nullptr, negated ? &kOne : &kZero);
  }
  if (list->count == 1) {
    ExprNode* v = list->items[0].expr;
    // Detached first, so that freeing the list leaves the value alive for the comparison.
    list->items[0].expr = nullptr;
    freeList(c, list);
    if (v) {
      // x IN (v) becomes x = v, and x NOT IN (v) becomes x <> v. The list form takes collation and
      // affinity from x alone (see codeIn), so v is marked not to contribute its own.
      v->flags &= ~NF_HAS_COLLATE;
      v->flags |= NF_NO_AFFINITY;
    }
    return newNodeWithChildren(ctx, negated ? NODE_NE : NODE_EQ, x, v, nullptr);
  }
  ExprNode* p = newNodeWithChildren(ctx, NODE_IN, x, nullptr, nullptr);
  if (p == nullptr) {
    freeList(c, list);
    return nullptr;
  }
  return negateIf(ctx, attachList(ctx, p, list), negated);
}

ExprNode* makeInSelect(CompileContext* ctx, ExprNode* x, SelectTree* select, bool negated) {
  ExprNode* p = newNodeWithChildren(ctx, NODE_IN, x, nullptr, nullptr);
  if (p == nullptr) {
    freeSelect(ctx->connection, select);
    return nullptr;
  }
  return negateIf(ctx, attachSelect(ctx, p, select), negated);
}

// x IN name is turned into a sub-query whose FROM holds just that table, then handled by
// makeInSelect.
ExprNode* makeInTable(CompileContext* ctx, ExprNode* x, const TokenSpan* name,
                      const TokenSpan* suffix, bool negated) {
  FromList* from = fromListAppend(ctx, nullptr, name, suffix);
  SelectTree* select =
      from ? newSelect(ctx, nullptr, from, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr)
           : nullptr;
  if (select == nullptr) {
    // x has not been handed to any constructor yet, so it is freed here.
    freeExpr(ctx->connection, x);
    return nullptr;
  }
  return makeInSelect(ctx, x, select, negated);
}

// kind decides what codeSubquery yields: a value that starts as NULL for NODE_SELECT, or a flag
// that starts at 0 for EXISTS.
ExprNode* makeSubquery(CompileContext* ctx, int kind, SelectTree* select) {
  ExprNode* p = newNodeWithChildren(ctx, kind, nullptr, nullptr, nullptr);
  if (p == nullptr) {
    freeSelect(ctx->connection, select);
    return nullptr;
  }
  return attachSelect(ctx, p, select);
}

ExprNode* makeCase(CompileContext* ctx, ExprNode* operand, ExprNodeList* whenThen,
                   ExprNode* elseValue) {
  Connection* c = ctx->connection;
  if (elseValue) {
    // The ELSE value goes last, without a partner: WHEN a THEN b ELSE c gives three items, so an
    // odd count tells that an ELSE is present.
    whenThen = listAppend(ctx, whenThen, elseValue);
    if (whenThen == nullptr) {
      freeExpr(c, operand);
      return nullptr;
    }
  }
  ExprNode* p = newNodeWithChildren(ctx, NODE_CASE, operand, nullptr, nullptr);
  if (p == nullptr) {
    freeList(c, whenThen);
    return nullptr;
  }
  return attachList(ctx, p, whenThen);
}

ExprNode* makeRaise(CompileContext* ctx, int action, const TokenSpan* message) {
  ExprNode* p = newNodeWithChildren(ctx, NODE_RAISE, nullptr, nullptr, message);
  // The affinity field holds the RAISE action here, not a type affinity.
  if (p) p->affinity = char(action);
  return p;
}

ExprNodeList* resultListAppend(CompileContext* ctx, ExprNodeList* list, const ExprSpan* expr,
                               const TokenSpan* alias) {
  list = listAppend(ctx, list, expr->expr);
  if (list == nullptr) return nullptr;
  if (tokenLength(alias) > 0) listSetName(ctx, list, alias, true);
  listSetSpan(ctx, list, expr);
  return list;
}

// A plain * is a lone NODE_ALL_COLUMNS, while t.* is DOT(t, *). A failure at either step leaves
// star null, and the list is then freed below.
ExprNodeList* resultListAppendStar(CompileContext* ctx, ExprNodeList* list,
                                   const TokenSpan* table) {
  Connection* c = ctx->connection;
  ExprNode* star = newNode(c, NODE_ALL_COLUMNS, nullptr, false);
  if (star && table) {
    ExprNode* name = nameNode(ctx, table);
    if (name == nullptr) {
      freeExpr(c, star);
      star = nullptr;
    } else {
      star = newNodeWithChildren(ctx, NODE_DOT, name, star, nullptr);
    }
  }
  if (star == nullptr) {
    freeList(c, list);
    return nullptr;
  }
  return listAppend(ctx, list, star);
}

// The column name is stored as the item's name, not as an expression. The item's expression is a
// childless COLLATE node, or null when no collation is given.
ExprNodeList* indexListAppend(CompileContext* ctx, ExprNodeList* list, const TokenSpan* name,
                              const TokenSpan* collation, int sortOrder) {
  ExprNode* collate = nullptr;
  if (tokenLength(collation) > 0) {
    collate = makeCollate(ctx, nullptr, collation);
    if (collate == nullptr) {
      // The list has not been passed to listAppend yet, so this exit has to free it.
      freeList(ctx->connection, list);
      return nullptr;
    }
  }
  list = listAppend(ctx, list, collate);
  if (list == nullptr) return nullptr;
  listSetName(ctx, list, name, true);
  listSetSortOrder(list, sortOrder);
  listCheckLength(ctx, list, "index");
  return list;
}

}  // namespace korvex
