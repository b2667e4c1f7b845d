// The korvex3 command: opens a database and creates its handle command.
#pragma once

#include <tcl.h>

namespace korvex::tcl {

// The package initialisation behind Korvex3_Init.
int initPackage(Tcl_Interp* interp);

int korvexCommand(ClientData clientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

}  // namespace korvex::tcl
