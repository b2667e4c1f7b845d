// Expression nodes, lists and name lists: allocation, operands, heights.
#include <cstring>

#include "base/ctype.h"
#include "base/result_codes.h"
#include "compiler/tree_builders.h"
#include "compiler/tree_internal.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {

// Builds expression trees from token spans, bottom up: a node is allocated, its operands or
// arguments are attached, and its height and inherited flags are worked out from them. Children
// must therefore be complete before their parent is made. The builders take ownership of the nodes
// and lists handed to them and free them when an allocation fails, so callers must go on with the
// returned pointer alone. A tree that is too deep is reported through the compile context, yet the
// node is still returned.
void dequoteInPlace(char* z) {
  if (z == nullptr) return;
  char quote = z[0];
  switch (quote) {
    case '\'':
    case '"':
    case '`':
      break;
    case '[':
      quote = ']';
      break;
    default:
      return;
  }
  // The write index j stays behind the read index i, so the text can shrink inside its own buffer.
  // 'it''s' becomes it's: the doubled quote yields one, the last one ends the scan.
  int j = 0;
  for (int i = 1; z[i] != 0; ++i) {
    if (z[i] == quote) {
      if (z[i + 1] != quote) break;
      ++i;
    }
    z[j++] = z[i];
  }
  z[j] = 0;
}

// The caller owns the result. Dequoting works on the copy, leaving the source text untouched, and
// accepts the null of a failed allocation.
char* nameFromToken(Connection* c, const TokenSpan* token) {
  if (token == nullptr || token->text == nullptr) return nullptr;
  char* z = dbStrNDup(c, token->text, token->length);
  dequoteInPlace(z);
  return z;
}

namespace {

// The value of an INTEGER token when it is a 32-bit integer. The whole
// token must be the number.
bool tokenInt32(const char* text, uint32_t n, int32_t* out) {
  const uint8_t* z = reinterpret_cast<const uint8_t*>(text);
  uint32_t i = 0;
  // At least one digit must follow the prefix. A bare 0x takes the decimal path instead, stops at
  // the x and is refused.
  if (n >= 3 && z[0] == '0' && (z[1] == 'x' || z[1] == 'X') && isXDigit(z[2])) {
    i = 2;
    while (i < n && z[i] == '0') ++i;
    uint32_t u = 0;
    for (int digits = 0; i < n && isXDigit(z[i]); ++i) {
      // Leading zeros are already skipped, so this counts significant digits; a ninth would
      // overflow u.
      if (++digits > 8) return false;
      u = u * 16 + uint32_t(hexDigitValue(z[i]));
    }
    // A set top bit would turn negative as int32_t, so 0x7fffffff is accepted and 0x80000000 is
    // refused.
    if (i != n || (u & 0x80000000u) != 0) return false;
    *out = int32_t(u);
    return true;
  }
  while (i < n && z[i] == '0') ++i;
  int64_t v = 0;
  for (int digits = 0; i < n && isDigit(z[i]); ++i) {
    // Ten digits reach at most 9999999999, well inside v, so the range test below is reliable.
    if (++digits > 10) return false;
    v = v * 10 + (z[i] - '0');
  }
  // Without the n == 0 test an empty token would pass as 0. For 12ab, i stops at 2 and the token
  // is refused.
  if (i != n || n == 0 || v > 2147483647) return false;
  *out = int32_t(v);
  return true;
}

}  // namespace

// Node and text share one block, with the text right behind the node, so the token pointer must
// not be freed by itself. A small integer keeps its value in the node and no text at all.
ExprNode* newNode(Connection* c, int kind, const TokenSpan* token, bool dequote) {
  const bool hasText = token != nullptr && token->text != nullptr;
  int32_t value = 0;
  const bool isInt = hasText && kind == NODE_INTEGER && tokenInt32(token->text, token->length, &value);
  const int64_t extra = (hasText && !isInt) ? int64_t(token->length) + 1 : 0;
  auto* p = static_cast<ExprNode*>(dbAllocZero(c, int64_t(sizeof(ExprNode)) + extra));
  if (p == nullptr) return nullptr;
  p->kind = uint8_t(kind);
  // The block is zeroed and 0 is a usable index, so -1 has to be stored explicitly.
  p->aggIndex = -1;
  p->height = 1;
  if (isInt) {
    p->flags |= NF_INT_VALUE;
    p->intValue = value;
  } else if (hasText) {
    p->token = reinterpret_cast<char*>(p + 1);
    if (token->length) std::memcpy(p->token, token->text, token->length);
    p->token[token->length] = 0;
    const char q = token->text[0];
    if (dequote && token->length >= 2 && (q == '\'' || q == '"' || q == '[' || q == '`')) {
      dequoteInPlace(p->token);
      // Dequoting removes the quote from the text, so this flag is what still tells "a" from a
      // plain a.
      if (q == '"') p->flags |= NF_DBL_QUOTED;
    }
  }
  return p;
}

