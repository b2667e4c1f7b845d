// SELECT trees, FROM lists, join types, WITH clauses and compounds.
#include <cstddef>
#include <cstring>

#include "base/ctype.h"
#include "compiler/tree_builders.h"
#include "compiler/tree_internal.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {
namespace {

// The header up to items plus the wanted slots, worked out in 64 bits so a large count cannot wrap
// before the allocator sees the size.
int64_t fromListBytes(int64_t items) {
  return int64_t(offsetof(FromList, items)) + items * int64_t(sizeof(FromItem));
}

// The list starts with room for one item and, being zeroed, a count of 0. Returns null when memory
// runs out.
FromList* newFromList(Connection* c) {
  auto* list = static_cast<FromList*>(dbAllocZero(c, fromListBytes(1)));
  if (list) list->capacity = 1;
  return list;
}

// An absent token and a token without text both count as length 0, so optional tokens can go
// straight into a "%.*s" format.
int tokenLength(const TokenSpan* t) { return t && t->text ? int(t->length) : 0; }
const char* tokenText(const TokenSpan* t) { return t && t->text ? t->text : ""; }

}  // namespace

// Takes ownership of all the parts passed in, whether it succeeds or fails. A null result list
// becomes "*", and a null FROM becomes an empty list, so a finished tree has both.
SelectTree* newSelect(CompileContext* ctx, ExprNodeList* resultList, FromList* from,
                      ExprNode* where, ExprNodeList* groupBy, ExprNode* having,
                      ExprNodeList* orderBy, uint16_t selFlags, ExprNode* limit,
                      ExprNode* offset) {
  Connection* c = ctx->connection;
  auto* p = static_cast<SelectTree*>(dbAllocZero(c, sizeof(SelectTree)));
  if (resultList == nullptr)
    resultList = listAppend(ctx, nullptr, newNode(c, NODE_ALL_COLUMNS, nullptr, false));
  if (from == nullptr) from = newFromList(c);
  // mallocFailed is tested as well as p because the default "*" or the empty FROM list may be what
  // ran out of memory.
  if (p == nullptr || c->mallocFailed) {
    // The statement is lost; release every part so nothing leaks.
    freeList(c, resultList);
    freeFromList(c, from);
    freeExpr(c, where);
    freeList(c, groupBy);
    freeExpr(c, having);
    freeList(c, orderBy);
    freeExpr(c, limit);
    freeExpr(c, offset);
    dbFree(c, p);
    return nullptr;
  }
  p->resultList = resultList;
  p->from = from;
  p->where = where;
  p->groupBy = groupBy;
  p->having = having;
  p->orderBy = orderBy;
  p->op = TOKEN_SELECT;
  p->selFlags = selFlags;
  p->limit = limit;
  p->offset = offset;
  // The block is zeroed, and 0 would read as an instruction address. attachCompoundKeys takes a
  // negative value to mean that no index was opened.
  p->openEphemeralAddr[0] = -1;
  p->openEphemeralAddr[1] = -1;
  return p;
}

// Opens a gap of extra cleared items at start, which must lie between 0 and count. With count 3,
// extra 2 and start 1, items 1 and 2 move to 3 and 4, slots 1 and 2 are cleared and count becomes
// 5. On failure it returns null and the old list still belongs to the caller.
FromList* fromListEnlarge(Connection* c, FromList* list, int extra, int start) {
  if (list->count + int64_t(extra) > list->capacity) {
    const int64_t wanted = int64_t(list->count) + extra;
    auto* grown = static_cast<FromList*>(dbReallocOrKeep(c, list, fromListBytes(wanted)));
    if (grown == nullptr) return nullptr;
    list = grown;
    // Capacity comes from the size the allocator really gave, so any rounding up turns into spare
    // slots and saves later reallocations.
    const int64_t usable =
        (dbAllocSize(c, list) - int64_t(offsetof(FromList, items))) / int64_t(sizeof(FromItem));
    list->capacity = int32_t(usable > 0x7fffffff ? 0x7fffffff : usable);
  }
  FromItem* at = &list->items[start];
  if (start < list->count)
    std::memmove(static_cast<void*>(at + extra), at, size_t(list->count - start) * sizeof(FromItem));
  std::memset(static_cast<void*>(at), 0, size_t(extra) * sizeof(FromItem));
  // Clearing leaves cursor 0, which could pass for a real cursor number; -1 marks it as
  // unassigned.
  for (int i = 0; i < extra; ++i) at[i].cursor = -1;
  list->count += extra;
  return list;
}

