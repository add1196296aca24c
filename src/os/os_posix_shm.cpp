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

#include <atomic>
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

struct ShmNode {
  char* name;              // "<database>-shm", owned
  Mutex* mutex;            // guards the region array and the links' masks
  int fd;                  // the "-shm" file
  int region_size;
  int region_count;        // entries of `regions`
  ShmRegionMap* regions;   // owned (mem_alloc)
  int last_errno;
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

PosixFile* as_posix(OsFile* f) { return reinterpret_cast<PosixFile*>(f); }

// Frees a node that no link uses.  Master mutex held.
void purge_node(ShmNode* node, bool delete_file) {
  for (ShmNode** p = &shm_nodes; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      break;
    }
  }
  for (int i = 0; i < node->region_count; i++) {
    if (node->regions[i].view != nullptr) (void)sys_munmap(node->regions[i].view, node->regions[i].length);
  }
  mem_free(node->regions);
  if (node->fd >= 0) (void)sys_close(node->fd);
  if (delete_file) (void)sys_unlink(node->name);
  mutex_free(node->mutex);
  mem_free(node->name);
  mem_free(node);
}

// Creates the node for `name` and takes the dead-man byte.  Master mutex
// held.  On failure nothing is left behind.
ResultCode create_node(const char* db_path, ShmNode** out) {
  *out = nullptr;
  size_t n = strlen(db_path);
  ShmNode* node = static_cast<ShmNode*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmNode))));
  if (node == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  node->fd = -1;
  node->name = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 5));
  node->mutex = mutex_alloc(MUTEX_FAST);
  if (node->name == nullptr || node->mutex == nullptr) {
    purge_node(node, false);
    return VEXLOR_IO_ERROR_NO_MEMORY;
  }
  memcpy(node->name, db_path, n);
  memcpy(node->name + n, "-shm", 5);

  node->fd = sys_open(node->name, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (node->fd < 0) {
    int err = errno;
    ResultCode rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
    purge_node(node, false);
    return rc;
  }
  int err = posix_lock_range(node->fd, F_WRLCK, SHM_DEADMAN_BYTE, 1);
  if (err == 0) {
    // Alone with the file: its content is left from a dead process.
    if (sys_ftruncate(node->fd, 0) != 0) {
      err = errno;
      ResultCode rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
      purge_node(node, false);
      return rc;
    }
  } else if (err != EAGAIN && err != EACCES) {
    ResultCode rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SHM_OPEN, err, "posixOpenShm", node->name);
    purge_node(node, false);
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
    purge_node(node, false);
    return rc;
  }
  node->next = shm_nodes;
  shm_nodes = node;
  *out = node;
  return VEXLOR_OK;
}

