// Stepping, resetting and recompiling statements: the statement side of
// the machine (counters, interrupt clearing, profile timing, error
// transfer, automatic reset and recompilation after a schema change).
#include <cstring>

#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "storage/vfs.h"
#include "vm/program.h"

namespace korvex {

namespace {

// How many times one step recompiles a statement whose schema changed.
constexpr int kMaxRecompilations = 50;

int64_t nowMs(Connection* c) {
  Vfs* vfs = c->vfs;
  int64_t now = 0;
  if (vfs && vfs->xCurrentTimeInt64) vfs->xCurrentTimeInt64(vfs, &now);
  return now;
}

// The program's code and message become the connection's error; returns
// the code. A message that cannot be copied does not count as a failure of
// the operation in progress.
int transferError(Statement* s) {
  Connection* c = s->connection;
  Program* p = s->program;
  if (p->errorMessage) {
    const bool failedBefore = c->mallocFailed;
    setError(c, p->rc, "%s", p->errorMessage);
    c->mallocFailed = failedBefore;
  } else {
    setErrorCode(c, p->rc);
  }
  return p->rc;
}

int innerStep(Statement* s) {
  Connection* c = s->connection;
  if (s->state != StmtRun) resetStatementRun(s);
  Program* p = s->program;
  if (c->mallocFailed) {
    p->rc = KORVEX_NOMEM;
    return KORVEX_NOMEM;
  }
  int rc;
  if (p->pc < 0 && s->expired) {
    p->rc = KORVEX_SCHEMA;
    rc = KORVEX_ERROR;
  } else {
    if (p->pc < 0) {
      // An interrupt meant for statements already finished must not stop
      // this one.
      if (c->activeStatements == 0) c->interruptRequested.store(0);
      if (c->profileHook && !c->initBusy) s->startTimeMs = nowMs(c);
      c->activeStatements++;
      if (!p->readOnly) c->activeWriters++;
      if (p->readsDatabase) c->activeReaders++;
      p->pc = 0;
    }
    c->statementsInLoop++;
    rc = p->explainMode ? listProgram(p) : runProgram(p);
    c->statementsInLoop--;
    if (p->state == ProgramHalted) s->state = StmtHalt;

    if (rc != KORVEX_ROW && c->profileHook && !c->initBusy && s->sqlText) {
      const int64_t elapsed = nowMs(c) - s->startTimeMs;
      c->profileHook(c->profileArg, s->sqlText, uint64_t(elapsed) * 1000000);
    }
    if (rc == KORVEX_DONE) {
      p->rc = invokeWalHooks(c);
      if (p->rc != KORVEX_OK) rc = KORVEX_ERROR;
    }
    c->errorCode = rc;
    if (finishApiCall(c, p->rc) == KORVEX_NOMEM) p->rc = KORVEX_NOMEM;
  }
  // Statements that keep their SQL text report the precise code (and pass
  // the message on at once); others report KORVEX_ERROR until reset.
  if (s->keepSql && rc != KORVEX_ROW && rc != KORVEX_DONE) rc = transferError(s);
  return rc & c->errorMask;
}

// Swaps the compiled contents of two statements, keeping each one's place
// in the connection's list, its SQL text and its keep-SQL option.
void swapContents(Statement* a, Statement* b) {
  Statement saved = *a;
  *a = *b;
  *b = saved;
  auto keep = [](Statement* x, Statement* y) {
    Statement* prev = x->prev;
    Statement* next = x->next;
    char* sql = x->sqlText;
    int length = x->sqlLength;
    bool keepSql = x->keepSql;
    x->prev = y->prev;
    x->next = y->next;
    x->sqlText = y->sqlText;
    x->sqlLength = y->sqlLength;
    x->keepSql = y->keepSql;
    y->prev = prev;
    y->next = next;
    y->sqlText = sql;
    y->sqlLength = length;
    y->keepSql = keepSql;
  };
  keep(a, b);
  for (Statement* s : {a, b}) {
    s->program->statement = s;
    s->program->sqlText = s->sqlText;
  }
}

// Compiles the statement's SQL text again and swaps the result in, moving
// the bound values across.
int recompileStatement(Statement* s) {
  Connection* c = s->connection;
  if (!s->keepSql || !s->sqlText) return KORVEX_MISUSE;
  Statement* fresh = nullptr;
  const char* tail = nullptr;
  int rc = compileStatement(c, s->sqlText, s->sqlLength, s->keepSql, s, &fresh, &tail);
  if (rc != KORVEX_OK) {
    if (rc == KORVEX_NOMEM) c->mallocFailed = true;
    if (fresh) discardStatement(fresh);
    return rc;
  }
  if (!fresh) return KORVEX_MISUSE;
  swapContents(s, fresh);
  Program* to = s->program;
  Program* from = fresh->program;
  const int count = to->parameterCount < from->parameterCount ? to->parameterCount
                                                              : from->parameterCount;
  for (int i = 0; i < count; i++) to->parameters[i].moveFrom(from->parameters[i]);
  discardStatement(fresh);
  return KORVEX_OK;
}

}  // namespace

int runStatement(Statement* s) {
  Connection* c = s->connection;
  mutexEnter(c->mutex);
  s->rerun = false;
  int rc;
  int recompileRc = KORVEX_OK;
  int count = 0;
  while ((rc = innerStep(s)) == KORVEX_SCHEMA && count++ < kMaxRecompilations) {
    const int savedPc = s->program->pc;
    recompileRc = rc = recompileStatement(s);
    if (rc != KORVEX_OK) break;
    resetStatementRun(s);
    if (savedPc >= 0) s->rerun = true;
  }
  if (recompileRc != KORVEX_OK) {
    // The compiler's message (already the connection's) stays with the
    // statement, so reset and finalize report it again.
    Program* p = s->program;
    setProgramError(p, nullptr);
    if (!c->mallocFailed) {
      if (c->errorText) p->errorMessage = dbStrDup(c, c->errorText);
      p->rc = recompileRc;
    } else {
      p->rc = rc = KORVEX_NOMEM;
    }
  }
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

int resetStatementRun(Statement* s) {
  Connection* c = s->connection;
  Program* p = s->program;
  if (!p) return KORVEX_OK;
  haltProgram(p);
  if (p->pc >= 0) {
    transferError(s);
    if (s->runOnce) s->expired = true;
  } else if (p->rc) {
    // The statement failed before it started (it had expired): report that
    // as well, since a step was attempted.
    transferError(s);
  }
  const int rc = p->rc & c->errorMask;
  resetProgramRun(p);
  s->state = StmtRun;
  return rc;
}

void freeStatementProgram(Statement* s) {
  freeProgram(s->program);
  s->program = nullptr;
}

int makeStatement(Connection* c, Program* program, const char* sql, int length, bool keepSql,
                  Statement** out) {
  *out = nullptr;
  if (!program) return KORVEX_NOMEM;
  if (program->state != ProgramReady) {
    freeProgram(program);
    return KORVEX_MISUSE;
  }
  auto* s = static_cast<Statement*>(dbAllocZero(c, sizeof(Statement)));
  if (!s) {
    freeProgram(program);
    return KORVEX_NOMEM;
  }
  if (sql) {
    if (length < 0) length = int(std::strlen(sql));
    s->sqlText = dbStrNDup(c, sql, length);
    if (!s->sqlText) {
      dbFree(c, s);
      freeProgram(program);
      return KORVEX_NOMEM;
    }
    s->sqlLength = length;
  }
  s->parameterMask = program->parameterMask;
  if (program->explainMode) {
    static const char* const kListing[] = {"addr", "opcode", "p1", "p2", "p3", "p4", "p5",
                                           "comment"};
    static const char* const kPlan[] = {"selectid", "order", "from", "detail"};
    const bool plan = program->explainMode == 2;
    const int columns = plan ? 4 : 8;
    int rc = setResultColumns(program, columns);
    for (int i = 0; rc == KORVEX_OK && i < columns; i++) {
      rc = setColumnName(program, i, 0, plan ? kPlan[i] : kListing[i], VALUE_STATIC);
    }
    if (rc != KORVEX_OK) {
      dbFree(c, s->sqlText);
      dbFree(c, s);
      freeProgram(program);
      return KORVEX_NOMEM;
    }
  }
  s->state = StmtRun;
  s->connection = c;
  s->program = program;
  s->keepSql = keepSql;
  s->runOnce = program->runOnce;
  program->statement = s;
  program->sqlText = s->sqlText;
  s->next = c->statements;
  if (c->statements) c->statements->prev = s;
  c->statements = s;
  *out = s;
  return KORVEX_OK;
}

}  // namespace korvex
