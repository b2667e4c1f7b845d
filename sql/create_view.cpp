// CREATE VIEW: a table whose rows are its SELECT. The view keeps a reduced
// copy of the SELECT, bound to its own database; its columns are computed
// from the SELECT when it is created, which also reports a SELECT that
// names what does not exist.
#include "compiler/compile_context.h"
#include "compiler/schema_access.h"
#include "compiler/select.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"

namespace korvex {

void createView(CompileContext* ctx, const TokenSpan* createToken, const TokenSpan* name1,
                const TokenSpan* name2, SelectTree* select, bool isTemp, bool ifNotExists) {
  Connection* c = ctx->connection;
  if (ctx->parameterCount > 0) {
    compileError(ctx, "parameters are not allowed in views");
    freeSelect(c, select);
    return;
  }
  startTable(ctx, name1, name2, isTemp, true, false, ifNotExists);
  TableDef* view = ctx->newTable;
  if (!view || ctx->errorCount > 0) {
    freeSelect(c, select);
    return;
  }
  DatabaseBinding binding;
  initDatabaseBinding(&binding, ctx, databaseOfSchema(c, view->schema), "view", &ctx->newTableName);
  if (!bindSelect(&binding, select)) {
    freeSelect(c, select);
    return;
  }
  view->select = copySelect(c, select, true);
  freeSelect(c, select);
  if (!view->select) return;
  if (!c->initBusy && !establishViewColumns(ctx, view)) return;

  // The stored text ends at the last token (a final ";" and the white
  // space before it left out).
  const char* z = ctx->lastToken.text;
  if (z && *z && *z != ';') z += ctx->lastToken.length;
  int64_t n = z - createToken->text;
  while (n > 0 && isSpace(uint8_t(createToken->text[n - 1]))) n--;
  const TokenSpan end{createToken->text + n - 1, 1};
  endTable(ctx, nullptr, &end, 0, nullptr);
}

}  // namespace korvex
