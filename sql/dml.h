// The data-changing statements (INSERT, UPDATE, DELETE; their generators
// are declared in compiler/statement_generators.h) and the machinery they
// share with the trigger and foreign-key code, the schema statements and
// automatic indices: opening a table with its indices, index keys,
// constraint checks with the five conflict actions, writing and deleting a
// row with its index entries, AUTOINCREMENT counters.
//
// Row images live in registers: the row id first, then one register per
// column in column order (the integer-primary-key column's register holds
// NULL; its value is the row id). A table and its indices use consecutive
// cursors: the data cursor, then one per index in index-list order; for a
// WITHOUT ROWID table the data cursor is the cursor of its primary-key
// index. Index key registers come one per index in index-list order; 0
// means the statement leaves that index alone.
#pragma once

#include <cstdint>

namespace korvex {

struct CompileContext;
struct ExprNode;
struct ExprNodeList;
struct FromList;
struct IndexDef;
struct Program;
struct SelectTree;
struct TableDef;
struct TriggerDef;

// Row write flags (P5 of Insert and IdxInsert).
constexpr uint8_t INS_COUNT = 0x01;       // count the change
constexpr uint8_t INS_LAST_ROWID = 0x02;  // set the last inserted row id
constexpr uint8_t INS_IS_UPDATE = 0x04;   // the update hook hears an UPDATE
constexpr uint8_t INS_APPEND = 0x08;      // the key likely goes at the end
constexpr uint8_t INS_USE_SEEK = 0x10;    // the cursor already sits where the key belongs

// Comparison P5 of the self-match tests: both operands are known non-NULL.
constexpr uint8_t CMP_NOT_NULL = 0x90;

// The action a constraint takes: the statement's own (INSERT OR ...,
// UPDATE OR ...) unless it is the default, else the constraint's, with the
// default meaning ABORT.
uint8_t resolveConflictAction(int statementAction, int constraintAction);

// The target of an INSERT, UPDATE or DELETE: the table of the one item of
// tableList, views and virtual tables included. The item keeps a reference
// (released with the list). Null after an error (reported).
TableDef* locateTargetTable(CompileContext* ctx, FromList* tableList);

// What UPDATE and DELETE first learn of their target: the table, its
// triggers for the operation (TOKEN_UPDATE with the SET list, or
// TOKEN_DELETE) and their time mask, whether it is a view, and its
// database. False after an error (reported): no such table, a table that
// may not be changed, a virtual table (not changeable in this build).
struct ChangeTarget {
  TableDef* table;
  TriggerDef* triggers;
  int timeMask;
  bool isView;
  int database;
};
bool findChangeTarget(CompileContext* ctx, FromList* tableList, int operation,
                      ExprNodeList* setList, ChangeTarget* out);

// The end of an INSERT, UPDATE or DELETE: the AUTOINCREMENT counters are
// written back and, with a count register (count_changes), the count is
// returned as one row named label. Nothing inside a trigger body or a
// nested statement.
void finishChangeStatement(CompileContext* ctx, int rowCounter, const char* label);

// True (with the error reported) when t cannot be changed: a virtual table
// without an update method, a read-only table while the schema may not be
// written (outside nested statements), a view without INSTEAD OF triggers.
bool checkWritable(CompileContext* ctx, TableDef* t, bool hasInsteadTriggers);

// Opens t and its indices with opcode (OpenRead or OpenWrite) from
// baseCursor (the next free cursor when negative). toOpen (data cursor
// first, then each index; null: all) says which cursors get opened; the
// others are only reserved. Reports the data and first index cursors and
// returns the number of indices (0 for a virtual table).
int openTableAndIndices(CompileContext* ctx, TableDef* t, uint8_t opcode, int baseCursor,
                        const uint8_t* toOpen, int* dataCursor, int* firstIndexCursor);

// The position of index in t's index list.
int indexPosition(const TableDef* t, const IndexDef* index);

// Applies t's column affinities to the registers first.. (Affinity); with
// first 0 the string becomes P4 of the instruction just emitted (a
// MakeRecord). Nothing when every column has BLOB affinity.
void tableAffinity(Program* v, TableDef* t, int first);

// Fills the ephemeral table on cursor with the rows of the view that
// match where (borrowed).
void materializeView(CompileContext* ctx, TableDef* view, ExprNode* where, int cursor);

// Checks the new row image at newRowid (row id; columns follow) against
// NOT NULL, CHECK, the row id and every index with a key register, and
// fills each non-zero indexRegs[i] with the new index record (NULL when a
// partial index excludes the row). oldRowid is the old row id register of
// an UPDATE (0 for an INSERT); oldImage the first OLD column register of an
// UPDATE that built one (0 otherwise: the unchanged key columns are then
// read from the new image). keyChanged: the row id or primary key may
// change. ignoreLabel is where IGNORE continues. *mayReplace tells whether
// a REPLACE may have deleted rows (cursors moved).
void generateConstraintChecks(CompileContext* ctx, TableDef* t, const int* indexRegs,
                              int dataCursor, int firstIndexCursor, int newRowid, int oldRowid,
                              int oldImage, bool keyChanged, int onError, int ignoreLabel,
                              bool* mayReplace);

// Writes the index records of indexRegs and the row of the image at
// newRowid. isUpdate: counted and reported as an update; appendHint: the
// row id was chosen at the end; useSeekResult: the cursors sit where the
// keys go.
void completeInsertion(CompileContext* ctx, TableDef* t, int dataCursor, int firstIndexCursor,
                       int newRowid, const int* indexRegs, bool isUpdate, bool appendHint,
                       bool useSeekResult);

// The key of index for the row under dataCursor into a temporary range
// (returned) and, with out, the record into out. prefixOnly: the key
// columns only for a unique index whose key columns are all NOT NULL.
// partialLabel (may be null): for a partial index a label is made (placed
// by the caller, who then pops the column cache) that the code jumps to
// when the row is outside the index; 0 otherwise. previous/previousBase:
// the index whose key was built just before into the same range; columns
// they share are not fetched again.
int generateIndexKey(CompileContext* ctx, IndexDef* index, int dataCursor, int out,
                     bool prefixOnly, int* partialLabel, IndexDef* previous, int previousBase);

// Deletes the row whose key is in key..key+keyCount-1 (the row id, or the
// primary-key columns) with its index entries, firing the triggers given
// and the foreign-key steps. noSeek: dataCursor already sits on the row.
void generateRowDelete(CompileContext* ctx, TableDef* t, TriggerDef* triggers, int dataCursor,
                       int firstIndexCursor, int key, int keyCount, bool countIt, int onError,
                       bool noSeek);

// Removes the index entries of the row under dataCursor for every index
// with a non-zero register (every index when indexRegs is null), except the
// primary key of a WITHOUT ROWID table.
void generateIndexDeletes(CompileContext* ctx, TableDef* t, int dataCursor, int firstIndexCursor,
                          const int* indexRegs);

// Halts with a constraint failure: code, action, message (a copy is made)
// and kind (HALT_ of vm/program.h).
void codeConstraintHalt(CompileContext* ctx, int code, int action, const char* message,
                        uint8_t kind);
// "UNIQUE constraint failed: t.rowid" (2579) or, with an integer primary
// key, "t.k" (1555).
void rowidConflictHalt(CompileContext* ctx, int action, TableDef* t);
// "t.a, t.b" for the key columns of index: 1555 for a primary key, else 2067.
void uniqueConflictHalt(CompileContext* ctx, int action, IndexDef* index);

// AUTOINCREMENT: the counter register of t (0 when t has none), shared by
// every use in the statement; setup is emitted into the initialisation
// section (after the schema checks), the write-back at the statement's end.
int autoincBegin(CompileContext* ctx, int database, TableDef* t);
void autoincSetup(CompileContext* ctx);
void autoincEnd(CompileContext* ctx);

// INSERT INTO dest SELECT * FROM src copied record by record when both
// have the same shape (internal to the INSERT coder; true when the copy
// is the whole statement).
bool codeInsertTransfer(CompileContext* ctx, TableDef* dest, int database, SelectTree* select,
                        int onError);

}  // namespace korvex
