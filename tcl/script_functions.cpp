// SQL functions and collating sequences written as scripts: the function
// and collate methods and the adapters the engine calls.
#include <cstring>

#include "base/ctype.h"
#include "base/result_codes.h"
#include "core/collation_registry.h"
#include "core/connection.h"
#include "tcl/hook_adapters.h"
#include "tcl/methods.h"
#include "vm/function_context.h"
#include "vm/value.h"

namespace korvex::tcl {
namespace {

bool typeIs(Tcl_Obj* obj, const char* name) {
  return obj->typePtr && std::strcmp(obj->typePtr->name, name) == 0;
}

// An SQL argument as a script value: numbers and blobs are handed over as
// such, with no text form made for them.
Tcl_Obj* argumentObject(Value* v, const char* nullText) {
  switch (v->datatypeOf()) {
    case DATATYPE_INTEGER: {
      const int64_t i = v->intValue();
      if (i >= -2147483647 && i <= 2147483647) return Tcl_NewIntObj(int(i));
      return Tcl_NewWideIntObj(Tcl_WideInt(i));
    }
    case DATATYPE_FLOAT:
      return Tcl_NewDoubleObj(v->realValue());
    case DATATYPE_BLOB:
      if ((v->flags & VAL_ZEROTAIL) && v->expandZeros() != KORVEX_OK) return nullptr;
      return Tcl_NewByteArrayObj(reinterpret_cast<const unsigned char*>(v->z), v->n);
    case DATATYPE_NULL:
      return Tcl_NewStringObj(nullText ? nullText : "", -1);
    default: {
      const char* text = v->textValue(ENC_UTF8);
      if (!text) return nullptr;
      return Tcl_NewStringObj(text, v->n);
    }
  }
}

// The interpreter result as the SQL result, by its internal type.
void setFunctionResult(FunctionContext* ctx, Tcl_Interp* interp) {
  Tcl_Obj* r = Tcl_GetObjResult(interp);
  if (typeIs(r, "bytearray") && !r->bytes) {
    int n = 0;
    unsigned char* data = Tcl_GetByteArrayFromObj(r, &n);
    resultBlob(ctx, data, n, VALUE_TRANSIENT);
  } else if (typeIs(r, "boolean") || typeIs(r, "booleanString")) {
    int b = 0;
    Tcl_GetBooleanFromObj(nullptr, r, &b);
    resultInt64(ctx, b);
  } else if (typeIs(r, "double")) {
    double d = 0;
    Tcl_GetDoubleFromObj(nullptr, r, &d);
    resultReal(ctx, d);
  } else if (typeIs(r, "wideInt") || typeIs(r, "int")) {
    Tcl_WideInt w = 0;
    Tcl_GetWideIntFromObj(nullptr, r, &w);
    resultInt64(ctx, w);
  } else {
    int n = 0;
    const char* text = Tcl_GetStringFromObj(r, &n);
    resultText(ctx, text, n, VALUE_TRANSIENT);
  }
}

// The words of a direct-list call live on the stack up to this many.
constexpr int kStackWords = 16;

void functionAdapter(FunctionContext* ctx, int argc, Value** argv) {
  auto* f = static_cast<ScriptFunction*>(userData(ctx));
  Tcl_Interp* interp = f->interp;
  if (Tcl_InterpDeleted(interp)) {
    resultError(ctx, "interpreter deleted", -1);
    return;
  }
  int rc;
  if (argc == 0) {
    Tcl_Obj* script = f->script;
    Tcl_IncrRefCount(script);
    rc = Tcl_EvalObjEx(interp, script, TCL_EVAL_DIRECT);
    Tcl_DecrRefCount(script);
  } else {
    int count = 0;
    Tcl_Obj** words = nullptr;
    if (Tcl_ListObjGetElements(interp, f->script, &count, &words) != TCL_OK) {
      resultError(ctx, Tcl_GetStringResult(interp), -1);
      return;
    }
    if (count == 0) {
      // The first argument would become the command.
      resultError(ctx, "the function's script has no command", -1);
      return;
    }
    const int total = count + argc;
    Tcl_Obj* stackWords[kStackWords];
    Tcl_Obj** objv = total <= kStackWords
                         ? stackWords
                         : reinterpret_cast<Tcl_Obj**>(Tcl_Alloc(unsigned(sizeof(Tcl_Obj*)) * unsigned(total)));
    // The script's words are held too: the script may redefine the
    // function (and so release its list) while it runs.
    for (int i = 0; i < count; ++i) objv[i] = words[i];
    int made = count;
    bool failed = false;
    for (int i = 0; i < argc && !failed; ++i) {
      Tcl_Obj* arg = argumentObject(argv[i], f->owner->nullText);
      if (arg) objv[made++] = arg;
      else failed = true;
    }
    for (int i = 0; i < made; ++i) Tcl_IncrRefCount(objv[i]);
    if (failed) {
      rc = TCL_OK;
      resultErrorNoMem(ctx);
    } else if (f->useDirectList) {
      // The word list is run as it is: no text is made for the values.
      rc = Tcl_EvalObjv(interp, total, objv, 0);
    } else {
      // A script with substitutions in it is evaluated from its text, as
      // a script would be.
      Tcl_Obj* command = Tcl_NewListObj(total, objv);
      Tcl_IncrRefCount(command);
      Tcl_GetString(command);
      rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_DIRECT);
      Tcl_DecrRefCount(command);
    }
    for (int i = 0; i < made; ++i) Tcl_DecrRefCount(objv[i]);
    if (objv != stackWords) Tcl_Free(reinterpret_cast<char*>(objv));
    if (failed) return;
  }
  if (rc != TCL_OK && rc != TCL_RETURN) {
    resultError(ctx, Tcl_GetStringResult(interp), -1);
    return;
  }
  setFunctionResult(ctx, interp);
}

// A failed comparison must not read as "equal": that would silently
// misorder results and break the order an index relies on. The failure is
// reported in the background and the texts are compared as bytes.
int compareAdapter(void* arg, int lengthA, const void* a, int lengthB, const void* b) {
  auto* coll = static_cast<ScriptCollation*>(arg);
  Tcl_Interp* interp = coll->interp;
  if (Tcl_InterpDeleted(interp)) return compareBinary(nullptr, lengthA, a, lengthB, b);
  Tcl_Obj* command = Tcl_NewStringObj(coll->script, -1);
  Tcl_IncrRefCount(command);
  int words = 0;
  int rc = Tcl_ListObjLength(interp, command, &words);
  if (rc == TCL_OK && words == 0) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("the collation's script has no command", -1));
    rc = TCL_ERROR;
  }
  if (rc == TCL_OK) {
    Tcl_ListObjAppendElement(interp, command,
                             Tcl_NewStringObj(static_cast<const char*>(a), lengthA));
    Tcl_ListObjAppendElement(interp, command,
                             Tcl_NewStringObj(static_cast<const char*>(b), lengthB));
    rc = Tcl_EvalObjEx(interp, command, TCL_EVAL_DIRECT);
  }
  Tcl_DecrRefCount(command);
  Tcl_WideInt answer = 0;
  if (rc == TCL_RETURN) rc = TCL_OK;
  if (rc == TCL_OK) rc = Tcl_GetWideIntFromObj(interp, Tcl_GetObjResult(interp), &answer);
  if (rc != TCL_OK) {
    Tcl_BackgroundException(interp, rc);
    return compareBinary(nullptr, lengthA, a, lengthB, b);
  }
  return answer < 0 ? -1 : answer > 0 ? 1 : 0;
}

