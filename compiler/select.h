// SELECT compilation: preparing a SelectTree (expansion, name resolution,
// type assignment), coding its row loop into a destination (SelectDest),
// aggregate bookkeeping, LIMIT/OFFSET counters, compounds and multi-row
// VALUES, result column names and query-plan lines.
//
// selectCode itself is declared with the other statement generators
// (compiler/statement_generators.h); the SELECT statement calls it with
// DEST_OUTPUT, the expression coder with DEST_MEM, DEST_EXISTS and
// DEST_SET for sub-queries.
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/select_dest.h"
#include "compiler/syntax_tree.h"

namespace korvex {

struct FunctionDef;
struct ResolveScope;

// Distinct kinds (of the distinct context and of the WHERE loop).
constexpr uint8_t DISTINCT_NOOP = 0;
constexpr uint8_t DISTINCT_UNIQUE = 1;     // the loop cannot produce duplicates
constexpr uint8_t DISTINCT_ORDERED = 2;    // duplicates arrive next to each other
constexpr uint8_t DISTINCT_UNORDERED = 3;  // an ephemeral index remembers the rows seen

// One column an aggregate query reads: its accumulator copy and its place
// in the GROUP BY sorter's records.
struct AggColumn {
  TableDef* table;
  int32_t cursor;
  int16_t column;
  int32_t reg;           // register holding the copy
  int32_t sorterColumn;  // position in the sorter record
  ExprNode* expr;        // the expression as written (borrowed)
};

// One aggregate call of the query.
struct AggFunction {
  ExprNode* expr;        // the NODE_AGG_CALL (borrowed)
  FunctionDef* def;
  int32_t reg;           // accumulator register
  int32_t distinctCursor;  // cursor of the DISTINCT index, -1 when not DISTINCT
};

// Aggregate bookkeeping of one aggregate SELECT; NODE_AGG_COLUMN_REF and
// NODE_AGG_CALL nodes point to it through aggInfo. Owned by the SELECT
// coder for the duration of the coding.
struct AggregateInfo {
  uint8_t directMode;     // column references read the table directly
  uint8_t useSortingIdx;  // column references read the GROUP BY sorter's pseudo-table
  int32_t sortingIdx;
  int32_t sortingIdxPTab;
  int32_t sortingColumnCount;
  int32_t firstReg;
  int32_t lastReg;
  ExprNodeList* groupBy;
  AggColumn* columns;
  int32_t columnCount;
  int32_t accumulatorCount;  // the first columns: referenced outside aggregate arguments
  AggFunction* functions;
  int32_t functionCount;
};

// Expansion, resolution with outer as enclosing scope, and type
// assignment; nothing when p already has SEL_HAS_TYPE_INFO. Errors are in
// the context.
void selectPrepare(CompileContext* ctx, SelectTree* p, ResolveScope* outer);

// Names for the columns of an ephemeral table made from a result list:
// the AS name, else the column or identifier, else the span; duplicates
// (ignoring case) get ":N" appended. Returns count names (connection
// allocator, each and the array freed by the caller), or null when memory
// ran out.
char** columnsFromResultList(CompileContext* ctx, ExprNodeList* list, int* count);

// Join processing of p's FROM list during expansion: NATURAL and USING
// equalities and ON clauses joined to WHERE (outer-join terms marked with
// NF_FROM_JOIN). False after an error (reported).
bool processJoins(CompileContext* ctx, SelectTree* p);

// The declared type of a result expression over the FROM list from (a
// column's declared type, a sub-query column's own, a scalar sub-query's
// first column's), or none.
const char* resultDeclaredType(FromList* from, const ExprNode* e);

// Names and declared types of the statement's result columns (once per
// statement, not in EXPLAIN mode).
void generateColumnNames(CompileContext* ctx, FromList* from, ExprNodeList* resultList);

// Query-plan lines (EXPLAIN QUERY PLAN only).
void explainTempTree(CompileContext* ctx, const char* usage);
void explainCompound(CompileContext* ctx, int op, int leftId, int rightId, bool usesTempTree);

// The operator name of a compound arm's op ("UNION", "UNION ALL",
// "INTERSECT", "EXCEPT").
const char* compoundOperatorName(int op);

}  // namespace korvex
