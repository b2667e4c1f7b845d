// The mutex layer: recursive mutexes (pthread mutexes, or critical sections
// on Windows) allocated on demand and nine static process-wide mutexes
// (kinds 2 to 10).
//
// A null Mutex pointer is valid everywhere and means "no locking": it is what
// mutexAlloc returns when core mutexes are switched off, and what
// connections opened without a mutex carry.
#pragma once

namespace korvex {

struct Mutex;

constexpr int kMutexFast = 0;
constexpr int kMutexRecursive = 1;
constexpr int kMutexStaticMaster = 2;  // VFS registry, shared-memory nodes, auto extensions
constexpr int kMutexStaticMem = 3;
constexpr int kMutexStaticOpen = 4;
constexpr int kMutexStaticPrng = 5;
constexpr int kMutexStaticLru = 6;
constexpr int kMutexStaticPmem = 7;
constexpr int kMutexStaticApp1 = 8;
constexpr int kMutexStaticApp2 = 9;
constexpr int kMutexStaticApp3 = 10;

// Initialises the static mutexes once per process; safe to call from several
// threads at once (the losers wait 1 ms at a time until the first is done).
int mutexInit();
// Deletes the static mutexes; only when nothing uses them any more.
int mutexEnd();

// A new fast or recursive mutex, or one of the static ones; null when core
// mutexes are off or memory ran out (for the dynamic kinds).
Mutex* mutexAlloc(int kind);
// Frees a dynamic mutex; static ones and null are ignored.
void mutexFree(Mutex* m);
void mutexEnter(Mutex* m);
// Never waits; the layer always answers KORVEX_BUSY (null mutex: KORVEX_OK).
int mutexTry(Mutex* m);
void mutexLeave(Mutex* m);

// RAII guard for short scopes.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex* m) : m_(m) { mutexEnter(m_); }
  ~MutexGuard() { mutexLeave(m_); }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  Mutex* m_;
};

}  // namespace korvex