// Height is one more than the tallest child. NF_HOLDS_SELECT decides whether select or list may be
// read. Flags of list elements are merged here, while those of left and right are merged in
// attachChildren.
void setHeight(ExprNode* p) {
  int h = exprHeight(p->left);
  if (exprHeight(p->right) > h) h = exprHeight(p->right);
  if (p->flags & NF_HOLDS_SELECT) {
    const int s = selectHeight(p->select);
    if (s > h) h = s;
  } else if (ExprNodeList* list = p->list) {
    for (int i = 0; i < list->count; ++i) {
      const ExprNode* e = list->items[i].expr;
      if (e == nullptr) continue;
      if (exprHeight(e) > h) h = exprHeight(e);
      p->flags |= e->flags & NF_PROPAGATE;
    }
  }
  p->height = h + 1;
}

namespace {

int listHeight(const ExprNodeList* list) {
  int h = 0;
  if (list == nullptr) return 0;
  for (int i = 0; i < list->count; ++i) {
    const int e = exprHeight(list->items[i].expr);
    if (e > h) h = e;
  }
  return h;
}

int maxOf(int a, int b) { return a > b ? a : b; }

}  // namespace

// Arms of a compound linked through prior count side by side: heights 3 and 5 give 5, not 8.
int selectHeight(const SelectTree* p) {
  int h = 0;
  for (; p != nullptr; p = p->prior) {
    h = maxOf(h, listHeight(p->resultList));
    h = maxOf(h, exprHeight(p->where));
    h = maxOf(h, listHeight(p->groupBy));
    h = maxOf(h, exprHeight(p->having));
    h = maxOf(h, listHeight(p->orderBy));
    h = maxOf(h, exprHeight(p->limit));
    h = maxOf(h, exprHeight(p->offset));
  }
  return h;
}

void attachChildren(Connection* c, ExprNode* node, ExprNode* left, ExprNode* right) {
  if (node == nullptr) {
    freeExpr(c, left);
    freeExpr(c, right);
    return;
  }
  if (right) {
    node->right = right;
    node->flags |= right->flags & NF_PROPAGATE;
  }
  if (left) {
    node->left = left;
    node->flags |= left->flags & NF_PROPAGATE;
  }
  // Must come after both operands are stored, since the height is read from them.
  setHeight(node);
}

int checkHeight(CompileContext* ctx, int height) {
  const int limit = ctx->connection->limits[LIMIT_EXPR_DEPTH];
  // The limit itself is allowed: with a limit of 100, height 100 passes and 101 is reported.
  if (height <= limit) return KORVEX_OK;
  compileError(ctx, "Expression tree is too large (maximum depth %d)", limit);
  return KORVEX_ERROR;
}

namespace {

// True when p is an integer constant equal to 0, looking through unary
// plus and minus.
bool isIntegerZero(const ExprNode* p) {
  for (;;) {
    if (p->flags & NF_INT_VALUE) return p->intValue == 0;
    // A sign without an operand ends the search here, before p could become null.
    if ((p->kind != NODE_UNARY_PLUS && p->kind != NODE_NEGATE) || exprLeft(p) == nullptr)
      return false;
    p = p->left;
  }
}

bool alwaysFalse(const ExprNode* p) {
  // Terms marked as coming from a join are never folded, because a false ON condition of an outer
  // join does not remove the row.
  return !(p->flags & NF_FROM_JOIN) && isIntegerZero(p);
}

const TokenSpan kZeroToken = {"0", 1};

}  // namespace

// A null side means no condition, so the other side is returned as it is.
ExprNode* makeAnd(Connection* c, ExprNode* left, ExprNode* right) {
  if (left == nullptr) return right;
  if (right == nullptr) return left;
  // 0 AND x is 0 even when x is NULL, so both trees can give way to one literal.
  if (alwaysFalse(left) || alwaysFalse(right)) {
    freeExpr(c, left);
    freeExpr(c, right);
    return newNode(c, NODE_INTEGER, &kZeroToken, false);
  }
  ExprNode* p = newNode(c, NODE_AND, nullptr, false);
  attachChildren(c, p, left, right);
  return p;
}

