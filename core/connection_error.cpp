// Error recording and reporting of a connection, and handle validation.
#include <cstdarg>

#include "base/format.h"
#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"

namespace korvex {
namespace {

void logBadHandle(const char* kind) {
  logMessage(KORVEX_MISUSE, "API call with %s database connection pointer", kind);
}

}  // namespace

// Stricter than isUsableConnection: a sick or opening connection fails here and is logged as
// "unopened", while a null one is logged as "NULL".
bool isOpenConnection(Connection* c) {
  if (!c) {
    logBadHandle("NULL");
    return false;
  }
  uint32_t state = c->state.load(std::memory_order_relaxed);
  if (state == ConnOpen) return true;
  logBadHandle(state == ConnSick || state == ConnOpening ? "unopened" : "invalid");
  return false;
}

// Null is refused without a log entry; callers here report the misuse themselves or test for null
// first.
bool isUsableConnection(Connection* c) {
  if (!c) return false;
  uint32_t state = c->state.load(std::memory_order_relaxed);
  if (state == ConnOpen || state == ConnSick || state == ConnOpening) return true;
  logBadHandle("invalid");
  return false;
}

void setErrorCode(Connection* c, int code) {
  c->errorCode = code;
  dbFree(c, c->errorText);
  c->errorText = nullptr;
}

// The old message is freed before the new one is formatted, so no argument may point into the
// current errorText.
void setError(Connection* c, int code, const char* format, ...) {
  c->errorCode = code;
  dbFree(c, c->errorText);
  c->errorText = nullptr;
  if (!format) return;
  va_list ap;
  va_start(ap, format);
  // On memory failure the text stays null and the connection is marked, so
  // errorMessage reports "out of memory".
  c->errorText = formatForConnectionV(c, format, ap);
  va_end(ap);
}

int finishApiCall(Connection* c, int rc) {
  // This test must precede the masking: 3082 & 0xff is 10, which would hide the memory failure.
  // Clearing the flag means the failure is reported once.
  if (c && (c->mallocFailed || rc == KORVEX_IOERR_NOMEM)) {
    c->mallocFailed = false;
    setErrorCode(c, KORVEX_NOMEM);
    return KORVEX_NOMEM;
  }
  return rc & (c ? c->errorMask : 0xff);
}

// A null connection reads as out of memory, not as misuse.
int errorCode(Connection* c) {
  if (c && !isUsableConnection(c)) return reportMisuse(__LINE__);
  if (!c || c->mallocFailed) return KORVEX_NOMEM;
  return c->errorCode & c->errorMask;
}

// The text is borrowed: a message held in errorText is freed by the next setError or setErrorCode.
// Unlike errorCode, this also accepts a zombie connection, though isUsableConnection has logged it
// as invalid by then.
const char* errorMessage(Connection* c) {
  if (!c) return resultCodeText(KORVEX_NOMEM);
  if (!isUsableConnection(c) && c->state.load() != ConnZombie) {
    return resultCodeText(reportMisuse(__LINE__));
  }
  if (c->mallocFailed) return resultCodeText(KORVEX_NOMEM);
  if (c->errorText) return c->errorText;
  return resultCodeText(c->errorCode);
}

}  // namespace korvex
