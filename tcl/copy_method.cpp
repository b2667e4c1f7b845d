// copy: loads a delimited text file into a table, one row per line, with
// one prepared INSERT run inside one transaction.
#include <cstdio>
#include <cstring>

#include "base/allocator.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/execute_sql.h"
#include "core/statement.h"
#include "tcl/methods.h"

namespace korvex::tcl {
namespace {

// Reads a file one line at a time into a buffer it reuses: lines of any
// length, the "\n" removed (a "\r" before it stays), a last line without a
// newline returned as it is. A line stays valid until the next call.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}
  ~LineReader() { memFree(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or false at the end of the file. *failed is set when a
  // read or an allocation failed (the input ends there too).
  bool next(const char** line, size_t* length, bool* failed) {
    for (;;) {
      char* newline = start_ < end_
                          ? static_cast<char*>(std::memchr(buffer_ + start_, '\n', end_ - start_))
                          : nullptr;
      if (newline) {
        *line = buffer_ + start_;
        *length = size_t(newline - *line);
        start_ = size_t(newline - buffer_) + 1;
        return true;
      }
      if (atEnd_) {
        if (start_ == end_) return false;
        *line = buffer_ + start_;
        *length = end_ - start_;
        start_ = end_;
        return true;
      }
      if (!fill()) {
        *failed = true;
        return false;
      }
    }
  }

 private:
  // Keeps the unfinished line, grows the buffer when it is nearly full
  // (to twice its size plus 100 bytes), and reads more of the file.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buffer_, buffer_ + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < 100) {
      size_t grown = capacity_ * 2 + 100;
      auto* bigger = static_cast<char*>(memRealloc(buffer_, int64_t(grown)));
      if (!bigger) return false;
      buffer_ = bigger;
      capacity_ = grown;
    }
    size_t got = std::fread(buffer_ + end_, 1, capacity_ - end_, file_);
    end_ += got;
    if (got == 0) {
      if (std::ferror(file_)) return false;
      atEnd_ = true;
    }
    return true;
  }

  FILE* file_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes read
  bool atEnd_ = false;
};

struct Field {
  const char* text;
  size_t length;
};

int copyError(Tcl_Interp* interp, const char* message) {
  Tcl_ResetResult(interp);
  Tcl_AppendResult(interp, "Error: ", message, static_cast<char*>(nullptr));
  return TCL_ERROR;
}

// Splits line at every occurrence of separator; keeps the first n fields
// and returns how many there are.
int splitLine(const char* line, size_t length, const char* separator, size_t separatorLength,
              Field* fields, int n) {
  int count = 0;
  const char* p = line;
  const char* end = line + length;
  for (;;) {
    const char* hit = nullptr;
    for (const char* q = p; q + separatorLength <= end; q++) {
      q = static_cast<const char*>(std::memchr(q, separator[0], size_t(end - q)));
      if (!q || q + separatorLength > end) break;
      if (std::memcmp(q, separator, separatorLength) == 0) {
        hit = q;
        break;
      }
    }
    const char* fieldEnd = hit ? hit : end;
    if (count < n) fields[count] = Field{p, size_t(fieldEnd - p)};
    count++;
    if (!hit) return count;
    p = hit + separatorLength;
  }
}

// The statements that open and close the load. Inside a transaction the
// caller already has, the load is a savepoint of it, so the caller's
// transaction neither ends nor loses its earlier work.
struct LoadTransaction {
  const char* begin;
  const char* commit;
  const char* rollback;
};
constexpr LoadTransaction kOwnTransaction{"BEGIN", "COMMIT", "ROLLBACK"};
constexpr LoadTransaction kSavepoint{"SAVEPOINT _tcl_copy", "RELEASE _tcl_copy",
                                     "ROLLBACK TO _tcl_copy ; RELEASE _tcl_copy"};

}  // namespace

