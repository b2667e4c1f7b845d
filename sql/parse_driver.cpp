/*
 * Compiles SQL text in one forward pass: nextToken cuts the text, sqlParserPush hands each kept
 * token to the grammar, and the grammar's actions answer through the shared CompileContext, whose
 * result code is read after each push. Because the token codes are checked to agree at build time,
 * they pass to the parser untranslated. When the loop ends without a stop, the closing tokens are
 * pushed; the parser is then finalized in either case. Last, the result code, error count and
 * message are made to agree, and what an unfinished statement left in the context is released.
 */
#include "sql/parse_driver.h"

#include "base/format.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "compiler/compile_context.h"
#include "compiler/statement_generators.h"
#include "compiler/token_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/sql_parser.h"
#include "sql/tokenizer.h"

namespace korvex {

// The grammar numbers its terminals by their order in the grammar file;
// they must be the tokenizer's codes.
#define CHECK_TOKEN(name) static_assert(sqlparse::TOKEN_##name == TOKEN_##name, #name);
CHECK_TOKEN(END_OF_INPUT) CHECK_TOKEN(SEMI) CHECK_TOKEN(EXPLAIN) CHECK_TOKEN(QUERY) CHECK_TOKEN(PLAN) CHECK_TOKEN(BEGIN)
CHECK_TOKEN(TRANSACTION) CHECK_TOKEN(DEFERRED) CHECK_TOKEN(IMMEDIATE) CHECK_TOKEN(EXCLUSIVE) CHECK_TOKEN(COMMIT) CHECK_TOKEN(END)
CHECK_TOKEN(ROLLBACK) CHECK_TOKEN(SAVEPOINT) CHECK_TOKEN(RELEASE) CHECK_TOKEN(TO) CHECK_TOKEN(TABLE) CHECK_TOKEN(CREATE)
CHECK_TOKEN(IF) CHECK_TOKEN(NOT) CHECK_TOKEN(EXISTS) CHECK_TOKEN(TEMP) CHECK_TOKEN(LP) CHECK_TOKEN(RP)
CHECK_TOKEN(AS) CHECK_TOKEN(WITHOUT) CHECK_TOKEN(COMMA) CHECK_TOKEN(ID) CHECK_TOKEN(INDEXED) CHECK_TOKEN(ABORT)
CHECK_TOKEN(ACTION) CHECK_TOKEN(AFTER) CHECK_TOKEN(ANALYZE) CHECK_TOKEN(ASC) CHECK_TOKEN(ATTACH) CHECK_TOKEN(BEFORE)
CHECK_TOKEN(BY) CHECK_TOKEN(CASCADE) CHECK_TOKEN(CAST) CHECK_TOKEN(COLUMN) CHECK_TOKEN(CONFLICT) CHECK_TOKEN(DATABASE)
CHECK_TOKEN(DESC) CHECK_TOKEN(DETACH) CHECK_TOKEN(EACH) CHECK_TOKEN(FAIL) CHECK_TOKEN(FOR) CHECK_TOKEN(IGNORE)
CHECK_TOKEN(INITIALLY) CHECK_TOKEN(INSTEAD) CHECK_TOKEN(LIKE_KIND) CHECK_TOKEN(MATCH) CHECK_TOKEN(NO) CHECK_TOKEN(KEY)
CHECK_TOKEN(OF) CHECK_TOKEN(OFFSET) CHECK_TOKEN(PRAGMA) CHECK_TOKEN(RAISE) CHECK_TOKEN(RECURSIVE) CHECK_TOKEN(REPLACE)
CHECK_TOKEN(RESTRICT) CHECK_TOKEN(ROW) CHECK_TOKEN(TRIGGER) CHECK_TOKEN(VACUUM) CHECK_TOKEN(VIEW) CHECK_TOKEN(VIRTUAL)
CHECK_TOKEN(WITH) CHECK_TOKEN(REINDEX) CHECK_TOKEN(RENAME) CHECK_TOKEN(CURRENT_TIME_KIND) CHECK_TOKEN(ANY) CHECK_TOKEN(OR)
CHECK_TOKEN(AND) CHECK_TOKEN(IS) CHECK_TOKEN(BETWEEN) CHECK_TOKEN(IN) CHECK_TOKEN(ISNULL) CHECK_TOKEN(NOTNULL)
CHECK_TOKEN(NE) CHECK_TOKEN(EQ) CHECK_TOKEN(GT) CHECK_TOKEN(LE) CHECK_TOKEN(LT) CHECK_TOKEN(GE)
CHECK_TOKEN(ESCAPE) CHECK_TOKEN(BITAND) CHECK_TOKEN(BITOR) CHECK_TOKEN(LSHIFT) CHECK_TOKEN(RSHIFT) CHECK_TOKEN(PLUS)
CHECK_TOKEN(MINUS) CHECK_TOKEN(STAR) CHECK_TOKEN(SLASH) CHECK_TOKEN(REM) CHECK_TOKEN(CONCAT) CHECK_TOKEN(COLLATE)
CHECK_TOKEN(BITNOT) CHECK_TOKEN(STRING) CHECK_TOKEN(JOIN_KIND) CHECK_TOKEN(CONSTRAINT) CHECK_TOKEN(DEFAULT) CHECK_TOKEN(NULL)
CHECK_TOKEN(PRIMARY) CHECK_TOKEN(UNIQUE) CHECK_TOKEN(CHECK) CHECK_TOKEN(REFERENCES) CHECK_TOKEN(AUTOINCREMENT) CHECK_TOKEN(ON)
CHECK_TOKEN(INSERT) CHECK_TOKEN(DELETE) CHECK_TOKEN(UPDATE) CHECK_TOKEN(SET) CHECK_TOKEN(DEFERRABLE) CHECK_TOKEN(FOREIGN)
CHECK_TOKEN(DROP) CHECK_TOKEN(UNION) CHECK_TOKEN(ALL) CHECK_TOKEN(EXCEPT) CHECK_TOKEN(INTERSECT) CHECK_TOKEN(SELECT)
CHECK_TOKEN(VALUES) CHECK_TOKEN(DISTINCT) CHECK_TOKEN(DOT) CHECK_TOKEN(FROM) CHECK_TOKEN(JOIN) CHECK_TOKEN(USING)
CHECK_TOKEN(ORDER) CHECK_TOKEN(GROUP) CHECK_TOKEN(HAVING) CHECK_TOKEN(LIMIT) CHECK_TOKEN(WHERE) CHECK_TOKEN(INTO)
CHECK_TOKEN(INTEGER) CHECK_TOKEN(FLOAT) CHECK_TOKEN(BLOB) CHECK_TOKEN(VARIABLE) CHECK_TOKEN(CASE) CHECK_TOKEN(WHEN)
CHECK_TOKEN(THEN) CHECK_TOKEN(ELSE) CHECK_TOKEN(INDEX) CHECK_TOKEN(ALTER) CHECK_TOKEN(ADD) CHECK_TOKEN(RESERVED)
#undef CHECK_TOKEN
static_assert(sqlparse::SqlParser::kTerminalCount == TOKEN_RESERVED + 1);
// The parser record is a local variable of runParser, so this depth also sets how much C stack
// each nested run takes.
static_assert(sqlparse::SqlParser::kStackSize == 100);

int runParser(CompileContext* ctx, const char* sql, const char** errorMessage) {
  Connection* c = ctx->connection;
  if (errorMessage != nullptr) *errorMessage = nullptr;
  // Cleared only while no statement is active; otherwise an interrupt meant for the running ones
  // would be lost.
  if (c->activeStatements == 0) c->interruptRequested.store(0, std::memory_order_relaxed);
  ctx->resultCode = KORVEX_OK;
  // Until a semicolon or the end of the text is reached, tail stays at the start, so a run that
  // fails earlier leaves it there.
  ctx->tail = sql;
  // An empty span gives the closing tokens something to carry when the text is empty.
  ctx->lastToken = TokenSpan{sql, 0};

  // The parser record (its fixed stack) lives on the C stack: nothing to
  // allocate per statement, nothing that can fail. A nested parse adds one
  // record per level.
  sqlparse::SqlParser parserRecord;
  sqlparse::SqlParser* parser = &parserRecord;
  sqlparse::sqlParserInit(parser, ctx);
  {
    const int64_t maxLength = c->limits[LIMIT_SQL_LENGTH];
    const char* z = sql;
    // No token has the code -1, so text holding nothing but white space still gets its closing
    // semicolon.
    int lastPushed = -1;
    bool stopped = false;
    while (!c->mallocFailed && *z != 0) {
      int kind = 0;
      const uint32_t n = nextToken(z, &kind);
      const TokenSpan token{z, n};
      ctx->lastToken = token;
      z += n;
      // Counts bytes up to the end of the current token, white space included: with a limit of 10,
      // a token ending at offset 10 passes and one ending at 11 stops the run before it is pushed.
      // The message is filled in after the loop.
      if (z - sql > maxLength) {
        ctx->resultCode = KORVEX_TOOBIG;
        stopped = true;
        break;
      }
      if (kind == TOKEN_SPACE) {
        // Checked on white space only: that is where a long text spends
        // its time between statements' words.
        if (c->interruptRequested.load(std::memory_order_relaxed) != 0) {
          compileError(ctx, "interrupt");
          // Set after compileError so that this more specific code stands, whatever that call
          // stored.
          ctx->resultCode = KORVEX_INTERRUPT;
          stopped = true;
          break;
        }
        continue;
      }
      if (kind == TOKEN_ILLEGAL) {
        compileError(ctx, "unrecognized token: \"%T\"", &token);
        stopped = true;
        break;
      }
      // Must precede the push, which may finish the statement and end the loop. For "SELECT 1;
      // SELECT 2" tail becomes offset 9, just past the semicolon.
      if (kind == TOKEN_SEMI) ctx->tail = z;
      sqlparse::sqlParserPush(parser, kind, token);
      lastPushed = kind;
      // KORVEX_DONE leaves here too, so a finished statement and an error both skip the closing
      // tokens below.
      if (ctx->resultCode != KORVEX_OK) {
        stopped = true;
        break;
      }
    }
    if (!stopped && !c->mallocFailed) {
      // The end of the text ends the statement; an error here names the
      // last token read.
      if (lastPushed != TOKEN_SEMI) {
        // White space never changes lastPushed, so blanks after a final semicolon do not bring a
        // second one.
        ctx->tail = z;
        sqlparse::sqlParserPush(parser, TOKEN_SEMI, ctx->lastToken);
      }
      // If the added semicolon finished the statement or failed, the code is no longer KORVEX_OK
      // and the parser gets no further input.
      if (ctx->resultCode == KORVEX_OK)
        sqlparse::sqlParserPush(parser, TOKEN_END_OF_INPUT, ctx->lastToken);
    }
    // Reached from every exit of the loop, since the breaks leave only the loop; values still on
    // the parser stack are released here.
    sqlparse::sqlParserFinalize(parser);
  }

  // The loop ends on a failed allocation without setting a code, so it is set here, replacing even
  // KORVEX_DONE.
  if (c->mallocFailed) ctx->resultCode = KORVEX_NOMEM;
  if (ctx->resultCode != KORVEX_OK && ctx->resultCode != KORVEX_DONE) {
    if (ctx->errorMessage == nullptr)
      ctx->errorMessage = formatForConnection(c, "%s", resultCodeText(ctx->resultCode));
    // A failure without a reported message (too big, out of memory) still
    // counts, so that a zero result always means the text compiled.
    if (ctx->errorCount == 0) ctx->errorCount = 1;
  }
  if (ctx->errorMessage != nullptr) {
    logMessage(ctx->resultCode, "%s", ctx->errorMessage);
    if (errorMessage != nullptr) *errorMessage = ctx->errorMessage;
  }

  releaseUnfinishedStatement(ctx);
  // The WITH clause is unlinked before it is freed, because outer is read from it and withStack
  // would otherwise point at freed memory.
  if (ctx->with && ctx->withStack == ctx->with) ctx->withStack = ctx->with->outer;
  freeWith(c, ctx->with);
  ctx->with = nullptr;

  // The opposite case to the one above: errors were counted but the code still says success. One
  // error with KORVEX_DONE becomes KORVEX_ERROR, so a nonzero return always comes with a failure
  // code.
  if (ctx->errorCount > 0 && (ctx->resultCode == KORVEX_OK || ctx->resultCode == KORVEX_DONE))
    ctx->resultCode = KORVEX_ERROR;
  return ctx->errorCount;
}

}  // namespace korvex
