// Installing a connection's callbacks (see connection_hooks.h).
#include "core/connection_hooks.h"

#include "base/global_log.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "core/connection.h"
#include "core/statement.h"

namespace korvex {
namespace {

// Swaps one callback and its argument under the connection's mutex and
// returns the old argument (null for an unusable connection).
template <typename Callback>
void* swapHook(Connection* c, Callback* field, void** argField, Callback callback, void* arg) {
  // The check comes before mutexEnter because the mutex is itself a field of the connection. The
  // null returned here looks the same as the answer for a hook that had no argument.
  if (!isUsableConnection(c)) {
    reportMisuse(__LINE__);
    return nullptr;
  }
  mutexEnter(c->mutex);
  // The old argument is read, and callback and argument replaced, under one hold of the mutex, so
  // code that also holds it cannot meet a new callback paired with the previous argument. Removing
  // a hook stores a null argument, so the next swap returns null.
  void* old = *argField;
  *field = callback;
  *argField = callback ? arg : nullptr;
  mutexLeave(c->mutex);
  return old;
}

}  // namespace

int setAuthorizer(Connection* c, AuthorizerCallback callback, void* arg) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  c->authorizer = callback;
  c->authorizerArg = callback ? arg : nullptr;
  // Expiring happens before the mutex is released, and also on removal, when both fields have just
  // become null.
  expireAllStatements(c);
  mutexLeave(c->mutex);
  return KORVEX_OK;
}

int setProgressHandler(Connection* c, int interval, int (*callback)(void*), void* arg) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  // Both conditions are needed: interval 100 with a null callback, or interval 0 with a real one,
  // clears all three fields, so a leftover interval never stands without a handler.
  if (interval > 0 && callback) {
    c->progressHook = callback;
    c->progressArg = arg;
    c->progressInterval = interval;
  } else {
    c->progressHook = nullptr;
    c->progressArg = nullptr;
    c->progressInterval = 0;
  }
  mutexLeave(c->mutex);
  return KORVEX_OK;
}

void* setTraceHook(Connection* c, void (*callback)(void*, const char*), void* arg) {
  return swapHook(c, &c->traceHook, &c->traceArg, callback, arg);
}

void* setProfileHook(Connection* c, void (*callback)(void*, const char*, uint64_t), void* arg) {
  return swapHook(c, &c->profileHook, &c->profileArg, callback, arg);
}

void* setCommitHook(Connection* c, int (*callback)(void*), void* arg) {
  return swapHook(c, &c->commitHook, &c->commitArg, callback, arg);
}

void* setRollbackHook(Connection* c, void (*callback)(void*), void* arg) {
  return swapHook(c, &c->rollbackHook, &c->rollbackArg, callback, arg);
}

void* setUpdateHook(Connection* c,
                    void (*callback)(void*, int, const char*, const char*, int64_t), void* arg) {
  return swapHook(c, &c->updateHook, &c->updateArg, callback, arg);
}

// Here the argument comes before the callback, unlike in the other setters.
int setCollationNeeded(Connection* c, void* arg,
                       void (*callback)(void*, Connection*, int, const char*)) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  c->collationNeeded = callback;
  c->collationNeeded16 = nullptr;
  c->collationNeededArg = callback ? arg : nullptr;
  mutexLeave(c->mutex);
  return KORVEX_OK;
}

int enableLoadExtension(Connection* c, bool enable) {
  if (!isUsableConnection(c)) return reportMisuse(__LINE__);
  mutexEnter(c->mutex);
  // The setting is kept twice, as an option bit and as loadExtensionEnabled; both change under the
  // same hold of the mutex so that they agree.
  if (enable) c->optionFlags |= OPT_LOAD_EXTENSION;
  else c->optionFlags &= ~OPT_LOAD_EXTENSION;
  c->loadExtensionEnabled = enable;
  mutexLeave(c->mutex);
  return KORVEX_OK;
}

}  // namespace korvex
