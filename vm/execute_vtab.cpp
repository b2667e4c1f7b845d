// The virtual-table family: the table's transaction, creating and
// destroying tables (through the framework), and the cursor, column,
// rename and update operations (calling the module directly).
#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "vm/execute_ops.h"
#include "vm/function_context.h"
#include "vm/upper_layers.h"
#include "vm/program_internal.h"
#include "vm/vtab_module.h"

namespace korvex {

namespace {

// The module's message (if any) becomes the statement's; the module's copy
// is freed.
void takeModuleMessage(Program* p, VtabInstance* vtab) {
  // Called after module calls whether they succeeded or not, so no old message lingers to be
  // blamed on a later call. The instance outlives the call, so the pointer must be cleared or the
  // next call would free it again.
  if (!vtab || !vtab->errorMessage) return;
  setProgramError(p, "%s", vtab->errorMessage);
  memFree(vtab->errorMessage);
  vtab->errorMessage = nullptr;
}

// For messages from the framework, which belong to the connection's allocator; a module's own
// message is freed with memFree instead.
void takeMessage(Program* p, char* message) {
  if (!message) return;
  setProgramError(p, "%s", message);
  dbFree(p->connection, message);
}

// Null covers a P4 of another kind, a link without an instance and an instance without a module.
// Callers that need the module answer KORVEX_LOCKED.
VtabInstance* instanceOf(const Instruction* in) {
  VtabLink* link = in->p4Kind == P4Vtab ? in->p4.vtab : nullptr;
  VtabInstance* vtab = link ? link->instance : nullptr;
  return vtab && vtab->module ? vtab : nullptr;
}

VtabCursor* moduleCursorOf(Program* p, const Instruction* in, VmCursor** cursor) {
  *cursor = openCursorOf(p, in);
  // The slot may hold a cursor of another kind. Clearing *cursor keeps the two results in step:
  // either both are set or both are null.
  if (*cursor && !(*cursor)->vtabCursor) {
    setProgramError(p, "cursor %d is not on a virtual table", in->p1);
    *cursor = nullptr;
  }
  return *cursor ? (*cursor)->vtabCursor : nullptr;
}

}  // namespace

int execVBegin(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  // While the tables' transactions are being synced no further table may join. The test comes
  // before the look at P4, so an instruction without a table still makes it.
  if (c->virtualTablesSyncing) return KORVEX_LOCKED;
  VtabLink* link = in->p4Kind == P4Vtab ? in->p4.vtab : nullptr;
  if (!link) return KORVEX_OK;
  char* message = nullptr;
  const int rc = vtabBegin(c, link, &message);
  takeMessage(p, message);
  takeModuleMessage(p, link->instance);
  return storageResult(rc);
}

int execVCreate(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  Value* nameRegister = &p->registers[in->p2];
  const char* text = nameRegister->textValue(ENC_UTF8);
  // No text has two causes: the register was NULL, which is misuse, or the conversion to UTF-8 ran
  // out of memory.
  if (!text) return (nameRegister->flags & VAL_NULL) ? KORVEX_MISUSE : kExitNoMemory;
  char* name = dbStrDup(c, text);
  if (!name) return kExitNoMemory;
  char* message = nullptr;
  const int rc = vtabCreate(c, in->p1, name, &message);
  dbFree(c, name);
  takeMessage(p, message);
  return storageResult(rc);
}

int execVDestroy(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  // A counter rather than a flag, so that one destroy may run inside another; it goes down again
  // on failure too.
  c->virtualTablesDestroying++;
  const int rc = vtabDestroy(c, in->p1, in->p4.z ? in->p4.z : "");
  c->virtualTablesDestroying--;
  return storageResult(rc);
}

int execVOpen(Program* p, const Instruction* in) {
  VtabInstance* vtab = instanceOf(in);
  if (!vtab) return KORVEX_LOCKED;
  VtabCursor* vc = nullptr;
  int rc = vtab->module->xOpen(vtab, &vc);
  takeModuleMessage(p, vtab);
  if (rc != KORVEX_OK) return storageResult(rc);
  // Later instructions reach the module through this back pointer, so it is set before the cursor
  // is handed on.
  vc->vtab = vtab;
  VmCursor* cursor = newCursorAt(p, in, 0, -1, &rc);
  if (!cursor) {
    // Nothing else owns the module's cursor yet, so it must be closed here. The instance's
    // reference count is raised after this point and needs no undoing.
    vtab->module->xClose(vc);
    return rc;
  }
  vtab->refCount++;
  cursor->vtabCursor = vc;
  // There is no row until VFilter has run: until then VColumn yields NULL and VNext does not move.
  cursor->nullRow = true;
  return KORVEX_OK;
}

int execVFilter(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor;
  VtabCursor* vc = moduleCursorOf(p, in, &cursor);
  if (!vc) return KORVEX_INTERNAL;
  // The registers from P3 hold the index number, the argument count and then the arguments. With
  // P3 = 5 and a count of 2, the arguments are registers 7 and 8.
  Value* args = &p->registers[in->p3];
  const int indexNumber = int(args[0].intValue());
  const int argc = int(args[1].intValue());
  // argScratch has a fixed size for the program, so the count is checked before the pointers are
  // written.
  if (argc < 0 || argc > p->argScratchCount) {
    setProgramError(p, "VFilter has more arguments than the program allows for");
    return KORVEX_INTERNAL;
  }
  for (int i = 0; i < argc; i++) p->argScratch[i] = &args[2 + i];
  // P4 is a union: when it holds an integer, its text member is not a pointer.
  const char* indexText = in->p4Kind == P4Int32 ? nullptr : in->p4.z;
  const VtabModule* module = vc->vtab->module;
  int rc = module->xFilter(vc, indexNumber, indexText, argc, p->argScratch);
  takeModuleMessage(p, vc->vtab);
  if (rc != KORVEX_OK) return storageResult(rc);
  cursor->nullRow = false;
  *jump = module->xEof(vc) != 0;
  return KORVEX_OK;
}

int execVColumn(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  VmCursor* cursor;
  VtabCursor* vc = moduleCursorOf(p, in, &cursor);
  if (!vc) return KORVEX_INTERNAL;
  Value* out = &p->registers[in->p3];
  out->setNull();
  if (cursor->nullRow) return KORVEX_OK;
  FunctionContext ctx{};
  ctx.output = out;
  ctx.program = p;
  // No real instruction has this number, so callCollation finds no collation for a column call.
  ctx.instruction = -1;
  int rc = vc->vtab->module->xColumn(vc, &ctx, in->p2);
  takeModuleMessage(p, vc->vtab);
  // A module can report an error through the context and still return success, so the context's
  // code wins. The output then holds the error text, which is used unless the module has already
  // left a message.
  if (ctx.errorCode) {
    if (!p->errorMessage && (out->flags & VAL_TEXT)) {
      setProgramError(p, "%s", out->textValue(ENC_UTF8));
    }
    rc = ctx.errorCode;
  }
  if (rc != KORVEX_OK) return storageResult(rc);
  // The module may answer in another encoding. The limit is checked after the conversion because
  // that changes the size: 10 ASCII characters take 10 bytes in UTF-8 and 20 in UTF-16.
  if ((out->flags & VAL_TEXT) && out->enc != c->encoding && out->reencode(c->encoding) != KORVEX_OK) {
    return kExitNoMemory;
  }
  if ((out->flags & (VAL_TEXT | VAL_BLOB)) && out->byteLength() > c->limits[LIMIT_LENGTH]) {
    return kExitTooBig;
  }
  return KORVEX_OK;
}

int execVNext(Program* p, const Instruction* in, bool* jump) {
  VmCursor* cursor;
  VtabCursor* vc = moduleCursorOf(p, in, &cursor);
  if (!vc) return KORVEX_INTERNAL;
  // Neither moves nor jumps, so a loop over a cursor without a row ends here. Otherwise the jump
  // is taken while rows remain, the reverse of VFilter, which jumps when there are none.
  if (cursor->nullRow) return KORVEX_OK;
  const VtabModule* module = vc->vtab->module;
  const int rc = module->xNext(vc);
  takeModuleMessage(p, vc->vtab);
  if (rc != KORVEX_OK) return storageResult(rc);
  *jump = module->xEof(vc) == 0;
  return KORVEX_OK;
}

int execVRename(Program* p, const Instruction* in) {
  VtabInstance* vtab = instanceOf(in);
  if (!vtab) return KORVEX_LOCKED;
  Value* nameRegister = &p->registers[in->p1];
  const char* name = nameRegister->textValue(ENC_UTF8);
  if (!name) return kExitNoMemory;
  if (!vtab->module->xRename) return KORVEX_OK;
  const int rc = vtab->module->xRename(vtab, name);
  takeModuleMessage(p, vtab);
  if (p->statement) p->statement->expired = false;
  return storageResult(rc);
}

int execVUpdate(Program* p, const Instruction* in, int64_t* lastRowid) {
  Connection* c = p->connection;
  VtabLink* link = in->p4Kind == P4Vtab ? in->p4.vtab : nullptr;
  VtabInstance* vtab = instanceOf(in);
  if (!vtab) return KORVEX_LOCKED;
  if (!vtab->module->xUpdate) return KORVEX_OK;
  const int argc = in->p2;
  if (argc < 0 || argc > p->argScratchCount) {
    setProgramError(p, "VUpdate has more arguments than the program allows for");
    return KORVEX_INTERNAL;
  }
  for (int i = 0; i < argc; i++) p->argScratch[i] = &p->registers[in->p3 + i];
  // xUpdate may run SQL that reaches another VUpdate on this connection, so the outer mode is put
  // back afterwards.
  const uint8_t savedMode = c->vtabConflictMode;
  c->vtabConflictMode = in->p5;
  int64_t rowid = 0;
  int rc = vtab->module->xUpdate(vtab, argc, p->argScratch, &rowid);
  c->vtabConflictMode = savedMode;
  takeModuleMessage(p, vtab);
  if (rc == KORVEX_OK && in->p1) *lastRowid = rowid;
  // The low byte is the primary code, so extended constraint codes match too. For a module that
  // declares constraint support, IGNORE turns the failure into success without counting a change.
  // REPLACE becomes ABORT, since the module has reported the conflict instead of resolving it.
  if ((rc & 0xff) == KORVEX_CONSTRAINT && link->constraintSupport) {
    if (in->p5 == ActionIgnore) {
      rc = KORVEX_OK;
    } else {
      p->errorAction = in->p5 == ActionReplace ? uint8_t(ActionAbort) : in->p5;
    }
  } else {
    p->changeCount++;
  }
  return storageResult(rc);
}

}  // namespace korvex
