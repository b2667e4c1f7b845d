// The engine's memory allocator.
//
// Every allocation the engine makes goes through these functions, so memory
// statistics and limits are exact and a failed allocation is reported as a
// null result (which callers turn into KORVEX_NOMEM), never an abort.
//
// Sizes are rounded up to a multiple of 8. The underlying methods are the
// system heap unless other methods were configured before the library was
// initialised (tests install a fault-injecting wrapper this way).
#pragma once

#include <cstddef>
#include <cstdint>

namespace korvex {

// A pluggable low-level allocator. Sizes given to xMalloc and xRealloc are
// already rounded by xRoundup. xSize returns the usable size of a block.
struct AllocatorMethods {
  void* (*xMalloc)(int64_t size);
  void (*xFree)(void* p);
  void* (*xRealloc)(void* p, int64_t size);
  int64_t (*xSize)(void* p);
  int64_t (*xRoundup)(int64_t size);
  int (*xInit)(void* appData);
  void (*xShutdown)(void* appData);
  void* appData;
};

// The system-heap methods (an 8-byte size header in front of each block).
const AllocatorMethods* systemAllocatorMethods();

// Installs methods (copied). Only before the library is initialised, or by
// tests that know no block from the old methods is still alive; returns
// KORVEX_MISUSE once the allocator is in use.
int configureAllocator(const AllocatorMethods* methods);
// Copies the methods in force into *out.
void currentAllocatorMethods(AllocatorMethods* out);

// Initialises the allocator (idempotent). Called by library initialisation.
int allocatorInit();
void allocatorShutdown();

// Allocates n bytes; null when n is 0 or negative, or memory ran out.
// A failure is logged as "failed to allocate %u bytes of memory".
void* memAlloc(int64_t n);
// As memAlloc, with the block zero-filled.
void* memAllocZero(int64_t n);
// Resizes; memRealloc(nullptr, n) allocates, n <= 0 frees and returns null.
// On failure the old block is untouched, null is returned and
// "failed memory resize %u to %u bytes" is logged.
void* memRealloc(void* p, int64_t n);
// Frees a block; null is allowed.
void memFree(void* p);
// Usable size of a block (0 for null).
int64_t memSize(void* p);

// Duplicates a zero-terminated text (null gives null).
char* memStrDup(const char* z);
// Duplicates n bytes of z and adds a terminator.
char* memStrNDup(const char* z, int64_t n);

// Memory statistics: bytes outstanding now and the high-water mark.
int64_t memoryUsed();
int64_t memoryHighwater(bool reset);
int64_t memoryAllocationCount();

// Soft heap limit: when an allocation would push the bytes in use above the
// limit, the release hook is asked to free memory first (the page cache
// registers one). A limit of 0 means none. Returns the previous limit;
// a negative argument only queries.
int64_t softHeapLimit(int64_t limit);
// The hook receives the number of bytes wanted and returns bytes released.
void setMemoryReleaseHook(int64_t (*hook)(int64_t wanted));

}  // namespace korvex
