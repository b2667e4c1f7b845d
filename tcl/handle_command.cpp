#include <cstring>

#include "core/connection.h"
#include "tcl/methods.h"
#include "tcl/script_connection.h"

namespace korvex::tcl {
namespace {

int methodClose(ScriptConnection*, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  // Everything else happens in the deletion procedure.
  Tcl_DeleteCommand(interp, Tcl_GetString(objv[0]));
  return TCL_OK;
}

int methodRekey(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // No encryption codec is built in, so a key changes nothing.
  if (objc != 3) {
    Tcl_WrongNumArgs(interp, 2, objv, "KEY");
    return TCL_ERROR;
  }
  return TCL_OK;
}

// The method table, in the order the "bad option" message lists them.
struct MethodEntry {
  const char* name;
  Method method;
};

const MethodEntry kMethods[] = {
    {"authorizer", methodAuthorizer},
    {"backup", methodBackup},
    {"busy", methodBusy},
    {"cache", methodCache},
    {"changes", methodChanges},
    {"close", methodClose},
    {"collate", methodCollate},
    {"collation_needed", methodCollationNeeded},
    {"commit_hook", methodCommitHook},
    {"complete", methodComplete},
    {"copy", methodCopy},
    {"enable_load_extension", methodEnableLoadExtension},
    {"errorcode", methodErrorcode},
    {"eval", methodEval},
    {"exists", methodExists},
    {"function", methodFunction},
    {"incrblob", methodIncrblob},
    {"interrupt", methodInterrupt},
    {"last_insert_rowid", methodLastInsertRowid},
    {"nullvalue", methodNullvalue},
    {"onecolumn", methodOnecolumn},
    {"profile", methodProfile},
    {"progress", methodProgress},
    {"rekey", methodRekey},
    {"restore", methodRestore},
    {"rollback_hook", methodRollbackHook},
    {"status", methodStatus},
    {"timeout", methodTimeout},
    {"total_changes", methodTotalChanges},
    {"trace", methodTrace},
    {"transaction", methodTransaction},
    {"unlock_notify", methodUnlockNotify},
    {"update_hook", methodUpdateHook},
    {"version", methodVersion},
    {"wal_hook", methodWalHook},
};
constexpr int kMethodCount = int(sizeof(kMethods) / sizeof(kMethods[0]));
static_assert(kMethodCount == 35);

// Tcl_GetIndexFromObjStruct walks entries of this shape.
const char* const* methodNames() {
  static const char* names[kMethodCount + 1];
  if (!names[0]) {
    for (int i = 0; i < kMethodCount; ++i) names[i] = kMethods[i].name;
    names[kMethodCount] = nullptr;
  }
  return names;
}

// Frees what the record owns once nothing uses it any more.
void freeRecord(char* clientData) {
  auto* sc = reinterpret_cast<ScriptConnection*>(clientData);
  freeScriptCallbacks(sc);
  char** texts[] = {&sc->busyScript,    &sc->commitScript, &sc->traceScript,
                    &sc->profileScript, &sc->progressScript, &sc->authScript,
                    &sc->nullText};
  for (char** text : texts) {
    Tcl_Free(*text);
    *text = nullptr;
  }
  Tcl_Obj** objects[] = {&sc->updateHookScript, &sc->rollbackHookScript, &sc->walHookScript,
                         &sc->collationNeededScript};
  for (Tcl_Obj** object : objects) {
    if (*object) Tcl_DecrRefCount(*object);
    *object = nullptr;
  }
  Tcl_Free(clientData);
}

}  // namespace

int handleCommand(ClientData clientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* sc = static_cast<ScriptConnection*>(clientData);
  if (objc < 2) {
    Tcl_WrongNumArgs(interp, 1, objv, "SUBCOMMAND ...");
    return TCL_ERROR;
  }
  int index = 0;
  if (Tcl_GetIndexFromObj(interp, objv[1], methodNames(), "option", 0, &index) != TCL_OK) {
    return TCL_ERROR;
  }
  // The record must outlive this call even if the method deletes the
  // handle: the deletion frees it only when no method is running, and
  // otherwise the last one to return does.
  ++sc->runningMethods;
  int rc = kMethods[index].method(sc, interp, objc, objv);
  if (--sc->runningMethods == 0 && sc->deleted) freeRecord(reinterpret_cast<char*>(sc));
  return rc;
}

void handleDeleted(ClientData clientData) {
  auto* sc = static_cast<ScriptConnection*>(clientData);
  sc->deleted = true;
  flushStatementCache(sc);
  closeBlobChannels(sc);
  // A method of this handle may still be running (its row script deleted the
  // handle); then statements are still open and the connection is closed
  // when the last of them is finalized. The callbacks stay valid until then
  // because the record is freed only after every running method returned.
  if (closeConnection(sc->connection) != 0) closeWhenUnused(sc->connection);
  sc->connection = nullptr;
  if (sc->runningMethods == 0) freeRecord(reinterpret_cast<char*>(sc));
}

}  // namespace korvex::tcl
