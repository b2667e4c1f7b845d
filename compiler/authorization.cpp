/*
 * Reduces the authorizer callback's answer to one the compile steps can act on: allow and ignore
 * pass straight through, and any other answer records an error and becomes a denial.
 */
#include "compiler/authorization.h"

#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "core/connection.h"

namespace korvex {

int authorizeAction(CompileContext* ctx, int action, const char* arg1, const char* arg2,
                    const char* database) {
  Connection* c = ctx->connection;
  if (c == nullptr || c->authorizer == nullptr || c->initBusy) return KORVEX_OK;
  const int answer = c->authorizer(c->authorizerArg, action, arg1, arg2, database,
                                   ctx->authContext);
  if (answer == KORVEX_OK || answer == KORVEX_IGNORE) return answer;
  // compileError returns nothing, so a count that rose is the sign that it recorded the message
  // and set KORVEX_ERROR, which KORVEX_AUTH then replaces.
  const int errorsBefore = ctx->errorCount;
  if (answer == KORVEX_DENY) {
    compileError(ctx, "not authorized");
    // A suppressed message leaves the result code alone, like any error.
    if (ctx->errorCount > errorsBefore) ctx->resultCode = KORVEX_AUTH;
  } else {
    compileError(ctx, "authorizer malfunction");
  }
  return KORVEX_DENY;
}

}  // namespace korvex
