// Methods that plug scripts into the engine's hooks: the authorizer, busy
// handling and timeout, progress, trace, profile, the commit, rollback,
// update and log hooks, collation-needed, and extension loading. The SQL
// functions and collations are in script_functions.cpp; the adapters the
// engine calls are in hook_adapters.cpp.
#include <cstring>

#include "core/connection.h"
#include "core/connection_hooks.h"
#include "tcl/hook_adapters.h"
#include "tcl/methods.h"

namespace korvex::tcl {
namespace {

// Replaces a stored script text by the value (a blank value clears it).
// Returns whether a script is set now.
bool replaceScriptText(char** slot, Tcl_Obj* value) {
  Tcl_Free(*slot);
  *slot = nullptr;
  int length = 0;
  const char* text = Tcl_GetStringFromObj(value, &length);
  if (isBlankScript(text, length)) return false;
  *slot = Tcl_Alloc(unsigned(length) + 1);
  std::memcpy(*slot, text, size_t(length) + 1);
  return true;
}

void setResultText(Tcl_Interp* interp, const char* text) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(text ? text : "", -1));
}

// The common form of authorizer, commit_hook, trace and profile: no
// argument queries the script, one sets it (blank removes it). Returns
// -1 after a query, 1 when a script is set now, 0 when it was removed.
int queryOrSet(Tcl_Interp* interp, int objc, Tcl_Obj* const objv[], char** slot) {
  if (objc == 2) {
    setResultText(interp, *slot);
    return -1;
  }
  return replaceScriptText(slot, objv[2]) ? 1 : 0;
}

// update_hook, rollback_hook and wal_hook: the old script object is the
// result; a new non-blank one is stored; then all three are registered
// again.
int rowHookMethod(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[],
                  Tcl_Obj** slot) {
  if (objc > 3) return wrongArgs(interp, objv, "?SCRIPT?");
  if (*slot) Tcl_SetObjResult(interp, *slot);
  if (objc == 3) {
    if (*slot) Tcl_DecrRefCount(*slot);
    *slot = nullptr;
    int length = 0;
    const char* text = Tcl_GetStringFromObj(objv[2], &length);
    if (!isBlankScript(text, length)) {
      *slot = objv[2];
      Tcl_IncrRefCount(*slot);
    }
  }
  registerRowHooks(sc);
  return TCL_OK;
}

}  // namespace

int methodAuthorizer(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  int set = queryOrSet(interp, objc, objv, &sc->authScript);
  if (set >= 0) setAuthorizer(sc->connection, set ? authorizerAdapter : nullptr, sc);
  return TCL_OK;
}

int methodBusy(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "CALLBACK");
  int set = queryOrSet(interp, objc, objv, &sc->busyScript);
  // Installing a handler (or none) also ends any busy timeout.
  if (set >= 0) setBusyHandler(sc->connection, set ? busyAdapter : nullptr, set ? sc : nullptr);
  return TCL_OK;
}

int methodCollationNeeded(ScriptConnection* sc, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SCRIPT");
  if (sc->collationNeededScript) Tcl_DecrRefCount(sc->collationNeededScript);
  sc->collationNeededScript = nullptr;
  int length = 0;
  const char* text = Tcl_GetStringFromObj(objv[2], &length);
  // A blank script removes the callback: run, it would make the
  // collation's name the command.
  if (!isBlankScript(text, length)) {
    sc->collationNeededScript = Tcl_DuplicateObj(objv[2]);
    Tcl_IncrRefCount(sc->collationNeededScript);
  }
  setCollationNeeded(sc->connection, sc,
                     sc->collationNeededScript ? collationNeededAdapter : nullptr);
  return TCL_OK;
}

int methodCommitHook(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  int set = queryOrSet(interp, objc, objv, &sc->commitScript);
  if (set >= 0) setCommitHook(sc->connection, set ? commitAdapter : nullptr, sc);
  return TCL_OK;
}

int methodEnableLoadExtension(ScriptConnection* sc, Tcl_Interp* interp, int objc,
                              Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "BOOLEAN");
  int enable = 0;
  if (Tcl_GetBooleanFromObj(interp, objv[2], &enable) != TCL_OK) return TCL_ERROR;
  enableLoadExtension(sc->connection, enable != 0);
  return TCL_OK;
}

int methodProfile(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  int set = queryOrSet(interp, objc, objv, &sc->profileScript);
  if (set >= 0) setProfileHook(sc->connection, set ? profileAdapter : nullptr, sc);
  return TCL_OK;
}

int methodProgress(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    setResultText(interp, sc->progressScript);
    return TCL_OK;
  }
  if (objc != 4) return wrongArgs(interp, objv, "N CALLBACK");
  int interval = 0;
  if (Tcl_GetIntFromObj(interp, objv[2], &interval) != TCL_OK) return TCL_ERROR;
  if (replaceScriptText(&sc->progressScript, objv[3])) {
    setProgressHandler(sc->connection, interval, progressAdapter, sc);
  } else {
    setProgressHandler(sc->connection, 0, nullptr, nullptr);
  }
  return TCL_OK;
}

int methodRollbackHook(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return rowHookMethod(sc, interp, objc, objv, &sc->rollbackHookScript);
}

int methodTimeout(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "MILLISECONDS");
  int milliseconds = 0;
  if (Tcl_GetIntFromObj(interp, objv[2], &milliseconds) != TCL_OK) return TCL_ERROR;
  // The timed handler replaces any busy script, so `busy` no longer
  // reports one.
  Tcl_Free(sc->busyScript);
  sc->busyScript = nullptr;
  setBusyTimeout(sc->connection, milliseconds);
  return TCL_OK;
}

int methodTrace(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  int set = queryOrSet(interp, objc, objv, &sc->traceScript);
  if (set >= 0) setTraceHook(sc->connection, set ? traceAdapter : nullptr, sc);
  return TCL_OK;
}

int methodUnlockNotify(ScriptConnection*, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  // TCL_STATIC makes the interpreter keep this pointer without copying or freeing it, which suits
  // a string literal.
  Tcl_SetResult(interp, const_cast<char*>("unlock_notify not available in this build"),
                TCL_STATIC);
  return TCL_ERROR;
}

int methodUpdateHook(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return rowHookMethod(sc, interp, objc, objv, &sc->updateHookScript);
}

int methodWalHook(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  return rowHookMethod(sc, interp, objc, objv, &sc->walHookScript);
}

}  // namespace korvex::tcl
