// The date and time SQL functions over the engine of date_time.h.
#include "core/db_alloc.h"
#include "functions/builtin_functions.h"
#include "functions/date_time.h"
#include "functions/function_support.h"

namespace korvex {
namespace {

// Has the callback shape the date engine expects; arg must be the context that readArguments
// stores beside it.
int64_t contextNow(void* arg) { return statementTime(static_cast<FunctionContext*>(arg)); }

// Reads the arguments; false leaves the result NULL, or reports the
// local-time failure.
bool readArguments(FunctionContext* ctx, int argc, Value** argv, DateTime* p) {
  DateEnvironment env{contextNow, ctx, nullptr, false};
  if (readDateArguments(&env, argc, argv, p)) return true;
  // Other failures, such as unusable arguments, set no result, which leaves NULL.
  if (env.localTimeFailed) resultError(ctx, "local time unavailable", -1);
  return false;
}

}  // namespace

void juliandayFunction(FunctionContext* ctx, int argc, Value** argv) {
  DateTime d;
  if (readArguments(ctx, argc, argv, &d)) resultReal(ctx, julianDayOf(&d));
}

void dateFunction(FunctionContext* ctx, int argc, Value** argv) {
  DateTime d;
  if (!readArguments(ctx, argc, argv, &d)) return;
  char out[kDateBufferSize];
  formatDate(&d, out);
  // The text must be copied, because out is a stack buffer that ends with this call.
  resultText(ctx, out, -1, VALUE_TRANSIENT);
}

void timeFunction(FunctionContext* ctx, int argc, Value** argv) {
  DateTime d;
  if (!readArguments(ctx, argc, argv, &d)) return;
  char out[kDateBufferSize];
  formatTime(&d, out);
  resultText(ctx, out, -1, VALUE_TRANSIENT);
}

void datetimeFunction(FunctionContext* ctx, int argc, Value** argv) {
  DateTime d;
  if (!readArguments(ctx, argc, argv, &d)) return;
  char out[kDateBufferSize];
  formatDateTime(&d, out);
  resultText(ctx, out, -1, VALUE_TRANSIENT);
}

void strftimeFunction(FunctionContext* ctx, int argc, Value** argv) {
  if (argc == 0) return;
  const char* format = textArgument(ctx, argv[0]);
  if (!format) return;
  DateTime d;
  // The format is not a date argument, so the reader starts at the second one; with the format
  // alone it gets a count of zero.
  if (!readArguments(ctx, argc - 1, argv + 1, &d)) return;
  int64_t size = strftimeSize(format);
  // A negative size leaves the result NULL.
  if (size < 0) return;
  char stackBuffer[kDateBufferSize];
  char* out = stackBuffer;
  if (size >= kDateBufferSize) {
    // The limit is checked before allocating, so an oversized result costs no memory.
    if (size > callLengthLimit(ctx)) {
      resultErrorTooBig(ctx);
      return;
    }
    out = static_cast<char*>(dbAlloc(contextConnection(ctx), size));
    if (!out) {
      resultErrorNoMem(ctx);
      return;
    }
  }
  strftimeWrite(&d, format, out);
  // A heap buffer passes to the result, which frees it, so nothing is released here; the stack
  // buffer is copied.
  resultText(ctx, out, -1, out == stackBuffer ? VALUE_TRANSIENT : VALUE_DYNAMIC);
}

// The null argv is fine because the count is zero and timeFunction only passes it on.
void currentTimeFunction(FunctionContext* ctx, int, Value**) { timeFunction(ctx, 0, nullptr); }

void currentDateFunction(FunctionContext* ctx, int, Value**) { dateFunction(ctx, 0, nullptr); }

void currentTimestampFunction(FunctionContext* ctx, int, Value**) {
  datetimeFunction(ctx, 0, nullptr);
}

}  // namespace korvex