ResultCode attach(PosixFile* pf) {
  if (pf->path == nullptr) return VEXLOR_IO_ERROR_SHM_OPEN;
  ShmLink* link = static_cast<ShmLink*>(mem_alloc_zero(static_cast<int64_t>(sizeof(ShmLink))));
  if (link == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  size_t n = strlen(pf->path);
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  ShmNode* node = shm_nodes;
  for (; node != nullptr; node = node->next) {
    if (strncmp(node->name, pf->path, n) == 0 && strcmp(node->name + n, "-shm") == 0) break;
  }
  ResultCode rc = VEXLOR_OK;
  if (node == nullptr) rc = create_node(pf->path, &node);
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
  pf->shm = link;
  return VEXLOR_OK;
}

// Bits held shared (or exclusively) by links of the node other than `self`.
uint16_t others_shared(ShmNode* node, ShmLink* self) {
  uint16_t m = 0;
  for (ShmLink* l = node->links; l != nullptr; l = l->next) {
    if (l != self) m = static_cast<uint16_t>(m | l->shared_mask);
  }
  return m;
}

uint16_t all_exclusive(ShmNode* node) {
  uint16_t m = 0;
  for (ShmLink* l = node->links; l != nullptr; l = l->next) m = static_cast<uint16_t>(m | l->exclusive_mask);
  return m;
}

uint16_t all_shared(ShmNode* node) { return others_shared(node, nullptr); }

// Releases the OS locks of the bits in `mask` that no other link still
// holds shared, slot run by slot run.  Node mutex held.
ResultCode release_bits(ShmNode* node, ShmLink* self, uint16_t mask) {
  uint16_t keep = others_shared(node, self);
  ResultCode rc = VEXLOR_OK;
  for (int i = 0; i < SHM_SLOT_COUNT; i++) {
    uint16_t bit = static_cast<uint16_t>(1u << i);
    if ((mask & bit) == 0 || (keep & bit) != 0) continue;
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
  if (region < 0 || size <= 0) return VEXLOR_MISUSE_BKPT;
  if (pf->shm == nullptr) {
    ResultCode rc = attach(pf);
    if (rc != VEXLOR_OK) return rc;
  }
  ShmNode* node = pf->shm->node;
  mutex_enter(node->mutex);
  ResultCode rc = VEXLOR_OK;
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
      pf->last_errno = node->last_errno;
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
  PosixFile* pf = as_posix(f);
  if (first < 0 || count < 1 || first + count > SHM_SLOT_COUNT) return VEXLOR_MISUSE_BKPT;
  if (flags != (ShmLockAcquire | ShmLockRead) && flags != (ShmLockAcquire | ShmLockWrite) &&
      flags != (ShmLockRelease | ShmLockRead) && flags != (ShmLockRelease | ShmLockWrite)) {
    return VEXLOR_MISUSE_BKPT;
  }
  ShmLink* self = pf->shm;
  if (self == nullptr) return VEXLOR_MISUSE_BKPT;
  ShmNode* node = self->node;
  const uint16_t mask = static_cast<uint16_t>(((1u << (first + count)) - 1) & ~((1u << first) - 1));
  ResultCode rc = VEXLOR_OK;
  mutex_enter(node->mutex);
  if ((flags & ShmLockRelease) != 0) {
    rc = release_bits(node, self, static_cast<uint16_t>(mask & (self->shared_mask | self->exclusive_mask)));
    self->shared_mask = static_cast<uint16_t>(self->shared_mask & ~mask);
    self->exclusive_mask = static_cast<uint16_t>(self->exclusive_mask & ~mask);
  } else if ((flags & ShmLockRead) != 0) {
    if ((all_exclusive(node) & mask) != 0) {
      rc = VEXLOR_BUSY;
    } else {
      if ((all_shared(node) & mask) != mask) {
        int err = posix_lock_range(node->fd, F_RDLCK, SHM_LOCK_FIRST_BYTE + first, count);
        if (err != 0) {
          node->last_errno = err;
          rc = VEXLOR_BUSY;
        }
      }
      if (rc == VEXLOR_OK) self->shared_mask = static_cast<uint16_t>(self->shared_mask | mask);
    }
  } else {
    if (((all_shared(node) | all_exclusive(node)) & mask) != 0) {
      rc = VEXLOR_BUSY;
    } else {
      int err = posix_lock_range(node->fd, F_WRLCK, SHM_LOCK_FIRST_BYTE + first, count);
      if (err != 0) {
        node->last_errno = err;
        rc = VEXLOR_BUSY;
      } else {
        self->exclusive_mask = static_cast<uint16_t>(self->exclusive_mask | mask);
      }
    }
  }
  mutex_leave(node->mutex);
  return rc;
}

void posix_shm_fence(OsFile*) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  mutex_leave(master);
}

ResultCode posix_shm_detach(OsFile* f, int delete_flag) {
  PosixFile* pf = as_posix(f);
  ShmLink* self = pf->shm;
  if (self == nullptr) return VEXLOR_OK;
  ShmNode* node = self->node;
  mutex_enter(node->mutex);
  // Slots still held by this link are released, not left to the node.
  (void)release_bits(node, self, static_cast<uint16_t>(self->shared_mask | self->exclusive_mask));
  for (ShmLink** p = &node->links; *p != nullptr; p = &(*p)->next) {
    if (*p == self) {
      *p = self->next;
      break;
    }
  }
  mutex_leave(node->mutex);
  mem_free(self);
  pf->shm = nullptr;

  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  if (--node->refs <= 0) purge_node(node, delete_flag != 0);
  mutex_leave(master);
  return VEXLOR_OK;
}

#endif  // !_WIN32
