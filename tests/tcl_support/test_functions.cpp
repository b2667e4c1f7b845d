// Test-only SQL functions and compiler switches for the script tests,
// until the built-in function library is part of the build:
//
//   korvex3_test_functions DB   ;# registers the functions below on DB
//   korvex3_test_calls          ;# calls of counter() so far (then zeroed)
//   korvex3_optimizations DB ?MASK?  ;# the disabled-optimisation mask
//
// Functions: typeof(x), coalesce(...), ifnull(x,y), likely(x),
// unlikely(x), likelihood(x,p), lastarg(...) (its last argument), counter() (counts its calls, returns the
// count), nondeterministic(x) (returns x, never constant), count(),
// count(x), sum(x) (integers only), max(x) (aggregate, min/max flag).
// Flags the registration interface does not take (coalesce, likelihood,
// typeof, min/max) are set on the definitions afterwards.
#include <tcl.h>

#include <cstring>

#include "core/connection.h"
#include "core/function_registry.h"
#include "tcl/script_connection.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex::testing {
namespace {

int gCounterCalls = 0;

void typeofFunction(FunctionContext* ctx, int, Value** argv) {
  static const char* const kNames[] = {"", "integer", "real", "text", "blob", "null"};
  resultText(ctx, kNames[argv[0]->datatypeOf()], -1, VALUE_STATIC);
}

void firstNotNull(FunctionContext* ctx, int argc, Value** argv) {
  for (int i = 0; i < argc; i++) {
    if (argv[i]->datatypeOf() != DATATYPE_NULL) {
      resultValue(ctx, argv[i]);
      return;
    }
  }
}

void identity(FunctionContext* ctx, int, Value** argv) { resultValue(ctx, argv[0]); }

void lastArgument(FunctionContext* ctx, int argc, Value** argv) {
  if (argc > 0) resultValue(ctx, argv[argc - 1]);
}

void counterFunction(FunctionContext* ctx, int, Value**) { resultInt(ctx, ++gCounterCalls); }

struct Sum {
  int64_t total;
  int64_t count;
};

void countStep(FunctionContext* ctx, int argc, Value** argv) {
  auto* s = static_cast<Sum*>(aggregateContext(ctx, sizeof(Sum)));
  if (s && (argc == 0 || argv[0]->datatypeOf() != DATATYPE_NULL)) s->count++;
}

void countFinal(FunctionContext* ctx) {
  auto* s = static_cast<Sum*>(aggregateContext(ctx, 0));
  resultInt64(ctx, s ? s->count : 0);
}

void sumStep(FunctionContext* ctx, int, Value** argv) {
  auto* s = static_cast<Sum*>(aggregateContext(ctx, sizeof(Sum)));
  if (s && argv[0]->datatypeOf() != DATATYPE_NULL) {
    s->total += argv[0]->intValue();
    s->count++;
  }
}

void sumFinal(FunctionContext* ctx) {
  auto* s = static_cast<Sum*>(aggregateContext(ctx, 0));
  if (s && s->count) resultInt64(ctx, s->total);
}

struct Max {
  bool seen;
  int64_t value;
};

void maxStep(FunctionContext* ctx, int, Value** argv) {
  auto* m = static_cast<Max*>(aggregateContext(ctx, sizeof(Max)));
  if (!m || argv[0]->datatypeOf() == DATATYPE_NULL) return;
  const int64_t v = argv[0]->intValue();
  if (!m->seen || v > m->value) {
    m->seen = true;
    m->value = v;
  } else {
    ctx->skipFlag = 1;  // this row did not set the maximum
  }
}

void maxFinal(FunctionContext* ctx) {
  auto* m = static_cast<Max*>(aggregateContext(ctx, 0));
  if (m && m->seen) resultInt64(ctx, m->value);
}

Connection* connectionOf(Tcl_Interp* interp, Tcl_Obj* name) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info) || !info.objClientData) {
    Tcl_AppendResult(interp, "no such handle: ", Tcl_GetString(name), nullptr);
    return nullptr;
  }
  return static_cast<tcl::ScriptConnection*>(info.objClientData)->connection;
}

struct Registration {
  const char* name;
  int argc;
  bool deterministic;
  ScalarFunction scalar;
  ScalarFunction step;
  FinalFunction final;
  uint16_t extraFlags;
};

const Registration kFunctions[] = {
    {"typeof", 1, true, typeofFunction, nullptr, nullptr, FUNC_TYPEOF},
    {"coalesce", -1, true, firstNotNull, nullptr, nullptr, FUNC_COALESCE},
    {"ifnull", 2, true, firstNotNull, nullptr, nullptr, FUNC_COALESCE},
    {"likely", 1, true, identity, nullptr, nullptr, FUNC_LIKELIHOOD},
    {"unlikely", 1, true, identity, nullptr, nullptr, FUNC_LIKELIHOOD},
    {"likelihood", 2, true, identity, nullptr, nullptr, FUNC_LIKELIHOOD},
    {"lastarg", -1, true, lastArgument, nullptr, nullptr, 0},
    {"counter", 0, false, counterFunction, nullptr, nullptr, 0},
    {"nondeterministic", 1, false, identity, nullptr, nullptr, 0},
    {"count", 0, false, nullptr, countStep, countFinal, FUNC_COUNT},
    {"count", 1, false, nullptr, countStep, countFinal, 0},
    {"sum", 1, false, nullptr, sumStep, sumFinal, 0},
    {"max", 1, false, nullptr, maxStep, maxFinal, FUNC_MINMAX | FUNC_NEEDS_COLLATION},
};

int testFunctionsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  for (const Registration& r : kFunctions) {
    const int flags = ENC_UTF8 | (r.deterministic ? FUNC_CONSTANT : 0);
    if (createFunction(c, r.name, r.argc, flags, nullptr, r.scalar, r.step, r.final, nullptr) !=
        0) {
      Tcl_AppendResult(interp, "cannot register ", r.name, nullptr);
      return TCL_ERROR;
    }
    FunctionDef* def = findFunction(c, r.name, int(std::strlen(r.name)), r.argc, ENC_UTF8, false);
    if (def) def->flags |= r.extraFlags;
  }
  return TCL_OK;
}

int testCallsCommand(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(gCounterCalls));
  gCounterCalls = 0;
  return TCL_OK;
}

int optimizationsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB ?MASK?");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  if (objc == 3) {
    int mask = 0;
    if (Tcl_GetIntFromObj(interp, objv[2], &mask) != TCL_OK) return TCL_ERROR;
    c->disabledOptimizations = uint32_t(mask);
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(int(c->disabledOptimizations)));
  return TCL_OK;
}

}  // namespace

void registerTestFunctionCommands(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "korvex3_test_functions", testFunctionsCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_test_calls", testCallsCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_optimizations", optimizationsCommand, nullptr, nullptr);
}

}  // namespace korvex::testing
