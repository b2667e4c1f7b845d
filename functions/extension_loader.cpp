#include "functions/extension_loader.h"

#include <cstring>

#include "base/allocator.h"
#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/db_alloc.h"
#include "storage/vfs.h"

namespace korvex {
namespace {

// Library name suffixes tried after the name as given.
const char* const kLibrarySuffixes[] = {"so"};

// message followed by ": " and the system's text about the last library
// failure; the message is consumed. Null when memory ran out.
char* withLibraryError(Vfs* vfs, char* message) {
  if (!message) return nullptr;
  size_t n = std::strlen(message);
  constexpr int kSystemText = 300;
  char* out = static_cast<char*>(memRealloc(message, int64_t(n) + 2 + kSystemText + 1));
  if (!out) {
    memFree(message);
    return nullptr;
  }
  out[n] = ':';
  out[n + 1] = ' ';
  out[n + 2] = 0;
  vfs->xDlError(vfs, kSystemText, out + n + 2);
  out[n + 2 + kSystemText] = 0;
  if (out[n + 2] == 0) out[n] = 0;  // no system text: no separator either
  return out;
}

// "korvex3_" + lower-cased letters of the base name (after the last "/",
// on Windows also after the last backslash; without a leading "lib"; up to
// the first ".") + "_init".
char* derivedEntryName(const char* file) {
  const char* base = file;
  for (const char* p = file; *p; ++p) {
#ifdef _WIN32
    if (*p == '\\') base = p + 1;
#endif
    if (*p == '/') base = p + 1;
  }
  if (compareNoCaseN(base, "lib", 3) == 0) base += 3;
  size_t n = std::strlen(base);
  char* out = static_cast<char*>(memAlloc(int64_t(n) + 16));
  if (!out) return nullptr;
  std::memcpy(out, "korvex3_", 8);
  size_t k = 8;
  for (const char* p = base; *p && *p != '.'; ++p) {
    if (isAlpha(uint8_t(*p))) out[k++] = char(foldCase(uint8_t(*p)));
  }
  std::memcpy(out + k, "_init", 6);
  return out;
}

}  // namespace

int loadExtension(Connection* c, const char* file, const char* entry, char** errorMessage) {
  *errorMessage = nullptr;
  if (!(c->optionFlags & OPT_LOAD_EXTENSION)) {
    *errorMessage = formatNew("not authorized");
    return *errorMessage ? KORVEX_ERROR : KORVEX_NOMEM;
  }
  Vfs* vfs = c->vfs;
  void* handle = vfs->xDlOpen(vfs, file);
  for (const char* suffix : kLibrarySuffixes) {
    if (handle) break;
    char* name = formatNew("%s.%s", file, suffix);
    if (!name) return KORVEX_NOMEM;
    handle = vfs->xDlOpen(vfs, name);
    memFree(name);
  }
  if (!handle) {
    *errorMessage =
        withLibraryError(vfs, formatNew("unable to open shared library [%s]", file));
    return *errorMessage ? KORVEX_ERROR : KORVEX_NOMEM;
  }

  const char* entryName = entry ? entry : "korvex3_extension_init";
  DlSymbol symbol = vfs->xDlSym(vfs, handle, entryName);
  char* derived = nullptr;
  if (!symbol && !entry) {
    derived = derivedEntryName(file);
    if (!derived) {
      vfs->xDlClose(vfs, handle);
      return KORVEX_NOMEM;
    }
    entryName = derived;
    symbol = vfs->xDlSym(vfs, handle, entryName);
  }
  if (!symbol) {
    *errorMessage = withLibraryError(
        vfs, formatNew("no entry point [%s] in shared library [%s]", entryName, file));
    memFree(derived);
    vfs->xDlClose(vfs, handle);
    return *errorMessage ? KORVEX_ERROR : KORVEX_NOMEM;
  }
  memFree(derived);

  // The list entry is made before the entry point runs: once it has run
  // (and perhaps registered functions that live in the library) the
  // library must not be closed for want of memory.
  auto* node = static_cast<ExtensionLibrary*>(dbAlloc(c, sizeof(ExtensionLibrary)));
  if (!node) {
    vfs->xDlClose(vfs, handle);
    return KORVEX_NOMEM;
  }
  auto init = reinterpret_cast<ExtensionEntry>(symbol);
  char* message = nullptr;
  if (init(c, &message, extensionRoutines()) != 0) {
    *errorMessage = formatNew("error during initialization: %s", message ? message : "");
    memFree(message);
    dbFree(c, node);
    vfs->xDlClose(vfs, handle);
    return *errorMessage ? KORVEX_ERROR : KORVEX_NOMEM;
  }
  memFree(message);
  node->handle = handle;
  node->next = c->extensions;
  c->extensions = node;
  return KORVEX_OK;
}

}  // namespace korvex
