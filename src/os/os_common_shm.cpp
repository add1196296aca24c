// The in-process side of "-shm" shared memory, alike on both platforms:
// the process-wide node list, attaching and detaching files, and the
// arbitration of the eight lock slots between the links of one node.
// OS locks are taken through the platform's hooks, and only when the
// links of this process do not already settle the request: a slot some
// link holds shared is already read-locked at the OS level, and a slot
// some link holds exclusively is already write-locked.
#include <atomic>
#include <cstring>

#include "core/mem.h"
#include "os/os_common.h"

namespace {

ShmNodeBase* shm_nodes = nullptr;  // guarded by the static master mutex

// Slots held shared by links of the node other than `self` (all links
// for null).  Node mutex held.
uint16_t others_shared(const ShmNodeBase* node, const ShmLink* self) {
  uint16_t m = 0;
  for (const ShmLink* l = node->links; l != nullptr; l = l->next) {
    if (l != self) m = static_cast<uint16_t>(m | l->shared_mask);
  }
  return m;
}

// Slots held exclusively by any link of the node.  Node mutex held.
uint16_t all_exclusive(const ShmNodeBase* node) {
  uint16_t m = 0;
  for (const ShmLink* l = node->links; l != nullptr; l = l->next) {
    m = static_cast<uint16_t>(m | l->exclusive_mask);
  }
  return m;
}

// Releases the OS locks of the slots in `mask` that no other link still
// holds shared.  Node mutex held.
ResultCode release_bits(ShmNodeBase* node, const ShmLink* self, uint16_t mask,
                        const ShmHooks& hooks) {
  uint16_t bits = static_cast<uint16_t>(mask & ~others_shared(node, self));
  if (bits == 0) return VEXLOR_OK;
  return hooks.unlock_slots(node, bits);
}

ResultCode attach(OsFileState* s, const ShmHooks& hooks) {
  if (s->path == nullptr) return VEXLOR_IO_ERROR_SHM_OPEN;
  ShmLink* link = static_cast<ShmLink*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmLink))));
  if (link == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  ShmNodeBase* node = shm_nodes;
  while (node != nullptr && !hooks.same_file(node->name, s->path)) node = node->next;
  ResultCode rc = VEXLOR_OK;
  if (node == nullptr) {
    rc = hooks.create_node(s, &node);
    if (rc == VEXLOR_OK) {
      node->next = shm_nodes;
      shm_nodes = node;
    }
  }
  if (rc == VEXLOR_OK) node->refs++;
  mutex_leave(master);
  if (rc != VEXLOR_OK) {
    mem_free(link);
    return rc;
  }
  mutex_enter(node->mutex);
  link->node = node;
  link->next = node->links;
  node->links = link;
  mutex_leave(node->mutex);
  s->shm = link;
  return VEXLOR_OK;
}

}  // namespace

void os_shm_free_node(ShmNodeBase* node, bool delete_file, const ShmHooks& hooks) {
  for (ShmNodeBase** p = &shm_nodes; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      break;
    }
  }
  for (int i = 0; i < node->region_count; i++) {
    if (node->regions[i].view != nullptr) hooks.unmap_region(node->regions[i]);
  }
  mem_free(node->regions);
  hooks.release_node(node, delete_file);
  mutex_free(node->mutex);
  mem_free(node->name);
  mem_free(node);
}

ResultCode os_shm_region(OsFile* f, int region, int size, int extend, void volatile** out,
                         const ShmHooks& hooks) {
  OsFileState* s = os_state(f);
  *out = nullptr;
  if (region < 0 || size <= 0) return VEXLOR_MISUSE_BKPT;
  if (s->shm == nullptr) {
    ResultCode rc = attach(s, hooks);
    if (rc != VEXLOR_OK) return rc;
  }
  ShmNodeBase* node = s->shm->node;
  mutex_enter(node->mutex);
  if (region < node->region_count && node->regions[region].region != nullptr) {
    *out = node->regions[region].region;
    mutex_leave(node->mutex);
    return VEXLOR_OK;
  }
  node->region_size = size;
  const int64_t need = static_cast<int64_t>(region + 1) * size;
  bool present = true;
  ResultCode rc = hooks.size_file(node, need, extend != 0, &present);
  if (rc != VEXLOR_OK || !present) {
    mutex_leave(node->mutex);
    return rc;
  }
  if (region >= node->region_count) {
    void* grown = mem_realloc(node->regions, static_cast<int64_t>(sizeof(ShmRegion)) * (region + 1));
    if (grown == nullptr) {
      mutex_leave(node->mutex);
      return VEXLOR_IO_ERROR_NO_MEMORY;
    }
    node->regions = static_cast<ShmRegion*>(grown);
    for (int r = node->region_count; r <= region; r++) node->regions[r] = ShmRegion{nullptr, 0, nullptr, nullptr};
    node->region_count = region + 1;
  }
  for (int r = 0; r <= region; r++) {
    if (node->regions[r].region != nullptr) continue;
    rc = hooks.map_region(node, s, r, need, &node->regions[r]);
    if (rc != VEXLOR_OK) break;
  }
  *out = node->regions[region].region;
  mutex_leave(node->mutex);
  return rc;
}

