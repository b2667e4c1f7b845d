// The formatting engine. A format is copied byte for byte up to each "%";
// a conversion is "%", flags, width, "." precision, length modifier, letter.
// Each conversion renders into a 70-byte work area on the stack (or into
// space allocated for the occasion when its sizes demand more) and is then
// padded to its width into the builder.
#include "core/format.h"

#include <climits>
#include <cstring>

#include "core/allocator.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/format_float.h"
#include "core/text_builder.h"
#include "sql/token_span.h"

namespace korvex {
namespace {

// Size of the stack area; workSpace compares against it, so each fixed buffer passed there must
// have this length.
constexpr int kWorkSize = 70;
constexpr int kFormatNewMaximum = 1000000000;

enum ConversionKind : uint8_t {
  KindInteger,
  KindPointer,
  KindOrdinal,
  KindFloatFixed,
  KindFloatExp,
  KindFloatGeneral,
  KindString,
  KindStringFreed,
  KindSqlBody,
  KindSqlLiteral,
  KindSqlIdentifier,
  KindChar,
  KindCount,
  KindPercent,
  KindToken,
  KindFromItem,
};

// How one conversion letter behaves. The base is used only by the integer kinds, and internal
// letters are refused unless the caller of formatText allows them.
struct Conversion {
  ConversionKind kind;
  uint8_t base;
  bool isSigned;
  bool internal;
  bool upper;              // digit set (integers) or exponent letter (floats)
  const char* altPrefix;   // written with "#" before a non-zero integer
};

// The conversion table. Returns false for a letter that is not in it.
bool lookupConversion(char c, Conversion* out) {
  switch (c) {
    case 'd': *out = {KindInteger, 10, true, false, false, nullptr}; return true;
    case 'i': *out = {KindInteger, 10, true, false, false, nullptr}; return true;
    case 'u': *out = {KindInteger, 10, false, false, false, nullptr}; return true;
    case 'o': *out = {KindInteger, 8, false, false, false, "0"}; return true;
    case 'x': *out = {KindInteger, 16, false, false, false, "0x"}; return true;
    case 'X': *out = {KindInteger, 16, false, false, true, "0X"}; return true;
    // Digits are upper case but the prefix is "0x", and as with %x it appears only with the "#"
    // flag.
    case 'p': *out = {KindPointer, 16, false, false, true, "0x"}; return true;
    case 'r': *out = {KindOrdinal, 10, true, true, false, nullptr}; return true;
    case 'f': *out = {KindFloatFixed, 0, true, false, false, nullptr}; return true;
    case 'e': *out = {KindFloatExp, 0, true, false, false, nullptr}; return true;
    case 'E': *out = {KindFloatExp, 0, true, false, true, nullptr}; return true;
    case 'g': *out = {KindFloatGeneral, 0, true, false, false, nullptr}; return true;
    case 'G': *out = {KindFloatGeneral, 0, true, false, true, nullptr}; return true;
    case 's': *out = {KindString, 0, false, false, false, nullptr}; return true;
    case 'z': *out = {KindStringFreed, 0, false, false, false, nullptr}; return true;
    case 'q': *out = {KindSqlBody, 0, false, false, false, nullptr}; return true;
    case 'Q': *out = {KindSqlLiteral, 0, false, false, false, nullptr}; return true;
    case 'w': *out = {KindSqlIdentifier, 0, false, false, false, nullptr}; return true;
    case 'c': *out = {KindChar, 0, false, false, false, nullptr}; return true;
    case 'n': *out = {KindCount, 0, false, false, false, nullptr}; return true;
    case '%': *out = {KindPercent, 0, false, false, false, nullptr}; return true;
    case 'T': *out = {KindToken, 0, false, true, false, nullptr}; return true;
    case 'S': *out = {KindFromItem, 0, false, true, false, nullptr}; return true;
    default: return false;
  }
}

// Where the arguments come from: the C argument list, or (SQL-function
// mode) the printf function's values, where a missing one reads as 0, 0.0
// or none.
struct Arguments {
  SqlFormatArgs* sql;
  // A pointer to the list, not a copy: the helper functions each take arguments from it, and what
  // one consumes must be gone for the next.
  va_list* ap;

