// load_extension with the fixture libraries built beside this binary.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "tests/unit/functions/function_harness.h"

using namespace korvex;
using namespace korvex::ftest;

namespace {

// Locates the fixtures from the running binary, not from the working directory: for a binary /b/t
// the result is /b/extensions. readlink writes no terminator, so the string is built from the
// returned length, and a failed or empty read falls back to a relative path.
std::string fixtureDir() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "extensions";
  std::string exe(path, size_t(n));
  return exe.substr(0, exe.rfind('/')) + "/extensions";
}

class ExtensionLoading : public FunctionTest {
 protected:
  void allow() { c->optionFlags |= OPT_LOAD_EXTENSION; }
  std::string load(const std::string& file) { return call("load_extension", {T(file)}); }
  std::string load(const std::string& file, const std::string& entry) {
    return call("load_extension", {T(file), T(entry)});
  }
  std::string dir = fixtureDir();
};

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

TEST_F(ExtensionLoading, NeedsTheSwitch) {
  EXPECT_EQ(load(dir + "/libMy_Ext.so"), "error 1 not authorized");
  // A refused load must leave nothing recorded on the connection.
  EXPECT_EQ(c->extensions, nullptr);
  allow();
  EXPECT_EQ(call("load_extension", {N()}), "null");
}

TEST_F(ExtensionLoading, EntryPointFromTheFileName) {
  allow();
  EXPECT_EQ(load(dir + "/libMy_Ext.so"), "null");
  EXPECT_NE(c->extensions, nullptr);
  EXPECT_EQ(call("myext_answer", {}), "int 42");
  EXPECT_EQ(call("myext_twice", {T("ab")}), "text 'abab'");
  // The suffix is added when the name as given does not open.
  EXPECT_EQ(load(dir + "/libMy_Ext", "other_entry"), "null");
  EXPECT_EQ(call("other_answer", {}), "int 7");
}

TEST_F(ExtensionLoading, FailuresKeepTheirMessages) {
  allow();
  std::string missing = dir + "/no_such_library";
  std::string got = load(missing);
  // The engine's text stays and the system's follows it.
  std::string prefix = "error 1 unable to open shared library [" + missing + "]: ";
  EXPECT_TRUE(startsWith(got, prefix)) << got;
  // Something must follow the prefix, but the system's wording varies, so only the length is
  // compared.
  EXPECT_GT(got.size(), prefix.size()) << got;

  std::string noEntry = dir + "/noentry_ext.so";
  got = load(noEntry);
  // With no entry name given, one is derived from the file name: noentry_ext.so becomes
  // korvex3_noentryext_init, without the underscore and the suffix.
  prefix = "error 1 no entry point [korvex3_noentryext_init] in shared library [" + noEntry + "]";
  EXPECT_TRUE(startsWith(got, prefix)) << got;
  got = load(dir + "/libMy_Ext.so", "missing_entry");
  EXPECT_TRUE(startsWith(got, "error 1 no entry point [missing_entry] in shared library [")) << got;

  EXPECT_EQ(load(dir + "/failing_ext.so"), "error 1 error during initialization: boom");
  EXPECT_EQ(c->extensions, nullptr);
  // Failed loads closed their libraries again.
  EXPECT_EQ(dlopen((dir + "/failing_ext.so").c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(dlopen(noEntry.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(ExtensionLoading, LibrariesCloseWithTheConnection) {
  allow();
  std::string path = dir + "/libMy_Ext.so";
  ASSERT_EQ(load(path), "null");
  // RTLD_NOLOAD returns a handle only for a library already in the process, which makes it a probe
  // for residency. A successful probe still takes a reference, so it is given back by dlclose;
  // otherwise the probe after closeConnection would find the library held by the test itself.
  void* held = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(held, nullptr);
  dlclose(held);
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
  EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  // A fresh connection for TearDown.
  ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
}

}  // namespace
