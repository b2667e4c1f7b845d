// Instruction bodies kept out of the dispatch loop: the general paths of
// arithmetic, shifts, concatenation and comparison, function and aggregate
// calls, and a few one-time rewrites.
#include "vm/execute_ops.h"

#include <cmath>
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "vm/function_context.h"
#include "vm/key.h"
#include "vm/program_internal.h"

namespace korvex {

namespace {

inline void storeInt(Value* v, int64_t x) {
  // The flags record that the value holds something to release, so this has to happen before they
  // are overwritten.
  if (v->flags & VAL_NEEDS_RELEASE) v->release();
  v->u.i = x;
  v->flags = VAL_INT;
}

inline void storeNull(Value* v) {
  if (v->flags & VAL_NEEDS_RELEASE) v->release();
  v->flags = VAL_NULL;
}

// Gathers the arguments of a function call into the scratch array, making
// borrowed ones writable (they may outlive the storage they borrow from).
bool gatherArguments(Program* p, const Instruction* in, Value*** args) {
  Value** argv = p->argScratch;
  Value* first = &p->registers[in->p2];
  for (int i = 0; i < in->p5; i++) {
    Value* arg = first + i;
    if ((arg->flags & VAL_BORROWED) && arg->ensureOwned() != KORVEX_OK) return false;
    argv[i] = arg;
  }
  *args = argv;
  return true;
}

// The error text a function left in its output.
void takeFunctionError(Program* p, Value* output) {
  const char* text = output->textValue(ENC_UTF8);
  // If the function left no text, the program's message stays as it was.
  if (text) setProgramError(p, "%s", text);
}

// A text result in the database encoding and within the length limit.
int checkResult(Value* v, uint8_t encoding) {
  if (v->flags & VAL_TEXT) {
    if (v->enc != encoding && v->reencode(encoding) != KORVEX_OK) return kExitNoMemory;
  }
  // The length is checked after the conversion, because that can change it: "abc" takes 3 bytes in
  // UTF-8 and 6 in UTF-16.
  if ((v->flags & (VAL_TEXT | VAL_BLOB)) && v->byteLength() > v->lengthLimit()) {
    return kExitTooBig;
  }
  return KORVEX_OK;
}

}  // namespace

// Computes b op a, so Subtract with a = 3 and b = 10 gives 7. Two integers are computed exactly;
// if that overflows, the code falls through to the real path and the result is a real. out may be
// the same register as an operand, since both are read before it is written.
void arithmetic(uint8_t opcode, Value* a, Value* b, Value* out) {
  const uint16_t typeA = a->arithmeticClass();
  const uint16_t typeB = b->arithmeticClass();
  bool integerOverflow = false;
  if (typeA & typeB & VAL_INT) {
    const int64_t ia = a->u.i;
    int64_t ib = b->u.i;
    int64_t r = 0;
    switch (opcode) {
      case op::Add:
        integerOverflow = __builtin_add_overflow(ib, ia, &r);
        break;
      case op::Subtract:
        integerOverflow = __builtin_sub_overflow(ib, ia, &r);
        break;
      case op::Multiply:
        integerOverflow = __builtin_mul_overflow(ib, ia, &r);
        break;
      case op::Divide:
        if (ia == 0) {
          storeNull(out);
          return;
        }
        // The quotient would be 2^63, one more than an int64_t can hold, and the division itself
        // would be undefined in C++. It is treated as an overflow and done in reals.
        if (ia == -1 && ib == INT64_MIN) {
          integerOverflow = true;
        } else {
          r = ib / ia;
        }
        break;
      default:  // Remainder
        if (ia == 0) {
          storeNull(out);
          return;
        }
        // Any number leaves 0 when divided by -1. Answering directly avoids INT64_MIN % -1, which
        // is undefined in C++.
        r = ia == -1 ? 0 : ib % ia;
        break;
    }
    if (!integerOverflow) {
      storeInt(out, r);
      return;
    }
  } else if ((a->flags | b->flags) & VAL_NULL) {
    storeNull(out);
    return;
  }

  const double ra = a->realValue();
  double rb = b->realValue();
  switch (opcode) {
    case op::Add:
      rb += ra;
      break;
    case op::Subtract:
      rb -= ra;
      break;
    case op::Multiply:
      rb *= ra;
      break;
    case op::Divide:
      if (ra == 0.0) {
        storeNull(out);
        return;
      }
      rb /= ra;
      break;
    default: {  // Remainder, on the integer parts
      int64_t ia = clampRealToInt64(ra);
      const int64_t ib = clampRealToInt64(rb);
      if (ia == 0) {
        storeNull(out);
        return;
      }
      // The remainder by 1 is 0 as well, so this changes no result but keeps INT64_MIN % -1 from
      // being evaluated.
      if (ia == -1) ia = 1;
      rb = double(ib % ia);
      break;
    }
  }
  // Infinity minus infinity, for example, is not a number, and such results become NULL.
  if (std::isnan(rb)) {
    storeNull(out);
    return;
  }
  if (out->flags & VAL_NEEDS_RELEASE) out->release();
  out->u.r = rb;
  out->flags = VAL_REAL;
  // Operands that were not real, such as numeric text, may give an integer again. After an integer
  // overflow the result has to stay real.
  if (!((typeA | typeB) & VAL_REAL) && !integerOverflow) out->narrowRealToInteger();
}

void shift(uint8_t opcode, Value* a, Value* b, Value* out) {
  if ((a->flags | b->flags) & VAL_NULL) {
    storeNull(out);
    return;
  }
  const int64_t v = b->intValue();
  int64_t n = a->intValue();
  bool left = opcode == op::ShiftLeft;
  if (n < 0) {
    left = !left;
    // A negative count shifts the other way: left by -2 is right by 2. Counts below -63 become 64
    // without being negated, because -INT64_MIN does not fit.
    n = n < -63 ? 64 : -n;
  }
  int64_t result;
  if (n == 0) {
    result = v;
  } else if (n >= 64) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so the result is given directly:
    // 0, or -1 when a negative number goes right and only sign bits remain.
    result = (v >= 0 || left) ? 0 : -1;
  } else {
    uint64_t bits = uint64_t(v);
    if (left) {
      bits <<= n;
    } else {
      bits >>= n;
      // The unsigned shift brings in zeros, so the top n bits are set again for a negative number:
      // -8 shifted right by 1 gives -4. The count 0 was handled above, since 64 - n would then be
      // 64.
      if (v < 0) bits |= ~uint64_t(0) << (64 - n);
    }
    result = int64_t(bits);
  }
  storeInt(out, result);
}

