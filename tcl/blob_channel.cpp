// incrblob: a channel that reads and writes one value in place.
#include "core/connection.h"
#include "tcl/methods.h"

namespace korvex::tcl {
void closeBlobChannels(ScriptConnection* sc) {
  while (BlobChannel* blob = sc->blobChannels) {
    // Unregistering closes the channel, whose close procedure unlinks it.
    sc->blobChannels = blob->next;
    Tcl_UnregisterChannel(sc->interp, blob->channel);
  }
}

int methodIncrblob(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 5 || objc > 7) return wrongArgs(interp, objv, "?-readonly? ?DB? TABLE COLUMN ROWID");
  return notYetAvailable(interp, "incrblob");
}

}  // namespace korvex::tcl
