// The process-wide tables of built-in functions.
//
// Entries without any callback are placeholders that make calls with those
// argument counts fail with the wrong-number-of-arguments message (the
// lookup never returns them). The entries the compiler codes inline never
// run; their slot holds the version function.
#include "core/connection.h"
#include "core/function_registry.h"
#include "functions/builtin_functions.h"
#include "functions/pattern_match.h"

namespace korvex {
namespace {

// Used without FUNC_CONSTANT for the aggregates and for functions whose result can change between
// calls with the same arguments, such as random and changes. Giving those kConst would declare
// their results repeatable.
constexpr uint16_t kUtf8 = ENC_UTF8;
constexpr uint16_t kConst = kUtf8 | FUNC_CONSTANT;

// Packs a small number into the user data pointer; it is not an address and must not be
// dereferenced. Zero becomes null, and minMaxStep relies on that: null user data means min,
// anything else max.
void* data(intptr_t v) { return reinterpret_cast<void*>(v); }
// The user data slot is a plain void pointer, so const has to be cast away here. The descriptions
// are shared by every call that uses the entry, and nothing may write through this pointer.
void* description(const PatternDescription* d) { return const_cast<PatternDescription*>(d); }

// Fills the scalar callback and leaves the step and final slots null. The initialiser is
// positional, so a change to the field order of FunctionDef must be repeated in all three helpers.
// An args value of -1 stands for a variable number of arguments.
FunctionDef scalar(const char* name, int args, uint16_t flags, void* user, ScalarFunction fn) {
  return FunctionDef{int16_t(args), flags, user, nullptr, fn, nullptr, nullptr,
                     name,          nullptr, nullptr};
}

// The step has the same signature as a scalar function, hence its type, but goes into the slot
// after the scalar one, which stays null. The finaliser receives only the context, so it must find
// its state through the accumulator.
FunctionDef aggregate(const char* name, int args, uint16_t flags, void* user, ScalarFunction step,
                      FinalFunction final) {
  return FunctionDef{int16_t(args), flags, user, nullptr, nullptr, step, final,
                     name,          nullptr, nullptr};
}

// Needed beside a -1 entry that cannot handle some counts. Without the zero-argument row, min()
// would fall to the variadic entry, whose function expects at least two arguments.
FunctionDef none(const char* name, int args, uint16_t flags, void* user) {
  return FunctionDef{int16_t(args), flags, user, nullptr, nullptr, nullptr, nullptr,
                     name,          nullptr, nullptr};
}

// A name has one row per accepted argument count, and the count picks the behaviour: min(x) is the
// aggregate, min(x, y) the scalar. Rows that share a callback differ by user data (1, 2 and 3 for
// the trims) or by finaliser: sum, total and avg all use sumStep, so their finalisers must agree
// on its accumulator. The helpers are not constexpr, so the rows may be filled during start-up;
// registration must not run from another file's static initialiser.
FunctionDef gCoreFunctions[] = {
    scalar("ltrim", 1, kConst, data(1), trimFunction),
    scalar("ltrim", 2, kConst, data(1), trimFunction),
    scalar("rtrim", 1, kConst, data(2), trimFunction),
    scalar("rtrim", 2, kConst, data(2), trimFunction),
    scalar("trim", 1, kConst, data(3), trimFunction),
    scalar("trim", 2, kConst, data(3), trimFunction),
    scalar("min", -1, kConst | FUNC_NEEDS_COLLATION, data(0), minMaxFunction),
    none("min", 0, kConst | FUNC_NEEDS_COLLATION, data(0)),
    aggregate("min", 1, kUtf8 | FUNC_NEEDS_COLLATION | FUNC_MINMAX, data(0), minMaxStep,
              minMaxFinal),
    scalar("max", -1, kConst | FUNC_NEEDS_COLLATION, data(1), minMaxFunction),
    none("max", 0, kConst | FUNC_NEEDS_COLLATION, data(1)),
    aggregate("max", 1, kUtf8 | FUNC_NEEDS_COLLATION | FUNC_MINMAX, data(1), minMaxStep,
              minMaxFinal),
    scalar("typeof", 1, kConst | FUNC_TYPEOF, nullptr, typeofFunction),
    scalar("length", 1, kConst | FUNC_LENGTH, nullptr, lengthFunction),
    scalar("instr", 2, kConst, nullptr, instrFunction),
    scalar("substr", 2, kConst, nullptr, substrFunction),
    scalar("substr", 3, kConst, nullptr, substrFunction),
    scalar("printf", -1, kConst, nullptr, printfFunction),
    scalar("unicode", 1, kConst, nullptr, unicodeFunction),
    scalar("char", -1, kConst, nullptr, charFunction),
    scalar("abs", 1, kConst, nullptr, absFunction),
    scalar("round", 1, kConst, nullptr, roundFunction),
    scalar("round", 2, kConst, nullptr, roundFunction),
    scalar("upper", 1, kConst, nullptr, upperFunction),
    scalar("lower", 1, kConst, nullptr, lowerFunction),
    none("coalesce", 1, kConst, nullptr),
    none("coalesce", 0, kConst, nullptr),
    scalar("coalesce", -1, kConst | FUNC_COALESCE, nullptr, versionFunction),
    scalar("hex", 1, kConst, nullptr, hexFunction),
    scalar("ifnull", 2, kConst | FUNC_COALESCE, nullptr, versionFunction),
    scalar("unlikely", 1, kConst | FUNC_LIKELIHOOD, nullptr, versionFunction),
    scalar("likelihood", 2, kConst | FUNC_LIKELIHOOD, nullptr, versionFunction),
    scalar("likely", 1, kConst | FUNC_LIKELIHOOD, nullptr, versionFunction),
    scalar("random", 0, kUtf8, nullptr, randomFunction),
    scalar("randomblob", 1, kUtf8, nullptr, randomblobFunction),
    scalar("nullif", 2, kConst | FUNC_NEEDS_COLLATION, nullptr, nullifFunction),
    scalar("korvex_version", 0, kConst, nullptr, versionFunction),
    scalar("korvex_source_id", 0, kConst, nullptr, sourceIdFunction),
    scalar("korvex_log", 2, kConst, nullptr, logFunction),
    scalar("korvex_compileoption_used", 1, kConst, nullptr, compileOptionUsedFunction),
    scalar("korvex_compileoption_get", 1, kConst, nullptr, compileOptionGetFunction),
    scalar("quote", 1, kConst, nullptr, quoteFunction),
    scalar("last_insert_rowid", 0, kUtf8, nullptr, lastInsertRowidFunction),
    scalar("changes", 0, kUtf8, nullptr, changesFunction),
    scalar("total_changes", 0, kUtf8, nullptr, totalChangesFunction),
    scalar("replace", 3, kConst, nullptr, replaceFunction),
    scalar("zeroblob", 1, kConst, nullptr, zeroblobFunction),
    scalar("load_extension", 1, kConst, nullptr, loadExtensionFunction),
    scalar("load_extension", 2, kConst, nullptr, loadExtensionFunction),
    aggregate("sum", 1, kUtf8, nullptr, sumStep, sumFinal),
    aggregate("total", 1, kUtf8, nullptr, sumStep, totalFinal),
    aggregate("avg", 1, kUtf8, nullptr, sumStep, avgFinal),
    aggregate("count", 0, kUtf8 | FUNC_COUNT, nullptr, countStep, countFinal),
    aggregate("count", 1, kUtf8, nullptr, countStep, countFinal),
    aggregate("group_concat", 1, kUtf8, nullptr, groupConcatStep, groupConcatFinal),
    aggregate("group_concat", 2, kUtf8, nullptr, groupConcatStep, groupConcatFinal),
    scalar("glob", 2, kConst | FUNC_LIKE | FUNC_CASE_SENSITIVE, description(&kGlobDescription),
           likeFunction),
    scalar("like", 2, kConst | FUNC_LIKE, description(&kLikeDescription), likeFunction),
    scalar("like", 3, kConst | FUNC_LIKE, description(&kLikeDescription), likeFunction),
};

// The variadic rows also accept no arguments at all: strftime() then gives NULL instead of a
// wrong-count error, since its callback checks argc itself. The current_ rows take exactly zero
// and forward to the same code as time, datetime and date.
FunctionDef gDateFunctions[] = {
    scalar("julianday", -1, kConst, nullptr, juliandayFunction),
    scalar("date", -1, kConst, nullptr, dateFunction),
    scalar("time", -1, kConst, nullptr, timeFunction),
    scalar("datetime", -1, kConst, nullptr, datetimeFunction),
    scalar("strftime", -1, kConst, nullptr, strftimeFunction),
    scalar("current_time", 0, kConst, nullptr, currentTimeFunction),
    scalar("current_timestamp", 0, kConst, nullptr, currentTimestampFunction),
    scalar("current_date", 0, kConst, nullptr, currentDateFunction),
};

}  // namespace

void registerCoreFunctions() {
  // The count comes from the array itself, so a new row needs no other change. This works only
  // where the array type is visible, not through a pointer.
  registerBuiltinFunctions(gCoreFunctions, int(sizeof gCoreFunctions / sizeof gCoreFunctions[0]));
}

void registerDateFunctions() {
  registerBuiltinFunctions(gDateFunctions, int(sizeof gDateFunctions / sizeof gDateFunctions[0]));
}

}  // namespace korvex
