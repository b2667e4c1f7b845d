// getTable: every row of a query collected as texts into one array.
#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"

namespace korvex {
namespace {

// State carried between the row callbacks of one getTable call. The array and the texts in it
// belong to the collector until getTable hands them over; rc and message tell why collectRow
// stopped the query.
struct TableCollector {
  char** slots;    // slot 0 holds the count of slots in use
  int used;        // next free slot
  int capacity;
  int rows;
  int columns;
  int rc;
  char* message;
};

int collectRow(void* arg, int columns, char** values, char** names) {
  auto* t = static_cast<TableCollector*>(arg);
  // The first call also stores the column names, so it needs room for two rows.
  int needed = (t->rows == 0 && t->columns == 0) ? 2 * columns : columns;
  if (t->used + needed > t->capacity) {
    // With 12 columns the first call needs 24 slots; 1 + 24 exceeds 20, so the array grows to 24 +
    // 40 = 64.
    int capacity = needed + 2 * t->capacity;
    auto* grown = static_cast<char**>(memRealloc(t->slots, int64_t(capacity) * int64_t(sizeof(char*))));
    if (!grown) {
      t->rc = KORVEX_NOMEM;
      return 1;
    }
    t->slots = grown;
    t->capacity = capacity;
  }
  if (t->rows == 0 && t->columns == 0) {
    t->columns = columns;
    for (int i = 0; i < columns; ++i) {
      char* name = formatNew("%s", names[i]);
      if (!name) {
        t->rc = KORVEX_NOMEM;
        return 1;
      }
      t->slots[t->used++] = name;
    }
  } else if (t->columns != columns) {
    memFree(t->message);
    t->message = formatNew("korvex3_get_table() called with two or more incompatible queries");
    t->rc = KORVEX_ERROR;
    return 1;
  }
  // Without values only the names are stored and the row count stays put.
  if (values) {
    for (int i = 0; i < columns; ++i) {
      char* copy = nullptr;
      if (values[i]) {
        copy = memStrDup(values[i]);
        if (!copy) {
          t->rc = KORVEX_NOMEM;
          return 1;
        }
      }
      t->slots[t->used++] = copy;
    }
    ++t->rows;
  }
  return 0;
}

}  // namespace

void freeTable(char** table) {
  if (!table) return;
  // Callers hold a pointer one past the real start of the block; the hidden slot before it holds
  // the number of slots in use, itself included.
  char** base = table - 1;
  auto used = reinterpret_cast<intptr_t>(base[0]);
  for (intptr_t i = 1; i < used; ++i) memFree(base[i]);
  memFree(base);
}

int getTable(Connection* c, const char* sql, char*** table, int* rows, int* columns,
             char** errorText) {
  *table = nullptr;
  if (rows) *rows = 0;
  if (columns) *columns = 0;
  if (errorText) *errorText = nullptr;
  TableCollector t{};
  t.capacity = 20;
  t.slots = static_cast<char**>(memAlloc(int64_t(t.capacity) * int64_t(sizeof(char*))));
  if (!t.slots) {
    if (c) setErrorCode(c, KORVEX_NOMEM);
    return KORVEX_NOMEM;
  }
  t.used = 1;
  t.slots[0] = nullptr;
  int rc = executeSql(c, sql, collectRow, &t, errorText);
  // Must be set before freeTable can run. Two columns and three rows give 1 + 2 + 6 = 9.
  t.slots[0] = reinterpret_cast<char*>(intptr_t(t.used));
  // A stop by collectRow arrives here, and its own code in t.rc replaces the abort.
  if ((rc & 0xff) == KORVEX_ABORT) {
    freeTable(t.slots + 1);
    if (errorText) {
      memFree(*errorText);
      *errorText = t.message ? memStrDup(t.message) : nullptr;
    }
    if (c) setError(c, t.rc, t.message ? "%s" : nullptr, t.message);
    memFree(t.message);
    return t.rc;
  }
  memFree(t.message);
  if (rc != KORVEX_OK) {
    freeTable(t.slots + 1);
    return rc;
  }
  if (t.used < t.capacity) {
    auto* shrunk = static_cast<char**>(memRealloc(t.slots, int64_t(t.used) * int64_t(sizeof(char*))));
    // If shrinking fails, the larger block is still valid and is kept.
    if (shrunk) t.slots = shrunk;
  }
  *table = t.slots + 1;
  if (rows) *rows = t.rows;
  if (columns) *columns = t.columns;
  return rc;
}

}  // namespace korvex
