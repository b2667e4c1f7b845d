/*
 * Checks the global log by pointing its callback at a recorder that appends to gLog. LogCapture
 * empties that list and installs the callback for the length of one test, so a test has to create
 * it before logging.
 */
#include "base/global_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "tests/support/fault_alloc.h"

using namespace korvex;

namespace {

struct Entry {
  int code;
  std::string text;
};
std::vector<Entry> gLog;

void record(void*, int code, const char* text) { gLog.push_back({code, text}); }

class LogCapture {
 public:
  LogCapture() {
    gLog.clear();
    globalConfig().logCallback = record;
  }
  // The configuration is process-wide, so without this later tests would keep recording.
  ~LogCapture() { globalConfig().logCallback = nullptr; }
};

}  // namespace

TEST(GlobalLog, MessagesAreCutToTheFixedBuffer) {
  LogCapture capture;
  std::string longText(500, 'x');
  logMessage(KORVEX_WARNING, "%s", longText.c_str());
  ASSERT_EQ(gLog.size(), 1u);
  EXPECT_EQ(gLog[0].code, KORVEX_WARNING);
  EXPECT_EQ(gLog[0].text, std::string(209, 'x'));
}

TEST(GlobalLog, LoggingNeedsNoMemory) {
  LogCapture capture;
  korvex::testing::armAllocationFault(1, true);
  logMessage(KORVEX_NOTICE, "still %d", 42);
  korvex::testing::disarmAllocationFault();
  ASSERT_EQ(gLog.size(), 1u);
  EXPECT_EQ(gLog[0].text, "still 42");
}

TEST(GlobalLog, MisuseIsLoggedWithTheSourceIdentifier) {
  LogCapture capture;
  Connection* c = nullptr;
  // An open with no flags set is rejected as misuse, which produces the entry examined below.
  EXPECT_EQ(openConnection("x.db", 0, nullptr, &c), KORVEX_MISUSE);
  ASSERT_FALSE(gLog.empty());
  const std::string& text = gLog.back().text;
  EXPECT_EQ(gLog.back().code, KORVEX_MISUSE);
  // Searching backwards from position 0 can match only there, so this is a prefix test.
  EXPECT_EQ(text.rfind("misuse at line ", 0), 0u) << text;
  std::string id(sourceId(), 10);
  EXPECT_NE(text.find("[" + id + "]"), std::string::npos) << text;
}
