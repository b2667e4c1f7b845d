// Trigger programs: which triggers a change fires, the body of each
// compiled once per statement and conflict action into a sub-program, and
// the Program instructions that enter it with the OLD/NEW row images.
//
// A body is compiled in a context of its own (its registers, cursors and
// labels are the sub-program's), whose outermost context is the
// statement's: schema checks, AUTOINCREMENT counters, mayAbort and the
// program cache are the statement's. The cache entry exists before the
// body is compiled, so a body that fires its own trigger again refers to
// the sub-program being built.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/resolve.h"
#include "compiler/select_dest.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_codes.h"
#include "compiler/tree_builders.h"
#include "compiler/trigger_steps.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/trigger_calls.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Whether an UPDATE OF list names a column of the SET list (either absent:
// it does).
bool columnsOverlap(const IdentList* columns, const ExprNodeList* setList) {
  if (!columns || !setList) return true;
  for (int i = 0; i < setList->count; i++) {
    const char* set = setList->items[i].name;
    if (!set) continue;
    for (int j = 0; j < columns->count; j++) {
      if (compareNoCase(columns->items[j].name, set) == 0) return true;
    }
  }
  return false;
}

bool fires(const TriggerDef* trigger, int operation, const ExprNodeList* setList) {
  return trigger->operation == operation &&
         (operation != TOKEN_UPDATE || columnsOverlap(trigger->columns, setList));
}

// The one-item FROM list of a step's target: in the trigger's own database
// unless the trigger is temporary (then any database may hold it).
FromList* stepTarget(CompileContext* ctx, const TriggerStepDef* step, int database) {
  Connection* c = ctx->connection;
  FromList* list = fromListAppend(ctx, nullptr, &step->target, nullptr);
  if (!list) return nullptr;
  if (database != 1) {
    list->items[0].databaseName = dbStrDup(c, c->databases[database].name);
    if (!list->items[0].databaseName) {
      freeFromList(c, list);
      return nullptr;
    }
  }
  return list;
}

// The statements of the body in order, each under the caller's conflict
// action unless that is the default.
void codeTriggerSteps(CompileContext* ctx, const TriggerDef* trigger, int onError) {
  Connection* c = ctx->connection;
  Program* v = ctx->program;
  const int database = databaseOfSchema(c, trigger->schema);
  if (database < 0) return;
  for (const TriggerStepDef* step = trigger->steps; step; step = step->next) {
    if (ctx->errorCount || c->mallocFailed) return;
    const int action = onError != ActionDefault ? onError : step->onError;
    if (step->kind == TOKEN_SELECT) {
      if (SelectTree* select = copySelect(c, step->select, false)) {
        SelectDest dest;
        initSelectDest(&dest, DEST_DISCARD, 0);
        selectCode(ctx, select, &dest);
        freeSelect(c, select);
      }
      continue;
    }
    FromList* target = stepTarget(ctx, step, database);
    if (!target) return;
    switch (step->kind) {
      case TOKEN_UPDATE:
        codeUpdate(ctx, target, copyList(c, step->setList, false), copyExpr(c, step->where, false),
                   action);
        break;
      case TOKEN_INSERT:
        codeInsert(ctx, target, copySelect(c, step->select, false),
                   copyIdentList(c, step->columns), action);
        break;
      default:
        codeDelete(ctx, target, copyExpr(c, step->where, false));
        break;
    }
    // changes() inside the body counts each statement's own rows.
    emitOp(v, op::ResetCount);
  }
}

// Compiles the body of trigger on t for onError into a new cache entry.
TriggerProgramEntry* codeTriggerProgram(CompileContext* ctx, TriggerDef* trigger, TableDef* t,
                                        int onError) {
  Connection* c = ctx->connection;
  // A chain of different triggers compiles one body inside the other; one
  // deeper than the run-time limit could never run, and compiling it could
  // exhaust the stack.
  if (ctx->triggerDepth >= c->limits[LIMIT_TRIGGER_DEPTH]) {
    compileError(ctx, "too many levels of trigger recursion");
    return nullptr;
  }
  CompileContext* top = outermost(ctx);
  Program* topProgram = getProgram(top);
  if (!topProgram) return nullptr;
  auto* entry = static_cast<TriggerProgramEntry*>(dbAllocZero(c, sizeof(TriggerProgramEntry)));
  SubProgram* sub = entry ? newSubProgram(c) : nullptr;
  if (!sub) {
    dbFree(c, entry);
    return nullptr;
  }
  linkSubProgram(topProgram, sub);
  entry->trigger = trigger;
  entry->onError = onError;
  entry->program = sub;
  entry->oldMask = entry->newMask = 0xffffffffu;
  entry->next = top->triggerPrograms;
  top->triggerPrograms = entry;

  CompileContext body;
  initCompileContext(&body, c);
  body.topLevel = top;
  body.triggerTable = t;
  body.triggerOp = trigger->operation;
  body.trigger = trigger;
  body.triggerDepth = ctx->triggerDepth + 1;
  body.authContext = trigger->name;
  body.queryLoop = ctx->queryLoop;
  if (Program* v = getProgram(&body)) {
    if (trigger->name) {
      setP4(v, 0, formatForConnection(c, "-- TRIGGER %s", trigger->name), P4Formatted);
    }
    int end = 0;
    if (trigger->when) {
      ExprNode* when = copyExpr(c, trigger->when, false);
      ResolveScope scope;
      initScope(&scope, &body, nullptr, 0, nullptr);
      if (when && !resolveExpr(&scope, when) && !c->mallocFailed) {
        end = newLabel(v);
        codeJumpIfFalse(&body, when, end, CMP_JUMP_IF_NULL);
      }
      freeExpr(c, when);
    }
    codeTriggerSteps(&body, trigger, onError);
    if (end) placeLabel(v, end);
    // The frame outlives this run of the body: the parent cursors its
    // foreign-key lookups kept open are closed.
    for (int i = 0; body.parentCursorsOpen && i < body.cursorCount; i++) {
      emitOp(v, op::Close, i);
    }
    emitOp(v, op::Halt);
  }

  if (body.errorCount > 0 && ctx->errorCount == 0) {
    dbFree(c, ctx->errorMessage);
    ctx->errorMessage = body.errorMessage;
    body.errorMessage = nullptr;
    ctx->errorCount = body.errorCount;
    ctx->resultCode = body.resultCode;
  }
  if (body.checkSchema) ctx->checkSchema = true;
  if (body.program && body.errorCount == 0 && !c->mallocFailed) {
    Program* v = body.program;
    body.program = nullptr;
    if (fillSubProgram(sub, v, body.registerCount, body.cursorCount, trigger)) {
      entry->oldMask = body.oldMask;
      entry->newMask = body.newMask;
    } else if (!c->mallocFailed) {
      compileError(ctx, "trigger %s could not be compiled", trigger->name ? trigger->name : "");
    }
  }
  releaseCompileContext(&body);
  return entry;
}

}  // namespace

