// The slot locks of one "-shm" file as the connections of one process hold
// them, shared by the platform ports (storage/posix_shm.cpp,
// storage/win_shm.cpp). Byte-range locks exclude other handles of the same
// process too, so the connections of a process are first reconciled among
// themselves through their links' masks, and one OS lock per slot stands
// for every connection of the process that holds it. The port supplies the
// OS lock calls; everything here runs under the node's mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/allocator.h"
#include "base/mutex.h"
#include "base/result_codes.h"
#include "storage/vfs.h"

namespace korvex {

// The masks of slots each connection holds, and the link to the next
// connection of the same node.
struct ShmNode;
struct ShmLink {
  ShmNode* node;
  uint16_t sharedMask;
  uint16_t exclusiveMask;
  ShmLink* next;
};

// Slots held by links other than `self`.
inline uint16_t shmSlotsOfOthers(const ShmLink* links, const ShmLink* self) {
  uint16_t others = 0;
  for (const ShmLink* p = links; p; p = p->next) {
    if (p != self) others |= uint16_t(p->sharedMask | p->exclusiveMask);
  }
  return others;
}

// Releases `self`'s hold on the slots of `mask`: the OS locks of the slots
// no other link holds go (osRelease(slots) -> result code), the masks are
// cleared.
template <typename OsRelease>
int shmReleaseSlots(ShmLink* links, ShmLink* self, uint16_t mask, OsRelease osRelease) {
  const uint16_t held = uint16_t(self->sharedMask | self->exclusiveMask);
  const uint16_t release = uint16_t(mask & held & ~shmSlotsOfOthers(links, self));
  int rc = release ? osRelease(release) : KORVEX_OK;
  self->sharedMask &= uint16_t(~mask);
  self->exclusiveMask &= uint16_t(~mask);
  return rc;
}

// A shm-lock request of `self` on `count` slots from `first`. osLock(needed,
// run, exclusive) takes the OS lock on the slots `needed` (a subset of the
// contiguous `run` the request names; a port may lock the whole run when
// its locks merge) and returns KORVEX_OK, KORVEX_BUSY or an I/O error;
// osRelease(slots) as for shmReleaseSlots.
template <typename OsLock, typename OsRelease>
int shmLockSlots(ShmLink* links, ShmLink* self, int first, int count, int flags, OsLock osLock,
                 OsRelease osRelease) {
  if (first < 0 || count < 1 || first + count > kShmSlotCount) return KORVEX_MISUSE;
  if (flags != (ShmLock | ShmShared) && flags != (ShmLock | ShmExclusive) &&
      flags != (ShmUnlock | ShmShared) && flags != (ShmUnlock | ShmExclusive)) {
    return KORVEX_MISUSE;
  }
  const uint16_t mask = uint16_t(((1u << (first + count)) - 1) & ~((1u << first) - 1));
  if (flags & ShmUnlock) return shmReleaseSlots(links, self, mask, osRelease);

  uint16_t allShared = 0, allExclusive = 0;
  for (const ShmLink* p = links; p; p = p->next) {
    allShared |= p->sharedMask;
    allExclusive |= p->exclusiveMask;
  }
  if (flags & ShmShared) {
    if (allExclusive & mask) return KORVEX_BUSY;
    // Slots a connection of this process already holds shared carry an OS
    // lock already; only the others need one.
    const uint16_t needed = uint16_t(mask & ~allShared);
    if (needed) {
      int rc = osLock(needed, mask, false);
      if (rc != KORVEX_OK) return rc;
    }
    self->sharedMask |= mask;
    return KORVEX_OK;
  }
  if ((allShared | allExclusive) & mask) return KORVEX_BUSY;
  int rc = osLock(mask, mask, true);
  if (rc != KORVEX_OK) return rc;
  self->exclusiveMask |= mask;
  return KORVEX_OK;
}

// The shm barrier: a full fence, and a pass through the master mutex so
// that every thread of the process sees the index as this one left it.
inline void shmBarrier() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Mutex* master = mutexAlloc(kMutexStaticMaster);
  mutexEnter(master);
  mutexLeave(master);
}

// Takes `link` off its node, releasing the slots it still holds (osRelease
// as for shmReleaseSlots), and frees it; the node's last link takes the
// node off the process's list `nodes` and hands it to freeNode(node).
template <typename Node, typename OsRelease, typename FreeNode>
void shmDetachLink(Node*& nodes, ShmLink* link, OsRelease osRelease, FreeNode freeNode) {
  Node* node = link->node;
  mutexEnter(node->mutex);
  shmReleaseSlots(node->links, link, uint16_t(link->sharedMask | link->exclusiveMask), osRelease);
  ShmLink** pp = &node->links;
  while (*pp != link) pp = &(*pp)->next;
  *pp = link->next;
  mutexLeave(node->mutex);
  memFree(link);

  Mutex* master = mutexAlloc(kMutexStaticMaster);
  mutexEnter(master);
  if (--node->refCount == 0) {
    Node** np = &nodes;
    while (*np != node) np = &(*np)->next;
    *np = node->next;
    freeNode(node);
  }
  mutexLeave(master);
}

}  // namespace korvex
