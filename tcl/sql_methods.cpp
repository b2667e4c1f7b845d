// Methods that run SQL and report about it, and the statement cache.
#include <cstring>

#include "core/connection.h"
#include "core/statement.h"
#include "tcl/methods.h"

namespace korvex::tcl {
namespace {

int wrongArgs(Tcl_Interp* interp, Tcl_Obj* const objv[], const char* usage) {
  Tcl_WrongNumArgs(interp, 2, objv, usage);
  return TCL_ERROR;
}

}  // namespace

void flushStatementCache(ScriptConnection* sc) {
  CachedStatement* entry = sc->cacheFirst;
  while (entry) {
    CachedStatement* next = entry->next;
    finalizeStatement(entry->statement);
    for (int i = 0; i < entry->heldCount; ++i) Tcl_DecrRefCount(entry->heldValues[i]);
    Tcl_Free(reinterpret_cast<char*>(entry->heldValues));
    Tcl_Free(reinterpret_cast<char*>(entry));
    entry = next;
  }
  sc->cacheFirst = sc->cacheLast = nullptr;
  sc->cacheCount = 0;
}

int methodCache(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3) return wrongArgs(interp, objv, "cache option ?arg?");
  return notYetAvailable(interp, "cache");
}

int methodChanges(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) return wrongArgs(interp, objv, "");
  return notYetAvailable(interp, "changes");
}

int methodComplete(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return notYetAvailable(interp, "complete");
}

int methodErrorcode(ScriptConnection* sc, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(errorCode(sc->connection)));
  return TCL_OK;
}

int methodEval(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3 || objc > 5) return wrongArgs(interp, objv, "SQL ?ARRAY-NAME? ?SCRIPT?");
  return notYetAvailable(interp, "eval");
}

int methodExists(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return notYetAvailable(interp, "exists");
}

int methodInterrupt(ScriptConnection* sc, Tcl_Interp*, int, Tcl_Obj* const[]) {
  interruptConnection(sc->connection);
  return TCL_OK;
}

int methodLastInsertRowid(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) return wrongArgs(interp, objv, "");
  return notYetAvailable(interp, "last_insert_rowid");
}

int methodNullvalue(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc > 3) return wrongArgs(interp, objv, "NULLVALUE");
  return notYetAvailable(interp, "nullvalue");
}

int methodOnecolumn(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return notYetAvailable(interp, "onecolumn");
}

int methodStatus(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "(step|sort|autoindex)");
  return notYetAvailable(interp, "status");
}

int methodTotalChanges(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) return wrongArgs(interp, objv, "");
  return notYetAvailable(interp, "total_changes");
}

int methodVersion(ScriptConnection*, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetResult(interp, const_cast<char*>("3.8.9"), TCL_STATIC);
  return TCL_OK;
}

}  // namespace korvex::tcl