ExprNode* newNodeWithChildren(CompileContext* ctx, int kind, ExprNode* left, ExprNode* right,
                              const TokenSpan* token) {
  Connection* c = ctx->connection;
  ExprNode* p;
  // Folding discards operand trees, so it is tried only while no error has been counted; otherwise
  // a plain AND node is built.
  if (kind == NODE_AND && left && right && ctx->errorCount == 0) {
    p = makeAnd(c, left, right);
  } else {
    p = newNode(c, kind, token, true);
    attachChildren(c, p, left, right);
  }
  if (p) checkHeight(ctx, p->height);
  return p;
}

ExprNode* newFunctionCall(CompileContext* ctx, ExprNodeList* args, const TokenSpan* name) {
  Connection* c = ctx->connection;
  ExprNode* p = newNode(c, NODE_FUNCTION, name, true);
  if (p == nullptr) {
    freeList(c, args);
    return nullptr;
  }
  p->list = args;
  setHeight(p);
  checkHeight(ctx, p->height);
  return p;
}

// ---------------------------------------------------------------------------
// Lists.

ExprNodeList* listAppend(CompileContext* ctx, ExprNodeList* list, ExprNode* expr) {
  Connection* c = ctx->connection;
  if (list == nullptr) {
    list = static_cast<ExprNodeList*>(dbAllocZero(c, sizeof(ExprNodeList)));
    if (list == nullptr) {
      freeExpr(c, expr);
      return nullptr;
    }
  }
  const int32_t n = list->count;
  if ((n & (n - 1)) == 0) {  // 0 or a power of two: the array is full
    // Capacity is not stored but implied by count: the array grows to 1, 2, 4, 8 slots. A list of
    // five items must therefore have room for eight, however it was built.
    const int64_t capacity = n == 0 ? 1 : 2 * int64_t(n);
    auto* items = static_cast<ExprListItem*>(
        dbReallocOrKeep(c, list->items, capacity * int64_t(sizeof(ExprListItem))));
    if (items == nullptr) {
      freeExpr(c, expr);
      freeList(c, list);
      return nullptr;
    }
    list->items = items;
  }
  ExprListItem* item = &list->items[n];
  // Grown memory is not cleared, and listSetName and listSetSpan free the old pointers they find
  // here.
  std::memset(static_cast<void*>(item), 0, sizeof *item);
  item->expr = expr;
  list->count = n + 1;
  return list;
}

void listSetName(CompileContext* ctx, ExprNodeList* list, const TokenSpan* name, bool dequote) {
  if (list == nullptr || list->count == 0 || name == nullptr) return;
  Connection* c = ctx->connection;
  // Names go to the newest element, so this has to be called before the next append.
  ExprListItem* item = &list->items[list->count - 1];
  dbFree(c, item->name);
  item->name = name->text ? dbStrNDup(c, name->text, name->length) : nullptr;
  if (dequote) dequoteInPlace(item->name);
}

void listSetSpan(CompileContext* ctx, ExprNodeList* list, const ExprSpan* span) {
  if (list == nullptr || list->count == 0 || span == nullptr || span->start == nullptr) return;
  Connection* c = ctx->connection;
  ExprListItem* item = &list->items[list->count - 1];
  dbFree(c, item->span);
  item->span = dbStrNDup(c, span->start, span->end - span->start);
}

void listSetSortOrder(ExprNodeList* list, int sortOrder) {
  if (list == nullptr || list->count == 0) return;
  list->items[list->count - 1].sortOrder = uint8_t(sortOrder);
}

void listCheckLength(CompileContext* ctx, const ExprNodeList* list, const char* what) {
  if (list && list->count > ctx->connection->limits[LIMIT_COLUMN])
    compileError(ctx, "too many columns in %s", what);
}

IdentList* identListAppend(CompileContext* ctx, IdentList* list, const TokenSpan* name) {
  Connection* c = ctx->connection;
  // With a null list this returns null too, so null does not always mean a failed allocation.
  if (name == nullptr || name->text == nullptr) return list;  // nothing to append
  if (list == nullptr) {
    list = static_cast<IdentList*>(dbAllocZero(c, sizeof(IdentList)));
    if (list == nullptr) return nullptr;
  }
  const int32_t n = list->count;
  if ((n & (n - 1)) == 0) {
    const int64_t capacity = n == 0 ? 1 : 2 * int64_t(n);
    auto* items = static_cast<IdentItem*>(
        dbReallocOrKeep(c, list->items, capacity * int64_t(sizeof(IdentItem))));
    if (items == nullptr) {
      freeIdentList(c, list);
      return nullptr;
    }
    list->items = items;
  }
  char* z = nameFromToken(c, name);
  // Slot n is still outside count here, so the list is freed without its unfilled entry.
  if (z == nullptr) {
    freeIdentList(c, list);
    return nullptr;
  }
  list->items[n].name = z;
  list->items[n].index = 0;
  list->count = n + 1;
  return list;
}

}  // namespace korvex
