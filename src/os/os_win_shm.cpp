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
// The node list, the links and the slot arbitration inside the process
// are os_common_shm.cpp's; this file gives it the OS steps (names compare
// without case, as Windows does).  The node has one handle, so the OS
// sees one lock owner per process.  Slots are locked and unlocked one
// byte at a time, because Windows unlocks only exactly the ranges it
// locked.
#if defined(_WIN32)

#include <cstring>

#include "core/mem.h"
#include "os/os_win.h"

namespace {

constexpr DWORD kLockShared = LOCKFILE_FAIL_IMMEDIATELY;
constexpr DWORD kLockExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;

}  // namespace

// The regions' views are aligned to the allocation granularity, and each
// keeps its file-mapping object in ShmRegion::mapping.
struct ShmNode : ShmNodeBase {
  WinFile file;  // the "-shm" file (file.base.methods null until open)
  DWORD last_error;
};

namespace {

// The OS steps of this platform, defined at the end of this namespace
// (create_node needs them to undo a half-made node).
extern const ShmHooks kShmHooks;

// Names compare without case, as Windows does.
bool same_file(const char* shm_name, const char* db_path) {
  size_t n = strlen(db_path);
  return strlen(shm_name) == n + 4 && os_ascii_iequal(shm_name + n, "-shm") &&
         os_ascii_iequal_n(shm_name, db_path, n);
}

void release_node(ShmNodeBase* base, bool delete_file) {
  ShmNode* node = static_cast<ShmNode*>(base);
  (void)close_os_file(&node->file.base);
  if (delete_file && node->name != nullptr && node->file.vfs != nullptr) {
    (void)node->file.vfs->xRemove(node->file.vfs, node->name, 0);
  }
}

// Creates the node for `file` and takes the dead-man byte.  Master mutex
// held.  On failure nothing is left behind.
ResultCode create_node(OsFileState* file, ShmNodeBase** out) {
  *out = nullptr;
  const char* db_path = file->path;
  size_t n = strlen(db_path);
  ShmNode* node = static_cast<ShmNode*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmNode))));
  if (node == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  // Two NULs: the name is followed by an empty URI parameter list.
  node->name = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 6));
  node->mutex = mutex_alloc(MUTEX_FAST);
  if (node->name == nullptr || node->mutex == nullptr) {
    os_shm_free_node(node, false, kShmHooks);
    return VEXLOR_IO_ERROR_NO_MEMORY;
  }
  memcpy(node->name, db_path, n);
  memcpy(node->name + n, "-shm", 5);
  node->name[n + 5] = '\0';

  int granted = 0;
  ResultCode rc = win_open(file->vfs, node->name, &node->file.base,
                           OPEN_WAL | OPEN_READWRITE | OPEN_CREATE, &granted);
  if (rc != VEXLOR_OK) {
    if (rc != VEXLOR_IO_ERROR_NO_MEMORY) {
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, node->file.last_error, "winOpenShm", node->name);
    }
    os_shm_free_node(node, false, kShmHooks);
    return rc;
  }
  HANDLE h = node->file.handle;
  if (win_lock_bytes(h, kLockExclusive, SHM_DEADMAN_BYTE, 1)) {
    // Alone with the file: its content is left from a dead process.
    rc = win_truncate(&node->file.base, 0);
    (void)win_unlock_bytes(h, SHM_DEADMAN_BYTE, 1);
    if (rc != VEXLOR_OK) {
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, node->file.last_error, "winOpenShm", node->name);
      os_shm_free_node(node, false, kShmHooks);
      return rc;
    }
  }
  if (!win_lock_bytes(h, kLockShared, SHM_DEADMAN_BYTE, 1)) {
    // Another process is inside its own attach, holding the byte
    // exclusively for a moment: a lock conflict, not an I/O error.
    node->last_error = win_call(GetLastError)();
    os_shm_free_node(node, false, kShmHooks);
    return VEXLOR_BUSY;
  }
  *out = node;
  return VEXLOR_OK;
}

