// The operations of FunctionContext: results, errors, aggregate state,
// auxiliary data, statement time and the call collation.
#include "vm/function_context.h"

#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "storage/vfs.h"
#include "vm/program.h"

namespace korvex {

namespace {

// Shared by text and blob results, so that an oversized value becomes the function's error instead
// of being dropped silently.
void setTextResult(FunctionContext* ctx, const void* bytes, int64_t n, uint8_t enc,
                   ValueDestructor ownership) {
  if (ctx->output->setText(bytes, n, enc, ownership) == KORVEX_TOOBIG) {
    resultErrorTooBig(ctx);
  }
}

// errorOrAux is the one flag that says the context needs attention after the call; errorCode then
// tells an error (nonzero) from newly stored auxiliary data (0).
void markError(FunctionContext* ctx, int code) {
  ctx->errorCode = code;
  ctx->errorOrAux = 1;
}

}  // namespace

void resultNull(FunctionContext* ctx) { ctx->output->setNull(); }
void resultInt(FunctionContext* ctx, int32_t value) { ctx->output->setInt64(value); }
void resultInt64(FunctionContext* ctx, int64_t value) { ctx->output->setInt64(value); }
void resultReal(FunctionContext* ctx, double value) { ctx->output->setReal(value); }

void resultText(FunctionContext* ctx, const char* text, int64_t n, ValueDestructor ownership) {
  setTextResult(ctx, text, n, ENC_UTF8, ownership);
}

// UTF-16 without a stated byte order is taken as little-endian, the same as resultText16le.
void resultText16(FunctionContext* ctx, const void* text, int64_t n,
                  ValueDestructor ownership) {
  setTextResult(ctx, text, n, ENC_UTF16LE, ownership);
}

void resultText16be(FunctionContext* ctx, const void* text, int64_t n,
                    ValueDestructor ownership) {
  setTextResult(ctx, text, n, ENC_UTF16BE, ownership);
}

void resultText16le(FunctionContext* ctx, const void* text, int64_t n,
                    ValueDestructor ownership) {
  setTextResult(ctx, text, n, ENC_UTF16LE, ownership);
}

void resultBlob(FunctionContext* ctx, const void* data, int64_t n, ValueDestructor ownership) {
  setTextResult(ctx, data, n, 0, ownership);
}

void resultZeroBlob(FunctionContext* ctx, int64_t n) {
  if (n < 0) n = 0;
  // Checked before the cast to 32 bits: 2147483648 would otherwise turn into a negative length.
  if (n > INT32_MAX) {
    resultErrorTooBig(ctx);
    return;
  }
  ctx->output->setZeroBlob(int32_t(n));
}

void resultValue(FunctionContext* ctx, const Value* value) { ctx->output->copyFrom(*value); }

void resultError(FunctionContext* ctx, const char* message, int n) {
  markError(ctx, KORVEX_ERROR);
  ctx->output->setText(message, n, ENC_UTF8, VALUE_TRANSIENT);
}

void resultError16(FunctionContext* ctx, const void* message, int n) {
  markError(ctx, KORVEX_ERROR);
  ctx->output->setText(message, n, ENC_UTF16LE, VALUE_TRANSIENT);
}

// Text already in the output is kept, so a function can set its message with resultError and then
// refine the code here. In the reverse order resultError would put the code back to KORVEX_ERROR.
void resultErrorCode(FunctionContext* ctx, int code) {
  markError(ctx, code);
  if (ctx->output->flags & VAL_NULL) {
    ctx->output->setText(resultCodeText(code), -1, ENC_UTF8, VALUE_STATIC);
  }
}

void resultErrorTooBig(FunctionContext* ctx) {
  markError(ctx, KORVEX_TOOBIG);
  ctx->output->setText("string or blob too big", -1, ENC_UTF8, VALUE_STATIC);
}

// The output stays NULL instead of carrying a message.
void resultErrorNoMem(FunctionContext* ctx) {
  ctx->output->setNull();
  markError(ctx, KORVEX_NOMEM);
  if (ctx->output->connection) ctx->output->connection->mallocFailed = true;
}

void* userData(FunctionContext* ctx) { return ctx->function->userData; }

Connection* contextConnection(FunctionContext* ctx) { return ctx->output->connection; }

// The first call with a positive n creates zeroed state in the accumulator register; later calls
// get the same memory whatever n they pass. Zeroed memory is how a step function recognises its
// first row.
void* aggregateContext(FunctionContext* ctx, int n) {
  Value* acc = ctx->accumulator;
  if (!acc) return nullptr;
  if (acc->flags & VAL_ACCUMULATOR) return acc->z;
  // No state exists and none is wanted: a final function passing 0 learns from the null that no
  // step created any.
  if (n <= 0) {
    acc->setNull();
    acc->z = nullptr;
    return nullptr;
  }
  if (acc->reserve(n, false) != KORVEX_OK) return nullptr;
  std::memset(acc->z, 0, size_t(n));
  acc->flags = VAL_ACCUMULATOR;
  acc->u.def = ctx->function;
  return acc->z;
}

void* getAuxData(FunctionContext* ctx, int argument) {
  if (!ctx->program) return nullptr;
  for (AuxData* a = ctx->program->auxData; a; a = a->next) {
    if (a->instruction == ctx->instruction && a->argument == argument) return a->data;
  }
  return nullptr;
}

// Entries are keyed by instruction and argument, so two calls of one function in a program do not
// share data. Ownership passes at once: if the data cannot be stored it is destroyed before the
// return, and the caller must not use its pointer afterwards without asking getAuxData.
void setAuxData(FunctionContext* ctx, int argument, void* data, void (*destructor)(void*)) {
  Program* p = ctx->program;
  if (argument < 0 || !p) {
    if (destructor) destructor(data);
    return;
  }
  AuxData* entry = p->auxData;
  while (entry && !(entry->instruction == ctx->instruction && entry->argument == argument)) {
    entry = entry->next;
  }
  if (!entry) {
    entry = static_cast<AuxData*>(dbAllocZero(p->connection, sizeof(AuxData)));
    if (!entry) {
      if (destructor) destructor(data);
      return;
    }
    entry->instruction = ctx->instruction;
    entry->argument = argument;
    entry->next = p->auxData;
    p->auxData = entry;
    // An error already marked is left alone; otherwise the flag is raised with code 0 to announce
    // the new entry.
    if (!ctx->errorOrAux) {
      ctx->errorCode = 0;
      ctx->errorOrAux = 1;
    }
  } else if (entry->destructor && entry->data != data) {
    // Storing the pointer already held must not free it.
    entry->destructor(entry->data);
  }
  entry->data = data;
  entry->destructor = destructor;
}

// A negative instruction deletes the whole list. Otherwise just that instruction's entries go,
// except arguments whose bit is set in keepMask: a mask of 5 (binary 101) keeps arguments 0 and 2
// and deletes 1. Arguments above 31 have no bit and are deleted.
void deleteAuxData(Program* p, int instruction, uint32_t keepMask) {
  // link addresses the pointer that leads to the current entry, so removing the head needs no
  // special case.
  AuxData** link = &p->auxData;
  while (AuxData* a = *link) {
    bool keep = instruction >= 0 && (a->instruction != instruction ||
                                     (a->argument <= 31 && (keepMask >> a->argument) & 1));
    if (keep) {
      link = &a->next;
      continue;
    }
    if (a->destructor) a->destructor(a->data);
    *link = a->next;
    dbFree(p->connection, a);
  }
}

namespace {

// Milliseconds, or 0 when there is no clock or it fails.
int64_t readClock(Connection* c) {
  Vfs* vfs = c ? c->vfs : nullptr;
  if (!vfs) return 0;
  int64_t now = 0;
  if (vfs->version >= 2 && vfs->xCurrentTimeInt64) {
    if (vfs->xCurrentTimeInt64(vfs, &now) != KORVEX_OK) return 0;
  } else if (vfs->xCurrentTime) {
    double day = 0;
    if (vfs->xCurrentTime(vfs, &day) != KORVEX_OK) return 0;
    // The older call answers in days, and a day has 86400000 milliseconds: 1.5 days give
    // 129600000.
    now = int64_t(day * 86400000.0);
  }
  return now > 0 ? now : 0;
}

}  // namespace

// The clock is read at the first request and kept in the program, so later calls see the same
// instant. 0 means not read yet, so a failed reading is tried again. Without a program, each call
// reads the clock.
int64_t statementTime(FunctionContext* ctx) {
  Program* p = ctx->program;
  if (!p) return readClock(contextConnection(ctx));
  if (p->currentInstant == 0) p->currentInstant = readClock(p->connection);
  return p->currentInstant;
}

// The collation travels in a CollSeq instruction directly before the call, so nothing may be
// placed between the two. An instruction number of 0 or less has no predecessor and yields null.
CollationDef* callCollation(FunctionContext* ctx) {
  Program* p = ctx->program;
  if (!p || ctx->instruction <= 0) return nullptr;
  const Instruction& before = p->ops[ctx->instruction - 1];
  if (before.opcode != op::CollSeq || before.p4Kind != P4Collation) return nullptr;
  return before.p4.collation;
}

}  // namespace korvex
