// SQL function definitions and their registry.
//
// Each connection has a hash of FunctionDefs (23 buckets, keyed by name
// length plus the folded first character); overloads of one name (by
// argument count and encoding) are chained through nextOverload. A
// process-wide hash of the same shape holds the built-in functions,
// filled once at library initialisation.
#pragma once

#include <cstdint>

namespace korvex {

struct Connection;
struct FunctionContext;
struct Value;

using ScalarFunction = void (*)(FunctionContext* context, int argc, Value** argv);
using FinalFunction = void (*)(FunctionContext* context);

// Flags of FunctionDef (the low two bits hold the preferred text encoding).
constexpr uint16_t FUNC_ENCODING_MASK = 0x0003;
constexpr uint16_t FUNC_LIKE = 0x0004;
constexpr uint16_t FUNC_CASE_SENSITIVE = 0x0008;
constexpr uint16_t FUNC_EPHEMERAL = 0x0010;
constexpr uint16_t FUNC_NEEDS_COLLATION = 0x0020;
constexpr uint16_t FUNC_LENGTH = 0x0040;
constexpr uint16_t FUNC_TYPEOF = 0x0080;
constexpr uint16_t FUNC_COUNT = 0x0100;
constexpr uint16_t FUNC_COALESCE = 0x0200;
constexpr uint16_t FUNC_LIKELIHOOD = 0x0400;
constexpr uint16_t FUNC_CONSTANT = 0x0800;  // deterministic
constexpr uint16_t FUNC_MINMAX = 0x1000;

// Shared release record of a registration: the release callback is called
// with the user data when the last FunctionDef referring to it goes.
struct FunctionDestructor {
  int refCount;
  void (*release)(void* userData);
  void* userData;
};

struct FunctionDef {
  int16_t argCount;  // -1 for any number
  uint16_t flags;
  void* userData;
  FunctionDef* nextOverload;  // same name, other count or encoding
  ScalarFunction scalar;      // per-row implementation (null for aggregates)
  ScalarFunction step;        // aggregate step
  FinalFunction finalize;     // aggregate finaliser
  const char* name;
  FunctionDef* nextInBucket;  // next name in the hash bucket
  FunctionDestructor* destructor;
};

constexpr int kFunctionHashBuckets = 23;

struct FunctionHash {
  FunctionDef* buckets[kFunctionHashBuckets];
};

// Adds built-in definitions (static storage, never freed) to the
// process-wide table. Called during library initialisation only.
void registerBuiltinFunctions(FunctionDef* defs, int count);
// Empties the process-wide table (initialisation does this first).
void clearBuiltinFunctions();

// Looks up a function (scoring rules: exact argument count 4, variable 1,
// exact encoding +2, both UTF-16 +1; argCount -2 asks for any definition).
// With create, a missing exact definition is made in the connection's hash.
FunctionDef* findFunction(Connection* c, const char* name, int nameLength, int argCount,
                          uint8_t encoding, bool create);

// Frees every FunctionDef of a connection's hash (calls release callbacks).
void clearFunctionHash(Connection* c, FunctionHash* hash);

}  // namespace korvex
