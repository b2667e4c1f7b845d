// Compiling SQL text into a statement: the compile step of preparing,
// with the in-place or copied parse, the stale-schema answer and the
// error hand-over to the connection.
#include <cstring>

#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/schema_access.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "sql/parse_driver.h"
#include "vm/program.h"

namespace korvex {

namespace {

int compileOnce(Connection* c, const char* sql, int length, bool keepSql, Statement* reprepare,
                Statement** out, const char** tail) {
  CompileContext ctx;
  initCompileContext(&ctx, c);
  ctx.reprepare = reprepare;
  int rc = KORVEX_OK;
  const char* text = sql;
  char* copy = nullptr;
  if (length >= 0 && !(length > 0 && sql[length - 1] == 0)) {
    // Text given with a length and no terminator inside it: parse a
    // terminated copy.
    if (length > c->limits[LIMIT_SQL_LENGTH]) {
      setError(c, KORVEX_TOOBIG, "statement too long");
      releaseCompileContext(&ctx);
      return KORVEX_TOOBIG;
    }
    copy = dbStrNDup(c, sql, length);
    if (!copy) {
      releaseCompileContext(&ctx);
      return KORVEX_NOMEM;
    }
    text = copy;
  }
  runParser(&ctx, text, nullptr);
  const char* end = ctx.tail ? ctx.tail : text;
  if (copy) end = sql + (end - copy);
  if (tail) *tail = end;
  rc = ctx.resultCode == KORVEX_DONE ? KORVEX_OK : ctx.resultCode;
  if (c->mallocFailed) rc = KORVEX_NOMEM;
  if (rc != KORVEX_OK && ctx.checkSchema && !c->mallocFailed && schemaChangedOnDisk(c)) {
    // A name may be unknown only because the schema was read before
    // another connection changed it: compile again.
    rc = KORVEX_SCHEMA;
  }
  if (rc == KORVEX_OK && ctx.program) {
    Program* program = ctx.program;
    ctx.program = nullptr;
    // A statement compiled while a schema is read keeps no text.
    rc = makeStatement(c, program, c->initBusy ? nullptr : sql, int(end - sql), keepSql, out);
  }
  if (rc != KORVEX_OK && *out) {
    discardStatement(*out);
    *out = nullptr;
  }
  if (ctx.errorMessage && rc != KORVEX_OK) {
    setError(c, rc, "%s", ctx.errorMessage);
  } else {
    setError(c, rc, nullptr);
  }
  releaseCompileContext(&ctx);
  dbFree(c, copy);
  return rc;
}

}  // namespace

int compileStatement(Connection* c, const char* sql, int length, bool keepSql,
                     Statement* reprepare, Statement** out, const char** tail) {
  *out = nullptr;
  if (tail) *tail = sql;
  int rc = compileOnce(c, sql, length, keepSql, reprepare, out, tail);
  if (rc == KORVEX_SCHEMA) rc = compileOnce(c, sql, length, keepSql, reprepare, out, tail);
  return rc;
}

}  // namespace korvex
