// Name resolution of expressions: the expression step, column lookup,
// alias substitution and function resolution.
#include "compiler/resolve.h"

#include <cstring>

#include "base/ctype.h"
#include "base/numeric_parse.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/expr_code.h"
#include "compiler/expr_internal.h"
#include "compiler/resolve_internal.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/token_codes.h"
#include "compiler/tree_builders.h"
#include "compiler/tree_walker.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "vm/value.h"

namespace korvex {

// Zeroing also leaves resultList null and both counters at 0, so aliases are not searched until a
// caller sets the list.
void initScope(ResolveScope* scope, CompileContext* ctx, FromList* from, uint16_t flags,
               ResolveScope* outer) {
  std::memset(static_cast<void*>(scope), 0, sizeof *scope);
  scope->compileContext = ctx;
  scope->fromList = from;
  scope->scopeFlags = flags;
  scope->outer = outer;
}

// lookupName asks this only after the real columns failed to match, so a declared column called
// "oid" hides the row id.
bool isRowidName(const char* name) {
  return compareNoCase(name, "_ROWID_") == 0 || compareNoCase(name, "ROWID") == 0 ||
         compareNoCase(name, "OID") == 0;
}

namespace {

bool inUsingList(const IdentList* list, const char* name) {
  if (!list) return false;
  for (int i = 0; i < list->count; i++) {
    if (list->items[i].name && compareNoCase(list->items[i].name, name) == 0) return true;
  }
  return false;
}

// Whether a result column span "db.table.column" (of a star expanded over a
// nested FROM) matches the given parts; absent parts match anything.
bool spanMatches(const char* span, const char* column, const char* table, const char* database) {
  if (!span) return false;
  int n = 0;
  while (span[n] && span[n] != '.') n++;
  // Comparing n characters is not enough: the given name must also end there. For the span
  // "main.t1.x" the table "t10" agrees on two characters but fails because its third is not the
  // terminator.
  if (database && (compareNoCaseN(span, database, n) != 0 || database[n] != 0)) return false;
  if (!span[n]) return false;
  span += n + 1;
  n = 0;
  while (span[n] && span[n] != '.') n++;
  if (table && (compareNoCaseN(span, table, n) != 0 || table[n] != 0)) return false;
  if (!span[n]) return false;
  span += n + 1;
  return !column || compareNoCase(span, column) == 0;
}

// kind2 of an aggregate call counts the scopes between the call and the query that owns it, as set
// in resolveFunction. A copy moved into deeper scopes needs that distance raised by as many
// levels.
int raiseAggregateDepth(TreeWalker* w, ExprNode* p) {
  if (p->kind == NODE_AGG_CALL && isFullNode(p)) p->kind2 = uint8_t(p->kind2 + w->u.n);
  return WALK_CONTINUE;
}

// The authorizer's column-read check of a resolved reference; "ignore"
// makes the node read as NULL.
void authorizeRead(CompileContext* ctx, ExprNode* e, SchemaCatalog* schema, FromList* from) {
  Connection* c = ctx->connection;
  if (!c->authorizer) return;
  const int database = schemaDatabaseIndex(c, schema);
  if (database < 0) return;
  const TableDef* t = nullptr;
  // References to new and old are not in a FROM list, so their table comes from the trigger;
  // others are found by cursor.
  if (e->kind == NODE_OLDNEW_REF) {
    t = ctx->triggerTable;
  } else if (from) {
    for (int i = 0; i < from->count; i++) {
      if (from->items[i].cursor == e->cursor) {
        t = from->items[i].tableDef;
        break;
      }
    }
  }
  if (!t) return;
  const char* column;
  if (e->column >= 0) {
    column = tableColumnName(t, e->column);
  } else {
    // A row id read is reported under the name of the integer key column when the table has one,
    // so a rule on that column also covers reads through "rowid".
    const int key = tableIntegerKey(t);
    column = key >= 0 ? tableColumnName(t, key) : "ROWID";
  }
  const int answer =
      authorizeAction(ctx, KORVEX_READ, tableName(t), column, c->databases[database].name);
  if (answer == KORVEX_IGNORE) e->kind = NODE_NULL;
}

}  // namespace

// Overwrites node with a copy of result expression i. Running out of memory before the overwrite
// leaves node as it was.
void substituteAlias(CompileContext* ctx, ExprNodeList* list, int i, ExprNode* node,
                     const char* kind, int scopesOut) {
  Connection* c = ctx->connection;
  ExprNode* original = list->items[i].expr;
  ExprNode* copy = copyExpr(c, original, false);
  if (!copy) return;
  // A plain column needs no wrapper, and a kind starting with 'G' suppresses it. Other expressions
  // are wrapped in an AS node.
  if (original->kind != NODE_COLUMN_REF && kind[0] != 'G') {
    // The copy lands scopesOut levels below its query, so an aggregate in it with depth 0 must get
    // depth scopesOut.
    if (scopesOut > 0) {
      TreeWalker w{};
      w.exprCallback = raiseAggregateDepth;
      w.u.n = scopesOut;
      walkExpr(&w, copy);
    }
    ExprNode* as = newNode(c, NODE_AS, nullptr, false);
    attachChildren(c, as, copy, nullptr);
    if (!as) return;
    copy = as;
    // NF_SKIP lets skipWrappers look through the AS node to the expression.
    copy->flags |= NF_SKIP;
    // Slots count from 1, as 0 means none was given yet. Later uses of the same result column
    // reuse its slot and so carry the same number in cursor.
    if (list->items[i].aliasSlot == 0) list->items[i].aliasSlot = uint16_t(++ctx->aliasCount);
    copy->cursor = list->items[i].aliasSlot;
  }
  // A COLLATE on the replaced node would be lost with its content, so it is rebuilt around the
  // copy. This must happen before the node is freed, because the name points into the node's own
  // text.
  if (node->kind == NODE_COLLATE && node->token) {
    const TokenSpan name{node->token, uint32_t(std::strlen(node->token))};
    copy = makeCollate(ctx, copy, &name);
    if (!copy) return;
  }
  // The node keeps its storage (its parent points to it) and takes the
  // copy's content; the copy's text moves to an allocation of its own as
  // it lives behind the copy's node.
  node->flags |= NF_STATIC;
  freeExpr(c, node);
  std::memcpy(static_cast<void*>(node), copy, sizeof *node);
  // Nodes with NF_INT_VALUE hold a number instead of a text pointer, so there is nothing to
  // duplicate.
  if (!(node->flags & NF_INT_VALUE) && node->token && !(node->flags & NF_OWN_TOKEN)) {
    node->token = dbStrDup(c, node->token);
    if (node->token) node->flags |= NF_OWN_TOKEN;
  }
  // Frees the top block only: the children now belong to node, and freeExpr would release them
  // under it.
  dbFree(c, copy);
}

namespace {

// Looks up D.T.C (database, table, column; only the column is required)
// for node e, from scope outward. Returns WALK_PRUNE on success and
// WALK_ABORT on error.
int lookupName(ResolveScope* scope, const char* database, const char* table, const char* column,
               ExprNode* e) {
  CompileContext* ctx = scope->compileContext;
  Connection* c = ctx->connection;
  int matches = 0;
  int tableMatches = 0;
  int scopesOut = 0;
  FromItem* match = nullptr;
  ResolveScope* top = scope;
  SchemaCatalog* schema = nullptr;
  bool isTrigger = false;

  // Clears what a previous use may have left, so that a name matching nothing carries no table or
  // cursor.
  e->cursor = -1;
  e->table = nullptr;
  if (database) {
    if (scope->scopeFlags & (SCOPE_IS_CHECK | SCOPE_PART_INDEX)) {
      // The constraint belongs to its own table wherever it is attached.
      database = nullptr;
    } else {
      for (int i = 0; i < c->databaseCount; i++) {
        if (c->databases[i].name && compareNoCase(c->databases[i].name, database) == 0) {
          schema = c->databases[i].schema;
          break;
        }
      }
    }
  }

  ResolveScope* s = scope;
  // Searches from the innermost scope outward and stops at the first one with a match, so inner
  // names hide outer ones. After a success s stays on the scope that matched, and the code below
  // relies on that.
  while (s && matches == 0) {
    if (FromList* from = s->fromList) {
      for (int i = 0; i < from->count; i++) {
        FromItem* item = &from->items[i];
        const TableDef* t = item->tableDef;
        if (item->subquery && (item->subquery->selFlags & SEL_NESTED_FROM)) {
          bool hit = false;
          ExprNodeList* columns = item->subquery->resultList;
          for (int j = 0; j < columns->count; j++) {
            if (spanMatches(columns->items[j].span, column, table, database)) {
              matches++;
              // The value 2 keeps the row id rule below, which wants exactly one table, from
              // applying to a nested FROM.
              tableMatches = 2;
              match = item;
              e->column = int16_t(j);
              hit = true;
            }
          }
          // A name qualified by a table may still mean the alias of the nested FROM itself, so
          // that case goes on to the ordinary test.
          if (hit || !table) continue;
        }
        if (!t) continue;
        if (database && tableSchema(t) != schema) continue;
        if (table) {
          const char* name = item->alias ? item->alias : tableName(t);
          if (!name || compareNoCase(name, table) != 0) continue;
        }
        // Counts tables that qualify even if they lack the column; match remembers the first of
        // them for the row id rule.
        if (tableMatches++ == 0) match = item;
        const int columnCount = tableColumnCount(t);
        for (int j = 0; j < columnCount; j++) {
          if (compareNoCase(tableColumnName(t, j), column) != 0) continue;
          // A column a NATURAL join or USING clause equates with one
          // already matched on the left is the same column.
          if (matches == 1 &&
              ((item->joinType & JOIN_NATURAL) || inUsingList(item->usingList, column))) {
            continue;
          }
          matches++;
          match = item;
          // The integer key column is the row id itself and is stored as -1. The break allows one
          // match per table, so a count of 2 means that two sources offer the name.
          e->column = int16_t(j == tableIntegerKey(t) ? -1 : j);
          break;
        }
      }
      if (match) {
        e->cursor = match->cursor;
        e->table = match->tableDef;
        // The right side of a LEFT JOIN yields NULL for unmatched rows even in NOT NULL columns;
        // canBeNull reads this flag.
        if (match->joinType & JOIN_LEFT) e->flags |= NF_CAN_BE_NULL;
        if (match->tableDef) schema = tableSchema(match->tableDef);
      }
    }

    // new.x and old.x inside a trigger body.
    if (!database && table && tableMatches == 0 && ctx->triggerTable) {
      TableDef* t = nullptr;
      // A DELETE has no new row and an INSERT no old one, so those names are not recognized there.
      // Cursor 1 stands for new and 0 for old.
      if (ctx->triggerOp != TOKEN_DELETE && compareNoCase("new", table) == 0) {
        e->cursor = 1;
        t = ctx->triggerTable;
      } else if (ctx->triggerOp != TOKEN_INSERT && compareNoCase("old", table) == 0) {
        e->cursor = 0;
        t = ctx->triggerTable;
      }
      if (t) {
        schema = tableSchema(t);
        tableMatches++;
        const int columnCount = tableColumnCount(t);
        int j = 0;
        for (; j < columnCount; j++) {
          if (compareNoCase(tableColumnName(t, j), column) == 0) {
            if (j == tableIntegerKey(t)) j = -1;
            break;
          }
        }
        if (j >= columnCount && isRowidName(column) && tableHasRowid(t)) j = -1;
        // Holds for a found column and for the row id as -1; a failed search leaves j equal to
        // columnCount.
        if (j < columnCount) {
          matches++;
          if (j < 0) {
            e->affinity = AFFINITY_INTEGER;
          } else {
            // The masks have 32 bits: column 3 sets the value 8, while column 32 or above sets all
            // bits because it has none of its own.
            const uint32_t bit = j >= 32 ? 0xffffffffu : uint32_t(1) << j;
            if (e->cursor == 0) {
              ctx->oldMask |= bit;
            } else {
              ctx->newMask |= bit;
            }
          }
          e->column = int16_t(j);
          e->table = t;
          isTrigger = true;
        }
      }
    }

    // The row id of the one table that qualified.
    if (matches == 0 && tableMatches == 1 && match && match->tableDef && isRowidName(column) &&
        tableHasRowid(match->tableDef)) {
      // With two qualifying tables a bare "rowid" is not settled here, as nothing says which table
      // is meant.
      matches = 1;
      e->column = -1;
      e->affinity = AFFINITY_INTEGER;
    }

    // A result column's alias.
    if (ExprNodeList* results = s->resultList; results && !table && matches == 0) {
      // Reached only for unqualified names that matched no column, so a real column hides an alias
      // of the same name.
      for (int j = 0; j < results->count; j++) {
        const char* as = results->items[j].name;
        if (!as || compareNoCase(as, column) != 0) continue;
        ExprNode* original = results->items[j].expr;
        // An alias of an aggregate is refused where aggregates are not allowed, as substituting it
        // would place the aggregate there.
        if (!(s->scopeFlags & SCOPE_ALLOW_AGG) && original && (original->flags & NF_HAS_AGG)) {
          compileError(ctx, "misuse of aliased aggregate %s", as);
          return WALK_ABORT;
        }
        substituteAlias(ctx, results, j, e, "", scopesOut);
        // The node is the aliased expression now: nothing more to check.
        for (ResolveScope* r = top;; r = r->outer) {
          // Every scope from the starting one to the matching one counts the reference.
          // resolveExpressionStep compares refCount around a sub-query to learn whether it reaches
          // outward.
          r->refCount++;
          if (r == s) break;
        }
        return WALK_PRUNE;
      }
    }

    if (matches == 0) {
      s = s->outer;
      scopesOut++;
    }
  }

  if (matches == 0 && !table && (e->flags & NF_DBL_QUOTED)) {
    // A double-quoted name that names nothing is a string.
    e->kind = NODE_STRING;
    // The loop may have set the table of a FROM item that qualified without having the column; a
    // string must not keep it.
    e->table = nullptr;
    return WALK_PRUNE;
  }

  if (matches != 1) {
    const char* word = matches == 0 ? "no such column" : "ambiguous column name";
    if (database) {
      compileError(ctx, "%s: %s.%s.%s", word, database, table, column);
    } else if (table) {
      compileError(ctx, "%s: %s.%s", word, table, column);
    } else {
      compileError(ctx, "%s: %s", word, column);
    }
    ctx->checkSchema = true;
    top->errorCount++;
  }

  if (e->column >= 0 && match) {
    // The mask has 64 bits, and bit 63 is shared by column 63 and all later ones.
    const int bit = e->column >= 63 ? 63 : e->column;
    match->columnsUsed |= uint64_t(1) << bit;
  }

  // For a dotted name, the table and column strings point into these children, so they are freed
  // only after the searches and messages are done.
  freeExpr(c, e->left);
  e->left = nullptr;
  freeExpr(c, e->right);
  e->right = nullptr;
  e->kind = isTrigger ? NODE_OLDNEW_REF : NODE_COLUMN_REF;
  if (matches != 1) return WALK_ABORT;
  authorizeRead(ctx, e, schema, s ? s->fromList : nullptr);
  for (ResolveScope* r = top;; r = r->outer) {
    // A column found one scope out raises both the inner and the outer count, and the outer change
    // marks the sub-query as correlated. One found in the inner scope leaves the outer count
    // alone.
    r->refCount++;
    if (r == s) break;
  }
  return WALK_PRUNE;
}

// The probability of likelihood(x, p) scaled by 2^27, or -1 when p is not
// a real literal from 0.0 to 1.0.
int likelihoodValue(const ExprNode* p) {
  // Only a real literal is accepted: 0.5 gives 67108864, while the integer 1 is refused.
  if (!p || p->kind != NODE_FLOAT || !p->token) return -1;
  double r = -1.0;
  parseReal(p->token, int(std::strlen(p->token)), ENC_UTF8, &r);
  if (r < 0.0 || r > 1.0) return -1;
  return int(r * 134217728.0);
}

// Counts column references of the aggregate's arguments inside and
// outside the FROM list in w->u.p.
struct SourceCount {
  FromList* from;
  int inside;
  int outside;
};

// Relies on the arguments being resolved already, since it recognizes a source by the cursor of a
// column reference.
int countSources(TreeWalker* w, ExprNode* p) {
  if ((p->kind == NODE_COLUMN_REF || p->kind == NODE_AGG_COLUMN_REF) && isFullNode(p)) {
    auto* count = static_cast<SourceCount*>(w->u.p);
    bool inside = false;
    if (count->from) {
      for (int i = 0; i < count->from->count; i++) {
        if (count->from->items[i].cursor == p->cursor) {
          inside = true;
          break;
        }
      }
    }
    if (inside) {
      count->inside++;
    } else {
      count->outside++;
    }
  }
  return WALK_CONTINUE;
}

// Whether the aggregate e belongs to a query over from: some argument
// column is from there, or none is from elsewhere.
bool aggregateUsesSource(ExprNode* e, FromList* from) {
  // An aggregate without column arguments, such as count(*), has no outside reference and belongs
  // to the innermost query. With only outer columns the answer is false, and the caller tries the
  // next scope.
  SourceCount count{from, 0, 0};
  TreeWalker w{};
  w.exprCallback = countSources;
  w.u.p = &count;
  walkList(&w, exprList(e));
  return count.inside > 0 || count.outside == 0;
}

// Looks the function up, checks that it is permitted here, resolves its arguments and, for an
// aggregate, finds the query that owns it. It walks the arguments itself and therefore prunes.
int resolveFunction(TreeWalker* w, ResolveScope* scope, ExprNode* e) {
  CompileContext* ctx = scope->compileContext;
  Connection* c = ctx->connection;
  ExprNodeList* args = exprList(e);
  const int argc = args ? args->count : 0;
  const char* name = e->token ? e->token : "";
  const int nameLength = int(std::strlen(name));
  if (scope->scopeFlags & SCOPE_PART_INDEX) {
    compileError(ctx, "%s prohibited in partial index WHERE clauses", "functions");
  }
  bool noSuchFunction = false;
  bool wrongArgCount = false;
  bool isAggregate = false;
  FunctionDef* def = findFunction(c, name, nameLength, argc, c->encoding, false);
  if (!def) {
    // The count -2 asks for the name with whatever number of arguments, which separates a wrong
    // count from an unknown function.
    if (findFunction(c, name, nameLength, -2, c->encoding, false)) {
      wrongArgCount = true;
    } else {
      noSuchFunction = true;
    }
  } else {
    isAggregate = def->scalar == nullptr;
    if (def->flags & FUNC_LIKELIHOOD) {
      // NF_SKIP makes the call transparent to skipWrappers, which continues with the first
      // argument.
      e->flags |= NF_LIKELIHOOD | NF_SKIP;
      if (argc == 2) {
        e->cursor = likelihoodValue(args->items[1].expr);
        if (e->cursor < 0) {
          compileError(ctx,
                       "second argument to likelihood() must be a constant between 0.0 and 1.0");
          scope->errorCount++;
        }
      } else {
        // The same 2^27 scale gives 8388608 = 0.0625 for a name starting with 'u' and 125829120 =
        // 0.9375 for others.
        e->cursor = (def->name && def->name[0] == 'u') ? 8388608 : 125829120;
      }
    }
    const int answer = authorizeAction(ctx, KORVEX_FUNCTION, nullptr, def->name, nullptr);
    if (answer != KORVEX_OK) {
      if (answer == KORVEX_DENY) {
        compileError(ctx, "not authorized to use function: %s", def->name);
        scope->errorCount++;
      }
      // Any answer but KORVEX_OK turns the call into NULL and leaves its arguments unresolved;
      // only a denial is also an error.
      e->kind = NODE_NULL;
      return WALK_PRUNE;
    }
    if (def->flags & FUNC_CONSTANT) e->flags |= NF_CONST_FUNC;
  }
  if (isAggregate && !(scope->scopeFlags & SCOPE_ALLOW_AGG)) {
    compileError(ctx, "misuse of aggregate function %.*s()", nameLength, name);
    scope->errorCount++;
    // After the error the call is treated as an ordinary function, so its arguments are still
    // walked but no owner is sought.
    isAggregate = false;
  } else if (noSuchFunction && !c->initBusy) {
    // While a schema is read the function may be registered later.
    compileError(ctx, "no such function: %.*s", nameLength, name);
    scope->errorCount++;
  } else if (wrongArgCount) {
    compileError(ctx, "wrong number of arguments to function %.*s()", nameLength, name);
    scope->errorCount++;
  }
  // Aggregates are forbidden while the arguments are resolved, so "sum(max(x))" with a
  // one-argument max is reported as misuse. The flag comes back at the end.
  if (isAggregate) scope->scopeFlags &= uint16_t(~SCOPE_ALLOW_AGG);
  walkList(w, args);
  if (isAggregate) {
    e->kind = NODE_AGG_CALL;
    e->kind2 = 0;
    // The arguments must be resolved first, as the search goes by their cursors. In a sub-query,
    // sum over a column of the enclosing query fails the first test and ends with kind2 1 and the
    // enclosing scope as owner.
    ResolveScope* owner = scope;
    while (owner && !aggregateUsesSource(e, owner->fromList)) {
      e->kind2++;
      owner = owner->outer;
    }
    // The function's FUNC_MINMAX bit goes unchanged into the scope flags, so both sets of flags
    // must agree on its meaning.
    if (owner) owner->scopeFlags |= uint16_t(SCOPE_HAS_AGG | (def->flags & FUNC_MINMAX));
    scope->scopeFlags |= SCOPE_ALLOW_AGG;
  }
  return WALK_PRUNE;
}

const char* nameOf(const ExprNode* e) { return e ? e->token : nullptr; }

}  // namespace

int resolveExpressionStep(TreeWalker* w, ExprNode* e) {
  auto* scope = static_cast<ResolveScope*>(w->u.p);
  CompileContext* ctx = scope->compileContext;
  // Marked before the work is done, so a node reached again is skipped even if its first
  // resolution failed.
  if (e->flags & NF_RESOLVED) return WALK_PRUNE;
  e->flags |= NF_RESOLVED;
  switch (e->kind) {
    case NODE_NAME:
      return lookupName(scope, nullptr, nullptr, e->token ? e->token : "", e);
    case NODE_DOT: {
      // "t.c" is a dot over two names; "d.t.c" is a dot whose right child is another dot, which
      // holds the table and the column.
      ExprNode* right = exprRight(e);
      const char* database = nullptr;
      const char* table = nullptr;
      const char* column = nullptr;
      if (right && right->kind == NODE_NAME) {
        table = nameOf(exprLeft(e));
        column = nameOf(right);
      } else if (right && right->kind == NODE_DOT && exprLeft(right) && exprRight(right)) {
        database = nameOf(exprLeft(e));
        table = nameOf(exprLeft(right));
        column = nameOf(exprRight(right));
      }
      if (!table || !column) {
        compileError(ctx, "no such column: %s", table ? table : "?");
        scope->errorCount++;
        return WALK_ABORT;
      }
      return lookupName(scope, database, table, column, e);
    }
    case NODE_FUNCTION:
      resolveFunction(w, scope, e);
      // The arguments were walked inside resolveFunction, so success prunes instead of visiting
      // them again.
      return ctx->errorCount || ctx->connection->mallocFailed ? WALK_ABORT : WALK_PRUNE;
    case NODE_SELECT:
    case NODE_EXISTS:
    case NODE_IN:
      if (SelectTree* sub = exprSelect(e)) {
        const int refs = scope->refCount;
        if (scope->scopeFlags & SCOPE_IS_CHECK) {
          compileError(ctx, "%s prohibited in CHECK constraints", "subqueries");
        }
        if (scope->scopeFlags & SCOPE_PART_INDEX) {
          compileError(ctx, "%s prohibited in partial index WHERE clauses", "subqueries");
        }
        walkSelect(w, sub);
        // A changed count means that some name inside the sub-query was found in this scope or
        // further out, so its result depends on the outer row.
        if (refs != scope->refCount) e->flags |= NF_CORRELATED;
      }
      break;
    case NODE_PARAMETER:
      if (scope->scopeFlags & SCOPE_IS_CHECK) {
        compileError(ctx, "%s prohibited in CHECK constraints", "parameters");
      }
      if (scope->scopeFlags & SCOPE_PART_INDEX) {
        compileError(ctx, "%s prohibited in partial index WHERE clauses", "parameters");
      }
      break;
    default:
      break;
  }
  return ctx->errorCount || ctx->connection->mallocFailed ? WALK_ABORT : WALK_CONTINUE;
}

// Returns true on failure; a null expression succeeds.
bool resolveExpr(ResolveScope* scope, ExprNode* e) {
  if (!e) return false;
  CompileContext* ctx = scope->compileContext;
  const int height = exprHeight(e);
  // The height of the enclosing expressions is included, so that nested sub-queries cannot pass
  // the depth limit by each staying below it.
  if (checkHeight(ctx, height + ctx->outerHeight) != 0) return true;
  ctx->outerHeight += height;
  // The aggregate flags are set aside so that NF_HAS_AGG describes this expression alone. In
  // "sum(x), y" only the first is marked, while the OR at the end keeps the scope's flag for the
  // whole query.
  const uint16_t savedAggregate = scope->scopeFlags & (SCOPE_HAS_AGG | SCOPE_MINMAX_AGG);
  scope->scopeFlags &= uint16_t(~(SCOPE_HAS_AGG | SCOPE_MINMAX_AGG));
  TreeWalker w{};
  w.exprCallback = resolveExpressionStep;
  w.selectCallback = resolveSelectStep;
  w.compileContext = ctx;
  w.u.p = scope;
  walkExpr(&w, e);
  ctx->outerHeight -= height;
  // An error counted earlier in the statement also marks this expression, so true does not prove
  // that the fault lies in it.
  if (scope->errorCount > 0 || ctx->errorCount > 0) e->flags |= NF_ERROR;
  if (scope->scopeFlags & SCOPE_HAS_AGG) e->flags |= NF_HAS_AGG;
  scope->scopeFlags |= savedAggregate;
  return (e->flags & NF_ERROR) != 0;
}

// Stops at the first failure and leaves the later items unresolved.
bool resolveExprList(ResolveScope* scope, ExprNodeList* list) {
  if (!list) return false;
  for (int i = 0; i < list->count; i++) {
    if (resolveExpr(scope, list->items[i].expr)) return true;
  }
  return false;
}

// Resolves expressions that may name only the columns of t, by way of a temporary FROM list with t
// as its single item. There is no outer scope, and kind supplies the scope flags that decide which
// constructs are prohibited. Returns true on failure, including lack of memory.
bool resolveSelfReference(CompileContext* ctx, TableDef* t, uint16_t kind, ExprNode* e,
                          ExprNodeList* list) {
  Connection* c = ctx->connection;
  auto* from = static_cast<FromList*>(dbAllocZero(c, int64_t(sizeof(FromList) + sizeof(FromItem))));
  if (!from) return true;
  from->count = 1;
  from->capacity = 1;
  from->items[0].tableDef = t;
  // No cursor is open for the table at this point, so resolved columns carry -1.
  from->items[0].cursor = -1;
  ResolveScope scope;
  initScope(&scope, ctx, from, kind, nullptr);
  bool failed = resolveExpr(&scope, e);
  if (!failed) failed = resolveExprList(&scope, list);
  // The item borrowed the table; only the list's own block goes.
  dbFree(c, from);
  return failed;
}

}  // namespace korvex
