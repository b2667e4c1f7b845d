// Binding values to a statement's parameters, and the parameter table.
#include <cstring>

#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Lengths the 64-bit entry points cannot hand on.
constexpr int64_t kMaxBindLength = 0x7fffffff;

// The failure is logged and returned but not recorded on a connection, because the statement may
// be null or have none.
int statementMisuse(Statement* s) {
  logMessage(KORVEX_MISUSE, s ? "API called with finalized prepared statement"
                              : "API called with NULL prepared statement");
  return reportMisuse(__LINE__);
}

// Any release value other than the two markers is a real callback, which bindBytes must run itself
// when it turns the bytes away before setText has seen them.
bool ownsBytes(ReleaseFn release) { return release != kStaticData && release != kTransientData; }

// Checks that parameter index of s may be bound now and clears it. On
// success the connection's mutex is held (the caller stores the value and
// leaves it); on failure it is not.
int unbind(Statement* s, int index) {
  // These tests come before the lock because the mutex belongs to the connection, which a null or
  // finalized statement cannot supply.
  if (!s || s->state == StmtDead || !s->connection) return statementMisuse(s);
  Connection* c = s->connection;
  Program* p = s->program;
  mutexEnter(c->mutex);
  // innerStep sets pc to 0 when a run starts, so a pc of 0 or more means the program is under way
  // and may still read its parameters.
  if (s->state != StmtRun || p->pc >= 0) {
    setErrorCode(c, KORVEX_MISUSE);
    mutexLeave(c->mutex);
    logMessage(KORVEX_MISUSE, "bind on a busy prepared statement: [%s]",
               s->sqlText ? s->sqlText : "");
    return reportMisuse(__LINE__);
  }
  // Indexes count from 1: with three parameters, 1 to 3 select slots 0 to 2, while 0 and 4 give
  // KORVEX_RANGE.
  if (index < 1 || index > p->parameterCount) {
    setErrorCode(c, KORVEX_RANGE);
    mutexLeave(c->mutex);
    return KORVEX_RANGE;
  }
  // The slot reads as NULL from here on. bindNull stores nothing further, and a bind that fails
  // later leaves no trace of the old value.
  p->parameters[index - 1].releaseFull();
  setErrorCode(c, KORVEX_OK);
  // A value that may have shaped the query plan makes the plan stale.
  const int bit = index - 1;
  // Index 3 is bit 2, so a mask of 0x4 expires the plan. Parameters past the 32nd have no bit of
  // their own and count only when the mask is full. Without keepSql the statement is not expired,
  // since recompileStatement would refuse it.
  if (s->keepSql && ((bit < 32 && (s->parameterMask >> bit) & 1) || s->parameterMask == 0xffffffffu)) {
    s->expired = true;
  }
  return KORVEX_OK;
}

// Finishes a bind whose unbind succeeded: records rc and leaves the mutex.
int finishBind(Statement* s, int rc) {
  Connection* c = s->connection;
  setErrorCode(c, rc);
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

// Takes responsibility for the bytes even on failure: exits ahead of setText run the release
// callback here, and from setText on the Value looks after them. An encoding of 0 means a blob.
int bindBytes(Statement* s, int index, const void* data, int64_t length, ReleaseFn release,
              uint8_t encoding) {
  if (length > kMaxBindLength) {
    if (ownsBytes(release)) release(const_cast<void*>(data));
    return KORVEX_TOOBIG;
  }
  int rc = unbind(s, index);
  if (rc != KORVEX_OK) {
    if (ownsBytes(release)) release(const_cast<void*>(data));
    return rc;
  }
  // unbind has already cleared the slot, so a null pointer binds NULL whatever the length says.
  if (!data) return finishBind(s, KORVEX_OK);
  Connection* c = s->connection;
  Value* v = &s->program->parameters[index - 1];
  const ValueDestructor ownership = release == kTransientData ? VALUE_TRANSIENT : release;
  rc = v->setText(data, length, encoding, ownership);
  // Text is stored in the connection's encoding, while blobs (encoding 0) are left alone. The test
  // reads v->enc because setText may have settled on another byte order than the one passed in.
  if (rc == KORVEX_OK && encoding && v->enc != c->encoding) rc = v->reencode(c->encoding);
  return finishBind(s, rc);
}

}  // namespace

