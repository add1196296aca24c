// The POSIX open file: open, close, positioned reads and writes, size,
// sync, file controls and the read-only memory mapping of the file.
//
// Locks live in os_posix_lock.cpp and shared memory in os_posix_shm.cpp.
// Writes always go through pwrite: on a system with a unified buffer
// cache the shared read-only mapping sees them at once, so the view is
// never written through.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "core/mem.h"
#include "os/os_posix.h"

namespace {

// ---- Mapping ----

void unmap_file(OsFileState* s) {
  PosixFile* pf = static_cast<PosixFile*>(s);
  if (pf->map_base != nullptr) {
    if (sys_munmap(pf->map_base, static_cast<size_t>(pf->map_size_actual)) != 0) {
      pf->last_error = errno;
      (void)POSIX_LOG_ERROR(VEXLOR_IO_ERROR_MAP, pf->last_error, "posixUnmapfile", pf->path);
    }
  }
  pf->map_base = nullptr;
  pf->map_size = 0;
  pf->map_size_actual = 0;
}

// Maps the file's current size (clamped to the limit, rounded down to
// the page size).  A failed mapping is logged and ignored: reads then go
// to the file.
ResultCode map_file(OsFileState* s) {
  PosixFile* pf = static_cast<PosixFile*>(s);
  if (pf->map_refs > 0) return VEXLOR_OK;  // no remapping under outstanding pointers
  struct stat st;
  if (sys_fstat(pf->fd, &st) != 0) {
    pf->last_error = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_GET_SIZE, pf->last_error, "posixFileSize", pf->path);
  }
  int64_t size = st.st_size;
  if (size > pf->map_limit) size = pf->map_limit;
  int64_t page = posix_page_size();
  size -= size % page;
  if (size == 0 && pf->map_base != nullptr) unmap_file(pf);
  if (size == 0 || size == pf->map_size) return VEXLOR_OK;
  unmap_file(pf);
  void* view = sys_mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, pf->fd, 0);
  if (view == MAP_FAILED) {
    pf->last_error = errno;
    (void)POSIX_LOG_ERROR(VEXLOR_IO_ERROR_MAP, pf->last_error, "posixMapfile", pf->path);
    return VEXLOR_OK;
  }
  pf->map_base = view;
  pf->map_size = size;
  pf->map_size_actual = size;
  return VEXLOR_OK;
}

// ---- File slots ----

ResultCode posix_close(OsFile* f) {
  PosixFile* pf = as_posix(f);
  if (pf->shm != nullptr) (void)posix_shm_detach(f, 0);
  unmap_file(pf);
  ResultCode rc = VEXLOR_OK;
  if (pf->fd >= 0 && sys_close(pf->fd) != 0 && errno != EINTR) {
    // The descriptor is gone either way on POSIX: never close it twice.
    pf->last_error = errno;
    rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_CLOSE, pf->last_error, "posixClose", pf->path);
  }
  pf->fd = -1;
  pf->lock_level = LOCK_NONE;
  pf->base.methods = nullptr;
  return rc;
}

ResultCode posix_read(OsFile* f, void* buf, int amount, int64_t offset) {
  PosixFile* pf = as_posix(f);
  char* out = static_cast<char*>(buf);
  if (amount <= 0) return VEXLOR_OK;
  int mapped = os_read_mapped(pf, out, amount, offset);
  if (mapped == amount) return VEXLOR_OK;
  out += mapped;
  amount -= mapped;
  offset += mapped;
  int got = 0;
  int retries = 0;
  while (got < amount) {
    ssize_t n = sys_pread(pf->fd, out + got, static_cast<size_t>(amount - got), offset + got);
    if (n > 0) {
      got += static_cast<int>(n);
      continue;
    }
    if (n == 0) break;  // end of file
    int err = errno;
    if (err == EINTR) continue;
    if (posix_retry_transient(err, &retries)) continue;
    pf->last_error = err;
    os_log_retries(retries);
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_READ, err, "posixRead", pf->path);
  }
  os_log_retries(retries);
  if (got < amount) {
    memset(out + got, 0, static_cast<size_t>(amount - got));
    pf->last_error = 0;
    return VEXLOR_IO_ERROR_PARTIAL_READ;
  }
  return VEXLOR_OK;
}

