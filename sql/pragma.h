// PRAGMA statements: the pragma table and what its handlers share.
//
// The grammar calls `pragma` (compiler/statement_generators.h) with the
// name, the database and the value. pragma.cpp does the common steps (the
// database, the authorizer, the file-control hook, the table lookup, the
// schema), then hands the statement to the handler of the pragma's kind in
// one of the pragma_*.cpp files:
//   pragma_settings.cpp   connection and process settings, flag pragmas
//   pragma_storage.cpp    header values, page and cache settings, journal
//                         and locking modes, checkpoints, vacuum
//   pragma_schema.cpp     reports about the schema (table_info, ...)
//   pragma_integrity.cpp  integrity_check and quick_check
//   pragma_foreign_key_check.cpp  foreign_key_check
// Most handlers do their work while the statement is compiled and emit code
// only to return the result rows; the statement runs once (running it again
// compiles it again).
#pragma once

#include <cstdint>

namespace korvex {

struct CompileContext;
struct Program;

// What a pragma is (which handler serves it).
enum PragmaKind : uint8_t {
  PragmaFlag,             // arg: the option-flag mask
  PragmaHeader,           // arg: the header metadata index
  PragmaAutoVacuum,
  PragmaBusyTimeout,
  PragmaCacheSize,
  PragmaCaseSensitiveLike,
  PragmaCollationList,
  PragmaCompileOptions,
  PragmaDirectory,        // arg: 0 temp_store_directory, 1 data_store_directory
  PragmaDatabaseList,
  PragmaEncoding,
  PragmaForeignKeyCheck,
  PragmaForeignKeyList,
  PragmaIncrementalVacuum,
  PragmaIndexInfo,        // arg: 0 index_info, 1 index_xinfo
  PragmaIndexList,
  PragmaIntegrityCheck,   // arg: 0 integrity_check, 1 quick_check
  PragmaJournalMode,
  PragmaJournalSizeLimit,
  PragmaLockingMode,
  PragmaPageCount,        // arg: 0 page_count, 1 max_page_count
  PragmaMmapSize,
  PragmaPageSize,
  PragmaSecureDelete,
  PragmaShrinkMemory,
  PragmaSoftHeapLimit,
  PragmaStats,
  PragmaSynchronous,
  PragmaTableInfo,
  PragmaTempStore,
  PragmaThreads,
  PragmaWalAutocheckpoint,
  PragmaWalCheckpoint,
};

// PragmaDef::flags.
constexpr uint8_t PRAGMA_NEEDS_SCHEMA = 0x01;  // the schema is loaded first
constexpr uint8_t PRAGMA_READ_ONLY = 0x02;     // a value is ignored

struct PragmaDef {
  const char* name;
  PragmaKind kind;
  uint8_t flags;
  uint32_t arg;
};

// The entry named name (ASCII case ignored), or null: a binary search of
// the sorted table.
const PragmaDef* findPragma(const char* name);

// One statement being compiled: what every handler reads.
struct PragmaCall {
  CompileContext* ctx;
  Program* program;
  const PragmaDef* def;
  const char* name;   // dequoted
  const char* value;  // dequoted (negative numbers with their "-"), or null
  int database;       // the named database, main when unqualified
  bool qualified;     // a database name was given
};

// --- the words of values -------------------------------------------------------------

// A safety level or boolean word: a value beginning with a digit is read as
// an integer; "on" "yes" "true" 1, "off" "no" "false" 0, "full" 2 (unless
// omitFull); anything else gives fallback.
int pragmaSafetyLevel(const char* z, bool omitFull, int fallback);
inline bool pragmaBoolean(const char* z, bool fallback) {
  return pragmaSafetyLevel(z, true, fallback ? 1 : 0) != 0;
}
// The integer a value starts with (an optional sign, then digits; 0 when
// none, clamped to 64 bits).
int64_t pragmaInteger(const char* z);
// True with *out when the whole value is an integer that fits 64 (or 32)
// bits.
bool pragmaInt64(const char* z, int64_t* out);
bool pragmaInt32(const char* z, int* out);
// Journal mode names, codes 0..5 (JournalDelete .. JournalWal).
const char* journalModeName(int mode);

// --- result rows --------------------------------------------------------------------

// Declares count result columns with static names.
void pragmaColumns(PragmaCall* call, int count, const char* const* names);
// Returns one integer, or one text (copied), as a single row of one column
// named label.
void pragmaReturnInt(PragmaCall* call, const char* label, int64_t value);
void pragmaReturnText(PragmaCall* call, const char* label, const char* text);
// Emits loading value into register r (an owned copy of text; null text is
// NULL).
void pragmaLoadInt(PragmaCall* call, int r, int64_t value);
void pragmaLoadText(PragmaCall* call, int r, const char* text);

// --- the handlers --------------------------------------------------------------------

void pragmaFlag(PragmaCall* call);
void pragmaBusyTimeout(PragmaCall* call);
void pragmaCaseSensitiveLike(PragmaCall* call);
void pragmaDirectory(PragmaCall* call);
void pragmaEncoding(PragmaCall* call);
void pragmaShrinkMemory(PragmaCall* call);
void pragmaSoftHeapLimit(PragmaCall* call);
void pragmaSynchronous(PragmaCall* call);
void pragmaTempStore(PragmaCall* call);
void pragmaThreads(PragmaCall* call);
void pragmaWalAutocheckpoint(PragmaCall* call);

void pragmaHeader(PragmaCall* call);
void pragmaAutoVacuum(PragmaCall* call);
void pragmaCacheSize(PragmaCall* call);
void pragmaIncrementalVacuum(PragmaCall* call);
void pragmaJournalMode(PragmaCall* call);
void pragmaJournalSizeLimit(PragmaCall* call);
void pragmaLockingMode(PragmaCall* call);
void pragmaPageCount(PragmaCall* call);
void pragmaMmapSize(PragmaCall* call);
void pragmaPageSize(PragmaCall* call);
void pragmaSecureDelete(PragmaCall* call);
void pragmaWalCheckpoint(PragmaCall* call);

void pragmaCollationList(PragmaCall* call);
void pragmaCompileOptions(PragmaCall* call);
void pragmaDatabaseList(PragmaCall* call);
void pragmaForeignKeyList(PragmaCall* call);
void pragmaIndexInfo(PragmaCall* call);
void pragmaIndexList(PragmaCall* call);
void pragmaStats(PragmaCall* call);
void pragmaTableInfo(PragmaCall* call);

void pragmaIntegrityCheck(PragmaCall* call);
void pragmaForeignKeyCheck(PragmaCall* call);

// Re-applies the pager flags of every database: the synchronous level
// with the connection's fullfsync, checkpoint_fullfsync and cache_spill
// bits.
void applyPagerFlags(CompileContext* ctx);

}  // namespace korvex
