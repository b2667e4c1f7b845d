// Ordering of values: NULL < numbers < text < blob.
#include <cstring>

#include "base/result_codes.h"
#include "core/collation_registry.h"
#include "vm/value.h"
#include "vm/value_bytes.h"

namespace korvex {

namespace {

// Orders two cells by testing their type bits in rank order, so each test can rely on the earlier
// ones having dealt with the lower types. Text under a collation goes to the collation's callback,
// directly when both sides already use its encoding, otherwise through temporary conversions that
// leave the inputs untouched. Whatever remains is ordered by its stored bytes and any zero tail.
int compareCollated(const Value* a, const Value* b, const CollationDef* collation, int* rc) {
  if (collation->encoding == a->enc && a->enc == b->enc) {
    return collation->compare(collation->userArg, a->n, a->z, b->n, b->z);
  }
  // Converted copies: the originals keep their encoding.
  Value left, right;
  left.init(a->connection);
  right.init(b->connection);
  left.borrowCopy(*a, VAL_BORROWED);
  right.borrowCopy(*b, VAL_BORROWED);
  const char* leftText = left.textValue(collation->encoding);
  const char* rightText = right.textValue(collation->encoding);
  if ((!leftText || !rightText) && rc) *rc = KORVEX_NOMEM;
  const int result = collation->compare(collation->userArg, leftText ? left.n : 0, leftText,
                                        rightText ? right.n : 0, rightText);
  left.releaseFull();
  right.releaseFull();
  return result;
}

}  // namespace

int compareValues(const Value* a, const Value* b, const CollationDef* collation, int* rc) {
  const uint16_t f1 = a->flags;
  const uint16_t f2 = b->flags;
  const uint16_t combined = f1 | f2;

  // Two NULLs give 1 - 1 = 0; a NULL in a alone gives 0 - 1 = -1, which sorts it first.
  if (combined & VAL_NULL) return int(f2 & VAL_NULL) - int(f1 & VAL_NULL);

  if (combined & (VAL_INT | VAL_REAL)) {
    if (f1 & f2 & VAL_INT) return a->u.i < b->u.i ? -1 : (a->u.i > b->u.i ? 1 : 0);
    if (!(f1 & (VAL_INT | VAL_REAL))) return 1;
    if (!(f2 & (VAL_INT | VAL_REAL))) return -1;
    const double r1 = (f1 & VAL_REAL) ? a->u.r : double(a->u.i);
    const double r2 = (f2 & VAL_REAL) ? b->u.r : double(b->u.i);
    return r1 < r2 ? -1 : (r1 > r2 ? 1 : 0);
  }

  if (combined & VAL_TEXT) {
    if (!(f1 & VAL_TEXT)) return 1;
    if (!(f2 & VAL_TEXT)) return -1;
    // Both sides are text here. Without a collation they fall through to the byte comparison,
    // which does not look at enc.
    if (collation) return compareCollated(a, b, collation, rc);
  }

  return compareByteStrings(reinterpret_cast<const uint8_t*>(a->z), a->n,
                            (f1 & VAL_ZEROTAIL) ? a->u.zeroCount : 0,
                            reinterpret_cast<const uint8_t*>(b->z), b->n,
                            (f2 & VAL_ZEROTAIL) ? b->u.zeroCount : 0);
}

}  // namespace korvex
