// Shared memory of the Windows vfs: the "-shm" file of a database, mapped
// region by region with file mappings, and its eight lock slots.
//
// "-shm" file layout (the content of the regions belongs to the log
// index; this layer only maps it):
//   bytes 120 .. 127   lock slot i is byte 120 + i
//   byte  128          dead-man byte, held shared by every process that
//                      has the file attached, for as long as it does
// A process that can lock the dead-man byte exclusively is alone with the
// file, so whatever it holds is stale and is truncated away.  The locked
// bytes are only ever touched through mapped views, which byte-range
// locks do not govern, so the mandatory Windows locks never block the
// log index itself.
//
// One ShmNode per "-shm" file per process (a process-wide list under the
// static master mutex, names compared without case as Windows does),
// shared by every connection of the process that uses that database; one
// ShmLink per attached OsFile.  The node has one handle, so the OS sees
// one lock owner per process; the links' masks arbitrate between the
// connections inside the process and the OS locks between processes.
// Slots are locked and unlocked one byte at a time, because Windows
// unlocks only exactly the ranges it locked.  The master mutex and a
// node mutex are never held together.
#if defined(_WIN32)

#include <atomic>
#include <cstring>

#include "core/mem.h"
#include "os/os_win.h"

namespace {

struct ShmRegionMap {
  HANDLE mapping;  // file-mapping object or null
  void* view;      // start of the view (allocation-granularity aligned)
  char* region;    // view + alignment shift: the region's first byte
};

constexpr DWORD kLockShared = LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kLockExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

}  // namespace

struct ShmNode {
  char* name;              // "<database>-shm", owned
  Mutex* mutex;            // guards the region array and the links' masks
  WinFile file;            // the "-shm" file (file.base.methods null until open)
  int region_size;
  int region_count;        // entries of `regions`
  ShmRegionMap* regions;   // owned (mem_alloc)
  DWORD last_error;
  int refs;                // attached links; guarded by the master mutex
  ShmLink* links;
  ShmNode* next;           // process-wide list; guarded by the master mutex
};

struct ShmLink {
  ShmNode* node;
  ShmLink* next;
  uint16_t shared_mask;
  uint16_t exclusive_mask;
};

namespace {

ShmNode* shm_nodes = nullptr;  // guarded by the static master mutex

WinFile* as_win(OsFile* f) { return reinterpret_cast<WinFile*>(f); }

bool name_iequal(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Frees a node that no link uses.  Master mutex held.
void purge_node(ShmNode* node, bool delete_file) {
  for (ShmNode** p = &shm_nodes; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      break;
    }
  }
  for (int i = 0; i < node->region_count; i++) {
    if (node->regions[i].view != nullptr) (void)win_call(UnmapViewOfFile)(node->regions[i].view);
    if (node->regions[i].mapping != nullptr) (void)win_call(CloseHandle)(node->regions[i].mapping);
  }
  mem_free(node->regions);
  (void)close_os_file(&node->file.base);
  if (delete_file && node->name != nullptr && node->file.vfs != nullptr) {
    (void)node->file.vfs->xRemove(node->file.vfs, node->name, 0);
  }
  mutex_free(node->mutex);
  mem_free(node->name);
  mem_free(node);
}

// Creates the node for `db_path` and takes the dead-man byte.  Master
// mutex held.  On failure nothing is left behind.
ResultCode create_node(Vfs* vfs, const char* db_path, ShmNode** out) {
  *out = nullptr;
  size_t n = strlen(db_path);
  ShmNode* node = static_cast<ShmNode*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmNode))));
  if (node == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  // Two NULs: the name is followed by an empty URI parameter list.
  node->name = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 6));
  node->mutex = mutex_alloc(MUTEX_FAST);
  if (node->name == nullptr || node->mutex == nullptr) {
    purge_node(node, false);
    return VEXLOR_IO_ERROR_NO_MEMORY;
  }
  memcpy(node->name, db_path, n);
  memcpy(node->name + n, "-shm", 5);
  node->name[n + 5] = '\0';

  int granted = 0;
  ResultCode rc = win_open(vfs, node->name, &node->file.base,
                           OPEN_WAL | OPEN_READWRITE | OPEN_CREATE, &granted);
  if (rc != VEXLOR_OK) {
    if (rc != VEXLOR_IO_ERROR_NO_MEMORY) {
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, node->file.last_error, "winOpenShm", node->name);
    }
    purge_node(node, false);
    return rc;
  }
  HANDLE h = node->file.handle;
  if (win_lock_bytes(h, kLockExclusive, SHM_DEADMAN_BYTE, 1)) {
    // Alone with the file: its content is left from a dead process.
    rc = win_truncate(&node->file.base, 0);
    (void)win_unlock_bytes(h, SHM_DEADMAN_BYTE, 1);
    if (rc != VEXLOR_OK) {
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, node->file.last_error, "winOpenShm", node->name);
      purge_node(node, false);
      return rc;
    }
  }
  if (!win_lock_bytes(h, kLockShared, SHM_DEADMAN_BYTE, 1)) {
    // Another process is inside its own attach, holding the byte
    // exclusively for a moment: a lock conflict, not an I/O error.
    node->last_error = win_call(GetLastError)();
    purge_node(node, false);
    return VEXLOR_BUSY;
  }
  node->next = shm_nodes;
  shm_nodes = node;
  *out = node;
  return VEXLOR_OK;
}

