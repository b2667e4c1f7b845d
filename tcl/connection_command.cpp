#include "tcl/connection_command.h"

#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "base/version.h"
#include "core/connection.h"
#include "tcl/script_connection.h"

namespace korvex::tcl {
namespace {

constexpr const char* kUsage =
    "HANDLE FILENAME ?-vfs VFSNAME? ?-readonly BOOLEAN? ?-create BOOLEAN? ?-nomutex BOOLEAN? "
    "?-fullmutex BOOLEAN? ?-uri BOOLEAN?";

// Applies one option/value pair to the open flags. Returns TCL_ERROR with
// the interpreter's message on a bad boolean or an unknown option.
int applyOption(Tcl_Interp* interp, const char* option, Tcl_Obj* value, int* flags,
                const char** vfsName) {
  // Accepted with its value ignored, before the boolean conversion that would reject arbitrary
  // text.
  if (std::strcmp(option, "-key") == 0) return TCL_OK;
  if (std::strcmp(option, "-vfs") == 0) {
    *vfsName = Tcl_GetString(value);
    return TCL_OK;
  }
  static const char* const kBooleans[] = {"-readonly", "-create", "-nomutex", "-fullmutex", "-uri"};
  // The index found here selects the switch case below, so the array and the cases must keep the
  // same order.
  int which = -1;
  for (int i = 0; i < 5; ++i) {
    if (std::strcmp(option, kBooleans[i]) == 0) which = i;
  }
  if (which < 0) {
    Tcl_AppendResult(interp, "unknown option: ", option, nullptr);
    return TCL_ERROR;
  }
  int on = 0;
  if (Tcl_GetBooleanFromObj(interp, value, &on) != TCL_OK) return TCL_ERROR;
  int& f = *flags;
  switch (which) {
    case 0:  // -readonly
      // Turning this on also clears create, and turning it off does not bring create back:
      // "-readonly 1 -readonly 0" ends read-write without create.
      if (on) f = (f & ~(OpenReadWrite | OpenCreate)) | OpenReadOnly;
      else f = (f & ~OpenReadOnly) | OpenReadWrite;
      break;
    case 1:  // -create
      // Create is refused while read-only is set, so "-readonly 1 -create 1" stays read-only.
      if (on && !(f & OpenReadOnly)) f |= OpenCreate;
      else f &= ~OpenCreate;
      break;
    case 2:  // -nomutex
      // The two mutex flags exclude each other; the one switched on last wins.
      if (on) f = (f | OpenNoMutex) & ~OpenFullMutex;
      else f &= ~OpenNoMutex;
      break;
    case 3:  // -fullmutex
      if (on) f = (f | OpenFullMutex) & ~OpenNoMutex;
      else f &= ~OpenFullMutex;
      break;
    case 4:  // -uri
      if (on) f |= OpenUri;
      else f &= ~OpenUri;
      break;
  }
  return TCL_OK;
}

}  // namespace

int korvexCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 2) {
    const char* arg = Tcl_GetString(objv[1]);
    if (std::strcmp(arg, "-version") == 0) {
      Tcl_AppendResult(interp, KORVEX_VERSION, nullptr);
      return TCL_OK;
    }
    if (std::strcmp(arg, "-has-codec") == 0) {
      Tcl_AppendResult(interp, "0", nullptr);
      return TCL_OK;
    }
  }
  int flags = OpenReadWrite | OpenCreate | OpenNoMutex;
  const char* vfsName = nullptr;
  // Options are read before the argument count is checked, in order, so a
  // later option can undo an earlier one.
  if (objc > 4) {
    for (int i = 3; i + 1 < objc; i += 2) {
      if (applyOption(interp, Tcl_GetString(objv[i]), objv[i + 1], &flags, &vfsName) != TCL_OK) {
        return TCL_ERROR;
      }
    }
  }
  if (objc < 3 || (objc & 1) == 0) {
    Tcl_WrongNumArgs(interp, 1, objv, kUsage);
    return TCL_ERROR;
  }

  auto* sc = reinterpret_cast<ScriptConnection*>(Tcl_AttemptAlloc(sizeof(ScriptConnection)));
  if (!sc) {
    Tcl_SetResult(interp, const_cast<char*>("malloc failed"), TCL_STATIC);
    return TCL_ERROR;
  }
  std::memset(sc, 0, sizeof *sc);

  Tcl_DString translated;
  const char* name = Tcl_TranslateFileName(interp, Tcl_GetString(objv[2]), &translated);
  if (!name) {
    Tcl_Free(reinterpret_cast<char*>(sc));
    return TCL_ERROR;
  }
  Connection* connection = nullptr;
  int rc = openConnection(name, flags, vfsName, &connection);
  Tcl_DStringFree(&translated);

  char* message = nullptr;
  if (connection && errorCode(connection) != KORVEX_OK) {
    message = formatNew("%s", errorMessage(connection));
    closeConnection(connection);
    connection = nullptr;
  } else if (!connection) {
    message = formatNew("%s", resultCodeText(rc));
  }
  if (!connection) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message ? message : "out of memory", -1));
    memFree(message);
    Tcl_Free(reinterpret_cast<char*>(sc));
    return TCL_ERROR;
  }
  sc->connection = connection;
  sc->cacheCapacity = 10;
  sc->interp = interp;
  Tcl_CreateObjCommand(interp, Tcl_GetString(objv[1]), handleCommand, sc, handleDeleted);
  return TCL_OK;
}

}  // namespace korvex::tcl
