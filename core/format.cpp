// Interim formatting: delegates to the C library until the engine's own
// formatting engine lands. Not the final implementation.
#include "core/format.h"

#include <cstdio>

#include "core/allocator.h"
#include "core/connection.h"
#include "core/text_builder.h"

namespace korvex {

void formatText(TextBuilder* b, bool, SqlFormatArgs*, const char* format, va_list ap) {
  char buffer[4096];
  int n = vsnprintf(buffer, sizeof buffer, format, ap);
  if (n < 0) return;
  if (n >= int(sizeof buffer)) n = int(sizeof buffer) - 1;
  textAppend(b, buffer, n);
}

void formatAppend(TextBuilder* b, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  formatText(b, true, nullptr, format, ap);
  va_end(ap);
}

char* formatNewV(const char* format, va_list ap) {
  char initial[70];
  TextBuilder b;
  textBuilderInit(&b, nullptr, initial, sizeof initial, 1000000000);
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
  char initial[70];
  TextBuilder b;
  textBuilderInit(&b, c, initial, sizeof initial, c ? c->limits[LIMIT_LENGTH] : 1000000000);
  formatText(&b, true, nullptr, format, ap);
  char* z = textFinish(&b);
  if (!z && b.error == kTextNoMem && c) c->mallocFailed = true;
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