ResultCode attach(WinFile* wf) {
  if (wf->path == nullptr) return VEXLOR_IO_ERROR_SHM_OPEN;
  ShmLink* link = static_cast<ShmLink*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmLink))));
  if (link == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  size_t n = strlen(wf->path);
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  ShmNode* node = shm_nodes;
  for (; node != nullptr; node = node->next) {
    if (strlen(node->name) == n + 4 && name_iequal(node->name + n, "-shm")) {
      char saved = node->name[n];
      node->name[n] = '\0';
      bool same = name_iequal(node->name, wf->path);
      node->name[n] = saved;
      if (same) break;
    }
  }
  ResultCode rc = VEXLOR_OK;
  if (node == nullptr) rc = create_node(wf->vfs, wf->path, &node);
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
  wf->shm = link;
  return VEXLOR_OK;
}

// Bits held shared by links of the node other than `self`.
uint16_t others_shared(ShmNode* node, ShmLink* self) {
  uint16_t m = 0;
  for (ShmLink* l = node->links; l != nullptr; l = l->next) {
    if (l != self) m = static_cast<uint16_t>(m | l->shared_mask);
  }
  return m;
}

uint16_t all_exclusive(ShmNode* node) {
  uint16_t m = 0;
  for (ShmLink* l = node->links; l != nullptr; l = l->next) {
    m = static_cast<uint16_t>(m | l->exclusive_mask);
  }
  return m;
}

// Releases the OS locks of the bits in `mask` that no other link still
// holds shared.  Node mutex held.
void release_bits(ShmNode* node, ShmLink* self, uint16_t mask) {
  uint16_t keep = others_shared(node, self);
  for (int i = 0; i < SHM_SLOT_COUNT; i++) {
    uint16_t bit = static_cast<uint16_t>(1u << i);
    if ((mask & bit) == 0 || (keep & bit) != 0) continue;
    if (!win_unlock_bytes(node->file.handle, SHM_LOCK_FIRST_BYTE + i, 1)) {
      node->last_error = win_call(GetLastError)();
    }
  }
}

// Takes OS locks on the slots of `mask` (one byte each); on a conflict
// releases what it took and answers false.  Node mutex held.
bool lock_bits(ShmNode* node, uint16_t mask, DWORD flags) {
  for (int i = 0; i < SHM_SLOT_COUNT; i++) {
    uint16_t bit = static_cast<uint16_t>(1u << i);
    if ((mask & bit) == 0) continue;
    if (win_lock_bytes(node->file.handle, flags, SHM_LOCK_FIRST_BYTE + i, 1)) continue;
    node->last_error = win_call(GetLastError)();
    for (int j = 0; j < i; j++) {
      if ((mask & (1u << j)) != 0) (void)win_unlock_bytes(node->file.handle, SHM_LOCK_FIRST_BYTE + j, 1);
    }
    return false;
  }
  return true;
}

}  // namespace

