// Shared memory of the POSIX vfs: the "-shm" file of a database, mapped
// region by region with mmap, and its eight lock slots.
//
// "-shm" file layout (the content of the regions belongs to the log
// index; this layer only maps it):
//   bytes 120 .. 127   lock slot i is byte 120 + i
//   byte  128          dead-man byte, read-locked by every process that
//                      has the file attached, for as long as it does
// A process that can write-lock the dead-man byte is alone with the
// file, so whatever it holds is stale and is truncated away.
//
// The node list, the links and the slot arbitration inside the process
// are os_common_shm.cpp's; this file gives it the OS steps.  The node has
// a single descriptor, so the OS sees one lock owner per process.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "core/mem.h"
#include "os/os_posix.h"

struct ShmNode : ShmNodeBase {
  int fd;  // the "-shm" file
  int last_errno;
};

namespace {

// The OS steps of this platform, defined at the end of this namespace
// (create_node needs them to undo a half-made node).
extern const ShmHooks kShmHooks;

bool same_file(const char* shm_name, const char* db_path) {
  size_t n = strlen(db_path);
  return strncmp(shm_name, db_path, n) == 0 && strcmp(shm_name + n, "-shm") == 0;
}

void release_node(ShmNodeBase* base, bool delete_file) {
  ShmNode* node = static_cast<ShmNode*>(base);
  if (node->fd >= 0) (void)sys_close(node->fd);
  if (delete_file) (void)sys_unlink(node->name);
}

// Creates the node for `file` and takes the dead-man byte.  Master mutex
// held.  On failure nothing is left behind.
ResultCode create_node(OsFileState* file, ShmNodeBase** out) {
  *out = nullptr;
  const char* db_path = file->path;
  size_t n = strlen(db_path);
  ShmNode* node = static_cast<ShmNode*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmNode))));
  if (node == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  node->fd = -1;
  node->name = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 5));
  node->mutex = mutex_alloc(MUTEX_FAST);
  if (node->name == nullptr || node->mutex == nullptr) {
    os_shm_free_node(node, false, kShmHooks);
    return VEXLOR_IO_ERROR_NO_MEMORY;
  }
  memcpy(node->name, db_path, n);
  memcpy(node->name + n, "-shm", 5);

  node->fd = sys_open(node->name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (node->fd < 0) {
    int err = errno;
    ResultCode rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
    os_shm_free_node(node, false, kShmHooks);
    return rc;
  }
  int err = posix_lock_range(node->fd, F_WRLCK, SHM_DEADMAN_BYTE, 1);
  if (err == 0) {
    // Alone with the file: its content is left from a dead process.
    if (sys_ftruncate(node->fd, 0) != 0) {
      err = errno;
      ResultCode rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
      os_shm_free_node(node, false, kShmHooks);
      return rc;
    }
  } else if (err != EAGAIN && err != EACCES) {
    ResultCode rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
    os_shm_free_node(node, false, kShmHooks);
    return rc;
  }
  // Converts the write lock (if taken) in place: no instant without it.
  err = posix_lock_range(node->fd, F_RDLCK, SHM_DEADMAN_BYTE, 1);
  if (err != 0) {
    // Another process is inside its own attach (holding the byte
    // exclusively for a moment): a lock conflict, not an I/O error.
    ResultCode rc = (err == EAGAIN || err == EACCES)
                        ? VEXLOR_BUSY
                        : POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
    os_shm_free_node(node, false, kShmHooks);
    return rc;
  }
  *out = node;
  return VEXLOR_OK;
}

// One lock over the slot bytes from the lowest to the highest slot of
// `bits`: slots between them that are not asked for are already read-
// locked by this node, and a lock on them again changes nothing.
bool lock_slots(ShmNodeBase* base, uint16_t bits, bool exclusive) {
  ShmNode* node = static_cast<ShmNode*>(base);
  int first = 0;
  while ((bits & (1u << first)) == 0) first++;
  int last = SHM_SLOT_COUNT - 1;
  while ((bits & (1u << last)) == 0) last--;
  int err = posix_lock_range(node->fd, exclusive ? F_WRLCK : F_RDLCK, SHM_LOCK_FIRST_BYTE + first,
                             last - first + 1);
  if (err != 0) node->last_errno = err;
  return err == 0;
}

