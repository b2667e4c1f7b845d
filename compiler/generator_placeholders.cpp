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

// --- CREATE TABLE ------------------------------------------------------------

void startTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, bool isTemp,
                bool isView, bool isVirtual, bool ifNotExists) {}

void addColumn(CompileContext* ctx, const TokenSpan* name) {}

void addColumnType(CompileContext* ctx, const TokenSpan* type) {}

void addNotNull(CompileContext* ctx, int onError) {}

void setColumnDefault(CompileContext* ctx, ExprSpan* value) {
  freeExpr(ctx->connection, value->expr);
  value->expr = nullptr;
}

void addPrimaryKey(CompileContext* ctx, ExprNodeList* columns, int onError, bool autoincrement,
                   int sortOrder) {
  freeList(ctx->connection, columns);
}

void setColumnCollation(CompileContext* ctx, const TokenSpan* name) {}

void addCheck(CompileContext* ctx, ExprNode* check) {
  freeExpr(ctx->connection, check);
}

void createForeignKey(CompileContext* ctx, ExprNodeList* fromColumns, const TokenSpan* parent,
                      ExprNodeList* toColumns, int actions) {
  freeList(ctx->connection, fromColumns);
  freeList(ctx->connection, toColumns);
}

void deferForeignKey(CompileContext* ctx, bool deferred) {}

void endTable(CompileContext* ctx, const TokenSpan* constraintStart, const TokenSpan* end,
              int options, SelectTree* select) {
  finalStep(ctx, "CREATE TABLE");
}

void createView(CompileContext* ctx, const TokenSpan* createToken, const TokenSpan* name1,
                const TokenSpan* name2, SelectTree* select, bool isTemp, bool ifNotExists) {
  finalStep(ctx, "CREATE VIEW");
  freeSelect(ctx->connection, select);
}

void createIndex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                 FromList* table, ExprNodeList* columns, int onError, const TokenSpan* start,
                 ExprNode* where, int sortOrder, bool ifNotExists) {
  // An index of a constraint (no table named) is one step of its CREATE
  // TABLE, which reports the statement.
  if (table != nullptr) finalStep(ctx, "CREATE INDEX");
  freeFromList(ctx->connection, table);
  freeList(ctx->connection, columns);
  freeExpr(ctx->connection, where);
}

void dropTable(CompileContext* ctx, FromList* name, bool isView, bool ifExists) {
  finalStep(ctx, isView ? "DROP VIEW" : "DROP TABLE");
  freeFromList(ctx->connection, name);
}

void dropIndex(CompileContext* ctx, FromList* name, bool ifExists) {
  finalStep(ctx, "DROP INDEX");
  freeFromList(ctx->connection, name);
}

void reindex(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  finalStep(ctx, "REINDEX");
}

// --- SELECT and the data-changing statements ---------------------------------

void codeInsert(CompileContext* ctx, FromList* table, SelectTree* select, IdentList* columns,
                int onError) {
  finalStep(ctx, "INSERT");
  freeFromList(ctx->connection, table);
  freeSelect(ctx->connection, select);
  freeIdentList(ctx->connection, columns);
}

void codeUpdate(CompileContext* ctx, FromList* table, ExprNodeList* setList, ExprNode* where,
                int onError) {
  finalStep(ctx, "UPDATE");
  freeFromList(ctx->connection, table);
  freeList(ctx->connection, setList);
  freeExpr(ctx->connection, where);
}

void codeDelete(CompileContext* ctx, FromList* table, ExprNode* where) {
  finalStep(ctx, "DELETE");
  freeFromList(ctx->connection, table);
  freeExpr(ctx->connection, where);
}

// --- PRAGMA ------------------------------------------------------------------

void pragma(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
            const TokenSpan* value, bool negative) {
  finalStep(ctx, "PRAGMA");
}

// --- ATTACH, DETACH, ALTER TABLE, ANALYZE, VACUUM ----------------------------

const FunctionDef kAttachFunction = {3, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "korvex_attach", nullptr, nullptr};
const FunctionDef kDetachFunction = {1, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     "korvex_detach", nullptr, nullptr};

void emitAttachCall(CompileContext* ctx, int action, const FunctionDef* function,
                    ExprNode* authArg, ExprNode* file, ExprNode* name, ExprNode* key) {
  finalStep(ctx, function == &kDetachFunction ? "DETACH" : "ATTACH");
  freeExpr(ctx->connection, file);
  freeExpr(ctx->connection, name);
  freeExpr(ctx->connection, key);
}

void renameTable(CompileContext* ctx, FromList* table, const TokenSpan* newName) {
  finalStep(ctx, "ALTER TABLE");
  freeFromList(ctx->connection, table);
}

void beginAddColumn(CompileContext* ctx, FromList* table) {
  freeFromList(ctx->connection, table);
}

void finishAddColumn(CompileContext* ctx, const TokenSpan* definition) {
  finalStep(ctx, "ALTER TABLE");
}

void analyzeStatement(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2) {
  finalStep(ctx, "ANALYZE");
}

void vacuumStatement(CompileContext* ctx) { finalStep(ctx, "VACUUM"); }

// --- triggers ----------------------------------------------------------------

void beginTrigger(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, int timing,
                  int operation, IdentList* columns, FromList* table, ExprNode* when, bool isTemp,
                  bool ifNotExists) {
  freeIdentList(ctx->connection, columns);
  freeFromList(ctx->connection, table);
  freeExpr(ctx->connection, when);
}

void finishTrigger(CompileContext* ctx, TriggerStepDef* steps, const TokenSpan* wholeText) {
  finalStep(ctx, "CREATE TRIGGER");
  freeTriggerSteps(ctx->connection, steps);
}

void dropTrigger(CompileContext* ctx, FromList* name, bool ifExists) {
  finalStep(ctx, "DROP TRIGGER");
  freeFromList(ctx->connection, name);
}

// --- virtual tables ----------------------------------------------------------

void beginVirtualTable(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2,
                       const TokenSpan* module, bool ifNotExists) {
  ctx->vtabArg = TokenSpan{nullptr, 0};
}

void extendVirtualTableArg(CompileContext* ctx, const TokenSpan* token) {
  TokenSpan& arg = ctx->vtabArg;
  if (arg.text == nullptr) arg.text = token->text;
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