// The connection's message for a failed registration; a refusal that left
// no message names its code.
int registrationFailed(ScriptConnection* sc, Tcl_Interp* interp, int rc) {
  const char* message =
      errorCode(sc->connection) != KORVEX_OK ? errorMessage(sc->connection) : resultCodeText(rc);
  Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
  return TCL_ERROR;
}

// Is `word` (at least three characters) a prefix of `option`?
bool abbreviates(const char* word, int length, const char* option) {
  return length >= 3 && length <= int(std::strlen(option)) &&
         std::strncmp(word, option, size_t(length)) == 0;
}

ScriptFunction* findOrAddFunction(ScriptConnection* sc, const char* name) {
  for (ScriptFunction* f = sc->functions; f; f = f->next) {
    if (compareNoCase(f->name, name) == 0) return f;
  }
  const size_t length = std::strlen(name);
  auto* f = reinterpret_cast<ScriptFunction*>(Tcl_Alloc(unsigned(sizeof(ScriptFunction) + length + 1)));
  std::memset(f, 0, sizeof *f);
  f->name = reinterpret_cast<char*>(f + 1);
  std::memcpy(f->name, name, length + 1);
  f->interp = sc->interp;
  f->owner = sc;
  f->next = sc->functions;
  sc->functions = f;
  return f;
}

}  // namespace