// Joins b and then a, so b = "ab" and a = "cd" give "abcd". Operands that are neither text nor
// blob are turned into text in place. The three cases below exist because out may be the register
// of one operand, whose bytes must survive the reserve.
int concatenate(Value* a, Value* b, Value* out, uint8_t encoding) {
  if ((a->flags | b->flags) & VAL_NULL) {
    storeNull(out);
    return KORVEX_OK;
  }
  if (a->expandZeros() != KORVEX_OK || b->expandZeros() != KORVEX_OK) return kExitNoMemory;
  if (!(a->flags & (VAL_TEXT | VAL_BLOB)) && a->numberToText(encoding, false) != KORVEX_OK) {
    return kExitNoMemory;
  }
  if (!(b->flags & (VAL_TEXT | VAL_BLOB)) && b->numberToText(encoding, false) != KORVEX_OK) {
    return kExitNoMemory;
  }
  const int64_t na = a->n;
  const int64_t nb = b->n;
  const int64_t total = na + nb;
  if (total > out->lengthLimit()) return kExitTooBig;
  if (out == b) {
    // Two bytes beyond the text are reserved for a terminator that is wide enough for UTF-16 too.
    if (out->reserve(total + 2, true) != KORVEX_OK) return kExitNoMemory;
    // a may be the same register as b (x || x).
    std::memcpy(out->z + nb, a == out ? out->z : a->z, size_t(na));
  } else if (out == a) {
    if (out->reserve(total + 2, true) != KORVEX_OK) return kExitNoMemory;
    // a's bytes are first moved up to make room for b in front. The two ranges can overlap, so
    // this has to be memmove; copying b first would overwrite a.
    std::memmove(out->z + nb, out->z, size_t(na));
    std::memcpy(out->z, b->z, size_t(nb));
  } else {
    if (out->flags & VAL_NEEDS_RELEASE) out->release();
    if (out->reserve(total + 2, false) != KORVEX_OK) return kExitNoMemory;
    if (nb) std::memcpy(out->z, b->z, size_t(nb));
    if (na) std::memcpy(out->z + nb, a->z, size_t(na));
  }
  out->z[total] = 0;
  out->z[total + 1] = 0;
  out->n = int32_t(total);
  out->flags = VAL_TEXT | VAL_TERMINATED;
  out->enc = encoding;
  return KORVEX_OK;
}