TriggerDef* triggerList(CompileContext* ctx, TableDef* t) {
  if (ctx->disableTriggers) return nullptr;
  SchemaCatalog* temp = ctx->connection->databases[1].schema;
  TriggerDef* list = t->triggers;
  if (!temp || temp == t->schema) return list;
  // Temporary triggers on a table of another database are on no table's
  // list; their next links are free to chain them in front of its own.
  for (HashElement* e = temp->triggers.first; e; e = e->next) {
    auto* trigger = static_cast<TriggerDef*>(e->data);
    if (trigger->tableSchema == t->schema && compareNoCase(trigger->tableName, t->name) == 0) {
      trigger->next = list;
      list = trigger;
    }
  }
  return list;
}

TriggerDef* triggersExist(CompileContext* ctx, TableDef* t, int operation, ExprNodeList* setList,
                          int* timeMask) {
  int mask = 0;
  TriggerDef* list = nullptr;
  if (ctx->connection->optionFlags & OPT_ENABLE_TRIGGERS) {
    list = triggerList(ctx, t);
    for (TriggerDef* p = list; p; p = p->next) {
      if (fires(p, operation, setList)) mask |= p->timing;
    }
  }
  if (timeMask) *timeMask = mask;
  return mask ? list : nullptr;
}

TriggerProgramEntry* triggerProgramFor(CompileContext* ctx, TriggerDef* trigger, TableDef* t,
                                       int onError) {
  for (TriggerProgramEntry* e = outermost(ctx)->triggerPrograms; e; e = e->next) {
    if (e->trigger == trigger && e->onError == onError) return e;
  }
  return codeTriggerProgram(ctx, trigger, t, onError);
}

uint32_t triggerColumnMask(CompileContext* ctx, TriggerDef* triggers, ExprNodeList* setList,
                           bool isNew, int timeMask, TableDef* t, int onError) {
  const int operation = setList ? TOKEN_UPDATE : TOKEN_DELETE;
  uint32_t mask = 0;
  for (TriggerDef* p = triggers; p; p = p->next) {
    if (!fires(p, operation, setList) || !(p->timing & timeMask)) continue;
    if (TriggerProgramEntry* entry = triggerProgramFor(ctx, p, t, onError)) {
      mask |= isNew ? entry->newMask : entry->oldMask;
    }
  }
  return mask;
}

void codeTriggerCall(CompileContext* ctx, TriggerDef* trigger, TableDef* t, int imageBase,
                     int onError, int ignoreLabel) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  TriggerProgramEntry* entry = triggerProgramFor(ctx, trigger, t, onError);
  if (!entry || ctx->errorCount) return;
  // A named trigger does not enter itself again unless recursion is on;
  // the generated foreign-key actions always may.
  const bool guard = trigger->name && !(c->optionFlags & OPT_RECURSIVE_TRIGGERS);
  emitOp4(v, op::Program, imageBase, ignoreLabel, newRegister(ctx), entry->program, P4Program);
  setP5(v, -1, guard ? 1 : 0);
}

void codeRowTriggers(CompileContext* ctx, TriggerDef* triggers, int operation,
                     ExprNodeList* setList, int timing, TableDef* t, int imageBase, int onError,
                     int ignoreLabel) {
  for (TriggerDef* p = triggers; p; p = p->next) {
    if (p->timing == timing && fires(p, operation, setList)) {
      codeTriggerCall(ctx, p, t, imageBase, onError, ignoreLabel);
    }
  }
}

}  // namespace korvex
