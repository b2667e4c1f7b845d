// A test-only command that commits to a write-ahead log below SQL, so that
// script tests can drive the log hook before PRAGMA journal_mode exists:
//
//   korvex3_test_log DB table              ;# a new table tree in DB's main
//                                          ;# database, then log mode; the
//                                          ;# result is the tree's root
//   korvex3_test_log DB commit ROOT ROWS   ;# ROWS rows of about a page each
//       ;# committed into ROOT, then the log hooks run as after a statement
//
// The result of commit is the outcome's message ("not an error" on success).
#include <tcl.h>

#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "storage/btree.h"
#include "storage/btree_cursor.h"
#include "storage/pager.h"
#include "tcl/script_connection.h"

namespace korvex::testing {
namespace {

int64_t gNextKey = 1;

// A table tree in a file now in log mode; its root goes to *root.
int makeLogTable(BtreeFile* b, uint32_t* root) {
  int rc = btreeBeginTransaction(b, 1);
  if (rc == KORVEX_OK) rc = btreeCreateTree(b, BTREE_INTKEY, root);
  if (rc == KORVEX_OK) rc = btreeCommit(b);
  int mode = JournalWal;
  if (rc == KORVEX_OK) rc = btreeSetJournalMode(b, &mode);
  return rc;
}

int commitRows(Connection* c, uint32_t root, int rows) {
  BtreeFile* b = c->databases[0].btree;
  int rc = btreeBeginTransaction(b, 1);
  if (rc != KORVEX_OK) return rc;
  TreeCursor* cursor = nullptr;
  rc = treeCursorOpen(b, root, true, nullptr, &cursor);
  static const char row[900] = {};
  for (int i = 0; i < rows && rc == KORVEX_OK; ++i) {
    rc = cursorInsertRow(cursor, gNextKey++, row, int(sizeof row), 0, true, 0);
  }
  treeCursorClose(cursor);
  if (rc != KORVEX_OK) {
    btreeRollback(b, KORVEX_OK, false);
    return rc;
  }
  rc = btreeCommit(b);
  return rc != KORVEX_OK ? rc : invokeWalHooks(c);
}

int testLogCommand(ClientData, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3 || objc > 5) {
    Tcl_WrongNumArgs(interp, 1, objv, "DB table | DB commit ROOT ROWS");
    return TCL_ERROR;
  }
  Tcl_CmdInfo info;
  if (!Tcl_GetCommandInfo(interp, Tcl_GetString(objv[1]), &info) || !info.objClientData) {
    Tcl_AppendResult(interp, "no such handle: ", Tcl_GetString(objv[1]), nullptr);
    return TCL_ERROR;
  }
  Connection* c = static_cast<tcl::ScriptConnection*>(info.objClientData)->connection;
  const char* action = Tcl_GetString(objv[2]);
  int rc;
  if (std::strcmp(action, "table") == 0 && objc == 3) {
    uint32_t root = 0;
    rc = makeLogTable(c->databases[0].btree, &root);
    if (rc == KORVEX_OK) {
      Tcl_SetObjResult(interp, Tcl_NewWideIntObj(root));
      return TCL_OK;
    }
  } else if (std::strcmp(action, "commit") == 0 && objc == 5) {
    int root = 0;
    int rows = 0;
    if (Tcl_GetIntFromObj(interp, objv[3], &root) != TCL_OK ||
        Tcl_GetIntFromObj(interp, objv[4], &rows) != TCL_OK) {
      return TCL_ERROR;
    }
    rc = commitRows(c, uint32_t(root), rows);
  } else {
    Tcl_AppendResult(interp, "bad action: ", action, nullptr);
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(resultCodeText(rc), -1));
  return TCL_OK;
}

}  // namespace

void registerTestLogCommands(Tcl_Interp* interp) {
  Tcl_CreateObjCommand(interp, "korvex3_test_log", testLogCommand, nullptr, nullptr);
}

}  // namespace korvex::testing
