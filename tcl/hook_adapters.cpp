// The hook adapters (see hook_adapters.h).
#include "tcl/hook_adapters.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/connection.h"
#include "core/connection_hooks.h"
#include "core/connection_wal.h"
#include "storage/wal.h"

namespace korvex::tcl {
namespace {

// Answers of the authorizer.
constexpr int kAllow = 0;
constexpr int kDeny = 1;
constexpr int kIgnore = 2;
constexpr int kMalfunction = 999;

ScriptConnection* owner(void* arg) { return static_cast<ScriptConnection*>(arg); }

// A script that ends with `return` has succeeded too.
bool succeeded(int rc) { return rc == TCL_OK || rc == TCL_RETURN; }

// No script may run in an interpreter that is being deleted (the handle is
// closed then, and closing may roll back).
bool canEvaluate(ScriptConnection* sc) { return sc->interp && !Tcl_InterpDeleted(sc->interp); }

// The interpreter result read as an integer the way a C program reads a
// number from text: leading blanks and a sign, then digits; anything else
// reads as 0; values beyond the int range are clamped.
int resultAsInt(Tcl_Interp* interp) {
  errno = 0;
  long v = std::strtol(Tcl_GetStringResult(interp), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return int(v);
}

// Evaluates script text with words appended as list elements (each quoted
// so that it stays one literal word).
int evalWithElements(Tcl_Interp* interp, const char* script, const char* const* words, int count,
                     int flags) {
  Tcl_DString command;
  Tcl_DStringInit(&command);
  Tcl_DStringAppend(&command, script, -1);
  for (int i = 0; i < count; ++i) Tcl_DStringAppendElement(&command, words[i] ? words[i] : "");
  int rc = Tcl_EvalEx(interp, Tcl_DStringValue(&command), Tcl_DStringLength(&command), flags);
  Tcl_DStringFree(&command);
  return rc;
}

// A copy of a script object as a list with the given words appended, or
// null when the script is no list or holds no word (then an appended value
// would become the command). The caller owns one reference.
Tcl_Obj* listCommand(Tcl_Interp* interp, Tcl_Obj* script, Tcl_Obj* const* words, int count) {
  int length = 0;
  if (Tcl_ListObjLength(interp, script, &length) != TCL_OK || length == 0) return nullptr;
  Tcl_Obj* command = Tcl_DuplicateObj(script);
  Tcl_IncrRefCount(command);
  for (int i = 0; i < count; ++i) Tcl_ListObjAppendElement(interp, command, words[i]);
  return command;
}

int evalListCommand(Tcl_Interp* interp, Tcl_Obj* command) {
  int rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_DIRECT);
  Tcl_DecrRefCount(command);
  return rc;
}

const char* const kActionWords[] = {
    "KORVEX_COPY",              "KORVEX_CREATE_INDEX",      "KORVEX_CREATE_TABLE",
    "KORVEX_CREATE_TEMP_INDEX", "KORVEX_CREATE_TEMP_TABLE", "KORVEX_CREATE_TEMP_TRIGGER",
    "KORVEX_CREATE_TEMP_VIEW",  "KORVEX_CREATE_TRIGGER",    "KORVEX_CREATE_VIEW",
    "KORVEX_DELETE",            "KORVEX_DROP_INDEX",        "KORVEX_DROP_TABLE",
    "KORVEX_DROP_TEMP_INDEX",   "KORVEX_DROP_TEMP_TABLE",   "KORVEX_DROP_TEMP_TRIGGER",
    "KORVEX_DROP_TEMP_VIEW",    "KORVEX_DROP_TRIGGER",      "KORVEX_DROP_VIEW",
    "KORVEX_INSERT",            "KORVEX_PRAGMA",            "KORVEX_READ",
    "KORVEX_SELECT",            "KORVEX_TRANSACTION",       "KORVEX_UPDATE",
    "KORVEX_ATTACH",            "KORVEX_DETACH",            "KORVEX_ALTER_TABLE",
    "KORVEX_REINDEX",           "KORVEX_ANALYZE",           "KORVEX_CREATE_VTABLE",
    "KORVEX_DROP_VTABLE",       "KORVEX_FUNCTION",          "KORVEX_SAVEPOINT",
    "KORVEX_RECURSIVE",
};
constexpr int kActionCount = int(sizeof(kActionWords) / sizeof(kActionWords[0]));
static_assert(kActionCount == 34);

}  // namespace

bool isBlankScript(const char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (!std::strchr(" \t\n\r\v\f", text[i])) return false;
  }
  return true;
}

const char* authorizerActionWord(int action) {
  return action >= 0 && action < kActionCount ? kActionWords[action] : "????";
}

int busyAdapter(void* arg, int count) {
  ScriptConnection* sc = owner(arg);
  if (!sc->busyScript || !canEvaluate(sc)) return 0;
  char number[16];
  std::snprintf(number, sizeof number, "%d", count);
  const char* words[] = {number};
  if (!succeeded(evalWithElements(sc->interp, sc->busyScript, words, 1, 0))) return 0;
  return resultAsInt(sc->interp) == 0 ? 1 : 0;
}

int progressAdapter(void* arg) {
  ScriptConnection* sc = owner(arg);
  if (!sc->progressScript || !canEvaluate(sc)) return 0;
  if (!succeeded(evalWithElements(sc->interp, sc->progressScript, nullptr, 0, 0))) return 1;
  return resultAsInt(sc->interp) != 0 ? 1 : 0;
}

