// Test-only SQL functions and compiler switches for the script tests:
//
//   korvex3_test_functions DB   ;# registers the functions below on DB
//   korvex3_test_calls          ;# calls of counter() so far (then zeroed)
//   korvex3_optimizations DB ?MASK?  ;# the disabled-optimisation mask
//
// Functions with effects the tests observe: counter() (counts its calls,
// returns the count), nondeterministic(x) (returns x, never constant),
// lastarg(...) (its last argument, any number of them).
#include <tcl.h>

#include <cstring>

#include "core/connection.h"
#include "core/function_registry.h"
#include "tests/tcl_support/test_support.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex::testing {
namespace {

// Process-wide, so the calls on every connection add up here. Only korvex3_test_calls sets it
// back; registering the functions again leaves it as it is.
int gCounterCalls = 0;

void identity(FunctionContext* ctx, int, Value** argv) { resultValue(ctx, argv[0]); }

// The -1 in the table lets lastarg be called with no arguments. The check then prevents a read of
// argv[-1], and no result is set.
void lastArgument(FunctionContext* ctx, int argc, Value** argv) {
  if (argc > 0) resultValue(ctx, argv[argc - 1]);
}

void counterFunction(FunctionContext* ctx, int, Value**) { resultInt(ctx, ++gCounterCalls); }

struct Registration {
  const char* name;
  int argc;
  bool deterministic;
  ScalarFunction scalar;
  ScalarFunction step;
  FinalFunction final;
};

const Registration kFunctions[] = {
    {"lastarg", -1, true, lastArgument, nullptr, nullptr},
    {"counter", 0, false, counterFunction, nullptr, nullptr},
    {"nondeterministic", 1, false, identity, nullptr, nullptr},
};

int testFunctionsCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB");
    return TCL_ERROR;
  }
  Connection* c = connectionOf(interp, objv[1]);
  if (!c) return TCL_ERROR;
  // Stops at the first failure, so functions earlier in the table stay registered on the
  // connection.
  for (const Registration& r : kFunctions) {
    // counter and nondeterministic go without FUNC_CONSTANT, so the engine is not told that equal
    // arguments give equal results.
    const int flags = ENC_UTF8 | (r.deterministic ? FUNC_CONSTANT : 0);
    if (createFunction(c, r.name, r.argc, flags, nullptr, r.scalar, r.step, r.final, nullptr) !=
        0) {
      Tcl_AppendResult(interp, "cannot register ", r.name, nullptr);
      return TCL_ERROR;
    }
  }
  return TCL_OK;
}

int testCallsCommand(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  // The count is copied into the result object before it is zeroed; the other order would report
  // 0.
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
    // Parsed into a local first, so a malformed MASK leaves the connection's setting untouched.
    if (Tcl_GetIntFromObj(interp, objv[2], &mask) != TCL_OK) return TCL_ERROR;
    c->disabledOptimizations = uint32_t(mask);
  }
  // Read after the assignment, so a call with MASK returns the new mask, not the previous one.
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
