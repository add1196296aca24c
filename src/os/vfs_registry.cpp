// The process-wide vfs registry and the settings the OS layer reads.
//
// The registry is a singly linked list through Vfs::next whose head is
// the default vfs.  All changes and lookups hold the static master mutex.
#include <atomic>
#include <cstring>

#include "core/mem.h"
#include "core/mutex.h"
#if defined(_WIN32)
#include "os/os_win.h"
#else
#include "os/os_posix.h"
#endif
#include "os/vfs.h"

namespace {

// Keeps the list of vfs objects and a few process-wide settings. os_initialize has the platform's
// code register its objects here; vfs_find then hands them out, and os_random_seed draws on the
// head of the list. The numeric settings are independent atomics, while the directory strings are
// replaced through set_directory.
Vfs* vfs_list = nullptr;  // guarded by the static master mutex

std::atomic<uint32_t> pending_byte{0x40000000};
std::atomic<int> retry_count{10};
std::atomic<int> retry_delay_ms{25};

// Guarded by the static master mutex; owned here (mem_alloc).
char* temp_directory = nullptr;
char* data_directory = nullptr;

// Unlinks `vfs` from the list if present.  Master mutex held.
void unlink_vfs(Vfs* vfs) {
  // Removing the head makes its successor the default. The removed object's own next pointer is
  // left unchanged, and an object not in the list changes nothing.
  if (vfs_list == vfs) {
    vfs_list = vfs->next;
    return;
  }
  for (Vfs* p = vfs_list; p != nullptr; p = p->next) {
    if (p->next == vfs) {
      p->next = vfs->next;
      return;
    }
  }
}

// The copy is made before the lock is taken, so a failed allocation leaves the old value in place.
// The old string is freed only after the swap, which lets dir point to the current value itself.
ResultCode set_directory(char** slot, const char* dir) {
  char* copy = nullptr;
  if (dir != nullptr && dir[0] != '\0') {
    size_t n = strlen(dir);
    copy = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 1));
    if (copy == nullptr) return VEXLOR_NO_MEMORY;
    memcpy(copy, dir, n + 1);
  }
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  char* old = *slot;
  *slot = copy;
  mutex_leave(master);
  mem_free(old);
  return VEXLOR_OK;
}

}  // namespace

// The lock covers only the search, so the caller must make sure the returned object stays
// registered while in use. Names are compared with case.
Vfs* vfs_find(const char* name) {
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  Vfs* p = vfs_list;
  if (name != nullptr) {
    while (p != nullptr && strcmp(p->name, name) != 0) p = p->next;
  }
  mutex_leave(master);
  return p;
}

ResultCode vfs_register(Vfs* vfs, bool make_default) {
  if (vfs == nullptr) return VEXLOR_MISUSE_BKPT;
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  // Without this, registering an object twice could link the list into a loop. It also means that
  // registering the default A again in the list A, B with make_default false gives B, A, and B
  // becomes the default.
  unlink_vfs(vfs);
  if (make_default || vfs_list == nullptr) {
    vfs->next = vfs_list;
    vfs_list = vfs;
  } else {
    vfs->next = vfs_list->next;
    vfs_list->next = vfs;
  }
  mutex_leave(master);
  return VEXLOR_OK;
}

ResultCode vfs_unregister(Vfs* vfs) {
  if (vfs == nullptr) return VEXLOR_OK;
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  unlink_vfs(vfs);
  mutex_leave(master);
  return VEXLOR_OK;
}

int os_random_seed(int n, char* buf) {
  if (n <= 0 || buf == nullptr) return 0;
  // Cleared first because the vfs may provide fewer than n bytes; the return value tells how many
  // are real seed material.
  memset(buf, 0, static_cast<size_t>(n));
  Vfs* vfs = vfs_find(nullptr);
  if (vfs == nullptr) return 0;
  return vfs->xRandomBytes(vfs, n, buf);
}

#if defined(_WIN32)
ResultCode os_initialize() { return win_vfs_initialize(); }
ResultCode os_shutdown() { return win_vfs_shutdown(); }
#else
ResultCode os_initialize() { return posix_vfs_initialize(); }
ResultCode os_shutdown() { return posix_vfs_shutdown(); }
#endif

// Relaxed order is enough for a lone number that publishes no other data.
uint32_t os_pending_byte() { return pending_byte.load(std::memory_order_relaxed); }
void os_set_pending_byte(uint32_t offset) {
  pending_byte.store(offset, std::memory_order_relaxed);
}

// Either pointer may be null to skip that value.
void os_retry_policy(int* count, int* delay_ms) {
  if (count != nullptr) *count = retry_count.load(std::memory_order_relaxed);
  if (delay_ms != nullptr) *delay_ms = retry_delay_ms.load(std::memory_order_relaxed);
}

void os_set_retry_policy(int count, int delay_ms) {
  // Values of zero or below leave the setting as it is, so (0, 50) changes only the delay.
  if (count > 0) retry_count.store(count, std::memory_order_relaxed);
  if (delay_ms > 0) retry_delay_ms.store(delay_ms, std::memory_order_relaxed);
}

ResultCode os_set_temp_directory(const char* dir) { return set_directory(&temp_directory, dir); }
const char* os_temp_directory() { return temp_directory; }
ResultCode os_set_data_directory(const char* dir) { return set_directory(&data_directory, dir); }
const char* os_data_directory() { return data_directory; }
