// What the two forms of ALTER TABLE share (sql/alter_rename.cpp,
// sql/alter_add_column.cpp): rewriting stored rows in place, calling a
// built-in function from generated code, and re-reading a table whose
// master rows were rewritten.
//
// The master table and the sequence table are rewritten with direct
// instructions, as the other schema statements write them: a first pass
// collects the row ids of the rows to change, a second reads each row,
// replaces some of its fields and writes it back under the same row id, so
// writing never disturbs the scan.
#pragma once

#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "sql/row_scan.h"
#include "vm/program.h"

namespace korvex {

struct FunctionDef;
struct TableDef;

// The built-in definition of function name for argc arguments, never an
// application's function of the same name; null (with an error in ctx)
// when there is none.
const FunctionDef* builtinFunction(CompileContext* ctx, const char* name, int argc);
// Emits a call of def with argc arguments from register first into target.
void codeBuiltinCall(CompileContext* ctx, const FunctionDef* def, int first, int argc, int target);
// Emits a jump to dest unless register reg equals text (BINARY, or ASCII
// case ignored with noCase; NULL never equals).
void codeJumpUnlessText(CompileContext* ctx, int reg, const char* text, int dest, bool noCase);

// Emits the two-pass rewrite of the rows of the table open for writing on
// cursor, whose records have `columns` fields and the given affinity
// string. match(skip) emits code that jumps to label skip for a row that
// stays as it is (it reads the row through the cursor); change(base)
// emits code that rewrites registers base .. base + columns - 1, which
// hold the row's fields.
template <typename Match, typename Change>
void codeRewriteRows(CompileContext* ctx, int cursor, int columns, const char* affinity,
                     Match match, Change change) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int set = newRegister(ctx);
  const int rowid = newRegister(ctx);
  codeCollectRows(ctx, cursor, set, rowid, match);
  const int base = newRegisters(ctx, columns);
  const int record = newRegister(ctx);
  const int top = currentAddress(v);
  const int read = emitOp(v, op::RowSetRead, set, 0, rowid);
  emitOp(v, op::NotExists, cursor, top, rowid);
  for (int i = 0; i < columns; i++) emitOp(v, op::Column, cursor, i, base + i);
  change(base);
  emitOp4(v, op::MakeRecord, base, columns, record, affinity, 0);
  emitOp(v, op::Insert, cursor, record, rowid);
  emitOp(v, op::Goto, 0, top);
  jumpHere(v, read);
  cacheClear(ctx);
}

// Emits the re-reading of table t (of its database) from its master rows,
// now named name: its triggers and the table are dropped from the
// catalogue and the rows whose tbl_name is name are parsed again, with the
// temporary database's triggers on it.
void reparseTable(CompileContext* ctx, TableDef* t, const char* name);

// The condition "type='trigger' AND (name=... OR ...)" over the triggers
// of the temporary database defined on t when t is in another database,
// or null when there are none (or memory ran out; the connection is
// marked then). Connection allocator.
char* tempTriggerCondition(CompileContext* ctx, TableDef* t);

// The master-table record's affinity string and width.
inline constexpr const char* kMasterRowAffinity = "BBBDB";
constexpr int kMasterRowColumns = 5;

}  // namespace korvex
