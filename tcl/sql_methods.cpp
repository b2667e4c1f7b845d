// Methods that run SQL and report about it.
#include <cstring>

#include "base/version.h"
#include "core/connection.h"
#include "sql/tokenizer.h"
#include "tcl/methods.h"
#include "tcl/statement_cache.h"

namespace korvex::tcl {
namespace {

Tcl_Obj* newWide(int64_t v) { return Tcl_NewWideIntObj(Tcl_WideInt(v)); }

// eval SQL: every column of every row as one flat list.
int evalToList(ScriptConnection* sc, Tcl_Interp* interp, Tcl_Obj* sql) {
  EvalCursor cursor;
  openCursor(&cursor, sc, sql, nullptr);
  Tcl_Obj* list = Tcl_NewObj();
  // Holding one reference keeps the list alive while it grows and still leaves it unshared, which
  // Tcl requires for appending.
  Tcl_IncrRefCount(list);
  StepResult r;
  // Row boundaries are not kept: two rows of three columns give six elements.
  while ((r = stepCursor(&cursor)) == CursorRow) {
    for (int i = 0; i < cursor.columnCount; ++i) {
      Tcl_ListObjAppendElement(interp, list, columnObject(&cursor, i));
    }
  }
  closeCursor(&cursor);
  // Rows collected before an error are dropped; the result is replaced only when the whole text
  // ran to its end.
  if (r == CursorDone) Tcl_SetObjResult(interp, list);
  Tcl_DecrRefCount(list);
  return r == CursorDone ? TCL_OK : TCL_ERROR;
}

// eval SQL ?ARRAY-NAME? SCRIPT: the script runs once per row.
int evalWithScript(ScriptConnection* sc, Tcl_Interp* interp, Tcl_Obj* sql, Tcl_Obj* arrayName,
                   Tcl_Obj* script) {
  EvalCursor cursor;
  openCursor(&cursor, sc, sql, arrayName);
  // The script runs arbitrary code that could release its own object, so a reference is held for
  // the whole loop.
  Tcl_IncrRefCount(script);
  int status = TCL_OK;
  for (;;) {
    StepResult r = stepCursor(&cursor);
    if (r == CursorError) {
      status = TCL_ERROR;
      break;
    }
    if (r == CursorDone) break;
    makeColumnNames(&cursor);
    // Column names are variable names as they are: a column named
    // "::env(X)" (say, through AS) sets that global. Scripts that run
    // untrusted SQL should give an array name.
    for (int i = 0; i < cursor.columnCount; ++i) {
      Tcl_Obj* value = columnObject(&cursor, i);
      // With an array name the columns become its elements, otherwise each becomes a variable of
      // its own. Columns are set from left to right, so when two share a name the later value
      // remains.
      if (cursor.arrayName) {
        Tcl_ObjSetVar2(interp, cursor.arrayName, cursor.columnNames[i], value, 0);
      } else {
        Tcl_ObjSetVar2(interp, cursor.columnNames[i], nullptr, value, 0);
      }
    }
    int rc = Tcl_EvalObjEx(interp, script, 0);
    // By now handleDeleted has cleared sc->connection, so the loop must not step again. Reading sc
    // itself still works because handleCommand preserves the record until the method returns.
    if (sc->deleted) {
      // The script deleted this handle: stop using its connection.
      if (rc == TCL_CONTINUE || rc == TCL_BREAK) rc = TCL_OK;
      status = rc;
      break;
    }
    // A continue in the script moves on to the next row and a break ends the loop successfully.
    // Other codes, such as an error or a return, end the loop and are passed to the caller.
    if (rc == TCL_OK || rc == TCL_CONTINUE) continue;
    if (rc != TCL_BREAK) status = rc;
    break;
  }
  // The loop is left only through break, so the cursor is closed and the script reference dropped
  // on success and failure alike.
  closeCursor(&cursor);
  Tcl_DecrRefCount(script);
  // Clears what the last run of the script left behind; on other codes the result is kept because
  // it carries the message or the returned value.
  if (status == TCL_OK) Tcl_ResetResult(interp);
  return status;
}

}  // namespace

int methodCache(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3) {
    // The usage text names the method itself.
    Tcl_WrongNumArgs(interp, 1, objv, "cache option ?arg?");
    return TCL_ERROR;
  }
  const char* option = Tcl_GetString(objv[2]);
  if (std::strcmp(option, "flush") == 0) {
    if (objc != 3) return wrongArgs(interp, objv, "flush");
    flushStatementCache(sc);
    return TCL_OK;
  }
  if (std::strcmp(option, "size") == 0) {
    if (objc != 4) return wrongArgs(interp, objv, "size n");
    int n = 0;
    if (Tcl_GetIntFromObj(interp, objv[3], &n) != TCL_OK) {
      Tcl_ResetResult(interp);
      Tcl_AppendResult(interp, "cannot convert \"", Tcl_GetString(objv[3]), "\" to integer",
                       nullptr);
      return TCL_ERROR;
    }
    if (n < 0) {
      flushStatementCache(sc);
      n = 0;
    } else if (n > 100) {
      n = 100;
    }
    sc->cacheCapacity = n;
    return TCL_OK;
  }
  Tcl_AppendResult(interp, "bad option \"", option, "\": must be flush or size", nullptr);
  return TCL_ERROR;
}