// Appends one item and names it from the tokens. The list is freed on failure, so a caller must go
// on with the returned pointer alone. A null list starts a new one.
FromList* fromListAppend(CompileContext* ctx, FromList* list, const TokenSpan* table,
                         const TokenSpan* database) {
  Connection* c = ctx->connection;
  if (list == nullptr) {
    list = newFromList(c);
    if (list == nullptr) return nullptr;
  }
  FromList* grown = fromListEnlarge(c, list, 1, list->count);
  if (grown == nullptr) {
    freeFromList(c, list);
    return nullptr;
  }
  list = grown;
  // A token struct without text means that no second name was written, so the swap below must not
  // happen.
  if (database && database->text == nullptr) database = nullptr;
  if (database) {
    // "db.t" arrives as (db, t): the first token names the database.
    const TokenSpan* swap = database;
    database = table;
    table = swap;
  }
  FromItem* item = &list->items[list->count - 1];
  item->tableName = nameFromToken(c, table);
  item->databaseName = nameFromToken(c, database);
  // A null name is normal when no name was given, as for a sub-query. It is a memory failure only
  // when there was text to copy.
  if ((table && table->text && item->tableName == nullptr) ||
      (database && item->databaseName == nullptr)) {
    freeFromList(c, list);
    return nullptr;
  }
  return list;
}

// Owns list, subquery, on and usingList from the call onwards: they end up in the returned list or
// are all freed.
FromList* fromListAppendTerm(CompileContext* ctx, FromList* list, const TokenSpan* table,
                             const TokenSpan* database, const TokenSpan* alias,
                             SelectTree* subquery, ExprNode* on, IdentList* usingList) {
  Connection* c = ctx->connection;
  // The first term has nothing to its left, so ON or USING has no join to belong to.
  if ((list == nullptr || list->count == 0) && (on || usingList)) {
    compileError(ctx, "a JOIN clause is required before %s", on ? "ON" : "USING");
    freeFromList(c, list);
  } else if ((list = fromListAppend(ctx, list, table, database)) != nullptr) {
    FromItem* item = &list->items[list->count - 1];
    if (tokenLength(alias) > 0) {
      item->alias = nameFromToken(c, alias);
      if (item->alias == nullptr) {
        freeFromList(c, list);
        list = nullptr;
      }
    }
    if (list) {
      item->subquery = subquery;
      item->on = on;
      item->usingList = usingList;
      return list;
    }
  }
  // Reached by each failing path. The item does not hold these three yet, so freeing the list
  // earlier did not free them and they are released once here.
  freeExpr(c, on);
  freeIdentList(c, usingList);
  freeSelect(c, subquery);
  return nullptr;
}

// Applies to the item appended last, so it has to be called before the next term is added. An
// empty token changes nothing.
void fromListSetIndexedBy(CompileContext* ctx, FromList* list, const TokenSpan* index) {
  if (list == nullptr || list->count == 0 || index == nullptr || index->length == 0) return;
  FromItem* item = &list->items[list->count - 1];
  // Length 1 with no text cannot come from a written name; it is the mark for NOT INDEXED.
  if (index->length == 1 && index->text == nullptr) {
    item->notIndexed = 1;
  } else {
    dbFree(ctx->connection, item->indexName);
    item->indexName = nameFromToken(ctx->connection, index);
  }
}

// Moves each join type from the item left of the operator to the item right of it. For "a LEFT
// JOIN b" the types go from (LEFT, 0) to (0, LEFT). The loop runs backwards so each value is read
// before it is overwritten; forwards, the first type would spread over the whole list.
void fromListShiftJoinTypes(FromList* list) {
  if (list == nullptr || list->count == 0) return;
  for (int i = list->count - 1; i > 0; --i) list->items[i].joinType = list->items[i - 1].joinType;
  list->items[0].joinType = 0;
}

namespace {

// The join keywords, packed: (offset, length, bits) into one text.
constexpr char kJoinText[] = "naturaleftouterightfullinnercross";
// The words share letters where one ends as the next begins: "left" starts at 6 on the last letter
// of "natural", and "right" at 14 on the last letter of "outer". A change to the text means
// working out the offsets again.
struct JoinKeyword {
  uint8_t offset;
  uint8_t length;
  uint8_t bits;
};
constexpr JoinKeyword kJoinKeywords[] = {
    {0, 7, JOIN_NATURAL},                         // natural
    {6, 4, JOIN_LEFT | JOIN_OUTER},               // left
    {10, 5, JOIN_OUTER},                          // outer
    {14, 5, JOIN_RIGHT | JOIN_OUTER},             // right
    {19, 4, JOIN_LEFT | JOIN_RIGHT | JOIN_OUTER}, // full
    {23, 5, JOIN_INNER},                          // inner
    {28, 5, JOIN_INNER | JOIN_CROSS},             // cross
};

}  // namespace

