// The function family: Function, AggStep and AggFinal call the
// implementations registered with the connection through a
// FunctionContext.
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/function_registry.h"
#include "vm/execute_ops.h"
#include "vm/function_context.h"
#include "vm/program_internal.h"

namespace korvex {

namespace {

// Gathers the arguments of a function call into the scratch array, making
// borrowed ones writable (they may outlive the storage they borrow from).
bool gatherArguments(Program* p, const Instruction* in, Value*** args) {
  Value** argv = p->argScratch;
  Value* first = &p->registers[in->p2];
  for (int i = 0; i < in->p5; i++) {
    Value* arg = first + i;
    if ((arg->flags & VAL_BORROWED) && arg->ensureOwned() != KORVEX_OK) return false;
    argv[i] = arg;
  }
  *args = argv;
  return true;
}

// The error text a function left in its output.
void takeFunctionError(Program* p, Value* output) {
  const char* text = output->textValue(ENC_UTF8);
  if (text) setProgramError(p, "%s", text);
}

// A text result in the database encoding and within the length limit.
int checkResult(Value* v, uint8_t encoding) {
  if (v->flags & VAL_TEXT) {
    if (v->enc != encoding && v->reencode(encoding) != KORVEX_OK) return kExitNoMemory;
  }
  if ((v->flags & (VAL_TEXT | VAL_BLOB)) && v->byteLength() > v->lengthLimit()) {
    return kExitTooBig;
  }
  return KORVEX_OK;
}

// The context of one call of the function in P4 of the instruction at pc.
void initCallContext(FunctionContext* ctx, Program* p, int pc, Value* output,
                     Value* accumulator) {
  ctx->output = output;
  ctx->function = p->ops[pc].p4.function;
  ctx->accumulator = accumulator;
  ctx->program = p;
  ctx->instruction = pc;
  ctx->errorCode = 0;
  ctx->skipFlag = 0;
  ctx->errorOrAux = 0;
}

}  // namespace

int callFunction(Program* p, int pc, int64_t* lastRowid) {
  Connection* c = p->connection;
  const Instruction* in = &p->ops[pc];
  Value** argv;
  if (!gatherArguments(p, in, &argv)) return kExitNoMemory;
  Value* out = &p->registers[in->p3];
  out->release();
  FunctionContext ctx;
  initCallContext(&ctx, p, pc, out, nullptr);
  c->lastInsertRowid = *lastRowid;
  ctx.function->scalar(&ctx, in->p5, argv);
  *lastRowid = c->lastInsertRowid;
  int rc = KORVEX_OK;
  if (ctx.errorOrAux) {
    if (ctx.errorCode) {
      takeFunctionError(p, out);
      rc = ctx.errorCode;
    }
    deleteAuxData(p, pc, uint32_t(in->p1));
    if (rc) return rc;
  }
  return checkResult(out, c->encoding);
}

int stepAggregate(Program* p, int pc) {
  Connection* c = p->connection;
  const Instruction* in = &p->ops[pc];
  Value** argv;
  if (!gatherArguments(p, in, &argv)) return kExitNoMemory;
  Value* accumulator = &p->registers[in->p3];
  accumulator->n++;
  Value t;
  t.init(c);
  FunctionContext ctx;
  initCallContext(&ctx, p, pc, &t, accumulator);
  ctx.function->step(&ctx, in->p5, argv);
  int rc = KORVEX_OK;
  if (ctx.errorOrAux && ctx.errorCode) {
    takeFunctionError(p, &t);
    rc = ctx.errorCode;
  }
  if (ctx.skipFlag && pc > 0) {
    const Instruction& before = p->ops[pc - 1];
    if (before.opcode == op::CollSeq && before.p1) p->registers[before.p1].setInt64(1);
  }
  t.releaseFull();
  return rc;
}

int finishAggregate(Program* p, int pc) {
  const Instruction* in = &p->ops[pc];
  Value* accumulator = &p->registers[in->p1];
  int rc = accumulator->finalizeAggregate(in->p4.function);
  if (rc) {
    takeFunctionError(p, accumulator);
    return rc;
  }
  return checkResult(accumulator, p->connection->encoding);
}

}  // namespace korvex
