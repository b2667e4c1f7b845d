/*
 * Holds process-wide settings in two ways. The numbers are separate atomics that are read without
 * a lock, while the two directories are heap texts swapped under the static master mutex. The
 * public directory functions pass the address of their slot to three shared helpers. Readers get a
 * copy and never the stored pointer, because a setter frees the old text.
 */
#include "storage/os_settings.h"

#include <atomic>
#include <cstring>

#include "base/allocator.h"
#include "base/mutex.h"
#include "base/result_codes.h"

namespace korvex {
namespace {

std::atomic<int64_t> gPendingByteOffset{kDefaultPendingByteOffset};
std::atomic<int> gRetryCount{10};
std::atomic<int> gRetryDelayMs{25};

// Both directory settings are owned texts guarded by the master mutex, so a
// PRAGMA changing one while another thread builds a temporary name is safe.
char* gTempDirectory = nullptr;
char* gDataDirectory = nullptr;

// The copy is made before the mutex is taken, so a failed allocation returns with the slot
// untouched. The old text is freed after the swap, when no reader can still reach it.
int setDirectory(char** slot, const char* directory) {
  char* copy = nullptr;
  if (directory && directory[0]) {
    copy = memStrDup(directory);
    if (!copy) return KORVEX_NOMEM;
  }
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  mutexEnter(master);
  char* old = *slot;
  *slot = copy;
  mutexLeave(master);
  memFree(old);
  return KORVEX_OK;
}

// The text is duplicated while the guard is held; otherwise a setter could free it halfway
// through.
char* copyDirectory(char** slot) {
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  return *slot ? memStrDup(*slot) : nullptr;
}

int readDirectory(char** slot, char* buffer, int size) {
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  MutexGuard guard(master);
  if (!*slot) return -1;
  int n = int(std::strlen(*slot));
  // The terminator counts: a text of 4 bytes needs a size of at least 5.
  if (n + 1 > size) return -2;
  std::memcpy(buffer, *slot, size_t(n) + 1);
  return n;
}

}  // namespace

int64_t pendingByteOffset() { return gPendingByteOffset.load(std::memory_order_relaxed); }
void setPendingByteOffset(int64_t offset) { gPendingByteOffset.store(offset); }

void getRetryPolicy(int* count, int* delayMs) {
  *count = gRetryCount.load(std::memory_order_relaxed);
  *delayMs = gRetryDelayMs.load(std::memory_order_relaxed);
}

// Each value is checked and stored on its own, so (0, 50) changes only the delay, and a concurrent
// reader may see one new value beside one old one.
void setRetryPolicy(int count, int delayMs) {
  if (count > 0) gRetryCount.store(count);
  if (delayMs > 0) gRetryDelayMs.store(delayMs);
}

int setTempDirectory(const char* directory) { return setDirectory(&gTempDirectory, directory); }
int setDataDirectory(const char* directory) { return setDirectory(&gDataDirectory, directory); }
char* copyTempDirectory() { return copyDirectory(&gTempDirectory); }
char* copyDataDirectory() { return copyDirectory(&gDataDirectory); }
int readTempDirectory(char* buffer, int size) { return readDirectory(&gTempDirectory, buffer, size); }
int readDataDirectory(char* buffer, int size) { return readDirectory(&gDataDirectory, buffer, size); }

}  // namespace korvex