ResultCode posix_write(OsFile* f, const void* buf, int amount, int64_t offset) {
  PosixFile* pf = as_posix(f);
  const char* in = static_cast<const char*>(buf);
  int done = 0;
  int retries = 0;
  int err = 0;
  while (done < amount) {
    ssize_t n = sys_pwrite(pf->fd, in + done, static_cast<size_t>(amount - done),
                           offset + done);
    if (n > 0 && n <= amount - done) {
      done += static_cast<int>(n);
      continue;
    }
    if (n >= 0) {  // wrote nothing (or nonsense): stop with what errno says
      err = n == 0 ? ENOSPC : EIO;
      break;
    }
    err = errno;
    if (err == EINTR) continue;
    if (posix_retry_transient(err, &retries)) continue;
    break;
  }
  os_log_retries(retries);
  if (done < amount) {
    pf->last_error = err;
    if (err == ENOSPC || err == EDQUOT) {
      return POSIX_LOG_ERROR(VEXLOR_FULL, err, "posixWrite1", pf->path);
    }
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_WRITE, err, "posixWrite2", pf->path);
  }
  return VEXLOR_OK;
}

ResultCode posix_truncate(OsFile* f, int64_t size) {
  PosixFile* pf = as_posix(f);
  size = os_chunked_size(pf, size);
  int rc;
  do {
    rc = sys_ftruncate(pf->fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    pf->last_error = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SET_SIZE, pf->last_error, "posixTruncate", pf->path);
  }
  os_clip_map(pf, size);
  return VEXLOR_OK;
}

// Where fdatasync makes the data durable together with all the metadata
// needed to read it back (the size included), as on Linux, every sync is
// one: what fsync adds is the file times, and flushing those forces a
// file-system journal commit on every sync of a file rewritten in place
// (the database at each commit, the journal header).  Elsewhere only a
// request with the data-only flag uses it.
#if defined(__linux__)
constexpr bool kDataSyncSuffices = true;
#else
constexpr bool kDataSyncSuffices = false;
#endif

ResultCode posix_sync(OsFile* f, int flags) {
  PosixFile* pf = as_posix(f);
  const bool data_only = kDataSyncSuffices || (flags & SYNC_DATA_ONLY) != 0;
  int rc;
  do {
    rc = data_only ? sys_fdatasync(pf->fd) : sys_fsync(pf->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    pf->last_error = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_FLUSH, pf->last_error, "posixSync", pf->path);
  }
  if ((pf->ctrl_flags & PFILE_SYNC_DIR) != 0) {
    ResultCode drc = pf->path != nullptr ? posix_sync_directory(pf->path, &pf->last_error) : VEXLOR_OK;
    if (drc != VEXLOR_OK) return drc;
    pf->ctrl_flags = static_cast<uint8_t>(pf->ctrl_flags & ~PFILE_SYNC_DIR);
  }
  return VEXLOR_OK;
}

ResultCode posix_file_size(OsFile* f, int64_t* size) {
  PosixFile* pf = as_posix(f);
  *size = 0;
  struct stat st;
  if (sys_fstat(pf->fd, &st) != 0) {
    pf->last_error = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_GET_SIZE, pf->last_error, "posixFileSize", pf->path);
  }
  *size = st.st_size;
  return VEXLOR_OK;
}

constexpr OsFileHooks kFileHooks = {posix_temp_name, unmap_file, map_file};

ResultCode posix_control(OsFile* f, int op, void* arg) {
  return os_file_control(f, op, arg, kFileHooks);
}

