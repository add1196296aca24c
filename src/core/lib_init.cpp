// Library initialisation and shutdown, and the process-wide configuration.
#include <cstdarg>

#include "core/global_config.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "functions/builtins.h"
#include "os/vfs.h"
#include "pager/page_cache.h"

namespace {

// Size of the header the page cache keeps per page, reported by option 24.
constexpr int kPageCacheHeaderSize = 248;
// 65536 bytes below 2 GiB; option 22 limits both of its values to this.
constexpr int64_t kMmapCap = 0x7fff0000;

// Guarded by the master mutex: the recursive mutex that serialises step 4
// of initialisation and the number of callers currently using it.
Mutex* init_mutex = nullptr;
// Counts callers between the two master sections of lib_initialize, recursive calls included, so
// that the last one out frees the mutex.
int init_mutex_refs = 0;
// Guarded by init_mutex: step 4 is running (a recursive call returns).
bool init_in_progress = false;

}  // namespace

ResultCode lib_initialize() {
  // The acquire load pairs with the release store at the end of initialisation: a thread that sees
  // true also sees everything set up before it.
  if (global_config.initialized.load(std::memory_order_acquire)) return VEXLOR_OK;

  ResultCode rc = mutex_initialize();
  if (rc != VEXLOR_OK) return rc;

  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  // Has to succeed before the later steps: it marks the allocator ready, so mem_alloc calls made
  // below do not come back into lib_initialize.
  rc = mem_initialize();
  if (rc == VEXLOR_OK && init_mutex == nullptr) {
    init_mutex = mutex_alloc(MUTEX_RECURSIVE);
    if (init_mutex == nullptr) rc = VEXLOR_NO_MEMORY;
  }
  // Taken while master is still held, so no other caller can free init_mutex before this one
  // enters it.
  if (rc == VEXLOR_OK) init_mutex_refs++;
  mutex_leave(master);
  if (rc != VEXLOR_OK) return rc;

  mutex_enter(init_mutex);
  // Checked again because another thread may have finished while this one waited. init_in_progress
  // can only be seen true by the thread already inside, whose nested call then skips the steps and
  // returns OK instead of recursing without end.
  if (!global_config.initialized.load() && !init_in_progress) {
    init_in_progress = true;
    builtin_functions_init();
    rc = builtin_functions_register();
    if (rc == VEXLOR_OK) rc = pcache_global_init();
    // A small trial allocation shows that the configured memory methods work before the OS layer
    // starts. It is freed whatever rc is, and a null probe is harmless.
    void* probe = mem_alloc(10);
    if (rc == VEXLOR_OK && probe == nullptr) rc = VEXLOR_NO_MEMORY;
    mem_free(probe);
    if (rc == VEXLOR_OK) rc = os_initialize();
    // Still to be wired in here: setting up the configured page-cache
    // buffer (global_config.page_cache) in the page cache.
    if (rc == VEXLOR_OK) global_config.initialized.store(true, std::memory_order_release);
    init_in_progress = false;
  }
  mutex_leave(init_mutex);

  mutex_enter(master);
  // With two callers the count goes from 2 to 1, then 0, and only the second frees the mutex. A
  // nested call likewise leaves the outer call's reference in place.
  if (--init_mutex_refs <= 0) {
    mutex_free(init_mutex);
    init_mutex = nullptr;
    init_mutex_refs = 0;
  }
  mutex_leave(master);
  return rc;
}

ResultCode lib_shutdown() {
  if (global_config.initialized.load()) {
    ResultCode rc = os_shutdown();
    (void)rc;  // nothing useful to do with a failure while tearing down
    pcache_global_shutdown();
    global_config.initialized.store(false, std::memory_order_release);
  }
  // Runs even when initialized is false, since a failed initialisation can leave the memory layer
  // ready. Mutexes go last because the layers above may still lock them while shutting down.
  mem_shutdown();
  ResultCode rc = mutex_shutdown();
  (void)rc;
  return VEXLOR_OK;
}

