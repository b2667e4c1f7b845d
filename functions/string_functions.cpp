// String SQL functions.
#include <cstdarg>
#include <cstring>

#include "base/ctype.h"
#include "base/format.h"
#include "base/text_builder.h"
#include "base/utf.h"
#include "core/db_alloc.h"
#include "functions/builtin_functions.h"
#include "functions/function_support.h"
#include "functions/scalar_helpers.h"

namespace korvex {
namespace {

// Characters of zero-terminated UTF-8 text up to its terminator, split the
// way the decoder splits them (a lead byte with its continuation bytes).
inline const uint8_t* skipChar(const uint8_t* z) {
  // The bytes are unsigned, so a lead byte (0xC0 and up) takes the continuation bytes after it,
  // while an ASCII byte or a stray 0x80..0xBF byte is a character by itself. For C3 A9 6C the
  // pointer moves two bytes and stops at 6C. The terminator is no continuation byte, so a
  // truncated character cannot carry the scan past the end; callers must not call this on the
  // terminator itself.
  if (*z++ >= 0xC0) {
    while ((*z & 0xC0) == 0x80) ++z;
  }
  return z;
}

// A position or count of substr. Read as a 64-bit integer (never cut to
// 32 bits, which would turn a huge start into a small one) and bounded by
// +-2^62, far beyond any length, so the span arithmetic cannot overflow.
int64_t positionArgument(Value* v) {
  constexpr int64_t kBound = int64_t(1) << 62;
  int64_t i = v->intValue();
  if (i > kBound) return kBound;
  // The lower bound also makes the value negatable: substrFunction computes -z, which would
  // overflow for the smallest 64-bit integer.
  if (i < -kBound) return -kBound;
  return i;
}

const char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

void trimFunction(FunctionContext* ctx, int argc, Value** argv) {
  // Returning before any result call is how these functions leave the result unset for a null
  // argument.
  if (argv[0]->isNull()) return;
  const char* z = textArgument(ctx, argv[0]);
  if (!z) return;
  int n = argumentBytes(argv[0]);
  const char* set = " ";
  int setBytes = 1;
  if (argc == 2) {
    set = textArgument(ctx, argv[1]);
    if (!set) return;
    setBytes = argumentBytes(argv[1]);
  }
  // The user data pointer carries a small integer, not an address. It selects the trim variant, so
  // one body can serve several registered functions.
  int which = int(reinterpret_cast<intptr_t>(userData(ctx)));
  int start, end;
  trimSpan(reinterpret_cast<const uint8_t*>(z), n, reinterpret_cast<const uint8_t*>(set),
           setBytes, which, &start, &end);
  // The result points into the argument's own text (start inclusive, end exclusive), hence the
  // transient mode.
  resultText(ctx, z + start, end - start, VALUE_TRANSIENT);
}

void typeofFunction(FunctionContext* ctx, int, Value** argv) {
  // Indexed directly by the datatype code, so the order must follow the DATATYPE_ values; slot 0
  // only pads the table.
  static const char* const kNames[] = {"", "integer", "real", "text", "blob", "null"};
  resultText(ctx, kNames[argv[0]->datatypeOf()], -1, VALUE_STATIC);
}

void lengthFunction(FunctionContext* ctx, int, Value** argv) {
  switch (argv[0]->datatypeOf()) {
    case DATATYPE_INTEGER:
    case DATATYPE_FLOAT:
    case DATATYPE_BLOB:
      // The byte count is the answer here; a number is not turned into text by this function
      // first.
      resultInt64(ctx, argumentBytes(argv[0]));
      return;
    case DATATYPE_TEXT: {
      const uint8_t* z = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[0]));
      if (!z) return;
      int64_t count = 0;
      // Counting stops at the first zero byte, so characters behind an embedded zero are not
      // counted. The bytes 6E C3 A9 give 2.
      while (*z) {
        z = skipChar(z);
        ++count;
      }
      resultInt64(ctx, count);
      return;
    }
    default:
      return;
  }
}

