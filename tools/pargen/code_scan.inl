// Implementation of scanCodeReferences (included by grammar_reader.h).
#pragma once

#include <cctype>
#include <cstddef>

namespace pargen {

inline bool isIdentStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
inline bool isIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

template <typename F>
void scanCodeReferences(const std::string& code, F onRef) {
  const size_t n = code.size();
  size_t i = 0;
  while (i < n) {
    char c = code[i];
    if (c == '/' && i + 1 < n && code[i + 1] == '/') {
      while (i < n && code[i] != '\n') i++;
    } else if (c == '/' && i + 1 < n && code[i + 1] == '*') {
      i += 2;
      while (i + 1 < n && !(code[i] == '*' && code[i + 1] == '/')) i++;
      i += 2;
    } else if (c == '"' || (c == '\'' && !(i > 0 && isIdentChar(code[i - 1])))) {
      // A literal; a quote right after an identifier character is a digit
      // separator (1'000), not a character literal.
      i++;
      while (i < n && code[i] != c) {
        if (code[i] == '\\') i++;
        i++;
      }
      i++;
    } else if ((c == '$' || c == '@') && i + 1 < n &&
               (code[i + 1] == c || isIdentStart(code[i + 1]))) {
      size_t start = i;
      if (code[i + 1] == c) {
        onRef(c, std::string(1, '$'), start, size_t{2});
        i += 2;
      } else {
        size_t j = i + 1;
        while (j < n && isIdentChar(code[j])) j++;
        onRef(c, code.substr(i + 1, j - i - 1), start, j - start);
        i = j;
      }
    } else {
      i++;
    }
  }
}

}  // namespace pargen
