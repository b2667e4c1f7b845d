// SQL functions about the engine and the connection, and load_extension.
#include "base/allocator.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "base/version.h"
#include "functions/builtin_functions.h"
#include "functions/extension_loader.h"
#include "functions/function_support.h"
#include "functions/scalar_helpers.h"

namespace korvex {

void versionFunction(FunctionContext* ctx, int, Value**) {
  resultText(ctx, KORVEX_VERSION, -1, VALUE_STATIC);
}

void sourceIdFunction(FunctionContext* ctx, int, Value**) {
  resultText(ctx, sourceId(), -1, VALUE_STATIC);
}

void logFunction(FunctionContext* ctx, int, Value** argv) {
  // A NULL message is logged as an empty one, so a null pointer here can only mean that the
  // conversion ran out of memory.
  const char* message = argv[1]->isNull() ? "" : textArgument(ctx, argv[1]);
  if (!message) return;
  // The text is passed as data for "%s", so a percent sign inside it is not taken as a format
  // directive.
  logMessage(int(argv[0]->intValue()), "%s", message);
}

void compileOptionUsedFunction(FunctionContext* ctx, int, Value** argv) {
  const char* name = textArgument(ctx, argv[0]);
  if (!name) return;
  resultInt64(ctx, compileOptionUsed(name) ? 1 : 0);
}

void compileOptionGetFunction(FunctionContext* ctx, int, Value** argv) {
  if (argv[0]->isNull()) return;
  int64_t n = argv[0]->intValue();
  // Valid indexes are 0 to 5; any other sets no result, just as a NULL argument does.
  if (n >= 0 && n < kCompileOptionCount) resultText(ctx, kCompileOptions[n], -1, VALUE_STATIC);
}

void lastInsertRowidFunction(FunctionContext* ctx, int, Value**) {
  resultInt64(ctx, contextConnection(ctx)->lastInsertRowid);
}

void changesFunction(FunctionContext* ctx, int, Value**) {
  resultInt64(ctx, contextConnection(ctx)->changes);
}

void totalChangesFunction(FunctionContext* ctx, int, Value**) {
  resultInt64(ctx, contextConnection(ctx)->totalChanges);
}

void loadExtensionFunction(FunctionContext* ctx, int argc, Value** argv) {
  const char* file = textArgument(ctx, argv[0]);
  if (!file) return;
  const char* entry = nullptr;
  // A NULL second argument counts as absent and leaves entry null; a null after the conversion
  // means out of memory, already reported.
  if (argc == 2 && !argv[1]->isNull()) {
    entry = textArgument(ctx, argv[1]);
    if (!entry) return;
  }
  char* message = nullptr;
  int rc = loadExtension(contextConnection(ctx), file, entry, &message);
  if (rc == KORVEX_NOMEM) {
    resultErrorNoMem(ctx);
  } else if (rc != KORVEX_OK) {
    resultError(ctx, message, -1);
  }
  // The message is owned here and released on success and failure alike, but only after
  // resultError has read it.
  memFree(message);
}

}  // namespace korvex
