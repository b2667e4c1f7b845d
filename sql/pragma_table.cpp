// The pragma table, the words of pragma values, and the result rows every
// handler returns.
#include <cstring>

#include "base/ctype.h"
#include "base/numeric_parse.h"
#include "compiler/compile_context.h"
#include "compiler/expr_code.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "sql/pragma.h"
#include "sql/schema.h"
#include "storage/pager.h"
#include "vm/program.h"

namespace korvex {

namespace {

constexpr uint8_t S = PRAGMA_NEEDS_SCHEMA;
constexpr uint8_t R = PRAGMA_READ_ONLY;

// Sorted by name (checked below): findPragma searches it by halves.
constexpr PragmaDef kPragmas[] = {
    {"application_id", PragmaHeader, 0, 8},
    {"auto_vacuum", PragmaAutoVacuum, S, 0},
    {"automatic_index", PragmaFlag, 0, OPT_AUTO_INDEX},
    {"busy_timeout", PragmaBusyTimeout, 0, 0},
    {"cache_size", PragmaCacheSize, S, 0},
    {"cache_spill", PragmaFlag, 0, OPT_CACHE_SPILL},
    {"case_sensitive_like", PragmaCaseSensitiveLike, 0, 0},
    {"checkpoint_fullfsync", PragmaFlag, 0, OPT_CHECKPOINT_FULL_FSYNC},
    {"collation_list", PragmaCollationList, 0, 0},
    {"compile_options", PragmaCompileOptions, 0, 0},
    {"count_changes", PragmaFlag, 0, OPT_COUNT_CHANGES},
    {"data_store_directory", PragmaDirectory, 0, 1},
    {"data_version", PragmaHeader, R, 15},
    {"database_list", PragmaDatabaseList, 0, 0},
    {"defer_foreign_keys", PragmaFlag, 0, OPT_DEFER_FOREIGN_KEYS},
    {"empty_result_callbacks", PragmaFlag, 0, OPT_CALLBACK_EMPTY_RESULT},
    {"encoding", PragmaEncoding, 0, 0},
    {"foreign_key_check", PragmaForeignKeyCheck, S, 0},
    {"foreign_key_list", PragmaForeignKeyList, S, 0},
    {"foreign_keys", PragmaFlag, 0, OPT_FOREIGN_KEYS},
    {"freelist_count", PragmaHeader, R, 0},
    {"full_column_names", PragmaFlag, 0, OPT_FULL_COLUMN_NAMES},
    {"fullfsync", PragmaFlag, 0, OPT_FULL_FSYNC},
    {"ignore_check_constraints", PragmaFlag, 0, OPT_IGNORE_CHECKS},
    {"incremental_vacuum", PragmaIncrementalVacuum, S, 0},
    {"index_info", PragmaIndexInfo, S, 0},
    {"index_list", PragmaIndexList, S, 0},
    {"index_xinfo", PragmaIndexInfo, S, 1},
    {"integrity_check", PragmaIntegrityCheck, S, 0},
    {"journal_mode", PragmaJournalMode, 0, 0},
    {"journal_size_limit", PragmaJournalSizeLimit, 0, 0},
    {"legacy_file_format", PragmaFlag, 0, OPT_LEGACY_FILE_FORMAT},
    {"locking_mode", PragmaLockingMode, 0, 0},
    {"max_page_count", PragmaPageCount, 0, 1},
    {"mmap_size", PragmaMmapSize, 0, 0},
    {"page_count", PragmaPageCount, 0, 0},
    {"page_size", PragmaPageSize, S, 0},
    {"query_only", PragmaFlag, 0, OPT_QUERY_ONLY},
    {"quick_check", PragmaIntegrityCheck, S, 1},
    {"read_uncommitted", PragmaFlag, 0, OPT_READ_UNCOMMITTED},
    {"recursive_triggers", PragmaFlag, 0, OPT_RECURSIVE_TRIGGERS},
    {"reverse_unordered_selects", PragmaFlag, 0, OPT_REVERSE_ORDER},
    {"schema_version", PragmaHeader, 0, 1},
    {"secure_delete", PragmaSecureDelete, 0, 0},
    {"short_column_names", PragmaFlag, 0, OPT_SHORT_COLUMN_NAMES},
    {"shrink_memory", PragmaShrinkMemory, 0, 0},
    {"soft_heap_limit", PragmaSoftHeapLimit, 0, 0},
    {"stats", PragmaStats, S, 0},
    {"synchronous", PragmaSynchronous, 0, 0},
    {"table_info", PragmaTableInfo, S, 0},
    {"temp_store", PragmaTempStore, 0, 0},
    {"temp_store_directory", PragmaDirectory, 0, 0},
    {"threads", PragmaThreads, 0, 0},
    {"user_version", PragmaHeader, 0, 6},
    {"wal_autocheckpoint", PragmaWalAutocheckpoint, 0, 0},
    {"wal_checkpoint", PragmaWalCheckpoint, S, 0},
    {"writable_schema", PragmaFlag, 0, OPT_WRITE_SCHEMA | OPT_RECOVERY_MODE},
};
constexpr int kPragmaCount = int(sizeof kPragmas / sizeof kPragmas[0]);

// The names are lower case ASCII, so plain byte order is the search order.
constexpr bool nameBefore(const char* a, const char* b) {
  // Stops at the first difference or at the end of a, so a name that begins another comes first:
  // temp_store before temp_store_directory. An underscore (95) sorts before lower-case letters,
  // which puts auto_vacuum ahead of automatic_index.
  while (*a && *a == *b) {
    a++;
    b++;
  }
  return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b);
}
constexpr bool tableIsSorted() {
  for (int i = 1; i < kPragmaCount; i++) {
    // Equal neighbours fail too, so a duplicate name breaks the build just as a misplaced one
    // does.
    if (!nameBefore(kPragmas[i - 1].name, kPragmas[i].name)) return false;
  }
  return true;
}
static_assert(tableIsSorted(), "the pragma table must be sorted by name");

// Indexed directly by the mode number, so the order has to match the Journal constants.
const char* const kJournalModes[] = {"delete", "persist", "off", "truncate", "memory", "wal"};

}  // namespace

