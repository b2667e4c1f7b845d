/*
 * Checks the process-wide list of Vfs objects: lookup by name, the default at its head, and where
 * registering and unregistering put an entry. registryList walks the real list from the default
 * along next, while listOf builds the expected order and appends the platform's further built-ins,
 * so one test serves platforms with different numbers of them. The tests share that one list, so
 * the registering test takes its local entries out again before it ends.
 */
#include <gtest/gtest.h>

#include <vector>

#include "base/result_codes.h"
#include "storage/os_platform.h"
#include "storage/vfs.h"
#ifdef _WIN32
#include "storage/win_vfs.h"
#else
#include "storage/posix_vfs.h"
#endif

using namespace korvex;

namespace {

std::vector<Vfs*> registryList() {
  std::vector<Vfs*> list;
  for (Vfs* p = findVfs(nullptr); p; p = p->next) list.push_back(p);
  return list;
}

// `head`, then `middle`, then the rest of the platform's built-in list.
std::vector<Vfs*> listOf(std::vector<Vfs*> head, std::vector<Vfs*> middle = {}) {
  std::vector<Vfs*> builtins;
  // Starts at 1 because the callers name the built-in default themselves, in `head`; the loop ends
  // at the first index without a Vfs.
  for (int i = 1; Vfs* v = platformVfs(i); ++i) builtins.push_back(v);
  head.insert(head.end(), middle.begin(), middle.end());
  head.insert(head.end(), builtins.begin(), builtins.end());
  return head;
}

}  // namespace

#ifdef _WIN32
TEST(VfsRegistry, Win32IsTheDefaultAndNamesMatchExactly) {
  Vfs* d = findVfs(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "win32");
  EXPECT_EQ(d, winVfs());
  EXPECT_EQ(d->version, 3);
  EXPECT_GE(d->fileSize, int(sizeof(OsFile)));
  EXPECT_EQ(d->maxPathLength, 1040);
  Vfs* longPath = findVfs("win32-longpath");
  ASSERT_EQ(longPath, winLongPathVfs());
  EXPECT_EQ(longPath->maxPathLength, 65534);
  EXPECT_EQ(d->next, longPath);
  EXPECT_EQ(findVfs("win32"), d);
  EXPECT_EQ(findVfs("WIN32"), nullptr);
  EXPECT_EQ(findVfs("win3"), nullptr);
  EXPECT_EQ(findVfs("nosuch"), nullptr);
}
#else
TEST(VfsRegistry, PosixIsTheDefaultAndNamesMatchExactly) {
  Vfs* d = findVfs(nullptr);
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "posix");
  EXPECT_EQ(d, posixVfs());
  EXPECT_EQ(d->version, 3);
  EXPECT_GE(d->fileSize, int(sizeof(OsFile)));
  EXPECT_EQ(d->maxPathLength, kPosixMaxPath);
  EXPECT_EQ(findVfs("posix"), d);
  EXPECT_EQ(findVfs("POSIX"), nullptr);
  EXPECT_EQ(findVfs("posi"), nullptr);
  EXPECT_EQ(findVfs("nosuch"), nullptr);
}
#endif

TEST(VfsRegistry, RegisterPlacesAfterHeadUnlessDefaultAndNeverTwice) {
  Vfs* builtin = findVfs(nullptr);
  Vfs a = *builtin, b = *builtin;
  a.name = "alpha";
  b.name = "beta";
  // The copies also took over the built-in's link into the list, which is cleared before they are
  // registered.
  a.next = b.next = nullptr;

  ASSERT_EQ(registerVfs(&a, false), KORVEX_OK);
  ASSERT_EQ(registerVfs(&b, false), KORVEX_OK);
  // Non-default registrations go directly after the head.
  EXPECT_EQ(registryList(), listOf({builtin}, {&b, &a}));
  EXPECT_EQ(findVfs("alpha"), &a);

  // Re-registering as default moves it to the head, once.
  ASSERT_EQ(registerVfs(&a, true), KORVEX_OK);
  // Before this the order was builtin, beta, alpha. Moving alpha to the front pushes builtin to
  // second place and leaves beta behind it.
  EXPECT_EQ(registryList(), listOf({&a, builtin}, {&b}));
  EXPECT_EQ(findVfs(nullptr), &a);

  // Unregistering the default makes the next one the default.
  ASSERT_EQ(unregisterVfs(&a), KORVEX_OK);
  EXPECT_EQ(findVfs(nullptr), builtin);
  ASSERT_EQ(unregisterVfs(&b), KORVEX_OK);
  EXPECT_EQ(registryList(), listOf({builtin}));
  EXPECT_EQ(findVfs("beta"), nullptr);

  EXPECT_EQ(registerVfs(nullptr, true), KORVEX_MISUSE);
  // Unregistering something not registered changes nothing.
  EXPECT_EQ(unregisterVfs(&a), KORVEX_OK);
  EXPECT_EQ(registryList(), listOf({builtin}));
}
