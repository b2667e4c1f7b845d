#include "tcl/connection_command.h"

#include <cstring>

namespace korvex::tcl {

int korvexCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    const char* arg = Tcl_GetString(objv[1]);
    if (std::strcmp(arg, "-version") == 0) {
      Tcl_AppendResult(interp, "3.8.9", nullptr);
      return TCL_OK;
    }
    if (std::strcmp(arg, "-has-codec") == 0) {
      Tcl_AppendResult(interp, "0", nullptr);
      return TCL_OK;
    }
  }
  Tcl_AppendResult(interp, "opening databases is not yet available", nullptr);
  return TCL_ERROR;
}

}  // namespace korvex::tcl