int compareWithAffinity(const Instruction* in, Value* right, Value* left, uint8_t encoding,
                        int* result) {
  // The types are noted before any conversion, because the operands are registers that later
  // instructions read again.
  const uint16_t typeRight = right->flags & VAL_TYPE_MASK;
  const uint16_t typeLeft = left->flags & VAL_TYPE_MASK;
  const char affinity = char(in->p5 & CMP_AFFINITY_MASK);
  int rc = KORVEX_OK;
  if (affinity >= AFFINITY_NUMERIC) {
    for (Value* v : {right, left}) {
      if ((v->flags & (VAL_INT | VAL_REAL | VAL_TEXT)) == VAL_TEXT) v->tryNumericFromText(false);
    }
  } else if (affinity == AFFINITY_TEXT) {
    for (Value* v : {right, left}) {
      if (!(v->flags & VAL_TEXT) && (v->flags & (VAL_INT | VAL_REAL)) &&
          v->numberToText(encoding, true) != KORVEX_OK) {
        // A failure is only noted here instead of returned, so that the types are still put back
        // at the end.
        rc = kExitNoMemory;
      }
    }
  }
  if (rc == KORVEX_OK && (right->expandZeros() != KORVEX_OK || left->expandZeros() != KORVEX_OK)) {
    rc = kExitNoMemory;
  }
  if (rc == KORVEX_OK) {
    const CollationDef* collation = in->p4Kind == P4Collation ? in->p4.collation : nullptr;
    int compareRc = KORVEX_OK;
    *result = compareValues(left, right, collation, &compareRc);
    if (compareRc != KORVEX_OK) rc = kExitNoMemory;
  }
  // The operands keep the types they had; converted buffers stay for reuse.
  right->flags = uint16_t((right->flags & ~VAL_TYPE_MASK) | typeRight);
  left->flags = uint16_t((left->flags & ~VAL_TYPE_MASK) | typeLeft);
  return rc;
}

// Compares P3 pairs of registers from P1 and P2 on, and the first difference decides. With no
// pairs, or all of them equal, the result is 0.
int compareVectors(Program* p, const Instruction* in, const int32_t* permutation, int* result) {
  const KeyDescription* kd = in->p4.key;
  Value* a = &p->registers[in->p1];
  Value* b = &p->registers[in->p2];
  *result = 0;
  for (int i = 0; i < in->p3; i++) {
    // The permutation chooses which registers are compared, while collation and sort order still
    // go by i, the place in the key. With permutation {1, 0}, the first round compares a[1] with
    // b[1] under the rules of column 0.
    const int j = permutation ? permutation[i] : i;
    const CollationDef* collation = i < kd->keyColumns + kd->extraColumns ? kd->collations[i] : nullptr;
    int rc = KORVEX_OK;
    int r = compareValues(&a[j], &b[j], collation, &rc);
    if (rc != KORVEX_OK) return kExitNoMemory;
    if (r) {
      // A descending column turns the sign round. Columns beyond the description count as
      // ascending and have no collation.
      if (i < kd->keyColumns + kd->extraColumns && kd->sortOrder[i]) r = -r;
      *result = r;
      break;
    }
  }
  return KORVEX_OK;
}

int callFunction(Program* p, int pc, int64_t* lastRowid) {
  Connection* c = p->connection;
  const Instruction* in = &p->ops[pc];
  Value** argv;
  if (!gatherArguments(p, in, &argv)) return kExitNoMemory;
  Value* out = &p->registers[in->p3];
  out->release();
  FunctionContext ctx;
  ctx.output = out;
  ctx.function = in->p4.function;
  ctx.accumulator = nullptr;
  ctx.program = p;
  ctx.instruction = pc;
  ctx.errorCode = 0;
  ctx.skipFlag = 0;
  ctx.errorOrAux = 0;
  // The row id goes into the connection for the call and is read back afterwards, so the function
  // sees the running value and the caller gets any change it made.
  c->lastInsertRowid = *lastRowid;
  ctx.function->scalar(&ctx, in->p5, argv);
  *lastRowid = c->lastInsertRowid;
  int rc = KORVEX_OK;
  if (ctx.errorOrAux) {
    if (ctx.errorCode) {
      takeFunctionError(p, out);
      rc = ctx.errorCode;
    }
    // errorOrAux can be set without an error, so this runs in both cases, and the return on error
    // has to wait until it is done.
    deleteAuxData(p, pc, uint32_t(in->p1));
    if (rc) return rc;
  }
  return checkResult(out, c->encoding);
}

