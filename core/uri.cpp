/*
 * Turns a file name, plain or a "file:" URI, into the zero-separated buffer that lower layers
 * read, and settles the VFS and the open flags. parseFileName checks the authority, has
 * decodeUriBody split and decode the rest, then walks the resulting key/value pairs and applies
 * those it knows. The walk stops at the first empty key, which is why the decoder drops parameters
 * without a key. The buffer passes to the caller on success; the error paths free it.
 */
#include "core/uri.h"

#include <cstring>

#include "base/allocator.h"
#include "base/config.h"
#include "base/ctype.h"
#include "base/format.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "storage/vfs.h"

namespace korvex {
namespace {

// Decodes the part of a URI after the authority into out, in the
// path/key/value layout. Returns the number of bytes written (excluding the
// two final zero bytes, which are written too).
int64_t decodeUriBody(const char* in, char* out) {
  enum State { Path, Key, Val };
  State state = Path;
  int64_t o = 0;
  int64_t keyStart = 0;
  const auto* z = reinterpret_cast<const uint8_t*>(in);
  int64_t i = 0;
  while (z[i] && z[i] != '#') {
    uint8_t c = z[i++];
    // A decoded non-zero octet goes straight to the store at the end of the loop and is not taken
    // for a separator: "%26" in a value gives a literal '&'. A '%' without two hex digits after it
    // is kept as it stands.
    if (c == '%' && isXDigit(z[i]) && isXDigit(z[i + 1])) {
      int octet = (hexDigitValue(z[i]) << 4) | hexDigitValue(z[i + 1]);
      i += 2;
      if (octet == 0) {
        // A decoded zero byte ends this path, key or value: skip the rest.
        while (z[i] && z[i] != '#' &&
               !(state == Path && z[i] == '?') &&
               !(state == Key && (z[i] == '=' || z[i] == '&')) &&
               !(state == Val && z[i] == '&')) {
          ++i;
        }
        continue;
      }
      c = uint8_t(octet);
    } else if (state == Key && (c == '&' || c == '=')) {
      if (o == keyStart) {
        // An empty key drops the whole parameter.
        while (z[i] && z[i] != '#' && z[i - 1] != '&') ++i;
        continue;
      }
      if (c == '&') {
        out[o++] = 0;  // end of key, empty value
        out[o++] = 0;
        keyStart = o;
        continue;
      }
      out[o++] = 0;
      state = Val;
      continue;
    } else if (state == Path && c == '?') {
      out[o++] = 0;
      state = Key;
      keyStart = o;
      continue;
    } else if (state == Val && c == '&') {
      out[o++] = 0;
      state = Key;
      keyStart = o;
      continue;
    }
    out[o++] = char(c);
  }
  if (state == Key && o > keyStart) out[o++] = 0;  // a trailing key gets an empty value
  else if (state == Key) o = keyStart;             // nothing after the last separator
  // For "a?k" the bytes so far are a, 0, k, 0; the first zero here ends the empty value and the
  // second is the empty key that closes the list.
  out[o] = 0;
  out[o + 1] = 0;
  out[o + 2] = 0;
  return o;
}

}  // namespace

int parseFileName(const char* vfsName, const char* fileName, int* flagsInOut, Vfs** vfsOut,
                  char** nameOut, char** errorText) {
  // Changes go to this copy, so a failed call leaves the caller's flags as they were.
  int flags = *flagsInOut;
  *nameOut = nullptr;
  *errorText = nullptr;
  int64_t length = int64_t(std::strlen(fileName));
  bool isUri = ((flags & OpenUri) || globalConfig().uriNames) && length >= 5 &&
               std::memcmp(fileName, "file:", 5) == 0;
  char* out = nullptr;
  if (isUri) {
    int64_t ampersands = 0;
    for (int64_t i = 0; i < length; ++i) ampersands += fileName[i] == '&';
    // An '&' after a key without '=' turns into two zero bytes, hence one extra byte for each '&'.
    out = static_cast<char*>(memAlloc(length + 3 + ampersands));
    if (!out) return KORVEX_NOMEM;
    const char* rest = fileName + 5;
    if (rest[0] == '/' && rest[1] == '/') {
      const char* authority = rest + 2;
      int64_t n = 0;
      while (authority[n] && authority[n] != '/') ++n;
      if (n != 0 && !(n == 9 && std::memcmp(authority, "localhost", 9) == 0)) {
        *errorText = formatNew("invalid uri authority: %.*s", int(n), authority);
        memFree(out);
        return KORVEX_ERROR;
      }
      rest = authority + n;
    }
    decodeUriBody(rest, out);

    // Parameters understood at this level.
    const char* p = out + std::strlen(out) + 1;
    while (*p) {
      const char* key = p;
      const char* value = key + std::strlen(key) + 1;
      p = value + std::strlen(value) + 1;
      if (std::strcmp(key, "vfs") == 0) {
        // Replaces the caller's choice. The name points into out, so out must outlive the lookup
        // and its error message.
        vfsName = value;
        continue;
      }
      struct Mode {
        const char* name;
        int bits;
      };
      static const Mode kCacheModes[] = {{"shared", OpenSharedCache}, {"private", OpenPrivateCache}};
      static const Mode kAccessModes[] = {
          {"ro", OpenReadOnly}, {"rw", OpenReadWrite},
          {"rwc", OpenReadWrite | OpenCreate}, {"memory", OpenMemory}};
      const Mode* modes = nullptr;
      int modeCount = 0;
      int mask = 0;
      int limit = 0;
      const char* what = nullptr;
      if (std::strcmp(key, "cache") == 0) {
        modes = kCacheModes;
        modeCount = 2;
        mask = OpenSharedCache | OpenPrivateCache;
        limit = mask;
        what = "cache";
      } else if (std::strcmp(key, "mode") == 0) {
        modes = kAccessModes;
        modeCount = 4;
        mask = OpenReadOnly | OpenReadWrite | OpenCreate | OpenMemory;
        // The access bits already in flags cap "mode", and a second "mode" is measured against
        // what the first one left. For "cache" the limit is the whole mask, so neither choice is
        // refused.
        limit = mask & flags;
        what = "access";
      }
      if (!modes) continue;
      int chosen = -1;
      for (int m = 0; m < modeCount; ++m) {
        if (std::strcmp(value, modes[m].name) == 0) chosen = modes[m].bits;
      }
      if (chosen < 0) {
        *errorText = formatNew("no such %s mode: %s", what, value);
        memFree(out);
        return KORVEX_ERROR;
      }
      // OpenMemory is left out of the comparison, so "memory" passes whatever access the caller
      // asked for.
      if ((chosen & ~OpenMemory) > limit) {
        *errorText = formatNew("%s mode not allowed: %s", what, value);
        memFree(out);
        return KORVEX_PERM;
      }
      flags = (flags & ~mask) | chosen;
    }
  } else {
    out = static_cast<char*>(memAlloc(length + 2));
    if (!out) return KORVEX_NOMEM;
    std::memcpy(out, fileName, size_t(length));
    out[length] = 0;
    // This second zero is the empty key, so a reader of the parameters finds none.
    out[length + 1] = 0;
    flags &= ~OpenUri;
  }

  Vfs* vfs = findVfs(vfsName);
  if (!vfs) {
    *errorText = formatNew("no such vfs: %s", vfsName);
    memFree(out);
    return KORVEX_ERROR;
  }
  *flagsInOut = flags;
  *vfsOut = vfs;
  *nameOut = out;
  return KORVEX_OK;
}

}  // namespace korvex
