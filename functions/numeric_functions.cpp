// Comparison, numeric and random SQL functions.
#include <cmath>
#include <cstdint>

#include "core/db_alloc.h"
#include "functions/builtin_functions.h"
#include "functions/function_support.h"
#include "functions/scalar_helpers.h"
#include "storage/vfs.h"

namespace korvex {

// Non-null user data selects max, otherwise min. One scan keeps the index of the best argument so
// far, and the first NULL found ends the call without a result.
void minMaxFunction(FunctionContext* ctx, int argc, Value** argv) {
  bool isMax = userData(ctx) != nullptr;
  CollationDef* collation = callCollation(ctx);
  int best = 0;
  if (argv[0]->isNull()) return;
  for (int i = 1; i < argc; ++i) {
    if (argv[i]->isNull()) return;
    int cmp = compareValues(argv[i], argv[best], collation);
    // Among equal values min keeps the last, max the first.
    if (isMax ? cmp > 0 : cmp <= 0) best = i;
  }
  resultValue(ctx, argv[best]);
}

void nullifFunction(FunctionContext* ctx, int, Value** argv) {
  // Equal arguments set no result, which is how the NULL comes about.
  if (compareValues(argv[0], argv[1], callCollation(ctx)) != 0) resultValue(ctx, argv[0]);
}

void absFunction(FunctionContext* ctx, int, Value** argv) {
  switch (argv[0]->datatypeOf()) {
    case DATATYPE_INTEGER: {
      int64_t i = argv[0]->intValue();
      if (i < 0) {
        if (i == INT64_MIN) {
          resultError(ctx, "integer overflow", -1);
          return;
        }
        i = -i;
      }
      resultInt64(ctx, i);
      return;
    }
    case DATATYPE_NULL:
      return;
    default: {
      // fabs, not a sign test: abs(-0.0) is 0.0.
      resultReal(ctx, std::fabs(argv[0]->realValue()));
      return;
    }
  }
}

void roundFunction(FunctionContext* ctx, int argc, Value** argv) {
  int64_t digits = 0;
  if (argc == 2) {
    if (argv[1]->isNull()) return;
    digits = argv[1]->intValue();
    // Clamping before the cast to int keeps digits in the 0..30 that roundReal expects: 99 becomes
    // 30 and -2 becomes 0.
    if (digits > 30) digits = 30;
    if (digits < 0) digits = 0;
  }
  if (argv[0]->isNull()) return;
  double r;
  if (!roundReal(argv[0]->realValue(), int(digits), &r)) {
    resultErrorNoMem(ctx);
    return;
  }
  resultReal(ctx, r);
}

// A negative draw keeps its low 63 bits and is then negated: -1 becomes -INT64_MAX, and INT64_MIN
// becomes 0.
void randomFunction(FunctionContext* ctx, int, Value**) {
  int64_t r;
  randomBytes(int(sizeof r), &r);
  // Never the smallest integer, whose negation does not exist.
  if (r < 0) r = -(r & INT64_MAX);
  resultInt64(ctx, r);
}

void randomblobFunction(FunctionContext* ctx, int, Value** argv) {
  if (argv[0]->isNull()) return;
  int64_t n = argv[0]->intValue();
  if (n < 1) n = 1;
  char* out = resultBuffer(ctx, n);
  if (!out) return;
  // The cast cannot truncate, since resultBuffer has refused any n above the int length limit.
  randomBytes(int(n), out);
  resultBlob(ctx, out, n, VALUE_DYNAMIC);
}

}  // namespace korvex
