// The value of a column's DEFAULT as the Column instruction's P4: what rows
// stored before the column existed read as. Only literal forms have one
// (numbers with their signs, strings, blobs, NULL, and CASTs of those);
// any other default (CURRENT_TIME, an expression) reads as NULL there,
// which is also why ALTER TABLE refuses to add columns with such defaults.
#include <cstring>

#include "compiler/schema_access.h"
#include "compiler/syntax_tree.h"
#include "core/connection.h"
#include "base/ctype.h"
#include "core/db_alloc.h"
#include "base/numeric_parse.h"
#include "sql/schema.h"
#include "sql/schema_statements.h"
#include "vm/value.h"

namespace korvex {

namespace {

// The literal number e (negated when asked) into v.
bool numberValue(const ExprNode* e, bool negate, Value* v) {
  if (e->flags & NF_INT_VALUE) {
    v->setInt64(negate ? -int64_t(e->intValue) : e->intValue);
    return true;
  }
  const char* z = e->token ? e->token : "0";
  if (e->kind == NODE_INTEGER) {
    const bool hex = z[0] == '0' && (z[1] == 'x' || z[1] == 'X');
    int64_t value = 0;
    const int c = hex ? (parseHexLiteral(z, &value) ? 0 : 1) : parseInt64(z, int(std::strlen(z)), ENC_UTF8, &value);
    if (c == 0 || (c == 2 && negate)) {
      if (negate) value = c == 2 ? INT64_MIN : int64_t(0 - uint64_t(value));
      v->setInt64(value);
      return true;
    }
    if (hex) return false;
  }
  double r = 0;
  parseReal(z, int(std::strlen(z)), ENC_UTF8, &r);
  v->setReal(negate ? -r : r);
  return true;
}

bool literalValue(Connection* c, const ExprNode* e, uint8_t encoding, Value* v) {
  while (e && (e->kind == NODE_UNARY_PLUS || e->kind == NODE_COLLATE)) e = exprLeft(e);
  if (!e) return false;
  switch (e->kind) {
    case NODE_NULL:
      v->setNull();
      return true;
    case NODE_INTEGER:
    case NODE_FLOAT:
      return numberValue(e, false, v);
    case NODE_NEGATE: {
      const ExprNode* operand = exprLeft(e);
      if (operand && (operand->kind == NODE_INTEGER || operand->kind == NODE_FLOAT)) {
        return numberValue(operand, true, v);
      }
      return false;
    }
    case NODE_STRING: {
      const char* z = e->token ? e->token : "";
      if (v->setText(z, -1, ENC_UTF8, VALUE_TRANSIENT) != 0) return false;
      return encoding == ENC_UTF8 || v->reencode(encoding) == 0;
    }
    case NODE_BLOB: {
      const char* z = e->token ? e->token + 2 : "";
      int n = int(std::strlen(z));
      if (n > 0) --n;  // the closing quote
      const int bytes = n / 2;
      auto* data = static_cast<char*>(dbAlloc(c, bytes + 1));
      if (!data) return false;
      for (int i = 0; i < bytes; i++) {
        data[i] = char((hexDigitValue(uint8_t(z[2 * i])) << 4) | hexDigitValue(uint8_t(z[2 * i + 1])));
      }
      return v->setText(data, bytes, 0, VALUE_DYNAMIC) == 0;
    }
    case NODE_CAST:
      if (!literalValue(c, exprLeft(e), encoding, v)) return false;
      return v->castTo(affinityOfType(e->token, nullptr), encoding) == 0;
    default:
      return false;
  }
}

}  // namespace

bool literalDefaultValue(Connection* c, const ExprNode* e, Value* v) {
  return literalValue(c, e, ENC_UTF8, v);
}

Value* tableColumnDefault(Connection* c, const TableDef* t, int i) {
  if (!t) return nullptr;
  const ColumnDef& column = t->columns[i];
  if (!column.defaultValue) return nullptr;
  auto* v = static_cast<Value*>(dbAlloc(c, sizeof(Value)));
  if (!v) return nullptr;
  v->init(c);
  if (!literalValue(c, column.defaultValue, c->encoding, v) || v->isNull()) {
    v->releaseFull();
    dbFree(c, v);
    return nullptr;
  }
  if (column.affinity != AFFINITY_BLOB) v->coerceToAffinity(column.affinity, c->encoding);
  return v;
}

}  // namespace korvex
