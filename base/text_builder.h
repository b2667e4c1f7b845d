// TextBuilder: a growable text buffer that the formatting engine writes into.
//
// A builder starts in a caller-provided buffer and grows, when allowed, with
// the engine allocator. A builder working for a connection is given the
// connection's memory-failure flag, which every failed allocation sets (so
// the public operation in progress reports out of memory). Errors are
// sticky: once out of memory or too big, further appends do nothing and
// finishing reports the error. A builder never writes past its capacity.
#pragma once

#include <cstdint>

namespace korvex {

// growMode values.
constexpr uint8_t kGrowNever = 0;  // fixed buffer; overflow cuts the text
constexpr uint8_t kGrowHeap = 1;   // grows with the engine allocator

// error values.
constexpr uint8_t kTextOk = 0;
constexpr uint8_t kTextNoMem = 1;
constexpr uint8_t kTextTooBig = 2;

struct TextBuilder {
  bool* memoryFailed;      // set on allocation failure (a connection's flag), or null
  char* initialBuffer;     // caller-provided space used first
  char* text;              // current buffer
  int32_t length;          // bytes written, not counting a terminator
  int32_t capacity;        // usable bytes of text
  int32_t maximum;         // largest capacity allowed when growing
  uint8_t growMode;
  uint8_t error;
};

// Prepares a builder over buffer[0..capacity). A maximum of 0 or less makes a fixed
// builder (never grows); otherwise it grows up to maximum bytes. memoryFailed
// (may be null) is set whenever an allocation of the builder fails.
void textBuilderInit(TextBuilder* b, bool* memoryFailed, char* buffer, int capacity,
                     int maximum);

// Appending grows the buffer, when needed, to 2 * length + n + 1 bytes, or
// to length + n + 1 when that exceeds the maximum; beyond the maximum the
// builder drops its text with kTextTooBig. A fixed builder keeps the bytes
// that still fit (leaving room for the terminator) and reports kTextTooBig.

// Appends n bytes (n < 0: up to the terminator of z).
void textAppend(TextBuilder* b, const char* z, int64_t n);
// Appends a zero-terminated text.
void textAppendAll(TextBuilder* b, const char* z);
// Appends count copies of c (count <= 0 appends nothing).
void textAppendRepeat(TextBuilder* b, int64_t count, char c);

// Writes the terminator and returns the text. For a builder that may grow,
// the result is always a fresh allocation the caller frees (memFree, or
// dbFree for a connection), or null on error. For a fixed
// builder the result is the caller's buffer. On success length still gives
// the length of the returned text; the builder is not reused afterwards.
char* textFinish(TextBuilder* b);

// Frees any buffer the builder allocated and returns it to the empty state.
void textReset(TextBuilder* b);

// Records an error (kTextNoMem or kTextTooBig) found by a writer of the
// builder, e.g. work space for one conversion that could not be had. A
// builder that may grow drops its text, as for its own growth failures; a
// fixed builder keeps what it has. Out of memory also sets memoryFailed.
void textSetError(TextBuilder* b, uint8_t error);

}  // namespace korvex
