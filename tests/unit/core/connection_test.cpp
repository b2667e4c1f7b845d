// Opening and closing connections, errors, limits, registration and the
// busy handler.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/allocator.h"
#include "base/result_codes.h"
#include "core/auto_extension.h"
#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/library.h"
#include "core/statement.h"
#include "storage/btree.h"
#include "storage/vfs.h"
#include "tests/support/fault_alloc.h"
#include "tests/support/test_platform.h"

using namespace korvex;

namespace {

// One scratch folder per test process, removed when the process ends.
struct ScratchFolder {
  std::string path = korvex::testing::makeTempDirectory("korvex-connection-");
  ~ScratchFolder() { korvex::testing::removeTree(path); }
} gScratch;

const std::string& scratchDir() { return gScratch.path; }

// Removes a file left by an earlier run, so a creating open starts from nothing and a read-only
// open finds no file.
std::string scratchPath(const char* name) {
  std::string dir = scratchDir();
  std::string path = dir + "/" + name;
  std::remove(path.c_str());
  return path;
}

// The expectations are not fatal: after a failed open the test carries on with whatever handle it
// got. The caller closes the connection.
Connection* openOrDie(const std::string& path, int flags = OpenReadWrite | OpenCreate) {
  Connection* c = nullptr;
  EXPECT_EQ(openConnection(path.c_str(), flags, nullptr, &c), KORVEX_OK);
  EXPECT_NE(c, nullptr);
  return c;
}

// Registration looks at which callbacks are null, so these need only be valid pointers; no test
// here calls them.
void dummyScalar(FunctionContext*, int, Value**) {}
void dummyFinal(FunctionContext*) {}

}  // namespace

TEST(Connection, AccessFlagsMustBeOneOfThreeForms) {
  // Of the values 0 to 7, the ones missing from this list are 1, 2 and 6, the three accepted
  // forms.
  for (int flags : {0, 3, 4, 5, 7}) {
    // Starting from a non-null junk pointer proves that the refused open itself stores null, and
    // does not just leave the variable alone.
    Connection* c = reinterpret_cast<Connection*>(1);
    EXPECT_EQ(openConnection(scratchPath("flags.db").c_str(), flags, nullptr, &c), KORVEX_MISUSE)
        << flags;
    EXPECT_EQ(c, nullptr);
  }
}

TEST(Connection, ReadOnlyOpenOfMissingFileIsSickButClosable) {
  Connection* c = nullptr;
  std::string path = scratchPath("missing.db");
  EXPECT_EQ(openConnection(path.c_str(), OpenReadOnly, nullptr, &c), KORVEX_CANTOPEN);
  // Unlike a misuse, a failure to open the file still yields a handle. It carries the code and
  // message, and the caller has to close it.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(errorCode(c), KORVEX_CANTOPEN);
  EXPECT_STREQ(errorMessage(c), "unable to open database file");
  EXPECT_EQ(access(path.c_str(), F_OK), -1) << "a read-only open must not create the file";
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
}

