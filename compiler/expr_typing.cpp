// Typing rules of comparisons (affinity and collation), the declared-type
// affinity rule, and looking through transparent wrappers.
#include "base/ctype.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "core/connection.h"
#include "vm/value.h"

namespace korvex {

// Peels nested wrappers until it meets a node without NF_SKIP. A likelihood call keeps its operand
// as the first argument, other wrappers as the left child. The result is null for a null input or
// a wrapper without an operand, so callers must test it.
ExprNode* skipWrappers(ExprNode* e) {
  while (e && (e->flags & NF_SKIP)) {
    if (e->flags & NF_LIKELIHOOD) {
      ExprNodeList* args = exprList(e);
      e = args && args->count > 0 ? args->items[0].expr : nullptr;
    } else {
      e = exprLeft(e);
    }
  }
  return e;
}

// Returns 0 for "no affinity", which compareAffinity treats differently from AFFINITY_BLOB. A
// sub-query takes the affinity of its first result column, found by recursion.
char exprAffinity(const ExprNode* e) {
  e = skipWrappers(const_cast<ExprNode*>(e));
  if (!e || (e->flags & NF_NO_AFFINITY)) return 0;
  switch (e->kind) {
    case NODE_SELECT: {
      const SelectTree* s = exprSelect(e);
      return s && s->resultList && s->resultList->count > 0
                 ? exprAffinity(s->resultList->items[0].expr)
                 : 0;
    }
    case NODE_CAST:
      return affinityOfType(e->token, nullptr);
    case NODE_COLUMN_REF:
    case NODE_AGG_COLUMN_REF:
    case NODE_REG_VALUE:
      if (const TableDef* t = nodeTable(e)) {
        // A negative column is the row id, which has no column entry to ask.
        return e->column < 0 ? AFFINITY_INTEGER : tableColumnAffinity(t, e->column);
      }
      break;
    default:
      break;
  }
  return e->affinity;
}

// Expects the numeric affinities to be ordered from AFFINITY_NUMERIC upward. With affinities on
// both sides, one numeric side makes the comparison numeric; otherwise AFFINITY_BLOB is used. With
// an affinity on one side only, that one applies.
char compareAffinity(const ExprNode* e, char aff2) {
  const char aff1 = exprAffinity(e);
  if (aff1 && aff2) {
    return aff1 >= AFFINITY_NUMERIC || aff2 >= AFFINITY_NUMERIC ? AFFINITY_NUMERIC
                                                               : AFFINITY_BLOB;
  }
  if (!aff1 && !aff2) return AFFINITY_BLOB;
  return aff1 ? aff1 : aff2;
}

// Follows a single path down the tree until a COLLATE or a column decides. Null means that nothing
// on the path names a collation, and the caller must choose.
CollationDef* exprCollation(CompileContext* ctx, const ExprNode* e) {
  Connection* c = ctx->connection;
  const ExprNode* p = e;
  while (p) {
    if (p->flags & NF_NO_AFFINITY) break;
    const int kind = p->kind;
    if (kind == NODE_CAST || kind == NODE_UNARY_PLUS) {
      p = exprLeft(p);
      continue;
    }
    if (kind == NODE_COLLATE || (kind == NODE_REG_VALUE && p->kind2 == NODE_COLLATE)) {
      return getCollation(ctx, p->token);
    }
    if (kind == NODE_COLUMN_REF || kind == NODE_AGG_COLUMN_REF || kind == NODE_REG_VALUE ||
        kind == NODE_OLDNEW_REF) {
      const TableDef* t = nodeTable(p);
      if (t) {
        if (p->column < 0) return nullptr;
        const char* name = tableColumnCollation(t, p->column);
        return name ? getCollation(ctx, name) : findCollation(c, c->encoding, nullptr, false);
      }
    }
    // NF_HAS_COLLATE marks a tree with a COLLATE somewhere below; without it, going deeper cannot
    // find one. The left child is preferred, then the first marked list item, then the right
    // child.
    if (!(p->flags & NF_HAS_COLLATE)) break;
    const ExprNode* left = exprLeft(p);
    if (left && (left->flags & NF_HAS_COLLATE)) {
      p = left;
      continue;
    }
    const ExprNode* next = exprRight(p);
    if (const ExprNodeList* list = exprList(p)) {
      for (int i = 0; i < list->count; i++) {
        const ExprNode* item = list->items[i].expr;
        if (item && (item->flags & NF_HAS_COLLATE)) {
          next = item;
          break;
        }
      }
    }
    p = next;
  }
  return nullptr;
}

// An explicit COLLATE on either side beats a column's declared collation, so in "a = b COLLATE x"
// x wins even if a declares another. Between equals, the left side wins.
CollationDef* comparisonCollation(CompileContext* ctx, const ExprNode* left,
                                  const ExprNode* right) {
  if (left && (left->flags & NF_HAS_COLLATE)) return exprCollation(ctx, left);
  if (right && (right->flags & NF_HAS_COLLATE)) return exprCollation(ctx, right);
  CollationDef* coll = left ? exprCollation(ctx, left) : nullptr;
  if (!coll && right) coll = exprCollation(ctx, right);
  return coll;
}

char affinityOfType(const char* type, int* sizeEstimate) {
  char affinity = AFFINITY_NUMERIC;
  const char* remembered = nullptr;
  if (type) {
    // h holds the last four letters, case folded: each shift pushes the oldest out of the 32 bits.
    // This finds the words anywhere in the type name.
    uint32_t h = 0;
    for (const char* z = type; *z;) {
      h = (h << 8) + foldCase(uint8_t(*z));
      ++z;
      if (h == (('c' << 24) + ('h' << 16) + ('a' << 8) + 'r')) {
        affinity = AFFINITY_TEXT;
        remembered = z;
      } else if (h == (('c' << 24) + ('l' << 16) + ('o' << 8) + 'b') ||
                 h == (('t' << 24) + ('e' << 16) + ('x' << 8) + 't')) {
        affinity = AFFINITY_TEXT;
      } else if (h == (('b' << 24) + ('l' << 16) + ('o' << 8) + 'b') &&
                 (affinity == AFFINITY_NUMERIC || affinity == AFFINITY_REAL)) {
        // BLOB replaces only NUMERIC or REAL, so a text word seen earlier keeps its effect.
        affinity = AFFINITY_BLOB;
        if (*z == '(') remembered = z;
      } else if ((h == (('r' << 24) + ('e' << 16) + ('a' << 8) + 'l') ||
                  h == (('f' << 24) + ('l' << 16) + ('o' << 8) + 'a') ||
                  h == (('d' << 24) + ('o' << 16) + ('u' << 8) + 'b')) &&
                 affinity == AFFINITY_NUMERIC) {
        affinity = AFFINITY_REAL;
      } else if ((h & 0x00FFFFFF) == (('i' << 16) + ('n' << 8) + 't')) {
        // "int" outranks every other word, hence the early exit: "FLOATING POINT" becomes REAL at
        // "floa" but ends as INTEGER through "point".
        affinity = AFFINITY_INTEGER;
        break;
      }
    }
  }
  if (sizeEstimate) {
    *sizeEstimate = 1;
    // "VARCHAR(40)" is remembered at "(40)" and gives 40 / 4 + 1 = 11. A text type without a
    // remembered position gives 5, and the estimate is capped at 255.
    if (affinity <= AFFINITY_TEXT) {
      if (!remembered) *sizeEstimate = 5;
      if (remembered) {
        while (*remembered && !isDigit(uint8_t(*remembered))) ++remembered;
        if (*remembered) {
          int64_t k = 0;
          while (isDigit(uint8_t(*remembered)) && k < 100000) k = k * 10 + (*remembered++ - '0');
          const int64_t estimate = k / 4 + 1;
          *sizeEstimate = int(estimate > 255 ? 255 : estimate);
        }
      }
    }
  }
  return affinity;
}

}  // namespace korvex
