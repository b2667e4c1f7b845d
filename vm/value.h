// Value: the dynamically typed cell that every datum the machine moves lives
// in (registers, decoded columns, function arguments and results, bound
// parameters).
//
// A Value holds SQL NULL, a 64-bit integer, a double, text in one of three
// encodings, or a blob; it may hold a number and the text of the same number
// at once (a "dual" value). Which of these it holds is said by the type bits
// of flags (0x01FF); how its bytes z are owned by exactly one of four forms:
//   - owned buffer: z == ownBuffer, ownBufferSize > 0, no ownership bit;
//   - VAL_STATIC: z outlives the Value and is never released;
//   - VAL_BORROWED: z points into storage owned by something else (a page,
//     another register) and is valid only until that owner changes;
//   - VAL_CALLBACK_FREE: z is released by calling destructor(z).
// ownBuffer may exist while z points elsewhere; it is spare capacity that
// later writes reuse, and only a full release frees it.
//
// Layout is plain data (trivially copyable, standard layout): arrays of
// registers are allocated raw and initialised with init().
//
// Errors: operations that can fail return 0, KORVEX_NOMEM (7) when memory
// cannot be obtained (the connection's memory-failure flag is then set by
// the allocator), or KORVEX_TOOBIG (18) when text or a blob would exceed the
// length limit: the connection's LIMIT_LENGTH, or 1000000000 without one.
#pragma once

#include <cstdint>
#include <type_traits>

#include "base/allocator.h"

namespace korvex {

struct CollationDef;
struct Connection;
struct Frame;
struct FunctionDef;
struct RowIdSet;
class PayloadSource;

// Flag bits.
constexpr uint16_t VAL_NULL = 0x0001;
constexpr uint16_t VAL_TEXT = 0x0002;
constexpr uint16_t VAL_INT = 0x0004;
constexpr uint16_t VAL_REAL = 0x0008;
constexpr uint16_t VAL_BLOB = 0x0010;
constexpr uint16_t VAL_ROWIDSET = 0x0020;     // u.rowIdSet (registers only)
constexpr uint16_t VAL_FRAME = 0x0040;        // u.frame (registers only)
constexpr uint16_t VAL_INVALID = 0x0080;      // register array was released
constexpr uint16_t VAL_NULL_MARKED = 0x0100;  // NULL that never equals NULL
constexpr uint16_t VAL_TERMINATED = 0x0200;   // z[n] is a zero terminator
constexpr uint16_t VAL_CALLBACK_FREE = 0x0400;
constexpr uint16_t VAL_STATIC = 0x0800;
constexpr uint16_t VAL_BORROWED = 0x1000;
constexpr uint16_t VAL_ACCUMULATOR = 0x2000;  // u.def; ownBuffer is the state
constexpr uint16_t VAL_ZEROTAIL = 0x4000;     // blob z[0..n) + u.zeroCount zeros

// Masks.
constexpr uint16_t VAL_TYPE_MASK = 0x01FF;
constexpr uint16_t VAL_NEEDS_RELEASE = 0x2460;  // accumulator, callback, frame, rowid set
constexpr uint16_t VAL_OWNERSHIP_MASK = 0x1C00;
// Resources that a shallow copy must never share (each would be released twice).
constexpr uint16_t VAL_UNSHAREABLE = VAL_ACCUMULATOR | VAL_FRAME | VAL_ROWIDSET;
// Bits kept when the type is set: everything but the type bits and ZEROTAIL.
constexpr uint16_t VAL_KEEP_ON_RETYPE = 0xBE00;

// Datatype codes reported to functions and the binding.
constexpr int DATATYPE_INTEGER = 1;
constexpr int DATATYPE_FLOAT = 2;
constexpr int DATATYPE_TEXT = 3;
constexpr int DATATYPE_BLOB = 4;
constexpr int DATATYPE_NULL = 5;

// Affinities.
constexpr char AFFINITY_BLOB = 'A';
constexpr char AFFINITY_TEXT = 'B';
constexpr char AFFINITY_NUMERIC = 'C';
constexpr char AFFINITY_INTEGER = 'D';
constexpr char AFFINITY_REAL = 'E';

// The length limit of a Value made outside any connection.
constexpr int kDefaultLengthLimit = 1000000000;

// Releases the bytes of a VAL_CALLBACK_FREE value.
using ValueDestructor = void (*)(void*);

// Ownership arguments of setText. Any other pointer is a destructor callback.
//   VALUE_STATIC: the bytes outlive the Value.
//   VALUE_TRANSIENT: the bytes are copied before setText returns.
//   VALUE_DYNAMIC: the bytes came from the engine allocator (memAlloc or
//     dbAlloc) and the Value adopts them as its owned buffer.
// Marks the transient form; never called.
void valueTransientMarker(void*);
inline constexpr ValueDestructor VALUE_STATIC = nullptr;
inline constexpr ValueDestructor VALUE_TRANSIENT = &valueTransientMarker;
inline constexpr ValueDestructor VALUE_DYNAMIC = &memFree;

struct Value {
  union {
    int64_t i;
    double r;
    int32_t zeroCount;  // trailing zeros of a VAL_ZEROTAIL blob
    FunctionDef* def;   // VAL_ACCUMULATOR
    RowIdSet* rowIdSet; // VAL_ROWIDSET
    Frame* frame;       // VAL_FRAME
  } u = {0};
  uint16_t flags = VAL_NULL;
  uint8_t enc = 1;        // 1 UTF-8, 2 UTF-16LE, 3 UTF-16BE; 1 for blobs
  int32_t n = 0;          // bytes of z, without terminator or zero tail
  char* z = nullptr;
  char* ownBuffer = nullptr;
  int32_t ownBufferSize = 0;  // usable size of ownBuffer; 0 when none
  uint32_t scratch = 0;       // the record writer keeps a serial type here
  Connection* connection = nullptr;
  ValueDestructor destructor = nullptr;

