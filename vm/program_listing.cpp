// The EXPLAIN listing: P4 texts and one row per instruction, the
// sub-programs after the main program with continuing addresses.
#include <cstring>

#include "base/format.h"
#include "base/result_codes.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "core/function_registry.h"
#include "vm/key.h"
#include "vm/program.h"
#include "vm/upper_layers.h"

namespace korvex {

namespace {

// "k(N" then per key column "," with "-" for descending and the collation
// name ("B" for BINARY, "nil" for none); ",..." once the text would pass
// the buffer less 6 bytes; then ")".
void formatKey(const KeyDescription* kd, char* buffer) {
  const int size = kP4TextBuffer;
  // Two key columns, BINARY ascending and NOCASE descending, give "k(2,B,-NOCASE)".
  formatInto(size, buffer, "k(%d", int(kd->keyColumns));
  int i = int(std::strlen(buffer));
  for (int j = 0; j < kd->keyColumns; j++) {
    const CollationDef* coll = kd->collations[j];
    const char* name = coll && coll->name ? coll->name : "nil";
    int n = int(std::strlen(name));
    if (n == 6 && std::memcmp(name, "BINARY", 6) == 0) {
      name = "B";
      n = 1;
    }
    if (i + n > size - 6) {
      std::memcpy(buffer + i, ",...", 4);
      i += 4;
      break;
    }
    buffer[i++] = ',';
    if (kd->sortOrder[j]) buffer[i++] = '-';
    std::memcpy(buffer + i, name, size_t(n));
    i += n;
  }
  buffer[i++] = ')';
  buffer[i] = 0;
}

}  // namespace

// The result may be the buffer, a constant or text owned by the operand, so callers compare it
// with buffer to learn whether it must be copied. The buffer needs kP4TextBuffer bytes.
const char* formatP4(const Instruction* in, char* buffer) {
  // Lets the branches without text return an empty string.
  buffer[0] = 0;
  const P4Operand& p4 = in->p4;
  switch (in->p4Kind) {
    case P4Key:
      formatKey(p4.key, buffer);
      return buffer;
    case P4Collation:
      formatInto(kP4TextBuffer, buffer, "(%.20s)", p4.collation->name);
      return buffer;
    case P4Function:
      formatInto(kP4TextBuffer, buffer, "%s(%d)", p4.function->name, int(p4.function->argCount));
      return buffer;
    case P4Int64:
      formatInto(kP4TextBuffer, buffer, "%lld", static_cast<long long>(*p4.i64));
      return buffer;
    case P4Int32:
      formatInto(kP4TextBuffer, buffer, "%d", p4.i);
      return buffer;
    case P4Real:
      formatInto(kP4TextBuffer, buffer, "%.16g", *p4.real);
      return buffer;
    case P4Value: {
      const Value* v = p4.value;
      // Text is tested first, so a Value that also carries a number shows its text, in whatever
      // encoding it holds.
      if (v->flags & VAL_TEXT) return v->z ? v->z : buffer;
      if (v->flags & VAL_INT) {
        formatInto(kP4TextBuffer, buffer, "%lld", static_cast<long long>(v->u.i));
      } else if (v->flags & VAL_REAL) {
        formatInto(kP4TextBuffer, buffer, "%.16g", v->u.r);
      } else if (v->flags & VAL_NULL) {
        formatInto(kP4TextBuffer, buffer, "NULL");
      } else {
        return "(blob)";
      }
      return buffer;
    }
    case P4Vtab:
      formatInto(kP4TextBuffer, buffer, "vtab:%p", vtabLinkInstance(p4.vtab));
      return buffer;
    case P4IntArray:
      return "intarray";
    case P4Program:
      return "program";
    case P4Advance:
      return buffer;
    default:
      // Kinds not named above are read as a C string, so a new kind holding anything else needs
      // its own case.
      return p4.z ? p4.z : buffer;
  }
}

// Each call yields one row in the registers from 1 up and moves pc on, until the rows run out and
// it returns KORVEX_DONE. Mode 1 lists every instruction in eight columns; mode 2 lists just the
// Explain instructions of the main program in four.
int listProgram(Program* p) {
  Connection* c = p->connection;
  Value* out = &p->registers[1];
  // Frees the previous row only; register 9 lies outside these eight and must survive between
  // calls.
  releaseValueArray(out, 8);
  p->resultRow = nullptr;
  if (p->rc == KORVEX_NOMEM) {
    c->mallocFailed = true;
    return KORVEX_ERROR;
  }

  // Register 9 keeps the sub-programs met so far, as an array of pointers.
  Value* subList = &p->registers[9];
  int subCount = 0;
  SubProgram** subs = nullptr;
  int rowCount = p->opCount;
  if (p->explainMode == 1 && (subList->flags & VAL_BLOB)) {
    // The count is not stored but derived from the byte length: with 8-byte pointers, 24 bytes
    // mean 3 sub-programs.
    subCount = subList->n / int(sizeof(SubProgram*));
    subs = reinterpret_cast<SubProgram**>(subList->z);
    for (int k = 0; k < subCount; k++) rowCount += subs[k]->opCount;
  }

  int row;
  // Mode 1 passes once. In mode 2 the row bound is tested first, so ops is not read past its end.
  do {
    row = p->pc++;
  } while (row < rowCount && p->explainMode == 2 && p->ops[row].opcode != op::Explain);

  if (row >= rowCount) {
    p->rc = KORVEX_OK;
    return KORVEX_DONE;
  }
  if (c->interruptRequested.load(std::memory_order_relaxed)) {
    p->rc = KORVEX_INTERRUPT;
    setProgramError(p, "%s", resultCodeText(KORVEX_INTERRUPT));
    return KORVEX_ERROR;
  }

  const Instruction* in;
  if (row < p->opCount) {
    in = &p->ops[row];
  } else {
    // With a main program of 10 and sub-programs of 4 and 6, row 15 gives i = 5, then 1 after the
    // first, so instruction 1 of the second.
    int i = row - p->opCount;
    int k = 0;
    while (i >= subs[k]->opCount) i -= subs[k++]->opCount;
    in = &subs[k]->ops[i];
  }

  char text[kP4TextBuffer];
  if (p->explainMode == 1) {
    out[0].setInt64(row);
    out[1].setText(opcodeName(in->opcode), -1, ENC_UTF8, VALUE_STATIC);
    // A sub-program not seen yet joins the list, so its rows follow.
    if (in->p4Kind == P4Program) {
      // Listing each sub-program once matters for one that calls itself, which would otherwise add
      // rows without end.
      int k = 0;
      while (k < subCount && subs[k] != in->p4.program) k++;
      if (k == subCount) {
        int64_t bytes = int64_t(subCount + 1) * int64_t(sizeof(SubProgram*));
        if (subList->reserve(bytes, subCount != 0) == KORVEX_OK) {
          // Growing the array may move it, so the pointer is fetched again.
          subs = reinterpret_cast<SubProgram**>(subList->z);
          subs[subCount++] = in->p4.program;
          subList->flags = VAL_BLOB;
          subList->n = int32_t(subCount * int(sizeof(SubProgram*)));
        }
      }
    }
    out[2].setInt64(in->p1);
    out[3].setInt64(in->p2);
    out[4].setInt64(in->p3);
    if (in->p4Kind == P4Value && (in->p4.value->flags & VAL_TEXT)) {
      // A text Value is shown by its length, converted to UTF-8.
      if (out[5].copyFrom(*in->p4.value) == KORVEX_OK && out[5].reencode(ENC_UTF8) == KORVEX_OK) {
        out[5].setType(VAL_TEXT);
      }
    } else {
      const char* p4 = formatP4(in, text);
      // Text in the local buffer dies with this call and must be copied; other text is a constant
      // or belongs to the program.
      out[5].setText(p4, -1, ENC_UTF8, p4 == text ? VALUE_TRANSIENT : VALUE_STATIC);
    }
    // Reuses the buffer, which is fine only because the P4 text was copied out of it above.
    formatInto(sizeof(text), text, "%.2x", unsigned(in->p5));
    out[6].setText(text, -1, ENC_UTF8, VALUE_TRANSIENT);
    out[7].setNull();
  } else {
    out[0].setInt64(in->p1);
    out[1].setInt64(in->p2);
    out[2].setInt64(in->p3);
    const char* p4 = formatP4(in, text);
    out[3].setText(p4, -1, ENC_UTF8, p4 == text ? VALUE_TRANSIENT : VALUE_STATIC);
  }
  // One check covers the allocations of the whole row; resultRow is still null, so a partial row
  // is not handed out.
  if (c->mallocFailed) {
    p->rc = KORVEX_NOMEM;
    return KORVEX_ERROR;
  }
  p->resultRow = out;
  p->rc = KORVEX_OK;
  return KORVEX_ROW;
}

}  // namespace korvex
