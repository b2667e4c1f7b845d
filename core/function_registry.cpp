/*
 * Keeps SQL functions in hashes of names, each name heading a chain of overloads, and picks the
 * overload that scores best for a call. createFunction checks a registration and runs
 * createOneEncoding for each wanted encoding, which gets the entry to fill from findFunction in
 * create mode. Ordinary lookups try the connection's hash, then the shared built-in one. Entries
 * made by one registration share a counted release record, so the user data goes when the last of
 * them is replaced or cleared.
 */
#include "core/function_registry.h"

#include <cstring>

#include "base/allocator.h"
#include "base/ctype.h"
#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "core/statement.h"

namespace korvex {
namespace {

FunctionHash gBuiltins;

int bucketOf(const char* name, int length) {
  return (length + foldCase(uint8_t(name[0]))) % kFunctionHashBuckets;
}

bool sameName(const FunctionDef* f, const char* name, int length) {
  // The name need not be zero-terminated; the final check for a terminator keeps "sum" from
  // matching a stored "summary".
  return compareNoCaseN(f->name, name, length) == 0 && f->name[length] == 0;
}

uint8_t encodingOf(const FunctionDef* f) { return uint8_t(f->flags & FUNC_ENCODING_MASK); }

// How well a definition fits a call (higher is better; 0 means unusable).
int score(const FunctionDef* f, int argCount, uint8_t encoding) {
  if (argCount == -2) return (f->scalar || f->step) ? 6 : 0;
  if (f->argCount != argCount && f->argCount != -1) return 0;
  // Argument count outweighs encoding: an exact count in a foreign encoding scores 4, while a
  // variable-count definition in the exact encoding scores 1 + 2 = 3. The highest result, 6, means
  // both match exactly.
  int s = f->argCount == argCount ? 4 : 1;
  uint8_t own = encodingOf(f);
  if (own == encoding) s += 2;
  else if (own >= ENC_UTF16LE && encoding >= ENC_UTF16LE) s += 1;
  return s;
}

// The first definition of the given name in a hash, or null.
FunctionDef* findName(const FunctionHash* hash, const char* name, int length) {
  for (FunctionDef* f = hash->buckets[bucketOf(name, length)]; f; f = f->nextInBucket) {
    if (sameName(f, name, length)) return f;
  }
  return nullptr;
}

void bestOf(FunctionDef* chain, int argCount, uint8_t encoding, FunctionDef** best,
            int* bestScore) {
  for (FunctionDef* f = chain; f; f = f->nextOverload) {
    int s = score(f, argCount, encoding);
    // Strictly greater, so on a tie the definition earlier in the chain stays, and one that scores
    // 0 is not chosen.
    if (s > *bestScore) {
      *best = f;
      *bestScore = s;
    }
  }
}

void releaseDestructor(FunctionDestructor* d) {
  if (d && --d->refCount == 0) {
    if (d->release) d->release(d->userData);
    memFree(d);
  }
}

// Links a definition into a hash: as an overload of an existing name or as
// a new name at the head of its bucket.
void linkDefinition(FunctionHash* hash, FunctionDef* def) {
  int length = int(std::strlen(def->name));
  FunctionDef* existing = findName(hash, def->name, length);
  if (existing) {
    // The new overload goes in behind the head, because only the head is linked into the bucket.
    def->nextOverload = existing->nextOverload;
    existing->nextOverload = def;
  } else {
    int b = bucketOf(def->name, length);
    def->nextInBucket = hash->buckets[b];
    hash->buckets[b] = def;
  }
}

}  // namespace

// Must come before a repeated registration of the same static array: with old links in place, a
// definition would find itself by name and become its own next overload, an endless chain.
void clearBuiltinFunctions() { std::memset(&gBuiltins, 0, sizeof gBuiltins); }

void registerBuiltinFunctions(FunctionDef* defs, int count) {
  for (int i = 0; i < count; ++i) {
    defs[i].nextOverload = nullptr;
    defs[i].nextInBucket = nullptr;
    linkDefinition(&gBuiltins, &defs[i]);
  }
}

FunctionDef* findFunction(Connection* c, const char* name, int nameLength, int argCount,
                          uint8_t encoding, bool create) {
  FunctionDef* best = nullptr;
  int bestScore = 0;
  FunctionDef* chain = findName(&c->functions, name, nameLength);
  bestOf(chain, argCount, encoding, &best, &bestScore);

  // A looser match is not enough: if only a variable-count UTF-8 entry exists, asking for two
  // arguments in UTF-8 scores 3 and a new entry is made. Built-ins are not consulted, so their
  // static storage stays untouched.
  if (create && bestScore < 6) {
    auto* def = static_cast<FunctionDef*>(dbAllocZero(c, int64_t(sizeof(FunctionDef)) + nameLength + 1));
    if (!def) return nullptr;
    char* copy = reinterpret_cast<char*>(def + 1);
    std::memcpy(copy, name, size_t(nameLength));
    copy[nameLength] = 0;
    def->name = copy;
    def->argCount = int16_t(argCount);
    def->flags = encoding;
    if (chain) {
      def->nextOverload = chain->nextOverload;
      chain->nextOverload = def;
    } else {
      int b = bucketOf(name, nameLength);
      def->nextInBucket = c->functions.buckets[b];
      c->functions.buckets[b] = def;
    }
    return def;
  }
  // Built-ins are tried when the connection has no usable match; with OPT_PREFER_BUILTIN a usable
  // built-in wins even over a higher score.
  if (!create && (!best || (c->optionFlags & OPT_PREFER_BUILTIN))) {
    FunctionDef* builtin = findName(&gBuiltins, name, nameLength);
    int builtinScore = 0;
    FunctionDef* builtinBest = nullptr;
    bestOf(builtin, argCount, encoding, &builtinBest, &builtinScore);
    if (builtinScore > 0) {
      best = builtinBest;
      bestScore = builtinScore;
    }
  }
  // An entry registered without callbacks can still win the scoring and then yields null, which
  // hides a built-in of that name.
  if (best && (create || best->scalar || best->step)) return best;
  return nullptr;
}

void clearFunctionHash(Connection* c, FunctionHash* hash) {
  for (int b = 0; b < kFunctionHashBuckets; ++b) {
    FunctionDef* name = hash->buckets[b];
    while (name) {
      // Read before the inner loop, which frees the head that holds this link.
      FunctionDef* nextName = name->nextInBucket;
      FunctionDef* f = name;
      while (f) {
        FunctionDef* next = f->nextOverload;
        releaseDestructor(f->destructor);
        dbFree(c, f);
        f = next;
      }
      name = nextName;
    }
    hash->buckets[b] = nullptr;
  }
}

namespace {

int createOneEncoding(Connection* c, const char* name, int argCount, int encoding, int flags,
                      void* userData, ScalarFunction scalar, ScalarFunction step,
                      FinalFunction finalize, FunctionDestructor* destructor) {
  int length = int(std::strlen(name));
  for (FunctionDef* f = findName(&c->functions, name, length); f; f = f->nextOverload) {
    if (f->argCount == argCount && encodingOf(f) == encoding) {
      // Statements compiled against the old definition must not run it.
      if (c->activeStatements) {
        setError(c, KORVEX_BUSY, "unable to delete/modify user-function due to active statements");
        return KORVEX_BUSY;
      }
      expireAllStatements(c);
      break;
    }
  }
  FunctionDef* def = findFunction(c, name, length, argCount, uint8_t(encoding), true);
  if (!def) return KORVEX_NOMEM;
  // A reused entry still holds its old record, which must be let go before the pointer is
  // overwritten, or its user data would never be released.
  releaseDestructor(def->destructor);
  if (destructor) ++destructor->refCount;
  def->destructor = destructor;
  def->flags = uint16_t((def->flags & FUNC_ENCODING_MASK) | (flags & FUNC_CONSTANT));
  def->scalar = scalar;
  def->step = step;
  def->finalize = finalize;
  def->userData = userData;
  def->argCount = int16_t(argCount);
  return KORVEX_OK;
}

}  // namespace

int createFunction(Connection* c, const char* name, int argCount, int encodingAndFlags,
                   void* userData, ScalarFunction scalar, ScalarFunction step,
                   FinalFunction finalize, void (*release)(void*)) {
  if (!isOpenConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  int rc;
  // Accepts a scalar alone, step and finalize together, or no callback at all; name is tested for
  // null before strlen reads it.
  bool valid = name && (scalar == nullptr || (step == nullptr && finalize == nullptr)) &&
               ((step == nullptr) == (finalize == nullptr)) && argCount >= -1 && argCount <= 127 &&
               std::strlen(name) <= 255;
  if (!valid) {
    rc = reportMisuse(__LINE__);
  } else {
    FunctionDestructor* destructor = nullptr;
    rc = KORVEX_OK;
    if (release) {
      destructor = static_cast<FunctionDestructor*>(dbAllocZero(c, sizeof(FunctionDestructor)));
      if (!destructor) {
        release(userData);
        rc = KORVEX_NOMEM;
      } else {
        destructor->release = release;
        destructor->userData = userData;
        // Held during registration so that a failure part-way frees it once.
        destructor->refCount = 1;
      }
    }
    if (rc == KORVEX_OK) {
      int encoding = encodingAndFlags & 7;
      int flags = encodingAndFlags & ~7;
      if (encoding == ENC_UTF16) encoding = ENC_UTF16LE;
      // One record serves all three entries: its count goes from 1 to 4, then back to 3 when the
      // registration's own hold is dropped below.
      if (encoding == ENC_ANY) {
        for (int e : {ENC_UTF8, ENC_UTF16LE, ENC_UTF16BE}) {
          rc = createOneEncoding(c, name, argCount, e, flags, userData, scalar, step, finalize,
                                 destructor);
          if (rc != KORVEX_OK) break;
        }
      } else if (encoding < ENC_UTF8 || encoding > ENC_UTF16BE) {
        rc = reportMisuse(__LINE__);
      } else {
        rc = createOneEncoding(c, name, argCount, encoding, flags, userData, scalar, step,
                               finalize, destructor);
      }
    }
    // If no entry took a reference, the count reaches 0 here and the release callback runs.
    releaseDestructor(destructor);
  }
  rc = finishApiCall(c, rc);
  mutexLeave(c->mutex);
  return rc;
}

}  // namespace korvex