  // Makes a fresh Value that owns nothing: the given flags (normally
  // VAL_NULL, or VAL_INVALID for a released register), the connection
  // whose allocator and limits apply (may be null).
  void init(Connection* c, uint16_t initialFlags = VAL_NULL);

  // ---- Setters. Each first releases the resources of 0x2460 (keeping
  // ownBuffer for reuse).
  void setNull();
  void setInt64(int64_t value);
  // A NaN becomes SQL NULL.
  void setReal(double value);
  // Text (enc 1, 2, 3, or 4 = UTF-16 in machine order) or, with enc 0, a
  // blob. n < 0 means zero-terminated: UTF-8 is measured up to its
  // terminator (within 30 bits, limit + 1 when longer than the limit),
  // UTF-16 and blobs up to the first zero pair (stopping past the limit),
  // and the value is marked VAL_TERMINATED. ownership is VALUE_TRANSIENT
  // (copied; over the limit: 18 and the Value is left unchanged),
  // VALUE_STATIC, VALUE_DYNAMIC or a destructor; a non-transient text over
  // the limit is still stored and 18 is returned (it is released normally).
  // A UTF-16 byte-order mark (FE FF or FF FE) is removed and sets the
  // encoding. bytes == null makes the Value NULL. The bytes must not point
  // into this Value's own storage. A length that cannot be represented
  // (above 2^31 - 1) gives 18 with the Value NULL, and non-transient bytes
  // are released through their ownership at once.
  int setText(const void* bytes, int64_t n, uint8_t enc, ValueDestructor ownership);
  // A blob of k zero bytes that are not materialised (n = 0, u.zeroCount).
  void setZeroBlob(int32_t k);

  // ---- Copies.
  // Shallow copy: u, flags, enc, n and z (not the buffer fields); unless src
  // is VAL_STATIC its ownership bits become kind (VAL_BORROWED or
  // VAL_STATIC). A source holding an accumulator, frame or rowid set is
  // refused: the target becomes NULL and KORVEX_INTERNAL is returned.
  int borrowCopy(const Value& src, uint16_t kind);
  // Deep copy: the target ends up owning its text or blob bytes (a static
  // source stays static). Refuses unshareable sources like borrowCopy.
  int copyFrom(const Value& src);
  // Takes over every field of src (including its owned buffer); src is left
  // NULL and owning nothing.
  void moveFrom(Value& src);

