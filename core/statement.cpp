// The statement interface: prepare, step, reset, finalize.
#include "core/statement.h"

#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"

namespace korvex {

void expireAllStatements(Connection* c) {
  for (Statement* s = c->statements; s; s = s->next) s->expired = true;
}

namespace {

int statementMisuse(Statement* s) {
  logMessage(KORVEX_MISUSE, s ? "API called with finalized prepared statement"
                              : "API called with NULL prepared statement");
  return reportMisuse(__LINE__);
}

}  // namespace

int prepareStatement(Connection* c, const char* sql, int length, bool keepSql, Statement** out,
                     const char** tail) {
  // The outputs are set before the checks, so after a refused call *out is null and *tail is the
  // start of sql.
  if (out) *out = nullptr;
  if (tail) *tail = sql;
  if (!isOpenConnection(c) || !sql || !out) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  int rc = compileStatement(c, sql, length, keepSql, nullptr, out, tail);
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

int stepStatement(Statement* s) {
  if (!s || s->state == StmtDead || !s->connection) return statementMisuse(s);
  return runStatement(s);
}

int resetStatement(Statement* s) {
  if (!s) return KORVEX_OK;
  if (s->state == StmtDead || !s->connection) return statementMisuse(s);
  Connection* c = s->connection;
  mutexEnter(c->mutex);
  int rc = finishApiCall(c, resetStatementRun(s));
  mutexLeave(c->mutex);
  return rc;
}

// The run is reset first, while its program still exists, and its code is kept for the return.
// Program and text are freed before s, which holds the pointers to them.
int discardStatement(Statement* s) {
  Connection* c = s->connection;
  const int rc = resetStatementRun(s);
  // A statement without prev is the head of the list, so the connection's own pointer has to move
  // on.
  if (s->prev) s->prev->next = s->next;
  else c->statements = s->next;
  if (s->next) s->next->prev = s->prev;
  freeStatementProgram(s);
  dbFree(c, s->sqlText);
  s->state = StmtDead;
  dbFree(c, s);
  return rc;
}

int finalizeStatement(Statement* s) {
  if (!s) return KORVEX_OK;
  if (s->state == StmtDead || !s->connection) return statementMisuse(s);
  // Read now, because discardStatement frees s while the mutex calls and destroyIfUnused still
  // need the connection.
  Connection* c = s->connection;
  mutexEnter(c->mutex);
  const int rc = finishApiCall(c, discardStatement(s));
  mutexLeave(c->mutex);
  // Runs after the mutex is left and is the last use of c, since the connection may go away in
  // this call.
  destroyIfUnused(c);
  return rc;
}

}  // namespace korvex
