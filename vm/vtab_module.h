// The virtual-table module interface: the operation table a module (the
// full-text and R-tree modules, or a test's) provides, the records the
// engine shares with it, and the per-connection link the framework keeps
// for each table. The machine's V* instructions and Rowid call the cursor
// and update operations directly; the framework (sql/, declared in
// vm/upper_layers.h) makes instances, keeps the transaction list and calls
// the rest.
//
// Every operation returns a result code. An instance or cursor whose
// module sets errorMessage (allocated with the engine allocator) hands that
// text to the statement; the engine frees it.
#pragma once

#include <cstdint>

#include "core/function_registry.h"
#include "vm/value.h"

namespace korvex {

struct Connection;
struct FunctionContext;
struct IndexInfo;
struct VtabCursor;
struct VtabModule;
struct VtabModuleRegistration;

// The first fields of every module instance (the module's table object);
// the module's own state follows. The framework zeroes them after a
// successful xCreate / xConnect and then sets module.
struct VtabInstance {
  const VtabModule* module;
  int refCount;
  char* errorMessage;
};

// The first field of every module cursor.
struct VtabCursor {
  VtabInstance* vtab;
};

// Operator codes of IndexInfo constraints.
constexpr uint8_t INDEX_CONSTRAINT_EQ = 2;
constexpr uint8_t INDEX_CONSTRAINT_GT = 4;
constexpr uint8_t INDEX_CONSTRAINT_LE = 8;
constexpr uint8_t INDEX_CONSTRAINT_LT = 16;
constexpr uint8_t INDEX_CONSTRAINT_GE = 32;
constexpr uint8_t INDEX_CONSTRAINT_MATCH = 64;

// What xBestIndex receives (the constraints and ORDER BY terms) and fills
// (which constraints reach xFilter as which argument, the index number and
// text, order, cost and rows).
struct IndexInfo {
  struct Constraint {
    int32_t column;  // -1: the row id
    uint8_t op;      // INDEX_CONSTRAINT_*
    uint8_t usable;
    int32_t termOffset;  // private to the planner
  };
  struct OrderBy {
    int32_t column;
    uint8_t descending;
  };
  struct ConstraintUsage {
    int32_t argvIndex;  // 0: not passed; k: argument k of xFilter
    uint8_t omit;
  };
  int32_t constraintCount;
  Constraint* constraints;
  int32_t orderByCount;
  OrderBy* orderBy;
  ConstraintUsage* usage;
  int32_t indexNumber;
  char* indexText;
  int32_t needToFreeIndexText;
  int32_t orderByConsumed;
  double estimatedCost;
  int64_t estimatedRows;
};

// The module's operation table, in slot order. Version 2 and higher have
// the savepoint operations.
struct VtabModule {
  int iVersion;
  int (*xCreate)(Connection* c, void* clientData, int argc, const char* const* argv,
                 VtabInstance** out, char** errorMessage);
  int (*xConnect)(Connection* c, void* clientData, int argc, const char* const* argv,
                  VtabInstance** out, char** errorMessage);
  int (*xBestIndex)(VtabInstance* vtab, IndexInfo* info);
  int (*xDisconnect)(VtabInstance* vtab);
  int (*xDestroy)(VtabInstance* vtab);
  int (*xOpen)(VtabInstance* vtab, VtabCursor** out);
  int (*xClose)(VtabCursor* cursor);
  int (*xFilter)(VtabCursor* cursor, int indexNumber, const char* indexText, int argc,
                 Value** argv);
  int (*xNext)(VtabCursor* cursor);
  int (*xEof)(VtabCursor* cursor);
  int (*xColumn)(VtabCursor* cursor, FunctionContext* context, int column);
  int (*xRowid)(VtabCursor* cursor, int64_t* rowid);
  int (*xUpdate)(VtabInstance* vtab, int argc, Value** argv, int64_t* rowid);
  int (*xBegin)(VtabInstance* vtab);
  int (*xSync)(VtabInstance* vtab);
  int (*xCommit)(VtabInstance* vtab);
  int (*xRollback)(VtabInstance* vtab);
  int (*xFindFunction)(VtabInstance* vtab, int argc, const char* name, ScalarFunction* function,
                       void** userData);
  int (*xRename)(VtabInstance* vtab, const char* newName);
  int (*xSavepoint)(VtabInstance* vtab, int index);
  int (*xRelease)(VtabInstance* vtab, int index);
  int (*xRollbackTo)(VtabInstance* vtab, int index);
};

// One connection's link to one virtual table (kept in the table's list).
struct VtabLink {
  Connection* connection;
  VtabModuleRegistration* registration;
  VtabInstance* instance;
  int refCount;
  bool constraintSupport;  // the module handles ON CONFLICT in xUpdate
  int savepointLevel;      // savepoints reached in the current transaction
  VtabLink* next;
};

// Closes a module cursor (VmCursor teardown); the instance it was opened
// on loses the reference VOpen gave it.
inline void vtabCursorClose(VtabCursor* cursor) {
  if (!cursor) return;
  VtabInstance* vtab = cursor->vtab;
  vtab->refCount--;
  vtab->module->xClose(cursor);
}

}  // namespace korvex
