// CREATE TRIGGER and DROP TRIGGER. The head of CREATE TRIGGER checks the
// names and the target and builds a TriggerDef that the context holds
// until the body has been parsed; the body then ties its statements to the
// trigger's database. Outside schema loading the statement writes the
// master-table row and re-reads it, so the TriggerDef in the catalogue is
// always made by the loader (which enters it in its schema's trigger hash
// and on its table's list). DROP TRIGGER deletes the row; the machine's
// DropTrigger removes the object.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "compiler/authorization.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_name.h"
#include "compiler/trigger_steps.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"
#include "vm/program.h"

namespace korvex {

namespace {

// A null span, null text and zero length all count as absent; for name2 that means the trigger
// name is unqualified.
inline bool hasText(const TokenSpan* t) { return t && t->text && t->length > 0; }

void releaseTriggerInputs(Connection* c, IdentList* columns, FromList* table, ExprNode* when) {
  freeIdentList(c, columns);
  freeFromList(c, table);
  freeExpr(c, when);
}

}  // namespace

// Owns columns, table and when, and frees them on every path; the trigger keeps copies. Success
// shows only in ctx->newTrigger, which finishTrigger picks up after the body.
void beginTrigger(CompileContext* ctx, const TokenSpan* name1, const TokenSpan* name2, int timing,
                  int operation, IdentList* columns, FromList* table, ExprNode* when, bool isTemp,
                  bool ifNotExists) {
  Connection* c = ctx->connection;
  const TokenSpan* name = name1;
  // Slot 1 is the temporary database. TEMP keeps it; otherwise the qualified name decides.
  int database = 1;
  // Declared ahead of the first goto, because C++ does not allow a jump to done past an
  // initialised variable. The inner blocks below confine their locals for the same reason.
  char* triggerName = nullptr;
  TableDef* t = nullptr;
  TriggerDef* trigger = nullptr;
  if (isTemp) {
    if (hasText(name2)) {
      compileError(ctx, "temporary trigger may not have qualified name");
      goto done;
    }
  } else {
    database = resolveQualifiedName(ctx, name1, name2, &name);
    if (database < 0) goto done;
  }
  if (!table || table->count < 1 || c->mallocFailed) goto done;
  if (c->initBusy && c->initDatabase != 1) {
    // A stored trigger of a permanent database is on a table of that
    // database, whatever its text says.
    dbFree(c, table->items[0].databaseName);
    // Cleared because the list is still freed at done, which would otherwise release the name
    // twice.
    table->items[0].databaseName = nullptr;
  }
  if (!c->initBusy && !hasText(name2) && !isTemp) {
    // An unqualified trigger on a temporary table is temporary itself.
    if (readSchema(ctx) != KORVEX_OK) goto done;
    const FromItem& item = table->items[0];
    TableDef* target = findTable(c, item.tableName, item.databaseName);
    // This must be settled before the steps below: database selects the schema searched for
    // duplicates, the authorization action and the schema the trigger is stored in.
    if (target && target->schema == c->databases[1].schema) database = 1;
  }
  {
    DatabaseBinding binding;
    initDatabaseBinding(&binding, ctx, database, "trigger", name);
    if (!bindFromList(&binding, table)) goto done;
  }
  {
    FromItem& item = table->items[0];
    t = locateTable(ctx, false, item.tableName, itemDatabaseName(c, item));
  }
  if (!t) {
    // A temporary trigger may outlive the permanent table it was on.
    if (c->initBusy && c->initDatabase == 1) c->initOrphanTrigger = true;
    goto done;
  }
  if (isVirtualTable(t)) {
    compileError(ctx, "cannot create triggers on virtual tables");
    goto done;
  }
  triggerName = copyTokenName(c, name);
  if (!triggerName || rejectReservedName(ctx, triggerName)) goto done;
  // Names are looked up in the schema's trigger hash, so two triggers of one schema cannot share a
  // name even when they are on different tables.
  if (hashFind(&c->databases[database].schema->triggers, triggerName)) {
    if (ifNotExists) {
      verifySchema(ctx, database);
    } else {
      compileError(ctx, "trigger %T already exists", name);
    }
    goto done;
  }
  // Seven is the length of the prefix with its underscore, and case is ignored: KORVEX_x is
  // refused, korvexx is not.
  if (compareNoCaseN(t->name, "korvex_", 7) == 0) {
    compileError(ctx, "cannot create trigger on system table");
    goto done;
  }
  // A non-null select marks a view. Together with the next test this leaves views only INSTEAD OF
  // triggers and tables only BEFORE and AFTER.
  if (t->select && timing != TOKEN_INSTEAD) {
    compileError(ctx, "cannot create %s trigger on view: %S",
                 timing == TOKEN_BEFORE ? "BEFORE" : "AFTER", table, 0);
    goto done;
  }
  if (!t->select && timing == TOKEN_INSTEAD) {
    compileError(ctx, "cannot create INSTEAD OF trigger on table: %S", table, 0);
    goto done;
  }
  {
    const char* databaseName = c->databases[database].name;
    const int action = database == 1 ? KORVEX_CREATE_TEMP_TRIGGER : KORVEX_CREATE_TRIGGER;
    // Two permissions are needed, one for the trigger and one for the row added to the master
    // table. Any answer but KORVEX_OK ends the statement without a trigger.
    if (authorizeAction(ctx, action, triggerName, t->name, databaseName) != KORVEX_OK ||
        authorizeAction(ctx, KORVEX_INSERT, masterTableName(database), nullptr, databaseName) !=
            KORVEX_OK) {
      goto done;
    }
  }
  trigger = static_cast<TriggerDef*>(dbAllocZero(c, sizeof(TriggerDef)));
  if (!trigger) goto done;
  trigger->name = triggerName;
  // The trigger owns the name now; without this the cleanup at done would free it too.
  triggerName = nullptr;
  trigger->tableName = dbStrDup(c, table->items[0].tableName);
  trigger->schema = c->databases[database].schema;
  trigger->tableSchema = t->schema;
  trigger->operation = uint8_t(operation);
  // INSTEAD OF is stored as TRIGGER_BEFORE. The checks above admit it only on views, for which
  // codeUpdate fires the BEFORE triggers and skips the storage changes.
  trigger->timing = timing == TOKEN_AFTER ? TRIGGER_AFTER : TRIGGER_BEFORE;
  trigger->when = copyExpr(c, when, true);
  trigger->columns = copyIdentList(c, columns);
  // A null copy is a memory failure only where the source was not null, since WHEN and the column
  // list are optional.
  if (!trigger->tableName || (when && !trigger->when) || (columns && !trigger->columns)) {
    freeTrigger(c, trigger);
    goto done;
  }
  ctx->newTrigger = trigger;
done:
  dbFree(c, triggerName);
  releaseTriggerInputs(c, columns, table, when);
}

// Takes over steps and the trigger held by the context. On an error both are freed; outside schema
// loading the trigger is coded as a master row and then freed; while loading it stays in the
// catalogue.
void finishTrigger(CompileContext* ctx, TriggerStepDef* steps, const TokenSpan* wholeText) {
  Connection* c = ctx->connection;
  TriggerDef* trigger = ctx->newTrigger;
  ctx->newTrigger = nullptr;
  if (!trigger || ctx->errorCount > 0 || c->mallocFailed) {
    freeTriggerSteps(c, steps);
    freeTrigger(c, trigger);
    return;
  }
  // From here the steps hang on the trigger, so the later failure paths free only the trigger.
  trigger->steps = steps;
  const int database = databaseOfSchema(c, trigger->schema);
  const TokenSpan name{trigger->name, uint32_t(std::strlen(trigger->name))};
  DatabaseBinding binding;
  initDatabaseBinding(&binding, ctx, database, "trigger", &name);
  for (TriggerStepDef* step = steps; step; step = step->next) {
    step->trigger = trigger;
    if (!bindSelect(&binding, step->select) || !bindExpr(&binding, step->where) ||
        !bindExprList(&binding, step->setList)) {
      freeTrigger(c, trigger);
      return;
    }
  }
  if (!bindExpr(&binding, trigger->when)) {
    freeTrigger(c, trigger);
    return;
  }

  if (!c->initBusy) {
    // The row is written and read back: the loader makes the real object.
    Program* v = getProgram(ctx);
    char* text = formatForConnection(c, "CREATE TRIGGER %.*s", int(wholeText->length),
                                     wholeText->text);
    if (v && text) {
      markWriteIntent(ctx, false, database);
      const int root = newRegister(ctx);
      // The row's root value is 0: a trigger has no storage of its own.
      emitOp(v, op::Integer, 0, root);
      openMasterCursor(ctx, database);
      codeMasterRowInsert(ctx, database, "trigger", trigger->name, trigger->tableName, root, text);
      emitOp(v, op::Close, 0);
      bumpSchemaCookie(ctx, database);
      // Coded after the insertion, because the reload selects the new row by type and name.
      emitSchemaReload(ctx, database,
                       formatForConnection(c, "type='trigger' AND name='%q'", trigger->name));
    }
    dbFree(c, text);
    freeTrigger(c, trigger);
    return;
  }

  // Getting the new pointer back is treated as a failed insertion for want of memory, so the
  // trigger is still owned here and must be freed.
  if (hashInsert(&trigger->schema->triggers, trigger->name, trigger) == trigger) {
    noteMemoryFailure(c);
    freeTrigger(c, trigger);
    return;
  }
  c->internalChanges = true;
  // A temporary trigger on another database's table stays off that table's list. triggerList finds
  // it through the temporary schema's hash and rewrites its next link, which a place on the list
  // would not allow.
  if (trigger->schema == trigger->tableSchema) {
    if (auto* t = static_cast<TableDef*>(hashFind(&trigger->tableSchema->tables, trigger->tableName))) {
      trigger->next = t->triggers;
      t->triggers = trigger;
    }
  }
}

void dropTrigger(CompileContext* ctx, FromList* nameList, bool ifExists) {
  Connection* c = ctx->connection;
  if (c->mallocFailed || !nameList || nameList->count < 1 || readSchema(ctx) != KORVEX_OK) {
    freeFromList(c, nameList);
    return;
  }
  const FromItem& item = nameList->items[0];
  TriggerDef* trigger = nullptr;
  // Temp first, then main, then the attached databases.
  for (int i = 0; i < c->databaseCount && !trigger; i++) {
    // The exclusive or swaps the first two slots: i = 0 gives 1, 1 gives 0, and 2 onwards stay.
    // The loop ends at the first match, so a temporary trigger hides one of the same name in main
    // unless the name is qualified.
    const int d = i < 2 ? i ^ 1 : i;
    const DatabaseSlot& slot = c->databases[d];
    if (!slot.schema) continue;
    if (item.databaseName && compareNoCase(slot.name, item.databaseName) != 0) continue;
    trigger = static_cast<TriggerDef*>(hashFind(&slot.schema->triggers, item.tableName));
  }
  if (!trigger) {
    if (ifExists) {
      verifyNamedSchema(ctx, item.databaseName);
    } else {
      compileError(ctx, "no such trigger: %S", nameList, 0);
    }
    ctx->checkSchema = true;
  } else {
    dropTriggerDef(ctx, trigger);
  }
  freeFromList(c, nameList);
}

// Only codes the removal: the catalogue is untouched while compiling, and the trigger object stays
// until the program runs.
void dropTriggerDef(CompileContext* ctx, TriggerDef* trigger) {
  Connection* c = ctx->connection;
  const int database = databaseOfSchema(c, trigger->schema);
  if (database < 0) return;
  const char* databaseName = c->databases[database].name;
  const int action = database == 1 ? KORVEX_DROP_TEMP_TRIGGER : KORVEX_DROP_TRIGGER;
  if (authorizeAction(ctx, action, trigger->name, trigger->tableName, databaseName) != KORVEX_OK ||
      authorizeAction(ctx, KORVEX_DELETE, masterTableName(database), nullptr, databaseName) !=
          KORVEX_OK) {
    return;
  }
  Program* v = getProgram(ctx);
  if (!v) return;
  markWriteIntent(ctx, false, database);
  openMasterCursor(ctx, database);
  // The row must match both the name and the type "trigger", so an object of another kind with the
  // same name keeps its row.
  codeDeleteMatchingRows(ctx, 0, 1, trigger->name, 0, "trigger", true);
  bumpSchemaCookie(ctx, database);
  emitOp(v, op::Close, 0);
  // Coded last, after the row is deleted; it is given the name rather than the TriggerDef and
  // finds the object when it runs.
  emitOp4(v, op::DropTrigger, database, 0, 0, trigger->name, 0);
}

}  // namespace korvex
