// The routine table handed to extension entry points.
#include "functions/extension_routines.h"

#include <cstdarg>

#include "base/allocator.h"
#include "base/format.h"
#include "base/global_log.h"
#include "base/version.h"
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "functions/function_support.h"

namespace korvex {
namespace {

const char* libraryVersion() { return KORVEX_VERSION; }

// The caller owns the returned text and releases it with memFree, as logVariadic does with its
// own; null means it could not be built.
char* formatNewVariadic(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = formatNewV(format, ap);
  va_end(ap);
  return z;
}

void logVariadic(int code, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Formatted first and then logged through "%s", so a percent sign in the finished text is not
  // read as a conversion.
  char* z = formatNewV(format, ap);
  va_end(ap);
  // The log formats into a fixed buffer; a message that could not be
  // built is dropped like any cut text.
  if (z) logMessage(code, "%s", z);
  memFree(z);
}

int valueType(Value* v) { return v->datatypeOf(); }
int64_t valueInt64(Value* v) { return v->intValue(); }
double valueDouble(Value* v) { return v->realValue(); }
const char* valueText(Value* v) { return v->textValue(ENC_UTF8); }
const void* valueBlob(Value* v) {
  if (v->isNull()) return nullptr;
  if (v->flags & VAL_BLOB) {
    // The zero tail is expanded before n and z are read, so both describe the whole blob; a failed
    // expansion gives null, as an empty blob does.
    if ((v->flags & VAL_ZEROTAIL) && v->expandZeros() != 0) return nullptr;
    return v->n > 0 ? v->z : nullptr;
  }
  return v->textValue(ENC_UTF8);
}
int valueBytes(Value* v) { return argumentBytes(v); }

// Extensions mark a copy with -1 (as the statement interface does).
ValueDestructor ownershipOf(void (*release)(void*)) {
  // Only the address -1 is translated; every other pointer, null included, passes through
  // unchanged.
  return release == reinterpret_cast<void (*)(void*)>(intptr_t(-1)) ? VALUE_TRANSIENT : release;
}
void extensionResultText(FunctionContext* ctx, const char* text, int64_t n,
                         void (*release)(void*)) {
  resultText(ctx, text, n, ownershipOf(release));
}
void extensionResultBlob(FunctionContext* ctx, const void* data, int64_t n,
                         void (*release)(void*)) {
  resultBlob(ctx, data, n, ownershipOf(release));
}

int64_t lastInsertRowid(Connection* c) { return c->lastInsertRowid; }
int64_t changes(Connection* c) { return c->changes; }
int64_t totalChanges(Connection* c) { return c->totalChanges; }

int prepare(Connection* c, const char* sql, int length, Statement** out, const char** tail) {
  return prepareStatement(c, sql, length, true, out, tail);
}

// Entries are matched to the struct's fields by position alone. Swapping two with the same
// signature, such as changes and totalChanges, still compiles but makes extensions call the wrong
// one.
const ExtensionRoutines kRoutines = {
    kExtensionRoutinesVersion,
    int(sizeof(ExtensionRoutines)),
    libraryVersion,
    sourceId,
    memAlloc,
    memRealloc,
    memFree,
    formatNewVariadic,
    logVariadic,
    createFunction,
    createCollation,
    valueType,
    valueInt64,
    valueDouble,
    valueText,
    valueBlob,
    valueBytes,
    resultNull,
    resultInt64,
    resultReal,
    extensionResultText,
    extensionResultBlob,
    resultZeroBlob,
    resultValue,
    resultError,
    resultErrorCode,
    resultErrorNoMem,
    resultErrorTooBig,
    userData,
    contextConnection,
    aggregateContext,
    getAuxData,
    setAuxData,
    errorCode,
    errorMessage,
    lastInsertRowid,
    changes,
    totalChanges,
    executeSql,
    prepare,
    stepStatement,
    resetStatement,
    finalizeStatement,
    bindNull,
    bindInt64,
    bindDouble,
    bindText,
    bindBlob,
    columnCount,
    columnType,
    columnInt64,
    columnDouble,
    columnText,
    columnBlob,
    columnBytes,
};

}  // namespace

const void* extensionRoutines() { return &kRoutines; }

}  // namespace korvex
