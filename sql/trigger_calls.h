// What the data-changing statements ask of the trigger and foreign-key
// code: which triggers a change fires, the columns they read, coding their
// calls, and the foreign-key checks and actions around a changed row.
//
// Row images: a row image is a row id register followed by one register
// per column. Triggers read one block: the OLD image at imageBase, the NEW
// image right after it (at imageBase + columns + 1); a DELETE fills only
// the OLD part, an INSERT only the NEW part (its imageBase then lies before
// the NEW image, possibly below register 1: only NEW offsets are read).
// The foreign-key calls take each image's row id register (oldImage,
// newImage; 0 when absent). A column mask has bit c for column c; all ones
// means every column (also for columns above 31).
//
// Triggers: sql/trigger_program.cpp. Foreign keys: sql/fk_*.cpp.
#pragma once

#include <cstdint>

namespace korvex {

struct CompileContext;
struct ExprNodeList;
struct FromList;
struct TableDef;
struct TriggerDef;
struct TriggerProgramEntry;

// Every trigger on t: the temporary ones on a table of another database in
// front of the table's own (chained through their next links), none while
// the context disables triggers.
TriggerDef* triggerList(CompileContext* ctx, TableDef* t);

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
// The Program instruction that runs one trigger on t (its body compiled
// for onError unless the statement already has it). ignoreLabel 0: the
// body cannot RAISE(IGNORE) (generated triggers).
void codeTriggerCall(CompileContext* ctx, TriggerDef* trigger, TableDef* t, int imageBase,
                     int onError, int ignoreLabel);
// The statement's compiled program of trigger for onError, compiled now
// when missing; null when memory ran out. Errors in the body are reported
// in ctx.
TriggerProgramEntry* triggerProgramFor(CompileContext* ctx, TriggerDef* trigger, TableDef* t,
                                       int onError);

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

// DROP TABLE of t (named by tableList, borrowed) with foreign keys on: its
// rows are deleted first, with triggers off, so that the keys that refer
// to it are checked (and their actions run); an immediate violation halts
// before the schema changes. Nothing for views and virtual tables.
void fkDropTable(CompileContext* ctx, FromList* tableList, TableDef* t);

}  // namespace korvex
