// The control family: the statement's start (Init's trace), each result
// row, halting and the return from a sub-program, MemMax, and String8's
// one-time rewrite.
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"
#include "vm/execute_ops.h"
#include "vm/program_internal.h"
#include "vm/upper_layers.h"

namespace korvex {

namespace {

const char* traceText(const char* sql) { return sql ? sql : ""; }

// The message of a Halt with a non-zero code: the constraint kind (P5)
// and the instruction's text (P4).
void setHaltMessage(Program* p, const Instruction* in) {
  static const char* const kKinds[] = {"NOT NULL", "UNIQUE", "CHECK", "FOREIGN KEY"};
  const char* kind = in->p5 >= HALT_NOTNULL && in->p5 <= HALT_FOREIGNKEY ? kKinds[in->p5 - 1] : nullptr;
  // With P4Int32 the operand holds a number, so its bits must not be read as a text pointer.
  const char* text = in->p4.z && in->p4Kind != P4Int32 ? in->p4.z : nullptr;
  if (kind && text) {
    setProgramError(p, "%s constraint failed: %s", kind, text);
  } else if (kind) {
    setProgramError(p, "%s constraint failed", kind);
  } else if (text) {
    setProgramError(p, "%s", text);
  }
}

}  // namespace

void traceStatementStart(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  const bool rerun = p->statement && p->statement->rerun;
  const char* sql = in->p4.z && in->p4Kind != P4Int32 ? in->p4.z : p->sqlText;
  if (c->traceHook && !rerun && sql) {
    char* text = expandSqlForTrace(p, sql);
    c->traceHook(c->traceArg, text);
    // The expanded text is freed as soon as the hook returns, so a hook that needs it for longer
    // has to copy it.
    dbFree(c, text);
  }
}

int execResultRow(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  // An immediate foreign-key violation ends the statement (its constraint
  // code kept) before any row is handed out.
  if (checkForeignKeys(p, false) != KORVEX_OK) return p->rc;
  int rc = endStatementTransaction(p, SAVEPOINT_RELEASE);
  if (rc) return rc;
  p->cacheCounter += 2;
  Value* row = &p->registers[in->p1];
  for (int k = 0; k < in->p2; k++) {
    Value* v = &row[k];
    // The row is handed out as the registers themselves, not as a copy. Borrowed bytes must
    // therefore become owned, and text must get its terminator, before this returns.
    if ((v->flags & VAL_BORROWED) && v->ensureOwned() != KORVEX_OK) return kExitNoMemory;
    if ((v->flags & (VAL_TEXT | VAL_TERMINATED)) == VAL_TEXT && v->addTerminator()) {
      return kExitNoMemory;
    }
  }
  if (c->mallocFailed) return kExitNoMemory;
  p->resultRow = row;
  return KORVEX_OK;
}

int returnFromFrame(Program* p, const Instruction* in) {
  Connection* c = p->connection;
  Frame* f = p->frame;
  p->frame = f->parent;
  p->frameCount--;
  setChanges(c, p->changeCount);
  int pc = restoreFrame(f);
  // The instruction at pc is the caller's, since restoreFrame has already run. Returning one less
  // than its P2 lets a step to the next instruction land on P2: a P2 of 20 returns 19.
  if (in->p2 == ActionIgnore) pc = p->ops[pc].p2 - 1;
  return pc;
}

int execHalt(Program* p, const Instruction* in, int pc) {
  p->rc = in->p1;
  p->errorAction = uint8_t(in->p2);
  p->pc = pc;
  if (p->rc) {
    setHaltMessage(p, in);
    logMessage(in->p1, "abort at %d in [%s]: %s", pc, traceText(p->sqlText),
               traceText(p->errorMessage));
  }
  // haltProgram is given just p, so the code, the error action and pc have to be stored there
  // first. A busy result replaces the Halt's own code.
  if (haltProgram(p) == KORVEX_BUSY) {
    p->rc = KORVEX_BUSY;
    return KORVEX_BUSY;
  }
  // The caller learns only that the program failed or finished; the exact code stays in p->rc.
  return p->rc ? KORVEX_ERROR : KORVEX_DONE;
}

void execMemMax(Program* p, const Instruction* in) {
  Value* registers = p->registers;
  // The frame without a parent holds the registers of the outermost program. P1 is a register
  // there, while P2 belongs to the program now running. With 5 in P1 and 9 in P2, P1 becomes 9.
  if (Frame* f = p->frame) {
    while (f->parent) f = f->parent;
    registers = f->registers;
  }
  Value* in1 = &registers[in->p1];
  Value* in2 = &p->registers[in->p2];
  const int64_t a = in1->intValue();
  const int64_t b = in2->intValue();
  in1->u.i = a;
  in1->setType(VAL_INT);
  in2->u.i = b;
  in2->setType(VAL_INT);
  if (a < b) in1->u.i = b;
}

int rewriteString8(Program* p, Instruction* in, Value* out) {
  Connection* c = p->connection;
  const char* text = in->p4.z ? in->p4.z : "";
  int64_t length = int64_t(std::strlen(text));
  if (c->encoding != ENC_UTF8) {
    int rc = out->setText(text, -1, ENC_UTF8, VALUE_STATIC);
    if (rc == KORVEX_TOOBIG) return kExitTooBig;
    if (out->reencode(c->encoding) != KORVEX_OK) return kExitNoMemory;
    if (out->n > c->limits[LIMIT_LENGTH]) return kExitTooBig;
    // The converted copy becomes the instruction's own text.
    freeP4(c, in->p4Kind, in->p4.p);
    // Ownership of the converted buffer passes from out to the instruction. out still points at
    // it, but with ownBuffer cleared and VAL_STATIC set it no longer counts as the owner.
    in->p4.z = out->ownBuffer;
    in->p4Kind = P4Dynamic;
    in->p1 = out->n;
    out->ownBuffer = nullptr;
    out->ownBufferSize = 0;
    out->flags |= VAL_STATIC;
  } else {
    // The limit is tested on the 64-bit length, before the cast below narrows it. On this path out
    // is not written; only the instruction changes.
    if (length > c->limits[LIMIT_LENGTH]) return kExitTooBig;
    in->p1 = int32_t(length);
  }
  in->opcode = op::String;
  return KORVEX_OK;
}

}  // namespace korvex
