// The SQL text handed to a trace callback: nested statements are shown as
// "-- " comment lines, top-level ones with their bound parameter values.
#include <cstring>

#include "base/format.h"
#include "base/text_builder.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/tokenizer.h"
#include "vm/program.h"
#include "vm/upper_layers.h"

namespace korvex {

namespace {

// Length of the token at z (z[0] != 0), and whether it is a parameter.
int scanToken(const uint8_t* z, bool* isParameter) {
  int kind;
  const uint32_t length = nextToken(reinterpret_cast<const char*>(z), &kind);
  *isParameter = kind == TOKEN_VARIABLE;
  return int(length);
}

// The 1-based index of a named parameter, 0 when there is none.
int parameterIndexOf(const Program* p, const char* name, int length) {
  for (int i = 0; i < p->parameterCount; i++) {
    // The name table as a whole or a single entry may be null; a parameter without a name is
    // passed over and still counts towards the index.
    const char* candidate = p->parameterNames ? p->parameterNames[i] : nullptr;
    // The name points into the SQL text and has no terminator of its own, so length bounds the
    // comparison. The test for a zero after those bytes rejects longer names: ":a" (length 2) does
    // not match ":ab".
    if (candidate && std::strncmp(candidate, name, size_t(length)) == 0 && candidate[length] == 0) {
      return i + 1;
    }
  }
  return 0;
}

// The first matching flag decides the form; a value that matches none is written as a hex blob.
void appendValue(TextBuilder* out, Program* p, const Value* v) {
  Connection* c = p->connection;
  if (v->flags & VAL_NULL) {
    textAppend(out, "NULL", 4);
  } else if (v->flags & VAL_INT) {
    formatAppend(out, "%lld", static_cast<long long>(v->u.i));
  } else if (v->flags & VAL_REAL) {
    formatAppend(out, "%!.15g", v->u.r);
  } else if (v->flags & VAL_TEXT) {
    Value utf8;
    utf8.init(c);
    const Value* text = v;
    if (v->enc != ENC_UTF8) {
      utf8.setText(v->z, v->n, v->enc, VALUE_STATIC);
      utf8.reencode(ENC_UTF8);
      text = &utf8;
    }
    formatAppend(out, "'%.*q'", int(text->n), text->z ? text->z : "");
    utf8.releaseFull();
  } else if (v->flags & VAL_ZEROTAIL) {
    formatAppend(out, "zeroblob(%d)", int(v->u.zeroCount));
  } else {
    textAppend(out, "x'", 2);
    // The uint8_t cast prevents sign extension: bytes 01 ff give x'01ff', where a signed char
    // would print the second as ffffffff.
    for (int i = 0; i < v->n; i++) formatAppend(out, "%02x", unsigned(uint8_t(v->z[i])));
    textAppend(out, "'", 1);
  }
}

}  // namespace

char* expandSqlForTrace(Program* p, const char* sql) {
  Connection* c = p->connection;
  char initial[100];
  TextBuilder out;
  textBuilderInit(&out, &c->mallocFailed, initial, sizeof(initial), c->limits[LIMIT_LENGTH]);
  const auto* z = reinterpret_cast<const uint8_t*>(sql);
  if (c->statementsInLoop > 1) {
    while (*z) {
      const uint8_t* start = z;
      // The newline is consumed with its line, and a last line without one ends at the terminator:
      // "a\nb" becomes "-- a\n-- b".
      while (*z && *z++ != '\n') {
      }
      textAppend(&out, "-- ", 3);
      textAppend(&out, reinterpret_cast<const char*>(start), z - start);
    }
  } else {
    int nextIndex = 1;
    while (*z) {
      const uint8_t* start = z;
      bool isParameter = false;
      int length = 0;
      // Going token by token keeps a ? inside a quote or comment from being taken for a parameter.
      // The ordinary text passed over is then copied in one piece.
      while (*z) {
        length = scanToken(z, &isParameter);
        if (isParameter) break;
        z += length;
      }
      textAppend(&out, reinterpret_cast<const char*>(start), z - start);
      if (!*z) break;
      int index;
      if (z[0] == '?') {
        if (length > 1) {
          index = 0;
          // The test on index stops the digits once the number exceeds parameterCount, so a long
          // one cannot overflow: with 3 parameters, ?9999999999 stops at 9 and fails the range
          // check below. With 12 parameters, ?12 goes 0, 1, 12.
          for (int k = 1; k < length && index <= p->parameterCount; k++) index = index * 10 + (z[k] - '0');
        } else {
          index = nextIndex;
        }
      } else {
        index = parameterIndexOf(p, reinterpret_cast<const char*>(z), length);
      }
      if (index >= 1 && index <= p->parameterCount) {
        appendValue(&out, p, &p->parameters[index - 1]);
        nextIndex = index + 1;
      } else {
        // No such parameter: the token stays as written.
        textAppend(&out, reinterpret_cast<const char*>(z), length);
      }
      z += length;
    }
  }
  return textFinish(&out);
}

}  // namespace korvex
