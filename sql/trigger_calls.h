// What the data-changing statements ask of the trigger and foreign-key
// code: which triggers a change fires, the columns they read, coding their
// calls, and the foreign-key checks and actions around a changed row.
//
// Row images: imageBase (or oldImage/newImage) is the row id register of a
// block that continues with one register per column. A column mask has bit
// c for column c; all ones means every column (also for columns above 31).
//
// Until triggers and foreign keys are built these answer "no triggers, no
// foreign keys" (sql/trigger_calls_pending.cpp); the calls already stand
// where the statements need them.
#pragma once

#include <cstdint>

namespace korvex {

struct CompileContext;
struct ExprNodeList;
struct TableDef;
struct TriggerDef;

// The triggers of t for operation (TOKEN_INSERT, TOKEN_UPDATE with its SET
// list, TOKEN_DELETE) when triggers are enabled and at least one matches;
// *timeMask receives the timings present (TRIGGER_BEFORE, TRIGGER_AFTER).
TriggerDef* triggersExist(CompileContext* ctx, TableDef* t, int operation,
                          ExprNodeList* setList, int* timeMask);
// The OLD (isNew false) or NEW column mask the matching triggers read.
uint32_t triggerColumnMask(CompileContext* ctx, TriggerDef* triggers, ExprNodeList* setList,
                           bool isNew, int timeMask, TableDef* t, int onError);
// Codes the calls of the matching triggers of one timing; a RAISE(IGNORE)
// continues at ignoreLabel.
void codeRowTriggers(CompileContext* ctx, TriggerDef* triggers, int operation,
                     ExprNodeList* setList, int timing, TableDef* t, int imageBase, int onError,
                     int ignoreLabel);

// Whether changing t needs foreign-key processing: without a column map
// (DELETE, REPLACE) any key on or to t; with one (UPDATE, column -> SET
// item or -1) only when a key column changes.
bool fkRequired(CompileContext* ctx, TableDef* t, const int* columnMap, bool keyChanged);
// The OLD columns foreign-key processing reads.
uint32_t fkOldMask(CompileContext* ctx, TableDef* t);
// The checks of a row leaving (oldImage) or entering (newImage) t; 0 when
// there is none.
void fkCheck(CompileContext* ctx, TableDef* t, int oldImage, int newImage, const int* columnMap,
             bool keyChanged);
// The CASCADE / SET NULL / SET DEFAULT actions after a delete (no SET list)
// or an update of a parent row.
void fkActions(CompileContext* ctx, TableDef* t, ExprNodeList* setList, int oldImage,
               const int* columnMap, bool keyChanged);

}  // namespace korvex