int methodChanges(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) return wrongArgs(interp, objv, "");
  Tcl_SetObjResult(interp, newWide(sc->connection->changes));
  return TCL_OK;
}

int methodComplete(ScriptConnection*, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  // Judges the text alone; nothing is run and the connection is not touched.
  Tcl_SetObjResult(interp, Tcl_NewBooleanObj(isCompleteStatement(Tcl_GetString(objv[2]))));
  return TCL_OK;
}

int methodErrorcode(ScriptConnection* sc, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetObjResult(interp, Tcl_NewIntObj(errorCode(sc->connection)));
  return TCL_OK;
}

int methodEval(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 3 || objc > 5) return wrongArgs(interp, objv, "SQL ?ARRAY-NAME? ?SCRIPT?");
  if (objc == 3) return evalToList(sc, interp, objv[2]);
  // The script is the last word in both forms: objv[3] when there are four words, objv[4] when
  // there are five and objv[3] names the array.
  return evalWithScript(sc, interp, objv[2], objc == 5 ? objv[3] : nullptr, objv[objc - 1]);
}

// onecolumn and exists: the first row of the text, if any.
static int firstRow(ScriptConnection* sc, Tcl_Interp* interp, Tcl_Obj* sql, bool wantValue) {
  EvalCursor cursor;
  openCursor(&cursor, sc, sql, nullptr);
  // A single step decides the answer; closing the cursor afterwards abandons any further rows.
  StepResult r = stepCursor(&cursor);
  // The value is fetched while the cursor is still open, before closeCursor ends its use.
  if (r == CursorRow && wantValue) Tcl_SetObjResult(interp, columnObject(&cursor, 0));
  // For exists, reaching the end without a row is a normal answer of false, not an error.
  if (r != CursorError && !wantValue) Tcl_SetObjResult(interp, Tcl_NewBooleanObj(r == CursorRow));
  // For onecolumn, no row means success with an empty result.
  if (r == CursorDone && wantValue) Tcl_ResetResult(interp);
  closeCursor(&cursor);
  return r == CursorError ? TCL_ERROR : TCL_OK;
}

int methodExists(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return firstRow(sc, interp, objv[2], false);
}

int methodInterrupt(ScriptConnection* sc, Tcl_Interp*, int, Tcl_Obj* const[]) {
  interruptConnection(sc->connection);
  return TCL_OK;
}

int methodLastInsertRowid(ScriptConnection* sc, Tcl_Interp* interp, int objc,
                          Tcl_Obj* const objv[]) {
  if (objc != 2) return wrongArgs(interp, objv, "");
  Tcl_SetObjResult(interp, newWide(sc->connection->lastInsertRowid));
  return TCL_OK;
}

int methodNullvalue(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2 && objc != 3) return wrongArgs(interp, objv, "NULLVALUE");
  // With two words this only reports the current text; with three it replaces the text first and
  // then reports the new one.
  if (objc == 3) {
    int length = 0;
    const char* text = Tcl_GetStringFromObj(objv[2], &length);
    Tcl_Free(sc->nullText);
    sc->nullText = nullptr;
    // Empty text is stored as a null pointer and reads back as an empty string. Otherwise the copy
    // includes the terminator, so "NULL" takes 5 bytes.
    if (length > 0) {
      sc->nullText = Tcl_Alloc(unsigned(length) + 1);
      std::memcpy(sc->nullText, text, size_t(length) + 1);
    }
  }
  Tcl_SetObjResult(interp, Tcl_NewStringObj(sc->nullText ? sc->nullText : "", -1));
  return TCL_OK;
}

int methodOnecolumn(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "SQL");
  return firstRow(sc, interp, objv[2], true);
}

int methodStatus(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 3) return wrongArgs(interp, objv, "(step|sort|autoindex)");
  const char* which = Tcl_GetString(objv[2]);
  int value;
  // Names are compared in full, so an abbreviation such as "st" is an error. The counters are read
  // from the record and are not reset by reading.
  if (std::strcmp(which, "step") == 0) value = sc->stepCount;
  else if (std::strcmp(which, "sort") == 0) value = sc->sortCount;
  else if (std::strcmp(which, "autoindex") == 0) value = sc->autoindexCount;
  else {
    Tcl_AppendResult(interp, "bad argument: should be autoindex, step, or sort", nullptr);
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
  return TCL_OK;
}

int methodTotalChanges(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 2) return wrongArgs(interp, objv, "");
  Tcl_SetObjResult(interp, newWide(sc->connection->totalChanges));
  return TCL_OK;
}

int methodVersion(ScriptConnection*, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
  Tcl_SetResult(interp, const_cast<char*>(KORVEX_VERSION), TCL_STATIC);
  return TCL_OK;
}

}  // namespace korvex::tcl
