// Closing the program of a statement: the final Halt, the initialisation
// section (schema checks and factored constants), finishing the program
// for the machine; and releasing what an unfinished statement left.
#include <cstring>

#include "compiler/expr_code.h"
#include "compiler/schema_access.h"
#include "compiler/statement_generators.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"

namespace korvex {

bool finishStatementCode(CompileContext* ctx) {
  Connection* c = ctx->connection;
  if (c->mallocFailed || ctx->errorCount > 0 || ctx->nested) return false;
  // A schema text compiled while its schema is read only builds objects.
  if (c->initBusy && !ctx->program) return false;
  Program* v = getProgram(ctx);
  if (!v) return false;
  while (removeTrailingOp(v, op::Close)) {
  }
  emitOp(v, op::Halt);
  // The initialisation section runs once at the start (Init jumps to it)
  // and returns to the first instruction.
  const int init = currentAddress(v);
  codeSchemaChecks(ctx);
  codeConstantsAtInit(ctx);
  if (currentAddress(v) > init) {
    setP2(v, 0, init);
    emitOp(v, op::Goto, 0, 1);
  }
  if (ctx->errorCount > 0 || c->mallocFailed) return false;

  // The program takes the parameter names over, one slot per parameter.
  if (ctx->parameterCount > ctx->parameterNameCount) {
    auto* names = static_cast<char**>(dbReallocOrKeep(
        c, ctx->parameterNames, int64_t(ctx->parameterCount) * int64_t(sizeof(char*))));
    if (!names) return false;
    std::memset(names + ctx->parameterNameCount, 0,
                size_t(ctx->parameterCount - ctx->parameterNameCount) * sizeof(char*));
    ctx->parameterNames = names;
    ctx->parameterNameCount = ctx->parameterCount;
  }
  ProgramLayout layout{};
  layout.registerCount = ctx->registerCount;
  layout.cursorCount = ctx->cursorCount;
  layout.parameterCount = ctx->parameterCount;
  layout.parameterNames = ctx->parameterCount > 0 ? ctx->parameterNames : nullptr;
  layout.explainMode = ctx->explainMode;
  layout.mayAbort = ctx->mayAbort;
  layout.isMultiWrite = ctx->isMultiWrite;
  const int rc = finishProgram(v, layout);
  // The names now belong to the program (or are freed), either way.
  if (layout.parameterNames) {
    for (int i = 0; i < ctx->parameterNameCount; i++) ctx->parameterNames[i] = nullptr;
  }
  if (rc != 0) {
    freeProgram(v);
    ctx->program = nullptr;
    noteMemoryFailure(c);
    return false;
  }
  return true;
}

void releaseUnfinishedStatement(CompileContext* ctx) {
  if (ctx->program && ctx->program->state != ProgramReady) {
    freeProgram(ctx->program);
    ctx->program = nullptr;
  }
  // A table or trigger still here never joined a catalogue (an error, or a
  // statement whose program makes the real one when it runs).
  if (ctx->newTable) {
    releaseFromTable(ctx->connection, ctx->newTable);
    ctx->newTable = nullptr;
  }
  if (ctx->newTrigger) {
    releaseTriggerDef(ctx->connection, ctx->newTrigger);
    ctx->newTrigger = nullptr;
  }
}

}  // namespace korvex
