// Binding the body of a view, an index's table reference or a trigger's
// statements to the database that holds the object: names inside it may
// not reach into another database (the object would break when that one is
// detached), and it may not use bound parameters (no value exists for them
// when the object is used).
#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"

namespace korvex {

void initDatabaseBinding(DatabaseBinding* binding, CompileContext* ctx, int database,
                         const char* kind, const TokenSpan* name) {
  binding->compileContext = ctx;
  binding->database = database;
  binding->databaseName = ctx->connection->databases[database].name;
  binding->kind = kind;
  binding->name = name;
}

bool bindFromList(DatabaseBinding* binding, FromList* list) {
  if (!list) return true;
  CompileContext* ctx = binding->compileContext;
  Connection* c = ctx->connection;
  for (int i = 0; i < list->count; i++) {
    FromItem* item = &list->items[i];
    // A temporary object may use any database; only the variable rule holds.
    if (binding->database != 1) {
      if (item->databaseName && compareNoCase(item->databaseName, binding->databaseName) != 0) {
        compileError(ctx, "%s %T cannot reference objects in database %s", binding->kind,
                     binding->name, item->databaseName);
        return false;
      }
      dbFree(c, item->databaseName);
      item->databaseName = nullptr;
      item->schema = c->databases[binding->database].schema;
    }
    if (!bindSelect(binding, item->subquery)) return false;
    if (!bindExpr(binding, item->on)) return false;
  }
  return true;
}

bool bindSelect(DatabaseBinding* binding, SelectTree* select) {
  for (SelectTree* p = select; p; p = p->prior) {
    if (!bindExprList(binding, p->resultList) || !bindFromList(binding, p->from) ||
        !bindExpr(binding, p->where) || !bindExprList(binding, p->groupBy) ||
        !bindExpr(binding, p->having) || !bindExprList(binding, p->orderBy) ||
        !bindExpr(binding, p->limit) || !bindExpr(binding, p->offset)) {
      return false;
    }
  }
  return true;
}

bool bindExpr(DatabaseBinding* binding, ExprNode* e) {
  CompileContext* ctx = binding->compileContext;
  while (e) {
    if (e->kind == NODE_PARAMETER) {
      if (ctx->connection->initBusy) {
        // A stored schema text with a parameter: it reads as NULL.
        e->kind = NODE_NULL;
      } else {
        compileError(ctx, "%s cannot use variables", binding->kind);
        return false;
      }
    }
    if (e->flags & NF_TOKEN_ONLY) break;
    if (e->flags & NF_HOLDS_SELECT) {
      if (!bindSelect(binding, e->select)) return false;
    } else if (!bindExprList(binding, e->list)) {
      return false;
    }
    if (!bindExpr(binding, e->right)) return false;
    e = e->left;
  }
  return true;
}

bool bindExprList(DatabaseBinding* binding, ExprNodeList* list) {
  if (!list) return true;
  for (int i = 0; i < list->count; i++) {
    if (!bindExpr(binding, list->items[i].expr)) return false;
  }
  return true;
}

}  // namespace korvex
