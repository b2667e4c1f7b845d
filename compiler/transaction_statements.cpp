// BEGIN, COMMIT, ROLLBACK and the savepoint statements: each is a short
// program around one AutoCommit or Savepoint instruction (BEGIN IMMEDIATE
// and EXCLUSIVE first start a write transaction on every database).
#include "compiler/expr_code.h"
#include "compiler/statement_generators.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "compiler/token_codes.h"
#include "vm/program.h"

namespace korvex {

void beginTransaction(CompileContext* ctx, int kind) {
  Program* v = getProgram(ctx);
  if (!v) return;
  if (kind != TOKEN_DEFERRED) {
    Connection* c = ctx->connection;
    for (int i = 0; i < c->databaseCount; i++) {
      emitOp(v, op::Transaction, i, kind == TOKEN_EXCLUSIVE ? 2 : 1);
      if (i < 32) v->databasesUsed |= 1u << i;
    }
  }
  emitOp(v, op::AutoCommit, 0, 0);
}

void commitTransaction(CompileContext* ctx) {
  if (Program* v = getProgram(ctx)) emitOp(v, op::AutoCommit, 1, 0);
}

void rollbackTransaction(CompileContext* ctx) {
  if (Program* v = getProgram(ctx)) emitOp(v, op::AutoCommit, 1, 1);
}

void savepointStatement(CompileContext* ctx, int op, char* name) {
  Program* v = getProgram(ctx);
  if (v) {
    const int address = emitOp(v, op::Savepoint, op, 0, 0);
    // The program takes the name over.
    setP4(v, address, name, P4Dynamic);
  } else {
    dbFree(ctx->connection, name);
  }
}

}  // namespace korvex
