// The pieces both forms of ALTER TABLE use: built-in calls, text tests on
// registers, and re-reading a table from its rewritten master rows.
#include "sql/alter_table.h"

#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/text_builder.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "sql/schema.h"
#include "sql/schema_change.h"

namespace korvex {

// The connection's flags are changed just for the lookup and restored before the result is
// examined, so the error path cannot leave the preference switched on. A function without a scalar
// form counts as missing. On null the error is already recorded, and callers emit nothing.
const FunctionDef* builtinFunction(CompileContext* ctx, const char* name, int argc) {
  Connection* c = ctx->connection;
  const uint32_t saved = c->optionFlags;
  // The rewrite must run the engine's own functions even where the
  // application registered functions of the same names.
  c->optionFlags |= OPT_PREFER_BUILTIN;
  const FunctionDef* def =
      findFunction(c, name, int(std::strlen(name)), argc, ENC_UTF8, false);
  c->optionFlags = saved;
  if (!def || !def->scalar) {
    compileError(ctx, "no such function: %s", name);
    return nullptr;
  }
  return def;
}

// Arguments are read from argc adjacent registers starting at first. The count travels in P5 as
// one byte, so it must not exceed 255.
void codeBuiltinCall(CompileContext* ctx, const FunctionDef* def, int first, int argc,
                     int target) {
  Program* v = getProgram(ctx);
  if (!v || !def) return;
  const int call = emitOp(v, op::Function, 0, first, target);
  setP4(v, call, def, P4Function);
  setP5(v, call, uint8_t(argc));
}

// Falls through when the register equals text and jumps to dest otherwise, also when the register
// is NULL. The constant's register is released at the end, so long chains of tests can share one.
void codeJumpUnlessText(CompileContext* ctx, int reg, const char* text, int dest, bool noCase) {
  Program* v = getProgram(ctx);
  if (!v) return;
  const int constant = allocTemp(ctx);
  emitOp4(v, op::String8, 0, constant, 0, text, 0);
  const int ne = emitOp(v, op::Ne, constant, dest, reg);
  if (noCase) {
    CollationDef* nocase = findCollation(ctx->connection, ENC_UTF8, "NOCASE", false);
    if (nocase) setP4(v, ne, nocase, P4Collation);
  }
  setP5(v, ne, CMP_JUMP_IF_NULL);
  releaseTemp(ctx, constant);
}

// For triggers a and b the result is "type='trigger' AND (name='a' OR name='b')". Null means no
// such trigger, a table in the temporary database itself, or no memory.
char* tempTriggerCondition(CompileContext* ctx, TableDef* t) {
  Connection* c = ctx->connection;
  SchemaCatalog* temp = c->databases[1].schema;
  if (!temp || temp == t->schema) return nullptr;
  char* terms = nullptr;
  for (HashElement* e = temp->triggers.first; e; e = e->next) {
    auto* trigger = static_cast<TriggerDef*>(e->data);
    if (trigger->tableSchema != t->schema || compareNoCase(trigger->tableName, t->name) != 0) {
      continue;
    }
    char* more = terms ? formatForConnection(c, "%s OR name=%Q", terms, trigger->name)
                       : formatForConnection(c, "name=%Q", trigger->name);
    dbFree(c, terms);
    terms = more;
    // Going on with null would start the list afresh and silently lose the names gathered so far.
    if (!terms) return nullptr;
  }
  if (!terms) return nullptr;
  // AND binds tighter than OR, so without the parentheses the type test would cover just the first
  // name.
  char* where = formatForConnection(c, "type='trigger' AND (%s)", terms);
  dbFree(c, terms);
  return where;
}

// t still carries the name known in memory, while name is the one in the rewritten rows. Renaming
// t1 to t2 drops t1 and reloads with tbl_name='t2'; ADD COLUMN passes the same name for both.
void reparseTable(CompileContext* ctx, TableDef* t, const char* name) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  if (!v) return;
  const int database = databaseOfSchema(c, t->schema);
  for (TriggerDef* trigger = t->triggers; trigger; trigger = trigger->next) {
    emitOp4(v, op::DropTrigger, databaseOfSchema(c, trigger->schema), 0, 0, trigger->name, 0);
  }
  SchemaCatalog* temp = c->databases[1].schema;
  if (temp && temp != t->schema) {
    // Triggers of the temporary database are dropped separately and come back through tempWhere,
    // since the reload of the table's own database does not read their rows.
    for (HashElement* e = temp->triggers.first; e; e = e->next) {
      auto* trigger = static_cast<TriggerDef*>(e->data);
      if (trigger->tableSchema == t->schema && compareNoCase(trigger->tableName, t->name) == 0) {
        emitOp4(v, op::DropTrigger, 1, 0, 0, trigger->name, 0);
      }
    }
  }
  char* tempWhere = tempTriggerCondition(ctx, t);
  emitOp4(v, op::DropTable, database, 0, 0, t->name, 0);
  emitSchemaReload(ctx, database, formatForConnection(c, "tbl_name=%Q", name));
  if (tempWhere) emitSchemaReload(ctx, 1, tempWhere);
}

}  // namespace korvex
