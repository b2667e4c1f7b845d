// SELECT as a statement: the grammar's entry for a query whose rows are the
// statement's result. Kept in a file of its own, like the other statement
// generators' entries, so that the parser's tests can link their doubles of
// every generator the grammar calls in place of the engine's.
#include "compiler/select_dest.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"

namespace korvex {

void selectStatement(CompileContext* ctx, SelectTree* select) {
  SelectDest dest;
  initSelectDest(&dest, DEST_OUTPUT, 0);
  selectCode(ctx, select, &dest);
  freeSelect(ctx->connection, select);
}

}  // namespace korvex
