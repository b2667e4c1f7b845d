#include "base/text_builder.h"

#include <cstring>

#include "base/allocator.h"

namespace korvex {

void textBuilderInit(TextBuilder* b, bool* memoryFailed, char* buffer, int capacity,
                     int maximum) {
  b->memoryFailed = memoryFailed;
  b->initialBuffer = buffer;
  b->text = buffer;
  b->length = 0;
  b->capacity = capacity < 0 ? 0 : capacity;
  b->maximum = maximum;
  b->growMode = maximum <= 0 ? kGrowNever : kGrowHeap;
  b->error = kTextOk;
}

static void freeBuffer(TextBuilder* b) {
  if (b->text != b->initialBuffer) memFree(b->text);
}

void textReset(TextBuilder* b) {
  freeBuffer(b);
  b->text = b->initialBuffer;
  b->length = 0;
  b->capacity = 0;
}

void textSetError(TextBuilder* b, uint8_t error) {
  if (b->error) return;
  if (b->growMode != kGrowNever) textReset(b);
  b->error = error;
  if (error == kTextNoMem && b->memoryFailed) *b->memoryFailed = true;
}

// Makes room for n more bytes plus a terminator; returns the bytes that may
// be appended (less than n only for a fixed builder that overflowed).
// All size arithmetic is 64-bit so that no request can wrap into a small
// buffer.
static int64_t makeRoom(TextBuilder* b, int64_t n) {
  if (b->error) return 0;
  if (n < int64_t(b->capacity) - b->length) return n;
  if (b->growMode == kGrowNever) {
    // The capacity is kept (not zeroed) so that finishing can still write
    // the terminator after the bytes that fitted.
    int64_t fit = int64_t(b->capacity) - b->length - 1;
    b->error = kTextTooBig;
    if (fit < 0) fit = 0;
    return fit;
  }
  if (n > int64_t(b->maximum) - b->length - 1) {
    textSetError(b, kTextTooBig);
    return 0;
  }
  int64_t want = 2 * int64_t(b->length) + n + 1;
  if (want > b->maximum) want = int64_t(b->length) + n + 1;
  char* old = b->text == b->initialBuffer ? nullptr : b->text;
  char* grown = static_cast<char*>(memRealloc(old, want));
  if (!grown) {
    textSetError(b, kTextNoMem);
    return 0;
  }
  if (!old && b->length > 0) std::memcpy(grown, b->text, size_t(b->length));
  b->text = grown;
  int64_t usable = memSize(grown);
  // The maximum bounds the capacity too, so the text never exceeds it.
  b->capacity = int32_t(usable > b->maximum ? b->maximum : usable);
  return n;
}

void textAppend(TextBuilder* b, const char* z, int64_t n) {
  if (n < 0) n = z ? int64_t(std::strlen(z)) : 0;
  if (n == 0) return;
  int64_t fit = makeRoom(b, n);
  if (fit <= 0) return;
  std::memcpy(b->text + b->length, z, size_t(fit));
  b->length += int32_t(fit);
}

void textAppendAll(TextBuilder* b, const char* z) { textAppend(b, z, -1); }

void textAppendRepeat(TextBuilder* b, int64_t count, char c) {
  if (count <= 0) return;
  int64_t fit = makeRoom(b, count);
  if (fit <= 0) return;
  std::memset(b->text + b->length, c, size_t(fit));
  b->length += int32_t(fit);
}

char* textFinish(TextBuilder* b) {
  if (b->growMode == kGrowNever) {
    if (b->capacity > 0) b->text[b->length] = 0;
    return b->text;
  }
  if (b->error) {
    textReset(b);
    return nullptr;
  }
  if (b->text == b->initialBuffer) {
    char* out = static_cast<char*>(memAlloc(int64_t(b->length) + 1));
    if (!out) {
      b->error = kTextNoMem;
      if (b->memoryFailed) *b->memoryFailed = true;
      b->length = 0;
      return nullptr;
    }
    if (b->length) std::memcpy(out, b->text, size_t(b->length));
    out[b->length] = 0;
    b->capacity = 0;
    return out;
  }
  b->text[b->length] = 0;
  char* out = b->text;
  b->text = b->initialBuffer;
  b->capacity = 0;
  return out;
}

}  // namespace korvex
