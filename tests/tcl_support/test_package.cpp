// The test-only Tcl package "korvex3test": the whole binding plus commands
// that drive fault injection. Never part of the product.
//
//   load $libdir/libkorvex3test.so Korvex3test
//   korvex3_fault_alloc N ?PERSIST?   ;# the Nth allocation from now fails
//   korvex3_fault_alloc 0             ;# disarm
//   korvex3_fault_alloc_hits          ;# allocations made to fail so far
// the test functions and compiler switches of test_functions.cpp, the
// log commits of test_log_commits.cpp and the table helpers of
// test_tables.cpp.
#include <tcl.h>

#include "tests/support/fault_alloc.h"

#include "tcl/connection_command.h"

namespace korvex::testing {
void registerTestFunctionCommands(Tcl_Interp* interp);
void registerTestTableCommands(Tcl_Interp* interp);
void registerTestLogCommands(Tcl_Interp* interp);
}

namespace {

int faultAllocCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) {
    Tcl_WrongNumArgs(interp, 1, objv, "N ?PERSIST?");
    return TCL_ERROR;
  }
  int n = 0;
  int persist = 0;
  if (Tcl_GetIntFromObj(interp, objv[1], &n) != TCL_OK) return TCL_ERROR;
  if (objc == 3 && Tcl_GetBooleanFromObj(interp, objv[2], &persist) != TCL_OK) return TCL_ERROR;
  korvex::testing::armAllocationFault(n, persist != 0);
  return TCL_OK;
}

int faultHitsCommand(ClientData, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(korvex::testing::allocationFaultsHit()));
  return TCL_OK;
}

}  // namespace

#define KORVEX_TEST_EXPORT extern "C" __attribute__((visibility("default")))

KORVEX_TEST_EXPORT int Korvex3test_Init(Tcl_Interp* interp) {
  // Must precede the first allocation of the engine in this library.
  korvex::testing::installFaultAllocator();
  if (korvex::tcl::initPackage(interp) != TCL_OK) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "korvex3_fault_alloc", faultAllocCommand, nullptr, nullptr);
  Tcl_CreateObjCommand(interp, "korvex3_fault_alloc_hits", faultHitsCommand, nullptr, nullptr);
  korvex::testing::registerTestFunctionCommands(interp);
  korvex::testing::registerTestTableCommands(interp);
  korvex::testing::registerTestLogCommands(interp);
  return Tcl_PkgProvide(interp, "korvex3test", "3.8.9");
}
