#include "base/ctype.h"

namespace korvex {
namespace {

constexpr std::array<uint8_t, 256> makeClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) bits |= kClassSpace;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) bits |= kClassAlpha;
    if (c >= 'a' && c <= 'z') bits |= kClassLower;
    if (c >= '0' && c <= '9') bits |= kClassDigit | kClassXDigit;
    if ((c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) bits |= kClassXDigit;
    if (c == '$' || c == '_' || c >= 0x80) bits |= kClassIdent;
    t[c] = bits;
  }
  return t;
}

constexpr std::array<uint8_t, 256> makeFoldTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = uint8_t((c >= 'A' && c <= 'Z') ? c + 32 : c);
  return t;
}

constexpr std::array<uint8_t, 64> makeLeadTable() {
  std::array<uint8_t, 64> t{};
  for (int i = 0; i < 64; ++i) {
    int c = 0xc0 + i;
    if (c <= 0xdf) t[i] = uint8_t(c - 0xc0);
    else if (c <= 0xef) t[i] = uint8_t(c - 0xe0);
    else if (c <= 0xf7) t[i] = uint8_t(c - 0xf0);
    else if (c <= 0xfb) t[i] = uint8_t(c - 0xf8);
    else if (c <= 0xfd) t[i] = uint8_t(c - 0xfc);
    else t[i] = 0;
  }
  return t;
}

}  // namespace

const std::array<uint8_t, 256> kCharClass = makeClassTable();
const std::array<uint8_t, 256> kFoldCase = makeFoldTable();
const std::array<uint8_t, 64> kUtf8LeadValue = makeLeadTable();

int compareNoCase(const char* a, const char* b) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  auto* x = reinterpret_cast<const uint8_t*>(a);
  auto* y = reinterpret_cast<const uint8_t*>(b);
  while (*x && kFoldCase[*x] == kFoldCase[*y]) {
    ++x;
    ++y;
  }
  return int(kFoldCase[*x]) - int(kFoldCase[*y]);
}

int compareNoCaseN(const char* a, const char* b, int n) {
  if (!a) return b ? -1 : 0;
  if (!b) return 1;
  auto* x = reinterpret_cast<const uint8_t*>(a);
  auto* y = reinterpret_cast<const uint8_t*>(b);
  while (n-- > 0 && *x && kFoldCase[*x] == kFoldCase[*y]) {
    ++x;
    ++y;
  }
  return n < 0 ? 0 : int(kFoldCase[*x]) - int(kFoldCase[*y]);
}

}  // namespace korvex
