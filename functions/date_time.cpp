#include "functions/date_time.h"

#include <cmath>
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/numeric_parse.h"
#include "core/connection.h"
#include "vm/value.h"

namespace korvex {
namespace {

constexpr int64_t kHalfDay = 43200000;
// Shifts the day count so that reducing it modulo 7 gives the weekday with
// 0 = Sunday.
constexpr int64_t kWeekdayShift = 129600000;
// Years that keep every instant inside +-kMaxDateInstant comfortably.
constexpr int64_t kMaxYearMagnitude = 95000000;

bool instantInRange(int64_t v) { return v >= -kMaxDateInstant && v <= kMaxDateInstant; }

// A real that is to become part of an instant: finite and small enough
// that truncating it is defined and keeps the instant in range.
bool realFitsInstant(double v) {
  return std::isfinite(v) && v >= -2.0 * double(kMaxDateInstant) &&
         v <= 2.0 * double(kMaxDateInstant);
}

void markOutOfRange(DateTime* p) {
  p->outOfRange = 1;
  p->instant = 0;
}

// instant += delta, marking the record when the sum leaves the range.
void addToInstant(DateTime* p, int64_t delta) {
  int64_t v = p->instant + delta;  // both operands are far below 2^63
  if (!instantInRange(v)) {
    markOutOfRange(p);
    return;
  }
  p->instant = v;
}

void clearForms(DateTime* p) {
  p->hasDate = 0;
  p->hasTime = 0;
  p->hasZone = 0;
}

// ---------------------------------------------------------------------------
// Fixed-format digit groups.

struct DigitGroup {
  int8_t count;
  int16_t minimum;
  int16_t maximum;
  char next;  // required following character, or 0 for none
};

// Reads the groups in order into out[]; returns how many were read. A group
// needs exactly count digits, a value within its bounds, and its following
// character when it has one; reading stops after a group without one.
int readDigitGroups(const char* z, const DigitGroup* groups, int groupCount, int* out) {
  int read = 0;
  for (int g = 0; g < groupCount; ++g) {
    int value = 0;
    for (int k = 0; k < groups[g].count; ++k) {
      if (!isDigit(uint8_t(*z))) return read;
      value = value * 10 + (*z - '0');
      ++z;
    }
    if (value < groups[g].minimum || value > groups[g].maximum) return read;
    if (groups[g].next != 0 && *z != groups[g].next) return read;
    out[read++] = value;
    if (groups[g].next == 0) return read;
    ++z;
  }
  return read;
}

const char* skipSpaces(const char* z) {
  while (isSpace(uint8_t(*z))) ++z;
  return z;
}

// The zone suffix after a time: nothing, "Z", or +-HH:MM (HH up to 14),
// then only white space. Sets zoneMinutes (0 without a zone).
bool parseZone(const char* z, DateTime* p) {
  z = skipSpaces(z);
  p->zoneMinutes = 0;
  int sign;
  if (*z == '-') {
    sign = -1;
  } else if (*z == '+') {
    sign = 1;
  } else if (*z == 'Z' || *z == 'z') {
    return *skipSpaces(z + 1) == 0;
  } else {
    return *z == 0;
  }
  static const DigitGroup kZone[] = {{2, 0, 14, ':'}, {2, 0, 59, 0}};
  int v[2];
  if (readDigitGroups(z + 1, kZone, 2, v) != 2) return false;
  p->zoneMinutes = sign * (v[0] * 60 + v[1]);
  return *skipSpaces(z + 6) == 0;
}

bool parseDate(const char* z, DateTime* p) {
  bool negative = false;
  if (*z == '-') {
    negative = true;
    ++z;
  }
  static const DigitGroup kDate[] = {{4, 0, 9999, '-'}, {2, 1, 12, '-'}, {2, 1, 31, 0}};
  int v[3];
  if (readDigitGroups(z, kDate, 3, v) != 3) return false;
  z += 10;
  while (isSpace(uint8_t(*z)) || *z == 'T') ++z;
  if (parseTimeOfDay(z, p)) {
    // hasTime and the zone are set
  } else if (*z == 0) {
    p->hasTime = 0;
    p->hasZone = 0;
  } else {
    return false;
  }
  p->hasInstant = 0;
  p->hasDate = 1;
  p->year = negative ? -v[0] : v[0];
  p->month = v[1];
  p->day = v[2];
  return true;
}

// ---------------------------------------------------------------------------
// Local time.

// Milliseconds to add to a UTC instant to get the local time there. Years
// outside 1971-2037 (where the system's zone tables may not reach) use the
// offset in force on 2000-01-01.
bool localOffset(DateTime* p, DateEnvironment* env, int64_t* offset) {
  DateTime x = *p;
  dateToDate(&x);
  dateToTime(&x);
  if (x.year < 1971 || x.year > 2037) {
    x.year = 2000;
    x.month = 1;
    x.day = 1;
    x.hour = 0;
    x.minute = 0;
    x.second = 0.0;
  } else {
    x.second = double(int(x.second + 0.5));
  }
  x.zoneMinutes = 0;
  x.hasZone = 0;
  x.hasInstant = 0;
  dateToInstant(&x);
  if (x.outOfRange) return false;
  int64_t t = x.instant / 1000 - kUnixEpochInstant / 1000;
  LocalTime local;
  bool ok = env->localTime ? env->localTime(t, &local) : osLocalTime(t, &local);
  if (!ok) {
    env->localTimeFailed = true;
    return false;
  }
  DateTime y;
  std::memset(&y, 0, sizeof y);
  y.year = local.year;
  y.month = local.month;
  y.day = local.day;
  y.hour = local.hour;
  y.minute = local.minute;
  y.second = local.second;
  y.hasDate = 1;
  y.hasTime = 1;
  dateToInstant(&y);
  if (y.outOfRange) return false;
  *offset = y.instant - x.instant;
  return true;
}

// ---------------------------------------------------------------------------
// Modifiers.

// "+NNN unit" and "+HH:MM[:SS[.FFF]]" (the sign may be missing).
bool applyNumericModifier(DateTime* p, char* z) {
  int n = 1;
  while (z[n] && z[n] != ':' && !isSpace(uint8_t(z[n]))) ++n;
  double r;
  if (!parseReal(z, n, ENC_UTF8, &r)) return false;
  if (z[n] == ':') {
    // A time offset: the time of day it spells, in milliseconds.
    const char* t = z;
    if (!isDigit(uint8_t(*t))) ++t;
    DateTime offset;
    std::memset(&offset, 0, sizeof offset);
    if (!parseTimeOfDay(t, &offset)) return false;
    dateToInstant(&offset);
    if (offset.outOfRange) return false;
    int64_t d = (offset.instant - kHalfDay) % kMsPerDay;
    if (z[0] == '-') d = -d;
    dateToInstant(p);
    clearForms(p);
    addToInstant(p, d);
    return !p->outOfRange;
  }
  char* unit = z + n;
  while (isSpace(uint8_t(*unit))) ++unit;
  int length = int(std::strlen(unit));
  if (length < 3 || length > 10) return false;
  if (unit[length - 1] == 's') unit[--length] = 0;
  dateToInstant(p);
  if (p->outOfRange) return false;
  double rounder = r < 0 ? -0.5 : 0.5;
  double perUnit = 0;
  if (length == 3 && std::strcmp(unit, "day") == 0) {
    perUnit = double(kMsPerDay);
  } else if (length == 4 && std::strcmp(unit, "hour") == 0) {
    perUnit = double(kMsPerDay / 24);
  } else if (length == 6 && std::strcmp(unit, "minute") == 0) {
    perUnit = double(kMsPerDay / (24 * 60));
  } else if (length == 6 && std::strcmp(unit, "second") == 0) {
    perUnit = 1000.0;
  }
  if (perUnit != 0) {
    double delta = r * perUnit + rounder;
    if (!realFitsInstant(delta)) return false;
    addToInstant(p, int64_t(delta));
  } else if ((length == 5 && std::strcmp(unit, "month") == 0) ||
             (length == 4 && std::strcmp(unit, "year") == 0)) {
    bool months = length == 5;
    // Whole units move the calendar fields; a day beyond the end of the
    // month carries into the next one when the instant is recomputed.
    double limit = months ? 12.0 * double(kMaxYearMagnitude) * 2 : double(kMaxYearMagnitude) * 2;
    if (!(r > -limit && r < limit)) return false;
    int64_t whole = int64_t(r);
    dateToDate(p);
    dateToTime(p);
    int64_t year = p->year;
    if (months) {
      int64_t month = p->month + whole;
      int64_t x = month > 0 ? (month - 1) / 12 : (month - 12) / 12;
      year += x;
      month -= x * 12;
      p->month = int32_t(month);
    } else {
      year += whole;
    }
    if (year < -kMaxYearMagnitude || year > kMaxYearMagnitude) return false;
    p->year = int32_t(year);
    p->hasInstant = 0;
    dateToInstant(p);
    if (p->outOfRange) return false;
    if (double(whole) != r) {
      // A fraction of a month counts as 30 days, of a year as 365.
      double days = months ? 30.0 : 365.0;
      addToInstant(p, int64_t((r - double(whole)) * days * double(kMsPerDay) + rounder));
    }
  } else {
    return false;
  }
  clearForms(p);
  return !p->outOfRange;
}

}  // namespace

// ---------------------------------------------------------------------------

void dateToInstant(DateTime* p) {
  if (p->hasInstant) return;
  int64_t year = 2000, month = 1, day = 1;
  if (p->hasDate) {
    year = p->year;
    month = p->month;
    day = p->day;
  }
  if (month <= 2) {
    year--;
    month += 12;
  }
  int64_t a = year / 100;
  int64_t b = 2 - a + a / 4;
  int64_t x1 = 36525 * (year + 4716) / 100;
  int64_t x2 = 306001 * (month + 1) / 10000;
  double v = (double(x1 + x2 + day + b) - 1524.5) * double(kMsPerDay);
  if (!realFitsInstant(v) || !instantInRange(int64_t(v))) {
    markOutOfRange(p);
    p->hasInstant = 1;
    return;
  }
  p->instant = int64_t(v);
  p->hasInstant = 1;
  if (p->hasTime) {
    addToInstant(p, (int64_t(p->hour) * 60 + p->minute) * 60000 + int64_t(p->second * 1000));
    if (p->hasZone) {
      addToInstant(p, -int64_t(p->zoneMinutes) * 60000);
      clearForms(p);
    }
  }
}

void dateToDate(DateTime* p) {
  if (p->hasDate) return;
  if (!p->hasInstant) {
    p->year = 2000;
    p->month = 1;
    p->day = 1;
  } else {
    int64_t z = (p->instant + kHalfDay) / kMsPerDay;
    int64_t a = int64_t((double(z) - 1867216.25) / 36524.25);
    a = z + 1 + a - a / 4;
    int64_t b = a + 1524;
    int64_t c = int64_t((double(b) - 122.1) / 365.25);
    int64_t d = 36525 * c / 100;
    int64_t e = int64_t(double(b - d) / 30.6001);
    p->day = int32_t(b - d - int64_t(30.6001 * double(e)));
    p->month = int32_t(e < 14 ? e - 1 : e - 13);
    p->year = int32_t(p->month > 2 ? c - 4716 : c - 4715);
  }
  p->hasDate = 1;
}

void dateToTime(DateTime* p) {
  if (p->hasTime) return;
  dateToInstant(p);
  double s = double((p->instant + kHalfDay) % kMsPerDay) / 1000.0;
  int whole = int(s);
  p->hour = whole / 3600;
  p->minute = (whole % 3600) / 60;
  p->second = double(whole % 60) + (s - whole);
  p->hasTime = 1;
}

bool parseTimeOfDay(const char* z, DateTime* p) {
  static const DigitGroup kHourMinute[] = {{2, 0, 24, ':'}, {2, 0, 59, 0}};
  int v[2];
  if (readDigitGroups(z, kHourMinute, 2, v) != 2) return false;
  z += 5;
  double seconds = 0;
  if (*z == ':') {
    static const DigitGroup kSecond[] = {{2, 0, 59, 0}};
    int s;
    if (readDigitGroups(z + 1, kSecond, 1, &s) != 1) return false;
    z += 3;
    seconds = s;
    if (*z == '.') {
      if (!isDigit(uint8_t(z[1]))) return false;
      ++z;
      // Every digit counts; past 18 of them nothing representable changes,
      // so the rest are skipped rather than overflowing the scale.
      double fraction = 0, scale = 1;
      for (int k = 0; isDigit(uint8_t(*z)); ++z, ++k) {
        if (k < 18) {
          fraction = fraction * 10 + (*z - '0');
          scale *= 10;
        }
      }
      seconds += fraction / scale;
    }
  }
  p->hasInstant = 0;
  p->hasTime = 1;
  p->hour = v[0];
  p->minute = v[1];
  p->second = seconds;
  if (!parseZone(z, p)) return false;
  p->hasZone = p->zoneMinutes != 0;
  return true;
}

bool parseDateText(const char* z, DateTime* p) {
  std::memset(p, 0, sizeof *p);
  if (parseDate(z, p)) {
    if (p->hasZone) dateToInstant(p);
    return !p->outOfRange;
  }
  std::memset(p, 0, sizeof *p);
  if (parseTimeOfDay(z, p)) {
    // A zone on a bare time is applied at once as it is for a date, so
    // that every output function sees the same (UTC) time.
    if (p->hasZone) dateToInstant(p);
    return !p->outOfRange;
  }
  return false;
}

bool applyDateModifier(DateTime* p, const char* modifier, DateEnvironment* env) {
  char z[30];
  int n = 0;
  for (; n < int(sizeof z) - 1 && modifier[n]; ++n) z[n] = char(foldCase(uint8_t(modifier[n])));
  z[n] = 0;
  if (p->outOfRange) return false;
  switch (z[0]) {
    case 'l':
      if (std::strcmp(z, "localtime") == 0) {
        dateToInstant(p);
        int64_t offset;
        if (p->outOfRange || !localOffset(p, env, &offset)) return false;
        addToInstant(p, offset);
        clearForms(p);
        return !p->outOfRange;
      }
      return false;
    case 'u':
      if (std::strcmp(z, "unixepoch") == 0 && p->hasInstant) {
        // The number was read as a Julian day; reread it as Unix seconds.
        int64_t v = (p->instant + 43200) / 86400 + kUnixEpochInstant;
        clearForms(p);
        p->instant = 0;
        addToInstant(p, v);
        return !p->outOfRange;
      }
      if (std::strcmp(z, "utc") == 0) {
        dateToInstant(p);
        int64_t first;
        if (p->outOfRange || !localOffset(p, env, &first)) return false;
        addToInstant(p, -first);
        clearForms(p);
        // The offset at the UTC instant may differ from the one at the
        // local reading (near a zone change); correct by the difference.
        int64_t second;
        if (p->outOfRange || !localOffset(p, env, &second)) return false;
        addToInstant(p, first - second);
        return !p->outOfRange;
      }
      return false;
    case 'w': {
      if (std::strncmp(z, "weekday ", 8) != 0) return false;
      double r;
      if (!parseReal(z + 8, int(std::strlen(z + 8)), ENC_UTF8, &r)) return false;
      if (!(r >= 0 && r < 7) || double(int(r)) != r) return false;
      int64_t target = int64_t(r);
      dateToDate(p);
      dateToTime(p);
      p->hasZone = 0;
      p->hasInstant = 0;
      dateToInstant(p);
      if (p->outOfRange) return false;
      int64_t day = ((p->instant + kWeekdayShift) / kMsPerDay) % 7;
      if (day > target) day -= 7;
      addToInstant(p, (target - day) * kMsPerDay);
      clearForms(p);
      return !p->outOfRange;
    }
    case 's': {
      if (std::strncmp(z, "start of ", 9) != 0) return false;
      const char* what = z + 9;
      bool isDay = std::strcmp(what, "day") == 0;
      bool isMonth = std::strcmp(what, "month") == 0;
      bool isYear = std::strcmp(what, "year") == 0;
      if (!isDay && !isMonth && !isYear) return false;
      dateToDate(p);
      p->hour = 0;
      p->minute = 0;
      p->second = 0;
      p->hasTime = 1;
      p->hasZone = 0;
      p->hasInstant = 0;
      if (isMonth) p->day = 1;
      if (isYear) {
        p->month = 1;
        p->day = 1;
      }
      return true;
    }
    case '+':
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return applyNumericModifier(p, z);
    default:
      return false;
  }
}

bool readDateArguments(DateEnvironment* env, int argc, Value** argv, DateTime* p) {
  std::memset(p, 0, sizeof *p);
  bool now = argc == 0;
  if (argc > 0) {
    int type = argv[0]->datatypeOf();
    if (type == DATATYPE_INTEGER || type == DATATYPE_FLOAT) {
      double v = argv[0]->realValue() * double(kMsPerDay) + 0.5;
      if (!realFitsInstant(v) || !instantInRange(int64_t(v))) return false;
      p->instant = int64_t(v);
      p->hasInstant = 1;
    } else {
      const char* z = argv[0]->textValue(ENC_UTF8);
      if (!z) return false;
      if (parseDateText(z, p)) {
        // read as a date or a time
      } else if (compareNoCase(z, "now") == 0) {
        now = true;
      } else {
        double r;
        if (!parseReal(z, int(std::strlen(z)), ENC_UTF8, &r)) return false;
        double v = r * double(kMsPerDay) + 0.5;
        if (!realFitsInstant(v) || !instantInRange(int64_t(v))) return false;
        std::memset(p, 0, sizeof *p);
        p->instant = int64_t(v);
        p->hasInstant = 1;
      }
    }
  }
  if (now) {
    std::memset(p, 0, sizeof *p);
    int64_t t = env->currentInstant ? env->currentInstant(env->arg) : 0;
    if (t <= 0 || !instantInRange(t)) return false;
    p->instant = t;
    p->hasInstant = 1;
  }
  for (int i = 1; i < argc; ++i) {
    const char* z = argv[i]->textValue(ENC_UTF8);
    if (!z || !applyDateModifier(p, z, env)) return false;
  }
  return !p->outOfRange;
}

// ---------------------------------------------------------------------------
// Output.

void formatDate(DateTime* p, char* out) {
  dateToDate(p);
  formatInto(kDateBufferSize, out, "%04d-%02d-%02d", p->year, p->month, p->day);
}

void formatTime(DateTime* p, char* out) {
  dateToTime(p);
  formatInto(kDateBufferSize, out, "%02d:%02d:%02d", p->hour, p->minute, int(p->second));
}

void formatDateTime(DateTime* p, char* out) {
  dateToDate(p);
  dateToTime(p);
  formatInto(kDateBufferSize, out, "%04d-%02d-%02d %02d:%02d:%02d", p->year, p->month, p->day,
             p->hour, p->minute, int(p->second));
}

double julianDayOf(DateTime* p) {
  dateToInstant(p);
  return double(p->instant) / double(kMsPerDay);
}

namespace {

// Bytes one conversion may write (its bound in the size estimate), or 0
// for an unknown letter.
int conversionSize(char c) {
  switch (c) {
    case '%':
    case 'w':
      return 1;
    case 'd':
    case 'H':
    case 'm':
    case 'M':
    case 'S':
    case 'W':
      return 2;
    case 'j':
      return 4;
    case 'f':
    case 'Y':
      return 9;
    case 'J':
    case 's':
      return 51;
    default:
      return 0;
  }
}

// Writes value zero-padded to width digits (more when it needs them) and
// a terminator, as "%0<width>d" would, without the general formatter: the
// common fields of every row take this path.
void writePadded(char* o, int64_t value, int width, int bound) {
  if (value < 0) {
    formatInto(bound, o, "%0*lld", width, (long long)value);
    return;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = char('0' + value % 10);
    value /= 10;
  } while (value > 0);
  int k = 0;
  for (; k < width - n && k < bound - 1; ++k) o[k] = '0';
  for (int i = n - 1; i >= 0 && k < bound - 1; --i) o[k++] = digits[i];
  o[k] = 0;
}

}  // namespace

int64_t strftimeSize(const char* format) {
  int64_t n = 1;
  for (const char* z = format; *z; ++z) {
    if (*z != '%') {
      ++n;
      continue;
    }
    int size = conversionSize(z[1]);
    if (size == 0) return -1;  // unknown letter or a lone "%" at the end
    n += size;
    ++z;
  }
  return n;
}

void strftimeWrite(DateTime* p, const char* format, char* out) {
  dateToInstant(p);
  dateToDate(p);
  dateToTime(p);
  char* o = out;
  for (const char* z = format; *z; ++z) {
    if (*z != '%') {
      *o++ = *z;
      continue;
    }
    ++z;
    switch (*z) {
      case 'd':
        writePadded(o, p->day, 2, 3);
        break;
      case 'f': {
        double s = p->second;
        if (s > 59.999) s = 59.999;
        formatInto(10, o, "%06.3f", s);
        break;
      }
      case 'H':
        writePadded(o, p->hour, 2, 3);
        break;
      case 'W':
      case 'j': {
        // Days since 1 January of the same year at the same time of day.
        DateTime y = *p;
        y.hasInstant = 0;
        y.month = 1;
        y.day = 1;
        dateToInstant(&y);
        int days = int((p->instant - y.instant + kHalfDay) / kMsPerDay);
        if (*z == 'W') {
          int weekday = int(((p->instant + kHalfDay) / kMsPerDay) % 7);  // 0 = Monday
          writePadded(o, (days + 7 - weekday) / 7, 2, 3);
        } else {
          writePadded(o, days + 1, 3, 4);
        }
        break;
      }
      case 'J':
        formatInto(20, o, "%.16g", double(p->instant) / double(kMsPerDay));
        break;
      case 'm':
        writePadded(o, p->month, 2, 3);
        break;
      case 'M':
        writePadded(o, p->minute, 2, 3);
        break;
      case 's':
        formatInto(30, o, "%lld", (long long)(p->instant / 1000 - kUnixEpochInstant / 1000));
        break;
      case 'S':
        writePadded(o, int(p->second), 2, 3);
        break;
      case 'w':
        *o++ = char('0' + ((p->instant + kWeekdayShift) / kMsPerDay) % 7);
        *o = 0;
        break;
      case 'Y':
        // Every digit of the year, as date() prints it.
        writePadded(o, p->year, 4, 10);
        break;
      default:  // '%'
        *o++ = '%';
        *o = 0;
        break;
    }
    o += std::strlen(o);
  }
  *o = 0;
}

}  // namespace korvex
