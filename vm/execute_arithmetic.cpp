// The arithmetic family: the general paths of Add, Subtract, Multiply,
// Divide and Remainder (the loop keeps the integer fast paths), the shifts,
// concatenation, And / Or, and MustBeInt's conversion.
#include <cmath>
#include <cstring>

#include "base/result_codes.h"
#include "vm/execute_ops.h"

namespace korvex {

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
          out->setNull();
          return;
        }
        if (ia == -1 && ib == INT64_MIN) {
          integerOverflow = true;
        } else {
          r = ib / ia;
        }
        break;
      default:  // Remainder
        if (ia == 0) {
          out->setNull();
          return;
        }
        r = ia == -1 ? 0 : ib % ia;
        break;
    }
    if (!integerOverflow) {
      out->setInt64(r);
      return;
    }
  } else if ((a->flags | b->flags) & VAL_NULL) {
    out->setNull();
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
        out->setNull();
        return;
      }
      rb /= ra;
      break;
    default: {  // Remainder, on the integer parts
      int64_t ia = clampRealToInt64(ra);
      const int64_t ib = clampRealToInt64(rb);
      if (ia == 0) {
        out->setNull();
        return;
      }
      if (ia == -1) ia = 1;
      rb = double(ib % ia);
      break;
    }
  }
  if (std::isnan(rb)) {
    out->setNull();
    return;
  }
  if (out->flags & VAL_NEEDS_RELEASE) out->release();
  out->u.r = rb;
  out->flags = VAL_REAL;
  if (!((typeA | typeB) & VAL_REAL) && !integerOverflow) out->narrowRealToInteger();
}

void shift(uint8_t opcode, Value* a, Value* b, Value* out) {
  if ((a->flags | b->flags) & VAL_NULL) {
    out->setNull();
    return;
  }
  const int64_t v = b->intValue();
  int64_t n = a->intValue();
  bool left = opcode == op::ShiftLeft;
  if (n < 0) {
    left = !left;
    n = n < -63 ? 64 : -n;
  }
  int64_t result;
  if (n == 0) {
    result = v;
  } else if (n >= 64) {
    result = (v >= 0 || left) ? 0 : -1;
  } else {
    uint64_t bits = uint64_t(v);
    if (left) {
      bits <<= n;
    } else {
      bits >>= n;
      if (v < 0) bits |= ~uint64_t(0) << (64 - n);
    }
    result = int64_t(bits);
  }
  out->setInt64(result);
}

int concatenate(Value* a, Value* b, Value* out, uint8_t encoding) {
  if ((a->flags | b->flags) & VAL_NULL) {
    out->setNull();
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
    if (out->reserve(total + 2, true) != KORVEX_OK) return kExitNoMemory;
    // a may be the same register as b (x || x).
    std::memcpy(out->z + nb, a == out ? out->z : a->z, size_t(na));
  } else if (out == a) {
    if (out->reserve(total + 2, true) != KORVEX_OK) return kExitNoMemory;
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

void logicalAndOr(uint8_t opcode, Value* a, Value* b, Value* out) {
  // Three-valued logic: 0 false, 1 true, 2 NULL.
  static const uint8_t kAnd[9] = {0, 0, 0, 0, 1, 2, 0, 2, 2};
  static const uint8_t kOr[9] = {0, 1, 2, 1, 1, 1, 2, 1, 2};
  const int va = (a->flags & VAL_NULL) ? 2 : (a->intValue() != 0);
  const int vb = (b->flags & VAL_NULL) ? 2 : (b->intValue() != 0);
  const int v = opcode == op::And ? kAnd[3 * va + vb] : kOr[3 * va + vb];
  if (v == 2) {
    out->setNull();
  } else {
    out->setInt64(v);
  }
}

bool makeInteger(Value* r, uint8_t encoding) {
  if (!(r->flags & VAL_INT)) {
    if (r->flags & VAL_REAL) {
      r->narrowRealToInteger();
    } else if (r->flags & VAL_TEXT) {
      r->tryNumericFromText(true);
    }
    if (!(r->flags & VAL_INT)) return false;
  }
  r->setType(VAL_INT);
  return true;
}

}  // namespace korvex
