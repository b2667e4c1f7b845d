#include "base/global_log.h"

#include <cstdarg>

#include "base/config.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "base/source_id.h"
#include "base/text_builder.h"

namespace korvex {

void logMessage(int code, const char* format, ...) {
  GlobalConfig& config = globalConfig();
  auto callback = config.logCallback;
  if (!callback) return;
  char buffer[210];
  TextBuilder builder;
  textBuilderInit(&builder, nullptr, buffer, int(sizeof(buffer)), 0);
  va_list ap;
  va_start(ap, format);
  formatText(&builder, false, nullptr, format, ap);
  va_end(ap);
  callback(config.logArg, code, textFinish(&builder));
}

const char* sourceId() { return KORVEX_SOURCE_ID; }

int reportMisuse(int line) {
  logMessage(KORVEX_MISUSE, "misuse at line %d of [%.10s]", line, sourceId());
  return KORVEX_MISUSE;
}

int reportCorruption(int line) {
  logMessage(KORVEX_CORRUPT, "database corruption at line %d of [%.10s]", line, sourceId());
  return KORVEX_CORRUPT;
}

int reportCantOpen(int line) {
  logMessage(KORVEX_CANTOPEN, "cannot open file at line %d of [%.10s]", line, sourceId());
  return KORVEX_CANTOPEN;
}

}  // namespace korvex