  // ---- Release.
  // Releases 0x2460 resources (an accumulator is finalised first, a callback
  // string given to its destructor, a rowid set cleared, a frame queued for
  // deletion) and leaves VAL_NULL, keeping ownBuffer.
  void release();
  // As release, then frees ownBuffer (ownBufferSize 0, z null).
  void releaseFull();

  // ---- Buffers.
  // Makes ownBuffer hold at least max(size, 32) bytes; z becomes ownBuffer
  // and the ownership bits are cleared. With keepContent the first n bytes
  // of z are preserved (z may point anywhere, even into ownBuffer). A
  // callback string is handed to its destructor. On failure: the Value is
  // released to NULL with no buffer and 7 is returned.
  int reserve(int64_t size, bool keepContent);
  // Makes z the Value's own writable buffer (zeros expanded, two zero bytes
  // after the content, VAL_TERMINATED); always clears VAL_BORROWED.
  int ensureOwned();
  // Text or blob without VAL_TERMINATED gets two zero bytes after z[n-1].
  int addTerminator();
  // Materialises the zero tail of a VAL_ZEROTAIL blob.
  int expandZeros();

  // ---- Reading (conversions that do not change the type).
  // Integer: itself; real: clamped to the 64-bit range, else truncated
  // toward zero; text or blob: whatever the integer parser produced, even
  // for text that is not a clean integer; NULL: 0.
  int64_t intValue() const;
  // Real: itself; integer converted; text or blob: the real parser's value
  // (0.0 where nothing parses); NULL: 0.0.
  double realValue() const;
  // The text in encoding enc (1, 2, 3, 4 = machine UTF-16; plus 8 =
  // ENC_UTF16_ALIGNED for an even address), zero-terminated. A blob is read
  // as text, a number is given its text form (keeping the number). Null for
  // NULL and on memory failure.
  const char* textValue(uint8_t enc);
  // The datatype code (DATATYPE_*): null 5, integer 1, real 2, text 3,
  // otherwise blob 4.
  int datatypeOf() const;

  // ---- Conversions.
  // The Value holds an integer or real: adds its text ("%lld" or
  // "%!.15g") in encoding enc; with force the number is dropped.
  int numberToText(uint8_t enc, bool force);
  // Makes the Value purely numeric: a clean integer text becomes VAL_INT,
  // any other text or blob the real it reads as, narrowed when exact (text
  // that is no number becomes the integer 0).
  void forceNumeric();
  // A real that is exactly an integer strictly inside the 64-bit range
  // becomes that integer (other bits, such as VAL_TEXT, stay).
  void narrowRealToInteger();
  // Text that reads as a number also gets the number (the text stays): an
  // integer when the whole text is one, else the real, narrowed when
  // tryForInt is set.
  void tryNumericFromText(bool tryForInt);
  // Applies an affinity for storing: 'C', 'D', 'E' make numeric text a
  // number; 'B' gives numbers their text form only; 'A' (and anything
  // below) does nothing. Blobs never change.
  int coerceToAffinity(char affinity, uint8_t enc);
  // CAST to an affinity: 'A' blob, 'C' numeric, 'D' integer, 'E' real, any
  // other code text. NULL stays NULL. Blob and text are reinterpreted in
  // place (a blob's bytes become text in encoding enc, unconverted).
  int castTo(char affinity, uint8_t enc);
  // Changes the encoding of text to enc (1, 2 or 3): byte swap between the
  // UTF-16 orders, transcoding otherwise (malformed input reads as
  // U+FFFD). On failure (7) the Value is unchanged.
  int reencode(uint8_t enc);
  // The numeric class for arithmetic: VAL_INT or VAL_REAL when the Value is
  // a number; text or blob that reads as a number gets it stored in u and
  // its class returned (VAL_INT when the whole text is an integer); 0 for
  // NULL and non-numbers. flags are never changed.
  uint16_t arithmeticClass();

