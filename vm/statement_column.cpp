// Reading the columns of a statement's current result row, and its column
// names.
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"
#include "vm/program.h"

namespace korvex {

namespace {

// What an out-of-range column reads as (never written: NULL is read
// without conversion).
Value* nullColumn() {
  static Value null;
  return &null;
}

// The register of column i of the current row, with the connection's mutex
// entered (leave it with leaveColumn). Out of range, or with no current
// row: the connection's error becomes KORVEX_RANGE and a NULL is read.
Value* enterColumn(Statement* s, int i) {
  if (!s || !s->connection) return nullColumn();
  Connection* c = s->connection;
  mutexEnter(c->mutex);
  Program* p = s->program;
  if (p && p->resultRow && i >= 0 && i < p->resultColumnCount) return &p->resultRow[i];
  setErrorCode(c, KORVEX_RANGE);
  return nullColumn();
}

// A conversion that ran out of memory becomes the statement's code.
void leaveColumn(Statement* s) {
  if (!s || !s->connection) return;
  Connection* c = s->connection;
  if (c->mallocFailed && s->program) s->program->rc = finishApiCall(c, s->program->rc);
  mutexLeave(c->mutex);
}

}  // namespace

int columnCount(Statement* s) { return s && s->program ? s->program->resultColumnCount : 0; }

const char* columnName(Statement* s, int column) {
  if (!s || !s->program || column < 0 || column >= s->program->resultColumnCount) return nullptr;
  Connection* c = s->connection;
  mutexEnter(c->mutex);
  const char* name = s->program->columnNames[column].textValue(ENC_UTF8);
  if (c->mallocFailed) {
    finishApiCall(c, KORVEX_NOMEM);
    name = nullptr;
  }
  mutexLeave(c->mutex);
  return name;
}

const char* columnDeclaredType(Statement* s, int column) {
  if (!s || !s->program || column < 0 || column >= s->program->resultColumnCount) return nullptr;
  Connection* c = s->connection;
  Program* p = s->program;
  mutexEnter(c->mutex);
  const char* type = p->columnNames[p->resultColumnCount + column].textValue(ENC_UTF8);
  if (c->mallocFailed) {
    finishApiCall(c, KORVEX_NOMEM);
    type = nullptr;
  }
  mutexLeave(c->mutex);
  return type;
}

int columnType(Statement* s, int column) {
  int type = enterColumn(s, column)->datatypeOf();
  leaveColumn(s);
  return type;
}

int64_t columnInt64(Statement* s, int column) {
  int64_t v = enterColumn(s, column)->intValue();
  leaveColumn(s);
  return v;
}

double columnDouble(Statement* s, int column) {
  double v = enterColumn(s, column)->realValue();
  leaveColumn(s);
  return v;
}

const char* columnText(Statement* s, int column) {
  Value* v = enterColumn(s, column);
  const char* text = v == nullColumn() ? nullptr : v->textValue(ENC_UTF8);
  leaveColumn(s);
  return text;
}

const void* columnBlob(Statement* s, int column) {
  Value* v = enterColumn(s, column);
  const void* data = nullptr;
  if (v->flags & (VAL_BLOB | VAL_TEXT)) {
    if (v->expandZeros() == KORVEX_OK) data = v->n ? v->z : nullptr;
  } else if (v != nullColumn()) {
    data = v->textValue(ENC_UTF8);
  }
  leaveColumn(s);
  return data;
}

int columnBytes(Statement* s, int column) {
  Value* v = enterColumn(s, column);
  int64_t bytes = 0;
  if ((v->flags & VAL_TEXT) && v->enc == ENC_UTF8) {
    bytes = v->n;
  } else if (v->flags & VAL_BLOB) {
    bytes = v->byteLength();
  } else if (!(v->flags & VAL_NULL) && v->textValue(ENC_UTF8)) {
    bytes = v->n;
  }
  leaveColumn(s);
  return int(bytes);
}

Value* columnValue(Statement* s, int column) {
  Value* v = enterColumn(s, column);
  // The caller may keep the pointer while the row lasts; static text is
  // marked borrowed so a copy made from it owns its bytes.
  if (v != nullColumn() && (v->flags & VAL_STATIC)) {
    v->flags = uint16_t((v->flags & ~VAL_STATIC) | VAL_BORROWED);
  }
  leaveColumn(s);
  return v;
}

int statementStatus(Statement* s, int counter, bool reset) {
  if (!s || !s->program || counter < 1 || counter > STMT_STATUS_VM_STEP) return 0;
  int64_t* slot = &s->program->statusCounters[counter];
  const int value = *slot > INT32_MAX ? INT32_MAX : int(*slot);
  if (reset) *slot = 0;
  return value;
}

}  // namespace korvex