ResultCode lib_config(int option, ...) {
  if (global_config.initialized.load()) return VEXLOR_MISUSE_BKPT;
  ResultCode rc = VEXLOR_OK;
  va_list ap;
  va_start(ap, option);
  switch (option) {
    case 1:  // single-thread
      global_config.core_mutex = false;
      global_config.full_mutex = false;
      break;
    case 2:  // multi-thread
      global_config.core_mutex = true;
      global_config.full_mutex = false;
      break;
    case 3:  // serialised
      global_config.core_mutex = true;
      global_config.full_mutex = true;
      break;
    case 4:
      // The table is copied, so the caller's struct need not outlive the call. mem_initialize
      // treats a null xMalloc as no table and installs the defaults.
      global_config.mem_methods = *va_arg(ap, const MemMethods*);
      break;
    case 5: {
      // Filling in the defaults first gives the caller a complete table even before
      // initialisation, for example to wrap it.
      if (global_config.mem_methods.xMalloc == nullptr) {
        global_config.mem_methods = *mem_default_methods();
      }
      *va_arg(ap, MemMethods*) = global_config.mem_methods;
      break;
    }
    case 6:
      // Separate statements fix the order in which the arguments are read. The buffer is borrowed;
      // mem_initialize later drops it if slots are under 100 bytes or the count is not positive.
      global_config.scratch = va_arg(ap, void*);
      global_config.scratch_size = va_arg(ap, int);
      global_config.scratch_count = va_arg(ap, int);
      break;
    case 7:
      global_config.page_cache = va_arg(ap, void*);
      global_config.page_cache_size = va_arg(ap, int);
      global_config.page_cache_count = va_arg(ap, int);
      break;
    case 9:
      global_config.memory_accounting = va_arg(ap, int) != 0;
      break;
    case 10:
      global_config.mutex_methods = *va_arg(ap, const MutexMethods*);
      break;
    case 11: {
      if (global_config.mutex_methods.xMutexAlloc == nullptr) {
        // The choice follows core_mutex as it is now, so a threading option given afterwards does
        // not change the table filled in here.
        global_config.mutex_methods =
            global_config.core_mutex ? *mutex_default_methods() : *mutex_noop_methods();
      }
      *va_arg(ap, MutexMethods*) = global_config.mutex_methods;
      break;
    }
    case 13:
      global_config.lookaside_slot_size = va_arg(ap, int);
      global_config.lookaside_slot_count = va_arg(ap, int);
      break;
    case 14:  // accepted for compatibility, no effect
      break;
    case 16:
      global_config.log_callback = va_arg(ap, LogCallback);
      global_config.log_arg = va_arg(ap, void*);
      break;
    case 17:
      global_config.open_uri = va_arg(ap, int) != 0;
      break;
    case 18:
      // Copied; null restores the built-in methods.
      pcache_set_methods(va_arg(ap, const CacheMethods*));
      break;
    case 19:
      *va_arg(ap, CacheMethods*) = pcache_get_methods();
      break;
    case 20:
      global_config.covering_index_scan = va_arg(ap, int) != 0;
      break;
    case 22: {
      // Both arguments must really be passed as 64-bit integers; a plain int literal is not
      // widened in a variadic call.
      int64_t size = va_arg(ap, int64_t);
      int64_t max = va_arg(ap, int64_t);
      // The maximum is settled first because the size is then cut to it: size 500 with maximum 200
      // stores 200 and 200, while size -1 with maximum -1 stores 0 and the cap.
      if (max < 0 || max > kMmapCap) max = kMmapCap;
      if (size < 0) size = 0;
      if (size > max) size = max;
      global_config.mmap_size = size;
      global_config.mmap_max = max;
      break;
    }
    case 24:
      *va_arg(ap, int*) = kPageCacheHeaderSize;
      break;
    case 25:
      global_config.sorter_merge_size = va_arg(ap, int);
      break;
    default:
      rc = VEXLOR_ERROR;
      break;
  }
  va_end(ap);
  return rc;
}