  // ---- Aggregates and payloads.
  // Calls def's finaliser with this register as the accumulator and a
  // fresh NULL result on the same connection, frees the accumulator state
  // and replaces the register by the result. Returns the context's error
  // code (0 when the finaliser reported none, or def has no finaliser).
  int finalizeAggregate(FunctionDef* def);
  // Reads amount bytes at offset of the current payload of source (the key
  // of an index entry when isIndexKey, else a table row's data). Bytes
  // stored on the current page are borrowed (VAL_BLOB + VAL_BORROWED);
  // otherwise they are read into the owned buffer with two zero bytes after
  // them (VAL_BLOB + VAL_TERMINATED). A read error leaves NULL and is
  // returned.
  int loadPayload(PayloadSource* source, uint32_t offset, uint32_t amount, bool isIndexKey);

  // ---- Small inline helpers.
  // The length limit that applies to this Value.
  int lengthLimit() const;
  // Sets the type: clears the type bits and VAL_ZEROTAIL, then sets t.
  void setType(uint16_t t) { flags = uint16_t((flags & VAL_KEEP_ON_RETYPE) | t); }
  bool isNull() const { return flags & VAL_NULL; }
  // The logical byte length of text or a blob (the zero tail included).
  int64_t byteLength() const {
    return int64_t(n) + ((flags & VAL_ZEROTAIL) ? u.zeroCount : 0);
  }
};

// The out-of-line part of Value::release for values holding any 0x2460
// resource; leaves VAL_NULL.
void releaseValueResources(Value* v);

// The hot setters and moves are inline; their rare paths are not.
inline void Value::release() {
  if (flags & VAL_NEEDS_RELEASE) {
    releaseValueResources(this);
  } else {
    flags = VAL_NULL;
  }
}

inline void Value::setNull() { release(); }

inline void Value::setInt64(int64_t value) {
  if (flags & VAL_NEEDS_RELEASE) releaseValueResources(this);
  u.i = value;
  flags = VAL_INT;
}

inline void Value::moveFrom(Value& src) {
  if (this == &src) return;
  if ((flags & VAL_NEEDS_RELEASE) || ownBuffer) releaseFull();
  *this = src;
  src.flags = VAL_NULL;
  src.z = nullptr;
  src.ownBuffer = nullptr;
  src.ownBufferSize = 0;
}

// A double as a 64-bit integer: clamped at the ends of the range, truncated
// toward zero inside it (NaN gives 0).
inline int64_t clampRealToInt64(double r) {
  if (r <= -9223372036854775808.0) return INT64_MIN;
  if (r >= 9223372036854775808.0) return INT64_MAX;
  if (r != r) return 0;
  return static_cast<int64_t>(r);
}

// Compares two values: NULL < numbers < text < blob. Numbers compare by
// value (an integer with a real as doubles); text with a collation through
// its callback (converted copies when the collation's encoding differs; a
// failed conversion compares as empty text and sets *rc to KORVEX_NOMEM
// when rc is given), otherwise text and blobs by bytes, then by length.
// Zero tails compare as the zero bytes they stand for.
int compareValues(const Value* a, const Value* b, const CollationDef* collation,
                  int* rc = nullptr);

// Releases an array of registers together: every 0x2460 resource is
// released and every owned buffer freed (except those of at most keepBytes,
// which stay for reuse), and each register is left VAL_INVALID. With
// measuringOnly (the connection only measures memory) only the owned
// buffers are freed.
void releaseValueArray(Value* values, int count, bool measuringOnly = false, int32_t keepBytes = 0);

// Register buffers up to this size survive the end of a program's run.
constexpr int32_t kKeptRegisterBuffer = 4096;

// Hooks into the machine layer, called by release(). A RowIdSet is emptied
// (its entry pool freed); a Frame is put on its statement's list of frames
// to delete. The machine layer's modules define these; the defaults here
// (weak) only exist in binaries without those modules, where no Value can
// hold either resource.
void clearRowIdSet(RowIdSet* set);
void deferFrameDelete(Frame* frame);

static_assert(sizeof(Value) == 56, "Value layout");
static_assert(std::is_trivially_copyable_v<Value> && std::is_standard_layout_v<Value>,
              "registers are plain memory");

}  // namespace korvex
