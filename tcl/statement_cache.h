// The per-handle cache of prepared statements and the eval cursor that
// walks a text of several statements.
//
// A CachedStatement is either in the cache (reset, holding nothing) or owned
// by exactly one running EvalCursor.
#pragma once

#include <tcl.h>

#include "tcl/script_connection.h"

namespace korvex::tcl {

struct EvalCursor {
  ScriptConnection* owner;
  Tcl_Obj* sqlObject;  // reference held: keeps the text valid
  const char* remaining;
  const char* end;  // the text's terminating zero: the length is known once
  CachedStatement* current;
  int columnCount;
  Tcl_Obj* arrayName;     // reference held, or null
  Tcl_Obj** columnNames;  // a reference held on each, or null
};

enum StepResult { CursorRow, CursorDone, CursorError };

void openCursor(EvalCursor* cursor, ScriptConnection* sc, Tcl_Obj* sql, Tcl_Obj* arrayName);
// Steps to the next row of the text, preparing statements as needed.
StepResult stepCursor(EvalCursor* cursor);
// Makes the column names of the current statement (once), and with an
// array name sets its "*" element to the list of names.
void makeColumnNames(EvalCursor* cursor);
// The interpreter value of column i of the current row.
Tcl_Obj* columnObject(EvalCursor* cursor, int i);
void closeCursor(EvalCursor* cursor);

}  // namespace korvex::tcl
