// transaction: a script run inside a transaction, or inside a savepoint
// when nested in another transaction script.
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "tcl/methods.h"

namespace korvex::tcl {
namespace {

// Runs one of the binding's own transaction statements: the authorizer
// script is not asked about them.
int runOwnStatement(ScriptConnection* sc, const char* sql) {
  sc->authSuspend++;
  int rc = executeSql(sc->connection, sql, nullptr, nullptr, nullptr);
  sc->authSuspend--;
  return rc;
}

}  // namespace

int methodTransaction(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "[TYPE] SCRIPT");
  const char* begin = "SAVEPOINT _tcl_transaction";
  // Nested scripts always use the savepoint: their TYPE is not looked at.
  if (sc->transactionDepth == 0 && objc == 4) {
    static const char* const kTypes[] = {"deferred", "exclusive", "immediate", nullptr};
    enum { Deferred, Exclusive, Immediate };
    int type = Deferred;
    if (Tcl_GetIndexFromObj(interp, objv[2], kTypes, "transaction type", 0, &type) != TCL_OK) {
      return TCL_ERROR;
    }
    if (type == Exclusive) begin = "BEGIN EXCLUSIVE";
    if (type == Immediate) begin = "BEGIN IMMEDIATE";
  }
  if (runOwnStatement(sc, begin) != KORVEX_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(errorMessage(sc->connection), -1));
    return TCL_ERROR;
  }

  sc->transactionDepth++;
  int status = Tcl_EvalObjEx(interp, objv[objc - 1], 0);
  sc->transactionDepth--;
  // A script that deleted the handle took the connection with it.
  if (sc->deleted) return status;

  const char* close;
  if (status == TCL_ERROR) {
    close = sc->transactionDepth == 0 ? "ROLLBACK"
                                      : "ROLLBACK TO _tcl_transaction ; RELEASE _tcl_transaction";
  } else {
    // return, break and continue leave the script normally: commit.
    close = sc->transactionDepth == 0 ? "COMMIT" : "RELEASE _tcl_transaction";
  }
  if (runOwnStatement(sc, close) != KORVEX_OK) {
    if (status != TCL_ERROR) {
      Tcl_AppendResult(interp, errorMessage(sc->connection), static_cast<char*>(nullptr));
    }
    runOwnStatement(sc, "ROLLBACK");
    status = TCL_ERROR;
  }
  return status;
}

}  // namespace korvex::tcl
