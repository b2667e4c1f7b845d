// Functions that exist only so that a virtual table can overload them
// (MATCH, and the full-text auxiliary functions). Called anywhere else they
// fail with a clear message.
#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "vm/function_context.h"

namespace korvex {
namespace {

void unusableHere(FunctionContext* context, int, Value**) {
  char* message = formatNew("unable to use function %s in the requested context",
                            context->function->name);
  if (!message) {
    resultErrorNoMem(context);
    return;
  }
  resultError(context, message, -1);
  memFree(message);
}

}  // namespace

int declareOverloadableFunction(Connection* c, const char* name, int argCount) {
  mutexEnter(c->mutex);
  int rc = KORVEX_OK;
  int length = int(std::strlen(name));
  if (!findFunction(c, name, length, argCount, ENC_UTF8, false)) {
    rc = createFunction(c, name, argCount, ENC_UTF8, nullptr, unusableHere, nullptr, nullptr,
                        nullptr);
  }
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace korvex
