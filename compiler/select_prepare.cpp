// Preparing a SELECT for coding: compound conversion, expansion (WITH
// scopes, cursor numbers, FROM items, stars, the column limit), name
// resolution and type assignment.
#include <cstring>

#include "base/ctype.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/tree_builders.h"
#include "compiler/tree_walker.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "base/format.h"

namespace korvex {

namespace {

// Follows next to the last arm, the one that holds the WITH clause of the whole compound.
SelectTree* rightmostArm(SelectTree* p) {
  while (p->next) p = p->next;
  return p;
}

// The results of walkSelect are ignored in this code, so a walk that aborted is noticed only
// through this test. Call it after each step before relying on the tree.
bool failed(CompileContext* ctx) { return ctx->errorCount > 0 || ctx->connection->mallocFailed; }

// A compound (other than plain UNION ALL) whose ORDER BY uses COLLATE is
// coded as SELECT * FROM (the compound) ORDER BY ..., so that the collated
// ordering applies to the compound's output.
int convertCompound(TreeWalker* w, SelectTree* p) {
  CompileContext* ctx = w->compileContext;
  Connection* c = ctx->connection;
  // Applies to the arm that carries the ORDER BY and has arms before it. The inner compound made
  // below has no ORDER BY, so it passes through here unchanged.
  if (!p->prior || !p->orderBy) return WALK_CONTINUE;
  SelectTree* x = p;
  while (x && (x->op == TOKEN_ALL || x->op == TOKEN_SELECT)) x = x->prior;
  // The loop stops at the first operator other than UNION ALL. Reaching the end means there was
  // none, and the compound stays as it is.
  if (!x) return WALK_CONTINUE;
  bool collated = false;
  for (int i = 0; i < p->orderBy->count; i++) {
    const ExprNode* e = p->orderBy->items[i].expr;
    if (e && (e->flags & NF_HAS_COLLATE)) collated = true;
  }
  if (!collated) return WALK_CONTINUE;
  auto* inner = static_cast<SelectTree*>(dbAllocZero(c, sizeof(SelectTree)));
  if (!inner) return WALK_ABORT;
  FromList* from = fromListAppendTerm(ctx, nullptr, nullptr, nullptr, nullptr, inner, nullptr,
                                      nullptr);
  if (!from) return WALK_ABORT;
  ExprNode* star = newNode(c, NODE_ALL_COLUMNS, nullptr, false);
  ExprNodeList* results = listAppend(ctx, nullptr, star);
  if (!results) {
    // Detached so that freeFromList does not free it as well. It is still an empty node at this
    // point, so freeing the struct alone is enough.
    from->items[0].subquery = nullptr;
    freeFromList(c, from);
    dbFree(c, inner);
    return WALK_ABORT;
  }
  *inner = *p;
  inner->groupBy = nullptr;
  inner->having = nullptr;
  // The struct copy left both nodes pointing at the same trees, and each tree must end up with one
  // owner. ORDER BY, LIMIT and OFFSET stay with p, because they apply to the rows of the whole
  // compound.
  inner->orderBy = nullptr;
  inner->limit = nullptr;
  inner->offset = nullptr;
  inner->with = nullptr;
  inner->next = nullptr;
  // The arm before still pointed to p. Without this, rightmostArm would lead from the inner arms
  // to the outer query.
  inner->prior->next = inner;
  p->from = from;
  p->resultList = results;
  p->op = TOKEN_SELECT;
  p->where = nullptr;
  p->prior = nullptr;
  p->next = nullptr;
  // p is now a simple SELECT over one sub-query. The inner node took its copy of the flags earlier
  // and so keeps SEL_COMPOUND.
  p->selFlags = uint16_t((p->selFlags & ~SEL_COMPOUND) | SEL_CONVERTED);
  return WALK_CONTINUE;
}

// Numbers an item before the tables inside its sub-query: with numbering from 0, FROM (SELECT *
// FROM a), b gives the sub-query 0, a 1 and b 2. Only the arm the item points to is entered; the
// prior arms get their numbers when expandSelect visits them.
void assignCursors(CompileContext* ctx, FromList* from) {
  if (!from) return;
  for (int i = 0; i < from->count; i++) {
    FromItem* item = &from->items[i];
    // Items are numbered from left to right, so one that has a number means this list was done
    // before.
    if (item->cursor >= 0) break;
    item->cursor = newCursor(ctx);
    if (item->subquery) assignCursors(ctx, item->subquery->from);
  }
}

// The common table expression named name in scope, and the WITH clause
// that holds it.
CteDef* findCommonTable(CompileContext* ctx, const char* name, WithClause** holder) {
  // The innermost WITH clause is searched first, so its names hide equal ones further out. The
  // holder is written only when an entry is found.
  for (WithClause* with = ctx->withStack; with; with = with->outer) {
    for (int i = with->count - 1; i >= 0; i--) {
      if (with->entries[i].name && compareNoCase(with->entries[i].name, name) == 0) {
        *holder = with;
        return &with->entries[i];
      }
    }
  }
  return nullptr;
}

// The leftmost arm's result list gives a compound its column names and column count.
SelectTree* leftmostArm(SelectTree* p) {
  while (p->prior) p = p->prior;
  return p;
}

// A name node with the given text (copied).
ExprNode* nameNode(Connection* c, const char* text) {
  const TokenSpan token{text, uint32_t(std::strlen(text))};
  return newNode(c, NODE_NAME, &token, false);
}

// Whether an item left of from->items[i] has a column named name.
bool leftHasColumn(FromList* from, int i, const char* name) {
  // The same search that processJoins makes for a NATURAL join, hidden left columns included, so a
  // star drops a column just where an equality was made for it. Keep the two in step.
  for (int k = 0; k < i; k++) {
    const TableDef* t = from->items[k].tableDef;
    if (!t) continue;
    for (int j = 0; j < tableColumnCount(t); j++) {
      if (compareNoCase(tableColumnName(t, j), name) == 0) return true;
    }
  }
  return false;
}

// Works after processJoins because that leaves usingList in place, unlike the ON clause.
bool usingNames(const IdentList* list, const char* name) {
  if (!list) return false;
  for (int i = 0; i < list->count; i++) {
    if (compareNoCase(list->items[i].name, name) == 0) return true;
  }
  return false;
}

// Appends the columns of item i that a star (qualified by qualifier, or
// none) stands for; false when memory ran out.
bool appendItemColumns(CompileContext* ctx, FromList* from, int i, const char* qualifier,
                       bool longNames, ExprNodeList** out) {
  Connection* c = ctx->connection;
  FromItem* item = &from->items[i];
  const TableDef* t = item->tableDef;
  // An alias replaces the table name, so two uses of one table can be told apart by their prefix.
  const char* tableText = item->alias ? item->alias : tableName(t);
  const int database = schemaDatabaseIndex(c, tableSchema(t));
  const char* databaseText = database >= 0 ? c->databases[database].name : "*";
  for (int j = 0; j < tableColumnCount(t); j++) {
    const char* column = tableColumnName(t, j);
    if (tableColumnHidden(t, j)) continue;
    // Columns a join already equated with one on its left appear once.
    if (!qualifier && i > 0 &&
        (((item->joinType & JOIN_NATURAL) && leftHasColumn(from, i, column)) ||
         usingNames(item->usingList, column))) {
      // With t1(a, b) NATURAL JOIN t2(b, c), a plain star gives a, b, c, while t2.* still gives b,
      // c.
      continue;
    }
    ExprNode* e = nameNode(c, column);
    // With several FROM items a bare name could be ambiguous, so the reference is written as
    // database.table.column, nested to the right: the outer dot holds the database, the inner one
    // the table and column.
    if (e && (longNames || from->count > 1)) {
      ExprNode* dot = newNode(c, NODE_DOT, nullptr, false);
      attachChildren(c, dot, nameNode(c, tableText), e);
      e = dot;
      if (e) {
        ExprNode* outer = newNode(c, NODE_DOT, nullptr, false);
        attachChildren(c, outer, nameNode(c, databaseText), e);
        e = outer;
      }
    }
    if (!e) return false;
    *out = listAppend(ctx, *out, e);
    if (!*out) return false;
    ExprListItem& added = (*out)->items[(*out)->count - 1];
    // Set explicitly so that the result column is called a, or t.a with long names, and not after
    // the dotted reference built above.
    added.name = longNames ? formatForConnection(c, "%s.%s", tableText, column) : dbStrDup(c, column);
    if (!added.name) return false;
  }
  return true;
}

// The result list's stars become the columns of the FROM items they name.
void expandStars(CompileContext* ctx, SelectTree* p) {
  Connection* c = ctx->connection;
  ExprNodeList* results = p->resultList;
  bool hasStar = false;
  // A first pass that only looks for stars. A list without any is left untouched, and a star
  // without FROM items is reported before anything is moved.
  for (int k = 0; k < results->count; k++) {
    const ExprNode* e = results->items[k].expr;
    if (!e) continue;
    const bool star = e->kind == NODE_ALL_COLUMNS;
    const bool qualified = e->kind == NODE_DOT && e->right && e->right->kind == NODE_ALL_COLUMNS;
    if (!star && !qualified) continue;
    hasStar = true;
    if (p->from->count == 0) {
      if (qualified && e->left && e->left->token) {
        compileError(ctx, "no such table: %s", e->left->token);
      } else {
        compileError(ctx, "no tables specified");
      }
      return;
    }
  }
  if (!hasStar) return;
  const bool longNames =
      (c->optionFlags & OPT_FULL_COLUMN_NAMES) && !(c->optionFlags & OPT_SHORT_COLUMN_NAMES);
  ExprNodeList* out = nullptr;
  for (int k = 0; k < results->count; k++) {
    ExprListItem& item = results->items[k];
    ExprNode* e = item.expr;
    const bool star = e && e->kind == NODE_ALL_COLUMNS;
    const bool qualified = e && e->kind == NODE_DOT && e->right && e->right->kind == NODE_ALL_COLUMNS;
    if (!star && !qualified) {
      out = listAppend(ctx, out, e);
      // The expression now belongs to the new list. Clearing it here, and the name and span below,
      // keeps freeList from releasing them with the old list.
      item.expr = nullptr;
      if (!out) break;
      ExprListItem& moved = out->items[out->count - 1];
      moved.name = item.name;
      moved.span = item.span;
      moved.spanIsTable = item.spanIsTable;
      item.name = item.span = nullptr;
      continue;
    }
    const char* qualifier = qualified && e->left ? e->left->token : nullptr;
    bool matched = false;
    bool ok = true;
    for (int i = 0; ok && i < p->from->count; i++) {
      const FromItem* from = &p->from->items[i];
      if (!from->tableDef) continue;
      const char* tableText = from->alias ? from->alias : tableName(from->tableDef);
      // An item with an alias answers only to the alias: after FROM t AS x, x.* matches and t.*
      // does not.
      if (qualifier && compareNoCase(qualifier, tableText) != 0) continue;
      matched = true;
      ok = appendItemColumns(ctx, p->from, i, qualifier, longNames, &out);
    }
    if (!ok) break;
    if (!matched) {
      if (qualifier) {
        compileError(ctx, "no such table: %s", qualifier);
      } else {
        compileError(ctx, "no tables specified");
      }
      break;
    }
  }
  // p keeps its old list here, though some of its items may already have been moved out, so the
  // caller must stop on failed and not use the list.
  if (failed(ctx) || !out) {
    freeList(c, out);
    return;
  }
  freeList(c, results);
  p->resultList = out;
}

// A FROM item that names a common table expression reads a copy of its
// query; one whose query is a UNION (ALL) may refer to itself in its
// rightmost arm (a recursive query).
bool expandCommonTable(TreeWalker* w, FromItem* item, CteDef* cte, WithClause* holder) {
  CompileContext* ctx = w->compileContext;
  Connection* c = ctx->connection;
  // Serves as a state as well as a message: non-null while this entry's own query is being
  // expanded. A reference met during that time ends here, with the text that fits the current
  // phase.
  if (cte->error) {
    compileError(ctx, cte->error, cte->name);
    return false;
  }
  TableDef* t = newEphemeralTable(ctx, cte->name, nullptr);
  if (!t) return false;
  item->tableDef = t;
  // Each reference gets its own copy, since expansion rewrites the tree and gives it cursor
  // numbers.
  item->subquery = copySelect(c, cte->select, false);
  if (!item->subquery) return false;
  SelectTree* sub = item->subquery;
  // Starts at 1 for the item itself. One self-reference in the rightmost arm makes it 2, which is
  // allowed; a second makes it 3 and is an error.
  int references = 1;
  if ((sub->op == TOKEN_ALL || sub->op == TOKEN_UNION) && sub->prior) {
    for (int i = 0; i < sub->from->count; i++) {
      FromItem* self = &sub->from->items[i];
      // A name with a database prefix means a table of that database, never this entry.
      if (self->databaseName || !self->tableName) continue;
      if (compareNoCase(self->tableName, cte->name) != 0) continue;
      // The self-reference shares the outer item's table, hence the extra retain. The isRecursive
      // mark makes expandSelect pass over the item instead of looking up the name again.
      self->tableDef = t;
      retainFromTable(t);
      self->isRecursive = 1;
      sub->selFlags |= SEL_RECURSIVE;
      if (++references > 2) {
        compileError(ctx, "multiple references to recursive table: %s", cte->name);
        return false;
      }
    }
  }
  cte->error = "circular reference: %s";
  WithClause* saved = ctx->withStack;
  // The query is expanded in the scope where it was defined, so WITH clauses nearer to the place
  // of use cannot capture its names.
  ctx->withStack = holder;
  const bool candidate = (sub->op == TOKEN_ALL || sub->op == TOKEN_UNION) && sub->prior;
  // For a possible recursion only the arms before the last are expanded at first. Their columns
  // must be known before the last arm can read the table.
  walkSelect(w, candidate ? sub->prior : sub);
  bool ok = !failed(ctx);
  if (ok) {
    SelectTree* left = leftmostArm(sub);
    ExprNodeList* names = left->resultList;
    // The written column names must match the leftmost arm in number: WITH c(x, y) AS (SELECT 1)
    // reports 1 values for 2 columns.
    if (cte->columns) {
      if (cte->columns->count != left->resultList->count) {
        compileError(ctx, "table %s has %d values for %d columns", cte->name,
                     left->resultList->count, cte->columns->count);
        ok = false;
      } else {
        names = cte->columns;
      }
    }
    ok = ok && setEphemeralColumnNames(ctx, t, names);
  }
  if (ok && candidate) {
    // Direct self-references are already marked and skipped, so one met during this second walk
    // lies deeper, such as in a sub-query. The message depends on whether a direct one was found
    // too.
    cte->error = (sub->selFlags & SEL_RECURSIVE) ? "multiple recursive references: %s"
                                                 : "recursive reference in a subquery: %s";
    walkSelect(w, sub);
    ok = !failed(ctx);
  }
  // Cleared so that a later reference to the same entry can be expanded again.
  cte->error = nullptr;
  ctx->withStack = saved;
  return ok;
}

int expandSelect(TreeWalker* w, SelectTree* p) {
  CompileContext* ctx = w->compileContext;
  Connection* c = ctx->connection;
  // The old flags are kept to tell a first visit from a later one. A SELECT already expanded is
  // pruned, which lets expandCommonTable walk a compound twice.
  const uint16_t flags = p->selFlags;
  p->selFlags |= SEL_EXPANDED;
  if (c->mallocFailed) return WALK_ABORT;
  if (flags & SEL_EXPANDED) return WALK_PRUNE;
  // The WITH clause of a compound is in scope for every arm: pushed at the
  // rightmost arm (visited first), popped after the leftmost.
  if (!p->next && p->with) {
    p->with->outer = ctx->withStack;
    ctx->withStack = p->with;
  }
  assignCursors(ctx, p->from);
  for (int i = 0; i < p->from->count; i++) {
    FromItem* item = &p->from->items[i];
    if (item->isRecursive) continue;
    if (item->tableDef) break;  // prepared before
    WithClause* holder = nullptr;
    // Only an unqualified name can mean a common table expression, and it then hides a schema
    // table of that name.
    CteDef* cte = item->tableName && !item->databaseName
                      ? findCommonTable(ctx, item->tableName, &holder)
                      : nullptr;
    if (cte) {
      if (!expandCommonTable(w, item, cte, holder)) return WALK_ABORT;
    } else if (!item->tableName) {
      // Expanded first so that its own errors come first.
      SelectTree* sub = item->subquery;
      if (!sub) return WALK_ABORT;
      walkSelect(w, sub);
      if (failed(ctx)) return WALK_ABORT;
      // Made after the walk, when the stars in the sub-query have become real columns. A compound
      // takes its columns from the leftmost arm.
      item->tableDef = newEphemeralTable(ctx, nullptr, leftmostArm(sub)->resultList);
      if (!item->tableDef) return WALK_ABORT;
    } else {
      if (!locateFromTable(ctx, item)) return WALK_ABORT;
      TableDef* t = item->tableDef;
      if (tableIsView(t)) {
        // A view is read as a copy of its query.
        if (viewIsBeingExpanded(t)) {
          compileError(ctx, "view %s is circularly defined", tableName(t));
          return WALK_ABORT;
        }
        if (!establishViewColumns(ctx, t)) return WALK_ABORT;
        // The view keeps its own query unexpanded for the next use. The copy's tables get their
        // cursors when the walk below reaches it.
        item->subquery = copySelect(c, tableViewSelect(t), false);
        if (!item->subquery) return WALK_ABORT;
        walkSelect(w, item->subquery);
        if (failed(ctx)) return WALK_ABORT;
      }
    }
    if (item->indexName && item->tableDef) {
      IndexDef* found = nullptr;
      // Only the indices of this table are searched, so the name of another table's index counts
      // as not found.
      for (IndexDef* x = firstIndexOf(item->tableDef); x && !found; x = nextIndexOf(x)) {
        IndexFacts f;
        readIndexFacts(x, &f);
        if (compareNoCase(f.name, item->indexName) == 0) found = x;
      }
      if (!found) {
        compileError(ctx, "no such index: %s", item->indexName);
        ctx->checkSchema = true;
        return WALK_ABORT;
      }
      item->indexDef = found;
    }
  }
  // Needs the table of each item, so it follows the loop. It comes before expandStars, which drops
  // the USING columns and relies on their having been checked here.
  if (!processJoins(ctx, p)) return WALK_ABORT;
  expandStars(ctx, p);
  if (failed(ctx)) return WALK_ABORT;
  // Checked after the stars are expanded, since one star can stand for many columns: two tables of
  // 30 columns each give 60.
  if (p->resultList->count > c->limits[LIMIT_COLUMN]) {
    compileError(ctx, "too many columns in result set");
    return WALK_ABORT;
  }
  return WALK_CONTINUE;
}

void popWith(TreeWalker* w, SelectTree* p) {
  CompileContext* ctx = w->compileContext;
  // Acts at the leftmost arm only, the last one visited. A simple SELECT is both ends at once, so
  // its clause is pushed and popped on the same node.
  if (p->prior) return;
  if (WithClause* with = rightmostArm(p)->with) {
    // A walk begun at a prior arm, as in expandCommonTable, never pushed this clause, so it is
    // popped only when it is on top.
    if (ctx->withStack == with) ctx->withStack = with->outer;
  }
}

// Nothing to do on the way down: the work is left to markTypeInfo, which runs after the
// sub-queries below have their types.
int noteTypeInfo(TreeWalker*, SelectTree*) { return WALK_CONTINUE; }

void markTypeInfo(TreeWalker* w, SelectTree* p) {
  // The tables of FROM sub-queries take the types of their columns.
  p->selFlags |= SEL_HAS_TYPE_INFO;
  for (int i = 0; i < p->from->count; i++) {
    FromItem* item = &p->from->items[i];
    // A recursive reference is skipped because it shares its table with the item that holds the
    // whole query, and that item sets the types.
    if (!item->subquery || !item->tableDef || item->isRecursive) continue;
    setEphemeralColumnTypes(w->compileContext, item->tableDef, leftmostArm(item->subquery));
  }
}

}  // namespace


// Runs its passes in a fixed order, each building on the one before: conversion, expansion, name
// resolution, types. It stops at the first failure and returns nothing, so callers must check the
// context for errors.
void selectPrepare(CompileContext* ctx, SelectTree* p, ResolveScope* outer) {
  Connection* c = ctx->connection;
  if (!p || c->mallocFailed) return;
  // Set by the last pass, so a tree that was fully prepared is not prepared again.
  if (p->selFlags & SEL_HAS_TYPE_INFO) return;
  TreeWalker w{};
  w.compileContext = ctx;
  // The conversion comes first, so that the inner compound it makes is expanded like any other
  // sub-query.
  if (ctx->hasCompound) {
    w.selectCallback = convertCompound;
    walkSelect(&w, p);
    if (failed(ctx)) return;
  }
  w.selectCallback = expandSelect;
  // Added only now, because the conversion walk pushes no WITH clauses; expandSelect and popWith
  // must run as a pair.
  w.selectPostCallback = popWith;
  walkSelect(&w, p);
  if (failed(ctx)) return;
  // Resolution needs the tables, cursors and expanded result lists of the walk above. The outer
  // scope is handed on for names that belong to an enclosing query.
  resolveSelect(ctx, p, outer);
  if (failed(ctx)) return;
  TreeWalker types{};
  types.compileContext = ctx;
  types.selectCallback = noteTypeInfo;
  types.selectPostCallback = markTypeInfo;
  walkSelect(&types, p);
}

}  // namespace korvex
