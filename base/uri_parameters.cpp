/*
 * Walks the zero-separated key and value strings stored behind a file name, and reads a value as a
 * yes-or-no setting.
 */
#include "base/uri_parameters.h"

#include <cstring>

#include "base/ctype.h"

namespace korvex {

const char* uriParameter(const char* name, const char* key) {
  if (!name || !key) return nullptr;
  const char* p = name + std::strlen(name) + 1;
  while (*p) {
    const char* value = p + std::strlen(p) + 1;
    // Keys match exactly, case included, and the first of several equal keys wins. The result
    // points into name, not to a copy.
    if (std::strcmp(p, key) == 0) return value;
    p = value + std::strlen(value) + 1;
  }
  return nullptr;
}

bool uriBoolean(const char* value, bool fallback) {
  if (!value) return fallback;
  static const char* const kTrue[] = {"1", "yes", "true", "on"};
  static const char* const kFalse[] = {"0", "no", "false", "off"};
  for (const char* t : kTrue) {
    if (compareNoCase(value, t) == 0) return true;
  }
  for (const char* f : kFalse) {
    if (compareNoCase(value, f) == 0) return false;
  }
  return fallback;
}

}  // namespace korvex
