// Methods for transactions run from scripts, bulk copy, backup and restore,
// and incremental blob channels.
#include "core/connection.h"
#include "tcl/methods.h"

namespace korvex::tcl {
// Works from the head until the list is empty, so a handle with no channels needs no special case.
// The head moves on before its channel is unregistered, because the blob may be freed during that
// call.
void closeBlobChannels(ScriptConnection* sc) {
  while (BlobChannel* blob = sc->blobChannels) {
    // Unregistering closes the channel, whose close procedure unlinks it.
    sc->blobChannels = blob->next;
    Tcl_UnregisterChannel(sc->interp, blob->channel);
  }
}

int methodBackup(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "?DATABASE? FILENAME");
  return notYetAvailable(interp, "backup");
}

int methodCopy(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // objc also counts the handle and the method name, so the three required arguments make 5 and
  // both optional ones 7.
  if (objc < 5 || objc > 7) {
    return wrongArgs(interp, objv, "CONFLICT-ALGORITHM TABLE FILENAME ?SEPARATOR? ?NULLINDICATOR?");
  }
  return notYetAvailable(interp, "copy");
}

int methodIncrblob(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // The -readonly and DB words add one each, from 5 up to 7.
  if (objc < 5 || objc > 7) return wrongArgs(interp, objv, "?-readonly? ?DB? TABLE COLUMN ROWID");
  return notYetAvailable(interp, "incrblob");
}

int methodRestore(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "?DATABASE? FILENAME");
  return notYetAvailable(interp, "restore");
}

int methodTransaction(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  // SCRIPT alone gives an objc of 3; a TYPE before it gives 4.
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "[TYPE] SCRIPT");
  return notYetAvailable(interp, "transaction");
}

}  // namespace korvex::tcl
