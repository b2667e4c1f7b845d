// The WHERE loop as the SELECT and data-changing coders use it: begin the
// nested loops over a FROM list (the planner chooses the nesting order and
// an access method for each item, and the loop code opens the cursors and
// emits the start of every loop, with each WHERE term tested at the
// innermost level that makes its tables available), emit the loop body,
// end the loops.
//
// The body may use the plan's continueLabel to go to the next row and
// breakLabel to leave; the results the callers read are the public fields
// of LoopPlan and LoopLevel below.
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"

namespace korvex {

// Control flags of beginWhereLoop.
constexpr uint16_t WF_ORDER_MIN = 0x0001;         // ordering target is a min() argument
constexpr uint16_t WF_ORDER_MAX = 0x0002;         // ordering target is a max() argument
constexpr uint16_t WF_ONE_PASS = 0x0004;          // visit at most one row, update in place
constexpr uint16_t WF_ALLOW_DUPLICATES = 0x0008;  // an OR union may repeat rows
constexpr uint16_t WF_NO_OPEN_CLOSE = 0x0010;     // the caller opens and closes table cursors
constexpr uint16_t WF_NEED_TABLE = 0x0020;        // the table cursor is always positioned
constexpr uint16_t WF_FIRST_TABLE_ONLY = 0x0040;  // plan the first FROM item only
constexpr uint16_t WF_OR_SUBPLAN = 0x0080;        // one branch of an OR union
constexpr uint16_t WF_GROUP_BY = 0x0100;          // the ordering target is a GROUP BY
constexpr uint16_t WF_DISTINCT_BY = 0x0200;       // (internal) DISTINCT became the target
constexpr uint16_t WF_WANT_DISTINCT = 0x0400;     // the caller applies DISTINCT
constexpr uint16_t WF_SORT_BY_GROUP = 0x0800;     // report whether GROUP BY order serves ORDER BY
constexpr uint16_t WF_REOPEN_INDEX = 0x1000;      // reuse the caller's index cursor

struct LoopCandidate;
struct PlanIndex;
struct WhereState;

// One entry of a level's IN iteration.
struct InLoop {
  int32_t cursor;   // the IN set
  int32_t top;      // the instruction that loads the current value
  uint8_t endOp;    // NextIfOpen, or PrevIfOpen in reverse order
};

// One nested loop of a plan, outermost first.
struct LoopLevel {
  int32_t matchRegister;  // LEFT JOIN: 1 once a row matched the ON terms; 0 when no LEFT JOIN
  int32_t tableCursor;
  int32_t indexCursor;    // -1 when none
  int32_t breakLabel;
  int32_t nextLabel;      // next iteration of the innermost IN, or the loop itself
  int32_t skipSeekAddress;
  int32_t continueLabel;
  int32_t firstAddress;   // where a LEFT JOIN's null row re-enters the body
  int32_t bodyAddress;
  int32_t likeCounter;    // LIKE repetition counter register, 0 when none
  int32_t likeAddress;
  uint8_t fromIndex;
  uint8_t endOp;          // loop-end opcode (Noop: none)
  uint8_t endP5;
  int32_t endP1;
  int32_t endP2;
  int32_t endP3;
  int32_t inCount;
  InLoop* inLoops;        // owned
  PlanIndex* coveringIndex;  // OR union: the index every branch used, or none
  LoopCandidate* loop;       // the chosen access method (owned by the plan)
  uint64_t notReady;         // tables not yet positioned after this level
};

struct LoopPlan {
  CompileContext* compileContext;
  FromList* fromList;
  ExprNodeList* orderBy;     // the ordering target, or none
  ExprNodeList* resultList;  // for DISTINCT, or none
  uint64_t revMask;          // bit i: level i runs in reverse
  int16_t nRowOut;           // estimated output rows (LogCount)
  uint16_t flags;
  int levelCount;
  uint8_t nOBSat;            // leading ordering terms the loops deliver in order
  bool sorted;               // (WF_SORT_BY_GROUP) the GROUP BY order serves ORDER BY too
  bool okOnePass;            // the one-pass cursors below visit at most one row
  bool untestedTerms;        // some term could not be tested at the level it needs
  uint8_t distinctKind;      // DISTINCT_ of compiler/select.h
  int breakLabel;
  int continueLabel;
  int16_t savedQueryLoop;
  int onePassCursors[2];     // table and index cursors of a one-pass plan, -1 when none
  int topAddress;            // the address after the cursors were opened
  WhereState* state;         // terms, candidates and masks (compiler/where_internal.h)
  LoopLevel levels[1];       // levelCount entries (at least one allocated)
};

// Begins the loops; null after an error (reported) or on exhausted memory.
// orderBy is the ordering target (ORDER BY, GROUP BY or a min()/max()
// argument list); indexCursorBase is the cursor of the table's first index
// when the caller opened (or wants opened) the indices itself, else 0.
LoopPlan* beginWhereLoop(CompileContext* ctx, FromList* from, ExprNode* where,
                         ExprNodeList* orderBy, ExprNodeList* resultList, uint16_t flags,
                         int indexCursorBase);
// Ends the loops (continue labels, loop ends, IN ends, LEFT JOIN null rows,
// break labels), closes the cursors, redirects table reads to covering
// indices and co-routine registers, and frees plan.
void endWhereLoop(LoopPlan* plan);

}  // namespace korvex