int stepAggregate(Program* p, int pc) {
  Connection* c = p->connection;
  const Instruction* in = &p->ops[pc];
  Value** argv;
  if (!gatherArguments(p, in, &argv)) return kExitNoMemory;
  Value* accumulator = &p->registers[in->p3];
  // Counts the steps in the accumulator, before the function is called.
  accumulator->n++;
  // The step's output goes to a temporary value, which is read only for an error text and then
  // released; the running state lives in the accumulator.
  Value t;
  t.init(c);
  FunctionContext ctx;
  ctx.output = &t;
  ctx.function = in->p4.function;
  ctx.accumulator = accumulator;
  ctx.program = p;
  ctx.instruction = pc;
  ctx.errorCode = 0;
  ctx.skipFlag = 0;
  ctx.errorOrAux = 0;
  ctx.function->step(&ctx, in->p5, argv);
  int rc = KORVEX_OK;
  if (ctx.errorOrAux && ctx.errorCode) {
    takeFunctionError(p, &t);
    rc = ctx.errorCode;
  }
  if (ctx.skipFlag && pc > 0) {
    const Instruction& before = p->ops[pc - 1];
    // The function can ask for later rows to be skipped. The request is passed on through the
    // register that a CollSeq directly before this instruction names in P1; a P1 of 0 means there
    // is none.
    if (before.opcode == op::CollSeq && before.p1) p->registers[before.p1].setInt64(1);
  }
  t.releaseFull();
  return rc;
}

int finishAggregate(Program* p, int pc) {
  const Instruction* in = &p->ops[pc];
  Value* accumulator = &p->registers[in->p1];
  // The accumulator register is finalized in place, so afterwards it holds the result or, on
  // failure, the error text.
  int rc = accumulator->finalizeAggregate(in->p4.function);
  if (rc) {
    takeFunctionError(p, accumulator);
    return rc;
  }
  return checkResult(accumulator, p->connection->encoding);
}

bool makeInteger(Value* r, uint8_t encoding) {
  if (!(r->flags & VAL_INT)) {
    if (r->flags & VAL_REAL) {
      r->narrowRealToInteger();
    } else if (r->flags & VAL_TEXT) {
      r->tryNumericFromText(true);
    }
    // Returns false if the conversion gave no integer. The register may have changed by then, for
    // example from text to a real.
    if (!(r->flags & VAL_INT)) return false;
  }
  r->setType(VAL_INT);
  return true;
}

void setHaltMessage(Program* p, const Instruction* in) {
  static const char* const kKinds[] = {"NOT NULL", "UNIQUE", "CHECK", "FOREIGN KEY"};
  // P5 counts from 1 while the table starts at 0, so a P5 of 2 picks "UNIQUE". Other values give
  // no kind, and the message is then P4's text alone.
  const char* kind = in->p5 >= HALT_NOTNULL && in->p5 <= HALT_FOREIGNKEY ? kKinds[in->p5 - 1] : nullptr;
  const char* text = in->p4.z && in->p4Kind != P4Int32 ? in->p4.z : nullptr;
  if (kind && text) {
    setProgramError(p, "%s constraint failed: %s", kind, text);
  } else if (kind) {
    setProgramError(p, "%s constraint failed", kind);
  } else if (text) {
    setProgramError(p, "%s", text);
  }
}

int rewriteString8(Program* p, Instruction* in, Value* out) {
  Connection* c = p->connection;
  const char* text = in->p4.z ? in->p4.z : "";
  int64_t length = int64_t(std::strlen(text));
  if (c->encoding != ENC_UTF8) {
    int rc = out->setText(text, -1, ENC_UTF8, VALUE_STATIC);
    if (rc == KORVEX_TOOBIG) return kExitTooBig;
    // out was set from the instruction's text without asking for a copy, so that text may be freed
    // only after this conversion has made a new buffer.
    if (out->reencode(c->encoding) != KORVEX_OK) return kExitNoMemory;
    if (out->n > c->limits[LIMIT_LENGTH]) return kExitTooBig;
    // The converted copy becomes the instruction's own text.
    freeP4(c, in->p4Kind, in->p4.p);
    in->p4.z = out->ownBuffer;
    in->p4Kind = P4Dynamic;
    in->p1 = out->n;
    out->ownBuffer = nullptr;
    out->ownBufferSize = 0;
    out->flags |= VAL_STATIC;
  } else {
    if (length > c->limits[LIMIT_LENGTH]) return kExitTooBig;
    in->p1 = int32_t(length);
  }
  // From now on the instruction is a plain String with its length in P1, so later runs neither
  // measure nor convert the text again. The error returns above leave the opcode as it was.
  in->opcode = op::String;
  return KORVEX_OK;
}

}  // namespace korvex