int commitAdapter(void* arg) {
  ScriptConnection* sc = owner(arg);
  if (!sc->commitScript || !canEvaluate(sc)) return 0;
  if (!succeeded(evalWithElements(sc->interp, sc->commitScript, nullptr, 0, 0))) return 1;
  return resultAsInt(sc->interp) != 0 ? 1 : 0;
}

void traceAdapter(void* arg, const char* sql) {
  ScriptConnection* sc = owner(arg);
  if (!sc->traceScript || !canEvaluate(sc)) return;
  const char* words[] = {sql};
  evalWithElements(sc->interp, sc->traceScript, words, 1, 0);
  Tcl_ResetResult(sc->interp);
}

void profileAdapter(void* arg, const char* sql, uint64_t nanoseconds) {
  ScriptConnection* sc = owner(arg);
  if (!sc->profileScript || !canEvaluate(sc)) return;
  char time[24];
  std::snprintf(time, sizeof time, "%lld", static_cast<long long>(nanoseconds));
  const char* words[] = {sql, time};
  evalWithElements(sc->interp, sc->profileScript, words, 2, 0);
  Tcl_ResetResult(sc->interp);
}

void rollbackAdapter(void* arg) {
  ScriptConnection* sc = owner(arg);
  Tcl_Obj* script = sc->rollbackHookScript;
  if (!script || !canEvaluate(sc)) return;
  Tcl_IncrRefCount(script);
  int rc = Tcl_EvalObjEx(sc->interp, script, 0);
  Tcl_DecrRefCount(script);
  if (!succeeded(rc)) Tcl_BackgroundException(sc->interp, rc);
}

void updateAdapter(void* arg, int op, const char* db, const char* table, int64_t rowid) {
  ScriptConnection* sc = owner(arg);
  if (!sc->updateHookScript || !canEvaluate(sc)) return;
  const char* word = op == 18 ? "INSERT" : op == 23 ? "UPDATE" : "DELETE";
  Tcl_Obj* words[] = {Tcl_NewStringObj(word, -1), Tcl_NewStringObj(db ? db : "", -1),
                      Tcl_NewStringObj(table ? table : "", -1), Tcl_NewWideIntObj(rowid)};
  Tcl_Obj* command = listCommand(sc->interp, sc->updateHookScript, words, 4);
  if (!command) {
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    return;
  }
  evalListCommand(sc->interp, command);
}

int walAdapter(void* arg, Connection*, const char* db, int frames) {
  ScriptConnection* sc = owner(arg);
  if (!sc->walHookScript || !canEvaluate(sc)) return 0;
  Tcl_Obj* words[] = {Tcl_NewStringObj(db ? db : "", -1), Tcl_NewIntObj(frames)};
  Tcl_Obj* command = listCommand(sc->interp, sc->walHookScript, words, 2);
  if (!command) {
    for (Tcl_Obj* w : words) Tcl_DecrRefCount(w);
    return 0;
  }
  int answer = 0;
  int rc = evalListCommand(sc->interp, command);
  if (succeeded(rc)) {
    rc = Tcl_GetIntFromObj(sc->interp, Tcl_GetObjResult(sc->interp), &answer);
  }
  if (rc != TCL_OK) {
    Tcl_BackgroundException(sc->interp, rc);
    answer = 0;
  }
  return answer;
}

void collationNeededAdapter(void* arg, Connection*, int, const char* name) {
  ScriptConnection* sc = owner(arg);
  if (!sc->collationNeededScript || !canEvaluate(sc)) return;
  Tcl_Obj* word = Tcl_NewStringObj(name ? name : "", -1);
  Tcl_Obj* command = listCommand(sc->interp, sc->collationNeededScript, &word, 1);
  if (!command) {
    Tcl_DecrRefCount(word);
    return;
  }
  evalListCommand(sc->interp, command);
}

int authorizerAdapter(void* arg, int action, const char* text1, const char* text2,
                      const char* database, const char* innermost) {
  ScriptConnection* sc = owner(arg);
  // The binding's own transaction statements are not the script's to judge.
  if (sc->authSuspend > 0) return kAllow;
  if (!sc->authScript || !canEvaluate(sc)) return kAllow;
  const char* words[] = {authorizerActionWord(action), text1, text2, database, innermost};
  if (!succeeded(evalWithElements(sc->interp, sc->authScript, words, 5, TCL_EVAL_GLOBAL))) {
    return kDeny;
  }
  const char* answer = Tcl_GetStringResult(sc->interp);
  if (std::strcmp(answer, "KORVEX_OK") == 0) return kAllow;
  if (std::strcmp(answer, "KORVEX_DENY") == 0) return kDeny;
  if (std::strcmp(answer, "KORVEX_IGNORE") == 0) return kIgnore;
  return kMalfunction;
}

void registerRowHooks(ScriptConnection* sc) {
  Connection* c = sc->connection;
  setUpdateHook(c, sc->updateHookScript ? updateAdapter : nullptr, sc);
  setRollbackHook(c, sc->rollbackHookScript ? rollbackAdapter : nullptr, sc);
  // The log hook's slot also holds the automatic checkpoint, which setting
  // another hook must not remove. Removing the script's adapter brings the
  // automatic checkpoint back, so that the log does not grow without end.
  if (sc->walHookScript) {
    setWalHook(c, walAdapter, sc);
  } else if (c->walHook == walAdapter) {
    setWalAutocheckpoint(c, kWalDefaultAutocheckpoint);
  }
}

}  // namespace korvex::tcl
