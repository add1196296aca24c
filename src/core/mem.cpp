// The accounted allocator: default methods over the C library, status
// counters, the memory alarm (soft heap limit).
//
// Accounting invariant: while accounting is on, status 0 equals the sum
// of the usable sizes of all live blocks and status 9 their number.  Both
// are adjusted under the memory mutex together with the call into the
// methods, so a block is never counted twice or missed.
#include "core/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__APPLE__)
#include <malloc/malloc.h>
#elif defined(_WIN32)
#include <malloc.h>
#else
#include <malloc.h>
#endif

#include "core/global_config.h"
#include "core/lib.h"
#include "core/mutex.h"

namespace {

// Requests at or above this size fail; public entry points refuse
// anything above kMaxRequest before reaching the methods.
constexpr int64_t kHardLimit = 0x7fffff00;
constexpr int64_t kMaxRequest = 0x7ffffeff;

size_t usable_size(void* p) {
#if defined(__APPLE__)
  return malloc_size(p);
#elif defined(_WIN32)
  return _msize(p);
#else
  return malloc_usable_size(p);
#endif
}

void* default_malloc(int n) {
  void* p = malloc(static_cast<size_t>(n));
  if (p == nullptr) log_message(VEXLOR_NO_MEMORY, "failed to allocate %u bytes of memory", n);
  return p;
}

void default_free(void* p) { free(p); }

void* default_realloc(void* p, int n) {
  int old = static_cast<int>(usable_size(p));
  void* q = realloc(p, static_cast<size_t>(n));
  if (q == nullptr) log_message(VEXLOR_NO_MEMORY, "failed memory resize %u to %u bytes", old, n);
  return q;
}

int default_size(void* p) { return p == nullptr ? 0 : static_cast<int>(usable_size(p)); }
int default_roundup(int n) { return (n + 7) & ~7; }
int default_init(void*) { return VEXLOR_OK; }
void default_shutdown(void*) {}

constexpr MemMethods kDefaultMethods = {default_malloc,  default_free, default_realloc,
                                        default_size,    default_roundup, default_init,
                                        default_shutdown, nullptr};

struct ScratchSlot {
  ScratchSlot* next;
};

struct MemState {
  Mutex* mutex = nullptr;            // static MEM mutex (null before init)
  std::atomic<bool> ready{false};    // methods chosen and initialised
  // Memory alarm, guarded by `mutex`.
  MemAlarm alarm = nullptr;
  void* alarm_arg = nullptr;
  int64_t alarm_threshold = 0;
  bool alarm_busy = false;           // the callback is running: do not re-enter
  // Scratch slots carved from global_config.scratch, guarded by `mutex`.
  ScratchSlot* scratch_free = nullptr;
  char* scratch_end = nullptr;
};
MemState mem;

std::atomic<int64_t> status_now[10];
std::atomic<int64_t> status_max[10];

void raise_max(int op, int64_t value) {
  int64_t seen = status_max[op].load(std::memory_order_relaxed);
  while (value > seen &&
         !status_max[op].compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

const MemMethods& methods() { return global_config.mem_methods; }

// Makes sure the methods are usable.  Allocation before the library is
// up initialises it (which also chooses the methods).
bool mem_usable() {
  if (mem.ready.load(std::memory_order_acquire)) return true;
  return lib_initialize() == VEXLOR_OK && mem.ready.load(std::memory_order_acquire);
}

// Calls the alarm with the memory mutex released.  Caller holds the mutex.
void fire_alarm(int64_t request) {
  if (mem.alarm == nullptr || mem.alarm_busy) return;
  MemAlarm cb = mem.alarm;
  void* arg = mem.alarm_arg;
  int64_t used = status_now[STATUS_MEMORY_USED].load(std::memory_order_relaxed);
  mem.alarm_busy = true;
  mutex_leave(mem.mutex);
  cb(arg, used, request);
  mutex_enter(mem.mutex);
  mem.alarm_busy = false;
}

bool near_alarm(int64_t request) {
  return mem.alarm != nullptr &&
         status_now[STATUS_MEMORY_USED].load(std::memory_order_relaxed) >=
             mem.alarm_threshold - request;
}

// n is in 1..kHardLimit-1.
void* malloc_accounted(int64_t n) {
  const MemMethods& m = methods();
  int full = m.xRoundup(static_cast<int>(n));
  if (!global_config.memory_accounting) return m.xMalloc(full);
  mutex_enter(mem.mutex);
  status_record(STATUS_MALLOC_SIZE, n);
  if (near_alarm(full)) fire_alarm(full);
  void* p = m.xMalloc(full);
  if (p != nullptr) {
    status_add(STATUS_MEMORY_USED, m.xSize(p));
    status_add(STATUS_MALLOC_COUNT, 1);
  }
  mutex_leave(mem.mutex);
  return p;
}

// Chains the configured scratch buffer into free slots.
void scratch_chain() {
  char* start = static_cast<char*>(global_config.scratch);
  mem.scratch_free = nullptr;
  for (int i = global_config.scratch_count - 1; i >= 0; i--) {
    auto* slot = reinterpret_cast<ScratchSlot*>(start + static_cast<int64_t>(i) * global_config.scratch_size);
    slot->next = mem.scratch_free;
    mem.scratch_free = slot;
  }
  mem.scratch_end = start + static_cast<int64_t>(global_config.scratch_count) * global_config.scratch_size;
}

bool in_scratch(void* p) {
  char* start = static_cast<char*>(global_config.scratch);
  return start != nullptr && p >= start && p < mem.scratch_end;
}

// The soft heap limit asks the engine to give memory back; this build
// keeps no releasable caches, so there is nothing to do.
void soft_heap_enforcer(void*, int64_t, int64_t) {}

}  // namespace

const MemMethods* mem_default_methods() { return &kDefaultMethods; }

void status_add(int op, int64_t delta) {
  int64_t now = status_now[op].fetch_add(delta, std::memory_order_relaxed) + delta;
  raise_max(op, now);
}

void status_record(int op, int64_t value) {
  status_now[op].store(value, std::memory_order_relaxed);
  raise_max(op, value);
}

ResultCode status_read(int op, int64_t* current, int64_t* highest, bool reset) {
  if (current != nullptr) *current = 0;
  if (highest != nullptr) *highest = 0;
  if (op < 0 || op > STATUS_MALLOC_COUNT) return VEXLOR_MISUSE_BKPT;
  int64_t now = status_now[op].load(std::memory_order_relaxed);
  if (current != nullptr) *current = now;
  if (highest != nullptr) *highest = status_max[op].load(std::memory_order_relaxed);
  if (reset) status_max[op].store(now, std::memory_order_relaxed);
  return VEXLOR_OK;
}

ResultCode mem_initialize() {
  if (mem.ready.load()) return VEXLOR_OK;
  if (global_config.mem_methods.xMalloc == nullptr) global_config.mem_methods = kDefaultMethods;
  mem.mutex = mutex_alloc(MUTEX_STATIC_MEM);
  // Buffers that would be too small to be worth it are ignored.
  if (global_config.scratch == nullptr || global_config.scratch_size < 100 ||
      global_config.scratch_count <= 0) {
    global_config.scratch = nullptr;
    global_config.scratch_size = 0;
    global_config.scratch_count = 0;
  } else {
    global_config.scratch_size &= ~7;
    scratch_chain();
  }
  if (global_config.page_cache == nullptr || global_config.page_cache_size < 512 ||
      global_config.page_cache_count <= 0) {
    global_config.page_cache = nullptr;
    global_config.page_cache_size = 0;
    global_config.page_cache_count = 0;
  }
  const MemMethods& m = methods();
  int rc = m.xInit != nullptr ? m.xInit(m.app_data) : VEXLOR_OK;
  if (rc != VEXLOR_OK) return static_cast<ResultCode>(rc);
  mem.ready.store(true, std::memory_order_release);
  return VEXLOR_OK;
}

void mem_shutdown() {
  if (!mem.ready.load()) return;
  const MemMethods& m = methods();
  if (m.xShutdown != nullptr) m.xShutdown(m.app_data);
  mem.ready.store(false, std::memory_order_release);
  mem.alarm = nullptr;
  mem.alarm_threshold = 0;
  // The methods stay in the configuration so that blocks still alive can
  // be freed; mem.mutex is static and stays valid.
}

MemMethods mem_set_methods_for_test(const MemMethods* m) {
  if (!mem_usable()) return global_config.mem_methods;
  mutex_enter(mem.mutex);
  MemMethods old = global_config.mem_methods;
  global_config.mem_methods = *m;
  mutex_leave(mem.mutex);
  return old;
}

MemMethods mem_methods_in_use() {
  return global_config.mem_methods.xMalloc != nullptr ? global_config.mem_methods : kDefaultMethods;
}

void* mem_alloc(int64_t n) {
  if (n <= 0 || n > kMaxRequest) return nullptr;
  if (!mem_usable()) return nullptr;
  return malloc_accounted(n);
}

void* mem_alloc_zero(int64_t n) {
  void* p = mem_alloc(n);
  if (p != nullptr) memset(p, 0, static_cast<size_t>(n));
  return p;
}

void* mem_realloc(void* p, int64_t n) {
  if (p == nullptr) return mem_alloc(n);
  if (n <= 0) {
    mem_free(p);
    return nullptr;
  }
  if (n >= kHardLimit) return nullptr;
  const MemMethods& m = methods();
  int old = m.xSize(p);
  int full = m.xRoundup(static_cast<int>(n));
  if (old == full) return p;
  if (!global_config.memory_accounting) return m.xRealloc(p, full);
  mutex_enter(mem.mutex);
  status_record(STATUS_MALLOC_SIZE, n);
  int64_t growth = static_cast<int64_t>(full) - old;
  if (growth > 0 && near_alarm(growth)) fire_alarm(growth);
  void* q = m.xRealloc(p, full);
  if (q == nullptr && mem.alarm != nullptr) {
    fire_alarm(n);
    q = m.xRealloc(p, full);
  }
  if (q != nullptr) status_add(STATUS_MEMORY_USED, static_cast<int64_t>(m.xSize(q)) - old);
  mutex_leave(mem.mutex);
  return q;
}

void mem_free(void* p) {
  if (p == nullptr) return;
  const MemMethods& m = methods();
  if (!global_config.memory_accounting) {
    m.xFree(p);
    return;
  }
  mutex_enter(mem.mutex);
  status_add(STATUS_MEMORY_USED, -static_cast<int64_t>(m.xSize(p)));
  status_add(STATUS_MALLOC_COUNT, -1);
  m.xFree(p);
  mutex_leave(mem.mutex);
}

int mem_size(void* p) { return p == nullptr ? 0 : methods().xSize(p); }

char* mem_strdup(const char* z) {
  if (z == nullptr) return nullptr;
  size_t n = strlen(z);
  char* copy = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 1));
  if (copy != nullptr) memcpy(copy, z, n + 1);
  return copy;
}