const PragmaDef* findPragma(const char* name) {
  int low = 0;
  int high = kPragmaCount - 1;
  while (low <= high) {
    // Both branches below leave the middle out of the next range, so the loop ends for unknown
    // names too. With 57 entries, page_size is found after probes 28, 42, 35, 38 and 36.
    const int middle = (low + high) / 2;
    const int cmp = compareNoCase(name, kPragmas[middle].name);
    if (cmp == 0) return &kPragmas[middle];
    if (cmp < 0) {
      high = middle - 1;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

int pragmaSafetyLevel(const char* z, bool omitFull, int fallback) {
  if (!z) return fallback;
  if (isDigit(uint8_t(z[0]))) return int(pragmaInteger(z));
  static const struct {
    const char* word;
    int value;
  } kWords[] = {{"no", 0}, {"off", 0}, {"false", 0}, {"yes", 1},
                {"on", 1}, {"true", 1}, {"full", 2}};
  for (const auto& w : kWords) {
    // With omitFull the word full gives the fallback, like an unknown word. The digit "2" has
    // already returned above and is not affected.
    if (compareNoCase(z, w.word) == 0 && !(omitFull && w.value == 2)) return w.value;
  }
  return fallback;
}

int64_t pragmaInteger(const char* z) {
  if (!z) return 0;
  bool negative = false;
  if (*z == '-' || *z == '+') negative = *z++ == '-';
  uint64_t v = 0;
  while (isDigit(uint8_t(*z))) {
    const uint64_t next = v * 10 + uint64_t(*z++ - '0');
    if (next < v || next > uint64_t(INT64_MAX) + (negative ? 1 : 0)) {
      return negative ? INT64_MIN : INT64_MAX;
    }
    v = next;
  }
  // The negation is done unsigned because the digits of INT64_MIN, 9223372036854775808, do not fit
  // a signed 64-bit number and negating them there would overflow.
  return negative ? int64_t(0 - v) : int64_t(v);
}

bool pragmaInt64(const char* z, int64_t* out) {
  return z && parseInt64(z, int(std::strlen(z)), ENC_UTF8, out) == 0;
}

bool pragmaInt32(const char* z, int* out) {
  // Read into a local first, so *out is untouched on failure and a default set by the caller
  // survives.
  int64_t v = 0;
  if (!pragmaInt64(z, &v) || v < INT32_MIN || v > INT32_MAX) return false;
  *out = int(v);
  return true;
}

const char* journalModeName(int mode) {
  return mode >= JournalDelete && mode <= JournalWal ? kJournalModes[mode] : nullptr;
}

void pragmaColumns(PragmaCall* call, int count, const char* const* names) {
  Program* v = call->program;
  if (setResultColumns(v, count) != 0) {
    noteMemoryFailure(call->ctx->connection);
    return;
  }
  for (int i = 0; i < count; i++) setColumnName(v, i, 0, names[i], VALUE_STATIC);
}

void pragmaLoadInt(PragmaCall* call, int r, int64_t value) {
  Program* v = call->program;
  if (value >= INT32_MIN && value <= INT32_MAX) {
    emitOp(v, op::Integer, int(value), r);
    return;
  }
  // Integer holds only 32 bits, so a value such as 2147483648 travels in an eight-byte block from
  // the connection's allocator, carried as P4.
  auto* p4 = static_cast<int64_t*>(dbAlloc(call->ctx->connection, sizeof(int64_t)));
  if (p4) *p4 = value;
  emitOp4(v, op::Int64, 0, r, 0, p4, P4Int64);
}

void pragmaLoadText(PragmaCall* call, int r, const char* text) {
  if (!text) {
    emitOp(call->program, op::Null, 0, r);
    return;
  }
  // A kind of 0 makes P4 an owned copy of the text.
  emitOp4(call->program, op::String8, 0, r, 0, text, 0);
}

// The row carries the value as it was at compile time; running the statement does not read the
// setting again.
void pragmaReturnInt(PragmaCall* call, const char* label, int64_t value) {
  const int r = newRegister(call->ctx);
  pragmaLoadInt(call, r, value);
  pragmaColumns(call, 1, &label);
  emitOp(call->program, op::ResultRow, r, 1);
}

void pragmaReturnText(PragmaCall* call, const char* label, const char* text) {
  const int r = newRegister(call->ctx);
  pragmaLoadText(call, r, text);
  pragmaColumns(call, 1, &label);
  emitOp(call->program, op::ResultRow, r, 1);
}

}  // namespace korvex
