// Builders of syntax trees: the operations the parse actions call, plus one
// helper per construct whose tree shape takes more than a single node.
//
// One rule for exhausted memory holds for every builder that takes trees:
// when it cannot allocate, it frees every tree it was handed (so the caller
// never leaks them), the connection is marked out of memory, and it returns
// none. Callers treat a missing result as an error already reported. The
// setters (listSetName, listSetSpan, fromListSetIndexedBy) leave their list
// intact and only mark the connection.
//
// Tokens are spans into the SQL text; names taken from tokens are copied and
// dequoted. Errors are reported through the CompileContext (compileError).
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"

namespace korvex {

// An expression together with the source text it came from (start .. end),
// as the parser carries it so result columns can be named as written.
struct ExprSpan {
  ExprNode* expr;
  const char* start;
  const char* end;
};

// ---------------------------------------------------------------------------
// Nodes.

// A full node of the given kind: aggIndex -1, height 1. With a token that
// has text: for NODE_INTEGER whose text is a 32-bit integer (at most 10
// significant decimal digits, or 0x with at most 8 significant hex digits,
// within the signed range) the value goes to intValue with NF_INT_VALUE and
// no text is kept; otherwise the text is copied behind the node and, with
// dequote, a token of 2+ bytes starting with ' " [ or ` loses its quotes
// (doubled quote characters become one; a double quote sets NF_DBL_QUOTED).
// A null token, or one without text, gives a node without text.
ExprNode* newNode(Connection* c, int kind, const TokenSpan* token, bool dequote);

// Sets the operands of node, ORs their propagating flags into it and
// recomputes its height. With node absent (no memory) both are freed.
void attachChildren(Connection* c, ExprNode* node, ExprNode* left, ExprNode* right);

// newNode (dequoted) + attachChildren + the depth check. NODE_AND with both
// operands present and no error pending goes through makeAnd instead.
ExprNode* newNodeWithChildren(CompileContext* ctx, int kind, ExprNode* left, ExprNode* right,
                              const TokenSpan* token);

// left AND right. An absent operand yields the other; when either operand
// is an integer constant 0 (also under unary + or -) without NF_FROM_JOIN,
// both are freed and the result is the integer literal 0.
ExprNode* makeAnd(Connection* c, ExprNode* left, ExprNode* right);

// NODE_FUNCTION named by the dequoted token with args as its list (args
// absent: no arguments); frees args when the node cannot be made; then the
// depth check.
ExprNode* newFunctionCall(CompileContext* ctx, ExprNodeList* args, const TokenSpan* name);

// The depth test: a height above the connection's LIMIT_EXPR_DEPTH reports
// "Expression tree is too large (maximum depth %d)" and gives KORVEX_ERROR;
// otherwise KORVEX_OK. The tree itself is kept either way.
int checkHeight(CompileContext* ctx, int height);

// ---------------------------------------------------------------------------
// Lists.

// Appends expr (may be absent) to list, creating the list when absent.
ExprNodeList* listAppend(CompileContext* ctx, ExprNodeList* list, ExprNode* expr);
// Sets the name of the last item to a copy of the token (dequoted if asked).
void listSetName(CompileContext* ctx, ExprNodeList* list, const TokenSpan* name, bool dequote);
// Sets the span of the last item to a copy of the text start .. end.
void listSetSpan(CompileContext* ctx, ExprNodeList* list, const ExprSpan* span);
// Sets the sort order (0 ascending, 1 descending) of the last item.
void listSetSortOrder(ExprNodeList* list, int sortOrder);
// Reports "too many columns in %s" (what = "index", "set list") when the
// list has more items than LIMIT_COLUMN.
void listCheckLength(CompileContext* ctx, const ExprNodeList* list, const char* what);

// Appends a dequoted copy of the token, creating the list when absent (a
// token without text appends nothing).
IdentList* identListAppend(CompileContext* ctx, IdentList* list, const TokenSpan* name);

// ---------------------------------------------------------------------------
// SELECT, FROM and WITH.

// A SelectTree from its parts (each may be absent): no result list means a
// single NODE_ALL_COLUMNS, no FROM an empty FromList; op TOKEN_SELECT;
// openEphemeralAddr -1. When the connection is out of memory (now or from
// an earlier failure of the same statement) every part is freed and none is
// returned.
SelectTree* newSelect(CompileContext* ctx, ExprNodeList* resultList, FromList* from,
                      ExprNode* where, ExprNodeList* groupBy, ExprNode* having,
                      ExprNodeList* orderBy, uint16_t selFlags, ExprNode* limit,
                      ExprNode* offset);

// Makes room for extra zeroed items (cursor -1) at position start, moving
// later items up. Grows to exactly the needed count, then takes the
// capacity from the allocator's usable size. On failure returns none and
// leaves list unchanged (still the caller's).
FromList* fromListEnlarge(Connection* c, FromList* list, int extra, int start);

// Appends an item, creating the list (capacity 1) when absent. The tokens
// are "name DatabaseSuffixOpt" in source order: when the second token has
// text, the first names the database and the second the table; otherwise
// the first names the table. Either token may be absent.
FromList* fromListAppend(CompileContext* ctx, FromList* list, const TokenSpan* table,
                         const TokenSpan* database);

// fromListAppend, then the alias (when the token is not empty), sub-query,
// ON and USING of the new item. ON or USING on the first item reports
// "a JOIN clause is required before ON" (or USING), frees every argument
// and returns none.
FromList* fromListAppendTerm(CompileContext* ctx, FromList* list, const TokenSpan* table,
                             const TokenSpan* database, const TokenSpan* alias,
                             SelectTree* subquery, ExprNode* on, IdentList* usingList);

// INDEXED BY / NOT INDEXED on the last item: a token of length 1 without
// text means NOT INDEXED; an empty token means neither.
void fromListSetIndexedBy(CompileContext* ctx, FromList* list, const TokenSpan* index);

// The JOIN_ bits of one to three join keywords (b and c may be absent).
// Unknown words, or INNER with OUTER, report "unknown or unsupported join
// type: ..."; RIGHT or FULL (any OUTER that is not exactly LEFT) report
// "RIGHT and FULL OUTER JOINs are not currently supported"; both give
// JOIN_INNER.
int joinTypeFromKeywords(CompileContext* ctx, const TokenSpan* a, const TokenSpan* b,
                         const TokenSpan* c);

// Appends a common table expression; a name already in the clause
// (ignoring case) reports "duplicate WITH table name: %s" and is still
// appended.
WithClause* withAdd(CompileContext* ctx, WithClause* with, const TokenSpan* name,
                    ExprNodeList* columns, SelectTree* select);

// ---------------------------------------------------------------------------
// Shapes of the grammar's constructs. Each frees its arguments on failure.

// a.b -> DOT(NAME a, NAME b); a.b.c -> DOT(NAME a, DOT(NAME b, NAME c)).
ExprNode* makeQualifiedName(CompileContext* ctx, const TokenSpan* a, const TokenSpan* b,
                            const TokenSpan* c);
// A VARIABLE token. #N (a '#' and a digit) is a NODE_REG_VALUE with cursor N
// in a nested parse and "near \"#N\": syntax error" otherwise (none is
// returned). Anything else is a NODE_PARAMETER, which the caller numbers.
ExprNode* makeVariable(CompileContext* ctx, const TokenSpan* token);
// expr COLLATE name: NODE_COLLATE (NF_HAS_COLLATE, NF_SKIP) over expr (which
// may be absent: an index column's collation). An empty name returns expr.
ExprNode* makeCollate(CompileContext* ctx, ExprNode* expr, const TokenSpan* name);
// f(args) and f(DISTINCT args): more arguments than LIMIT_FUNCTION_ARG
// report "too many arguments on function %T" (the call is still built).
ExprNode* makeFunction(CompileContext* ctx, ExprNodeList* args, const TokenSpan* name,
                       bool distinct);
// x IS [NOT] y; with y the NULL literal: NODE_ISNULL / NODE_NOTNULL over x.
ExprNode* makeIs(CompileContext* ctx, ExprNode* x, ExprNode* y, bool negated);
// x [NOT] LIKE y [ESCAPE e] (also GLOB, MATCH, REGEXP; op is the operator
// word): a NF_INFIX_CALL function named by op over (y, x[, e]), in NODE_NOT
// when negated.
ExprNode* makeLike(CompileContext* ctx, ExprNode* x, const TokenSpan* op, ExprNode* y,
                   ExprNode* escape, bool negated);
// x [NOT] BETWEEN lo AND hi: NODE_BETWEEN(x; lo, hi), in NODE_NOT when negated.
ExprNode* makeBetween(CompileContext* ctx, ExprNode* x, ExprNode* lo, ExprNode* hi,
                      bool negated);
// x [NOT] IN (list): no values -> the literal 0 (1 when negated), x freed;
// one value v -> EQ(x, v) (NE), v losing NF_HAS_COLLATE and gaining
// NF_NO_AFFINITY; otherwise NODE_IN with the list, in NODE_NOT when negated.
ExprNode* makeInList(CompileContext* ctx, ExprNode* x, ExprNodeList* list, bool negated);
// x [NOT] IN (select): NODE_IN holding the sub-query.
ExprNode* makeInSelect(CompileContext* ctx, ExprNode* x, SelectTree* select, bool negated);
// x [NOT] IN name [.suffix]: as makeInSelect with SELECT * FROM the table.
// The tokens are in source order, as for fromListAppend: with a suffix,
// name is the database and suffix the table.
ExprNode* makeInTable(CompileContext* ctx, ExprNode* x, const TokenSpan* name,
                      const TokenSpan* suffix, bool negated);
// (select) and EXISTS (select): kind NODE_SELECT or NODE_EXISTS.
ExprNode* makeSubquery(CompileContext* ctx, int kind, SelectTree* select);
// CASE [operand] WHEN..THEN.. [ELSE e] END: the list holds when/then pairs
// and the ELSE value last when present.
ExprNode* makeCase(CompileContext* ctx, ExprNode* operand, ExprNodeList* whenThen,
                   ExprNode* elseValue);
// RAISE(IGNORE) (message absent) or RAISE(action, message); affinity holds
// the conflict action.
ExprNode* makeRaise(CompileContext* ctx, int action, const TokenSpan* message);

// A result column: expr [AS alias] with its span as written; an empty or
// absent alias sets no name.
ExprNodeList* resultListAppend(CompileContext* ctx, ExprNodeList* list, const ExprSpan* expr,
                               const TokenSpan* alias);
// * (table absent) or table.* as a result column.
ExprNodeList* resultListAppendStar(CompileContext* ctx, ExprNodeList* list,
                                   const TokenSpan* table);
// An index column: name, optional collation (NODE_COLLATE without operand),
// sort order; more than LIMIT_COLUMN items report "too many columns in
// index".
ExprNodeList* indexListAppend(CompileContext* ctx, ExprNodeList* list, const TokenSpan* name,
                              const TokenSpan* collation, int sortOrder);

// left op right for a compound (op: TOKEN_UNION, TOKEN_ALL for UNION ALL,
// TOKEN_EXCEPT, TOKEN_INTERSECT). A right arm that is itself a chain (a
// multi-row VALUES) is first wrapped as SELECT * FROM (chain). Any operator
// but UNION ALL sets the context's hasCompound.
SelectTree* makeCompound(CompileContext* ctx, SelectTree* left, int op, SelectTree* right);
// One VALUES row: the first (chain absent) is a SEL_VALUES select, later
// ones become UNION ALL arms on top of the chain.
SelectTree* addValuesRow(CompileContext* ctx, SelectTree* chain, ExprNodeList* row);
// Completes a statement's SELECT: attaches the WITH clause and, for a
// compound, sets SEL_COMPOUND and next on every arm; when every arm is a
// VALUES row the rightmost gets SEL_ALL_VALUES, otherwise more arms than a
// positive LIMIT_COMPOUND_SELECT report "too many terms in compound SELECT".
// A missing select frees with.
SelectTree* finishCompoundSelect(CompileContext* ctx, WithClause* with, SelectTree* select);

// At the end of a FROM clause each item holds the join that follows it;
// this moves every join type one item to the right (the first gets 0) so
// that each item holds the join with its left neighbour.
void fromListShiftJoinTypes(FromList* list);
// prefix ( inner ) [alias] [ON] [USING]: with no prefix, alias, ON or USING
// the inner list is the result; a single inner item moves its table,
// database and sub-query into a new outer item; several become a
// SEL_NESTED_FROM sub-query item.
FromList* fromListAppendNested(CompileContext* ctx, FromList* prefix, FromList* inner,
                               const TokenSpan* alias, ExprNode* on, IdentList* usingList);

}  // namespace korvex
