// The interface between the engine and run-time loadable extensions.
//
// An extension is a shared library with an entry point
//   extern "C" int korvex3_extension_init(korvex::Connection* c,
//                                         char** errorMessage,
//                                         const korvex::ExtensionRoutines* api);
// (or korvex3_<name>_init, or any name passed to load_extension). It must
// reach the engine only through the routine table `api`: the engine's own
// symbols are hidden. It returns 0 on success; on failure it may leave a
// message in *errorMessage allocated with api->memAlloc or api->formatNew.
//
// This header is self-contained (C++, no other engine header needed) and
// versioned: fields are only ever appended, `version` says how many
// groups exist and `size` is sizeof(ExtensionRoutines) of the engine, so
// an extension built against an older header keeps working.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct FunctionContext;
struct Statement;
struct Value;

constexpr int kExtensionRoutinesVersion = 1;

struct ExtensionRoutines {
  int version;  // kExtensionRoutinesVersion of the engine
  int size;     // sizeof(ExtensionRoutines) of the engine

  // ---- Version 1.
  const char* (*libraryVersion)();  // "3.8.9"
  const char* (*sourceId)();

  // Memory: the engine allocator (messages handed to the engine use it).
  void* (*memAlloc)(int64_t n);
  void* (*memRealloc)(void* p, int64_t n);
  void (*memFree)(void* p);
  char* (*formatNew)(const char* format, ...);  // the engine's formatter
  void (*log)(int code, const char* format, ...);

  // Registration (same rules as the engine's own createFunction /
  // createCollation; encoding 1 = UTF-8; FUNC_CONSTANT = 0x800 may be or-ed
  // into the encoding).
  int (*createFunction)(Connection* c, const char* name, int argCount, int encodingAndFlags,
                        void* userData, void (*scalar)(FunctionContext*, int, Value**),
                        void (*step)(FunctionContext*, int, Value**),
                        void (*finalize)(FunctionContext*), void (*release)(void*));
  int (*createCollation)(Connection* c, const char* name, int encoding, void* userArg,
                         int (*compare)(void*, int, const void*, int, const void*),
                         void (*release)(void*));

  // Arguments. Datatype codes: 1 integer, 2 real, 3 text, 4 blob, 5 null.
  int (*valueType)(Value* v);
  int64_t (*valueInt64)(Value* v);
  double (*valueDouble)(Value* v);
  const char* (*valueText)(Value* v);  // UTF-8, null for NULL
  const void* (*valueBlob)(Value* v);
  int (*valueBytes)(Value* v);

  // Results and errors.
  void (*resultNull)(FunctionContext* ctx);
  void (*resultInt64)(FunctionContext* ctx, int64_t value);
  void (*resultDouble)(FunctionContext* ctx, double value);
  // n < 0: up to the terminator; release: null = static, (void(*)(void*))-1 = copy now.
  void (*resultText)(FunctionContext* ctx, const char* text, int64_t n, void (*release)(void*));
  void (*resultBlob)(FunctionContext* ctx, const void* data, int64_t n, void (*release)(void*));
  void (*resultZeroBlob)(FunctionContext* ctx, int64_t n);
  void (*resultValue)(FunctionContext* ctx, const Value* v);
  void (*resultError)(FunctionContext* ctx, const char* message, int n);
  void (*resultErrorCode)(FunctionContext* ctx, int code);
  void (*resultErrorNoMem)(FunctionContext* ctx);
  void (*resultErrorTooBig)(FunctionContext* ctx);

  // The call.
  void* (*userData)(FunctionContext* ctx);
  Connection* (*contextConnection)(FunctionContext* ctx);
  void* (*aggregateContext)(FunctionContext* ctx, int n);
  void* (*getAuxData)(FunctionContext* ctx, int argument);
  void (*setAuxData)(FunctionContext* ctx, int argument, void* data, void (*release)(void*));

  // The connection.
  int (*errorCode)(Connection* c);
  const char* (*errorMessage)(Connection* c);
  int64_t (*lastInsertRowid)(Connection* c);
  int64_t (*changes)(Connection* c);
  int64_t (*totalChanges)(Connection* c);
  // Runs every statement of sql (callback per row: argument, column count,
  // values, names); *errorText gets a message to free with memFree.
  int (*executeSql)(Connection* c, const char* sql,
                    int (*callback)(void*, int, char**, char**), void* arg, char** errorText);

  // Statements (1-based parameters, 0-based columns).
  int (*prepare)(Connection* c, const char* sql, int length, Statement** out, const char** tail);
  int (*step)(Statement* s);
  int (*reset)(Statement* s);
  int (*finalize)(Statement* s);
  int (*bindNull)(Statement* s, int index);
  int (*bindInt64)(Statement* s, int index, int64_t value);
  int (*bindDouble)(Statement* s, int index, double value);
  int (*bindText)(Statement* s, int index, const char* text, int64_t n, void (*release)(void*));
  int (*bindBlob)(Statement* s, int index, const void* data, int64_t n, void (*release)(void*));
  int (*columnCount)(Statement* s);
  int (*columnType)(Statement* s, int column);
  int64_t (*columnInt64)(Statement* s, int column);
  double (*columnDouble)(Statement* s, int column);
  const char* (*columnText)(Statement* s, int column);
  const void* (*columnBlob)(Statement* s, int column);
  int (*columnBytes)(Statement* s, int column);
};

}  // namespace korvex