  Value* nextValue() {
    // A missing value does not advance the index, so every later read finds nothing as well.
    if (sql->next >= sql->count) return nullptr;
    return sql->values[sql->next++];
  }
  int64_t sqlInt() {
    Value* v = nextValue();
    return v ? sql->readInt64(v) : 0;
  }
  double sqlReal() {
    Value* v = nextValue();
    return v ? sql->readReal(v) : 0.0;
  }
  const char* sqlText() {
    Value* v = nextValue();
    return v ? sql->readText(v) : nullptr;
  }
  // In SQL-function mode the 64-bit value is cut to int.
  int readInt() { return sql ? int(sqlInt()) : va_arg(*ap, int); }
  const char* readText() { return sql ? sqlText() : va_arg(*ap, const char*); }
};

// What was read between "%" and the letter. Defaults stand for parts left out; precision needs -1
// because 0 is a real precision, as in "%.0f".
struct Spec {
  bool leftJustify = false;
  bool plus = false;
  bool blank = false;
  bool alternate = false;
  bool alternate2 = false;
  bool zeroPad = false;
  int lengthModifier = 0;  // 0 int, 1 long, 2 long long
  int64_t width = 0;       // 0..0x7fffffff
  int64_t precision = -1;  // -1: none
};

// Work space of n bytes for one conversion: the stack area when it fits,
// else an allocation stored in *allocated for the caller to free. Null when
// the size exceeds what the builder could ever hold or memory ran out; the
// builder's error is then set.
char* workSpace(TextBuilder* b, int64_t n, char* fixed, char** allocated) {
  *allocated = nullptr;
  if (n <= kWorkSize) return fixed;
  // Once the builder has failed no more space is allocated. Callers have already read their
  // argument by then, so the argument list stays in step with the format.
  if (b->error) return nullptr;
  // A builder that cannot grow is measured against kFormatNewMaximum instead of its own maximum.
  int64_t limit = b->growMode == kGrowNever ? kFormatNewMaximum : b->maximum;
  if (n > limit) {
    textSetError(b, kTextTooBig);
    return nullptr;
  }
  char* space = static_cast<char*>(memAlloc(n));
  if (!space) {
    textSetError(b, kTextNoMem);
    return nullptr;
  }
  *allocated = space;
  return space;
}

// Appends n bytes padded with spaces to the width.
void appendPadded(TextBuilder* b, const char* z, int64_t n, const Spec& s) {
  // The width is a minimum: longer text gives a negative pad and is written whole.
  int64_t pad = s.width - n;
  if (pad > 0 && !s.leftJustify) textAppendRepeat(b, pad, ' ');
  textAppend(b, z, n);
  if (pad > 0 && s.leftJustify) textAppendRepeat(b, pad, ' ');
}

// Reads the value as sign and unsigned magnitude, then writes the text backwards from the end of
// the work area: ordinal suffix, digits, zeros, sign, prefix. Writing backwards means the digit
// count need not be known first.
void formatInteger(TextBuilder* b, const Conversion& conv, const Spec& s, Arguments& in) {
  uint64_t magnitude;
  char sign = 0;
  if (conv.isSigned) {
    int64_t v;
    if (in.sql) v = in.sqlInt();
    else if (s.lengthModifier == 2) v = va_arg(*in.ap, long long);
    else if (s.lengthModifier == 1) v = va_arg(*in.ap, long);
    else v = va_arg(*in.ap, int);
    if (v < 0) {
      // Negating in unsigned arithmetic keeps the smallest 64-bit value correct, where negating v
      // itself would overflow.
      magnitude = uint64_t(0) - uint64_t(v);
      sign = '-';
    } else {
      magnitude = uint64_t(v);
      sign = s.plus ? '+' : s.blank ? ' ' : 0;
    }
  } else if (in.sql) {
    magnitude = uint64_t(in.sqlInt());
  } else if (conv.kind == KindPointer) {
    magnitude = uint64_t(reinterpret_cast<uintptr_t>(va_arg(*in.ap, void*)));
  } else if (s.lengthModifier == 2) {
    magnitude = va_arg(*in.ap, unsigned long long);
  } else if (s.lengthModifier == 1) {
    magnitude = va_arg(*in.ap, unsigned long);
  } else {
    magnitude = va_arg(*in.ap, unsigned int);
  }
  bool prefixed = s.alternate && conv.altPrefix && magnitude != 0;
  int64_t precision = s.precision;
  // Zero padding is turned into precision, less one place for a sign. "%08d" of -42 gets precision
  // 7, giving 0000042 and then -0000042. The prefix is not counted: "%#08x" of 255 gives
  // 0x000000ff, ten characters.
  if (s.zeroPad && precision < s.width - (sign != 0)) precision = s.width - (sign != 0);

  char fixed[kWorkSize];
  char* allocated;
  // The 10 bytes beyond the precision leave room for a suffix, sign and prefix. Below precision 60
  // the stack area is enough, since 64 bits need at most 22 octal digits.
  int64_t size = precision >= kWorkSize - 10 ? precision + 10 : kWorkSize;
  char* work = workSpace(b, size, fixed, &allocated);
  if (!work) return;
  char* end = work + size;
  char* p = end;
  if (conv.kind == KindOrdinal) {
    static const char kSuffixes[] = "thstndrd";
    // The last digit picks the suffix pair: 1 st, 2 nd, 3 rd, otherwise th. A tens digit of 1 also
    // forces th, so 22 gives 22nd but 12 and 112 give 12th and 112th.
    uint64_t last = magnitude % 10;
    if (last >= 4 || (magnitude / 10) % 10 == 1) last = 0;
    *--p = kSuffixes[last * 2 + 1];
    *--p = kSuffixes[last * 2];
  }
  // Marks where the digits end, so that a suffix is not counted towards the precision.
  char* digitsEnd = p;
  const char* digitSet = conv.upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Testing at the end of the loop makes zero print as one digit, even with precision 0.
  do {
    *--p = digitSet[magnitude % conv.base];
    magnitude /= conv.base;
  } while (magnitude > 0);
  for (int64_t zeros = precision - (digitsEnd - p); zeros > 0; --zeros) *--p = '0';
  if (sign) *--p = sign;
  if (prefixed) {
    size_t n = std::strlen(conv.altPrefix);
    p -= n;
    std::memcpy(p, conv.altPrefix, n);
  }
  appendPadded(b, p, end - p, s);
  if (allocated) memFree(allocated);
}

void formatFloat(TextBuilder* b, const Conversion& conv, const Spec& s, Arguments& in) {
  FloatRequest r;
  r.value = in.sql ? in.sqlReal() : va_arg(*in.ap, double);
  r.kind = conv.kind == KindFloatFixed ? 'f' : conv.kind == KindFloatExp ? 'e' : 'g';
  r.expLetter = conv.upper ? 'E' : 'e';
  r.sign = s.plus ? '+' : s.blank ? ' ' : 0;
  r.alternate = s.alternate;
  r.alternate2 = s.alternate2;
  // Left justification switches zero padding off for floats; formatInteger has no such test.
  r.zeroPad = s.zeroPad && !s.leftJustify;
  r.width = int(s.width);
  r.precision = int(s.precision);
  FloatPlan plan;
  // Planning comes first because it yields the work size, which must be known before space is
  // obtained and renderFloat can write.
  planFloat(r, &plan);
  char fixed[kWorkSize];
  char* allocated;
  // The stack area serves while the sizes leave the 15 spare bytes free.
  int64_t size = plan.workSize <= kWorkSize ? kWorkSize : plan.workSize;
  char* work = workSpace(b, size, fixed, &allocated);
  if (!work) return;
  int64_t length = renderFloat(plan, work);
  appendPadded(b, work, length, s);
  if (allocated) memFree(allocated);
}

// %q, %Q and %w: the text with every quote character doubled.
void formatQuoted(TextBuilder* b, const Conversion& conv, const Spec& s, Arguments& in) {
  const char* arg = in.readText();
  bool isNull = arg == nullptr;
  char quote = conv.kind == KindSqlIdentifier ? '"' : '\'';
  // A null argument becomes bare NULL for %Q, so it reads as the SQL keyword and not as a string;
  // %q and %w give (NULL).
  const char* src = isNull ? (conv.kind == KindSqlLiteral ? "NULL" : "(NULL)") : arg;
  int64_t limit = s.precision < 0 ? INT64_MAX : s.precision;
  int64_t n = 0;
  int64_t quotes = 0;
  // The precision limits source bytes, before doubling, and is tested before the byte is read, so
  // a text with a precision need not be terminated. "%.3q" of it's gives it''.
  for (; n < limit && src[n]; ++n) {
    if (src[n] == quote) ++quotes;
  }
  bool surround = !isNull && conv.kind == KindSqlLiteral;
  char fixed[kWorkSize];
  char* allocated;
  // Room for the text, the doubled quotes, the two surrounding quotes and one spare byte. For it's
  // with %Q that is 4 + 1 + 3 = 8, of which 'it''s' uses 7.
  char* work = workSpace(b, n + quotes + 3, fixed, &allocated);
  if (!work) return;
  int64_t j = 0;
  if (surround) work[j++] = '\'';
  for (int64_t i = 0; i < n; ++i) {
    char ch = src[i];
    work[j++] = ch;
    if (ch == quote) work[j++] = ch;
  }
  if (surround) work[j++] = '\'';
  appendPadded(b, work, j, s);
  if (allocated) memFree(allocated);
}

void formatString(TextBuilder* b, const Conversion& conv, const Spec& s, Arguments& in) {
  const char* arg = in.readText();
  const char* z = arg ? arg : "";
  // With a precision no byte beyond it is read, so the text may lack a terminator; without one the
  // terminator is required.
  int64_t n = s.precision >= 0 ? int64_t(strnlen(z, size_t(s.precision)))
                               : int64_t(std::strlen(z));
  appendPadded(b, z, n, s);
  // A function argument is never the engine's to free, so in SQL-function
  // mode %z behaves as %s.
  if (conv.kind == KindStringFreed && !in.sql && arg) memFree(const_cast<char*>(arg));
}

// The precision is a repeat count here: "%.3c" with x gives xxx. In SQL-function mode the first
// byte of the text is used, and a missing or empty text gives a zero byte.
void formatChar(TextBuilder* b, const Spec& s, Arguments& in) {
  char c;
  if (in.sql) {
    const char* t = in.sqlText();
    c = t ? t[0] : 0;
  } else {
    c = char(va_arg(*in.ap, int));
  }
  int64_t count = s.precision > 1 ? s.precision : 1;
  int64_t pad = s.width - count;
  if (pad > 0 && !s.leftJustify) textAppendRepeat(b, pad, ' ');
  textAppendRepeat(b, count, c);
  if (pad > 0 && s.leftJustify) textAppendRepeat(b, pad, ' ');
}

// Reads decimal digits at *f, kept to 31 bits.
int64_t readNumber(const char** f) {
  // Unsigned arithmetic wraps instead of overflowing, and the mask keeps the result non-negative:
  // 2147483653 is read as 5. Without any digit the result is 0 and *f stays put.
  uint32_t v = 0;
  while (**f >= '0' && **f <= '9') {
    v = v * 10 + uint32_t(**f - '0');
    ++*f;
  }
  return int64_t(v & 0x7fffffff);
}

}  // namespace

void formatText(TextBuilder* b, bool internal, SqlFormatArgs* sqlArgs, const char* format,
                va_list ap) {
  va_list args;
  // Working on a copy leaves the caller's list to the caller, who still ends it with its own
  // va_end.
  va_copy(args, ap);
  Arguments in{sqlArgs, &args};
  const char* f = format;
  while (*f) {
    if (*f != '%') {
      const char* percent = std::strchr(f, '%');
      int64_t n = percent ? percent - f : int64_t(std::strlen(f));
      textAppend(b, f, n);
      f += n;
      continue;
    }
    ++f;
    // A lone "%" at the end of the format is written as it stands.
    if (*f == 0) {
      textAppend(b, "%", 1);
      break;
    }
    Spec s;
    // Flags may come in any order and repeat. A leading 0 is taken here, so in "%08d" the width is
    // read as 8.
    for (bool more = true; more;) {
      switch (*f) {
        case '-': s.leftJustify = true; ++f; break;
        case '+': s.plus = true; ++f; break;
        case ' ': s.blank = true; ++f; break;
        case '#': s.alternate = true; ++f; break;
        case '!': s.alternate2 = true; ++f; break;
        case '0': s.zeroPad = true; ++f; break;
        default: more = false; break;
      }
    }
    if (*f == '*') {
      int w = in.readInt();
      if (w < 0) {
        s.leftJustify = true;
        // A negative "*" width means left justification in its absolute value: -6 acts like "%-6".
        // INT_MIN has no positive int counterpart and becomes 0, which keeps the width in its
        // 31-bit range.
        s.width = w == INT_MIN ? 0 : -int64_t(w);
      } else {
        s.width = w;
      }
      ++f;
    } else {
      s.width = readNumber(&f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        int p = in.readInt();
        // A negative "*" precision is used as its absolute value, and INT_MIN stands for no
        // precision.
        s.precision = p == INT_MIN ? -1 : p < 0 ? -int64_t(p) : p;
        ++f;
      } else {
        // A "." without digits gives precision 0, not "none".
        s.precision = readNumber(&f);
      }
    }
    // The modifier sets which type formatInteger takes from the C argument list, so it must match
    // what the caller passed. SQL-function values are read as 64-bit integers regardless.
    if (*f == 'l') {
      s.lengthModifier = 1;
      ++f;
      if (*f == 'l') {
        s.lengthModifier = 2;
        ++f;
      }
    }
    Conversion conv;
    // An unknown letter ends the whole output, not just this conversion, because its argument type
    // is unknown and later arguments could not be found. A format that stops early, such as "%-5",
    // ends here too.
    if (!lookupConversion(*f, &conv)) break;
    if (conv.internal && !internal) break;
    ++f;
    switch (conv.kind) {
      case KindInteger:
      case KindPointer:
      case KindOrdinal:
        formatInteger(b, conv, s, in);
        break;
      case KindFloatFixed:
      case KindFloatExp:
      case KindFloatGeneral:
        formatFloat(b, conv, s, in);
        break;
      case KindString:
      case KindStringFreed:
        formatString(b, conv, s, in);
        break;
      case KindSqlBody:
      case KindSqlLiteral:
      case KindSqlIdentifier:
        formatQuoted(b, conv, s, in);
        break;
      case KindChar:
        formatChar(b, s, in);
        break;
      case KindCount:
        // Stores the builder's length so far. In SQL-function mode it does nothing and uses up no
        // value.
        if (!in.sql) *va_arg(args, int*) = b->length;
        break;
      case KindPercent:
        appendPadded(b, "%", 1, s);
        break;
      case KindToken: {
        // Syntax-tree pieces come only from the argument list.
        if (in.sql) goto done;
        const TokenSpan* t = va_arg(args, const TokenSpan*);
        if (t && t->length) textAppend(b, t->text, t->length);
        break;
      }
      case KindFromItem: {
        if (in.sql) goto done;
        const FromList* list = va_arg(args, const FromList*);
        // This conversion takes two arguments, the list and then an index into it.
        int index = va_arg(args, int);
        appendFromItemName(b, list, index);
        break;
      }
    }
  }
done:
  va_end(args);
}

void formatAppend(TextBuilder* b, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Internal letters are allowed here, while formatNewV and formatInto refuse them.
  formatText(b, true, nullptr, format, ap);
  va_end(ap);
}

char* formatNewV(const char* format, va_list ap) {
  char initial[kWorkSize];
  TextBuilder b;
  textBuilderInit(&b, nullptr, initial, sizeof initial, kFormatNewMaximum);
  formatText(&b, false, nullptr, format, ap);
  return textFinish(&b);
}

char* formatNew(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = formatNewV(format, ap);
  va_end(ap);
  return z;
}

char* formatForConnectionV(Connection* c, const char* format, va_list ap) {
  char initial[kWorkSize];
  TextBuilder b;
  // A maximum of at least 1 keeps the builder growable: the result must be
  // an allocation whatever the limit is.
  int maximum = c ? c->limits[LIMIT_LENGTH] : kFormatNewMaximum;
  if (maximum < 1) maximum = 1;
  textBuilderInit(&b, c, initial, sizeof initial, maximum);
  formatText(&b, true, nullptr, format, ap);
  char* z = textFinish(&b);
  // Only a memory failure marks the connection; a text over the length limit does not.
  if (!z && b.error == kTextNoMem) noteMemoryFailure(c);
  return z;
}

char* formatForConnection(Connection* c, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* z = formatForConnectionV(c, format, ap);
  va_end(ap);
  return z;
}

char* formatInto(int size, char* buffer, const char* format, ...) {
  // With no room even for a terminator, the buffer is returned untouched.
  if (size <= 0) return buffer;
  TextBuilder b;
  textBuilderInit(&b, nullptr, buffer, size, 0);
  va_list ap;
  va_start(ap, format);
  formatText(&b, false, nullptr, format, ap);
  va_end(ap);
  return textFinish(&b);
}

}  // namespace korvex