ResultCode posix_map_fetch(OsFile* f, int64_t offset, int amount, void** out) {
  return os_map_fetch(f, offset, amount, out, kFileHooks);
}

ResultCode posix_map_release(OsFile* f, int64_t, void* p) { return os_map_release(f, p, kFileHooks); }

// One open attempt with the transient-error retry.  Returns the fd or -1
// with *err set.
int open_with_retry(const char* path, int oflags, int* err) {
  int retries = 0;
  int fd;
  for (;;) {
    fd = sys_open(path, oflags, 0644);
    if (fd >= 0) break;
    *err = errno;
    if (*err == EINTR) continue;
    if (!posix_retry_transient(*err, &retries)) break;
  }
  os_log_retries(retries);
  return fd;
}

}  // namespace

const OsFileMethods posix_file_methods = {
    3,
    posix_close,
    posix_read,
    posix_write,
    posix_truncate,
    posix_sync,
    posix_file_size,
    posix_raise_lock,
    posix_lower_lock,
    posix_test_reserved,
    posix_control,
    os_sector_bytes,
    os_device_flags,
    posix_shm_region,
    posix_shm_lock_slots,
    os_shm_fence,
    posix_shm_detach,
    posix_map_fetch,
    posix_map_release,
};

ResultCode posix_open(Vfs* vfs, const char* name, OsFile* file, int flags, int* out_flags) {
  // The record is the caller's raw storage: give it a defined state first.
  PosixFile* pf = new (file) PosixFile{};
  pf->base.methods = nullptr;
  pf->fd = -1;
  if (out_flags != nullptr) *out_flags = 0;

  // A null name is a fresh temporary file; it never outlives its handle.
  char temp[kMaxPath + 2];
  const char* path = name;
  if (path == nullptr || path[0] == '\0') {
    ResultCode rc = posix_temp_name(vfs, static_cast<int>(sizeof(temp)), temp);
    if (rc != VEXLOR_OK) return rc;
    path = temp;
    flags = os_temp_file_flags(flags);
  }

  struct stat st;
  bool existed = false;
  if (sys_stat(path, &st) == 0) {
    existed = true;
    if (S_ISDIR(st.st_mode)) {
      return POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN_DIRECTORY, EISDIR, "posixOpen", path);
    }
  }

  bool read_write = (flags & OPEN_READWRITE) != 0;
  int oflags = O_CLOEXEC | (read_write ? O_RDWR : O_RDONLY);
  if ((flags & OPEN_CREATE) != 0 && read_write) oflags |= O_CREAT;
  if ((flags & OPEN_EXCLUSIVE) != 0 && read_write) oflags |= O_EXCL;
  int err = 0;
  int fd = open_with_retry(path, oflags, &err);
  if (fd < 0) {
    (void)POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN, err, "posixOpen", path);
    if (read_write && (flags & OPEN_EXCLUSIVE) == 0) {
      return posix_open(vfs, name, file, os_read_only_flags(flags), out_flags);
    }
    return VEXLOR_CANTOPEN_BKPT;
  }
  if ((flags & OPEN_DELETE_ON_CLOSE) != 0) {
    // Unlinked while open: the name disappears now and the data when the
    // descriptor closes, even if the process dies first.
    (void)sys_unlink(path);
  }

  pf->fd = fd;
  os_file_opened(pf, vfs, name, (flags & OPEN_DELETE_ON_CLOSE) != 0 ? nullptr : name, flags,
                 read_write);
  if (!existed && (flags & OPEN_DELETE_ON_CLOSE) == 0) {
    // A new file's directory entry must be durable before its content
    // can be relied on (a journal that vanishes at power loss cannot roll
    // back the database).
    pf->ctrl_flags |= PFILE_SYNC_DIR;
  }
  pf->base.methods = &posix_file_methods;
  if (out_flags != nullptr) *out_flags = read_write ? OPEN_READWRITE : OPEN_READONLY;
  return VEXLOR_OK;
}

#endif  // !_WIN32