// Unlocks slot by slot; a failure is reported as busy.
ResultCode unlock_slots(ShmNodeBase* base, uint16_t bits) {
  ShmNode* node = static_cast<ShmNode*>(base);
  ResultCode rc = VEXLOR_OK;
  for (int i = 0; i < SHM_SLOT_COUNT; i++) {
    if ((bits & (1u << i)) == 0) continue;
    int err = posix_lock_range(node->fd, F_UNLCK, SHM_LOCK_FIRST_BYTE + i, 1);
    if (err != 0) {
      node->last_errno = err;
      rc = VEXLOR_BUSY;
    }
  }
  return rc;
}

ResultCode size_file(ShmNodeBase* base, int64_t need, bool extend, bool* present) {
  ShmNode* node = static_cast<ShmNode*>(base);
  *present = true;
  struct stat st;
  if (sys_fstat(node->fd, &st) != 0) {
    node->last_errno = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_errno, "posixShmMap1", node->name);
  }
  if (st.st_size >= need) return VEXLOR_OK;
  if (!extend) {
    *present = false;
    return VEXLOR_OK;
  }
  // Write a byte into every new page so the blocks exist now: a sparse
  // file would fault at first touch of the mapping when the disk is full.
  const int64_t page = posix_page_size();
  for (int64_t p = st.st_size; p < need; p = (p / page + 1) * page) {
    ssize_t w;
    do {
      w = sys_pwrite(node->fd, "", 1, static_cast<off_t>(p));
    } while (w < 0 && errno == EINTR);
    if (w != 1) {
      node->last_errno = w < 0 ? errno : ENOSPC;
      return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_errno, "posixShmMap2", node->name);
    }
  }
  if (sys_ftruncate(node->fd, static_cast<off_t>(need)) != 0) {
    node->last_errno = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_errno, "posixShmMap2", node->name);
  }
  return VEXLOR_OK;
}

// A page-aligned shared mapping that starts at the page holding the
// region's first byte.
ResultCode map_region(ShmNodeBase* base, OsFileState* file, int r, int64_t, ShmRegion* out) {
  ShmNode* node = static_cast<ShmNode*>(base);
  const int64_t page = posix_page_size();
  int64_t offset = static_cast<int64_t>(r) * node->region_size;
  int64_t shift = offset % page;
  size_t length = static_cast<size_t>(node->region_size + shift);
  void* view = sys_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, node->fd,
                        static_cast<off_t>(offset - shift));
  if (view == MAP_FAILED) {
    node->last_errno = errno;
    file->last_error = node->last_errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_MAP, node->last_errno, "posixShmMap3", node->name);
  }
  *out = ShmRegion{view, length, static_cast<char*>(view) + shift, nullptr};
  return VEXLOR_OK;
}

void unmap_region(const ShmRegion& region) { (void)sys_munmap(region.view, region.length); }

const ShmHooks kShmHooks = {same_file,  create_node,  release_node, size_file,
                            map_region, unmap_region, lock_slots,   unlock_slots};

}  // namespace

ResultCode posix_shm_region(OsFile* f, int region, int size, int extend, void volatile** out) {
  return os_shm_region(f, region, size, extend, out, kShmHooks);
}

ResultCode posix_shm_lock_slots(OsFile* f, int first, int count, int flags) {
  return os_shm_lock_slots(f, first, count, flags, kShmHooks);
}

ResultCode posix_shm_detach(OsFile* f, int delete_flag) { return os_shm_detach(f, delete_flag, kShmHooks); }

#endif  // !_WIN32
