// Release of syntax trees. Compound chains are followed by iteration (a
// VALUES list of many rows is a chain of as many arms); expression
// recursion is bounded by the depth limit the builders enforce.
#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "core/db_alloc.h"

namespace korvex {

void freeExpr(Connection* c, ExprNode* p) {
  if (p == nullptr) return;
  // A token-only node is stored without its operand fields, so reading left, right or list from
  // one would run past its storage.
  if (!(p->flags & NF_TOKEN_ONLY)) {
    freeExpr(c, p->left);
    freeExpr(c, p->right);
    if (p->flags & NF_HOLDS_SELECT)
      freeSelect(c, p->select);
    else
      freeList(c, p->list);
  }
  if (p->flags & NF_OWN_TOKEN) dbFree(c, p->token);
  // In a reduced tree the operands lie inside the root's block and carry NF_STATIC, so only the
  // root is released here. This has to come last, because it takes the operand nodes with it.
  if (!(p->flags & NF_STATIC)) dbFree(c, p);
}

void freeList(Connection* c, ExprNodeList* list) {
  if (list == nullptr) return;
  // copyList nulls an item's pointers and raises count before copying its parts, so a half-copied
  // list can be released here too.
  for (int i = 0; i < list->count; ++i) {
    ExprListItem* item = &list->items[i];
    freeExpr(c, item->expr);
    dbFree(c, item->name);
    dbFree(c, item->span);
  }
  dbFree(c, list->items);
  dbFree(c, list);
}

void freeIdentList(Connection* c, IdentList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; ++i) dbFree(c, list->items[i].name);
  dbFree(c, list->items);
  dbFree(c, list);
}

void freeFromList(Connection* c, FromList* list) {
  if (list == nullptr) return;
  for (int i = 0; i < list->count; ++i) {
    FromItem* item = &list->items[i];
    dbFree(c, item->databaseName);
    dbFree(c, item->tableName);
    dbFree(c, item->alias);
    dbFree(c, item->indexName);
    freeSelect(c, item->subquery);
    freeExpr(c, item->on);
    freeIdentList(c, item->usingList);
    // The reference the lookup of the item's table took.
    if (item->tableDef) releaseFromTable(c, item->tableDef);
  }
  dbFree(c, list);
}

void freeWith(Connection* c, WithClause* with) {
  if (with == nullptr) return;
  for (int i = 0; i < with->count; ++i) {
    CteDef* entry = &with->entries[i];
    freeList(c, entry->columns);
    freeSelect(c, entry->select);
    dbFree(c, entry->name);
  }
  dbFree(c, with);
}

void freeSelect(Connection* c, SelectTree* p) {
  while (p != nullptr) {
    // Read before p is released. Only prior is followed, so freeing a whole chain means starting
    // at its rightmost arm, the one copySelect returns.
    SelectTree* prior = p->prior;
    freeList(c, p->resultList);
    freeFromList(c, p->from);
    freeExpr(c, p->where);
    freeList(c, p->groupBy);
    freeExpr(c, p->having);
    freeList(c, p->orderBy);
    freeExpr(c, p->limit);
    freeExpr(c, p->offset);
    freeWith(c, p->with);
    dbFree(c, p);
    p = prior;
  }
}

}  // namespace korvex
