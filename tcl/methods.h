// The handle command's methods. Each takes the record, the interpreter and
// the whole word list (objv[0] is the handle name, objv[1] the method) and
// checks its argument count before doing anything else.
#pragma once

#include <tcl.h>

#include "tcl/script_connection.h"

namespace korvex::tcl {

// The interpreter's standard report naming the handle and the method, then
// usage; always TCL_ERROR.
inline int wrongArgs(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* usage) {
  Tcl_WrongNumArgs(interp, 2, objv, usage);
  return TCL_ERROR;
}

using Method = int (*)(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]);

// Running SQL and reporting about it.
int methodCache(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodChanges(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodComplete(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodErrorcode(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodEval(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodExists(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodInterrupt(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodLastInsertRowid(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodNullvalue(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodOnecolumn(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodStatus(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodTotalChanges(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodVersion(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);

// Script callbacks and hooks.
int methodAuthorizer(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodBusy(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodCollate(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodCollationNeeded(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodCommitHook(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodEnableLoadExtension(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodFunction(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodProfile(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodProgress(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodRollbackHook(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodTimeout(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodTrace(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodUnlockNotify(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodUpdateHook(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodWalHook(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);

// Transactions, bulk copy, backup and blob channels.
int methodBackup(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodCopy(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodIncrblob(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodRestore(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);
int methodTransaction(ScriptConnection*, Tcl_Interp*, int, Tcl_Obj* const[]);

// Unregisters (and so closes) every open blob channel of the handle.
void closeBlobChannels(ScriptConnection* sc);
// Frees the script functions and collations of the handle.
void freeScriptCallbacks(ScriptConnection* sc);

}  // namespace korvex::tcl