ResultCode win_shm_region(OsFile* f, int region, int size, int extend, void volatile** out) {
  WinFile* wf = as_win(f);
  *out = nullptr;
  if (region < 0 || size <= 0) return VEXLOR_MISUSE_BKPT;
  if (wf->shm == nullptr) {
    ResultCode rc = attach(wf);
    if (rc != VEXLOR_OK) return rc;
  }
  ShmNode* node = wf->shm->node;
  mutex_enter(node->mutex);
  if (region < node->region_count && node->regions[region].region != nullptr) {
    *out = node->regions[region].region;
    mutex_leave(node->mutex);
    return VEXLOR_OK;
  }
  ResultCode rc = VEXLOR_OK;
  node->region_size = size;
  const int64_t need = static_cast<int64_t>(region + 1) * size;
  int64_t have = 0;
  if (win_file_size(&node->file.base, &have) != VEXLOR_OK) {
    node->last_error = node->file.last_error;
    rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_error, "winShmMap1", node->name);
    mutex_leave(node->mutex);
    return rc;
  }
  if (have < need) {
    if (extend == 0) {
      mutex_leave(node->mutex);
      return VEXLOR_OK;
    }
    if (win_truncate(&node->file.base, need) != VEXLOR_OK) {
      node->last_error = node->file.last_error;
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_error, "winShmMap2", node->name);
      mutex_leave(node->mutex);
      return rc;
    }
  }
  if (region >= node->region_count) {
    void* grown = mem_realloc(node->regions, static_cast<int64_t>(sizeof(ShmRegionMap)) * (region + 1));
    if (grown == nullptr) {
      mutex_leave(node->mutex);
      return VEXLOR_IO_ERROR_NO_MEMORY;
    }
    node->regions = static_cast<ShmRegionMap*>(grown);
    for (int r = node->region_count; r <= region; r++) node->regions[r] = ShmRegionMap{nullptr, nullptr, nullptr};
    node->region_count = region + 1;
  }
  const int64_t granularity = win_system_info().dwAllocationGranularity > 0
                                  ? win_system_info().dwAllocationGranularity
                                  : 65536;
  for (int r = 0; r <= region; r++) {
    if (node->regions[r].region != nullptr) continue;
    int64_t offset = static_cast<int64_t>(r) * size;
    int64_t shift = offset % granularity;
    HANDLE mapping = win_call(CreateFileMappingW)(node->file.handle, nullptr, PAGE_READWRITE, 0,
                                                  static_cast<DWORD>(need), nullptr);
    void* view = nullptr;
    if (mapping != nullptr) {
      view = win_call(MapViewOfFile)(mapping, FILE_MAP_WRITE | FILE_MAP_READ, 0,
                                     static_cast<DWORD>(offset - shift), static_cast<SIZE_T>(size + shift));
    }
    if (view == nullptr) {
      node->last_error = win_call(GetLastError)();
      wf->last_error = node->last_error;
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_MAP, node->last_error, "winShmMap3", node->name);
      if (mapping != nullptr) (void)win_call(CloseHandle)(mapping);
      break;
    }
    node->regions[r] = ShmRegionMap{mapping, view, static_cast<char*>(view) + shift};
  }
  *out = node->regions[region].region;
  mutex_leave(node->mutex);
  return rc;
}

ResultCode win_shm_lock_slots(OsFile* f, int first, int count, int flags) {
  WinFile* wf = as_win(f);
  if (first < 0 || count < 1 || first + count > SHM_SLOT_COUNT) return VEXLOR_MISUSE_BKPT;
  if (flags != (ShmLockAcquire | ShmLockRead) && flags != (ShmLockAcquire | ShmLockWrite) &&
      flags != (ShmLockRelease | ShmLockRead) && flags != (ShmLockRelease | ShmLockWrite)) {
    return VEXLOR_MISUSE_BKPT;
  }
  ShmLink* self = wf->shm;
  if (self == nullptr) return VEXLOR_MISUSE_BKPT;
  ShmNode* node = self->node;
  const uint16_t mask = static_cast<uint16_t>(((1u << (first + count)) - 1) & ~((1u << first) - 1));
  ResultCode rc = VEXLOR_OK;
  mutex_enter(node->mutex);
  if ((flags & ShmLockRelease) != 0) {
    release_bits(node, self, static_cast<uint16_t>(mask & (self->shared_mask | self->exclusive_mask)));
    self->shared_mask = static_cast<uint16_t>(self->shared_mask & ~mask);
    self->exclusive_mask = static_cast<uint16_t>(self->exclusive_mask & ~mask);
  } else if ((flags & ShmLockRead) != 0) {
    if ((all_exclusive(node) & mask) != 0) {
      rc = VEXLOR_BUSY;
    } else {
      // Only slots nobody in this process holds yet need an OS lock.
      uint16_t missing = static_cast<uint16_t>(mask & ~others_shared(node, nullptr));
      if (missing != 0 && !lock_bits(node, missing, kLockShared)) rc = VEXLOR_BUSY;
      if (rc == VEXLOR_OK) self->shared_mask = static_cast<uint16_t>(self->shared_mask | mask);
    }
  } else {
    if (((others_shared(node, nullptr) | all_exclusive(node)) & mask) != 0) {
      rc = VEXLOR_BUSY;
    } else if (!lock_bits(node, mask, kLockExclusive)) {
      rc = VEXLOR_BUSY;
    } else {
      self->exclusive_mask = static_cast<uint16_t>(self->exclusive_mask | mask);
    }
  }
  mutex_leave(node->mutex);
  if (rc == VEXLOR_BUSY) wf->last_error = node->last_error;
  return rc;
}

void win_shm_fence(OsFile*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  mutex_leave(master);
}

ResultCode win_shm_detach(OsFile* f, int delete_flag) {
  WinFile* wf = as_win(f);
  ShmLink* self = wf->shm;
  if (self == nullptr) return VEXLOR_OK;
  ShmNode* node = self->node;
  mutex_enter(node->mutex);
  // Slots still held by this link are released, not left to the node.
  release_bits(node, self, static_cast<uint16_t>(self->shared_mask | self->exclusive_mask));
  for (ShmLink** p = &node->links; *p != nullptr; p = &(*p)->next) {
    if (*p == self) {
      *p = self->next;
      break;
    }
  }
  mutex_leave(node->mutex);
  mem_free(self);
  wf->shm = nullptr;

  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  if (--node->refs <= 0) purge_node(node, delete_flag != 0);
  mutex_leave(master);
  return VEXLOR_OK;
}

#endif  // _WIN32
