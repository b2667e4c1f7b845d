// The comparison family: the shared path of Eq, Ne, Lt, Le, Gt, Ge (the
// loop keeps the two-integer jump) and Compare.
#include <initializer_list>

#include "base/result_codes.h"
#include "core/function_registry.h"
#include "vm/execute_ops.h"
#include "vm/key.h"

namespace korvex {

namespace {

// Whether a comparison result (-1, 0, 1, indexed + 1) satisfies each of
// Ne, Eq, Gt, Le, Lt, Ge (consecutive opcodes).
constexpr bool kComparisonHolds[6][3] = {
    {true, false, true},   // Ne
    {false, true, false},  // Eq
    {false, false, true},  // Gt
    {true, true, false},   // Le
    {true, false, false},  // Lt
    {false, true, true},   // Ge
};

// The comparison with affinity (p5) and collation: sets *result
// (compareValues of left and right) and restores both operands' type bits.
// Neither operand is NULL.
int compareWithAffinity(const Instruction* in, Value* right, Value* left, uint8_t encoding,
                        int* result) {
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

}  // namespace

int compareRegisters(const Instruction* in, Value* right, Value* left, Value* regs,
                     uint8_t encoding, bool* jump) {
  const uint16_t fr = right->flags;
  const uint16_t fl = left->flags;
  *jump = false;
  int sign;  // of left - right
  if ((fr & fl & VAL_INT) && char(in->p5 & CMP_AFFINITY_MASK) != AFFINITY_TEXT) {
    sign = (left->u.i > right->u.i) - (left->u.i < right->u.i);
  } else if ((fr | fl) & VAL_NULL) {
    if (in->p5 & CMP_NULL_EQ) {
      sign = ((fr & fl & VAL_NULL) && !(fl & VAL_NULL_MARKED)) ? 0 : 1;
    } else {
      if (in->p5 & CMP_STORE_P2) {
        regs[in->p2].setNull();
      } else if (in->p5 & CMP_JUMP_IF_NULL) {
        *jump = true;
      }
      return KORVEX_OK;
    }
  } else {
    int res;
    int rc = compareWithAffinity(in, right, left, encoding, &res);
    if (rc != KORVEX_OK) return rc;
    sign = (res > 0) - (res < 0);
  }
  const bool holds = kComparisonHolds[in->opcode - op::Ne][sign + 1];
  if (in->p5 & CMP_STORE_P2) {
    regs[in->p2].setInt64(holds ? 1 : 0);
  } else {
    *jump = holds;
  }
  return KORVEX_OK;
}

int compareVectors(Program* p, const Instruction* in, const int32_t* permutation, int* result) {
  const KeyDescription* kd = in->p4.key;
  Value* a = &p->registers[in->p1];
  Value* b = &p->registers[in->p2];
  *result = 0;
  for (int i = 0; i < in->p3; i++) {
    const int j = permutation ? permutation[i] : i;
    const CollationDef* collation = i < kd->keyColumns + kd->extraColumns ? kd->collations[i] : nullptr;
    int rc = KORVEX_OK;
    int r = compareValues(&a[j], &b[j], collation, &rc);
    if (rc != KORVEX_OK) return kExitNoMemory;
    if (r) {
      if (i < kd->keyColumns + kd->extraColumns && kd->sortOrder[i]) r = -r;
      *result = r;
      break;
    }
  }
  return KORVEX_OK;
}

}  // namespace korvex
