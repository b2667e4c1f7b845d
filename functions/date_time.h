// The date and time engine behind julianday, date, time, datetime and
// strftime: a DateTime record, the text forms it is read from, the
// modifiers that shift it, and its text forms.
//
// Instants are whole milliseconds of the Julian day count (day 0 begins at
// noon of -4713-11-24 in the proleptic Gregorian calendar, year 0 being
// 1 BC). The calendar and clock fields are computed from the instant
// lazily (and the instant from them), each form marked current by its
// flag. Every conversion uses integer arithmetic that truncates toward
// zero, so results are the same on every platform.
//
// Range: an instant is kept within +-kMaxDateInstant (about 95 million
// years either side of the epoch, so a year has at most 8 digits). Any step
// that would leave that range, or convert an out-of-range real, marks the
// record outOfRange instead of computing anything undefined; readers treat
// such a record as unreadable (a NULL result).
//
// Nothing here allocates. The current time and the local-time conversion
// come from a DateEnvironment supplied by the caller.
#pragma once

#include <cstdint>

#include "storage/os.h"  // LocalTime, osLocalTime

namespace korvex {

struct Value;

constexpr int64_t kMsPerDay = 86400000;
// Milliseconds of the Julian day count at 1970-01-01 00:00:00 UTC.
constexpr int64_t kUnixEpochInstant = 210866760000000;
constexpr int64_t kMaxDateInstant = 3000000000000000000;

struct DateTime {
  int64_t instant;  // Julian day x 86400000; valid when hasInstant
  int32_t year, month, day;  // valid when hasDate
  int32_t hour, minute;      // valid when hasTime
  int32_t zoneMinutes;       // east of UTC; valid when hasZone
  double second;             // with fraction; valid when hasTime
  uint8_t hasDate, hasTime, hasInstant, hasZone;
  uint8_t outOfRange;        // a step left the representable range
};

// What the engine needs from its caller.
struct DateEnvironment {
  // The current instant of the running statement (the same for every call
  // within one run), or <= 0 when it cannot be read.
  int64_t (*currentInstant)(void* arg);
  void* arg;
  // Converts Unix seconds to local time; false on failure. Null selects
  // the platform's conversion (osLocalTime, storage/os.h).
  bool (*localTime)(int64_t unixSeconds, LocalTime* out);
  // Set when a local-time conversion failed: the caller reports the
  // error "local time unavailable" (KORVEX_ERROR) instead of NULL.
  bool localTimeFailed;
};

// ---- Conversions between the forms; each returns at once when its form
// is already current.
// Makes the instant current from the date (2000-01-01 when none) and the
// time; a time with a zone is converted to UTC and the calendar, clock and
// zone forms are then cleared.
void dateToInstant(DateTime* p);
// Makes the calendar date current (2000-01-01 without an instant).
void dateToDate(DateTime* p);
// Makes the clock time current (computes the instant first).
void dateToTime(DateTime* p);

// ---- Reading.
// Text as a date "[-]YYYY-MM-DD" optionally followed (after white space or
// "T" characters) by a time, or a time of day "HH:MM[:SS[.F...]]" with an
// optional zone suffix ("+HH:MM", "-HH:MM", "Z"), then only white space.
// A zone is applied at once (the record then holds a UTC instant). Returns
// true when the whole text is such a form; on false *p is unspecified.
bool parseDateText(const char* z, DateTime* p);
// The time of day alone (no zone applied); used by parseDateText and the
// time-offset modifier.
bool parseTimeOfDay(const char* z, DateTime* p);
// Applies one modifier (case-insensitive; only its first 29 characters
// count). Returns false when it is not recognised or malformed, or when
// the result is out of range; a failed local-time conversion also sets
// env->localTimeFailed.
bool applyDateModifier(DateTime* p, const char* modifier, DateEnvironment* env);
// Reads the arguments of a date function into *p: none means "now"; the
// first is a Julian day number (integer or real) or a text read as a
// date, a time, "now" or a number; each later one is a modifier. Returns
// true on success; false gives the function a NULL result (or, with
// env->localTimeFailed, the local-time error).
bool readDateArguments(DateEnvironment* env, int argc, Value** argv, DateTime* p);

// ---- Writing. Each output function converts as it needs and writes a
// zero-terminated text into out (at least kDateBufferSize bytes).
constexpr int kDateBufferSize = 100;
void formatDate(DateTime* p, char* out);      // YYYY-MM-DD
void formatTime(DateTime* p, char* out);      // HH:MM:SS
void formatDateTime(DateTime* p, char* out);  // YYYY-MM-DD HH:MM:SS
double julianDayOf(DateTime* p);

// The size of the strftime output for format, terminator included (an
// upper bound), or -1 when the format has an unknown conversion or ends
// in a lone "%".
int64_t strftimeSize(const char* format);
// Writes the strftime output into out, which has room for
// strftimeSize(format) bytes (the format must have been accepted by it).
void strftimeWrite(DateTime* p, const char* format, char* out);

}  // namespace korvex