ResultCode os_shm_lock_slots(OsFile* f, int first, int count, int flags, const ShmHooks& hooks) {
  OsFileState* s = os_state(f);
  if (first < 0 || count < 1 || first + count > SHM_SLOT_COUNT) return VEXLOR_MISUSE_BKPT;
  if (flags != (ShmLockAcquire | ShmLockRead) && flags != (ShmLockAcquire | ShmLockWrite) &&
      flags != (ShmLockRelease | ShmLockRead) && flags != (ShmLockRelease | ShmLockWrite)) {
    return VEXLOR_MISUSE_BKPT;
  }
  ShmLink* self = s->shm;
  if (self == nullptr) return VEXLOR_MISUSE_BKPT;
  ShmNodeBase* node = self->node;
  const uint16_t mask = static_cast<uint16_t>(((1u << (first + count)) - 1) & ~((1u << first) - 1));
  ResultCode rc = VEXLOR_OK;
  mutex_enter(node->mutex);
  if ((flags & ShmLockRelease) != 0) {
    rc = release_bits(node, self, static_cast<uint16_t>(mask & (self->shared_mask | self->exclusive_mask)),
                      hooks);
    self->shared_mask = static_cast<uint16_t>(self->shared_mask & ~mask);
    self->exclusive_mask = static_cast<uint16_t>(self->exclusive_mask & ~mask);
  } else if ((flags & ShmLockRead) != 0) {
    if ((all_exclusive(node) & mask) != 0) {
      rc = VEXLOR_BUSY;
    } else {
      // Only slots nobody in this process holds yet need an OS lock.
      uint16_t missing = static_cast<uint16_t>(mask & ~others_shared(node, nullptr));
      if (missing != 0 && !hooks.lock_slots(node, missing, false)) rc = VEXLOR_BUSY;
      if (rc == VEXLOR_OK) self->shared_mask = static_cast<uint16_t>(self->shared_mask | mask);
    }
  } else {
    if (((others_shared(node, nullptr) | all_exclusive(node)) & mask) != 0) {
      rc = VEXLOR_BUSY;
    } else if (!hooks.lock_slots(node, mask, true)) {
      rc = VEXLOR_BUSY;
    } else {
      self->exclusive_mask = static_cast<uint16_t>(self->exclusive_mask | mask);
    }
  }
  mutex_leave(node->mutex);
  return rc;
}

void os_shm_fence(OsFile*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  mutex_leave(master);
}

ResultCode os_shm_detach(OsFile* f, int delete_flag, const ShmHooks& hooks) {
  OsFileState* s = os_state(f);
  ShmLink* self = s->shm;
  if (self == nullptr) return VEXLOR_OK;
  ShmNodeBase* node = self->node;
  mutex_enter(node->mutex);
  // Slots still held by this link are released, not left to the node.
  (void)release_bits(node, self, static_cast<uint16_t>(self->shared_mask | self->exclusive_mask),
                     hooks);
  for (ShmLink** p = &node->links; *p != nullptr; p = &(*p)->next) {
    if (*p == self) {
      *p = self->next;
      break;
    }
  }
  mutex_leave(node->mutex);
  mem_free(self);
  s->shm = nullptr;

  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  if (--node->refs <= 0) os_shm_free_node(node, delete_flag != 0, hooks);
  mutex_leave(master);
  return VEXLOR_OK;
}
