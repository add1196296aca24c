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
// One ShmNode per "-shm" file per process (a process-wide list under the
// static master mutex), shared by every connection of the process that
// uses that database; one ShmLink per attached OsFile.  The node has a
// single descriptor, so the OS sees one lock owner per process; the
// links' masks arbitrate between the connections inside the process and
// the OS locks only between processes.  The master mutex and a node
// mutex are never held together.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "core/mem.h"
#include "os/os_posix.h"

namespace {

struct ShmRegionMap {
  void* view;     // start of the mapping (page aligned)
  size_t length;  // bytes mapped
  char* region;   // view + alignment shift: the region's first byte
};

}  // namespace

struct ShmNode : ShmNodeBase {
  int fd;                 // the "-shm" file
  int region_size;
  int region_count;       // entries of `regions`
  ShmRegionMap* regions;  // owned (mem_alloc); guarded by the node mutex
  int last_errno;
};

namespace {

bool same_file(const char* shm_name, const char* db_path);
ResultCode create_node(OsFileState* file, ShmNodeBase** out);
void release_node(ShmNodeBase* base, bool delete_file);
bool lock_slots(ShmNodeBase* base, uint16_t bits, bool exclusive);
ResultCode unlock_slots(ShmNodeBase* base, uint16_t bits);

constexpr ShmHooks kShmHooks = {same_file, create_node, release_node, lock_slots, unlock_slots};

bool same_file(const char* shm_name, const char* db_path) {
  size_t n = strlen(db_path);
  return strncmp(shm_name, db_path, n) == 0 && strcmp(shm_name + n, "-shm") == 0;
}

void release_node(ShmNodeBase* base, bool delete_file) {
  ShmNode* node = static_cast<ShmNode*>(base);
  for (int i = 0; i < node->region_count; i++) {
    if (node->regions[i].view != nullptr) (void)sys_munmap(node->regions[i].view, node->regions[i].length);
  }
  mem_free(node->regions);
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

}  // namespace

ResultCode posix_shm_region(OsFile* f, int region, int size, int extend, void volatile** out) {
  PosixFile* pf = as_posix(f);
  *out = nullptr;
  ShmNodeBase* base = nullptr;
  ResultCode rc = os_shm_node(pf, region, size, kShmHooks, &base);
  if (rc != VEXLOR_OK) return rc;
  ShmNode* node = static_cast<ShmNode*>(base);
  mutex_enter(node->mutex);
  if (region < node->region_count && node->regions[region].region != nullptr) {
    *out = node->regions[region].region;
    mutex_leave(node->mutex);
    return VEXLOR_OK;
  }
  node->region_size = size;
  struct stat st;
  const int64_t need = static_cast<int64_t>(region + 1) * size;
  if (sys_fstat(node->fd, &st) != 0) {
    node->last_errno = errno;
    rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_errno, "posixShmMap1", node->name);
    mutex_leave(node->mutex);
    return rc;
  }
  if (st.st_size < need) {
    if (extend == 0) {
      mutex_leave(node->mutex);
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
        rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_errno, "posixShmMap2", node->name);
        mutex_leave(node->mutex);
        return rc;
      }
    }
    if (sys_ftruncate(node->fd, static_cast<off_t>(need)) != 0) {
      node->last_errno = errno;
      rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_SIZE, node->last_errno, "posixShmMap2", node->name);
      mutex_leave(node->mutex);
      return rc;
    }
  }
  if (region >= node->region_count) {
    void* grown = mem_realloc(node->regions,
                              static_cast<int64_t>(sizeof(ShmRegionMap)) * (region + 1));
    if (grown == nullptr) {
      mutex_leave(node->mutex);
      return VEXLOR_IO_ERROR_NO_MEMORY;
    }
    node->regions = static_cast<ShmRegionMap*>(grown);
    for (int r = node->region_count; r <= region; r++) node->regions[r] = ShmRegionMap{nullptr, 0, nullptr};
    node->region_count = region + 1;
  }
  const int64_t page = posix_page_size();
  for (int r = 0; r <= region; r++) {
    if (node->regions[r].region != nullptr) continue;
    int64_t offset = static_cast<int64_t>(r) * size;
    int64_t shift = offset % page;
    size_t length = static_cast<size_t>(size + shift);
    void* view = sys_mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, node->fd,
                          static_cast<off_t>(offset - shift));
    if (view == MAP_FAILED) {
      node->last_errno = errno;
      pf->last_error = node->last_errno;
      rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_MAP, node->last_errno, "posixShmMap3", node->name);
      break;
    }
    node->regions[r] = ShmRegionMap{view, length, static_cast<char*>(view) + shift};
  }
  *out = node->regions[region].region;
  mutex_leave(node->mutex);
  return rc;
}

ResultCode posix_shm_lock_slots(OsFile* f, int first, int count, int flags) {
  return os_shm_lock_slots(f, first, count, flags, kShmHooks);
}

ResultCode posix_shm_detach(OsFile* f, int delete_flag) { return os_shm_detach(f, delete_flag, kShmHooks); }

#endif  // !_WIN32