// Combines up to three join words into one set of bits, stopping at the first null. "LEFT OUTER"
// gives JOIN_LEFT and JOIN_OUTER, the same as "LEFT" alone. After an error it returns JOIN_INNER,
// so the caller still gets a usable type.
int joinTypeFromKeywords(CompileContext* ctx, const TokenSpan* a, const TokenSpan* b,
                         const TokenSpan* c) {
  const TokenSpan* words[3] = {a, b, c};
  int bits = 0;
  for (int i = 0; i < 3 && words[i] != nullptr; ++i) {
    const TokenSpan* w = words[i];
    bool known = false;
    for (const JoinKeyword& k : kJoinKeywords) {
      if (w->length == k.length && w->text &&
          compareNoCaseN(w->text, kJoinText + k.offset, k.length) == 0) {
        bits |= k.bits;
        known = true;
        break;
      }
    }
    if (!known) {
      bits |= JOIN_ERROR;
      break;
    }
  }
  // INNER and OUTER exclude each other, which also rejects "LEFT CROSS", since CROSS carries the
  // INNER bit.
  if ((bits & (JOIN_INNER | JOIN_OUTER)) == (JOIN_INNER | JOIN_OUTER) || (bits & JOIN_ERROR)) {
    compileError(ctx, "unknown or unsupported join type: %.*s %.*s%s%.*s", tokenLength(a),
                 tokenText(a), tokenLength(b), tokenText(b), c ? " " : "", tokenLength(c),
                 tokenText(c));
    return JOIN_INNER;
  }
  // Among the outer joins just LEFT passes. RIGHT lacks the LEFT bit, FULL has both bits, and
  // OUTER alone has neither, so all three stop here.
  if ((bits & JOIN_OUTER) && (bits & (JOIN_LEFT | JOIN_RIGHT)) != JOIN_LEFT) {
    compileError(ctx, "RIGHT and FULL OUTER JOINs are not currently supported");
    return JOIN_INNER;
  }
  return bits;
}

// Adds one table to the WITH clause, growing it by a single entry. A duplicate name is reported
// but still added; the recorded error is what stops the statement. On failure the clause, columns
// and select are all freed.
WithClause* withAdd(CompileContext* ctx, WithClause* with, const TokenSpan* name,
                    ExprNodeList* columns, SelectTree* select) {
  Connection* c = ctx->connection;
  char* z = nameFromToken(c, name);
  if (z && with) {
    for (int i = 0; i < with->count; ++i)
      if (compareNoCase(z, with->entries[i].name) == 0)
        compileError(ctx, "duplicate WITH table name: %s", z);
  }
  const int32_t n = with ? with->count : 0;
  const int64_t bytes = int64_t(offsetof(WithClause, entries)) + (n + 1) * int64_t(sizeof(CteDef));
  auto* grown = static_cast<WithClause*>(with ? dbReallocOrKeep(c, with, bytes)
                                              : dbAllocZero(c, bytes));
  if (grown == nullptr || z == nullptr) {
    freeList(c, columns);
    freeSelect(c, select);
    dbFree(c, z);
    // After a successful reallocation the old pointer may be stale, so grown is the one to free.
    // Its count still excludes the new slot, so the unfilled entry is not touched.
    freeWith(c, grown ? grown : with);
    return nullptr;
  }
  CteDef* entry = &grown->entries[n];
  entry->name = z;
  entry->columns = columns;
  entry->select = select;
  entry->error = nullptr;
  grown->count = n + 1;
  return grown;
}

// Links the arms from right to left and returns the right one as the head. "A UNION B EXCEPT C"
// yields C, with C.prior = B and B.prior = A, and each op names the operator to the left of its
// arm. Both trees are consumed, even on failure.
SelectTree* makeCompound(CompileContext* ctx, SelectTree* left, int op, SelectTree* right) {
  Connection* c = ctx->connection;
  if (right && right->prior) {
    // A multi-row VALUES on the right is a chain of its own: keep it whole
    // as the single FROM item of SELECT *.
    const TokenSpan noAlias = {nullptr, 0};
    FromList* from = fromListAppendTerm(ctx, nullptr, nullptr, nullptr, &noAlias, right, nullptr,
                                        nullptr);
    right = from ? newSelect(ctx, nullptr, from, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                             nullptr)
                 : nullptr;
  }
  if (right == nullptr) {
    freeSelect(c, left);
    return nullptr;
  }
  right->op = uint8_t(op);
  right->prior = left;
  if (op != TOKEN_ALL) ctx->hasCompound = 1;
  return right;
}

