// The VACUUM statement: one Vacuum instruction; the machine calls the
// rebuild (sql/vacuum.cpp) when it runs. Kept apart from the rebuild so
// the parser's tests can link their own generator in its place.
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/statement_generators.h"
#include "vm/program.h"

namespace korvex {

void vacuumStatement(CompileContext* ctx) {
  Program* v = getProgram(ctx);
  if (!v) return;
  emitOp(v, op::Vacuum);
  v->databasesUsed |= 1;  // main
}

}  // namespace korvex