void freeScriptCallbacks(ScriptConnection* sc) {
  while (ScriptFunction* f = sc->functions) {
    sc->functions = f->next;
    if (f->script) Tcl_DecrRefCount(f->script);
    Tcl_Free(reinterpret_cast<char*>(f));  // the name lives in the same block
  }
  while (ScriptCollation* c = sc->collations) {
    sc->collations = c->next;
    Tcl_Free(reinterpret_cast<char*>(c));  // and so does the script
  }
}

int methodFunction(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 4) return wrongArgs(interp, objv, "NAME ?SWITCHES? SCRIPT");
  int argCount = -1;
  int flags = 0;
  for (int i = 3; i < objc - 1; ++i) {
    int length = 0;
    const char* option = Tcl_GetStringFromObj(objv[i], &length);
    if (abbreviates(option, length, "-argcount")) {
      if (i == objc - 2) {
        Tcl_AppendResult(interp, "option requires an argument: ", option, nullptr);
        return TCL_ERROR;
      }
      if (Tcl_GetIntFromObj(interp, objv[i + 1], &argCount) != TCL_OK) return TCL_ERROR;
      if (argCount < 0) {
        Tcl_AppendResult(interp, "number of arguments must be non-negative", nullptr);
        return TCL_ERROR;
      }
      ++i;
    } else if (abbreviates(option, length, "-deterministic")) {
      flags |= FUNC_CONSTANT;
    } else {
      Tcl_AppendResult(interp, "bad option \"", option,
                       "\": must be -argcount or -deterministic", nullptr);
      return TCL_ERROR;
    }
  }
  const char* name = Tcl_GetString(objv[2]);
  Tcl_Obj* script = objv[objc - 1];
  ScriptFunction* f = findOrAddFunction(sc, name);
  Tcl_IncrRefCount(script);
  if (f->script) Tcl_DecrRefCount(f->script);
  f->script = script;
  f->useDirectList = std::strpbrk(Tcl_GetString(script), "$[;") == nullptr;
  int rc = createFunction(sc->connection, name, argCount, ENC_UTF8 | flags, f, functionAdapter,
                          nullptr, nullptr, nullptr);
  if (rc != KORVEX_OK) return registrationFailed(sc, interp, rc);
  return TCL_OK;
}

int methodCollate(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc != 4) return wrongArgs(interp, objv, "NAME SCRIPT");
  const char* name = Tcl_GetString(objv[2]);
  int length = 0;
  const char* script = Tcl_GetStringFromObj(objv[3], &length);
  auto* coll = reinterpret_cast<ScriptCollation*>(
      Tcl_Alloc(unsigned(sizeof(ScriptCollation) + size_t(length) + 1)));
  coll->interp = interp;
  coll->script = reinterpret_cast<char*>(coll + 1);
  std::memcpy(coll->script, script, size_t(length) + 1);
  coll->next = sc->collations;
  sc->collations = coll;
  int rc = createCollation(sc->connection, name, ENC_UTF8, coll, compareAdapter, nullptr);
  if (rc != KORVEX_OK) return registrationFailed(sc, interp, rc);
  return TCL_OK;
}

}  // namespace korvex::tcl
