// Placeholder definitions of the statement generators and program hooks
// whose layers have not landed yet. Each final step reports that its
// statement is not available; intermediate steps (a column of a CREATE
// TABLE, the head of a CREATE TRIGGER, ...) only release their input, so
// the whole statement is still parsed and the error comes at its end.
// Nothing here makes a program, a table or a trigger, so there is nothing
// to finish or release. Delete each definition when its real one lands.
#include "compiler/generator_placeholders.h"

#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"

namespace korvex {

PlaceholderObserver placeholderObserver = nullptr;

namespace {

bool observe(CompileContext* ctx, const PlaceholderCall& call) {
  return placeholderObserver != nullptr && placeholderObserver(ctx, &call);
}

// The final step of a statement: report it unless a test stands in.
void finalStep(CompileContext* ctx, const PlaceholderCall& call, const char* statement) {
  if (!observe(ctx, call)) compileError(ctx, "%s is not yet available in this build", statement);
}

PlaceholderCall named(const char* generator) {
  PlaceholderCall call{};
  call.generator = generator;
  return call;
}

}  // namespace

// --- SELECT and the data-changing statements ---------------------------------

void codeInsert(CompileContext* ctx, FromList* table, SelectTree* select, IdentList* columns,
                int onError) {
  PlaceholderCall call = named("codeInsert");
  call.table = table;
  call.select = select;
  call.columns = columns;
  call.values[0] = onError;
  finalStep(ctx, call, "INSERT");
  freeFromList(ctx->connection, table);
  freeSelect(ctx->connection, select);
  freeIdentList(ctx->connection, columns);
}

void codeUpdate(CompileContext* ctx, FromList* table, ExprNodeList* setList, ExprNode* where,
                int onError) {
  PlaceholderCall call = named("codeUpdate");
  call.table = table;
  call.list = setList;
  call.expr = where;
  call.values[0] = onError;
  finalStep(ctx, call, "UPDATE");
  freeFromList(ctx->connection, table);
  freeList(ctx->connection, setList);
  freeExpr(ctx->connection, where);
}

void codeDelete(CompileContext* ctx, FromList* table, ExprNode* where) {
  PlaceholderCall call = named("codeDelete");
  call.table = table;
  call.expr = where;
  finalStep(ctx, call, "DELETE");
  freeFromList(ctx->connection, table);
  freeExpr(ctx->connection, where);
}

// --- ATTACH, DETACH, ALTER TABLE, ANALYZE, VACUUM ----------------------------

const FunctionDef kAttachFunction = {3, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "korvex_attach", nullptr, nullptr};
const FunctionDef kDetachFunction = {1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "korvex_detach", nullptr, nullptr};

void emitAttachCall(CompileContext* ctx, int action, const FunctionDef* function,
                    ExprNode* authArg, ExprNode* file, ExprNode* name, ExprNode* key) {
  PlaceholderCall call = named("emitAttachCall");
  call.expr = file;
  call.expr2 = name;
  call.expr3 = key;
  call.values[0] = action;
  call.values[1] = authArg == file ? 1 : authArg == name ? 2 : authArg == key ? 3 : 0;
  finalStep(ctx, call, function == &kDetachFunction ? "DETACH" : "ATTACH");
  freeExpr(ctx->connection, file);
  freeExpr(ctx->connection, name);
  freeExpr(ctx->connection, key);
}

void renameTable(CompileContext* ctx, FromList* table, const TokenSpan* newName) {
  PlaceholderCall call = named("renameTable");
  call.table = table;
  call.tokens[0] = newName;
  finalStep(ctx, call, "ALTER TABLE");
  freeFromList(ctx->connection, table);
}

void beginAddColumn(CompileContext* ctx, FromList* table) {
  PlaceholderCall call = named("beginAddColumn");
  call.table = table;
  observe(ctx, call);
  freeFromList(ctx->connection, table);
}

void finishAddColumn(CompileContext* ctx, const TokenSpan* definition) {
  PlaceholderCall call = named("finishAddColumn");
  call.tokens[0] = definition;
  finalStep(ctx, call, "ALTER TABLE");
}

void analyzeStatement(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  PlaceholderCall call = named("analyzeStatement");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  finalStep(ctx, call, "ANALYZE");
}

void vacuumStatement(CompileContext* ctx) { finalStep(ctx, named("vacuumStatement"), "VACUUM"); }

// --- triggers ----------------------------------------------------------------

void dropTrigger(CompileContext* ctx, FromList* name, bool ifExists) {
  PlaceholderCall call = named("dropTrigger");
  call.table = name;
  call.values[0] = ifExists;
  finalStep(ctx, call, "DROP TRIGGER");
  freeFromList(ctx->connection, name);
}

// --- virtual tables ----------------------------------------------------------

void beginVirtualTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                       const TokenSpan* module, bool ifNotExists) {
  PlaceholderCall call = named("beginVirtualTable");
  call.tokens[0] = name1;
  call.tokens[1] = name2;
  call.tokens[2] = module;
  call.values[0] = ifNotExists;
  ctx->vtabArg = TokenSpan{nullptr, 0};
  observe(ctx, call);
}

void extendVirtualTableArg(CompileContext* ctx, const TokenSpan* token) {
  TokenSpan& arg = ctx->vtabArg;
  if (arg.text == nullptr) arg.text = token->text;
  arg.length = uint32_t(token->text + token->length - arg.text);
}

void endVirtualTableArg(CompileContext* ctx) {
  if (ctx->vtabArg.text != nullptr) {
    PlaceholderCall call = named("endVirtualTableArg");
    call.tokens[0] = &ctx->vtabArg;
    observe(ctx, call);
  }
  ctx->vtabArg = TokenSpan{nullptr, 0};
}

void finishVirtualTable(CompileContext* ctx, const TokenSpan* end) {
  endVirtualTableArg(ctx);
  PlaceholderCall call = named("finishVirtualTable");
  call.tokens[0] = end;
  finalStep(ctx, call, "CREATE VIRTUAL TABLE");
}

}  // namespace korvex
