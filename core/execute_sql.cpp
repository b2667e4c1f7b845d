/*
 * Runs a text of several SQL statements one after another by preparing the first, stepping it to
 * its end, finalizing it and going on from the tail that the prepare step reported. Rows reach the
 * caller through an optional callback as arrays of text pointers. The connection's mutex is held
 * for the whole run, callbacks included, and the first error ends it.
 */
#include "core/execute_sql.h"

#include "base/allocator.h"
#include "base/ctype.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"

namespace korvex {

int executeSql(Connection* c, const char* sql, RowCallback callback, void* arg, char** errorText) {
  if (errorText) *errorText = nullptr;
  if (!isOpenConnection(c)) return reportMisuse(__LINE__);
  if (!sql) sql = "";
  mutexEnter(c->mutex);
  setErrorCode(c, KORVEX_OK);
  int rc = KORVEX_OK;
  char** names = nullptr;  // names, then one row of values, in one block
  while (rc == KORVEX_OK && *sql) {
    Statement* s = nullptr;
    const char* tail = sql;
    rc = prepareStatement(c, sql, -1, true, &s, &tail);
    if (rc != KORVEX_OK) break;
    if (!s) {
      sql = tail;  // only blanks and comments
      continue;
    }
    bool calledBack = false;
    int columns = columnCount(s);
    for (;;) {
      rc = stepStatement(s);
      bool row = rc == KORVEX_ROW;
      // With OPT_CALLBACK_EMPTY_RESULT set, a statement that ends without a row still gets one
      // call, with names but null values.
      bool emptyCall = rc == KORVEX_DONE && !calledBack && callback &&
                       (c->optionFlags & OPT_CALLBACK_EMPTY_RESULT);
      if (callback && (row || emptyCall)) {
        if (!names) {
          // For 3 columns the block has 7 pointers: 3 names, 3 values and a closing null. It is
          // allocated at the first callback and reused for each later row of the statement.
          names = static_cast<char**>(dbAlloc(c, int64_t(2 * columns + 1) * int64_t(sizeof(char*))));
          if (!names) {
            rc = KORVEX_NOMEM;
            break;
          }
          for (int i = 0; i < columns; ++i) names[i] = const_cast<char*>(columnName(s, i));
        }
        char** values = nullptr;
        if (row) {
          values = names + columns;
          for (int i = 0; i < columns; ++i) {
            values[i] = const_cast<char*>(columnText(s, i));
            // A null text is accepted only for column type 5; for other types it means the
            // conversion to text ran out of memory.
            if (!values[i] && columnType(s, i) != 5) {
              noteMemoryFailure(c);
              rc = KORVEX_NOMEM;
              break;
            }
          }
          // The break above leaves only the column loop; this one leaves the stepping loop.
          if (rc == KORVEX_NOMEM) break;
          values[columns] = nullptr;
        }
        calledBack = true;
        if (callback(arg, columns, values, names)) {
          finalizeStatement(s);
          // Clearing s keeps the cleanup after the loop from finalizing the statement twice.
          s = nullptr;
          setErrorCode(c, KORVEX_ABORT);
          rc = KORVEX_ABORT;
          break;
        }
      }
      if (!row) {
        // The code from finalizing replaces the step's own, so KORVEX_DONE does not end the outer
        // loop.
        rc = finalizeStatement(s);
        s = nullptr;
        sql = tail;
        while (isSpace(uint8_t(*sql))) ++sql;
        break;
      }
    }
    if (s) finalizeStatement(s);
    dbFree(c, names);
    names = nullptr;
  }
  dbFree(c, names);
  rc = finishApiCall(c, rc);
  if (errorText && rc != KORVEX_OK) {
    *errorText = memStrDup(errorMessage(c));
    // If even the message cannot be copied, the caller gets KORVEX_NOMEM in place of the original
    // error.
    if (!*errorText) {
      rc = KORVEX_NOMEM;
      setErrorCode(c, KORVEX_NOMEM);
    }
  } else if (errorText) {
    *errorText = nullptr;
  }
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace korvex
