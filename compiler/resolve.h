// Name resolution: binds the identifiers of expanded trees to columns of
// FROM items, trigger pseudo-rows, result-column aliases and functions,
// numbers ORDER BY and GROUP BY terms, marks aggregates with the query
// that owns them and correlated sub-queries with NF_CORRELATED.
//
// Nodes are rewritten in place: NODE_NAME and NODE_DOT become
// NODE_COLUMN_REF or NODE_OLDNEW_REF, a copy of an aliased expression, a
// string (a double-quoted name that names nothing) or NULL (a column the
// authorizer hides); aggregate calls become NODE_AGG_CALL.
//
// Errors go through the CompileContext; the first message reported is the
// one the statement returns. Unknown and ambiguous columns also set the
// context's checkSchema flag, so that preparation retries once against a
// freshly read schema.
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"

namespace korvex {

// ResolveScope::scopeFlags.
constexpr uint16_t SCOPE_ALLOW_AGG = 0x0001;    // aggregate calls are allowed here
constexpr uint16_t SCOPE_HAS_AGG = 0x0002;      // an aggregate of this scope was seen
constexpr uint16_t SCOPE_IS_CHECK = 0x0004;     // resolving a CHECK constraint
constexpr uint16_t SCOPE_IN_AGG_ARGS = 0x0008;  // inside aggregate arguments (aggregate analysis)
constexpr uint16_t SCOPE_PART_INDEX = 0x0010;   // resolving a partial index's WHERE
constexpr uint16_t SCOPE_MINMAX_AGG = 0x1000;   // the aggregate seen is min() or max()

// One level of name lookup; scopes chain from the innermost outward.
struct ResolveScope {
  CompileContext* compileContext;
  FromList* fromList;          // items that supply column names, or none
  ExprNodeList* resultList;    // AS names usable here (WHERE, HAVING, ORDER/GROUP BY), or none
  AggregateInfo* aggInfo;      // aggregate bookkeeping (SELECT code generation)
  ResolveScope* outer;
  int32_t refCount;            // references resolved here or passed through to outer scopes
  int32_t errorCount;
  uint16_t scopeFlags;
};

// A scope with the given FROM list, flags and outer scope; the rest empty.
void initScope(ResolveScope* scope, CompileContext* ctx, FromList* from, uint16_t flags,
               ResolveScope* outer);

// Resolves one expression in scope. True when an error occurred (the tree
// then carries NF_ERROR). Applies the depth limit to the expression's
// height plus the context's running height. Sets NF_HAS_AGG when an
// aggregate of this scope was seen.
bool resolveExpr(ResolveScope* scope, ExprNode* e);
// Resolves every item of list; true on the first error.
bool resolveExprList(ResolveScope* scope, ExprNodeList* list);
// Resolves a whole SELECT (every arm) with outer as enclosing scope;
// errors are left in the context.
void resolveSelect(CompileContext* ctx, SelectTree* p, ResolveScope* outer);
// Resolves e and then each item of list (until one fails) against the
// single table t (cursor -1): CHECK constraints (kind SCOPE_IS_CHECK),
// partial-index conditions (SCOPE_PART_INDEX), index expressions (0).
// True on error.
bool resolveSelfReference(CompileContext* ctx, TableDef* t, uint16_t kind, ExprNode* e,
                          ExprNodeList* list);
// Replaces every ORDER BY (kind "ORDER") or GROUP BY ("GROUP") term of p's
// list that names a result column (orderByColumn set) by a copy of that
// column. Reports too many terms and out-of-range numbers; true on error.
bool resolveOrderGroupBy(CompileContext* ctx, SelectTree* p, ExprNodeList* list,
                         const char* kind);

// Whether name is one of the row id's own names ("rowid", "oid",
// "_rowid_", in any case).
bool isRowidName(const char* name);

// Replaces node (in place) by a copy of result column i of list, as an
// alias reference; used by resolution and by the compound ORDER BY coder.
void substituteAlias(CompileContext* ctx, ExprNodeList* list, int i, ExprNode* node,
                     const char* kind, int scopesOut);

}  // namespace korvex