void instrFunction(FunctionContext* ctx, int, Value** argv) {
  int typeH = argv[0]->datatypeOf(), typeN = argv[1]->datatypeOf();
  if (typeH == DATATYPE_NULL || typeN == DATATYPE_NULL) return;
  const uint8_t *hay, *needle;
  // Bytes are compared as blobs only when both arguments are blobs; a mixed pair is searched as
  // text.
  bool text = !(typeH == DATATYPE_BLOB && typeN == DATATYPE_BLOB);
  if (text) {
    hay = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[0]));
    if (!hay) return;
    needle = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[1]));
  } else {
    hay = blobArgument(ctx, argv[0]);
    if (!hay) return;
    needle = blobArgument(ctx, argv[1]);
  }
  if (!needle) return;
  // Sizes are read after both arguments were fetched in their final form, because the fetch may
  // convert a value and so change its size.
  int64_t nHay = argumentBytes(argv[0]), nNeedle = argumentBytes(argv[1]);
  int64_t position = 1;
  // The size test must come first: it keeps memcmp inside the remaining haystack. An empty needle
  // compares equal at once and gives position 1. Searching 68 C3 A9 6C for 6C steps over one byte,
  // then over two, and gives 3.
  while (nNeedle <= nHay && std::memcmp(hay, needle, size_t(nNeedle)) != 0) {
    ++position;
    // Text moves by whole characters, blobs by bytes.
    do {
      --nHay;
      ++hay;
    } while (text && nHay > 0 && (*hay & 0xC0) == 0x80);
  }
  // The loop also ends when the needle no longer fits in what is left, which means not found and
  // gives 0.
  resultInt64(ctx, nNeedle <= nHay ? position : 0);
}

void substrFunction(FunctionContext* ctx, int argc, Value** argv) {
  if (argv[1]->isNull() || (argc == 3 && argv[2]->isNull())) return;
  int type = argv[0]->datatypeOf();
  if (type == DATATYPE_NULL) return;
  int64_t y = positionArgument(argv[1]);
  // Without a third argument the count is the length limit, which no stored value should exceed,
  // so the span runs to the end.
  int64_t count = callLengthLimit(ctx);
  bool negative = false;
  if (argc == 3) {
    int64_t z = positionArgument(argv[2]);
    negative = z < 0;
    count = negative ? -z : z;
  }
  int64_t first, take;
  if (type == DATATYPE_BLOB) {
    const uint8_t* z = blobArgument(ctx, argv[0]);
    if (!z) return;
    int64_t length = argumentBytes(argv[0]);
    substrSpan(y, count, negative, length, &first, &take);
    // Cuts the span to the blob. With length 5, first 3 and take 4 the sum 7 is too large and take
    // becomes 2; with first 9 the difference is negative and take becomes 0.
    if (first + take > length) take = length - first < 0 ? 0 : length - first;
    // An empty result uses the start of the blob, so no pointer beyond its end is formed when
    // first is larger than the length.
    resultBlob(ctx, take > 0 ? z + first : z, take, VALUE_TRANSIENT);
    return;
  }
  const uint8_t* z = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[0]));
  if (!z) return;
  int64_t length = 0;
  // Characters are counted only for a start measured from the end, which saves a full scan of the
  // text in the other cases. Otherwise substrSpan receives length 0.
  if (y < 0) {
    for (const uint8_t* p = z; *p; p = skipChar(p)) ++length;
  }
  substrSpan(y, count, negative, length, &first, &take);
  // Skips the leading characters; stopping at the terminator makes a start beyond the text give an
  // empty result.
  while (*z && first > 0) {
    z = skipChar(z);
    --first;
  }
  // The second walk moves end from z over take characters, so the byte length is simply end - z,
  // whatever the width of the characters.
  const uint8_t* end = z;
  while (*end && take > 0) {
    end = skipChar(end);
    --take;
  }
  resultText(ctx, reinterpret_cast<const char*>(z), end - z, VALUE_TRANSIENT);
}

namespace {

// These three adapt Value's methods to the plain function pointers in SqlFormatArgs, through which
// the formatter fetches its arguments.
int64_t formatReadInt64(Value* v) { return v->intValue(); }
double formatReadReal(Value* v) { return v->realValue(); }
const char* formatReadText(Value* v) { return v->textValue(ENC_UTF8); }

// Exists to produce the va_list that formatText requires. printfFunction passes no variadic
// arguments; the values come from args.
void formatWithArgs(TextBuilder* b, SqlFormatArgs* args, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatText(b, false, args, format, ap);
  va_end(ap);
}

}  // namespace

void printfFunction(FunctionContext* ctx, int argc, Value** argv) {
  if (argc < 1 || argv[0]->isNull()) return;
  const char* format = textArgument(ctx, argv[0]);
  if (!format) return;
  Connection* c = contextConnection(ctx);
  // Bounded by the length limit as well as the formatter's 1000000000, so
  // an oversized width is refused without first allocating it.
  int64_t limit = int64_t(callLengthLimit(ctx)) + 1;
  if (limit > 1000000000) limit = 1000000000;
  TextBuilder b;
  char initial[100];
  textBuilderInit(&b, c ? &c->mallocFailed : nullptr, initial, int(sizeof initial), int(limit));
  SqlFormatArgs args{argc - 1, 0, argv + 1, formatReadInt64, formatReadReal, formatReadText};
  formatWithArgs(&b, &args, format);
  uint8_t error = b.error;
  int length = b.length;
  char* text = textFinish(&b);
  if (error == kTextTooBig) {
    resultErrorTooBig(ctx);
  } else if (!text) {
    resultErrorNoMem(ctx);
  } else {
    resultText(ctx, text, length, VALUE_DYNAMIC);
  }
}

