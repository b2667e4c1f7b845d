// Methods that plug scripts into the engine: SQL functions, collations, the
// authorizer and the hooks.
#include "core/connection.h"
#include "tcl/methods.h"

namespace korvex::tcl {
// Each node is unlinked before it is freed, so the list heads never point at released memory and a
// second call finds both lists empty. freeRecord calls this once no running method still uses the
// record.
void freeScriptCallbacks(ScriptConnection* sc) {
  while (ScriptFunction* f = sc->functions) {
    sc->functions = f->next;
    // The node holds a counted reference to its script object, so it gives up that reference
    // instead of freeing the object, which may have other holders.
    if (f->script) Tcl_DecrRefCount(f->script);
    Tcl_Free(f->name);
    Tcl_Free(reinterpret_cast<char*>(f));
  }
  while (ScriptCollation* c = sc->collations) {
    sc->collations = c->next;
    // Unlike a function's script, this one is a plain character buffer owned by the node, so it is
    // freed directly.
    Tcl_Free(c->script);
    Tcl_Free(reinterpret_cast<char*>(c));
  }
}

// objc counts the handle name and the method word too, so objc > 3 rejects a second argument: "db
// authorizer" is 2 words and "db authorizer cb" is 3.
int methodAuthorizer(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notYetAvailable(interp, "authorizer");
}

int methodBusy(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "CALLBACK");
  return notYetAvailable(interp, "busy");
}

int methodCollate(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // Both arguments are required: "db collate NAME SCRIPT" is exactly four words.
  if (objc != 4) return wrongArgs(interp, objv, "NAME SCRIPT");
  return notYetAvailable(interp, "collate");
}

int methodCollationNeeded(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SCRIPT");
  return notYetAvailable(interp, "collation_needed");
}

int methodCommitHook(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notYetAvailable(interp, "commit_hook");
}

int methodEnableLoadExtension(ScriptConnection*, Tcl_Interp* interp, int objc,
                              Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "BOOLEAN");
  return notYetAvailable(interp, "enable_load_extension");
}

int methodFunction(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // Only a lower bound, because switches may stand between the name and the script; the shortest
  // accepted call has four words.
  if (objc < 4) return wrongArgs(interp, objv, "NAME ?SWITCHES? SCRIPT");
  return notYetAvailable(interp, "function");
}

int methodProfile(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notYetAvailable(interp, "profile");
}

int methodProgress(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // Takes both arguments or neither: "db progress 100" has three words and gets the usage message.
  if (objc != 2 && objc != 4) return wrongArgs(interp, objv, "N CALLBACK");
  return notYetAvailable(interp, "progress");
}

int methodRollbackHook(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?SCRIPT?");
  return notYetAvailable(interp, "rollback_hook");
}

int methodTimeout(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "MILLISECONDS");
  return notYetAvailable(interp, "timeout");
}

int methodTrace(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?CALLBACK?");
  return notYetAvailable(interp, "trace");
}

int methodUnlockNotify(ScriptConnection*, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  // TCL_STATIC makes the interpreter keep this pointer without copying or freeing it, which suits
  // a string literal.
  Tcl_SetResult(interp, const_cast<char*>("unlock_notify not available in this build"),
                TCL_STATIC);
  return TCL_ERROR;
}

int methodUpdateHook(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?SCRIPT?");
  return notYetAvailable(interp, "update_hook");
}

int methodWalHook(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "?SCRIPT?");
  return notYetAvailable(interp, "wal_hook");
}

}  // namespace korvex::tcl
