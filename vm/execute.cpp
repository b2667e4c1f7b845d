// The execution loop: one switch on the opcode per instruction, the
// interrupt and progress checks at backward jumps and rows, and the exits.
// Short cases are written here; longer bodies live in the family files and
// are declared in execute_ops.h (the rule is in vm/README.md).
//
// Conventions inside the loop: `ops` and `regs` are the current program's
// instructions and registers (they change when a sub-program is entered or
// returns); a jump sets pc to target - 1 and the loop's increment lands on
// the target; instructions that fail jump to one of the exits at the end
// (a family body's code goes through op_failed, which picks the exit).
#include <cstring>

#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/statement.h"
#include "vm/execute_ops.h"
#include "vm/program.h"
#include "vm/program_internal.h"
#include "vm/rowid_set.h"

namespace korvex {

namespace {

// Adds with two's-complement wrap-around (the loop counters of IfNeg and
// friends never overflow in generated code; wrapping keeps a hand-made
// program from undefined behaviour).
inline int64_t wrapAdd(int64_t a, int64_t b) { return int64_t(uint64_t(a) + uint64_t(b)); }

// Null becomes an empty string, so the %s conversions in the abort log line get a valid pointer
// even when the program has no SQL text or no error message yet.
const char* traceText(const char* sql) { return sql ? sql : ""; }

}  // namespace

// Runs the program from p->pc until it yields a row, halts or fails, and leaves through the done
// label in each case. KORVEX_ROW means the caller can call again to continue after that row. A
// failure that reaches error_halt is returned as plain KORVEX_ERROR, with the specific code left
// in p->rc and the text in p->errorMessage.
int runProgram(Program* p) {
  Connection* const c = p->connection;
  Instruction* ops = p->ops;
  Value* regs = p->registers;
  int pc = p->pc;
  int rc = KORVEX_OK;
  // A working copy for the length of this call. Bodies that may change it get its address, and
  // done writes it back, so a value stored only in c->lastInsertRowid during the run would be
  // overwritten there.
  int64_t lastRowid = c->lastInsertRowid;
  // Counts the instructions of this call only; done adds it to the statement's running total.
  uint64_t steps = 0;
  uint64_t progressLimit = UINT64_MAX;
  // Zero means no progress reporting; both places that call the hook test this before anything
  // else.
  uint64_t progressInterval = 0;
  int runResult = KORVEX_OK;             // what a body that ends the run returns
  // This and the pending permutation are locals, so they do not survive a return to the caller: a
  // Compare and its Jump, or a Permutation and its Compare, must run with no ResultRow between
  // them.
  int compareResult = 0;                 // of the last Compare, for Jump
  const int32_t* permutation = nullptr;  // pending Permutation for Compare
  Instruction* in = nullptr;
  Value* in1;
  Value* in2;
  Value* in3;
  Value* out;

  // Paired with leaveProgramLocks at done. A plain return added anywhere in between would leave
  // the locks held.
  enterProgramLocks(p);
  // An out-of-memory code already stored in the program is honoured before the next statement
  // clears p->rc; otherwise the failure would be lost and the program would run.
  if (p->rc == KORVEX_NOMEM) goto no_memory;
  p->rc = KORVEX_OK;
  p->resultRow = nullptr;
  // A message left from an earlier run has to go, because abort_due_to_error keeps any message it
  // finds and would report the old text for a new error.
  if (p->errorMessage) setProgramError(p, nullptr);
  c->busy.count = 0;
  // Catches an interrupt requested before the first instruction; a short program without loops
  // might never reach check_interrupt.
  if (c->interruptRequested.load(std::memory_order_relaxed)) goto interrupted;
  // The interval is used as a divisor below and at check_interrupt, so a hook with a zero or
  // negative interval leaves progress reporting off.
  if (c->progressHook && c->progressInterval > 0) {
    progressInterval = uint64_t(c->progressInterval);
    progressLimit = uint64_t(p->statusCounters[STMT_STATUS_VM_STEP]);
    if (progressLimit == 0) {
      progressLimit = progressInterval;
    } else {
      progressLimit %= progressInterval;
    }
  }

  for (;; pc++) {
    // Several instructions, such as the arithmetic ones, have no result code to test. An
    // allocation failure recorded only in this flag is caught here, before the next instruction
    // uses the incomplete result.
    if (__builtin_expect(c->mallocFailed, 0)) goto no_memory;
    in = &ops[pc];
    // Counted before execution, so an instruction that fails or ends the run is included.
    steps++;
    // Opcodes with this property get register P2 emptied and typed as an integer in advance. The
    // release must come before the flags are overwritten, since the flags are what tell that the
    // register owns something.
    if (__builtin_expect(in->properties & OPF_OUT2_PREPARED, 0)) {
      out = &regs[in->p2];
      if (out->flags & VAL_NEEDS_RELEASE) out->release();
      out->flags = VAL_INT;
    }

    switch (in->opcode) {
      // ---------------------------------------------------------------
      // Control flow
      case op::Goto:
        pc = in->p2 - 1;
        // The label lies at the bottom of the loop body, so after the checks the loop's increment
        // still runs and lands on P2.
        goto check_interrupt;

      // The register receives the address of the Gosub itself, not of the next instruction,
      // because Return relies on the loop's increment. A Gosub at 10 with P2 = 40 stores 10 and
      // continues at 40; Return then sets pc to 10 and execution goes on at 11.
      case op::Gosub:
        regs[in->p1].setInt64(pc);
        pc = in->p2 - 1;
        break;

      case op::Return:
        in1 = &regs[in->p1];
        pc = int(in1->u.i);
        // The return address is used up: the register has to be set again by a Gosub before
        // another Return reads it.
        in1->flags = VAL_INVALID;
        break;

      // Stores the entry point minus one, in the form Yield expects. With P3 = 20 the register
      // holds 19, and the first Yield sets pc to 19 and continues at 20.
      case op::InitCoroutine:
        regs[in->p1].setInt64(in->p3 - 1);
        if (in->p2) pc = in->p2 - 1;
        break;

      // Swaps pc with the register, so the same instruction serves both sides. If a caller's Yield
      // at 30 finds 19, the coroutine runs from 20 and the register holds 30; a Yield at 25 inside
      // the coroutine then resumes the caller at 31 and leaves 25 for the next turn.
      case op::Yield: {
        in1 = &regs[in->p1];
        const int resume = int(in1->u.i);
        in1->u.i = pc;
        in1->flags = VAL_INT;
        pc = resume;
        break;
      }

      // The register holds the address of the Yield that last resumed the coroutine, and that
      // instruction's P2 is where its caller goes when the coroutine is finished. With that Yield
      // at 30 and its P2 = 50, execution continues at 50.
      case op::EndCoroutine:
        in1 = &regs[in->p1];
        pc = ops[in1->u.i].p2 - 1;
        in1->flags = VAL_INVALID;
        break;

      case op::Jump:
        if (compareResult < 0) {
          pc = in->p1 - 1;
        } else if (compareResult == 0) {
          pc = in->p2 - 1;
        } else {
          pc = in->p3 - 1;
        }
        break;

      // The first pass sets the flag and falls through into the guarded code; later passes jump
      // over it to P2.
      case op::Once:
        if (p->onceFlags[in->p1]) {
          pc = in->p2 - 1;
        } else {
          p->onceFlags[in->p1] = 1;
        }
        break;

      case op::If:
      case op::IfNot: {
        in1 = &regs[in->p1];
        bool jump;
        if (in1->flags & VAL_NULL) {
          // NULL is decided by P3 alone and is not inverted for IfNot, so both opcodes treat it
          // alike for the same P3.
          jump = in->p3 != 0;
        } else {
          jump = in1->realValue() != 0.0;
          if (in->opcode == op::IfNot) jump = !jump;
        }
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::IsNull:
        if (regs[in->p1].flags & VAL_NULL) pc = in->p2 - 1;
        break;

      case op::NotNull:
        if (!(regs[in->p1].flags & VAL_NULL)) pc = in->p2 - 1;
        break;

      // The integer is read without looking at the type flags here and in the four counter opcodes
      // that follow, so the register must already hold an integer.
      case op::IfPos:
        if (regs[in->p1].u.i > 0) pc = in->p2 - 1;
        break;

      case op::IfNeg:
        in1 = &regs[in->p1];
        // The addition comes before the test: with P3 = -1, a register holding 1 becomes 0 and
        // does not jump, while one holding 0 becomes -1 and does.
        in1->u.i = wrapAdd(in1->u.i, in->p3);
        if (in1->u.i < 0) pc = in->p2 - 1;
        break;

      // The test uses the value before the addition. With P3 = -1, a register holding 1 becomes 0
      // and still jumps; on the next visit it is 0, stays unchanged and falls through.
      case op::IfNotZero:
        in1 = &regs[in->p1];
        if (in1->u.i) {
          in1->u.i = wrapAdd(in1->u.i, in->p3);
          pc = in->p2 - 1;
        }
        break;

      // Jumps only on reaching exactly zero. A counter starting at 3 jumps on the third visit; one
      // starting at 0 goes to -1 and keeps falling through, so it acts as no limit.
      case op::DecrJumpZero:
        in1 = &regs[in->p1];
        in1->u.i = wrapAdd(in1->u.i, -1);
        if (in1->u.i == 0) pc = in->p2 - 1;
        break;

      // Here the test comes before the increment, so a register starting at 0 jumps on the first
      // visit only and then counts up.
      case op::JumpZeroIncr:
        in1 = &regs[in->p1];
        if (in1->u.i == 0) pc = in->p2 - 1;
        in1->u.i = wrapAdd(in1->u.i, 1);
        break;

      case op::HaltIfNull:
        if (!(regs[in->p3].flags & VAL_NULL)) break;
        [[fallthrough]];
      case op::Halt:
        // A successful Halt inside a sub-program only returns to the calling program. An error
        // code in P1 ends the whole run, whatever the nesting.
        if (in->p1 == KORVEX_OK && p->frame) {
          pc = returnFromFrame(p, in);
          lastRowid = c->lastInsertRowid;
          // returnFromFrame has switched the program back to its caller, so the cached pointers
          // would still refer to the finished sub-program. The last rowid is likewise taken again
          // from the connection, dropping the local value the sub-program left.
          ops = p->ops;
          regs = p->registers;
          break;
        }
        // The result goes straight to done rather than through op_failed, so neither the abort log
        // line nor the generic KORVEX_ERROR is applied to it.
        rc = execHalt(p, in, pc);
        goto done;

      case op::Init:
        if (c->traceHook) traceStatementStart(p, in);
        if (in->p2) pc = in->p2 - 1;
        break;

      case op::Noop:
      case op::Explain:
        break;

      // ---------------------------------------------------------------
      // Constants and moves
      case op::Integer:
        // Only the number is stored; the integer type comes from the prepared-output step ahead of
        // the switch. Int64 depends on it in the same way.
        regs[in->p2].u.i = in->p1;
        break;

      case op::Int64:
        regs[in->p2].u.i = *in->p4.i64;
        break;

      case op::Real:
        out = &regs[in->p2];
        out->u.r = *in->p4.real;
        out->flags = VAL_REAL;
        break;

      case op::String8:
        out = &regs[in->p2];
        // Control falls through into String, which reads the text from P4 and its length from P1
        // of this same instruction, so both must be right once the helper has succeeded.
        rc = rewriteString8(p, in, out);
        if (rc) [[unlikely]] goto op_failed;
        [[fallthrough]];
      case op::String:
        out = &regs[in->p2];
        // No bytes are copied: the register points at the instruction's own text, which therefore
        // has to outlive every use of the register.
        out->flags = VAL_TEXT | VAL_STATIC | VAL_TERMINATED;
        out->z = in->p4.z;
        out->n = in->p1;
        out->enc = c->encoding;
        // With P5 set, a nonzero integer in register P3 turns the constant into a blob. The bytes
        // are the same and only the type flag differs.
        if (in->p5) {
          in3 = &regs[in->p3];
          if ((in3->flags & VAL_INT) && in3->u.i) out->flags = VAL_BLOB | VAL_STATIC | VAL_TERMINATED;
        }
        break;

      // Fills registers P2 to P3 inclusive: P2 = 4 and P3 = 6 clears 4, 5 and 6, while a P3 not
      // above P2 clears just P2. The loop releases the extra registers itself, since the
      // prepared-output step handles only the first. A nonzero P1 adds the mark flag to each of
      // these NULLs.
      case op::Null: {
        const uint16_t nullFlags = in->p1 ? uint16_t(VAL_NULL | VAL_NULL_MARKED) : VAL_NULL;
        out = &regs[in->p2];
        out->flags = nullFlags;
        for (int k = in->p2 + 1; k <= in->p3; k++) {
          out = &regs[k];
          out->release();
          out->flags = nullFlags;
        }
        break;
      }

      case op::SoftNull:
        regs[in->p1].setType(VAL_NULL);
        break;

      case op::Blob:
        out = &regs[in->p2];
        if (out->setText(in->p4.z, in->p1, 0, VALUE_STATIC) == KORVEX_TOOBIG) [[unlikely]] {
          goto too_big;
        }
        out->enc = c->encoding;
        break;

      case op::Variable: {
        // Parameters are numbered from 1 in the instruction but stored from 0.
        const Value* param = &p->parameters[in->p1 - 1];
        // The limit is applied each time the parameter is read, against its current setting. Only
        // text and blobs have a length to check; numbers and NULL pass straight on.
        if ((param->flags & (VAL_TEXT | VAL_BLOB)) &&
            param->byteLength() > c->limits[LIMIT_LENGTH]) {
          goto too_big;
        }
        regs[in->p2].borrowCopy(*param, VAL_STATIC);
        break;
      }

      // P3 is a plain count here, so 0 moves nothing. In Copy below it is the count minus one, so
      // 0 copies one register.
      case op::Move:
        for (int k = 0; k < in->p3; k++) regs[in->p2 + k].moveFrom(regs[in->p1 + k]);
        break;

      case op::Copy:
        for (int k = 0; k <= in->p3; k++) {
          rc = regs[in->p2 + k].copyFrom(regs[in->p1 + k]);
          if (rc == KORVEX_NOMEM) [[unlikely]] goto no_memory;
          if (rc) [[unlikely]] goto abort_due_to_error;
        }
        break;

      case op::SCopy:
        // The result is marked as borrowed from the source register, so the source must keep its
        // bytes unchanged for as long as the copy is in use.
        rc = regs[in->p2].borrowCopy(regs[in->p1], VAL_BORROWED);
        if (rc) [[unlikely]] goto abort_due_to_error;
        break;

      case op::ResultRow:
        // The hook is asked before the row is built, so a long run of rows can be stopped even
        // when no loop jump lies between them. The limit is not moved on here; only
        // check_interrupt does that.
        if (progressInterval && c->progressHook && steps >= progressLimit &&
            c->progressHook(c->progressArg)) {
          rc = KORVEX_INTERRUPT;
          goto error_halt;
        }
        rc = execResultRow(p, in);
        if (rc) [[unlikely]] goto op_failed;
        // Leaving through done skips the loop's increment, so the resume point is stored already
        // advanced. Otherwise the next call would produce the same row again.
        p->pc = pc + 1;
        rc = KORVEX_ROW;
        goto done;

      // ---------------------------------------------------------------
      // Arithmetic, bitwise and logic: r[P3] = r[P2] op r[P1]
      // Integer fast paths; everything else (other types, overflow,
      // division) goes through arithmetic().
#define KORVEX_INT_ARITHMETIC(code, checkedOperation)               \
  case code:                                                        \
    in1 = &regs[in->p1];                                            \
    in2 = &regs[in->p2];                                            \
    out = &regs[in->p3];                                            \
    if (in1->flags & in2->flags & VAL_INT) {                        \
      int64_t r;                                                    \
      if (!checkedOperation(in2->u.i, in1->u.i, &r)) {              \
        out->setInt64(r);                                           \
        break;                                                      \
      }                                                             \
    }                                                               \
    arithmetic(in->opcode, in1, in2, out);                          \
    break;
      // The operands are r[P2] on the left and r[P1] on the right: Subtract with 10 in P2 and 3 in
      // P1 stores 7. The built-ins return true on overflow, so adding 1 to the largest 64-bit
      // integer stores nothing here and goes to arithmetic() instead.
      KORVEX_INT_ARITHMETIC(op::Add, __builtin_add_overflow)
      KORVEX_INT_ARITHMETIC(op::Subtract, __builtin_sub_overflow)
      KORVEX_INT_ARITHMETIC(op::Multiply, __builtin_mul_overflow)
#undef KORVEX_INT_ARITHMETIC

      case op::Divide:
      case op::Remainder:
        arithmetic(in->opcode, &regs[in->p1], &regs[in->p2], &regs[in->p3]);
        break;

      case op::BitAnd:
      case op::BitOr:
        in1 = &regs[in->p1];
        in2 = &regs[in->p2];
        out = &regs[in->p3];
        // Combining the flags with OR makes one test cover a NULL on either side; a NULL operand
        // gives NULL whatever the other one is.
        if ((in1->flags | in2->flags) & VAL_NULL) {
          out->setNull();
        } else {
          const int64_t a = in1->intValue();
          const int64_t b = in2->intValue();
          out->setInt64(in->opcode == op::BitAnd ? (a & b) : (a | b));
        }
        break;

      case op::ShiftLeft:
      case op::ShiftRight:
        shift(in->opcode, &regs[in->p1], &regs[in->p2], &regs[in->p3]);
        break;

      case op::Concat:
        rc = concatenate(&regs[in->p1], &regs[in->p2], &regs[in->p3], c->encoding);
        if (rc) [[unlikely]] goto op_failed;
        break;

      case op::BitNot:
        in1 = &regs[in->p1];
        out = &regs[in->p2];
        if (in1->flags & VAL_NULL) {
          out->setNull();
        } else {
          out->setInt64(~in1->intValue());
        }
        break;

      case op::Not:
        in1 = &regs[in->p1];
        out = &regs[in->p2];
        if (in1->flags & VAL_NULL) {
          out->setNull();
        } else {
          out->setInt64(in1->intValue() == 0 ? 1 : 0);
        }
        break;

      case op::And:
      case op::Or:
        logicalAndOr(in->opcode, &regs[in->p1], &regs[in->p2], &regs[in->p3]);
        break;

      // ---------------------------------------------------------------
      // Comparison: left r[P3], right r[P1]
      // Each comparison first tries two integers compared for a jump (the
      // shape of loop tests): integers compare alike under every affinity
      // but text ('B'); testing bit 0x02 sends 'B' (and, harmlessly, 'C')
      // to the shared path, which also handles stored results and NULLs.
#define KORVEX_INT_COMPARE(opcode, relation)                                              \
  case opcode:                                                                              \
    in1 = &regs[in->p1];                                                                    \
    in3 = &regs[in->p3];                                                                    \
    if ((in1->flags & in3->flags & VAL_INT) && !(in->p5 & (CMP_STORE_P2 | 0x02))) {          \
      if (in3->u.i relation in1->u.i) pc = in->p2 - 1;                                      \
      break;                                                                                \
    }                                                                                       \
    goto compare;
      // With 5 in P3 and 8 in P1, Lt tests 5 < 8 and jumps. When the quick test does not apply,
      // the expansion jumps to the shared compare block, which depends on in1 and in3 having been
      // set just before.
      KORVEX_INT_COMPARE(op::Eq, ==)
      KORVEX_INT_COMPARE(op::Ne, !=)
      KORVEX_INT_COMPARE(op::Lt, <)
      KORVEX_INT_COMPARE(op::Le, <=)
      KORVEX_INT_COMPARE(op::Gt, >)
      KORVEX_INT_COMPARE(op::Ge, >=)
#undef KORVEX_INT_COMPARE
      compare: {
        // Has no initial value, so compareRegisters must set it whenever it returns 0, including
        // when the outcome is stored in a register instead of causing a jump.
        bool jump;
        rc = compareRegisters(in, in1, in3, regs, c->encoding, &jump);
        if (rc) [[unlikely]] goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::Permutation:
        permutation = in->p4.intArray;
        break;

      case op::Compare:
        rc = compareVectors(p, in, (in->p5 & 0x01) ? permutation : nullptr, &compareResult);
        // Cleared whether or not this Compare asked for it through P5, and before the error test,
        // so a permutation applies to one Compare at most.
        permutation = nullptr;
        if (rc) [[unlikely]] goto op_failed;
        break;

      // ---------------------------------------------------------------
      // Type conversion
      case op::AddImm:
        in1 = &regs[in->p1];
        // The register ends up as an integer whatever its type was before, since intValue converts
        // first.
        in1->setInt64(wrapAdd(in1->intValue(), in->p2));
        break;

      case op::MustBeInt:
        // A value that cannot be made an integer is an error only when P2 is 0; otherwise P2 is
        // the address that handles it.
        if (!makeInteger(&regs[in->p1], c->encoding)) {
          if (in->p2 == 0) {
            rc = KORVEX_MISMATCH;
            goto abort_due_to_error;
          }
          pc = in->p2 - 1;
        }
        break;

      case op::RealAffinity:
        in1 = &regs[in->p1];
        if (in1->flags & VAL_INT) {
          in1->u.r = double(in1->u.i);
          in1->setType(VAL_REAL);
        }
        break;

      case op::Cast:
        in1 = &regs[in->p1];
        // A blob's tail of zeros may be held only as a count. It is written out first so that the
        // cast works on the complete bytes.
        rc = in1->expandZeros();
        if (rc == KORVEX_OK) rc = in1->castTo(char(in->p2), c->encoding);
        if (rc == KORVEX_NOMEM) [[unlikely]] goto no_memory;
        if (rc) [[unlikely]] goto abort_due_to_error;
        break;

      case op::Affinity: {
        const char* affinity = in->p4.z;
        // The string has one letter per register, starting at P1, and its terminating zero ends
        // the loop: "BD" with P1 = 3 converts register 3 with B and register 4 with D.
        in1 = &regs[in->p1];
        for (; *affinity; affinity++, in1++) {
          rc = in1->coerceToAffinity(*affinity, c->encoding);
          if (rc == KORVEX_NOMEM) [[unlikely]] goto no_memory;
          if (rc) [[unlikely]] goto abort_due_to_error;
        }
        break;
      }

      // ---------------------------------------------------------------
      // Functions and aggregates
      case op::CollSeq:
        // Register 0 stands for no register here, so a P1 of 0 makes the instruction do nothing.
        if (in->p1) regs[in->p1].setInt64(0);
        break;

      case op::Function:
        rc = callFunction(p, pc, &lastRowid);
        if (rc) [[unlikely]] goto op_failed;
        break;

      case op::AggStep:
        rc = stepAggregate(p, pc);
        if (rc) [[unlikely]] goto op_failed;
        break;

      case op::AggFinal:
        rc = finishAggregate(p, pc);
        if (rc) [[unlikely]] goto op_failed;
        break;

      // ---------------------------------------------------------------
      // Sub-programs and counters
      case op::Program: {
        bool skipped;
        // On entry the helper switches p->ops and p->registers to the sub-program, so the cached
        // copies are reloaded, and pc becomes -1 so that the increment starts at instruction 0.
        // When skipped is set, the current program simply goes on with its next instruction.
        rc = enterFrame(p, pc, lastRowid, &skipped);
        if (rc == KORVEX_NOMEM) [[unlikely]] goto no_memory;
        if (rc) [[unlikely]] goto abort_due_to_error;
        if (!skipped) {
          ops = p->ops;
          regs = p->registers;
          pc = -1;
        }
        break;
      }

      // The frame holds the caller's saved state, and f->ops[f->pc] is the Program instruction
      // that made the call; its P1 is the base of the argument registers. With P1 = 2 here and 10
      // there, the caller's register 12 is read. It is valid only inside a sub-program, where
      // p->frame is set.
      case op::Param: {
        Frame* f = p->frame;
        Value* source = &f->registers[in->p1 + f->ops[f->pc].p1];
        rc = regs[in->p2].borrowCopy(*source, VAL_BORROWED);
        if (rc) [[unlikely]] goto abort_due_to_error;
        break;
      }

      case op::FkCounter:
        // While this option is on, every violation goes into one connection-wide counter and P1 is
        // not looked at. Otherwise P1 chooses between the connection's deferred counter and the
        // statement's own. A negative P2 takes violations back.
        if (c->optionFlags & OPT_DEFER_FOREIGN_KEYS) {
          c->deferredImmediateViolations += in->p2;
        } else if (in->p1) {
          c->deferredViolations += in->p2;
        } else {
          p->fkImmediateViolations += in->p2;
        }
        break;

      // The third counter is tested in both branches because FkCounter adds to it without regard
      // to P1, so it can hold violations of either kind.
      case op::FkIfZero:
        if (in->p1) {
          if (c->deferredViolations == 0 && c->deferredImmediateViolations == 0) pc = in->p2 - 1;
        } else {
          if (p->fkImmediateViolations == 0 && c->deferredImmediateViolations == 0) {
            pc = in->p2 - 1;
          }
        }
        break;

      case op::MemMax:
        execMemMax(p, in);
        break;

      case op::ResetCount:
        // The count has to be published before it is zeroed, or the connection would be given 0.
        setChanges(c, p->changeCount);
        p->changeCount = 0;
        break;

      case op::Expire:
        if (!in->p1) {
          expireAllStatements(c);
        } else if (p->statement) {
          p->statement->expired = true;
        }
        break;

      // ---------------------------------------------------------------
      // Row sets
      case op::RowSetAdd:
        in1 = &regs[in->p1];
        // The register is turned into a row set on first use. A failure to create one is treated
        // as running out of memory.
        if (!(in1->flags & VAL_ROWIDSET) && makeRowIdSet(in1) != KORVEX_OK) [[unlikely]] {
          goto no_memory;
        }
        rowIdSetInsert(in1->u.rowIdSet, regs[in->p2].intValue());
        break;

      case op::RowSetRead: {
        in1 = &regs[in->p1];
        int64_t value;
        // A register that is not a row set counts as an empty one. Once the set is exhausted the
        // register becomes NULL, so a later RowSetAdd starts a new set.
        if (!(in1->flags & VAL_ROWIDSET) || !rowIdSetNext(in1->u.rowIdSet, &value)) {
          in1->setNull();
          pc = in->p2 - 1;
        } else {
          regs[in->p3].setInt64(value);
        }
        goto check_interrupt;
      }

      case op::RowSetTest: {
        in1 = &regs[in->p1];
        const int batch = in->p4.i;
        if (!(in1->flags & VAL_ROWIDSET) && makeRowIdSet(in1) != KORVEX_OK) [[unlikely]] {
          goto no_memory;
        }
        const int64_t value = regs[in->p3].intValue();
        // Batch 0 skips the test and only inserts; a positive batch tests and then inserts; a
        // negative one only tests. A value that is found jumps to P2 without being inserted again.
        if (batch != 0 && rowIdSetTest(in1->u.rowIdSet, batch, value)) {
          pc = in->p2 - 1;
          break;
        }
        if (batch >= 0) rowIdSetInsert(in1->u.rowIdSet, value);
        break;
      }

      // ---------------------------------------------------------------
      // Cursors (execute_cursor.cpp)
      case op::OpenRead:
      case op::OpenWrite:
      case op::ReopenIdx:
        rc = execOpenTree(p, in);
        if (rc) goto op_failed;
        break;

      case op::OpenEphemeral:
      case op::OpenAutoindex:
        rc = execOpenEphemeral(p, in);
        if (rc) goto op_failed;
        break;

      case op::OpenPseudo:
        rc = execOpenPseudo(p, in);
        if (rc) goto op_failed;
        break;

      case op::Close:
        execClose(p, in);
        break;

      case op::NullRow:
        rc = execNullRow(p, in);
        if (rc) goto op_failed;
        break;

      case op::Rewind:
      case op::Sort:
      case op::SorterSort: {
        // Starts false so that a helper need set it only when the jump is to be taken. The cursor,
        // sorter and virtual-table cases below follow the same pattern, and a nonzero result goes
        // to op_failed before the jump flag is looked at.
        bool jump = false;
        rc = execRewind(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::Last: {
        bool jump = false;
        rc = execLast(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::Next:
      case op::Prev:
      case op::NextIfOpen:
      case op::PrevIfOpen:
      case op::SorterNext: {
        bool jump = false;
        rc = execNext(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        // Loops over a cursor come round through this instruction, so this is what lets an
        // interrupt or the progress hook stop a long scan. VNext does the same for virtual tables.
        goto check_interrupt;
      }

      case op::Sequence:
      case op::SequenceTest: {
        bool jump = false;
        rc = execSequence(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::SeekLT:
      case op::SeekLE:
      case op::SeekGE:
      case op::SeekGT: {
        bool jump = false;
        rc = execSeek(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::Seek:
        rc = execDeferredSeek(p, in);
        if (rc) goto op_failed;
        break;

      case op::NotExists: {
        bool jump = false;
        rc = execNotExists(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::Found:
      case op::NotFound:
      case op::NoConflict: {
        bool jump = false;
        rc = execFound(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::IdxLE:
      case op::IdxGT:
      case op::IdxLT:
      case op::IdxGE: {
        bool jump = false;
        rc = execIdxCompare(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      // ---------------------------------------------------------------
      // Rows and records (execute_record.cpp)
      case op::Column:
        rc = execColumn(p, in);
        if (rc) goto op_failed;
        break;

      case op::MakeRecord:
        rc = execMakeRecord(p, in);
        if (rc) goto op_failed;
        break;

      case op::Count:
        rc = execCount(p, in);
        if (rc) goto op_failed;
        break;

      case op::Rowid:
        rc = execRowid(p, in);
        if (rc) goto op_failed;
        break;

      case op::IdxRowid:
        rc = execIdxRowid(p, in);
        if (rc) goto op_failed;
        break;

      case op::RowKey:
      case op::RowData:
        rc = execRowBytes(p, in);
        if (rc) goto op_failed;
        break;

      case op::NewRowid:
        rc = execNewRowid(p, in);
        if (rc) goto op_failed;
        break;

      case op::Insert:
      case op::InsertInt:
        // The body gets the address of the local copy because done overwrites the connection's
        // value with it. Delete and VUpdate are handed it for the same reason.
        rc = execInsert(p, in, &lastRowid);
        if (rc) goto op_failed;
        break;

      case op::Delete:
        rc = execDelete(p, in, &lastRowid);
        if (rc) goto op_failed;
        break;

      case op::IdxInsert:
      case op::SorterInsert:
        rc = execIdxInsert(p, in);
        if (rc) goto op_failed;
        break;

      case op::IdxDelete:
        rc = execIdxDelete(p, in);
        if (rc) goto op_failed;
        break;

      // ---------------------------------------------------------------
      // The sorter (execute_sorter.cpp)
      case op::SorterOpen:
        rc = execSorterOpen(p, in);
        if (rc) goto op_failed;
        break;

      case op::SorterData:
        rc = execSorterData(p, in);
        if (rc) goto op_failed;
        break;

      case op::SorterCompare: {
        bool jump = false;
        rc = execSorterCompare(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::ResetSorter:
        rc = execResetSorter(p, in);
        if (rc) goto op_failed;
        break;

      // ---------------------------------------------------------------
      // Transactions (execute_transaction.cpp)
      case op::Transaction:
        // The transaction and savepoint bodies can end the run without an error abort: they return
        // kExitReturn and leave the caller's result in runResult. Nothing on that path stores pc,
        // so the body itself must save any point to resume from.
        rc = execTransaction(p, in, pc, &runResult);
        if (rc) goto op_failed;
        break;

      case op::AutoCommit:
        rc = execAutoCommit(p, in, pc, &runResult);
        if (rc) goto op_failed;
        break;

      case op::Savepoint:
        rc = execSavepoint(p, in, pc, &runResult);
        if (rc) goto op_failed;
        break;

      case op::ReadCookie:
        rc = execReadCookie(p, in);
        if (rc) goto op_failed;
        break;

      case op::SetCookie:
        rc = execSetCookie(p, in);
        if (rc) goto op_failed;
        break;

      case op::TableLock:
        rc = execTableLock(p, in);
        if (rc) goto op_failed;
        break;

      case op::Checkpoint:
        rc = execCheckpoint(p, in);
        if (rc) goto op_failed;
        break;

      case op::JournalMode:
        rc = execJournalMode(p, in);
        if (rc) goto op_failed;
        break;

      case op::Vacuum:
        rc = execVacuum(p, in);
        if (rc) goto op_failed;
        break;

      case op::IncrVacuum: {
        bool jump = false;
        rc = execIncrVacuum(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::Pagecount:
      case op::MaxPgcnt:
        rc = execPageCount(p, in);
        if (rc) goto op_failed;
        break;

      // ---------------------------------------------------------------
      // The schema (execute_schema.cpp)
      case op::CreateTable:
      case op::CreateIndex:
        rc = execCreateTree(p, in);
        if (rc) goto op_failed;
        break;

      case op::Destroy:
        rc = execDestroy(p, in);
        if (rc) goto op_failed;
        break;

      case op::Clear:
        rc = execClear(p, in);
        if (rc) goto op_failed;
        break;

      case op::ParseSchema:
        rc = execParseSchema(p, in);
        if (rc) goto op_failed;
        break;

      case op::LoadAnalysis:
        rc = execLoadAnalysis(p, in);
        if (rc) goto op_failed;
        break;

      case op::DropTable:
      case op::DropIndex:
      case op::DropTrigger:
        rc = execDropObject(p, in);
        if (rc) goto op_failed;
        break;

      case op::IntegrityCk:
        rc = execIntegrityCheck(p, in);
        if (rc) goto op_failed;
        break;

      // ---------------------------------------------------------------
      // Virtual tables (execute_vtab.cpp)
      case op::VBegin:
        rc = execVBegin(p, in);
        if (rc) goto op_failed;
        break;

      case op::VCreate:
        rc = execVCreate(p, in);
        if (rc) goto op_failed;
        break;

      case op::VDestroy:
        rc = execVDestroy(p, in);
        if (rc) goto op_failed;
        break;

      case op::VOpen:
        rc = execVOpen(p, in);
        if (rc) goto op_failed;
        break;

      case op::VFilter: {
        bool jump = false;
        rc = execVFilter(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        break;
      }

      case op::VColumn:
        rc = execVColumn(p, in);
        if (rc) goto op_failed;
        break;

      case op::VNext: {
        bool jump = false;
        rc = execVNext(p, in, &jump);
        if (rc) goto op_failed;
        if (jump) pc = in->p2 - 1;
        goto check_interrupt;
      }

      case op::VRename:
        rc = execVRename(p, in);
        if (rc) goto op_failed;
        break;

      case op::VUpdate:
        rc = execVUpdate(p, in, &lastRowid);
        if (rc) goto op_failed;
        break;

      default:
        // Opcode 0, or a number outside the instruction set.
        setProgramError(p, "instruction %s is not available", opcodeName(in->opcode));
        // The message naming the opcode is already set at this point, and abort_due_to_error keeps
        // it instead of putting in the fixed text for the code.
        rc = KORVEX_INTERNAL;
        goto abort_due_to_error;
    }
    // Keeps ordinary instructions away from the checks below, which are reached only by goto. As
    // this is a for loop, continue still advances pc.
    continue;

  check_interrupt:
    // Relaxed ordering is enough because the flag guards no other data; a request seen a little
    // late is picked up at the next check.
    if (c->interruptRequested.load(std::memory_order_relaxed)) [[unlikely]] goto interrupted;
    if (progressInterval && c->progressHook && steps >= progressLimit) {
      // Moves the limit to the next multiple of the interval: at 2350 steps with an interval of
      // 1000 it becomes 2350 + 1000 - 350 = 3000. Intervals that passed without a check are not
      // made up by extra calls.
      progressLimit = steps + progressInterval - (steps % progressInterval);
      if (c->progressHook(c->progressArg)) {
        rc = KORVEX_INTERRUPT;
        goto error_halt;
      }
    }
  }

// Sorts out the private exit codes of the instruction bodies, which must never reach p->rc or the
// caller. Any other nonzero value is an ordinary result code.
op_failed:
  if (rc == kExitReturn) {
    rc = runResult;
    goto done;
  }
  if (rc == kExitNoMemory) goto no_memory;
  if (rc == kExitTooBig) goto too_big;
  goto abort_due_to_error;

no_memory:
  // Some paths arrive with only a result code or a failed row set, so the flag is set here for the
  // rest of the connection to see.
  c->mallocFailed = true;
  setProgramError(p, "out of memory");
  rc = KORVEX_NOMEM;
  goto error_halt;

too_big:
  setProgramError(p, "string or blob too big");
  rc = KORVEX_TOOBIG;
  goto error_halt;

interrupted:
  rc = KORVEX_INTERRUPT;
  setProgramError(p, "%s", resultCodeText(rc));
  goto error_halt;

abort_due_to_error:
  // Once memory has run out, whatever code the instruction returned may be just a consequence of
  // that, so the cause is reported instead.
  if (c->mallocFailed) rc = KORVEX_NOMEM;
  // An instruction's own message (a function's error text, a constraint)
  // is kept; only a bare code gets the code's fixed message.
  if (rc != KORVEX_IOERR_NOMEM && !p->errorMessage) setProgramError(p, "%s", resultCodeText(rc));
  goto error_halt;

error_halt:
  // Stored before haltProgram, which is given only the program and so can learn of the failure
  // only from its fields.
  p->rc = rc;
  logMessage(rc, "statement aborts at %d: [%s] %s", pc, traceText(p->sqlText),
             traceText(p->errorMessage));
  haltProgram(p);
  // This code bypasses the no_memory exit, so the flag is raised here, and only after haltProgram
  // has run.
  if (rc == KORVEX_IOERR_NOMEM) c->mallocFailed = true;
  rc = KORVEX_ERROR;
  if (p->resetSchemaOnFault > 0) {
    // The field holds a database index plus one, leaving 0 to mean that no reset is wanted: a
    // value of 3 resets database 2. It is cleared afterwards so that one fault causes one reset.
    resetDatabaseSchema(c, p->resetSchemaOnFault - 1);
    p->resetSchemaOnFault = 0;
  }

// Rows, halts and errors all end here. The connection's rowid and the step counter are written
// while the program's locks are still held, so leaveProgramLocks has to stay last.
done:
  c->lastInsertRowid = lastRowid;
  // The total carries over from call to call, and the next run derives its first progress limit
  // from it.
  p->statusCounters[STMT_STATUS_VM_STEP] += int64_t(steps);
  leaveProgramLocks(p);
  return rc;
}

}  // namespace korvex
