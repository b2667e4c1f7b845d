// Names and declared types of result columns, and the column names of
// ephemeral tables made from result lists.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"

namespace korvex {

namespace {

// The FROM lists searched for a column's table, innermost first.
struct FromChain {
  // Null for a query without FROM; the search steps over it to the next list out.
  FromList* from;
  const FromChain* outer;
};

// Matches by cursor number, so an alias or two uses of one table cannot confuse it. Null when no
// list in the chain holds the cursor.
const FromItem* itemOfCursor(const FromChain* chain, int cursor) {
  for (; chain; chain = chain->outer) {
    if (!chain->from) continue;
    for (int i = 0; i < chain->from->count; i++) {
      if (chain->from->items[i].cursor == cursor) return &chain->from->items[i];
    }
  }
  return nullptr;
}

// The declared type of a result expression: a column's declared type, a
// sub-query column's own declared type, a scalar sub-query's first
// column's; none otherwise.
const char* declaredType(const FromChain* chain, const ExprNode* e) {
  if (!e) return nullptr;
  switch (e->kind) {
    case NODE_COLUMN_REF:
    case NODE_AGG_COLUMN_REF: {
      if (!isFullNode(e)) return nullptr;
      const FromItem* item = itemOfCursor(chain, e->cursor);
      if (!item) return nullptr;
      if (item->subquery) {
        // A column of a FROM sub-query: the type of the sub-query's column.
        SelectTree* sub = item->subquery;
        while (sub->prior) sub = sub->prior;
        // The leftmost arm of a compound decides the type. A column outside its result list,
        // including the rowid's -1, has none.
        if (e->column < 0 || e->column >= sub->resultList->count) return nullptr;
        // The sub-query's own FROM is searched first, then the enclosing lists, so a result column
        // that refers to an outer query is still found. The link lives on the stack only for the
        // recursive call.
        const FromChain inner{sub->from, chain};
        return declaredType(&inner, sub->resultList->items[e->column].expr);
      }
      const TableDef* t = item->tableDef;
      if (!t) return nullptr;
      int column = e->column;
      // A reference to the integer key is stored as -1. For t(a TEXT, id INTEGER PRIMARY KEY) a
      // reference to id maps back to column 1 and yields its declared type; without such a column
      // the rowid is plain INTEGER.
      if (column < 0) column = tableIntegerKey(t);
      if (column < 0) return "INTEGER";
      return tableColumnType(t, column);
    }
    case NODE_SELECT: {
      const SelectTree* sub = exprSelect(e);
      if (!sub || !sub->resultList || sub->resultList->count == 0) return nullptr;
      const FromChain inner{sub->from, chain};
      return declaredType(&inner, sub->resultList->items[0].expr);
    }
    default:
      return nullptr;
  }
}

}  // namespace

const char* resultDeclaredType(FromList* from, const ExprNode* e) {
  const FromChain chain{from, nullptr};
  return declaredType(&chain, e);
}

void generateColumnNames(CompileContext* ctx, FromList* from, ExprNodeList* results) {
  Program* v = ctx->program;
  Connection* c = ctx->connection;
  if (ctx->explainMode || ctx->columnNamesDone || !v || c->mallocFailed) return;
  // Set before any name is written, so a second call with the same context leaves the first call's
  // names alone.
  ctx->columnNamesDone = true;
  const bool fullNames = (c->optionFlags & OPT_FULL_COLUMN_NAMES) != 0;
  const bool shortNames = (c->optionFlags & OPT_SHORT_COLUMN_NAMES) != 0;
  if (setResultColumns(v, results->count) != 0) return;
  const FromChain chain{from, nullptr};
  for (int i = 0; i < results->count; i++) {
    const ExprListItem& item = results->items[i];
    const ExprNode* e = item.expr;
    // A name in the list wins over both options. Columns that came from a star already have one,
    // given by appendItemColumns.
    if (item.name) {
      setColumnName(v, i, 0, item.name, VALUE_TRANSIENT);
    } else if (e && (e->kind == NODE_COLUMN_REF || e->kind == NODE_AGG_COLUMN_REF) && from &&
               itemOfCursor(&chain, e->cursor) && itemOfCursor(&chain, e->cursor)->tableDef) {
      const TableDef* t = itemOfCursor(&chain, e->cursor)->tableDef;
      int column = e->column;
      if (column < 0) column = tableIntegerKey(t);
      const char* name = column < 0 ? "rowid" : tableColumnName(t, column);
      // With neither option the text is kept as written. The full form wins when both are set, and
      // it uses the table's own name, not its alias.
      if (!shortNames && !fullNames) {
        setColumnName(v, i, 0, item.span ? item.span : "", VALUE_TRANSIENT);
      } else if (fullNames) {
        char* full = formatForConnection(c, "%s.%s", tableName(t), name);
        if (full) setColumnName(v, i, 0, full, VALUE_DYNAMIC);
      } else {
        setColumnName(v, i, 0, name, VALUE_TRANSIENT);
      }
    } else if (item.span) {
      setColumnName(v, i, 0, item.span, VALUE_TRANSIENT);
    } else {
      char* name = formatForConnection(c, "column%d", i + 1);
      if (name) setColumnName(v, i, 0, name, VALUE_DYNAMIC);
    }
    // Slot 1 of a column holds its declared type, slot 0 its name. Slot 1 stays unset for
    // expressions such as a+1.
    if (const char* type = declaredType(&chain, e)) setColumnName(v, i, 1, type, VALUE_TRANSIENT);
  }
}

// The caller owns the array and each string in it. Null means memory ran out, and then count has
// been set all the same, so test the result and not the count.
char** columnsFromResultList(CompileContext* ctx, ExprNodeList* list, int* count) {
  Connection* c = ctx->connection;
  const int n = list ? list->count : 0;
  *count = n;
  // At least one slot is allocated, so an empty list still gives a non-null array.
  auto** names = static_cast<char**>(dbAllocZero(c, int64_t(n > 0 ? n : 1) * int64_t(sizeof(char*))));
  if (!names) return nullptr;
  for (int i = 0; i < n; i++) {
    const ExprListItem& item = list->items[i];
    const char* base = item.name;
    if (!base) {
      const ExprNode* e = skipWrappers(item.expr);
      while (e && e->kind == NODE_DOT && exprRight(e)) e = exprRight(e);
      if (e && e->kind == NODE_COLUMN_REF && isFullNode(e) && e->table) {
        int column = e->column;
        if (column < 0) column = tableIntegerKey(e->table);
        base = column >= 0 ? tableColumnName(e->table, column) : "rowid";
      } else if (e && e->kind == NODE_NAME && e->token) {
        base = e->token;
      } else {
        base = item.span;
      }
    }
    char* name = base ? dbStrDup(c, base) : formatForConnection(c, "column%d", i + 1);
    // Equal names (ignoring case) get ":N" added until unique; a ":digits"
    // suffix the name already had is replaced.
    int counter = 0;
    // Each new candidate is compared with all earlier names again, since it may clash too. For a,
    // a, a the second becomes a:1; the third tries a:1, clashes, and becomes a:2.
    for (bool clash = true; name && clash;) {
      clash = false;
      for (int j = 0; j < i; j++) {
        if (compareNoCase(names[j], name) == 0) {
          clash = true;
          break;
        }
      }
      if (!clash) break;
      int length = int(std::strlen(name));
      int k = length - 1;
      while (k > 0 && isDigit(uint8_t(name[k]))) k--;
      // Needs text before the colon and a digit after it: a:1 is cut to a, while a: and :1 are
      // kept whole.
      if (k > 0 && k < length - 1 && name[k] == ':') length = k;
      // Formatted from the old name, which may be freed only afterwards. A null result ends the
      // loop and is handled below.
      char* next = formatForConnection(c, "%.*s:%d", length, name, ++counter);
      dbFree(c, name);
      name = next;
    }
    if (!name) {
      for (int j = 0; j < i; j++) dbFree(c, names[j]);
      dbFree(c, names);
      return nullptr;
    }
    names[i] = name;
  }
  return names;
}

}  // namespace korvex
