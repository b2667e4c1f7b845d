/*
 * Reads SQL arguments as UTF-8 text or raw bytes and hands out length-checked result buffers; a
 * null return has already reported any failure, so the caller can simply return.
 */
#include "functions/function_support.h"

#include "core/db_alloc.h"

namespace korvex {

int callLengthLimit(FunctionContext* ctx) {
  Connection* c = contextConnection(ctx);
  return c ? c->limits[LIMIT_LENGTH] : kDefaultLengthLimit;
}

const char* textArgument(FunctionContext* ctx, Value* v) {
  if (v->isNull()) return nullptr;
  const char* z = v->textValue(ENC_UTF8);
  if (!z) resultErrorNoMem(ctx);
  return z;
}

const uint8_t* blobArgument(FunctionContext* ctx, Value* v) {
  if (v->isNull()) return nullptr;
  if (v->flags & VAL_BLOB) {
    // A zero tail must be written out first, because the caller reads the bytes directly through
    // z.
    if ((v->flags & VAL_ZEROTAIL) && v->expandZeros() != 0) {
      resultErrorNoMem(ctx);
      return nullptr;
    }
    return v->n > 0 ? reinterpret_cast<const uint8_t*>(v->z)
                    : reinterpret_cast<const uint8_t*>("");
  }
  return reinterpret_cast<const uint8_t*>(textArgument(ctx, v));
}

int argumentBytes(Value* v) {
  if (v->isNull()) return 0;
  if ((v->flags & VAL_BLOB) && !(v->flags & VAL_TEXT)) return int(v->byteLength());
  // Converting first makes n the UTF-8 length; a failed conversion counts as 0 and reports nothing
  // here.
  if (!v->textValue(ENC_UTF8)) return 0;
  return v->n;
}

char* resultBuffer(FunctionContext* ctx, int64_t length) {
  if (length > callLengthLimit(ctx)) {
    resultErrorTooBig(ctx);
    return nullptr;
  }
  char* z = static_cast<char*>(dbAlloc(contextConnection(ctx), length + 1));
  if (!z) resultErrorNoMem(ctx);
  return z;
}

}  // namespace korvex
