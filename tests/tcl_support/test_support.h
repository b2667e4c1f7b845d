// What the test package's commands share: the connection of a handle.
#pragma once

#include <tcl.h>

#include "core/connection.h"
#include "tcl/script_connection.h"

namespace korvex::testing {

// The connection behind the handle command named by name, or null with
// "no such handle: NAME" as the interpreter's result.
inline Connection* connectionOf(Tcl_Interp* interp, Tcl_Obj* name) {
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(name), &info) || !info.objClientData) {
    Tcl_AppendResult(interp, "no such handle: ", Tcl_GetString(name), nullptr);
    return nullptr;
  }
  return static_cast<tcl::ScriptConnection*>(info.objClientData)->connection;
}

}  // namespace korvex::testing
