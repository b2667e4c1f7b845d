// Aggregate SQL functions. Each keeps its running state in the zero-filled
// accumulator the context hands out; a finaliser asking for it with size 0
// gets none when no row was stepped and produces the empty-input result.
#include <cstring>

#include "base/checked_math.h"
#include "base/text_builder.h"
#include "functions/builtin_functions.h"
#include "functions/function_support.h"

namespace korvex {
namespace {

struct SumAccumulator {
  double realSum;
  int64_t integerSum;
  int64_t count;       // non-NULL values seen
  uint8_t overflow;    // the integer sum left the 64-bit range
  uint8_t nonInteger;  // a value that is not an integer was added
};

struct ConcatAccumulator {
  TextBuilder builder;
  uint8_t started;  // a non-NULL value was added (the builder is set up)
};

// The accumulator for a step; null with out of memory reported.
void* stepAccumulator(FunctionContext* ctx, int size) {
  void* p = aggregateContext(ctx, size);
  if (!p) resultErrorNoMem(ctx);
  return p;
}

}  // namespace

void sumStep(FunctionContext* ctx, int, Value** argv) {
  int type = argv[0]->datatypeOf();
  if (type == DATATYPE_NULL) return;
  auto* p = static_cast<SumAccumulator*>(stepAccumulator(ctx, sizeof(SumAccumulator)));
  if (!p) return;
  p->count++;
  if (type == DATATYPE_INTEGER) {
    int64_t v = argv[0]->intValue();
    p->realSum += double(v);
    if (!p->nonInteger && !p->overflow && addInt64(&p->integerSum, v) != 0) p->overflow = 1;
  } else {
    p->realSum += argv[0]->realValue();
    p->nonInteger = 1;
  }
}

void sumFinal(FunctionContext* ctx) {
  auto* p = static_cast<SumAccumulator*>(aggregateContext(ctx, 0));
  if (!p || p->count == 0) return;
  // A non-integer value makes the sum real, whatever the integers did.
  if (p->nonInteger) {
    resultReal(ctx, p->realSum);
  } else if (p->overflow) {
    resultError(ctx, "integer overflow", -1);
  } else {
    resultInt64(ctx, p->integerSum);
  }
}

void totalFinal(FunctionContext* ctx) {
  auto* p = static_cast<SumAccumulator*>(aggregateContext(ctx, 0));
  resultReal(ctx, p ? p->realSum : 0.0);
}

void avgFinal(FunctionContext* ctx) {
  auto* p = static_cast<SumAccumulator*>(aggregateContext(ctx, 0));
  if (p && p->count > 0) resultReal(ctx, p->realSum / double(p->count));
}

void countStep(FunctionContext* ctx, int argc, Value** argv) {
  auto* p = static_cast<int64_t*>(stepAccumulator(ctx, sizeof(int64_t)));
  if (!p) return;
  if (argc == 0 || !argv[0]->isNull()) ++*p;
}

void countFinal(FunctionContext* ctx) {
  auto* p = static_cast<int64_t*>(aggregateContext(ctx, 0));
  resultInt64(ctx, p ? *p : 0);
}

void minMaxStep(FunctionContext* ctx, int, Value** argv) {
  Value* arg = argv[0];
  auto* best = static_cast<Value*>(stepAccumulator(ctx, sizeof(Value)));
  if (!best) return;
  // A zero-filled accumulator (flags 0) holds nothing yet.
  if (arg->isNull()) {
    if (best->flags) ctx->skipFlag = 1;
    return;
  }
  if (best->flags) {
    bool isMax = userData(ctx) != nullptr;
    int cmp = compareValues(best, arg, callCollation(ctx));
    if (isMax ? cmp >= 0 : cmp <= 0) {
      ctx->skipFlag = 1;
      return;
    }
  } else {
    best->init(contextConnection(ctx));
  }
  if (best->copyFrom(*arg) != 0) resultErrorNoMem(ctx);
}

void minMaxFinal(FunctionContext* ctx) {
  auto* best = static_cast<Value*>(aggregateContext(ctx, 0));
  if (!best) return;
  if (best->flags) {
    resultValue(ctx, best);
    best->releaseFull();
  }
}

void groupConcatStep(FunctionContext* ctx, int argc, Value** argv) {
  if (argv[0]->isNull()) return;
  auto* p = static_cast<ConcatAccumulator*>(stepAccumulator(ctx, sizeof(ConcatAccumulator)));
  if (!p) return;
  if (!p->started) {
    int64_t maximum = int64_t(callLengthLimit(ctx)) + 1;
    if (maximum > INT32_MAX) maximum = INT32_MAX;
    textBuilderInit(&p->builder, nullptr, nullptr, 0, int(maximum));
    p->started = 1;
  } else {
    // Before every value but the first: the separator (none for a NULL or
    // empty one), "," by default.
    const char* separator = ",";
    int n = 1;
    if (argc == 2) {
      separator = argv[1]->isNull() ? "" : textArgument(ctx, argv[1]);
      if (!separator) return;
      n = argumentBytes(argv[1]);
    }
    if (n > 0) textAppend(&p->builder, separator, n);
  }
  const char* z = textArgument(ctx, argv[0]);
  if (!z) return;
  textAppend(&p->builder, z, argumentBytes(argv[0]));
}

void groupConcatFinal(FunctionContext* ctx) {
  auto* p = static_cast<ConcatAccumulator*>(aggregateContext(ctx, 0));
  if (!p || !p->started) return;
  uint8_t error = p->builder.error;
  int length = p->builder.length;
  char* text = textFinish(&p->builder);
  if (error == kTextTooBig) {
    resultErrorTooBig(ctx);
  } else if (!text) {
    resultErrorNoMem(ctx);
  } else {
    resultText(ctx, text, length, VALUE_DYNAMIC);
  }
  p->started = 0;
}

}  // namespace korvex
