/*
 * Checks how parseFileName turns a database name and open flags into a path, adjusted flags and an
 * error text. Most tests go through one helper that makes the call and copies the results out
 * before freeing the buffers. The parameter lookup test calls parseFileName itself, because
 * uriParameter reads from the returned buffer, which must still be allocated then.
 */
#include "core/uri.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/library.h"

using namespace korvex;

namespace {

struct Parsed {
  int rc;
  int flags;
  std::string path;
  std::string error;
  std::string raw;  // the whole buffer up to its double zero end
};

// `flags` is a local copy that parseFileName may rewrite through its address, so the result
// carries the adjusted value and the caller's stays as it was.
Parsed parse(const char* name, int flags, const char* vfs = nullptr) {
  EXPECT_EQ(initializeLibrary(), KORVEX_OK);
  Parsed p{};
  Vfs* found = nullptr;
  char* out = nullptr;
  char* error = nullptr;
  p.rc = parseFileName(vfs, name, &flags, &found, &out, &error);
  p.flags = flags;
  if (out) {
    p.path = out;
    // Stops at the first empty text, so a parameter with an empty value would cut `raw` short
    // there.
    const char* q = out;
    while (*q) q += std::strlen(q) + 1;  // path, then key/value texts, until an empty one
    p.raw.assign(out, size_t(q - out));
  }
  if (error) p.error = error;
  memFree(out);
  memFree(error);
  return p;
}

}  // namespace

// An encoded zero ends the path: a%00b.db yields just "a", while %2E becomes an ordinary dot.
TEST(Uri, DecodingAndAuthority) {
  struct Case {
    const char* name;
    int rc;
    const char* path;
    const char* error;
  } cases[] = {
      {"file://localhost/x.db", KORVEX_OK, "/x.db", ""},
      {"file:///x.db", KORVEX_OK, "/x.db", ""},
      {"file://host/x.db", KORVEX_ERROR, "", "invalid uri authority: host"},
      {"file:x%2Edb", KORVEX_OK, "x.db", ""},
      {"file:a%00b.db", KORVEX_OK, "a", ""},
      {"file:x.db#fragment", KORVEX_OK, "x.db", ""},
      {"file:x.db?vfs=none", KORVEX_ERROR, "", "no such vfs: none"},
      {"file:x.db?mode=bogus", KORVEX_ERROR, "", "no such access mode: bogus"},
      {"file:x.db?cache=weird", KORVEX_ERROR, "", "no such cache mode: weird"},
      {"plain.db", KORVEX_OK, "plain.db", ""},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.name, OpenReadWrite | OpenCreate | OpenUri);
    EXPECT_EQ(p.rc, c.rc) << c.name;
    EXPECT_EQ(p.path, c.path) << c.name;
    EXPECT_EQ(p.error, c.error) << c.name;
  }
}

TEST(Uri, ModeRules) {
  Parsed denied = parse("file:x.db?mode=rwc", OpenReadOnly | OpenUri);
  EXPECT_EQ(denied.rc, KORVEX_PERM);
  EXPECT_EQ(denied.error, "access mode not allowed: rwc");

  Parsed ro = parse("file:x.db?=v&mode=ro", OpenReadWrite | OpenCreate | OpenUri);
  EXPECT_EQ(ro.rc, KORVEX_OK);
  EXPECT_EQ(ro.flags & 7, OpenReadOnly);
  // The explicit length keeps the embedded zeros: 5 bytes for x.db, 5 for mode and 3 for ro, each
  // with its terminator.
  EXPECT_EQ(ro.raw, std::string("x.db\0mode\0ro\0", 13)) << "the empty-key parameter is dropped";

  Parsed shared = parse("file:x.db?cache=shared", OpenReadWrite | OpenPrivateCache | OpenUri);
  EXPECT_EQ(shared.flags & (OpenSharedCache | OpenPrivateCache), OpenSharedCache);

  // Unlike rwc above, memory is accepted although the caller asked for read-only.
  Parsed memory = parse("file:x.db?mode=memory", OpenReadOnly | OpenUri);
  EXPECT_EQ(memory.rc, KORVEX_OK);
  EXPECT_EQ(memory.flags & 0x87, OpenMemory);
}

TEST(Uri, OtherParametersPassDown) {
  Vfs* vfs = nullptr;
  char* out = nullptr;
  char* error = nullptr;
  int flags = OpenReadWrite | OpenUri;
  ASSERT_EQ(initializeLibrary(), KORVEX_OK);
  ASSERT_EQ(parseFileName(nullptr, "file:x.db?psow=0&nolock&immutable=1", &flags, &vfs, &out, &error),
            KORVEX_OK);
  EXPECT_STREQ(uriParameter(out, "psow"), "0");
  // A key without a value reads as an empty string, which differs from the null of an absent key.
  EXPECT_STREQ(uriParameter(out, "nolock"), "");
  EXPECT_STREQ(uriParameter(out, "immutable"), "1");
  EXPECT_EQ(uriParameter(out, "mode"), nullptr);
  memFree(out);
}

TEST(Uri, NamesWithoutTheSchemeAreLiteral) {
  // One extra letter before the colon is enough to keep the query text in the path and clear
  // OpenUri.
  Parsed p = parse("files:x.db?mode=ro", OpenReadWrite | OpenUri);
  EXPECT_EQ(p.rc, KORVEX_OK);
  EXPECT_EQ(p.path, "files:x.db?mode=ro");
  EXPECT_EQ(p.flags & OpenUri, 0);
  Parsed noFlag = parse("file:x.db?mode=ro", OpenReadWrite);
  EXPECT_EQ(noFlag.path, "file:x.db?mode=ro") << "without OpenUri the name is a plain path";
}