// Unlocks slot by slot (Windows unlocks only exactly the ranges it
// locked); a failure is recorded, not returned.
ResultCode unlock_slots(ShmNodeBase* base, uint16_t bits) {
  ShmNode* node = static_cast<ShmNode*>(base);
  for (int i = 0; i < SHM_SLOT_COUNT; i++) {
    if ((bits & (1u << i)) == 0) continue;
    if (!win_unlock_bytes(node->file.handle, SHM_LOCK_FIRST_BYTE + i, 1)) {
      node->last_error = win_call(GetLastError)();
    }
  }
  return VEXLOR_OK;
}

// Locks the slots of `bits` one byte each; on a conflict releases what it
// took and answers false.
bool lock_slots(ShmNodeBase* base, uint16_t bits, bool exclusive) {
  ShmNode* node = static_cast<ShmNode*>(base);
  const DWORD flags = exclusive ? kLockExclusive : kLockShared;
  for (int i = 0; i < SHM_SLOT_COUNT; i++) {
    if ((bits & (1u << i)) == 0) continue;
    if (win_lock_bytes(node->file.handle, flags, SHM_LOCK_FIRST_BYTE + i, 1)) continue;
    node->last_error = win_call(GetLastError)();
    for (int j = 0; j < i; j++) {
      if ((bits & (1u << j)) != 0) (void)win_unlock_bytes(node->file.handle, SHM_LOCK_FIRST_BYTE + j, 1);
    }
    return false;
  }
  return true;
}

ResultCode size_file(ShmNodeBase* base, int64_t need, bool extend, bool* present) {
  ShmNode* node = static_cast<ShmNode*>(base);
  *present = true;
  int64_t have = 0;
  if (win_file_size(&node->file.base, &have) != VEXLOR_OK) {
    node->last_error = node->file.last_error;
    return WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_error, "winShmMap1", node->name);
  }
  if (have >= need) return VEXLOR_OK;
  if (!extend) {
    *present = false;
    return VEXLOR_OK;
  }
  if (win_truncate(&node->file.base, need) != VEXLOR_OK) {
    node->last_error = node->file.last_error;
    return WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_error, "winShmMap2", node->name);
  }
  return VEXLOR_OK;
}

// A mapping object covering the first `need` bytes and a view of it that
// starts at the allocation-granularity boundary below the region.
ResultCode map_region(ShmNodeBase* base, OsFileState* file, int r, int64_t need, ShmRegion* out) {
  ShmNode* node = static_cast<ShmNode*>(base);
  const int64_t granularity = win_system_info().dwAllocationGranularity > 0
                                  ? win_system_info().dwAllocationGranularity
                                  : 65536;
  const int size = node->region_size;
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
    file->last_error = static_cast<int>(node->last_error);
    ResultCode rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_SHM_MAP, node->last_error, "winShmMap3", node->name);
    if (mapping != nullptr) (void)win_call(CloseHandle)(mapping);
    return rc;
  }
  *out = ShmRegion{view, static_cast<size_t>(size + shift), static_cast<char*>(view) + shift, mapping};
  return VEXLOR_OK;
}

void unmap_region(const ShmRegion& region) {
  (void)win_call(UnmapViewOfFile)(region.view);
  if (region.mapping != nullptr) (void)win_call(CloseHandle)(region.mapping);
}

const ShmHooks kShmHooks = {same_file,  create_node,  release_node, size_file,
                            map_region, unmap_region, lock_slots,   unlock_slots};

}  // namespace

ResultCode win_shm_region(OsFile* f, int region, int size, int extend, void volatile** out) {
  return os_shm_region(f, region, size, extend, out, kShmHooks);
}

ResultCode win_shm_lock_slots(OsFile* f, int first, int count, int flags) {
  ResultCode rc = os_shm_lock_slots(f, first, count, flags, kShmHooks);
  WinFile* wf = as_win(f);
  if (rc == VEXLOR_BUSY) wf->last_error = static_cast<int>(static_cast<ShmNode*>(wf->shm->node)->last_error);
  return rc;
}

ResultCode win_shm_detach(OsFile* f, int delete_flag) { return os_shm_detach(f, delete_flag, kShmHooks); }

#endif  // _WIN32