void* scratch_alloc(int64_t n) {
  if (n <= 0 || n > kMaxRequest || !mem_usable()) return nullptr;
  mutex_enter(mem.mutex);
  status_record(STATUS_SCRATCH_SIZE, n);
  if (n <= global_config.scratch_size && mem.scratch_free != nullptr) {
    ScratchSlot* slot = mem.scratch_free;
    mem.scratch_free = slot->next;
    status_add(STATUS_SCRATCH_USED, 1);
    mutex_leave(mem.mutex);
    return slot;
  }
  mutex_leave(mem.mutex);
  void* p = mem_alloc(n);
  if (p != nullptr) status_add(STATUS_SCRATCH_OVERFLOW, mem_size(p));
  return p;
}

void scratch_free(void* p) {
  if (p == nullptr) return;
  if (in_scratch(p)) {
    mutex_enter(mem.mutex);
    auto* slot = static_cast<ScratchSlot*>(p);
    slot->next = mem.scratch_free;
    mem.scratch_free = slot;
    status_add(STATUS_SCRATCH_USED, -1);
    mutex_leave(mem.mutex);
    return;
  }
  status_add(STATUS_SCRATCH_OVERFLOW, -static_cast<int64_t>(mem_size(p)));
  mem_free(p);
}

void mem_set_alarm(MemAlarm callback, void* arg, int64_t threshold) {
  if (!mem_usable()) return;
  mutex_enter(mem.mutex);
  mem.alarm = callback;
  mem.alarm_arg = arg;
  mem.alarm_threshold = callback != nullptr ? threshold : 0;
  mutex_leave(mem.mutex);
}

int64_t soft_heap_limit(int64_t n) {
  if (!mem_usable()) return -1;
  mutex_enter(mem.mutex);
  int64_t prior = mem.alarm_threshold;
  mutex_leave(mem.mutex);
  if (n < 0) return prior;
  if (n > 0) {
    mem_set_alarm(soft_heap_enforcer, nullptr, n);
  } else {
    mem_set_alarm(nullptr, nullptr, 0);
  }
  return prior;
}
