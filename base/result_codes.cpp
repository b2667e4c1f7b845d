/*
 * Maps a result code to fixed text by trying one exact extended code, then a table indexed by the
 * low byte, then a catch-all.
 */
#include "base/result_codes.h"

namespace korvex {

const char* resultCodeText(int code) {
  // The position is the primary code, so entries must stay in numeric order. The null at 2 keeps
  // later entries aligned and sends that code to the catch-all text.
  static const char* const kMessages[] = {
      /* 0  */ "not an error",
      /* 1  */ "SQL logic error or missing database",
      /* 2  */ nullptr,
      /* 3  */ "access permission denied",
      /* 4  */ "callback requested query abort",
      /* 5  */ "database is locked",
      /* 6  */ "database table is locked",
      /* 7  */ "out of memory",
      /* 8  */ "attempt to write a readonly database",
      /* 9  */ "interrupted",
      /* 10 */ "disk I/O error",
      /* 11 */ "database disk image is malformed",
      /* 12 */ "unknown operation",
      /* 13 */ "database or disk is full",
      /* 14 */ "unable to open database file",
      /* 15 */ "locking protocol",
      /* 16 */ "table contains no data",
      /* 17 */ "database schema has changed",
      /* 18 */ "string or blob too big",
      /* 19 */ "constraint failed",
      /* 20 */ "datatype mismatch",
      /* 21 */ "library routine called out of sequence",
      /* 22 */ "large file support is disabled",
      /* 23 */ "authorization denied",
      /* 24 */ "auxiliary database format error",
      /* 25 */ "bind or column index out of range",
      /* 26 */ "file is encrypted or is not a database",
  };
  // Has to come before the masking: 516 & 0xff is 4, which would give the callback abort message
  // instead.
  if (code == KORVEX_ABORT_ROLLBACK) return "abort due to ROLLBACK";
  int primary = code & 0xff;
  if (primary < int(sizeof(kMessages) / sizeof(kMessages[0])) && kMessages[primary]) {
    return kMessages[primary];
  }
  return "unknown error";
}

}  // namespace korvex
