// Limits, the busy handler and the interrupt request of a connection.
#include "base/global_log.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/library.h"
#include "storage/os.h"
#include "storage/vfs.h"

namespace korvex {

const int kLimitMaximum[kLimitCount] = {
    1000000000,  // LIMIT_LENGTH
    1000000000,  // LIMIT_SQL_LENGTH
    2000,        // LIMIT_COLUMN
    1000,        // LIMIT_EXPR_DEPTH
    500,         // LIMIT_COMPOUND_SELECT
    25000,       // LIMIT_PROGRAM_OPS
    127,         // LIMIT_FUNCTION_ARG
    10,          // LIMIT_ATTACHED
    50000,       // LIMIT_LIKE_PATTERN
    999,         // LIMIT_VARIABLE_NUMBER
    1000,        // LIMIT_TRIGGER_DEPTH
    8,           // LIMIT_WORKER_THREADS
};

// Returns the previous value, or -1 for an index outside the table. A negative newValue only
// queries. Larger values are cut to the maximum: asking for 50 at LIMIT_ATTACHED stores 10.
int setLimit(Connection* c, int index, int newValue) {
  if (index < 0 || index >= kLimitCount) return -1;
  int old = c->limits[index];
  if (newValue >= 0) {
    if (newValue > kLimitMaximum[index]) newValue = kLimitMaximum[index];
    c->limits[index] = newValue;
  }
  return old;
}

void interruptConnection(Connection* c) {
  // Any thread may ask; the running statement notices at its next check.
  if (c) c->interruptRequested.store(1, std::memory_order_relaxed);
}

int setBusyHandler(Connection* c, int (*callback)(void*, int), void* arg) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  c->busy.callback = callback;
  c->busy.arg = arg;
  c->busy.count = 0;
  c->busyTimeout = 0;
  return KORVEX_OK;
}

// Sleeps a little longer on each retry until the waits add up to busyTimeout, then returns 0 to
// give up. kTotals[i] is the sum of the delays before step i, so the two tables must change
// together: 1 + 2 + 5 gives kTotals[3] = 8.
int defaultBusyHandler(void* arg, int count) {
  static const uint8_t kDelays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  static const uint8_t kTotals[] = {0, 1, 3, 8, 18, 33, 53, 78, 103, 128, 178, 228};
  constexpr int kSteps = int(sizeof(kDelays) / sizeof(kDelays[0]));
  auto* c = static_cast<Connection*>(arg);
  int timeout = c->busyTimeout;
  int delay, prior;
  if (count < kSteps) {
    delay = kDelays[count];
    prior = kTotals[count];
  } else {
    // Past the table each further wait is 100 ms, so count 12 has waited 228 + 100 = 328 ms.
    delay = kDelays[kSteps - 1];
    prior = kTotals[kSteps - 1] + delay * (count - (kSteps - 1));
  }
  // The last sleep is shortened to end on the timeout. With 100 ms, count 7 has waited 78 and
  // sleeps 22 instead of 25; count 8 finds 103 already due and stops.
  if (prior + delay > timeout) {
    delay = timeout - prior;
    if (delay <= 0) return 0;
  }
  Vfs* vfs = c->vfs ? c->vfs : findVfs(nullptr);
  if (vfs) osSleep(vfs, delay * 1000);
  return 1;
}

int sleepMilliseconds(int milliseconds) {
  if (initializeLibrary() != KORVEX_OK) return 0;
  Vfs* vfs = findVfs(nullptr);
  if (!vfs) return 0;
  // osSleep works in microseconds; the result is converted back to milliseconds.
  return osSleep(vfs, milliseconds * 1000) / 1000;
}

int setBusyTimeout(Connection* c, int milliseconds) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  if (milliseconds > 0) {
    setBusyHandler(c, defaultBusyHandler, c);
    // Must follow setBusyHandler, which resets busyTimeout to 0.
    c->busyTimeout = milliseconds;
  } else {
    setBusyHandler(c, nullptr, nullptr);
  }
  return KORVEX_OK;
}

}  // namespace korvex
