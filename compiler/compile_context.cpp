/*
 * Manages the life of a statement's compile state: zeroed at the start, given at most one error
 * message at a time, and emptied at the end.
 */
#include "compiler/compile_context.h"
#include "compiler/schema_access.h"

#include <cstdarg>
#include <cstring>

#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/program.h"

namespace korvex {

void initCompileContext(CompileContext* ctx, Connection* c) {
  // Nothing is freed here, so a context already in use must be released first.
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->connection = c;
}

void compileError(CompileContext* ctx, const char* format, ...) {
  Connection* c = ctx->connection;
  va_list ap;
  va_start(ap, format);
  char* message = formatForConnectionV(c, format, ap);
  va_end(ap);
  if (c != nullptr && c->suppressErrors) {
    dbFree(c, message);
    return;
  }
  ++ctx->errorCount;
  // The old message goes only after the new one is formatted, so the arguments may point into it.
  dbFree(c, ctx->errorMessage);
  ctx->errorMessage = message;
  ctx->resultCode = KORVEX_ERROR;
}

void clearCompileError(CompileContext* ctx) {
  dbFree(ctx->connection, ctx->errorMessage);
  ctx->errorMessage = nullptr;
}

void releaseCompileContext(CompileContext* ctx) {
  clearCompileError(ctx);
  for (int i = 0; i < ctx->parameterNameCount; ++i) dbFree(ctx->connection, ctx->parameterNames[i]);
  dbFree(ctx->connection, ctx->parameterNames);
  // Cleared pointers and a zero count keep a second release from freeing the names twice.
  ctx->parameterNames = nullptr;
  ctx->parameterNameCount = 0;
  freeList(ctx->connection, ctx->constantList);
  ctx->constantList = nullptr;
  freeProgram(ctx->program);
  ctx->program = nullptr;
  releaseDeferredTables(ctx);
  while (AutoincEntry* entry = ctx->autoincList) {
    ctx->autoincList = entry->next;
    dbFree(ctx->connection, entry);
  }
  // Only the entries are freed: their SubPrograms belong to the program, which may already be gone
  // by now.
  while (TriggerProgramEntry* entry = ctx->triggerPrograms) {
    ctx->triggerPrograms = entry->next;
    dbFree(ctx->connection, entry);
  }
}

}  // namespace korvex
