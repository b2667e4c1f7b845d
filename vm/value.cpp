// Value setters, copies, release and buffer management.
#include "vm/value.h"

#include <cmath>
#include <cstring>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/function_registry.h"
#include "storage/payload_source.h"
#include "vm/function_context.h"

namespace korvex {

// Defaults for binaries that link the value layer without the machine's
// rowid-set and frame modules; there no register can hold either resource.
// The machine's definitions replace these at link time.
__attribute__((weak)) void clearRowIdSet(RowIdSet*) {}
__attribute__((weak)) void deferFrameDelete(Frame*) {}

void valueTransientMarker(void*) {}

namespace {

// reserve rounds small requests up to this, so a value that first needs 5 bytes and later 20
// allocates once.
constexpr int64_t kMinBuffer = 32;
// ownBufferSize and n are 32-bit; no buffer may be larger.
constexpr int64_t kMaxBuffer = 0x7fffffff;

// Leaves z alone: a caller whose z may point into the buffer must reset it.
inline void freeOwnBuffer(Value* v) {
  if (v->ownBuffer) dbFree(v->connection, v->ownBuffer);
  v->ownBuffer = nullptr;
  v->ownBufferSize = 0;
}

// Releases bytes handed over with a non-transient ownership that cannot be
// kept.
void dropHandedBytes(Connection* c, const void* bytes, ValueDestructor ownership) {
  if (ownership == VALUE_STATIC) return;
  if (ownership == VALUE_DYNAMIC) {
    dbFree(c, const_cast<void*>(bytes));
  } else {
    ownership(const_cast<void*>(bytes));
  }
}

}  // namespace

// Frees what the value holds outside its own buffer and leaves NULL; ownBuffer stays for the next
// value to reuse. The aggregate goes first because finalizing replaces the whole Value with the
// result, whose own flags the tests below then examine.
void releaseValueResources(Value* v) {
  if (v->flags & VAL_ACCUMULATOR) {
    v->finalizeAggregate(v->u.def);
  }
  if (v->flags & VAL_CALLBACK_FREE) {
    v->destructor(v->z);
  } else if (v->flags & VAL_ROWIDSET) {
    clearRowIdSet(v->u.rowIdSet);
  } else if (v->flags & VAL_FRAME) {
    deferFrameDelete(v->u.frame);
  }
  v->flags = VAL_NULL;
}

int Value::lengthLimit() const {
  return connection ? connection->limits[LIMIT_LENGTH] : kDefaultLengthLimit;
}

// Overwrites every field without freeing anything, so it must not be used on a Value that still
// holds a buffer or other resources.
void Value::init(Connection* c, uint16_t initialFlags) {
  u.i = 0;
  flags = initialFlags;
  enc = ENC_UTF8;
  n = 0;
  z = nullptr;
  ownBuffer = nullptr;
  ownBufferSize = 0;
  scratch = 0;
  connection = c;
  destructor = nullptr;
}

void Value::releaseFull() {
  // This precedes freeing the buffer because an aggregate's accumulator lives there and its
  // finalizer still has to run.
  release();
  freeOwnBuffer(this);
  z = nullptr;
}

void Value::setReal(double value) {
  release();
  // NaN is not stored; the value stays the NULL that release left.
  if (std::isnan(value)) return;
  u.r = value;
  flags = VAL_REAL;
}

// Stores text, or a blob when encoding is 0; a negative length means the bytes run up to a
// terminator. Ownership decides whether they are copied, adopted as ownBuffer, or pointed to in
// place with an optional callback.
int Value::setText(const void* bytes, int64_t length, uint8_t encoding,
                   ValueDestructor ownership) {
  if (!bytes) {
    setNull();
    return KORVEX_OK;
  }
  // Text needs a definite byte order, so unspecified UTF-16 counts as little-endian unless a byte
  // order mark below says otherwise.
  if (encoding == ENC_UTF16) encoding = ENC_UTF16LE;
  const int limit = lengthLimit();
  const auto* src = static_cast<const uint8_t*>(bytes);
  uint16_t newFlags = encoding == 0 ? VAL_BLOB : VAL_TEXT;
  int terminatorBytes = 0;
  if (length < 0) {
    if (encoding == ENC_UTF8) {
      // Measuring stops one byte past the limit; that is all the caller
      // needs to learn the text is too long.
      length = int64_t(strnlen(reinterpret_cast<const char*>(src), size_t(limit) + 1));
      if (length > limit) length = int64_t(limit) + 1;
    } else {
      // UTF-16 text ends at a pair of zero bytes, so the scan moves two at a time: 41 00 42 00 00
      // 00 measures 4.
      int64_t k = 0;
      while (k <= limit && (src[k] | src[k + 1])) k += 2;
      length = k;
    }
    newFlags |= VAL_TERMINATED;
    terminatorBytes = encoding == ENC_UTF8 ? 1 : 2;
  }

  if (ownership == VALUE_TRANSIENT) {
    // Returning before anything is released leaves the previous value intact. The 2 keeps room for
    // the widest terminator.
    if (length > limit || length > kMaxBuffer - 2) return KORVEX_TOOBIG;
    if (flags & VAL_NEEDS_RELEASE) releaseValueResources(this);
    // A measured terminator is copied too, which makes VAL_TERMINATED true of the copy: "abc" with
    // length -1 copies 4 bytes and sets n to 3.
    const int64_t copyBytes = length + terminatorBytes;
    if (reserve(copyBytes, false) != KORVEX_OK) return KORVEX_NOMEM;
    std::memmove(z, src, size_t(copyBytes));
  } else {
    if (length > kMaxBuffer) {
      // Bytes on this branch were handed over, so refusing them means disposing of them here.
      dropHandedBytes(connection, bytes, ownership);
      setNull();
      return KORVEX_TOOBIG;
    }
    release();
    if (ownership == VALUE_DYNAMIC) {
      // The caller may hand back the very buffer this Value already owns, which must not be freed.
      if (ownBuffer != bytes) freeOwnBuffer(this);
      ownBuffer = z = static_cast<char*>(const_cast<void*>(bytes));
      ownBufferSize = int32_t(dbAllocSize(connection, ownBuffer));
    } else {
      z = static_cast<char*>(const_cast<void*>(bytes));
      destructor = ownership;
      newFlags |= ownership == VALUE_STATIC ? VAL_STATIC : VAL_CALLBACK_FREE;
    }
  }
  n = int32_t(length);
  flags = newFlags;
  // Blobs are labelled ENC_UTF8, which also keeps them out of the byte order mark check below.
  enc = encoding == 0 ? ENC_UTF8 : encoding;

  if (enc != ENC_UTF8 && n > 1) {
    const auto b0 = uint8_t(z[0]), b1 = uint8_t(z[1]);
    uint8_t marked = 0;
    if (b0 == 0xFE && b1 == 0xFF) marked = ENC_UTF16BE;
    if (b0 == 0xFF && b1 == 0xFE) marked = ENC_UTF16LE;
    if (marked) {
      // The mark is removed by shifting the bytes in place, so they must first be in this Value's
      // own buffer. FF FE 41 00 becomes 41 00 with n going from 4 to 2, and the two bytes gained
      // hold the terminator.
      int rc = ensureOwned();
      if (rc != KORVEX_OK) return rc;
      n -= 2;
      std::memmove(z, z + 2, size_t(n));
      z[n] = 0;
      z[n + 1] = 0;
      flags |= VAL_TERMINATED;
      enc = marked;
    }
  }
  // Checked after the mark is gone, so its two bytes do not count towards the limit. The value is
  // already stored when KORVEX_TOOBIG is returned here.
  return n > limit ? KORVEX_TOOBIG : KORVEX_OK;
}

// Records only the number of zeros; expandZeros creates the bytes when they are needed.
void Value::setZeroBlob(int32_t k) {
  release();
  flags = VAL_BLOB | VAL_ZEROTAIL;
  n = 0;
  enc = ENC_UTF8;
  z = nullptr;
  u.zeroCount = k > 0 ? k : 0;
}

// Shares the source's bytes without copying, so they must stay valid for as long as this Value
// uses them. The kind flag replaces the source's ownership, except that static bytes stay static.
int Value::borrowCopy(const Value& src, uint16_t kind) {
  if (this == &src) return KORVEX_OK;
  if (flags & VAL_NEEDS_RELEASE) releaseValueResources(this);
  if (src.flags & VAL_UNSHAREABLE) {
    flags = VAL_NULL;
    return KORVEX_INTERNAL;
  }
  u = src.u;
  flags = src.flags;
  enc = src.enc;
  n = src.n;
  z = src.z;
  if (!(src.flags & VAL_STATIC)) {
    flags = uint16_t((flags & ~VAL_OWNERSHIP_MASK) | kind);
  }
  return KORVEX_OK;
}

int Value::copyFrom(const Value& src) {
  if (this == &src) return KORVEX_OK;
  if (flags & VAL_NEEDS_RELEASE) releaseValueResources(this);
  if (src.flags & VAL_UNSHAREABLE) {
    flags = VAL_NULL;
    return KORVEX_INTERNAL;
  }
  u = src.u;
  // The callback stays with the source; if both values carried it, the same bytes would be
  // released twice.
  flags = uint16_t(src.flags & ~VAL_CALLBACK_FREE);
  enc = src.enc;
  n = src.n;
  z = src.z;
  if ((flags & (VAL_TEXT | VAL_BLOB)) && !(src.flags & VAL_STATIC)) {
    // The usual case done here (what ensureOwned would do): bytes that fit
    // the buffer this Value already owns, copied with their terminator.
    if (!(flags & VAL_ZEROTAIL) && int64_t(n) + 2 <= ownBufferSize && z != ownBuffer) {
      // With n at 10, 12 bytes are needed, so even the smallest 32-byte buffer avoids an
      // allocation.
      if (n > 0) std::memmove(ownBuffer, z, size_t(n));
      ownBuffer[n] = 0;
      ownBuffer[n + 1] = 0;
      z = ownBuffer;
      flags = uint16_t((flags & ~VAL_OWNERSHIP_MASK) | VAL_TERMINATED);
      return KORVEX_OK;
    }
    // Marking the bytes as borrowed makes ensureOwned copy them into this Value's buffer, after
    // expanding any zero tail.
    flags |= VAL_BORROWED;
    return ensureOwned();
  }
  return KORVEX_OK;
}

// On success z is ownBuffer, with at least size bytes and the ownership flags cleared; keepContent
// carries the first n bytes over. On failure the buffer is gone and the value is NULL, so callers
// must not go on using z.
int Value::reserve(int64_t size, bool keepContent) {
  if (size < kMinBuffer) size = kMinBuffer;
  if (ownBufferSize < size) {
    if (size > kMaxBuffer) {
      freeOwnBuffer(this);
      noteMemoryFailure(connection);
      goto failed;
    }
    if (keepContent && ownBufferSize > 0 && z == ownBuffer) {
      char* grown = static_cast<char*>(dbReallocOrFree(connection, ownBuffer, size));
      // dbReallocOrFree has already freed the old block on failure, so the pointer is only
      // forgotten, not freed again.
      if (!grown) {
        ownBuffer = nullptr;
        ownBufferSize = 0;
        goto failed;
      }
      ownBuffer = z = grown;
      keepContent = false;  // already in place
    } else {
      // Reached when the content is unwanted or lies elsewhere, where a reallocation would copy
      // old bytes for nothing.
      char* fresh = static_cast<char*>(dbAlloc(connection, size));
      if (!fresh) {
        freeOwnBuffer(this);
        goto failed;
      }
      // z may point into the old buffer: copy before freeing it.
      if (keepContent && n > 0 && z) std::memcpy(fresh, z, size_t(n));
      keepContent = false;
      if (ownBuffer) dbFree(connection, ownBuffer);
      ownBuffer = fresh;
    }
    // The allocator's actual block size is recorded, so later requests can use any slack.
    ownBufferSize = int32_t(dbAllocSize(connection, ownBuffer));
  }
  if (keepContent && z != ownBuffer && n > 0 && z) std::memmove(ownBuffer, z, size_t(n));
  // The callback runs only after its bytes have been copied and before z, the last pointer to
  // them, is replaced.
  if (flags & VAL_CALLBACK_FREE) destructor(z);
  z = ownBuffer;
  flags &= uint16_t(~VAL_OWNERSHIP_MASK);
  return KORVEX_OK;

failed:
  // The accumulator state lived in the buffer that is gone; there is
  // nothing left to finalise.
  flags &= uint16_t(~VAL_ACCUMULATOR);
  // z has not been redirected on any path to here, so a callback still receives the bytes it was
  // given for.
  release();
  z = nullptr;
  return KORVEX_NOMEM;
}

int Value::ensureOwned() {
  if (flags & VAL_ZEROTAIL) {
    int rc = expandZeros();
    if (rc != KORVEX_OK) return rc;
  }
  // Bytes already in the own buffer are left as they are, so this does not promise a terminator;
  // addTerminator does.
  if ((flags & (VAL_TEXT | VAL_BLOB)) && (ownBufferSize == 0 || z != ownBuffer)) {
    int rc = reserve(int64_t(n) + 2, true);
    if (rc != KORVEX_OK) return rc;
    z[n] = 0;
    z[n + 1] = 0;
    flags |= VAL_TERMINATED;
  }
  flags &= uint16_t(~VAL_BORROWED);
  return KORVEX_OK;
}

int Value::addTerminator() {
  if (!(flags & (VAL_TEXT | VAL_BLOB)) || (flags & VAL_TERMINATED)) return KORVEX_OK;
  // Two zero bytes end UTF-8 and UTF-16 text alike; n does not count them.
  int rc = reserve(int64_t(n) + 2, true);
  if (rc != KORVEX_OK) return rc;
  z[n] = 0;
  z[n + 1] = 0;
  flags |= VAL_TERMINATED;
  return KORVEX_OK;
}

int Value::expandZeros() {
  if (!(flags & VAL_ZEROTAIL)) return KORVEX_OK;
  const int64_t zeros = u.zeroCount;
  int64_t total = int64_t(n) + zeros;
  if (total <= 0) total = 1;
  int rc = reserve(total, true);
  if (rc != KORVEX_OK) return rc;
  // With n at 3 and a count of 5, bytes 3 to 7 are cleared and n becomes 8. Nothing is written
  // after them, so the terminated flag is dropped below.
  if (zeros > 0) std::memset(z + n, 0, size_t(zeros));
  n += int32_t(zeros);
  flags &= uint16_t(~(VAL_ZEROTAIL | VAL_TERMINATED));
  return KORVEX_OK;
}

int Value::datatypeOf() const {
  // The order matters when several flags are set: NULL wins, then the numeric types, then text.
  // Whatever remains is a blob.
  if (flags & VAL_NULL) return DATATYPE_NULL;
  if (flags & VAL_INT) return DATATYPE_INTEGER;
  if (flags & VAL_REAL) return DATATYPE_FLOAT;
  if (flags & VAL_TEXT) return DATATYPE_TEXT;
  return DATATYPE_BLOB;
}

int Value::finalizeAggregate(FunctionDef* def) {
  if (!def || !def->finalize) return KORVEX_OK;
  // The finalizer writes to a separate Value because its accumulator still occupies this one.
  Value result;
  result.init(connection);
  FunctionContext context;
  context.output = &result;
  context.function = def;
  context.accumulator = this;
  context.program = nullptr;
  context.instruction = -1;
  context.errorCode = 0;
  context.skipFlag = 0;
  context.errorOrAux = 0;
  def->finalize(&context);
  // The assignment below overwrites the only pointer to the accumulator's buffer, so it is freed
  // here, once the finalizer is done with it.
  if (ownBuffer) dbFree(connection, ownBuffer);
  *this = result;
  return context.errorCode;
}

int Value::loadPayload(PayloadSource* source, uint32_t offset, uint32_t amount,
                       bool isIndexKey) {
  if (flags & VAL_NEEDS_RELEASE) releaseValueResources(this);
  uint32_t available = 0;
  const uint8_t* local = source->localPayload(isIndexKey, &available);
  // Bytes held locally are borrowed in place and last only as long as the source keeps them. With
  // 30 available, offset 10 and amount 20 fit, but amount 21 is read into the own buffer. The
  // 64-bit sum cannot wrap.
  if (uint64_t(offset) + amount <= available) {
    z = local ? const_cast<char*>(reinterpret_cast<const char*>(local)) + offset : nullptr;
    n = int32_t(amount);
    flags = VAL_BLOB | VAL_BORROWED;
    return KORVEX_OK;
  }
  if (int64_t(amount) > kMaxBuffer - 2) {
    flags = VAL_NULL;
    return KORVEX_TOOBIG;
  }
  int rc = reserve(int64_t(amount) + 2, false);
  if (rc != KORVEX_OK) return rc;
  rc = source->readPayload(isIndexKey, offset, amount, reinterpret_cast<uint8_t*>(z));
  if (rc != KORVEX_OK) {
    release();
    return rc;
  }
  z[amount] = 0;
  z[amount + 1] = 0;
  n = int32_t(amount);
  flags = VAL_BLOB | VAL_TERMINATED;
  return KORVEX_OK;
}

void releaseValueArray(Value* values, int count, bool measuringOnly, int32_t keepBytes) {
  for (int i = 0; i < count; i++) {
    Value* v = &values[i];
    if (!measuringOnly && (v->flags & VAL_NEEDS_RELEASE)) releaseValueResources(v);
    // Buffers up to keepBytes survive for reuse: with 32, a 32-byte buffer stays and a 64-byte one
    // goes. z is cleared either way, as it may have pointed into a freed buffer.
    if (v->ownBufferSize > keepBytes) freeOwnBuffer(v);
    v->z = nullptr;
    if (!measuringOnly) v->flags = VAL_INVALID;
  }
}

}  // namespace korvex