int methodCopy(ScriptConnection* sc, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc < 5 || objc > 7) {
    return wrongArgs(interp, objv, "CONFLICT-ALGORITHM TABLE FILENAME ?SEPARATOR? ?NULLINDICATOR?");
  }
  Connection* c = sc->connection;
  const char* conflict = Tcl_GetString(objv[2]);
  const char* table = Tcl_GetString(objv[3]);
  const char* fileName = Tcl_GetString(objv[4]);
  int separatorLength = 1;
  const char* separator = objc >= 6 ? Tcl_GetStringFromObj(objv[5], &separatorLength) : "\t";
  int nullLength = 0;
  const char* nullIndicator = objc >= 7 ? Tcl_GetStringFromObj(objv[6], &nullLength) : "";
  if (separatorLength == 0) return copyError(interp, "non-null separator required for copy");
  static const char* const kConflicts[] = {"rollback", "abort", "fail", "ignore", "replace"};
  bool known = false;
  for (const char* word : kConflicts) known = known || std::strcmp(conflict, word) == 0;
  if (!known) {
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "Error: \"", conflict,
                     "\", conflict-algorithm must be one of: rollback, abort, fail, ignore, or "
                     "replace",
                     static_cast<char*>(nullptr));
    return TCL_ERROR;
  }

  // The table's column count.
  char* sql = formatNew("SELECT * FROM '%q'", table);
  if (!sql) {
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "Error: no such table: ", table, static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  Statement* statement = nullptr;
  int rc = prepareStatement(c, sql, -1, false, &statement, nullptr);
  memFree(sql);
  if (rc != KORVEX_OK) {
    finalizeStatement(statement);
    return copyError(interp, errorMessage(c));
  }
  const int columns = columnCount(statement);
  finalizeStatement(statement);
  if (columns == 0) return TCL_ERROR;

  // INSERT OR <conflict> INTO '<table>' VALUES(?,?,...)
  char* head = formatNew("INSERT OR %q INTO '%q' VALUES(?", conflict, table);
  char* insert = nullptr;
  if (head) {
    size_t headLength = std::strlen(head);
    insert = static_cast<char*>(memAlloc(int64_t(headLength) + 2 * int64_t(columns) + 1));
    if (insert) {
      std::memcpy(insert, head, headLength);
      char* p = insert + headLength;
      for (int i = 1; i < columns; i++) {
        *p++ = ',';
        *p++ = '?';
      }
      *p++ = ')';
      *p = '\0';
    }
    memFree(head);
  }
  if (!insert) return copyError(interp, "can't malloc()");
  rc = prepareStatement(c, insert, -1, false, &statement, nullptr);
  memFree(insert);
  if (rc != KORVEX_OK) {
    finalizeStatement(statement);
    return copyError(interp, errorMessage(c));
  }

  FILE* file = std::fopen(fileName, "rb");
  if (!file) {
    finalizeStatement(statement);
    Tcl_ResetResult(interp);
    Tcl_AppendResult(interp, "Error: cannot open file: ", fileName, static_cast<char*>(nullptr));
    return TCL_ERROR;
  }
  auto* fields = static_cast<Field*>(memAlloc(int64_t(sizeof(Field)) * columns));
  if (!fields) {
    std::fclose(file);
    finalizeStatement(statement);
    return copyError(interp, "can't malloc()");
  }

  const LoadTransaction& txn = c->autocommit ? kOwnTransaction : kSavepoint;
  if (executeSql(c, txn.begin, nullptr, nullptr, nullptr) != KORVEX_OK) {
    memFree(fields);
    std::fclose(file);
    finalizeStatement(statement);
    return copyError(interp, errorMessage(c));
  }

  // The message of a failed line, built before the rollback replaces the
  // connection's error.
  Tcl_Obj* failure = nullptr;
  int lineNumber = 0;
  {
    LineReader reader(file);
    const char* line = nullptr;
    size_t length = 0;
    bool readFailed = false;
    while (reader.next(&line, &length, &readFailed)) {
      lineNumber++;
      int found = splitLine(line, length, separator, size_t(separatorLength), fields, columns);
      if (found != columns) {
        failure = Tcl_ObjPrintf("Error: %s line %d: expected %d columns of data but found %d",
                                fileName, lineNumber, columns, found);
        break;
      }
      for (int i = 0; i < columns; i++) {
        const Field& f = fields[i];
        bool isNull = f.length == 0 || (nullLength > 0 && f.length == size_t(nullLength) &&
                                        std::memcmp(f.text, nullIndicator, f.length) == 0);
        // Fields point into the line buffer, which holds until the row is
        // stored.
        if (isNull) bindNull(statement, i + 1);
        else bindText(statement, i + 1, f.text, int64_t(f.length), kStaticData);
      }
      stepStatement(statement);
      if (resetStatement(statement) != KORVEX_OK) {
        failure = Tcl_ObjPrintf("Error: %s", errorMessage(c));
        break;
      }
    }
    if (readFailed && !failure) {
      lineNumber++;
      failure = Tcl_ObjPrintf("Error: cannot read file: %s", fileName);
    }
  }
  memFree(fields);
  std::fclose(file);
  finalizeStatement(statement);

  if (!failure) {
    if (executeSql(c, txn.commit, nullptr, nullptr, nullptr) == KORVEX_OK) {
      Tcl_SetObjResult(interp, Tcl_NewIntObj(lineNumber));
      return TCL_OK;
    }
    // A commit that did not happen is an error, and leaves nothing open.
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("Error: %s", errorMessage(c)));
    executeSql(c, txn.rollback, nullptr, nullptr, nullptr);
    return TCL_ERROR;
  }
  executeSql(c, txn.rollback, nullptr, nullptr, nullptr);
  Tcl_AppendPrintfToObj(failure, ", failed while processing line: %d", lineNumber);
  Tcl_SetObjResult(interp, failure);
  return TCL_ERROR;
}

}  // namespace korvex::tcl
