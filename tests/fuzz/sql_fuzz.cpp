// Fuzz target: random SQL text is prepared statement by statement and each
// statement stepped (at most a bounded number of rows). Whatever the text,
// the engine must answer with a result code, never crash or leak.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"

namespace {

korvex::Connection* connection() {
  static korvex::Connection* c = [] {
    korvex::Connection* opened = nullptr;
    std::string path = "/tmp/korvex-sql-fuzz-" + std::to_string(::getpid()) + ".db";
    korvex::openConnection(path.c_str(), korvex::OpenReadWrite | korvex::OpenCreate, nullptr,
                           &opened);
    // Small limits keep single inputs fast.
    korvex::setLimit(opened, korvex::LIMIT_SQL_LENGTH, 100000);
    korvex::setLimit(opened, korvex::LIMIT_LENGTH, 1000000);
    return opened;
  }();
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvex::Connection* c = connection();
  if (!c || size > 20000) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  const char* sql = text.c_str();
  for (int statements = 0; *sql && statements < 50; statements++) {
    korvex::Statement* s = nullptr;
    const char* tail = nullptr;
    const int rc = korvex::prepareStatement(c, sql, -1, true, &s, &tail);
    if (rc != korvex::KORVEX_OK) break;
    if (s) {
      for (int rows = 0; rows < 1000 && korvex::stepStatement(s) == korvex::KORVEX_ROW; rows++) {
        for (int i = 0; i < korvex::columnCount(s); i++) korvex::columnText(s, i);
      }
      korvex::finalizeStatement(s);
    }
    if (!tail || tail <= sql) break;
    sql = tail;
  }
  return 0;
}
