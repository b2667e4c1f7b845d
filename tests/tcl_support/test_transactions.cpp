// A test-only command that opens and ends B-tree transactions on a handle's
// main database directly, so that script tests can hold file locks (in a
// second process, say) before SQL transactions exist:
//
//   korvex3_test_btree DB begin LEVEL   ;# 0 read, 1 write, 2 exclusive write
//   korvex3_test_btree DB commit
//   korvex3_test_btree DB rollback
//
// The result is the outcome's message ("not an error" on success); a busy
// lock goes through the connection's busy handler as for any statement.
#include <tcl.h>

#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "storage/btree.h"
#include "tcl/script_connection.h"

namespace korvex::testing {
namespace {

int testBtreeCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB begin LEVEL | DB commit | DB rollback");
    return TCL_ERROR;
  }
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(objv[1]), &info) || !info.objClientData) {
    Tcl_AppendResult(interp, "no such handle: ", Tcl_GetString(objv[1]), nullptr);
    return TCL_ERROR;
  }
  Connection* c = static_cast<tcl::ScriptConnection*>(info.objClientData)->connection;
  BtreeFile* b = c->databases[0].btree;
  const char* action = Tcl_GetString(objv[2]);
  int rc;
  if (std::strcmp(action, "begin") == 0 && objc == 4) {
    int level = 0;
    if (Tcl_GetIntFromObj(interp, objv[3], &level) != TCL_OK) return TCL_ERROR;
    // Each begin is a fresh lock request, as at the start of a statement.
    c->busy.count = 0;
    rc = btreeBeginTransaction(b, level);
  } else if (std::strcmp(action, "commit") == 0) {
    rc = btreeCommit(b);
  } else if (std::strcmp(action, "rollback") == 0) {
    rc = btreeRollback(b, KORVEX_OK, false);
  } else {
    Tcl_AppendResult(interp, "bad action: ", action, nullptr);
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(resultCodeText(rc), -1));
  return TCL_OK;
}

}  // namespace

void registerTestTransactionCommands(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "korvex3_test_btree", testBtreeCommand, nullptr, nullptr);
}

}  // namespace korvex::testing