void unicodeFunction(FunctionContext* ctx, int, Value** argv) {
  const char* z = textArgument(ctx, argv[0]);
  if (!z || !z[0]) return;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(z);
  // Decodes just the first character; the end pointer keeps the decoder from reading past a
  // truncated sequence.
  resultInt64(ctx, readUtf8Char(&p, p + std::strlen(z)));
}

void charFunction(FunctionContext* ctx, int argc, Value** argv) {
  // At most 4 bytes a character; the actual length meets the limit check.
  char* out = static_cast<char*>(dbAlloc(contextConnection(ctx), int64_t(argc) * 4 + 1));
  if (!out) {
    resultErrorNoMem(ctx);
    return;
  }
  uint8_t* o = reinterpret_cast<uint8_t*>(out);
  for (int i = 0; i < argc; ++i) {
    int64_t x = argv[i]->intValue();
    // Values outside the Unicode range become U+FFFD, the replacement character, which also keeps
    // the cast to uint32_t lossless.
    if (x < 0 || x > 0x10FFFF) x = 0xFFFD;
    o += utf8Encode(uint32_t(x), o);
  }
  resultText(ctx, out, reinterpret_cast<char*>(o) - out, VALUE_DYNAMIC);
}

namespace {

void changeCase(FunctionContext* ctx, Value* v, bool upper) {
  const char* z = textArgument(ctx, v);
  if (!z) return;
  int n = argumentBytes(v);
  char* out = resultBuffer(ctx, n);
  if (!out) return;
  // Case is changed byte by byte, so the output has exactly the input's size.
  for (int i = 0; i < n; ++i) {
    uint8_t ch = uint8_t(z[i]);
    out[i] = char(upper ? toUpper(ch) : foldCase(ch));
  }
  resultText(ctx, out, n, VALUE_DYNAMIC);
}

}  // namespace

void upperFunction(FunctionContext* ctx, int, Value** argv) { changeCase(ctx, argv[0], true); }

void lowerFunction(FunctionContext* ctx, int, Value** argv) { changeCase(ctx, argv[0], false); }

void hexFunction(FunctionContext* ctx, int, Value** argv) {
  const uint8_t* z = blobArgument(ctx, argv[0]);
  if (!z) return;
  int64_t n = argumentBytes(argv[0]);
  char* out = resultBuffer(ctx, n * 2);
  if (!out) return;
  for (int64_t i = 0; i < n; ++i) {
    // High half first: the byte 0x4F is written as "4F".
    out[2 * i] = kHexDigits[z[i] >> 4];
    out[2 * i + 1] = kHexDigits[z[i] & 0xF];
  }
  resultText(ctx, out, n * 2, VALUE_DYNAMIC);
}

void quoteFunction(FunctionContext* ctx, int, Value** argv) {
  Value* v = argv[0];
  switch (v->datatypeOf()) {
    case DATATYPE_FLOAT: {
      char text[kQuotedRealSize];
      quoteReal(v->realValue(), text);
      // The text lives in a local array, so the result must be transient. The -1 makes the length
      // come from the terminator.
      resultText(ctx, text, -1, VALUE_TRANSIENT);
      return;
    }
    case DATATYPE_INTEGER:
      resultValue(ctx, v);
      return;
    case DATATYPE_BLOB: {
      const uint8_t* z = blobArgument(ctx, v);
      if (!z) return;
      int64_t n = argumentBytes(v);
      // Two digits a byte plus the X and two quotes: the bytes 0A FF need 2 * 2 + 3 = 7
      // characters, X'0AFF'.
      char* out = resultBuffer(ctx, 2 * n + 3);
      if (!out) return;
      out[0] = 'X';
      out[1] = '\'';
      for (int64_t i = 0; i < n; ++i) {
        out[2 + 2 * i] = kHexDigits[z[i] >> 4];
        out[3 + 2 * i] = kHexDigits[z[i] & 0xF];
      }
      out[2 * n + 2] = '\'';
      resultText(ctx, out, 2 * n + 3, VALUE_DYNAMIC);
      return;
    }
    case DATATYPE_TEXT: {
      const char* z = textArgument(ctx, v);
      if (!z) return;
      int64_t n = 0, quotes = 0;
      // Finds the length up to the first zero byte and counts the quotes that must be doubled.
      // It's has n = 4 and one quote, so the buffer takes 4 + 1 + 2 = 7 bytes.
      for (; z[n]; ++n) quotes += z[n] == '\'';
      char* out = resultBuffer(ctx, n + quotes + 2);
      if (!out) return;
      int64_t k = 0;
      out[k++] = '\'';
      for (int64_t i = 0; i < n; ++i) {
        out[k++] = z[i];
        if (z[i] == '\'') out[k++] = '\'';
      }
      out[k++] = '\'';
      resultText(ctx, out, k, VALUE_DYNAMIC);
      return;
    }
    default:
      // A null gives the word NULL as text, not a null result, so the output can be used as an SQL
      // literal.
      resultText(ctx, "NULL", 4, VALUE_STATIC);
      return;
  }
}

