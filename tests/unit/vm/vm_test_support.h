// Helpers shared by the machine-layer unit tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "core/connection.h"
#include "storage/payload_source.h"
#include "vm/value.h"

namespace korvex::vmtest {

// A bare Connection with only what the value layer reads: the length limit,
// the text encoding and the memory-failure flag.
struct FakeConnection {
  Connection c{};
  explicit FakeConnection(int lengthLimit = 1000000000, uint8_t encoding = ENC_UTF8) {
    c.limits[LIMIT_LENGTH] = lengthLimit;
    c.encoding = encoding;
  }
  Connection* get() { return &c; }
};

// A Value that releases everything it owns when the test scope ends.
struct ScopedValue {
  Value v;
  explicit ScopedValue(Connection* c = nullptr) { v.init(c); }
  ~ScopedValue() { v.releaseFull(); }
  Value* operator->() { return &v; }
  Value& operator*() { return v; }
};

inline std::string bytesOf(const Value& v) {
  return v.n > 0 ? std::string(v.z, size_t(v.n)) : std::string();
}

// A payload of which only the first localBytes sit "on the page"; the rest
// is reachable only through readPayload, which counts its calls. Each test
// owns an exact-size heap copy so that the sanitizer sees any overrun.
class SplitPayload final : public PayloadSource {
 public:
  SplitPayload(const std::vector<uint8_t>& bytes, uint32_t localBytes)
      : bytes_(bytes.size()), local_(localBytes < bytes.size() ? localBytes : uint32_t(bytes.size())) {
    if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
    page_.assign(bytes_.begin(), bytes_.begin() + local_);
  }
  uint32_t payloadSize(bool) override { return uint32_t(bytes_.size()); }
  const uint8_t* localPayload(bool, uint32_t* available) override {
    *available = local_;
    return page_.empty() ? nullptr : page_.data();
  }
  int readPayload(bool, uint32_t offset, uint32_t amount, uint8_t* out) override {
    reads++;
    if (failReads) return failReads;
    if (uint64_t(offset) + amount > bytes_.size()) return 11;
    if (amount) std::memcpy(out, bytes_.data() + offset, amount);
    return 0;
  }
  int reads = 0;
  int failReads = 0;

 private:
  std::vector<uint8_t> bytes_;
  uint32_t local_;
  std::vector<uint8_t> page_;  // exactly the local bytes
};

}  // namespace korvex::vmtest
