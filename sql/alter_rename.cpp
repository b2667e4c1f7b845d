// ALTER TABLE ... RENAME TO: the stored texts of the table, its indices
// and its triggers (and, with foreign keys on, of the tables that refer to
// it) get the new name in place of the old name token; constraint indices
// keep their numbers under the new name; the sequence row follows; then
// the table is read again from the rewritten rows.
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "base/utf.h"
#include "compiler/authorization.h"
#include "compiler/statement_generators.h"
#include "compiler/syntax_tree.h"
#include "compiler/token_name.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/alter_table.h"
#include "sql/schema.h"
#include "sql/schema_change.h"
#include "sql/schema_statements.h"

namespace korvex {

namespace {

// The prefix is 17 characters long, and suffixStart in rewriteOwnRows counts on that length, so
// the two must change together.
constexpr const char* kAutoindexPrefix = "korvex_autoindex_";

// Passed to each rewrite step. oldName is the name the stored rows hold until rewriteOwnRows has
// run, and what the filters compare against. nameRegister is loaded once in renameChecked, and the
// steps copy from it and never write to it.
struct RenameNames {
  const char* oldName;
  const char* newName;
  int database;
  int nameRegister;  // holds the new name while the program runs
};

// Number of UTF-8 characters of text.
int characterCount(const char* text) {
  int n = 0;
  for (const unsigned char* z = reinterpret_cast<const unsigned char*>(text); *z; z++) {
    if ((*z & 0xC0) != 0x80) n++;
  }
  return n;
}

// The result is the head of a list linked through nextOfParent, one entry for each foreign key
// that names this table as its parent. It is null when there is none.
ForeignKeyDef* referencingKeys(SchemaCatalog* s, const char* name) {
  return static_cast<ForeignKeyDef*>(hashFind(&s->foreignKeys, name));
}

// sql = f(sql, the new name), for f a two-argument rename function.
void codeRenameCall(CompileContext* ctx, const FunctionDef* f, int sqlRegister, int nameRegister) {
  Program* v = getProgram(ctx);
  const int args = newRegisters(ctx, 2);
  emitOp(v, op::SCopy, sqlRegister, args);
  emitOp(v, op::SCopy, nameRegister, args + 1);
  codeBuiltinCall(ctx, f, args, 2, sqlRegister);
}

// The children's CREATE texts name the new parent (foreign keys on).
void rewriteChildren(CompileContext* ctx, const RenameNames& names, ForeignKeyDef* keys) {
  Program* v = getProgram(ctx);
  const FunctionDef* renameParent = builtinFunction(ctx, "korvex_rename_parent", 3);
  if (!v || !renameParent) return;
  openMasterCursor(ctx, names.database);
  const int name = newRegister(ctx);
  codeRewriteRows(
      ctx, 0, kMasterRowColumns, kMasterRowAffinity,
      [&](int skip) {
        // The keys become a chain of tests, one for each child. With children a and b, a row named
        // b fails the first test, passes the second and jumps to match; a row named c falls out of
        // the chain and goes to skip.
        const int match = newLabel(v);
        emitOp(v, op::Column, 0, 1, name);
        for (ForeignKeyDef* key = keys; key; key = key->nextOfParent) {
          const int next = newLabel(v);
          codeJumpUnlessText(ctx, name, key->child->name, next, false);
          emitOp(v, op::Goto, 0, match);
          placeLabel(v, next);
        }
        emitOp(v, op::Goto, 0, skip);
        placeLabel(v, match);
      },
      [&](int base) {
        // Column 4 of a master row is its sql text. The old name goes along as the second argument
        // because a child may refer to several parents, and just the references to this one may
        // change.
        const int args = newRegisters(ctx, 3);
        emitOp(v, op::SCopy, base + 4, args);
        emitOp4(v, op::String8, 0, args + 1, 0, names.oldName, 0);
        emitOp(v, op::SCopy, names.nameRegister, args + 2);
        codeBuiltinCall(ctx, renameParent, args, 3, base + 4);
      });
  emitOp(v, op::Close, 0);
}

// The rows of the table, its indices and its triggers.
void rewriteOwnRows(CompileContext* ctx, const RenameNames& names) {
  Connection* c = ctx->connection;
  Program* v = getProgram(ctx);
  const FunctionDef* renameTable = builtinFunction(ctx, "korvex_rename_table", 2);
  const FunctionDef* renameTrigger = builtinFunction(ctx, "korvex_rename_trigger", 2);
  const FunctionDef* like = builtinFunction(ctx, "like", 2);
  const FunctionDef* substr = builtinFunction(ctx, "substr", 2);
  if (!v || !renameTable || !renameTrigger || !like || !substr) return;
  char* autoindexName = formatForConnection(c, "%s%s", kAutoindexPrefix, names.newName);
  if (!autoindexName) return;
  // The numeric suffix of "korvex_autoindex_<old>_<n>" starts at this
  // character.
  const int suffixStart = characterCount(names.oldName) + 18;
  openMasterCursor(ctx, names.database);
  const int field = newRegister(ctx);
  codeRewriteRows(
      ctx, 0, kMasterRowColumns, kMasterRowAffinity,
      [&](int skip) {
        // Column 2 is the table a row belongs to, which the table, its indices and its triggers
        // share. It is compared without regard to case.
        emitOp(v, op::Column, 0, 2, field);
        codeJumpUnlessText(ctx, field, names.oldName, skip, true);
        const int match = newLabel(v);
        emitOp(v, op::Column, 0, 0, field);
        for (const char* type : {"table", "index"}) {
          const int next = newLabel(v);
          codeJumpUnlessText(ctx, field, type, next, false);
          emitOp(v, op::Goto, 0, match);
          placeLabel(v, next);
        }
        // The last accepted type needs no goto: equality falls through to match, and any other
        // type goes to skip.
        codeJumpUnlessText(ctx, field, "trigger", skip, false);
        placeLabel(v, match);
      },
      [&](int base) {
        const int type = base, name = base + 1, tableName = base + 2, sql = base + 4;
        // sql: a trigger's ON clause, or the name before "(" / USING.
        const int notTrigger = newLabel(v);
        const int sqlDone = newLabel(v);
        // Triggers need their own function because the table name stands in a different place in
        // their text. The jump over the second call keeps a trigger's text from being rewritten
        // twice.
        codeJumpUnlessText(ctx, type, "trigger", notTrigger, false);
        codeRenameCall(ctx, renameTrigger, sql, names.nameRegister);
        emitOp(v, op::Goto, 0, sqlDone);
        placeLabel(v, notTrigger);
        codeRenameCall(ctx, renameTable, sql, names.nameRegister);
        placeLabel(v, sqlDone);
        // Done for each matched row whatever its type, since reparseTable later finds the rows by
        // this column.
        emitOp(v, op::SCopy, names.nameRegister, tableName);
        // name: the table's is the new name; a constraint index keeps its
        // number under the new name; other names stay.
        const int notTable = newLabel(v);
        const int nameDone = newLabel(v);
        codeJumpUnlessText(ctx, type, "table", notTable, false);
        emitOp(v, op::SCopy, names.nameRegister, name);
        emitOp(v, op::Goto, 0, nameDone);
        placeLabel(v, notTable);
        // Triggers leave here with their name unchanged.
        codeJumpUnlessText(ctx, type, "index", nameDone, false);
        const int args = newRegisters(ctx, 2);
        const int matched = newRegister(ctx);
        emitOp4(v, op::String8, 0, args, 0, "korvex_autoindex%", 0);
        emitOp(v, op::SCopy, name, args + 1);
        codeBuiltinCall(ctx, like, args, 2, matched);
        // An index that the user named does not match the pattern and keeps its name.
        emitOp(v, op::IfNot, matched, nameDone, 1);
        emitOp(v, op::SCopy, name, args);
        emitOp(v, op::Integer, suffixStart, args + 1);
        // matched is reused for the suffix, as the result of like is no longer needed once the
        // branch is taken.
        codeBuiltinCall(ctx, substr, args, 2, matched);
        emitOp4(v, op::String8, 0, args, 0, autoindexName, 0);
        // Concat appends its first operand to its second: renaming t1 to t2 joins
        // "korvex_autoindex_t2" and "_2" into "korvex_autoindex_t2_2".
        emitOp(v, op::Concat, matched, args, name);
        placeLabel(v, nameDone);
      });
  emitOp(v, op::Close, 0);
  dbFree(c, autoindexName);
}

// The sequence row of an AUTOINCREMENT table.
void rewriteSequenceRow(CompileContext* ctx, const RenameNames& names, TableDef* sequence) {
  Program* v = getProgram(ctx);
  if (!v) return;
  emitOp4Int(v, op::OpenWrite, 0, int(sequence->root), names.database, sequence->columnCount);
  // Cursor 0 is used directly here, without openMasterCursor, so the statement's cursor count must
  // be raised to cover it.
  if (ctx->cursorCount < 1) ctx->cursorCount = 1;
  const int field = newRegister(ctx);
  codeRewriteRows(
      ctx, 0, sequence->columnCount, tableAffinity(ctx->connection, sequence),
      [&](int skip) {
        emitOp(v, op::Column, 0, 0, field);
        // Column 0 holds the table's name; the other columns of the row are written back as they
        // were.
        codeJumpUnlessText(ctx, field, names.oldName, skip, false);
      },
      [&](int base) { emitOp(v, op::SCopy, names.nameRegister, base); });
  emitOp(v, op::Close, 0);
}

// Triggers of the temporary database on a table of another database.
void rewriteTempTriggers(CompileContext* ctx, const RenameNames& names, TableDef* t) {
  Connection* c = ctx->connection;
  SchemaCatalog* temp = c->databases[1].schema;
  if (names.database == 1 || !temp) return;
  bool any = false;
  // Looking for a first match up front avoids opening a write on the temporary database when no
  // trigger there concerns this table.
  for (HashElement* e = temp->triggers.first; e && !any; e = e->next) {
    auto* trigger = static_cast<TriggerDef*>(e->data);
    any = trigger->tableSchema == t->schema && compareNoCase(trigger->tableName, t->name) == 0;
  }
  const FunctionDef* renameTrigger = builtinFunction(ctx, "korvex_rename_trigger", 2);
  Program* v = getProgram(ctx);
  if (!any || !renameTrigger || !v) return;
  markWriteIntent(ctx, true, 1);
  openMasterCursor(ctx, 1);
  const int field = newRegister(ctx);
  codeRewriteRows(
      ctx, 0, kMasterRowColumns, kMasterRowAffinity,
      [&](int skip) {
        emitOp(v, op::Column, 0, 0, field);
        codeJumpUnlessText(ctx, field, "trigger", skip, false);
        const int match = newLabel(v);
        emitOp(v, op::Column, 0, 1, field);
        // Rows are picked by trigger name, not by their table column: that column holds a bare
        // name, and tables of the same name in two databases could not be told apart. The schema
        // pointer compared here settles which one is meant.
        for (HashElement* e = temp->triggers.first; e; e = e->next) {
          auto* trigger = static_cast<TriggerDef*>(e->data);
          if (trigger->tableSchema != t->schema ||
              compareNoCase(trigger->tableName, t->name) != 0) {
            continue;
          }
          const int next = newLabel(v);
          codeJumpUnlessText(ctx, field, trigger->name, next, false);
          emitOp(v, op::Goto, 0, match);
          placeLabel(v, next);
        }
        emitOp(v, op::Goto, 0, skip);
        placeLabel(v, match);
      },
      [&](int base) {
        codeRenameCall(ctx, renameTrigger, base + 4, names.nameRegister);
        emitOp(v, op::SCopy, names.nameRegister, base + 2);
      });
  emitOp(v, op::Close, 0);
  // renameChecked changes the cookie of the table's own database; this one has its own and needs
  // the same once its rows are rewritten.
  bumpSchemaCookie(ctx, 1);
}

// Every refusal comes before the first emitted instruction. After that the order matters: the name
// register is loaded, the rows are rewritten, and only then are the tables read again from them.
void renameChecked(CompileContext* ctx, TableDef* t, const char* newName) {
  Connection* c = ctx->connection;
  const int database = databaseOfSchema(c, t->schema);
  const char* databaseName = c->databases[database].name;
  // Renaming a table to the name it already has is refused here as well, because the lookup finds
  // the table itself.
  if (findTable(c, newName, databaseName) || findIndex(c, newName, databaseName)) {
    compileError(ctx, "there is already another table or index with this name: %s", newName);
    return;
  }
  if (compareNoCaseN(t->name, "korvex_", 7) == 0) {
    compileError(ctx, "table %s may not be altered", t->name);
    return;
  }
  if (rejectReservedName(ctx, newName)) return;
  if (t->select) {
    compileError(ctx, "view %s may not be altered", t->name);
    return;
  }
  if (isVirtualTable(t)) {
    // Renaming one means connecting it and calling its module's xRename
    // (VRename); that needs the virtual-table framework, which this
    // build lacks, so no such table can exist yet.
    compileError(ctx, "virtual tables are not yet available in this build");
    return;
  }
  if (authorizeAction(ctx, KORVEX_ALTER_TABLE, databaseName, t->name, nullptr) != KORVEX_OK) {
    return;
  }
  Program* v = getProgram(ctx);
  if (!v) return;
  markWriteIntent(ctx, true, database);
  bumpSchemaCookie(ctx, database);

  RenameNames names{t->name, newName, database, newRegister(ctx)};
  emitOp4(v, op::String8, 0, names.nameRegister, 0, newName, 0);

  const bool foreignKeysOn = (c->optionFlags & OPT_FOREIGN_KEYS) != 0;
  // With foreign keys off, keys stays null, so the children's texts keep the old parent name and
  // the children are not read again.
  ForeignKeyDef* keys = foreignKeysOn ? referencingKeys(t->schema, t->name) : nullptr;
  if (keys) rewriteChildren(ctx, names, keys);
  rewriteOwnRows(ctx, names);
  if (TableDef* sequence = t->schema->sequenceTable) rewriteSequenceRow(ctx, names, sequence);
  rewriteTempTriggers(ctx, names, t);

  for (ForeignKeyDef* key = keys; key; key = key->nextOfParent) {
    // A table that refers to itself is left to the last call: its rows now carry the new name, and
    // a reload under the old one would not find them.
    if (key->child != t) reparseTable(ctx, key->child, key->child->name);
  }
  reparseTable(ctx, t, newName);
}

}  // namespace

// Takes over the table list and frees it on each path. newName is null when the table was not
// found or memory ran out, and then nothing is emitted.
void renameTable(CompileContext* ctx, FromList* table, const TokenSpan* newNameToken) {
  Connection* c = ctx->connection;
  if (c->mallocFailed || !table || table->count < 1) {
    freeFromList(c, table);
    return;
  }
  const FromItem& item = table->items[0];
  TableDef* t = locateTable(ctx, false, item.tableName, item.databaseName);
  char* newName = t ? copyTokenName(c, newNameToken) : nullptr;
  if (newName) renameChecked(ctx, t, newName);
  dbFree(c, newName);
  freeFromList(c, table);
}

}  // namespace korvex
