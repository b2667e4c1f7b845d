/*
 * Publishes the log module's table through one atomic pointer, so readers need no lock.
 */
#include "storage/wal_bridge.h"

#include <atomic>

namespace korvex {

namespace {
std::atomic<const WalHooks*> gHooks{nullptr};
}

void setWalHooks(const WalHooks* hooks) { gHooks.store(hooks); }
const WalHooks* walHooks() { return gHooks.load(); }

}  // namespace korvex
