// AUTOINCREMENT: the largest row id a table ever had lives in the sequence
// table ("korvex_sequence", columns name and seq), one row per table. A
// statement that writes such a table reads the stored value once at its
// start into a counter register, raises it with every new row id
// (MemMax), hands it to NewRowid so that a chosen row id exceeds every one
// ever used, and writes it back at its end. Trigger bodies share the
// outermost statement's counters and never write them back themselves.
#include <cstring>

#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/dml.h"
#include "sql/schema.h"
#include "vm/program.h"

namespace korvex {

namespace {

TableDef* sequenceTableOf(Connection* c, int database) {
  SchemaCatalog* s = c->databases[database].schema;
  return s ? s->sequenceTable : nullptr;
}

// Opens the sequence table of entry's database as cursor 0 with opcode;
// false when the database has none.
bool openSequenceTable(CompileContext* ctx, const AutoincEntry* entry, uint8_t opcode) {
  TableDef* sequence = sequenceTableOf(ctx->connection, entry->database);
  if (!sequence) return false;
  if (ctx->cursorCount < 1) ctx->cursorCount = 1;
  emitOp4Int(ctx->program, opcode, 0, int(sequence->root), entry->database, 2);
  return true;
}

}  // namespace

int autoincBegin(CompileContext* ctx, int database, TableDef* t) {
  if (!(t->flags & TABLE_AUTOINCREMENT)) return 0;
  Connection* c = ctx->connection;
  CompileContext* top = outermost(ctx);
  for (AutoincEntry* entry = top->autoincList; entry; entry = entry->next) {
    if (entry->table == t) return entry->counter;
  }
  if (!sequenceTableOf(c, database)) {
    compileError(ctx, "malformed database schema (%s) - no %s table", t->name, kSequenceName);
    return 0;
  }
  const size_t nameSize = std::strlen(t->name) + 1;
  auto* entry = static_cast<AutoincEntry*>(dbAllocZero(c, int64_t(sizeof(AutoincEntry) + nameSize)));
  if (!entry) return 0;
  char* name = reinterpret_cast<char*>(entry + 1);
  std::memcpy(name, t->name, nameSize);
  entry->table = t;
  entry->name = name;
  entry->database = database;
  // Three registers: the name, the counter, the sequence row's id.
  entry->counter = newRegisters(top, 3) + 1;
  entry->next = top->autoincList;
  top->autoincList = entry;
  return entry->counter;
}

void autoincSetup(CompileContext* ctx) {
  Program* v = ctx->program;
  if (!v) return;
  for (AutoincEntry* entry = ctx->autoincList; entry; entry = entry->next) {
    if (!openSequenceTable(ctx, entry, op::OpenRead)) continue;
    const int counter = entry->counter;
    emitOp(v, op::Null, 0, counter, counter + 1);
    emitOp4(v, op::String8, 0, counter - 1, 0, entry->name, 0);
    // An empty sequence table counts as 0, as does a missing row: the
    // value written back is always a number.
    const int rewind = emitOp(v, op::Rewind, 0);
    const int loop = emitOp(v, op::Column, 0, 0, counter);
    const int compare = emitOp(v, op::Ne, counter - 1, 0, counter);
    setP5(v, compare, CMP_JUMP_IF_NULL);
    emitOp(v, op::Rowid, 0, counter + 1);
    emitOp(v, op::Column, 0, 1, counter);
    const int found = emitOp(v, op::Goto);
    jumpHere(v, compare);
    emitOp(v, op::Next, 0, loop);
    jumpHere(v, rewind);
    emitOp(v, op::Integer, 0, counter);
    jumpHere(v, found);
    emitOp(v, op::Close, 0);
  }
}

void autoincEnd(CompileContext* ctx) {
  Program* v = ctx->program;
  if (!v) return;
  for (AutoincEntry* entry = ctx->autoincList; entry; entry = entry->next) {
    if (!openSequenceTable(ctx, entry, op::OpenWrite)) continue;
    const int counter = entry->counter;
    const int record = allocTemp(ctx);
    const int known = emitOp(v, op::NotNull, counter + 1);
    emitOp(v, op::NewRowid, 0, counter + 1);
    jumpHere(v, known);
    emitOp(v, op::MakeRecord, counter - 1, 2, record);
    emitOp(v, op::Insert, 0, record, counter + 1);
    setP5(v, -1, INS_APPEND);
    emitOp(v, op::Close, 0);
    releaseTemp(ctx, record);
  }
}

}  // namespace korvex
