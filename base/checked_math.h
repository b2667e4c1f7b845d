// Checked 64-bit arithmetic. Each operation returns 0 and updates *value on
// success, or returns 1 and leaves *value unchanged when the true result lies
// outside the signed 64-bit range.
#pragma once

#include <cstdint>

namespace korvex {

inline int addInt64(int64_t* value, int64_t operand) {
  int64_t r;
  if (__builtin_add_overflow(*value, operand, &r)) return 1;
  *value = r;
  return 0;
}

inline int subInt64(int64_t* value, int64_t operand) {
  int64_t r;
  if (__builtin_sub_overflow(*value, operand, &r)) return 1;
  *value = r;
  return 0;
}

inline int mulInt64(int64_t* value, int64_t operand) {
  int64_t r;
  if (__builtin_mul_overflow(*value, operand, &r)) return 1;
  *value = r;
  return 0;
}

}  // namespace korvex
