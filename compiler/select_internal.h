// The pieces of the SELECT coder shared by its sources; not for use
// elsewhere.
#pragma once

#include "compiler/select.h"

namespace korvex {

struct KeyDescription;

// ORDER BY of one SELECT.
struct SortContext {
  ExprNodeList* orderBy;  // none once dropped
  int cursor;             // the sorter
  int openAddress;        // its OpenEphemeral / SorterOpen, -1 when none
  int sortedPrefix;       // leading terms the loop already delivers in order
  bool useSorter;         // external sorter rather than an ephemeral index
  int flushLabel;         // subroutine that outputs a run (sortedPrefix > 0), 0 when none
  int flushReturn;        // its return register
};

// DISTINCT of one SELECT.
struct DistinctContext {
  bool active;
  uint8_t kind;     // DISTINCT_
  int cursor;       // the index of rows seen
  int openAddress;  // its OpenEphemeral
};

// A KeyDescription of items start.. of list (collation of each, BINARY
// when none, and sort order) with room for extra more columns; null when
// memory ran out.
KeyDescription* keyFromList(CompileContext* ctx, ExprNodeList* list, int start, int extra);

// LIMIT and OFFSET counters of p, once; LIMIT 0 jumps to breakLabel.
void computeLimitRegisters(CompileContext* ctx, SelectTree* p, int breakLabel);
// The OFFSET test: skips to continueLabel while rows remain to be skipped.
void codeOffset(CompileContext* ctx, int offsetRegister, int continueLabel);

// One result row of p into dest: from sourceCursor's columns (>= 0) or the
// result list; DISTINCT, the sorter and LIMIT applied.
void codeInnerLoop(CompileContext* ctx, SelectTree* p, ExprNodeList* results, int sourceCursor,
                   SortContext* sort, DistinctContext* distinct, SelectDest* dest,
                   int continueLabel, int breakLabel);
// Reads the sorter back in order into dest.
void codeSortTail(CompileContext* ctx, SelectTree* p, SortContext* sort, int columns,
                  SelectDest* dest);

// The FROM sub-queries of p (not a compound): each flattened into p,
// coded as a co-routine or materialised; p may become a compound.
void codeFromSubqueries(CompileContext* ctx, SelectTree* p);

// A recursive common table expression's compound (SEL_RECURSIVE) into
// dest; non-zero on error.
int codeRecursiveQuery(CompileContext* ctx, SelectTree* p, SelectDest* dest);

// A compound SELECT (p has a prior arm); non-zero on error.
int codeCompound(CompileContext* ctx, SelectTree* p, SelectDest* dest);

// An aggregate query (aggregate functions or GROUP BY), up to its end
// label. groupByFromDistinct: the GROUP BY was made from DISTINCT.
void codeAggregateQuery(CompileContext* ctx, SelectTree* p, SortContext* sort,
                        DistinctContext* distinct, SelectDest* dest, bool groupByFromDistinct);

}  // namespace korvex
