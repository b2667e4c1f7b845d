// Value conversions: numbers from text, text from numbers, affinities,
// CAST and changes of text encoding.
#include <cstring>

#include "base/format.h"
#include "base/numeric_parse.h"
#include "base/result_codes.h"
#include "base/utf.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "vm/value.h"

namespace korvex {

namespace {

// Moves a cell between its number, text and blob forms, mostly by changing type bits around the
// bytes in z or the number in u. Affinities and CAST choose a target form and leave the work to
// the numeric parsers, the number formatter or a plain relabelling of bytes; reading a cell as
// text uses the same formatter and transcoder. Because u and z are separate, a number and its text
// can exist together until a step drops one of them.
inline uint8_t mapEncoding(uint8_t enc) {
  enc &= uint8_t(~ENC_UTF16_ALIGNED);
  return enc == ENC_UTF16 ? ENC_UTF16LE : enc;
}

// Decimal digits of v, exactly as "%lld" prints them. Returns the length;
// out needs 21 bytes (20 characters and the terminator).
int formatInt64(char* out, int64_t v) {
  char digits[20];
  // Subtracting as unsigned avoids signed overflow: INT64_MIN gives 9223372036854775808, whose 19
  // digits fit in digits and, with the sign, make the 20 characters that out must hold.
  uint64_t magnitude = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
  int count = 0;
  do {
    digits[count++] = char('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude);
  int length = 0;
  if (v < 0) out[length++] = '-';
  while (count) out[length++] = digits[--count];
  out[length] = 0;
  return length;
}

}  // namespace

int64_t Value::intValue() const {
  if (flags & VAL_INT) return u.i;
  if (flags & VAL_REAL) return clampRealToInt64(u.r);
  if (flags & (VAL_TEXT | VAL_BLOB)) {
    int64_t value = 0;
    // The parser's status is ignored, so text that is not a clean integer yields whatever was
    // stored, and empty input keeps the 0.
    if (n > 0) parseInt64(z, n, enc, &value);
    return value;
  }
  return 0;
}

double Value::realValue() const {
  if (flags & VAL_REAL) return u.r;
  if (flags & VAL_INT) return double(u.i);
  if (flags & (VAL_TEXT | VAL_BLOB)) {
    double value = 0.0;
    if (n > 0) parseReal(z, n, enc, &value);
    return value;
  }
  return 0.0;
}

const char* Value::textValue(uint8_t requested) {
  if (flags & VAL_NULL) return nullptr;
  const bool aligned = requested & ENC_UTF16_ALIGNED;
  const uint8_t want = mapEncoding(requested);
  // The fast path must not hand an odd address to a caller that asked for
  // an aligned one.
  if ((flags & (VAL_TEXT | VAL_TERMINATED)) == (VAL_TEXT | VAL_TERMINATED) && enc == want &&
      (!aligned || !(reinterpret_cast<uintptr_t>(z) & 1))) {
    return z;
  }
  if (flags & (VAL_TEXT | VAL_BLOB)) {
    flags |= VAL_TEXT;
    if ((flags & VAL_ZEROTAIL) && expandZeros() != KORVEX_OK) return nullptr;
    // The result is not tested here: after a failure the check on the last line finds the text or
    // the wanted encoding missing and returns null.
    if (enc != want) reencode(want);
    if (aligned && (reinterpret_cast<uintptr_t>(z) & 1)) {
      if (ensureOwned() != KORVEX_OK) return nullptr;
    }
    if (addTerminator() != KORVEX_OK) return nullptr;
  } else if (flags & (VAL_INT | VAL_REAL)) {
    numberToText(want, false);
  }
  return ((flags & VAL_TEXT) && enc == want) ? z : nullptr;
}

int Value::numberToText(uint8_t requested, bool force) {
  const uint8_t want = mapEncoding(requested);
  const bool isInt = flags & VAL_INT;
  const int64_t i = u.i;
  const double r = u.r;
  if (reserve(32, false) != KORVEX_OK) return KORVEX_NOMEM;
  int length;
  if (isInt) {
    length = formatInt64(z, i);
  } else {
    formatInto(32, z, "%!.15g", r);
    length = int(strlen(z));
  }
  n = length;
  // Both formatters write single-byte characters, so enc must say UTF-8 before reencode picks its
  // conversion from it.
  enc = ENC_UTF8;
  flags |= VAL_TEXT | VAL_TERMINATED;
  if (force) flags &= uint16_t(~(VAL_INT | VAL_REAL));
  if (want != ENC_UTF8) return reencode(want);
  return KORVEX_OK;
}

void Value::narrowRealToInteger() {
  const double r = u.r;
  const int64_t i = clampRealToInt64(r);
  // The range checks matter for 2^63: it clamps to INT64_MAX, which converts back to the same
  // double and would pass the equality test alone. 3.0 becomes 3, while 3.5 truncates to 3,
  // differs and stays real.
  if (r == double(i) && i > INT64_MIN && i < INT64_MAX) {
    u.i = i;
    flags = uint16_t((flags & ~VAL_REAL) | VAL_INT);
  }
}

void Value::forceNumeric() {
  if (!(flags & (VAL_INT | VAL_REAL | VAL_NULL))) {
    int64_t i;
    if (n > 0 && parseInt64(z, n, enc, &i) == 0) {
      u.i = i;
      setType(VAL_INT);
    } else {
      // realValue chooses its source from the flags, so it must run before setType removes the
      // text or blob bit. "12.5" stays real; "abc" reads as 0.0 and narrows to the integer 0.
      u.r = realValue();
      setType(VAL_REAL);
      narrowRealToInteger();
    }
  }
  flags &= uint16_t(~(VAL_TEXT | VAL_BLOB));
}

void Value::tryNumericFromText(bool tryForInt) {
  double r;
  if (n <= 0 || !parseReal(z, n, enc, &r)) return;
  int64_t i;
  if (parseInt64(z, n, enc, &i) == 0) {
    u.i = i;
    flags |= VAL_INT;
  } else {
    u.r = r;
    flags |= VAL_REAL;
    if (tryForInt) narrowRealToInteger();
  }
}

int Value::coerceToAffinity(char affinity, uint8_t encoding) {
  // Relies on the letter order of the codes: 'C', 'D' and 'E' are treated alike, so even under 'E'
  // a real 3.0 becomes the integer 3.
  if (affinity >= AFFINITY_NUMERIC) {
    if (flags & VAL_INT) return KORVEX_OK;
    if (flags & VAL_REAL) {
      narrowRealToInteger();
    } else if (flags & VAL_TEXT) {
      tryNumericFromText(true);
    }
    return KORVEX_OK;
  }
  if (affinity == AFFINITY_TEXT && !(flags & VAL_TEXT) && (flags & (VAL_INT | VAL_REAL))) {
    return numberToText(encoding, true);
  }
  return KORVEX_OK;
}

int Value::castTo(char affinity, uint8_t encoding) {
  if (flags & VAL_NULL) return KORVEX_OK;
  encoding = mapEncoding(encoding);
  switch (affinity) {
    case AFFINITY_BLOB: {
      if (flags & VAL_BLOB) {
        // Clears every type bit except the blob bit; a zero tail survives because VAL_ZEROTAIL
        // lies outside the type mask.
        flags &= uint16_t(~(VAL_TYPE_MASK & ~VAL_BLOB));
        return KORVEX_OK;
      }
      int rc = coerceToAffinity(AFFINITY_TEXT, encoding);
      if (rc != KORVEX_OK) return rc;
      setType(VAL_BLOB);
      return KORVEX_OK;
    }
    case AFFINITY_NUMERIC:
      forceNumeric();
      return KORVEX_OK;
    case AFFINITY_INTEGER: {
      // Read through the old type bits before u and the type are overwritten. Ownership bits stay
      // set, so a callback string is still released later.
      const int64_t i = intValue();
      u.i = i;
      setType(VAL_INT);
      return KORVEX_OK;
    }
    case AFFINITY_REAL: {
      const double r = realValue();
      u.r = r;
      setType(VAL_REAL);
      return KORVEX_OK;
    }
    default: {
      // The zeros of a zero-filled blob are part of the text it becomes.
      if (flags & VAL_ZEROTAIL) {
        int rc = expandZeros();
        if (rc != KORVEX_OK) return rc;
      }
      if ((flags & (VAL_BLOB | VAL_TEXT)) == VAL_BLOB) {
        flags |= VAL_TEXT;
        // The bytes are only relabelled as being in this encoding. With the text bit set, the
        // coercion below then has nothing to do; it acts on plain numbers.
        enc = encoding;
      }
      int rc = coerceToAffinity(AFFINITY_TEXT, encoding);
      flags &= uint16_t(~(VAL_INT | VAL_REAL | VAL_BLOB | VAL_ZEROTAIL));
      return rc;
    }
  }
}

int Value::reencode(uint8_t requested) {
  const uint8_t target = mapEncoding(requested);
  if (!(flags & VAL_TEXT) || enc == target) return KORVEX_OK;
  if (enc != ENC_UTF8 && target != ENC_UTF8) {
    // The swap writes in place, and z may be static or borrowed storage that must not be modified.
    int rc = ensureOwned();
    if (rc != KORVEX_OK) return rc;
    swapUtf16(reinterpret_cast<uint8_t*>(z), n);
    enc = target;
    return KORVEX_OK;
  }
  int64_t length = n;
  int64_t outSize;
  if (target == ENC_UTF8) {
    // An odd trailing byte cannot form a UTF-16 unit and is dropped: 5 bytes are read as 4.
    length &= ~int64_t(1);
    outSize = 2 * length + 1;
  } else {
    // Each UTF-8 byte yields at most one two-byte unit, plus a two-byte terminator: "ab" needs 2 *
    // 2 + 2 = 6.
    outSize = 2 * length + 2;
  }
  auto* out = static_cast<uint8_t*>(dbAlloc(connection, outSize));
  if (!out) return KORVEX_NOMEM;
  const auto* in = reinterpret_cast<const uint8_t*>(z);
  int written;
  if (target == ENC_UTF8) {
    written = length ? utf16ToUtf8(in, int(length), out, enc == ENC_UTF16BE) : 0;
    out[written] = 0;
  } else {
    written = length ? utf8ToUtf16(in, int(length), out, target == ENC_UTF16BE) : 0;
    out[written] = 0;
    out[written + 1] = 0;
  }
  const uint16_t kept = uint16_t(flags & ~VAL_OWNERSHIP_MASK);
  // The old bytes are released only after transcoding, since in still points at them and z may be
  // ownBuffer itself.
  if (flags & VAL_CALLBACK_FREE) destructor(z);
  if (ownBuffer) dbFree(connection, ownBuffer);
  ownBuffer = z = reinterpret_cast<char*>(out);
  ownBufferSize = int32_t(dbAllocSize(connection, out));
  n = written;
  enc = target;
  flags = uint16_t(kept | VAL_TEXT | VAL_TERMINATED);
  return KORVEX_OK;
}

uint16_t Value::arithmeticClass() {
  if (flags & (VAL_INT | VAL_REAL)) return uint16_t(flags & (VAL_INT | VAL_REAL));
  if (flags & (VAL_TEXT | VAL_BLOB)) {
    double r;
    if (n <= 0 || !parseReal(z, n, enc, &r)) return 0;
    // u receives the number while flags stay as they were, so only the returned class tells the
    // caller which union member to read. An exact integer then replaces the real.
    u.r = r;
    int64_t i;
    if (parseInt64(z, n, enc, &i) == 0) {
      u.i = i;
      return VAL_INT;
    }
    return VAL_REAL;
  }
  return 0;
}

}  // namespace korvex
