// Placeholder definitions of the statement generators and program hooks
// whose layers have not landed yet. Each final step reports that its
// statement is not available; intermediate steps (a column of a CREATE
// TABLE, the head of a CREATE TRIGGER, ...) only release their input, so
// the whole statement is still parsed and the error comes at its end.
// Nothing here makes a program, a table or a trigger, so there is nothing
// to finish or release. Delete each definition when its real one lands.
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"

namespace korvex {

namespace {

// The final step of a statement the build cannot compile yet.
void finalStep(CompileContext* ctx, const char* statement) {
  compileError(ctx, "%s is not yet available in this build", statement);
}

}  // namespace

// --- ATTACH, DETACH, ALTER TABLE, ANALYZE, VACUUM ----------------------------


// --- virtual tables ----------------------------------------------------------

void beginVirtualTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                       const TokenSpan* module, bool ifNotExists) {
  ctx->vtabArg = TokenSpan{nullptr, 0};
}

// Grows the current module argument by one token. Tokens must come in source order from one
// buffer, as the length is a difference of pointers into it.
void extendVirtualTableArg(CompileContext* ctx, const TokenSpan* token) {
  TokenSpan& arg = ctx->vtabArg;
  if (arg.text == nullptr) arg.text = token->text;
  // Measures from the first token's start to this token's end, so blanks between tokens are
  // included. For "a  int", with tokens at offsets 10 and 13, the length is 13 + 3 - 10 = 6.
  arg.length = uint32_t(token->text + token->length - arg.text);
}

void endVirtualTableArg(CompileContext* ctx) {
  ctx->vtabArg = TokenSpan{nullptr, 0};
}

void finishVirtualTable(CompileContext* ctx, const TokenSpan* end) {
  endVirtualTableArg(ctx);
  finalStep(ctx, "CREATE VIRTUAL TABLE");
}

}  // namespace korvex
