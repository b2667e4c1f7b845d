// Deep copies of syntax trees.
//
// Every copy either succeeds whole or returns none with nothing left
// allocated: each record is linked into the copy before its parts are
// copied, so that on failure the ordinary free releases exactly what was
// made.
//
// A reduced copy lays an expression tree out in one block: each node at the
// reduced size (it has an operand, list or sub-query) or the token-only size
// (a leaf), followed by its text, every node starting on an 8-byte boundary.
// Only the root owns the block; every other node in it carries NF_STATIC so
// that freeing the tree releases the block once, through the root.
#include <cstring>

#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "core/db_alloc.h"

namespace korvex {
namespace {

constexpr uint32_t kLayoutFlags = NF_REDUCED | NF_TOKEN_ONLY | NF_STATIC | NF_OWN_TOKEN;

int64_t round8(int64_t n) { return (n + 7) & ~int64_t(7); }

size_t storedSize(const ExprNode* p) {
  if (p->flags & NF_TOKEN_ONLY) return kExprTokenOnlySize;
  if (p->flags & NF_REDUCED) return kExprReducedSize;
  return kExprFullSize;
}

size_t textBytes(const ExprNode* p) {
  const char* t = exprText(p);
  return t ? std::strlen(t) + 1 : 0;
}

// Whether the reduced copy of p needs the reduced size rather than the
// token-only one. (A right operand alone also counts, so it is never lost.)
bool hasSubtrees(const ExprNode* p) {
  return !(p->flags & NF_TOKEN_ONLY) && (p->left || p->right || p->list);
}

size_t reducedNodeSize(const ExprNode* p) {
  return hasSubtrees(p) ? kExprReducedSize : kExprTokenOnlySize;
}

// Bytes of the block holding p and, recursively, its operands.
int64_t reducedBlockBytes(const ExprNode* p) {
  if (p == nullptr) return 0;
  int64_t n = round8(int64_t(reducedNodeSize(p) + textBytes(p)));
  if (hasSubtrees(p)) n += reducedBlockBytes(p->left) + reducedBlockBytes(p->right);
  return n;
}

// Places a copy of p at *cursor and advances it. Lists and sub-queries are
// copied into blocks of their own; a failure there sets *failed and leaves
// the field empty.
ExprNode* placeReduced(Connection* c, const ExprNode* p, char** cursor, bool isRoot,
                       bool* failed) {
  const size_t size = reducedNodeSize(p);
  const size_t text = textBytes(p);
  auto* n = reinterpret_cast<ExprNode*>(*cursor);
  std::memcpy(static_cast<void*>(n), p, size);  // the source is at least this large
  n->flags = (p->flags & ~kLayoutFlags) | (size == kExprReducedSize ? NF_REDUCED : NF_TOKEN_ONLY) |
             (isRoot ? 0 : NF_STATIC);
  if (text) {
    char* z = *cursor + size;
    std::memcpy(z, p->token, text);
    n->token = z;
  }
  *cursor += round8(int64_t(size + text));
  if (size == kExprReducedSize) {
    n->left = nullptr;
    n->right = nullptr;
    n->list = nullptr;
    if (p->left) n->left = placeReduced(c, p->left, cursor, false, failed);
    if (p->right) n->right = placeReduced(c, p->right, cursor, false, failed);
    if (p->flags & NF_HOLDS_SELECT) {
      n->select = copySelect(c, p->select, true);
      if (p->select && !n->select) *failed = true;
    } else if (p->list) {
      n->list = copyList(c, p->list, true);
      if (!n->list) *failed = true;
    }
  }
  return n;
}

ExprNode* copyReduced(Connection* c, const ExprNode* p) {
  char* block = static_cast<char*>(dbAlloc(c, reducedBlockBytes(p)));
  if (block == nullptr) return nullptr;
  char* cursor = block;
  bool failed = false;
  ExprNode* root = placeReduced(c, p, &cursor, true, &failed);
  if (failed) {
    freeExpr(c, root);
    return nullptr;
  }
  return root;
}

ExprNode* copyFull(Connection* c, const ExprNode* p) {
  const size_t text = textBytes(p);
  auto* n = static_cast<ExprNode*>(dbAlloc(c, int64_t(sizeof(ExprNode) + text)));
  if (n == nullptr) return nullptr;
  const size_t stored = storedSize(p);
  std::memcpy(static_cast<void*>(n), p, stored);
  std::memset(reinterpret_cast<char*>(n) + stored, 0, sizeof(ExprNode) - stored);
  n->flags &= ~kLayoutFlags;
  if (text) {
    n->token = reinterpret_cast<char*>(n + 1);
    std::memcpy(n->token, p->token, text);
  }
  if (p->flags & NF_TOKEN_ONLY) {
    n->height = 1;  // a token-only node is a leaf; its height was not stored
    return n;
  }
  n->left = nullptr;
  n->right = nullptr;
  n->list = nullptr;
  bool ok = true;
  if (p->left) ok = (n->left = copyFull(c, p->left)) != nullptr;
  if (ok && p->right) ok = (n->right = copyFull(c, p->right)) != nullptr;
  if (ok && (p->flags & NF_HOLDS_SELECT)) {
    ok = !p->select || (n->select = copySelect(c, p->select, false)) != nullptr;
  } else if (ok && p->list) {
    ok = (n->list = copyList(c, p->list, false)) != nullptr;
  }
  if (!ok) {
    freeExpr(c, n);
    return nullptr;
  }
  return n;
}

// Copies a text field; false only when a text existed and could not be copied.
bool copyText(Connection* c, char** to, const char* from) {
  *to = nullptr;
  if (from == nullptr) return true;
  *to = dbStrDup(c, from);
  return *to != nullptr;
}

}  // namespace

ExprNode* copyExpr(Connection* c, const ExprNode* p, bool reduce) {
  if (p == nullptr) return nullptr;
  return reduce ? copyReduced(c, p) : copyFull(c, p);
}

ExprNodeList* copyList(Connection* c, const ExprNodeList* list, bool reduce) {
  if (list == nullptr) return nullptr;
  auto* n = static_cast<ExprNodeList*>(dbAllocZero(c, sizeof(ExprNodeList)));
  if (n == nullptr) return nullptr;
  // Keep the power-of-two capacity that listAppend relies on.
  int64_t capacity = 1;
  while (capacity < list->count) capacity *= 2;
  n->items = static_cast<ExprListItem*>(dbAlloc(c, capacity * int64_t(sizeof(ExprListItem))));
  if (n->items == nullptr) {
    dbFree(c, n);
    return nullptr;
  }
  for (int i = 0; i < list->count; ++i) {
    const ExprListItem* from = &list->items[i];
    ExprListItem* to = &n->items[i];
    *to = *from;
    to->expr = nullptr;
    to->name = nullptr;
    to->span = nullptr;
    n->count = i + 1;
    bool ok = !from->expr || (to->expr = copyExpr(c, from->expr, reduce)) != nullptr;
    ok = ok && copyText(c, &to->name, from->name) && copyText(c, &to->span, from->span);
    if (!ok) {
      freeList(c, n);
      return nullptr;
    }
  }
  return n;
}

IdentList* copyIdentList(Connection* c, const IdentList* list) {
  if (list == nullptr) return nullptr;
  auto* n = static_cast<IdentList*>(dbAllocZero(c, sizeof(IdentList)));
  if (n == nullptr) return nullptr;
  int64_t capacity = 1;
  while (capacity < list->count) capacity *= 2;
  n->items = static_cast<IdentItem*>(dbAlloc(c, capacity * int64_t(sizeof(IdentItem))));
  if (n->items == nullptr) {
    dbFree(c, n);
    return nullptr;
  }
  for (int i = 0; i < list->count; ++i) {
    n->items[i].index = list->items[i].index;
    n->count = i + 1;
    if (!copyText(c, &n->items[i].name, list->items[i].name)) {
      freeIdentList(c, n);
      return nullptr;
    }
  }
  return n;
}

FromList* copyFromList(Connection* c, const FromList* list, bool reduce) {
  if (list == nullptr) return nullptr;
  const int32_t capacity = list->count > 0 ? list->count : 1;
  auto* n = static_cast<FromList*>(dbAllocZero(
      c, int64_t(offsetof(FromList, items)) + capacity * int64_t(sizeof(FromItem))));
  if (n == nullptr) return nullptr;
  n->capacity = capacity;
  for (int i = 0; i < list->count; ++i) {
    const FromItem* from = &list->items[i];
    FromItem* to = &n->items[i];
    *to = *from;  // plain fields; the owned ones are replaced below
    to->databaseName = to->tableName = to->alias = to->indexName = nullptr;
    to->subquery = nullptr;
    to->on = nullptr;
    to->usingList = nullptr;
    // The copy holds a reference of its own to the table it found.
    if (to->tableDef) retainFromTable(to->tableDef);
    n->count = i + 1;
    bool ok = copyText(c, &to->databaseName, from->databaseName) &&
              copyText(c, &to->tableName, from->tableName) &&
              copyText(c, &to->alias, from->alias) && copyText(c, &to->indexName, from->indexName);
    ok = ok && (!from->subquery || (to->subquery = copySelect(c, from->subquery, reduce)));
    ok = ok && (!from->on || (to->on = copyExpr(c, from->on, reduce)));
    ok = ok && (!from->usingList || (to->usingList = copyIdentList(c, from->usingList)));
    if (!ok) {
      freeFromList(c, n);
      return nullptr;
    }
  }
  return n;
}

WithClause* copyWith(Connection* c, const WithClause* with, bool reduce) {
  if (with == nullptr) return nullptr;
  auto* n = static_cast<WithClause*>(dbAllocZero(
      c, int64_t(offsetof(WithClause, entries)) + with->count * int64_t(sizeof(CteDef))));
  if (n == nullptr) return nullptr;
  for (int i = 0; i < with->count; ++i) {
    const CteDef* from = &with->entries[i];
    CteDef* to = &n->entries[i];
    n->count = i + 1;
    bool ok = copyText(c, &to->name, from->name);
    ok = ok && (!from->columns || (to->columns = copyList(c, from->columns, reduce)));
    ok = ok && (!from->select || (to->select = copySelect(c, from->select, reduce)));
    if (!ok) {
      freeWith(c, n);
      return nullptr;
    }
  }
  return n;
}

SelectTree* copySelect(Connection* c, const SelectTree* p, bool reduce) {
  SelectTree* root = nullptr;
  SelectTree* right = nullptr;  // copy of the arm to the right of the current one
  for (; p != nullptr; p = p->prior) {
    auto* n = static_cast<SelectTree*>(dbAllocZero(c, sizeof(SelectTree)));
    if (n == nullptr) {
      freeSelect(c, root);
      return nullptr;
    }
    if (right) {
      right->prior = n;
      n->next = right;
    } else {
      root = n;
    }
    right = n;
    n->op = p->op;
    n->selFlags = p->selFlags & ~SEL_USES_EPHEMERAL;
    n->estRows = p->estRows;
    // Registers and instruction addresses belong to the program the source
    // was coded into; the copy starts fresh.
    n->openEphemeralAddr[0] = -1;
    n->openEphemeralAddr[1] = -1;
    bool ok = !p->resultList || (n->resultList = copyList(c, p->resultList, reduce));
    ok = ok && (!p->from || (n->from = copyFromList(c, p->from, reduce)));
    ok = ok && (!p->where || (n->where = copyExpr(c, p->where, reduce)));
    ok = ok && (!p->groupBy || (n->groupBy = copyList(c, p->groupBy, reduce)));
    ok = ok && (!p->having || (n->having = copyExpr(c, p->having, reduce)));
    ok = ok && (!p->orderBy || (n->orderBy = copyList(c, p->orderBy, reduce)));
    ok = ok && (!p->limit || (n->limit = copyExpr(c, p->limit, reduce)));
    ok = ok && (!p->offset || (n->offset = copyExpr(c, p->offset, reduce)));
    ok = ok && (!p->with || (n->with = copyWith(c, p->with, reduce)));
    if (!ok) {
      freeSelect(c, root);
      return nullptr;
    }
  }
  return root;
}

}  // namespace korvex
