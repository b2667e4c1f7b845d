// The formatting engine. A format is copied byte for byte up to each "%";
// a conversion is "%", flags, width, "." precision, length modifier, letter.
// Each conversion renders into a 70-byte work area on the stack (or, when
// its sizes demand more, into space allocated for the occasion, or into the
// free tail of a fixed builder) and is then padded to its width into the
// builder.
#include "base/format.h"

#include <climits>
#include <cstring>

#include "base/allocator.h"
#include "base/format_float.h"
#include "base/text_builder.h"
#include "base/token_span.h"

namespace korvex {
namespace {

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
  va_list* ap;

  Value* nextValue() {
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
  int readInt() { return sql ? int(sqlInt()) : va_arg(*ap, int); }
  const char* readText() { return sql ? sqlText() : va_arg(*ap, const char*); }
};

struct Directive {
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

// Work space for one conversion: the 70-byte stack area when it suffices;
// for a fixed builder the unused tail of its own buffer (so that fixed
// builders, the global log among them, never allocate); otherwise space
// allocated for the occasion.
struct WorkArea {
  char stack[kWorkSize];
  char* data = nullptr;
  bool heap = false;
  bool inTail = false;

  WorkArea() = default;
  WorkArea(const WorkArea&) = delete;
  WorkArea& operator=(const WorkArea&) = delete;
  ~WorkArea() {
    if (heap) memFree(data);
  }
};

// Makes n bytes of work space for a conversion whose text will be at least
// resultLength bytes. False when that text cannot fit what the builder may
// hold (too big) or memory ran out; the builder's error is then set. It is
// the result, not the work space (which has a few spare bytes), that must
// fit: the builder checks the result itself when it is appended.
bool makeWorkSpace(TextBuilder* b, int64_t n, int64_t resultLength, WorkArea* w) {
  if (n <= kWorkSize) {
    w->data = w->stack;
    return true;
  }
  if (b->error) return false;
  if (b->growMode == kGrowNever) {
    if (n > int64_t(b->capacity) - b->length - 1) {
      textSetError(b, kTextTooBig);
      return false;
    }
    w->data = b->text + b->length;
    w->inTail = true;
    return true;
  }
  if (resultLength > int64_t(b->maximum) - b->length - 1) {
    textSetError(b, kTextTooBig);
    return false;
  }
  w->data = static_cast<char*>(memAlloc(n));
  if (!w->data) {
    textSetError(b, kTextNoMem);
    return false;
  }
  w->heap = true;
  return true;
}

// Appends n bytes padded with spaces to the width.
void appendPadded(TextBuilder* b, const char* z, int64_t n, const Directive& s) {
  int64_t pad = s.width - n;
  if (pad > 0 && !s.leftJustify) textAppendRepeat(b, pad, ' ');
  textAppend(b, z, n);
  if (pad > 0 && s.leftJustify) textAppendRepeat(b, pad, ' ');
}

// As appendPadded for a conversion rendered at z inside the work area. Text
// rendered in a fixed builder's tail is moved into place rather than copied
// (the padding may overlap it); what does not fit is cut as usual.
void appendWork(TextBuilder* b, const WorkArea& w, const char* z, int64_t n, const Directive& s) {
  if (!w.inTail) {
    appendPadded(b, z, n, s);
    return;
  }
  char* tail = b->text + b->length;
  int64_t avail = int64_t(b->capacity) - b->length - 1;
  int64_t pad = s.width > n ? s.width - n : 0;
  if (s.leftJustify) {
    int64_t keep = n < avail ? n : avail;
    std::memmove(tail, z, size_t(keep));
    int64_t spaces = pad < avail - keep ? pad : avail - keep;
    std::memset(tail + keep, ' ', size_t(spaces));
  } else if (pad >= avail) {
    std::memset(tail, ' ', size_t(avail));
  } else {
    int64_t keep = n < avail - pad ? n : avail - pad;
    std::memmove(tail + pad, z, size_t(keep));
    std::memset(tail, ' ', size_t(pad));
  }
  int64_t total = pad + n;
  if (total > avail) {
    b->length += int32_t(avail);
    b->error = kTextTooBig;
  } else {
    b->length += int32_t(total);
  }
}

void formatInteger(TextBuilder* b, const Conversion& conv, const Directive& s, Arguments& in) {
  uint64_t magnitude;
  char sign = 0;
  if (conv.isSigned) {
    int64_t v;
    if (in.sql) v = in.sqlInt();
    else if (s.lengthModifier == 2) v = va_arg(*in.ap, long long);
    else if (s.lengthModifier == 1) v = va_arg(*in.ap, long);
    else v = va_arg(*in.ap, int);
    if (v < 0) {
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
  if (s.zeroPad && precision < s.width - (sign != 0)) precision = s.width - (sign != 0);

  WorkArea w;
  int64_t size = precision >= kWorkSize - 10 ? precision + 10 : kWorkSize;
  if (!makeWorkSpace(b, size, precision, &w)) return;
  char* end = w.data + size;
  char* p = end;
  if (conv.kind == KindOrdinal) {
    static const char kSuffixes[] = "thstndrd";
    uint64_t last = magnitude % 10;
    if (last >= 4 || (magnitude / 10) % 10 == 1) last = 0;
    *--p = kSuffixes[last * 2 + 1];
    *--p = kSuffixes[last * 2];
  }
  char* digitsEnd = p;
  const char* digitSet = conv.upper ? "0123456789ABCDEF" : "0123456789abcdef";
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
  appendWork(b, w, p, end - p, s);
}

void formatFloat(TextBuilder* b, const Conversion& conv, const Directive& s, Arguments& in) {
  FloatRequest r;
  r.value = in.sql ? in.sqlReal() : va_arg(*in.ap, double);
  r.kind = conv.kind == KindFloatFixed ? 'f' : conv.kind == KindFloatExp ? 'e' : 'g';
  r.expLetter = conv.upper ? 'E' : 'e';
  r.sign = s.plus ? '+' : s.blank ? ' ' : 0;
  r.alternate = s.alternate;
  r.alternate2 = s.alternate2;
  r.zeroPad = s.zeroPad && !s.leftJustify;
  r.width = int(s.width);
  r.precision = s.precision;
  FloatPlan plan;
  planFloat(r, &plan);
  WorkArea w;
  if (!makeWorkSpace(b, plan.workSize, plan.minimumLength, &w)) return;
  int64_t length = renderFloat(plan, w.data);
  appendWork(b, w, w.data, length, s);
}

// %q, %Q and %w: the text with every quote character doubled.
void formatQuoted(TextBuilder* b, const Conversion& conv, const Directive& s, Arguments& in) {
  const char* arg = in.readText();
  bool isNull = arg == nullptr;
  char quote = conv.kind == KindSqlIdentifier ? '"' : '\'';
  const char* src = isNull ? (conv.kind == KindSqlLiteral ? "NULL" : "(NULL)") : arg;
  int64_t limit = s.precision < 0 ? INT64_MAX : s.precision;
  int64_t n = 0;
  int64_t quotes = 0;
  for (; n < limit && src[n]; ++n) {
    if (src[n] == quote) ++quotes;
  }
  bool surround = !isNull && conv.kind == KindSqlLiteral;
  WorkArea w;
  if (!makeWorkSpace(b, n + quotes + 3, n + quotes, &w)) return;
  char* work = w.data;
  int64_t j = 0;
  if (surround) work[j++] = '\'';
  for (int64_t i = 0; i < n; ++i) {
    char ch = src[i];
    work[j++] = ch;
    if (ch == quote) work[j++] = ch;
  }
  if (surround) work[j++] = '\'';
  appendWork(b, w, work, j, s);
}

void formatString(TextBuilder* b, const Conversion& conv, const Directive& s, Arguments& in) {
  const char* arg = in.readText();
  const char* z = arg ? arg : "";
  int64_t n = s.precision >= 0 ? int64_t(strnlen(z, size_t(s.precision)))
                               : int64_t(std::strlen(z));
  appendPadded(b, z, n, s);
  // A function argument is never the engine's to free, so in SQL-function
  // mode %z behaves as %s.
  if (conv.kind == KindStringFreed && !in.sql && arg) memFree(const_cast<char*>(arg));
}

void formatChar(TextBuilder* b, const Directive& s, Arguments& in) {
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
    if (*f == 0) {
      textAppend(b, "%", 1);
      break;
    }
    Directive s;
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
        s.precision = p == INT_MIN ? -1 : p < 0 ? -int64_t(p) : p;
        ++f;
      } else {
        s.precision = readNumber(&f);
      }
    }
    if (*f == 'l') {
      s.lengthModifier = 1;
      ++f;
      if (*f == 'l') {
        s.lengthModifier = 2;
        ++f;
      }
    }
    Conversion conv;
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

char* formatInto(int size, char* buffer, const char* format, ...) {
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