TEST(Connection, OpenCreatesAndUriErrorsAreReported) {
  std::string path = scratchPath("created.db");
  Connection* c = openOrDie(path);
  EXPECT_EQ(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(errorCode(c), KORVEX_OK);
  EXPECT_STREQ(errorMessage(c), "not an error");
  EXPECT_EQ(closeConnection(c), KORVEX_OK);

  // The file exists by now, so the bad mode is the one thing that can fail. The message is read
  // from the handle of the failed open, which is then closed like any other.
  std::string uri = "file:" + path + "?mode=bogus";
  ASSERT_EQ(openConnection(uri.c_str(), OpenReadWrite | OpenUri, nullptr, &c), KORVEX_ERROR);
  EXPECT_STREQ(errorMessage(c), "no such access mode: bogus");
  closeConnection(c);
}

TEST(Connection, NullAndInvalidHandles) {
  // A null handle reads as out of memory because that is what a failed allocation during open
  // leaves behind: KORVEX_NOMEM and no connection to hold the error.
  EXPECT_EQ(errorCode(nullptr), KORVEX_NOMEM);
  EXPECT_STREQ(errorMessage(nullptr), "out of memory");
  EXPECT_EQ(closeConnection(nullptr), KORVEX_OK);
}

TEST(Connection, LimitsClampAndQuery) {
  Connection* c = openOrDie(scratchPath("limits.db"));
  // setLimit returns the value in force before the call, and a negative new value only queries. So
  // setting 100 returns 2000, setting 5000 returns 100, and the final query shows that 5000 was
  // stored as 2000.
  EXPECT_EQ(setLimit(c, LIMIT_COLUMN, -1), 2000);
  EXPECT_EQ(setLimit(c, LIMIT_COLUMN, 100), 2000);
  EXPECT_EQ(setLimit(c, LIMIT_COLUMN, 5000), 100);
  EXPECT_EQ(setLimit(c, LIMIT_COLUMN, -1), 2000) << "clamped to the hard maximum";
  EXPECT_EQ(setLimit(c, LIMIT_WORKER_THREADS, -1), 0);
  // The returned 0 is the old value; the next query shows that 99 was cut to 8.
  EXPECT_EQ(setLimit(c, LIMIT_WORKER_THREADS, 99), 0);
  EXPECT_EQ(setLimit(c, LIMIT_WORKER_THREADS, -1), 8);
  // An unknown limit number gives -1, both just past the end of the range and below zero.
  EXPECT_EQ(setLimit(c, 12, 1), -1);
  EXPECT_EQ(setLimit(c, -1, 1), -1);
  closeConnection(c);
}

TEST(Connection, FunctionRegistrationRules) {
  Connection* c = openOrDie(scratchPath("functions.db"));
  // The name limit is 255 bytes: 256 are refused, and after pop_back the same call succeeds.
  std::string longName(256, 'f');
  // An argument count of 128 is too large, and -2 is too small because -1, meaning any number of
  // arguments, is the lowest that can be registered.
  EXPECT_EQ(createFunction(c, "f", 128, ENC_UTF8, nullptr, dummyScalar, nullptr, nullptr, nullptr),
            KORVEX_MISUSE);
  EXPECT_EQ(createFunction(c, "f", -2, ENC_UTF8, nullptr, dummyScalar, nullptr, nullptr, nullptr),
            KORVEX_MISUSE);
  EXPECT_EQ(createFunction(c, longName.c_str(), 1, ENC_UTF8, nullptr, dummyScalar, nullptr,
                           nullptr, nullptr),
            KORVEX_MISUSE);
  longName.pop_back();
  EXPECT_EQ(createFunction(c, longName.c_str(), 1, ENC_UTF8, nullptr, dummyScalar, nullptr,
                           nullptr, nullptr),
            KORVEX_OK);
  // A definition is either one scalar callback or a step together with a finaliser; both a mixture
  // and half a pair are misuse.
  EXPECT_EQ(createFunction(c, "g", 1, ENC_UTF8, nullptr, dummyScalar, dummyScalar, dummyFinal,
                           nullptr),
            KORVEX_MISUSE)
      << "a scalar together with aggregate callbacks";
  EXPECT_EQ(createFunction(c, "g", 1, ENC_UTF8, nullptr, nullptr, dummyScalar, nullptr, nullptr),
            KORVEX_MISUSE)
      << "a step without a finaliser";

  // A two-argument and a variable-argument definition of one name: each
  // call picks the best fit, case-insensitively.
  int two = 2, any = -1;
  ASSERT_EQ(createFunction(c, "pick", 2, ENC_UTF8, &two, dummyScalar, nullptr, nullptr, nullptr),
            KORVEX_OK);
  ASSERT_EQ(createFunction(c, "PICK", -1, ENC_UTF8, &any, dummyScalar, nullptr, nullptr, nullptr),
            KORVEX_OK);
  // With two arguments the exact definition wins over the variable one; with three only the
  // variable one fits.
  FunctionDef* f2 = findFunction(c, "Pick", 4, 2, ENC_UTF8, false);
  FunctionDef* f3 = findFunction(c, "pick", 4, 3, ENC_UTF8, false);
  ASSERT_TRUE(f2 && f3);
  EXPECT_EQ(f2->userData, &two);
  EXPECT_EQ(f3->userData, &any);
  // The name is passed with its length, so the three letters must not match as a prefix of the
  // longer name.
  EXPECT_EQ(findFunction(c, "pic", 3, 2, ENC_UTF8, false), nullptr) << "names end where they end";
  // A count of -2 cannot be registered but works in a lookup, where it finds the name although
  // neither definition has that count.
  EXPECT_NE(findFunction(c, "pick", 4, -2, ENC_UTF8, false), nullptr);
  closeConnection(c);
}

TEST(Connection, ReleaseCallbackRunsOnceWhenTheLastDefinitionGoes) {
  // Static, so that the captureless lambda below can reach it, and set to zero again because a
  // repeated run keeps the old value.
  static int released;
  released = 0;
  Connection* c = openOrDie(scratchPath("release.db"));
  // ENC_ANY makes three definitions that share one release callback. Replacing one leaves two, so
  // the count stays 0 until the close drops those and the callback runs once, not once per
  // definition.
  ASSERT_EQ(createFunction(c, "f", 1, ENC_ANY, nullptr, dummyScalar, nullptr, nullptr,
                           [](void*) { ++released; }),
            KORVEX_OK);
  EXPECT_EQ(released, 0);
  // Replacing the UTF-8 definition drops one of the three references.
  ASSERT_EQ(createFunction(c, "f", 1, ENC_UTF8, nullptr, dummyScalar, nullptr, nullptr, nullptr),
            KORVEX_OK);
  EXPECT_EQ(released, 0);
  closeConnection(c);
  EXPECT_EQ(released, 1);
}

TEST(Connection, CollationRegistration) {
  Connection* c = openOrDie(scratchPath("collations.db"));
  for (const char* name : {"BINARY", "nocase", "RTRIM"}) {
    CollationDef* def = findCollation(c, ENC_UTF8, name, false);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_NE(def->compare, nullptr) << name;
  }
  EXPECT_NE(findCollation(c, ENC_UTF16LE, "binary", false)->compare, nullptr);
  // The lookup still returns an entry, but with a null compare: the name is known and has no
  // function for this encoding. Callers have to check compare as well as the entry.
  EXPECT_EQ(findCollation(c, ENC_UTF16LE, "nocase", false)->compare, nullptr);

  auto reverse = [](void*, int na, const void* a, int nb, const void* b) {
    return -compareBinary(nullptr, na, a, nb, b);
  };
  EXPECT_EQ(createCollation(c, "rev", ENC_UTF16, nullptr, reverse, nullptr), KORVEX_OK);
  // The unary plus turns the captureless lambda into a plain function pointer, so that it can be
  // compared with the stored one.
  EXPECT_EQ(findCollation(c, ENC_UTF16LE, "REV", false)->compare, +reverse);
  EXPECT_EQ(createCollation(c, "rev", 6, nullptr, reverse, nullptr), KORVEX_MISUSE);
  closeConnection(c);

  // Each length comes before its bytes. RTRIM ignores the trailing space, NOCASE finds the first
  // two letters equal and puts the shorter string first, and BINARY decides on the first byte
  // before length matters.
  EXPECT_EQ(compareRtrim(nullptr, 3, "ab ", 2, "ab"), 0);
  EXPECT_LT(compareNoCaseCollation(nullptr, 2, "AB", 3, "abc"), 0);
  EXPECT_GT(compareBinary(nullptr, 1, "b", 2, "aa"), 0);
}

namespace {

std::vector<int> gSleeps;
Vfs gRecordingVfs;
// Reports the full delay as slept without waiting, so the test can check long timeouts at once.
int recordSleep(Vfs*, int micros) {
  gSleeps.push_back(micros);
  return micros;
}

}  // namespace

TEST(Connection, BusyTimeoutDelays) {
  Connection* c = openOrDie(scratchPath("busy.db"));
  // A copy of the default VFS with one function replaced leaves all other file operations working.
  // It is a global because the connection keeps a pointer to it.
  gRecordingVfs = *findVfs(nullptr);
  gRecordingVfs.xSleep = recordSleep;
  Vfs* saved = c->vfs;
  c->vfs = &gRecordingVfs;
  ASSERT_EQ(setBusyTimeout(c, 100), KORVEX_OK);
  gSleeps.clear();
  int n = 0;
  while (c->busy.callback(c->busy.arg, n)) ++n;
  // The first seven delays add up to 78 ms. Another 25 would pass the limit of 100, so the eighth
  // is cut to the remaining 22, and the ninth call returns 0 and ends the loop with n at 8.
  EXPECT_EQ(gSleeps, (std::vector<int>{1000, 2000, 5000, 10000, 15000, 20000, 25000, 22000}));
  EXPECT_EQ(n, 8);

  gSleeps.clear();
  // The timeout is written directly and the handler called with chosen counts, which reaches late
  // retries without running the earlier ones.
  c->busyTimeout = 2000;
  EXPECT_EQ(defaultBusyHandler(c, 12), 1);
  EXPECT_EQ(defaultBusyHandler(c, 28), 1) << "prior 1928 + 100 > 2000 gives the remaining 72";
  // One more delay of 100 brings the earlier total to 2028, already over 2000, so the handler
  // gives up without sleeping.
  EXPECT_EQ(defaultBusyHandler(c, 29), 0);
  EXPECT_EQ(gSleeps, (std::vector<int>{100000, 72000}));

  // A timeout of zero removes the handler altogether.
  ASSERT_EQ(setBusyTimeout(c, 0), KORVEX_OK);
  EXPECT_EQ(c->busy.callback, nullptr);
  c->vfs = saved;
  closeConnection(c);
}

TEST(Connection, InterruptFromAnotherThread) {
  Connection* c = openOrDie(scratchPath("interrupt.db"));
  std::thread t([c] { interruptConnection(c); });
  // Joining first guarantees that the request has been made when the flag is read. No statement
  // starts in between, so nothing clears it.
  t.join();
  EXPECT_EQ(c->interruptRequested.load(), 1);
  closeConnection(c);
}

namespace {

int gExtensionCalls;
int okExtension(Connection*, char**, const void*) {
  ++gExtensionCalls;
  return KORVEX_OK;
}
// Fails with a message of its own, which the open appends to its fixed prefix.
int failingExtension(Connection*, char** message, const void*) {
  *message = memStrDup("boom");
  return KORVEX_ERROR;
}

}  // namespace

// The list of extensions belongs to the process, not to a connection, so this test must empty it
// before it ends or later opens would run what it registered.
TEST(Connection, AutomaticExtensions) {
  gExtensionCalls = 0;
  ASSERT_EQ(registerAutoExtension(okExtension), KORVEX_OK);
  ASSERT_EQ(registerAutoExtension(okExtension), KORVEX_OK);
  Connection* c = openOrDie(scratchPath("ext.db"));
  EXPECT_EQ(gExtensionCalls, 1) << "listed once";
  closeConnection(c);

  ASSERT_EQ(registerAutoExtension(failingExtension), KORVEX_OK);
  ASSERT_EQ(openConnection(scratchPath("ext2.db").c_str(), OpenReadWrite | OpenCreate, nullptr, &c),
            KORVEX_ERROR);
  EXPECT_STREQ(errorMessage(c), "automatic extension loading failed: boom");
  closeConnection(c);

  // Returns 1 when the entry was found and removed, and 0 when it was no longer listed. The
  // failing extension stays until the reset, after which opening works again.
  EXPECT_EQ(cancelAutoExtension(okExtension), 1);
  EXPECT_EQ(cancelAutoExtension(okExtension), 0);
  resetAutoExtensions();
  ASSERT_EQ(openConnection(scratchPath("ext3.db").c_str(), OpenReadWrite | OpenCreate, nullptr, &c),
            KORVEX_OK);
  closeConnection(c);
}

TEST(Connection, EveryAllocationFailureOfOpenIsReportedAsNoMem) {
  // One-time library allocations must happen before the baseline is taken, or they would be
  // counted as leaks and as steps of the open.
  ASSERT_EQ(initializeLibrary(), KORVEX_OK);
  std::string path = scratchPath("nomem.db");
  int64_t before = memoryUsed();
  bool succeeded = false;
  // Fails allocation 1, then 2 and so on, until an open finishes without reaching the chosen one;
  // by then each of its allocations has failed once. The bound of 200 only stops a run that never
  // gets there.
  for (int n = 1; n < 200 && !succeeded; ++n) {
    korvex::testing::armAllocationFault(n, true);
    Connection* c = nullptr;
    int rc = openConnection(path.c_str(), OpenReadWrite | OpenCreate, nullptr, &c);
    bool hit = korvex::testing::allocationFaultsHit() > 0;
    korvex::testing::disarmAllocationFault();
    if (!hit) {
      ASSERT_EQ(rc, KORVEX_OK);
      succeeded = true;
    } else {
      EXPECT_EQ(rc, KORVEX_NOMEM) << "failing allocation " << n;
      EXPECT_EQ(c, nullptr);
    }
    // Does nothing after a failed pass, where the handle is null. Checking memory in each pass
    // ties a leak to the allocation that caused it.
    closeConnection(c);
    EXPECT_EQ(memoryUsed(), before) << "leak after failing allocation " << n;
  }
  EXPECT_TRUE(succeeded);
}

TEST(Connection, CloseWithALiveStatementIsRefusedAndChangesNothing) {
  Connection* c = openOrDie(scratchPath("busyclose.db"));
  Statement* s = nullptr;
  ASSERT_EQ(prepareStatement(c, "SELECT 1", -1, true, &s, nullptr), KORVEX_OK);
  // Stopping on a row leaves the statement in the middle of its run when the close is tried.
  ASSERT_EQ(stepStatement(s), KORVEX_ROW);
  EXPECT_EQ(closeConnection(c), KORVEX_BUSY);
  EXPECT_STREQ(errorMessage(c),
               "unable to close due to unfinalized statements or unfinished backups");
  // The connection and the running statement still work.
  EXPECT_EQ(columnInt64(s, 0), 1);
  EXPECT_EQ(stepStatement(s), KORVEX_DONE);
  Statement* other = nullptr;
  ASSERT_EQ(prepareStatement(c, "SELECT 2", -1, true, &other, nullptr), KORVEX_OK);
  ASSERT_EQ(stepStatement(other), KORVEX_ROW);
  EXPECT_EQ(columnInt64(other, 0), 2);
  EXPECT_EQ(finalizeStatement(other), KORVEX_OK);
  EXPECT_EQ(finalizeStatement(s), KORVEX_OK);
  EXPECT_EQ(closeConnection(c), KORVEX_OK);
}

TEST(Connection, AZombieIsDestroyedByItsLastFinalize) {
  ASSERT_EQ(initializeLibrary(), KORVEX_OK);
  int64_t before = memoryUsed();
  Connection* c = openOrDie(scratchPath("zombie.db"));
  Statement* a = nullptr;
  Statement* b = nullptr;
  ASSERT_EQ(prepareStatement(c, "SELECT 1", -1, true, &a, nullptr), KORVEX_OK);
  ASSERT_EQ(prepareStatement(c, "SELECT 2", -1, true, &b, nullptr), KORVEX_OK);
  ASSERT_EQ(stepStatement(a), KORVEX_ROW);
  // Unlike closeConnection, this succeeds with two statements alive and puts off the destruction.
  // From here on the test uses only the statements, because the second finalize frees the
  // connection.
  EXPECT_EQ(closeWhenUnused(c), KORVEX_OK);
  EXPECT_EQ(columnInt64(a, 0), 1) << "statements keep working on a zombie";
  EXPECT_EQ(finalizeStatement(a), KORVEX_OK);
  EXPECT_GT(memoryUsed(), before) << "one statement is left, so the connection lives";
  EXPECT_EQ(finalizeStatement(b), KORVEX_OK);
  EXPECT_EQ(memoryUsed(), before) << "the last finalize destroyed the connection";
}

TEST(Connection, RollbackAllUndoesWritesExpiresStatementsAndCallsTheHook) {
  Connection* c = openOrDie(scratchPath("rollback.db"));
  static int hookCalls;
  hookCalls = 0;
  c->rollbackHook = [](void*) { ++hookCalls; };
  BtreeFile* b = c->databases[0].btree;
  ASSERT_NE(b, nullptr);

  // With no write transaction open there is nothing to undo, so the hook stays silent.
  rollbackAll(c, KORVEX_OK);
  EXPECT_EQ(hookCalls, 0) << "nothing was written and the connection is in autocommit";

  ASSERT_EQ(btreeBeginTransaction(b, 1), KORVEX_OK);
  uint32_t root = 0;
  ASSERT_EQ(btreeCreateTree(b, BTREE_INTKEY, &root), KORVEX_OK);
  Statement* s = nullptr;
  ASSERT_EQ(prepareStatement(c, "SELECT 1", -1, true, &s, nullptr), KORVEX_OK);
  // The tree was made directly in the storage layer, so the marks that SQL would leave on the
  // connection are set by hand. The rollback has to clear both, and the first one is what expires
  // the statement.
  c->internalChanges = true;
  c->deferredViolations = 3;
  rollbackAll(c, KORVEX_OK);
  EXPECT_EQ(hookCalls, 1);
  EXPECT_FALSE(btreeIsInTransaction(b));
  EXPECT_TRUE(s->expired) << "uncommitted schema changes expire every statement";
  EXPECT_FALSE(c->internalChanges);
  EXPECT_EQ(c->deferredViolations, 0);

  ASSERT_EQ(btreeBeginTransaction(b, 0), KORVEX_OK);
  // The new root was a page added at the end of the file, so a last page below it shows that the
  // file's page count was rolled back too.
  EXPECT_LT(btreeLastPage(b), root) << "the created tree is gone";
  btreeRollback(b, KORVEX_OK, false);
  // An expired statement still counts as unfinalized and would make the close fail.
  finalizeStatement(s);
  closeConnection(c);
}
