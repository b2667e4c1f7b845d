#include "tcl/statement_cache.h"

#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"

namespace korvex::tcl {
namespace {

constexpr int kDatatypeInteger = 1;
constexpr int kDatatypeReal = 2;
constexpr int kDatatypeText = 3;
constexpr int kDatatypeBlob = 4;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void freeEntry(CachedStatement* entry) {
  finalizeStatement(entry->statement);
  for (int i = 0; i < entry->heldCount; ++i) Tcl_DecrRefCount(entry->heldValues[i]);
  Tcl_Free(reinterpret_cast<char*>(entry->heldValues));
  for (int i = 1; i <= entry->parameterCount; ++i) {
    if (entry->variables[i].name) Tcl_DecrRefCount(entry->variables[i].name);
  }
  Tcl_Free(reinterpret_cast<char*>(entry->variables));
  Tcl_Free(reinterpret_cast<char*>(entry));
}

void unlink(ScriptConnection* sc, CachedStatement* entry) {
  if (entry->prev) entry->prev->next = entry->next;
  else sc->cacheFirst = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  else sc->cacheLast = entry->prev;
  entry->prev = entry->next = nullptr;
  --sc->cacheCount;
}

// How a variable's value is bound, after its interpreter type.
enum class ValueKind : uint8_t { Text, ByteArray, Boolean, Real, Integer };

ValueKind kindByName(const char* type) {
  if (std::strcmp(type, "bytearray") == 0) return ValueKind::ByteArray;
  // (Tcl 8.6 calls its boolean type "booleanString".)
  if (std::strcmp(type, "boolean") == 0 || std::strcmp(type, "booleanString") == 0) {
    return ValueKind::Boolean;
  }
  if (std::strcmp(type, "double") == 0) return ValueKind::Real;
  if (std::strcmp(type, "wideInt") == 0 || std::strcmp(type, "int") == 0) return ValueKind::Integer;
  return ValueKind::Text;
}

// The kind of a type, by name the first time each type is met and by its
// address after that (a thread's few types are remembered; the addresses
// are the interpreter library's constants).
ValueKind kindOf(const Tcl_ObjType* type) {
  if (!type) return ValueKind::Text;  // a pure string
  constexpr int kRemembered = 8;
  thread_local const Tcl_ObjType* seen[kRemembered];
  thread_local ValueKind kinds[kRemembered];
  thread_local int next;
  for (int i = 0; i < kRemembered; ++i) {
    if (seen[i] == type) return kinds[i];
  }
  const ValueKind kind = kindByName(type->name);
  seen[next] = type;
  kinds[next] = kind;
  next = (next + 1) % kRemembered;
  return kind;
}

// Names of the script variables that feed the statement's parameters.
void noteVariableNames(CachedStatement* entry) {
  Statement* s = entry->statement;
  const int count = parameterCount(s);
  entry->parameterCount = count;
  entry->variables =
      reinterpret_cast<BoundVariable*>(Tcl_Alloc(sizeof(BoundVariable) * unsigned(count + 1)));
  for (int i = 0; i <= count; ++i) {
    const char* name = i ? parameterName(s, i) : nullptr;
    BoundVariable& v = entry->variables[i];
    v.name = nullptr;
    v.asBlob = false;
    if (name && (name[0] == '$' || name[0] == ':' || name[0] == '@')) {
      v.name = Tcl_NewStringObj(name + 1, -1);
      Tcl_IncrRefCount(v.name);
      v.asBlob = name[0] == '@';
    }
  }
}

// Binds script variables to the parameters named $x, :x or @x. Text is
// bound without copying (the object is held instead: its string form
// stays while it is shared); blobs are copied.
void bindVariables(ScriptConnection* sc, CachedStatement* entry) {
  Statement* s = entry->statement;
  for (int i = 1; i <= entry->parameterCount; ++i) {
    const BoundVariable& variable = entry->variables[i];
    if (!variable.name) continue;
    Tcl_Obj* value = Tcl_ObjGetVar2(sc->interp, variable.name, nullptr, 0);
    if (!value) {
      bindNull(s, i);
      continue;
    }
    const ValueKind kind = kindOf(value->typePtr);
    if (variable.asBlob || (kind == ValueKind::ByteArray && !value->bytes)) {
      // Copied: a script that reads the variable as a list or string
      // during the statement would free a byte array still being read.
      int length = 0;
      unsigned char* bytes = Tcl_GetByteArrayFromObj(value, &length);
      bindBlob(s, i, bytes, length, kTransientData);
    } else if (kind == ValueKind::Boolean) {
      int b = 0;
      Tcl_GetBooleanFromObj(sc->interp, value, &b);
      bindInt64(s, i, b);
    } else if (kind == ValueKind::Real) {
      double d = 0;
      Tcl_GetDoubleFromObj(sc->interp, value, &d);
      bindDouble(s, i, d);
    } else if (kind == ValueKind::Integer) {
      Tcl_WideInt w = 0;
      Tcl_GetWideIntFromObj(sc->interp, value, &w);
      bindInt64(s, i, w);
    } else {
      // Tcl strings end in a zero byte and hold none inside (a NUL
      // character is two bytes), so the value is bound as terminated text:
      // result rows then need no copy to add a terminator.
      const char* text = Tcl_GetString(value);
      bindText(s, i, text, -1, kStaticData);
      Tcl_IncrRefCount(value);
      entry->heldValues[entry->heldCount++] = value;
    }
  }
  // Conversions above may leave a message behind; it is not an error.
  Tcl_ResetResult(sc->interp);
}

// Prepares (or takes from the cache) the statement at the start of
// *remaining, which runs to end, and binds it. Returns TCL_ERROR with the
// message in the interpreter result; *out is null when only blanks or
// comments remained. The text's end is passed in rather than measured
// here, so that a text of N statements is walked in time linear in N.
int prepareNext(ScriptConnection* sc, const char** remaining, const char* end,
                CachedStatement** out) {
  *out = nullptr;
  const char* text = *remaining;
  while (isBlank(*text)) ++text;
  size_t available = size_t(end - text);

  CachedStatement* entry = nullptr;
  for (CachedStatement* e = sc->cacheFirst; e; e = e->next) {
    size_t n = size_t(e->sqlLength);
    if (n <= available && std::memcmp(text, e->sqlText, n) == 0 &&
        (n == available || e->sqlText[n - 1] == ';')) {
      entry = e;
      break;
    }
  }
  if (entry) {
    unlink(sc, entry);
    *remaining = text + entry->sqlLength;
  } else {
    Statement* s = nullptr;
    const char* tail = text;
    if (prepareStatement(sc->connection, text, -1, true, &s, &tail) != KORVEX_OK) {
      Tcl_SetObjResult(sc->interp, Tcl_NewStringObj(errorMessage(sc->connection), -1));
      return TCL_ERROR;
    }
    *remaining = tail;
    if (!s) return TCL_OK;
    int params = parameterCount(s);
    entry = reinterpret_cast<CachedStatement*>(Tcl_Alloc(sizeof(CachedStatement)));
    std::memset(entry, 0, sizeof *entry);
    entry->statement = s;
    entry->sqlText = s->sqlText;
    entry->sqlLength = int(tail - text);
    entry->heldValues =
        reinterpret_cast<Tcl_Obj**>(Tcl_Alloc(sizeof(Tcl_Obj*) * unsigned(params > 0 ? params : 1)));
    noteVariableNames(entry);
  }
  bindVariables(sc, entry);
  *out = entry;
  return TCL_OK;
}

// Returns a statement to the cache (or finalizes it).
void releaseStatement(ScriptConnection* sc, CachedStatement* entry, bool discard) {
  // The bindings may outlive these values, because an entry is taken back through prepareNext,
  // which binds again before the statement is stepped.
  for (int i = 0; i < entry->heldCount; ++i) Tcl_DecrRefCount(entry->heldValues[i]);
  entry->heldCount = 0;
  // A deleted handle has no cache any more: keeping the statement would keep
  // the closed connection alive.
  if (sc->cacheCapacity < 1 || discard || sc->deleted) {
    freeEntry(entry);
    return;
  }
  entry->prev = nullptr;
  entry->next = sc->cacheFirst;
  if (sc->cacheFirst) sc->cacheFirst->prev = entry;
  sc->cacheFirst = entry;
  if (!sc->cacheLast) sc->cacheLast = entry;
  ++sc->cacheCount;
  // With a capacity of 2 and two entries cached, this release makes 3, and the tail entry is
  // freed.
  while (sc->cacheCount > sc->cacheCapacity) {
    CachedStatement* last = sc->cacheLast;
    unlink(sc, last);
    freeEntry(last);
  }
}

// Must run before columnCount changes, since that gives the length of the array.
void dropColumnNames(EvalCursor* cursor) {
  if (!cursor->columnNames) return;
  for (int i = 0; i < cursor->columnCount; ++i) Tcl_DecrRefCount(cursor->columnNames[i]);
  Tcl_Free(reinterpret_cast<char*>(cursor->columnNames));
  cursor->columnNames = nullptr;
}

}  // namespace

void flushStatementCache(ScriptConnection* sc) {
  while (CachedStatement* entry = sc->cacheFirst) {
    unlink(sc, entry);
    freeEntry(entry);
  }
  sc->cacheCount = 0;
}

void openCursor(EvalCursor* cursor, ScriptConnection* sc, Tcl_Obj* sql, Tcl_Obj* arrayName) {
  std::memset(cursor, 0, sizeof *cursor);
  cursor->owner = sc;
  cursor->sqlObject = sql;
  Tcl_IncrRefCount(sql);
  int length = 0;
  cursor->remaining = Tcl_GetStringFromObj(sql, &length);
  cursor->end = cursor->remaining + length;
  if (arrayName && Tcl_GetCharLength(arrayName) > 0) {
    cursor->arrayName = arrayName;
    Tcl_IncrRefCount(arrayName);
  }
}

void makeColumnNames(EvalCursor* cursor) {
  if (cursor->columnNames || !cursor->current) return;
  Statement* s = cursor->current->statement;
  int n = cursor->columnCount;
  cursor->columnNames =
      reinterpret_cast<Tcl_Obj**>(Tcl_Alloc(sizeof(Tcl_Obj*) * unsigned(n > 0 ? n : 1)));
  for (int i = 0; i < n; ++i) {
    const char* name = columnName(s, i);
    cursor->columnNames[i] = Tcl_NewStringObj(name ? name : "", -1);
    Tcl_IncrRefCount(cursor->columnNames[i]);
  }
  if (cursor->arrayName) {
    Tcl_Obj* list = Tcl_NewListObj(n, cursor->columnNames);
    // The extra reference keeps the list valid even if the variable cannot be set, and dropping it
    // afterwards frees the list in that case.
    Tcl_IncrRefCount(list);
    Tcl_ObjSetVar2(cursor->owner->interp, cursor->arrayName, Tcl_NewStringObj("*", -1), list, 0);
    Tcl_DecrRefCount(list);
  }
}

StepResult stepCursor(EvalCursor* cursor) {
  ScriptConnection* sc = cursor->owner;
  for (;;) {
    if (!cursor->current) {
      if (!*cursor->remaining) return CursorDone;
      CachedStatement* next = nullptr;
      if (prepareNext(sc, &cursor->remaining, cursor->end, &next) != TCL_OK) return CursorError;
      if (!next) continue;
      cursor->current = next;
      cursor->columnCount = columnCount(next->statement);
    }
    Statement* s = cursor->current->statement;
    int rc = stepStatement(s);
    // A statement whose schema changed is compiled again inside its first
    // step, and may then have other columns (SELECT * after ADD COLUMN).
    if (!cursor->columnNames) cursor->columnCount = columnCount(s);
    if (rc == KORVEX_ROW) return CursorRow;

    if (cursor->arrayName) makeColumnNames(cursor);
    rc = resetStatement(s);
    sc->stepCount = statementStatus(s, STMT_STATUS_FULLSCAN_STEP, true);
    sc->sortCount = statementStatus(s, STMT_STATUS_SORT, true);
    sc->autoindexCount = statementStatus(s, STMT_STATUS_AUTOINDEX, true);
    dropColumnNames(cursor);
    CachedStatement* finished = cursor->current;
    cursor->current = nullptr;
    if (rc != KORVEX_OK) {
      releaseStatement(sc, finished, true);
      Tcl_SetObjResult(sc->interp, Tcl_NewStringObj(errorMessage(sc->connection), -1));
      return CursorError;
    }
    releaseStatement(sc, finished, false);
  }
}

Tcl_Obj* columnObject(EvalCursor* cursor, int i) {
  Statement* s = cursor->current->statement;
  switch (columnType(s, i)) {
    case kDatatypeInteger: {
      int64_t v = columnInt64(s, i);
      if (v >= -2147483647 && v <= 2147483647) return Tcl_NewIntObj(int(v));
      return Tcl_NewWideIntObj(v);
    }
    case kDatatypeReal:
      return Tcl_NewDoubleObj(columnDouble(s, i));
    case kDatatypeBlob: {
      int n = columnBytes(s, i);
      const void* bytes = columnBlob(s, i);
      return Tcl_NewByteArrayObj(static_cast<const unsigned char*>(bytes), bytes ? n : 0);
    }
    case kDatatypeText: {
      const char* text = columnText(s, i);
      return Tcl_NewStringObj(text ? text : "", columnBytes(s, i));
    }
    default:
      return Tcl_NewStringObj(cursor->owner->nullText ? cursor->owner->nullText : "", -1);
  }
}

// Also ends a run that stopped between rows: the statement is reset before it goes back, as cached
// ones must be. Call it once per openCursor, because the reference on sqlObject is dropped without
// clearing the pointer.
void closeCursor(EvalCursor* cursor) {
  if (cursor->current) {
    resetStatement(cursor->current->statement);
    releaseStatement(cursor->owner, cursor->current, false);
    cursor->current = nullptr;
  }
  dropColumnNames(cursor);
  if (cursor->arrayName) Tcl_DecrRefCount(cursor->arrayName);
  cursor->arrayName = nullptr;
  Tcl_DecrRefCount(cursor->sqlObject);
}

}  // namespace korvex::tcl
