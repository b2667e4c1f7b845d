/*
 * Keeps a process-wide array of extension entry points, without duplicates, and runs them in turn
 * on a connection. The array and its count are read and changed under the static master mutex,
 * which is released around the calls themselves. Registering initializes the library first, and
 * resetting does nothing unless it is initialized.
 */
#include "core/auto_extension.h"

#include "base/allocator.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/library.h"

namespace korvex {
namespace {

ExtensionEntry* gEntries = nullptr;
int gCount = 0;

}  // namespace

int registerAutoExtension(ExtensionEntry entry) {
  int rc = initializeLibrary();
  if (rc != KORVEX_OK) return rc;
  MutexGuard guard(mutexAlloc(kMutexStaticMaster));
  for (int i = 0; i < gCount; ++i) {
    if (gEntries[i] == entry) return KORVEX_OK;
  }
  auto* grown = static_cast<ExtensionEntry*>(memRealloc(gEntries, int64_t(gCount + 1) * sizeof(ExtensionEntry)));
  if (!grown) return KORVEX_NOMEM;
  gEntries = grown;
  gEntries[gCount++] = entry;
  return KORVEX_OK;
}

int cancelAutoExtension(ExtensionEntry entry) {
  MutexGuard guard(mutexAlloc(kMutexStaticMaster));
  for (int i = 0; i < gCount; ++i) {
    if (gEntries[i] == entry) {
      // The last entry fills the gap, so removal can change the running order.
      gEntries[i] = gEntries[--gCount];
      return 1;
    }
  }
  return 0;
}

void resetAutoExtensions() {
  if (!libraryInitialized()) return;
  MutexGuard guard(mutexAlloc(kMutexStaticMaster));
  memFree(gEntries);
  gEntries = nullptr;
  gCount = 0;
}

void runAutoExtensions(Connection* c) {
  // The count is read afresh on each pass, so an entry that an extension registers during the run
  // is run too.
  for (int i = 0;; ++i) {
    ExtensionEntry entry = nullptr;
    {
      // The entry is read under the mutex but called without it, so an
      // extension may itself register or cancel automatic extensions.
      MutexGuard guard(mutexAlloc(kMutexStaticMaster));
      if (i < gCount) entry = gEntries[i];
    }
    if (!entry) return;
    char* message = nullptr;
    int rc = entry(c, &message, extensionRoutines());
    if (rc != KORVEX_OK) {
      setError(c, rc, "automatic extension loading failed: %s", message ? message : "");
      memFree(message);
      return;
    }
    memFree(message);
  }
}

}  // namespace korvex
