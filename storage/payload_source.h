// PayloadSource: the view of a cursor's current entry that the value and
// record layers need to read record bytes, independent of the B-tree.
//
// The payload of an entry is the key of an index entry, or the data of a
// table row (isIndexKey selects which; a source may support only one). Part
// of it is stored on the cursor's current page ("local"); the rest, if any,
// lives on overflow pages and can only be copied out.
//
// Contract for implementations:
//   - payloadSize gives the total payload bytes of the current entry.
//   - localPayload gives a pointer to the first bytes of the payload as they
//     sit on the page and stores in *available how many bytes there are
//     (never more than payloadSize). The pointer stays valid until the
//     cursor moves or its page is changed.
//   - readPayload copies bytes [offset, offset + amount) of the payload into
//     out, following overflow pages; the range lies within payloadSize. It
//     returns 0, or an error code (I/O, KORVEX_CORRUPT) with out undefined.
// None of these may be called when the cursor has no current entry.
#pragma once

#include <cstdint>
#include <cstring>

namespace korvex {

class PayloadSource {
 public:
  virtual uint32_t payloadSize(bool isIndexKey) = 0;
  virtual const uint8_t* localPayload(bool isIndexKey, uint32_t* available) = 0;
  virtual int readPayload(bool isIndexKey, uint32_t offset, uint32_t amount, uint8_t* out) = 0;

 protected:
  ~PayloadSource() = default;
};

// A payload held wholly in memory (all of it local). Useful wherever a record
// sits in a buffer: sorter rows, tests, benchmarks.
class MemoryPayload final : public PayloadSource {
 public:
  MemoryPayload(const uint8_t* bytes, uint32_t size) : bytes_(bytes), size_(size) {}
  void reset(const uint8_t* bytes, uint32_t size) {
    bytes_ = bytes;
    size_ = size;
  }
  uint32_t payloadSize(bool) override { return size_; }
  const uint8_t* localPayload(bool, uint32_t* available) override {
    *available = size_;
    return bytes_;
  }
  int readPayload(bool, uint32_t offset, uint32_t amount, uint8_t* out) override {
    if (amount) std::memcpy(out, bytes_ + offset, amount);
    return 0;
  }

 private:
  const uint8_t* bytes_;
  uint32_t size_;
};

}  // namespace korvex
