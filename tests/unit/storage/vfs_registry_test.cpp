#include <gtest/gtest.h>

#include <vector>

#include "base/result_codes.h"
#include "storage/posix_vfs.h"
#include "storage/vfs.h"

using namespace korvex;

namespace {

std::vector<Vfs*> registryList() {
  std::vector<Vfs*> list;
  for (Vfs* p = findVfs(nullptr); p; p = p->next) list.push_back(p);
  return list;
}

}  // namespace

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

TEST(VfsRegistry, RegisterPlacesAfterHeadUnlessDefaultAndNeverTwice) {
  Vfs* posix = findVfs(nullptr);
  Vfs a = *posix, b = *posix;
  a.name = "alpha";
  b.name = "beta";
  a.next = b.next = nullptr;

  ASSERT_EQ(registerVfs(&a, false), KORVEX_OK);
  ASSERT_EQ(registerVfs(&b, false), KORVEX_OK);
  // Non-default registrations go directly after the head.
  EXPECT_EQ(registryList(), (std::vector<Vfs*>{posix, &b, &a}));
  EXPECT_EQ(findVfs("alpha"), &a);

  // Re-registering as default moves it to the head, once.
  ASSERT_EQ(registerVfs(&a, true), KORVEX_OK);
  EXPECT_EQ(registryList(), (std::vector<Vfs*>{&a, posix, &b}));
  EXPECT_EQ(findVfs(nullptr), &a);

  // Unregistering the default makes the next one the default.
  ASSERT_EQ(unregisterVfs(&a), KORVEX_OK);
  EXPECT_EQ(findVfs(nullptr), posix);
  ASSERT_EQ(unregisterVfs(&b), KORVEX_OK);
  EXPECT_EQ(registryList(), (std::vector<Vfs*>{posix}));
  EXPECT_EQ(findVfs("beta"), nullptr);

  EXPECT_EQ(registerVfs(nullptr, true), KORVEX_MISUSE);
  // Unregistering something not registered changes nothing.
  EXPECT_EQ(unregisterVfs(&a), KORVEX_OK);
  EXPECT_EQ(registryList(), (std::vector<Vfs*>{posix}));
}
