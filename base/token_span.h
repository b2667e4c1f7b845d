// A span of SQL text: a pointer into the text and a byte length.
// The text is not copied; the span is valid while the text lives.
#pragma once

#include <cstdint>

namespace korvex {

struct TokenSpan {
  const char* text;  // null for an empty span
  uint32_t length;
};

}  // namespace korvex
