// load_extension with the fixture libraries built beside this binary.
#include <string>

#include "storage/os.h"
#include "tests/support/test_platform.h"
#include "tests/unit/functions/function_harness.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

using namespace korvex;
using namespace korvex::ftest;

namespace {

std::string fixtureDir() { return korvex::testing::programDirectory() + "/extensions"; }

// A fixture library's file name on this platform.
std::string lib(const std::string& base) { return base + "." + kSharedLibrarySuffix; }

// Whether the library at `path` is loaded in this process now.
bool isLoaded(const std::string& path) {
#ifdef _WIN32
  return GetModuleHandleW(std::filesystem::path(path).wstring().c_str()) != nullptr;
#else
  void* held = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (held) dlclose(held);
  return held != nullptr;
#endif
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
  EXPECT_EQ(load(dir + "/" + lib("libMy_Ext")), "error 1 not authorized");
  EXPECT_EQ(c->extensions, nullptr);
  allow();
  EXPECT_EQ(call("load_extension", {N()}), "null");
}

TEST_F(ExtensionLoading, EntryPointFromTheFileName) {
  allow();
  EXPECT_EQ(load(dir + "/" + lib("libMy_Ext")), "null");
  EXPECT_NE(c->extensions, nullptr);
  EXPECT_EQ(call("myext_answer", {}), "int 42");
  EXPECT_EQ(call("myext_twice", {T("ab")}), "text 'abab'");
  // The suffix is added when the name as given does not open.
  EXPECT_EQ(load(dir + "/libMy_Ext", "other_entry"), "null");
  EXPECT_EQ(call("other_answer", {}), "int 7");
}

#ifdef _WIN32
// A Windows path names its folders with backslashes: the base name, and so
// the entry point, comes after the last one.
TEST_F(ExtensionLoading, EntryPointFromAWindowsPath) {
  allow();
  std::string path = std::filesystem::path(dir + "/" + lib("libMy_Ext")).make_preferred().string();
  ASSERT_NE(path.find('\\'), std::string::npos);
  EXPECT_EQ(load(path), "null");
  EXPECT_EQ(call("myext_answer", {}), "int 42");
}
#endif

TEST_F(ExtensionLoading, FailuresKeepTheirMessages) {
  allow();
  std::string missing = dir + "/no_such_library";
  std::string got = load(missing);
  // The engine's text stays and the system's follows it.
  std::string prefix = "error 1 unable to open shared library [" + missing + "]: ";
  EXPECT_TRUE(startsWith(got, prefix)) << got;
  EXPECT_GT(got.size(), prefix.size()) << got;

  std::string noEntry = dir + "/" + lib("noentry_ext");
  got = load(noEntry);
  prefix = "error 1 no entry point [korvex3_noentryext_init] in shared library [" + noEntry + "]";
  EXPECT_TRUE(startsWith(got, prefix)) << got;
  got = load(dir + "/" + lib("libMy_Ext"), "missing_entry");
  EXPECT_TRUE(startsWith(got, "error 1 no entry point [missing_entry] in shared library [")) << got;

  EXPECT_EQ(load(dir + "/" + lib("failing_ext")), "error 1 error during initialization: boom");
  EXPECT_EQ(c->extensions, nullptr);
  // Failed loads closed their libraries again.
  EXPECT_FALSE(isLoaded(dir + "/" + lib("failing_ext")));
  EXPECT_FALSE(isLoaded(noEntry));
}

TEST_F(ExtensionLoading, LibrariesCloseWithTheConnection) {
  allow();
  std::string path = dir + "/" + lib("libMy_Ext");
  ASSERT_EQ(load(path), "null");
  ASSERT_TRUE(isLoaded(path));
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
  EXPECT_FALSE(isLoaded(path));
  // A fresh connection for TearDown.
  ASSERT_EQ(openConnection(path_.c_str(), OpenReadWrite | OpenCreate, nullptr, &c), KORVEX_OK);
}

}  // namespace
