// The WHERE loop as the SELECT and data-changing coders use it: begin the
// nested loops over a FROM list (with the WHERE terms tested at the right
// level), emit the loop body, end the loops.
//
// The body may use the plan's continueLabel to go to the next row and
// breakLabel to leave; the results the callers read are below. Loops over
// FROM items come with the query planner; this build codes the loop of a
// FROM list without items (one pass, after the WHERE terms are tested)
// and reports the planner as missing otherwise.
#pragma once

#include <cstdint>

#include "compiler/compile_context.h"
#include "compiler/syntax_tree.h"

namespace korvex {

// Control flags of beginWhereLoop.
constexpr uint16_t WF_ORDER_MIN = 0x0001;
constexpr uint16_t WF_ORDER_MAX = 0x0002;
constexpr uint16_t WF_ONE_PASS = 0x0004;
constexpr uint16_t WF_ALLOW_DUPLICATES = 0x0008;
constexpr uint16_t WF_NO_OPEN_CLOSE = 0x0010;
constexpr uint16_t WF_NEED_TABLE = 0x0020;
constexpr uint16_t WF_FIRST_TABLE_ONLY = 0x0040;
constexpr uint16_t WF_OR_SUBPLAN = 0x0080;
constexpr uint16_t WF_GROUP_BY = 0x0100;
constexpr uint16_t WF_DISTINCT_BY = 0x0200;
constexpr uint16_t WF_WANT_DISTINCT = 0x0400;
constexpr uint16_t WF_SORT_BY_GROUP = 0x0800;
constexpr uint16_t WF_REOPEN_INDEX = 0x1000;

struct LoopPlan {
  CompileContext* compileContext;
  FromList* fromList;
  ExprNodeList* orderBy;     // the ordering target, or none
  uint16_t flags;
  int levelCount;
  uint8_t nOBSat;            // leading ordering terms the loops deliver in order
  bool sorted;               // (WF_SORT_BY_GROUP) the GROUP BY order serves ORDER BY too
  bool okOnePass;            // (WF_ONE_PASS) the loop visits at most one row
  int onePassCursors[2];     // with okOnePass: the table and index cursors it opened for
                             // writing, -1 when none
  uint8_t distinctKind;      // DISTINCT_ of compiler/select.h
  int16_t nRowOut;           // estimated output rows (LogCount)
  int breakLabel;
  int continueLabel;
  int16_t savedQueryLoop;
};

// Begins the loops; null after an error (reported) or on exhausted memory.
LoopPlan* beginWhereLoop(CompileContext* ctx, FromList* from, ExprNode* where,
                         ExprNodeList* orderBy, ExprNodeList* resultList, uint16_t flags,
                         int indexCursorBase);
// Ends the loops (continue label, loop ends, break label) and frees plan.
void endWhereLoop(LoopPlan* plan);

}  // namespace korvex
