// Array<T>: a small growable array over the engine allocator.
//
// For trivially copyable element types only (elements are moved with memcpy
// and never have destructors run). Growth never throws: push() and reserve()
// return false when memory runs out and leave the array unchanged.
// The array owns its buffer; free it with clear().
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/allocator.h"

namespace korvex {

template <typename T>
class Array {
  static_assert(std::is_trivially_copyable_v<T>, "Array holds trivially copyable types");

 public:
  Array() = default;
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;
  ~Array() { clear(); }

  int size() const { return count_; }
  bool empty() const { return count_ == 0; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  T& operator[](int i) { return items_[i]; }
  const T& operator[](int i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + count_; }
  const T* begin() const { return items_; }
  const T* end() const { return items_ + count_; }
  T& back() { return items_[count_ - 1]; }

  // Ensures room for n elements in total.
  bool reserve(int n) {
    if (n <= capacity_) return true;
    int64_t want = capacity_ ? int64_t(capacity_) * 2 : 8;
    if (want < n) want = n;
    void* p = memRealloc(items_, want * int64_t(sizeof(T)));
    if (!p) return false;
    items_ = static_cast<T*>(p);
    capacity_ = int(memSize(p) / int64_t(sizeof(T)));
    return true;
  }

  bool push(const T& item) {
    if (count_ == capacity_ && !reserve(count_ + 1)) return false;
    items_[count_++] = item;
    return true;
  }

  void pop() { --count_; }
  // Removes element i, moving the last element into its place.
  void swapRemove(int i) { items_[i] = items_[--count_]; }
  // Removes element i, keeping the order of the rest.
  void remove(int i) {
    std::memmove(items_ + i, items_ + i + 1, size_t(count_ - i - 1) * sizeof(T));
    --count_;
  }
  void truncate(int n) {
    if (n < count_) count_ = n;
  }
  void clear() {
    memFree(items_);
    items_ = nullptr;
    count_ = capacity_ = 0;
  }

 private:
  T* items_ = nullptr;
  int count_ = 0;
  int capacity_ = 0;
};

}  // namespace korvex
