// Writing the master table: its cursor, whole-row writes, deleting the rows
// that match a name, and re-pointing the row of a tree auto-vacuum moved.
#include "compiler/expr_code.h"
#include "sql/schema.h"
#include "sql/row_scan.h"
#include "sql/schema_statements.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Column affinities of the master table: type, name, tbl_name, rootpage, sql.
constexpr const char* kMasterAffinity = "BBBDB";
// Must match the five letters of kMasterAffinity and the offsets base to base + 4 used when a row
// is built; the root page is column 3.
constexpr int kMasterColumns = 5;

void codeText(Program* v, const char* text, int target) {
  if (text) {
    emitOp4(v, op::String8, 0, target, 0, text, 0);
  } else {
    emitOp(v, op::Null, 0, target);
  }
}

// Jumps to dest unless column `column` of cursor equals text (NULL never
// equals).
void codeColumnNotEqual(CompileContext* ctx, int cursor, int column, const char* text, int dest,
                        bool wantEqual) {
  // With wantEqual false the sense turns round: the jump is taken when the column does equal text.
  // For text "t1", a row holding "t2" jumps under true and falls through under false.
  Program* v = ctx->program;
  const int value = allocTemp(ctx);
  const int constant = allocTemp(ctx);
  emitOp(v, op::Column, cursor, column, value);
  codeText(v, text, constant);
  emitOp(v, wantEqual ? op::Ne : op::Eq, constant, dest, value);
  // Applies to the comparison just emitted, so nothing may come between them. It makes a NULL on
  // either side jump in both modes.
  setP5(v, -1, CMP_JUMP_IF_NULL);
  releaseTemp(ctx, constant);
  releaseTemp(ctx, value);
}

}  // namespace

// The master table is rooted at page 1 and takes the fixed cursor 0. That number does not come
// from newCursor, so the cursor count is raised here to cover it.
void openMasterCursor(CompileContext* ctx, int database) {
  Program* v = getProgram(ctx);
  if (!v) return;
  emitOp4Int(v, op::OpenWrite, 0, 1, database, kMasterColumns);
  if (ctx->cursorCount < 1) ctx->cursorCount = 1;
}

// Writes through cursor 0, so openMasterCursor has to be coded first. The caller's register
// supplies the row id.
void codeMasterRowWrite(CompileContext* ctx, int, int rowidRegister, const char* type,
                        const char* name, const char* tableName, int rootRegister,
                        const char* sql) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int base = allocTempRange(ctx, kMasterColumns);
  const int record = allocTemp(ctx);
  codeText(v, type, base);
  codeText(v, name, base + 1);
  codeText(v, tableName, base + 2);
  // The root comes from a register because its page number may be known only when the program
  // runs.
  emitOp(v, op::SCopy, rootRegister, base + 3);
  codeText(v, sql, base + 4);
  emitOp4(v, op::MakeRecord, base, kMasterColumns, record, kMasterAffinity, 0);
  emitOp(v, op::Insert, 0, record, rowidRegister);
  releaseTemp(ctx, record);
  releaseTempRange(ctx, base, kMasterColumns);
}

void codeMasterRowInsert(CompileContext* ctx, int database, const char* type, const char* name,
                         const char* tableName, int rootRegister, const char* sql) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int rowid = allocTemp(ctx);
  emitOp(v, op::NewRowid, 0, rowid);
  codeMasterRowWrite(ctx, database, rowid, type, name, tableName, rootRegister, sql);
  releaseTemp(ctx, rowid);
}

// Row ids are collected before anything is deleted, so the scan never runs over a tree that is
// changing. A negative otherColumn drops the second test. With column 2 = "t1", otherColumn 0,
// otherText "trigger" and equal false, the rows of t1 go except its triggers.
void codeDeleteMatchingRows(CompileContext* ctx, int cursor, int column, const char* text,
                            int otherColumn, const char* otherText, bool equal) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int set = newRegister(ctx);
  const int rowid = newRegister(ctx);
  // Pass one: the row ids of the matching rows.
  codeCollectRows(ctx, cursor, set, rowid, [&](int skip) {
    codeColumnNotEqual(ctx, cursor, column, text, skip, true);
    if (otherColumn >= 0) codeColumnNotEqual(ctx, cursor, otherColumn, otherText, skip, equal);
  });
  // Pass two: delete them.
  const int top = currentAddress(v);
  const int read = emitOp(v, op::RowSetRead, set, 0, rowid);
  // Also moves the cursor to the row that Delete removes; an id no longer present goes back for
  // the next one.
  emitOp(v, op::NotExists, cursor, top, rowid);
  emitOp(v, op::Delete, cursor);
  emitOp(v, op::Goto, 0, top);
  jumpHere(v, read);
  cacheClear(ctx);
}

// The register holds the tree's old root, or zero if nothing moved. With page 5 and 9 in the
// register, rows whose root page is 9 are rewritten to say 5.
void codeRepointMovedRoot(CompileContext* ctx, int database, int page, int movedRegister) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int skip = emitOp(v, op::IfNot, movedRegister, 0, 1);
  openMasterCursor(ctx, database);
  const int set = newRegister(ctx);
  const int rowid = newRegister(ctx);
  const int root = newRegister(ctx);
  codeCollectRows(ctx, 0, set, rowid, [&](int other) {
    emitOp(v, op::Column, 0, 3, root);
    emitOp(v, op::Ne, movedRegister, other, root);
    setP5(v, -1, CMP_JUMP_IF_NULL);
  });
  // Rewrite each row with the new root page.
  const int base = newRegisters(ctx, kMasterColumns);
  const int record = newRegister(ctx);
  const int top = currentAddress(v);
  const int read = emitOp(v, op::RowSetRead, set, 0, rowid);
  emitOp(v, op::NotExists, 0, top, rowid);
  // The record is rebuilt whole, so all columns are read first and only then is the root
  // overwritten.
  for (int i = 0; i < kMasterColumns; i++) emitOp(v, op::Column, 0, i, base + i);
  emitOp(v, op::Integer, page, base + 3);
  emitOp4(v, op::MakeRecord, base, kMasterColumns, record, kMasterAffinity, 0);
  // Reusing the row id replaces the old row instead of adding a second.
  emitOp(v, op::Insert, 0, record, rowid);
  emitOp(v, op::Goto, 0, top);
  jumpHere(v, read);
  emitOp(v, op::Close, 0);
  jumpHere(v, skip);
  cacheClear(ctx);
}

}  // namespace korvex
