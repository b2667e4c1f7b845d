// The built-in SQL functions: the implementations the process-wide table
// points at, and the per-connection registration of the LIKE family.
//
// Every implementation has the FunctionDef callback shape (context,
// argument count, arguments) and reports through the FunctionContext.
// Unless its comment says otherwise a NULL argument gives a NULL result,
// and a result longer than the connection's LIMIT_LENGTH is the error
// "string or blob too big".
#pragma once

#include "vm/function_context.h"

namespace korvex {

struct Connection;

// ---- Registration.
// Installs the core table (string, numeric, introspection, LIKE/GLOB,
// aggregates, load_extension) into the process-wide registry.
void registerCoreFunctions();
// Installs julianday, date, time, datetime, strftime and current_*.
void registerDateFunctions();
// Registers like (2 and 3 arguments) and glob (2) on one connection, with
// the case-sensitive like description when asked (PRAGMA
// case_sensitive_like), and sets their FUNC_LIKE / FUNC_CASE_SENSITIVE
// flags. Returns a result code (KORVEX_NOMEM when registration failed).
int registerLikeFunctions(Connection* c, bool caseSensitive);

// ---- Strings (string_functions.cpp).
// User data 1 ltrim, 2 rtrim, 3 trim; the set is " " or the second argument.
void trimFunction(FunctionContext* ctx, int argc, Value** argv);
void typeofFunction(FunctionContext* ctx, int argc, Value** argv);
// Characters of text up to the first zero byte; bytes of anything else.
void lengthFunction(FunctionContext* ctx, int argc, Value** argv);
void instrFunction(FunctionContext* ctx, int argc, Value** argv);
void substrFunction(FunctionContext* ctx, int argc, Value** argv);
void printfFunction(FunctionContext* ctx, int argc, Value** argv);
void unicodeFunction(FunctionContext* ctx, int argc, Value** argv);
void charFunction(FunctionContext* ctx, int argc, Value** argv);
void upperFunction(FunctionContext* ctx, int argc, Value** argv);
void lowerFunction(FunctionContext* ctx, int argc, Value** argv);
void hexFunction(FunctionContext* ctx, int argc, Value** argv);
void quoteFunction(FunctionContext* ctx, int argc, Value** argv);
void replaceFunction(FunctionContext* ctx, int argc, Value** argv);
void zeroblobFunction(FunctionContext* ctx, int argc, Value** argv);

// ---- Comparison, numbers, randomness (numeric_functions.cpp).
// Scalar min (user data 0) and max (1) over two or more arguments.
void minMaxFunction(FunctionContext* ctx, int argc, Value** argv);
void nullifFunction(FunctionContext* ctx, int argc, Value** argv);
void absFunction(FunctionContext* ctx, int argc, Value** argv);
void roundFunction(FunctionContext* ctx, int argc, Value** argv);
void randomFunction(FunctionContext* ctx, int argc, Value** argv);
void randomblobFunction(FunctionContext* ctx, int argc, Value** argv);

// ---- The engine and the connection (info_functions.cpp).
void versionFunction(FunctionContext* ctx, int argc, Value** argv);
void sourceIdFunction(FunctionContext* ctx, int argc, Value** argv);
void logFunction(FunctionContext* ctx, int argc, Value** argv);
void compileOptionUsedFunction(FunctionContext* ctx, int argc, Value** argv);
void compileOptionGetFunction(FunctionContext* ctx, int argc, Value** argv);
void lastInsertRowidFunction(FunctionContext* ctx, int argc, Value** argv);
void changesFunction(FunctionContext* ctx, int argc, Value** argv);
void totalChangesFunction(FunctionContext* ctx, int argc, Value** argv);
void loadExtensionFunction(FunctionContext* ctx, int argc, Value** argv);

// ---- LIKE and GLOB (like_functions.cpp); user data: the description.
void likeFunction(FunctionContext* ctx, int argc, Value** argv);

// ---- Aggregates (aggregate_functions.cpp).
void sumStep(FunctionContext* ctx, int argc, Value** argv);
void sumFinal(FunctionContext* ctx);
void totalFinal(FunctionContext* ctx);
void avgFinal(FunctionContext* ctx);
void countStep(FunctionContext* ctx, int argc, Value** argv);
void countFinal(FunctionContext* ctx);
// User data 0 min, 1 max. Sets the skip flag when the row did not become
// the new extreme, so bare columns come from the extreme row.
void minMaxStep(FunctionContext* ctx, int argc, Value** argv);
void minMaxFinal(FunctionContext* ctx);
void groupConcatStep(FunctionContext* ctx, int argc, Value** argv);
void groupConcatFinal(FunctionContext* ctx);

// ---- Dates (date_functions.cpp).
void juliandayFunction(FunctionContext* ctx, int argc, Value** argv);
void dateFunction(FunctionContext* ctx, int argc, Value** argv);
void timeFunction(FunctionContext* ctx, int argc, Value** argv);
void datetimeFunction(FunctionContext* ctx, int argc, Value** argv);
void strftimeFunction(FunctionContext* ctx, int argc, Value** argv);
void currentTimeFunction(FunctionContext* ctx, int argc, Value** argv);
void currentDateFunction(FunctionContext* ctx, int argc, Value** argv);
void currentTimestampFunction(FunctionContext* ctx, int argc, Value** argv);

}  // namespace korvex
