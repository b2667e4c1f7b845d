// backup and restore: a whole database copied to or from a file with an
// online backup job (core/backup.h), 100 pages per step.
#include "base/open_flags.h"
#include "base/result_codes.h"
#include "core/backup.h"
#include "core/connection.h"
#include "tcl/methods.h"

namespace korvex::tcl {
namespace {

constexpr int kPagesPerStep = 100;
constexpr int kRestoreBusyRetries = 3;
constexpr int kRestoreBusySleepMs = 100;

// Sets the result to prefix + the connection's message; TCL_ERROR.
int failWith(Tcl_Interp* interp, const char* prefix, Connection* c) {
  Tcl_ResetResult(interp);
  Tcl_AppendResult(interp, prefix, errorMessage(c), static_cast<char*>(nullptr));
  return TCL_ERROR;
}

}  // namespace

int methodBackup(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "?DATABASE? FILENAME");
  const char* sourceDb = objc == 4 ? Tcl_GetString(objv[2]) : "main";
  const char* fileName = Tcl_GetString(objv[objc - 1]);
  Connection* dest = nullptr;
  if (openConnection(fileName, OpenReadWrite | OpenCreate, nullptr, &dest) != KORVEX_OK) {
    int status = failWith(interp, "cannot open target database: ", dest);
    closeConnection(dest);
    return status;
  }
  int status = TCL_OK;
  BackupJob* job = backupInit(dest, "main", sc->connection, sourceDb);
  if (!job) {
    status = failWith(interp, "backup failed: ", dest);
  } else {
    int rc;
    // A busy source is not waited for: the backup fails at once.
    while ((rc = backupStep(job, kPagesPerStep)) == KORVEX_OK) {
    }
    backupFinish(job);
    if (rc != KORVEX_DONE) status = failWith(interp, "backup failed: ", dest);
  }
  closeConnection(dest);
  return status;
}

int methodRestore(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3 && objc != 4) return wrongArgs(interp, objv, "?DATABASE? FILENAME");
  const char* destDb = objc == 4 ? Tcl_GetString(objv[2]) : "main";
  const char* fileName = Tcl_GetString(objv[objc - 1]);
  Connection* source = nullptr;
  if (openConnection(fileName, OpenReadOnly, nullptr, &source) != KORVEX_OK) {
    int status = failWith(interp, "cannot open source database: ", source);
    closeConnection(source);
    return status;
  }
  int status = TCL_OK;
  BackupJob* job = backupInit(sc->connection, destDb, source, "main");
  if (!job) {
    status = failWith(interp, "restore failed: ", sc->connection);
  } else {
    int rc;
    int busyCount = 0;
    for (;;) {
      rc = backupStep(job, kPagesPerStep);
      if (rc == KORVEX_OK) continue;
      if (rc == KORVEX_BUSY && busyCount++ < kRestoreBusyRetries) {
        sleepMilliseconds(kRestoreBusySleepMs);
        continue;
      }
      break;
    }
    backupFinish(job);
    if (rc == KORVEX_BUSY || rc == KORVEX_LOCKED) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("restore failed: source database busy", -1));
      status = TCL_ERROR;
    } else if (rc != KORVEX_DONE) {
      status = failWith(interp, "restore failed: ", sc->connection);
    }
  }
  closeConnection(source);
  return status;
}

}  // namespace korvex::tcl
