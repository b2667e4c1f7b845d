// The accumulator of one index scan of ANALYZE and its three internal
// functions, reached only through the P4 operand of their Function
// instructions: "stat_init" makes it, "stat_push" counts one entry,
// "stat_get" gives the statistics text "N a1 ... ak".
//
// The accumulator is one zero-filled block: the record, then the distinct
// counts and the run lengths, each with room for c rounded up to an even
// number. It travels between instructions as a blob whose bytes are the
// block; the register owns it (freed with the engine allocator) and the
// functions change it in place through that blob.
#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "core/connection.h"
#include "sql/analyze_internal.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex {

namespace {

struct StatAccumulator {
  uint64_t rowCount;
  int columnCount;     // c: the columns compared, the row id included
  int keyColumnCount;  // k: the key columns reported
  int slots;           // c rounded up to an even number
  // Behind the record (found from it, so a copied blob stays whole):
  // distinct counts, c counters: times column i or an earlier one changed;
  // run lengths, c counters: consecutive entries agreeing on columns 0..i.
  uint32_t* distinct() { return reinterpret_cast<uint32_t*>(this + 1); }
  uint32_t* runLength() { return distinct() + slots; }
};

StatAccumulator* accumulatorOf(Value* v) {
  if (!(v->flags & VAL_BLOB) || v->n < int(sizeof(StatAccumulator))) return nullptr;
  return reinterpret_cast<StatAccumulator*>(v->z);
}

void statInit(FunctionContext* ctx, int, Value** argv) {
  const int c = int(argv[0]->intValue());
  const int k = int(argv[1]->intValue());
  if (c < 1 || k < 1 || k > c) {
    resultError(ctx, "stat_init: bad column counts", -1);
    return;
  }
  const int slots = (c + 1) & ~1;
  const int64_t bytes = int64_t(sizeof(StatAccumulator)) + 2 * int64_t(slots) * int64_t(sizeof(uint32_t));
  auto* acc = static_cast<StatAccumulator*>(memAllocZero(bytes));
  if (!acc) {
    resultErrorNoMem(ctx);
    return;
  }
  acc->columnCount = c;
  acc->keyColumnCount = k;
  acc->slots = slots;
  resultBlob(ctx, acc, bytes, VALUE_DYNAMIC);
}

// argv[1]: the first column that differs from the previous entry (c when
// none does).
void statPush(FunctionContext* ctx, int, Value** argv) {
  StatAccumulator* acc = accumulatorOf(argv[0]);
  if (!acc) return;
  int changed = int(argv[1]->intValue());
  if (changed < 0) changed = 0;
  if (changed > acc->columnCount) changed = acc->columnCount;
  uint32_t* distinct = acc->distinct();
  uint32_t* runLength = acc->runLength();
  if (acc->rowCount == 0) {
    for (int i = 0; i < acc->columnCount; i++) runLength[i] = 1;
  } else {
    for (int i = 0; i < changed; i++) runLength[i]++;
    for (int i = changed; i < acc->columnCount; i++) {
      distinct[i]++;
      runLength[i] = 1;
    }
  }
  acc->rowCount++;
}

void statGet(FunctionContext* ctx, int, Value** argv) {
  StatAccumulator* acc = accumulatorOf(argv[0]);
  if (!acc) return;
  const int size = (acc->keyColumnCount + 1) * 25;
  auto* text = static_cast<char*>(memAlloc(size));
  if (!text) {
    resultErrorNoMem(ctx);
    return;
  }
  const uint64_t n = acc->rowCount;
  int used = int(std::strlen(formatInto(size, text, "%llu", static_cast<unsigned long long>(n))));
  for (int i = 0; i < acc->keyColumnCount; i++) {
    // Entries per distinct value of the first i + 1 columns, rounded up.
    const uint64_t d = uint64_t(acc->distinct()[i]) + 1;
    formatInto(size - used, text + used, " %llu", static_cast<unsigned long long>((n + d - 1) / d));
    used += int(std::strlen(text + used));
  }
  resultText(ctx, text, used, VALUE_DYNAMIC);
}

}  // namespace

const FunctionDef kStatInitFunction = {2,       ENC_UTF8, nullptr,     nullptr, statInit,
                                       nullptr, nullptr,  "stat_init", nullptr, nullptr};
const FunctionDef kStatPushFunction = {2,       ENC_UTF8, nullptr,     nullptr, statPush,
                                       nullptr, nullptr,  "stat_push", nullptr, nullptr};
const FunctionDef kStatGetFunction = {1,       ENC_UTF8, nullptr,    nullptr, statGet,
                                      nullptr, nullptr,  "stat_get", nullptr, nullptr};

}  // namespace korvex