void replaceFunction(FunctionContext* ctx, int, Value** argv) {
  if (argv[0]->isNull() || argv[1]->isNull() || argv[2]->isNull()) return;
  const uint8_t* x = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[0]));
  if (!x) return;
  int64_t nX = argumentBytes(argv[0]);
  const uint8_t* y = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[1]));
  if (!y) return;
  int64_t nY = argumentBytes(argv[1]);
  // An empty pattern would match everywhere without advancing, so the first argument is returned
  // unchanged.
  if (nY == 0) {
    resultValue(ctx, argv[0]);
    return;
  }
  const uint8_t* z = reinterpret_cast<const uint8_t*>(textArgument(ctx, argv[2]));
  if (!z) return;
  int64_t nZ = argumentBytes(argv[2]);

  Connection* c = contextConnection(ctx);
  int64_t limit = callLengthLimit(ctx);
  if (nX > limit) {
    resultErrorTooBig(ctx);
    return;
  }
  // Room for an unchanged copy and its terminator. The loop keeps this invariant: length plus the
  // unread rest of X plus 1 never exceeds capacity, so single bytes are copied without a check.
  int64_t capacity = nX + 1;
  char* out = static_cast<char*>(dbAlloc(c, capacity));
  if (!out) {
    resultErrorNoMem(ctx);
    return;
  }
  int64_t length = 0;
  int64_t i = 0;
  // When the pattern is longer than X the bound is negative, the loop is skipped and the tail copy
  // takes all of X.
  for (; i <= nX - nY; ++i) {
    if (x[i] != y[0] || std::memcmp(x + i, y, size_t(nY)) != 0) {
      out[length++] = char(x[i]);
      continue;
    }
    // The rest of X still has to fit after this replacement.
    int64_t needed = length + nZ + (nX - i - nY);
    if (needed > limit) {
      dbFree(c, out);
      resultErrorTooBig(ctx);
      return;
    }
    if (needed + 1 > capacity) {
      // Doubles, or takes the exact need if that is larger. Replacing X by -- in aXbXc starts with
      // capacity 6; the first match needs 1 + 2 + 3 = 6 bytes plus the terminator, so the buffer
      // grows to 12, which also holds the final 7. The cap at limit + 1 still suffices because
      // needed is at most limit.
      int64_t grown = capacity * 2 > needed + 1 ? capacity * 2 : needed + 1;
      if (grown > limit + 1) grown = limit + 1;
      char* bigger = static_cast<char*>(dbReallocOrFree(c, out, grown));
      // The old buffer is not freed here: dbReallocOrFree has done so on failure.
      if (!bigger) {
        resultErrorNoMem(ctx);
        return;
      }
      out = bigger;
      capacity = grown;
    }
    std::memcpy(out + length, z, size_t(nZ));
    length += nZ;
    // One less than the pattern size, because the loop's own ++i adds the last step.
    i += nY - 1;
  }
  // Copies the bytes too close to the end to start a match.
  std::memcpy(out + length, x + i, size_t(nX - i));
  length += nX - i;
  out[length] = 0;
  resultText(ctx, out, length, VALUE_DYNAMIC);
}

void zeroblobFunction(FunctionContext* ctx, int, Value** argv) {
  if (argv[0]->isNull()) return;
  int64_t n = argv[0]->intValue();
  if (n < 0) n = 0;  // a negative size is an empty blob
  // Checked before the result is made, so an oversized request never reaches resultZeroBlob.
  if (n > callLengthLimit(ctx)) {
    resultErrorTooBig(ctx);
    return;
  }
  resultZeroBlob(ctx, n);
}

}  // namespace korvex