int bindNull(Statement* s, int index) {
  int rc = unbind(s, index);
  if (rc != KORVEX_OK) return rc;
  return finishBind(s, KORVEX_OK);
}

int bindInt64(Statement* s, int index, int64_t value) {
  int rc = unbind(s, index);
  if (rc != KORVEX_OK) return rc;
  s->program->parameters[index - 1].setInt64(value);
  return finishBind(s, KORVEX_OK);
}

int bindDouble(Statement* s, int index, double value) {
  int rc = unbind(s, index);
  if (rc != KORVEX_OK) return rc;
  s->program->parameters[index - 1].setReal(value);
  return finishBind(s, KORVEX_OK);
}

int bindText(Statement* s, int index, const char* text, int64_t length, ReleaseFn release) {
  return bindBytes(s, index, text, length, release, ENC_UTF8);
}

int bindBlob(Statement* s, int index, const void* data, int64_t length, ReleaseFn release) {
  return bindBytes(s, index, data, length, release, 0);
}

int bindZeroBlob(Statement* s, int index, int64_t length) {
  if (length > kMaxBindLength) return KORVEX_TOOBIG;
  int rc = unbind(s, index);
  if (rc != KORVEX_OK) return rc;
  Value* v = &s->program->parameters[index - 1];
  if (length < 0) length = 0;
  // This check follows unbind, so an oversized request still leaves the parameter NULL.
  if (length > v->lengthLimit()) return finishBind(s, KORVEX_TOOBIG);
  v->setZeroBlob(int32_t(length));
  return finishBind(s, KORVEX_OK);
}

int bindValue(Statement* s, int index, const Value* value) {
  switch (value->datatypeOf()) {
    case DATATYPE_INTEGER:
      return bindInt64(s, index, value->u.i);
    case DATATYPE_FLOAT:
      return bindDouble(s, index, value->u.r);
    case DATATYPE_TEXT:
      // bindBytes turns a null pointer into NULL, so empty text without a buffer is passed as ""
      // to stay text. The bytes are copied because they belong to the source value.
      return bindBytes(s, index, value->z ? value->z : "", value->n, kTransientData, value->enc);
    case DATATYPE_BLOB: {
      // A blob made only of zeros keeps its compact form, a count with no bytes allocated.
      if ((value->flags & VAL_ZEROTAIL) && value->n == 0) {
        return bindZeroBlob(s, index, value->u.zeroCount);
      }
      if (value->byteLength() > kMaxBindLength) return KORVEX_TOOBIG;
      int rc = unbind(s, index);
      if (rc != KORVEX_OK) return rc;
      Value* v = &s->program->parameters[index - 1];
      rc = v->copyFrom(*value);
      // copyFrom shares a static blob without expanding its zero tail, so the tail is filled in
      // here before the length is checked.
      if (rc == KORVEX_OK) rc = v->expandZeros();
      if (rc == KORVEX_OK && v->byteLength() > v->lengthLimit()) {
        v->setNull();
        rc = KORVEX_TOOBIG;
      }
      return finishBind(s, rc);
    }
    default:
      return bindNull(s, index);
  }
}

int parameterCount(Statement* s) { return s && s->program ? s->program->parameterCount : 0; }

const char* parameterName(Statement* s, int index) {
  if (!s || !s->program || index < 1 || index > s->program->parameterCount) return nullptr;
  return s->program->parameterNames ? s->program->parameterNames[index - 1] : nullptr;
}

// Returns the 1-based index the bind functions take, which leaves 0 free to mean "not found". If a
// name occurs twice, the first one wins.
int parameterIndex(Statement* s, const char* name) {
  if (!s || !s->program || !name) return 0;
  const Program* p = s->program;
  for (int i = 0; i < p->parameterCount; i++) {
    const char* candidate = p->parameterNames ? p->parameterNames[i] : nullptr;
    if (candidate && std::strcmp(candidate, name) == 0) return i + 1;
  }
  return 0;
}

}  // namespace korvex
