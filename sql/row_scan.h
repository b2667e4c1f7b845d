// The first pass of every rewrite or removal of stored rows by direct
// instructions: the row ids of the matching rows are collected in a row
// set before any row changes, so changing rows never disturbs the scan.
#pragma once

#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "vm/program.h"

namespace korvex {

// Emits: register set becomes an empty row set; every row of the table
// open on cursor for which match(skip) falls through (match jumps to label
// skip for the others, reading the row through the cursor) has its row id
// added to it; rowid is the scratch register of the row ids.
template <typename Match>
void codeCollectRows(CompileContext* ctx, int cursor, int set, int rowid, Match match) {
  Program* v = getProgram(ctx);
  if (!v) return;
  emitOp(v, op::Null, 0, set);
  const int rewind = emitOp(v, op::Rewind, cursor);
  const int loop = currentAddress(v);
  const int skip = newLabel(v);
  match(skip);
  emitOp(v, op::Rowid, cursor, rowid);
  emitOp(v, op::RowSetAdd, set, rowid);
  placeLabel(v, skip);
  emitOp(v, op::Next, cursor, loop);
  jumpHere(v, rewind);
  cacheClear(ctx);
}

}  // namespace korvex