// Each row is a SELECT without a FROM, and the newest row heads the chain: for VALUES (1),(2),(3)
// the result is row 3, leading back through prior to row 1. If the new row fails, the chain is
// freed too.
SelectTree* addValuesRow(CompileContext* ctx, SelectTree* chain, ExprNodeList* row) {
  SelectTree* p =
      newSelect(ctx, row, nullptr, nullptr, nullptr, nullptr, nullptr, SEL_VALUES, nullptr, nullptr);
  if (p == nullptr) {
    freeSelect(ctx->connection, chain);
    return nullptr;
  }
  if (chain) {
    p->op = TOKEN_ALL;
    p->prior = chain;
  }
  return p;
}

// Called once the whole chain is built: it hangs the WITH clause on the rightmost arm and fills in
// the next links, which the code generators need to walk from left to right. A single SELECT gets
// neither next nor SEL_COMPOUND.
SelectTree* finishCompoundSelect(CompileContext* ctx, WithClause* with, SelectTree* select) {
  if (select == nullptr) {
    freeWith(ctx->connection, with);
    return nullptr;
  }
  select->with = with;
  if (select->prior == nullptr) return select;
  uint16_t allValues = SEL_VALUES;
  int arms = 0;
  SelectTree* next = nullptr;
  for (SelectTree* p = select; p != nullptr; next = p, p = p->prior, ++arms) {
    p->next = next;
    p->selFlags |= SEL_COMPOUND;
    // Starts as the SEL_VALUES bit and stays non-zero only while each arm seen has that bit.
    allValues &= p->selFlags;
  }
  if (allValues) {
    select->selFlags |= SEL_ALL_VALUES;
  } else {
    // VALUES lists escape this limit, so long lists of rows are allowed. A limit of 0 or less
    // turns the test off.
    const int limit = ctx->connection->limits[LIMIT_COMPOUND_SELECT];
    if (limit > 0 && arms > limit) compileError(ctx, "too many terms in compound SELECT");
  }
  return select;
}

// Adds a parenthesised FROM group to prefix. A bare group with nothing before it is returned as it
// is, a group of one item is merged into a plain term, and a larger group becomes a sub-query. All
// arguments but alias are consumed.
FromList* fromListAppendNested(CompileContext* ctx, FromList* prefix, FromList* inner,
                               const TokenSpan* alias, ExprNode* on, IdentList* usingList) {
  Connection* c = ctx->connection;
  if (prefix == nullptr && tokenLength(alias) == 0 && on == nullptr && usingList == nullptr)
    return inner;
  if (inner == nullptr) {
    freeFromList(c, prefix);
    freeExpr(c, on);
    freeIdentList(c, usingList);
    return nullptr;
  }
  if (inner->count == 1) {
    FromList* result = fromListAppendTerm(ctx, prefix, nullptr, nullptr, alias, nullptr, on,
                                          usingList);
    if (result) {
      FromItem* to = &result->items[result->count - 1];
      FromItem* from = &inner->items[0];
      to->tableName = from->tableName;
      to->databaseName = from->databaseName;
      to->subquery = from->subquery;
      // The names and the sub-query now belong to the new item. They are cleared here because
      // freeing inner would otherwise release them a second time.
      from->tableName = nullptr;
      from->databaseName = nullptr;
      from->subquery = nullptr;
    }
    freeFromList(c, inner);
    return result;
  }
  // The inner list is complete at this point, so its join types are shifted before it disappears
  // into the sub-query.
  fromListShiftJoinTypes(inner);
  SelectTree* sub = newSelect(ctx, nullptr, inner, nullptr, nullptr, nullptr, nullptr,
                              SEL_NESTED_FROM, nullptr, nullptr);
  // newSelect has already freed inner along with its other parts, so only the remaining arguments
  // are released.
  if (sub == nullptr) {
    freeFromList(c, prefix);
    freeExpr(c, on);
    freeIdentList(c, usingList);
    return nullptr;
  }
  return fromListAppendTerm(ctx, prefix, nullptr, nullptr, alias, sub, on, usingList);
}

}  // namespace korvex
