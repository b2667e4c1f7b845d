// The extension's entry points: the interpreter calls Korvex3_Init when it
// loads the library. Everything else in the library is hidden.
#include <tcl.h>

#include "base/version.h"
#include "tcl/connection_command.h"

// What a package exports is listed in its export map (tcl/exports.map for
// this one); on Windows the build turns the map into the DLL's .def file.
#define KORVEX_EXPORT extern "C" __attribute__((visibility("default")))

namespace korvex::tcl {

int initPackage(Tcl_Interp* interp) {
  // The stubs mechanism must be the one these headers describe.
  auto* raw = reinterpret_cast<Tcl_Interp*>(interp);
  struct StubsProbe {
    char* result;
    void (*freeProc)(char*);
    int errorLine;
    const struct TclStubs* stubTable;
  };
  auto* probe = reinterpret_cast<StubsProbe*>(raw);
  if (!probe->stubTable || *reinterpret_cast<const int*>(probe->stubTable) != TCL_STUB_MAGIC) {
    probe->result = const_cast<char*>("interpreter uses an incompatible stubs mechanism");
    probe->freeProc = nullptr;
    return TCL_ERROR;
  }
  if (!Tcl_InitStubs(interp, "8.4", 0)) return TCL_ERROR;
  Tcl_CreateObjCommand(interp, "korvex3", korvex::tcl::korvexCommand, nullptr, nullptr);
  return Tcl_PkgProvide(interp, "korvex3", KORVEX_VERSION);
}

}  // namespace korvex::tcl

KORVEX_EXPORT int Korvex3_Init(Tcl_Interp* interp) { return korvex::tcl::initPackage(interp); }

KORVEX_EXPORT int Tclkorvex3_Init(Tcl_Interp* interp) { return Korvex3_Init(interp); }

KORVEX_EXPORT int Korvex3_Unload(Tcl_Interp*, int) { return TCL_OK; }

KORVEX_EXPORT int Tclkorvex3_Unload(Tcl_Interp* interp, int flags) {
  return Korvex3_Unload(interp, flags);
}
