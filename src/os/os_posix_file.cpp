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

#include "core/global_config.h"
#include "core/mem.h"
#include "core/uri.h"
#include "os/os_posix.h"

namespace {

PosixFile* as_posix(OsFile* f) { return reinterpret_cast<PosixFile*>(f); }

bool ascii_iequal(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; a++, b++) {
    char x = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
    char y = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// The boolean meaning of a URI parameter value, or `fallback` when it is
// absent or not a boolean.
bool uri_boolean(const char* value, bool fallback) {
  if (value == nullptr) return fallback;
  static const char* const kTrue[] = {"1", "yes", "true", "on"};
  static const char* const kFalse[] = {"0", "no", "false", "off"};
  for (const char* t : kTrue) {
    if (ascii_iequal(value, t)) return true;
  }
  for (const char* t : kFalse) {
    if (ascii_iequal(value, t)) return false;
  }
  return fallback;
}

// ---- Mapping ----

void unmap_file(PosixFile* pf) {
  if (pf->map_base != nullptr) {
    if (sys_munmap(pf->map_base, static_cast<size_t>(pf->map_size_actual)) != 0) {
      pf->last_errno = errno;
      (void)POSIX_LOG_ERROR(VEXLOR_IO_ERROR_MAP, pf->last_errno, "posixUnmapfile", pf->path);
    }
  }
  pf->map_base = nullptr;
  pf->map_size = 0;
  pf->map_size_actual = 0;
}

// Maps the first `size` bytes (clamped to the limit, rounded down to the
// page size) of the file.  A failed mapping is logged and ignored: reads
// then go to the file.  size < 0 means "the file's current size".
ResultCode map_file(PosixFile* pf, int64_t size) {
  if (pf->map_refs > 0) return VEXLOR_OK;  // no remapping under outstanding pointers
  if (size < 0) {
    struct stat st;
    if (sys_fstat(pf->fd, &st) != 0) {
      pf->last_errno = errno;
      return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_GET_SIZE, pf->last_errno, "posixFileSize",
                             pf->path);
    }
    size = st.st_size;
  }
  if (size > pf->map_limit) size = pf->map_limit;
  int64_t page = posix_page_size();
  size -= size % page;
  if (size == 0 && pf->map_base != nullptr) unmap_file(pf);
  if (size == 0 || size == pf->map_size) return VEXLOR_OK;
  unmap_file(pf);
  void* view = sys_mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, pf->fd, 0);
  if (view == MAP_FAILED) {
    pf->last_errno = errno;
    (void)POSIX_LOG_ERROR(VEXLOR_IO_ERROR_MAP, pf->last_errno, "posixMapfile", pf->path);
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
    pf->last_errno = errno;
    rc = POSIX_LOG_ERROR(VEXLOR_IO_ERROR_CLOSE, pf->last_errno, "posixClose", pf->path);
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
  if (offset < pf->map_size) {
    int64_t n = pf->map_size - offset < amount ? pf->map_size - offset : amount;
    memcpy(out, static_cast<char*>(pf->map_base) + offset, static_cast<size_t>(n));
    if (n == amount) return VEXLOR_OK;
    out += n;
    amount -= static_cast<int>(n);
    offset += n;
  }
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
    pf->last_errno = err;
    posix_log_retries(retries);
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_READ, err, "posixRead", pf->path);
  }
  posix_log_retries(retries);
  if (got < amount) {
    memset(out + got, 0, static_cast<size_t>(amount - got));
    pf->last_errno = 0;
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
  posix_log_retries(retries);
  if (done < amount) {
    pf->last_errno = err;
    if (err == ENOSPC || err == EDQUOT) {
      return POSIX_LOG_ERROR(VEXLOR_FULL, err, "posixWrite1", pf->path);
    }
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_WRITE, err, "posixWrite2", pf->path);
  }
  return VEXLOR_OK;
}

ResultCode posix_truncate(OsFile* f, int64_t size) {
  PosixFile* pf = as_posix(f);
  if (size < 0) size = 0;
  if (pf->chunk_size > 0) {
    size = ((size + pf->chunk_size - 1) / pf->chunk_size) * pf->chunk_size;
  }
  int rc;
  do {
    rc = sys_ftruncate(pf->fd, size);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    pf->last_errno = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_SET_SIZE, pf->last_errno, "posixTruncate", pf->path);
  }
  if (pf->map_base != nullptr && size < pf->map_size) pf->map_size = size;
  return VEXLOR_OK;
}

// Makes the directory entry of a newly created file durable.  A directory
// that cannot be opened is not an error (some systems refuse it).
ResultCode sync_directory_of(PosixFile* pf) {
  if (pf->path == nullptr) return VEXLOR_OK;
  char dir[kMaxPath];
  size_t n = strlen(pf->path);
  if (n >= sizeof(dir)) return VEXLOR_OK;
  memcpy(dir, pf->path, n + 1);
  char* slash = strrchr(dir, '/');
  if (slash == nullptr) {
    dir[0] = '.';
    dir[1] = '\0';
  } else if (slash == dir) {
    dir[1] = '\0';
  } else {
    *slash = '\0';
  }
  int fd = sys_open(dir, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return VEXLOR_OK;
  int rc = sys_fsync(fd);
  int err = errno;
  (void)sys_close(fd);
  if (rc != 0 && err != EINVAL) {
    pf->last_errno = err;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_FLUSH, err, "posixSyncDirectory", dir);
  }
  return VEXLOR_OK;
}

ResultCode posix_sync(OsFile* f, int flags) {
  PosixFile* pf = as_posix(f);
  int rc;
  do {
    rc = (flags & SYNC_DATA_ONLY) != 0 ? sys_fdatasync(pf->fd) : sys_fsync(pf->fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    pf->last_errno = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_FLUSH, pf->last_errno, "posixSync", pf->path);
  }
  if ((pf->ctrl_flags & PFILE_SYNC_DIR) != 0) {
    ResultCode drc = sync_directory_of(pf);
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
    pf->last_errno = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_GET_SIZE, pf->last_errno, "posixFileSize", pf->path);
  }
  *size = st.st_size;
  return VEXLOR_OK;
}

// <0 reports the flag into *arg, 0 clears it, >0 sets it.
void flag_control(PosixFile* pf, uint8_t flag, int* arg) {
  if (*arg < 0) {
    *arg = (pf->ctrl_flags & flag) != 0 ? 1 : 0;
  } else if (*arg == 0) {
    pf->ctrl_flags = static_cast<uint8_t>(pf->ctrl_flags & ~flag);
  } else {
    pf->ctrl_flags = static_cast<uint8_t>(pf->ctrl_flags | flag);
  }
}

ResultCode posix_control(OsFile* f, int op, void* arg) {
  PosixFile* pf = as_posix(f);
  switch (op) {
    case CtlLockState:
      *static_cast<int*>(arg) = pf->lock_level;
      return VEXLOR_OK;
    case CtlLastError:
      *static_cast<int*>(arg) = pf->last_errno;
      return VEXLOR_OK;
    case CtlSizeHint: {
      if (pf->chunk_size <= 0) return VEXLOR_OK;
      int64_t hint = *static_cast<int64_t*>(arg);
      int64_t size = 0;
      ResultCode rc = posix_file_size(f, &size);
      if (rc != VEXLOR_OK) return rc;
      if (size < hint) return posix_truncate(f, hint);
      return VEXLOR_OK;
    }
    case CtlChunkSize:
      pf->chunk_size = *static_cast<int*>(arg);
      return VEXLOR_OK;
    case CtlRetryPolicy: {
      int* a = static_cast<int*>(arg);
      os_set_retry_policy(a[0], a[1]);
      int count = 0;
      int delay = 0;
      os_retry_policy(&count, &delay);
      if (a[0] <= 0) a[0] = count;
      if (a[1] <= 0) a[1] = delay;
      return VEXLOR_OK;
    }
    case CtlPersistWal:
      flag_control(pf, PFILE_PERSIST_WAL, static_cast<int*>(arg));
      return VEXLOR_OK;
    case CtlVfsName: {
      size_t n = strlen(pf->vfs->name);
      char* copy = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 1));
      *static_cast<char**>(arg) = copy;
      if (copy == nullptr) return VEXLOR_NO_MEMORY;
      memcpy(copy, pf->vfs->name, n + 1);
      return VEXLOR_OK;
    }
    case CtlPowersafeOverwrite:
      flag_control(pf, PFILE_PSOW, static_cast<int*>(arg));
      return VEXLOR_OK;
    case CtlTempName: {
      *static_cast<char**>(arg) = nullptr;
      int size = pf->vfs->max_path + 2;
      char* name = static_cast<char*>(mem_alloc(size));
      if (name == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
      ResultCode rc = posix_temp_name(pf->vfs, size, name);
      if (rc != VEXLOR_OK) {
        mem_free(name);
        return rc;
      }
      *static_cast<char**>(arg) = name;
      return VEXLOR_OK;
    }
    case CtlMmapSize: {
      int64_t* a = static_cast<int64_t*>(arg);
      int64_t limit = *a;
      int64_t max = global_config.mmap_max;
      if (limit > max) limit = max;
      *a = pf->map_limit;
      if (limit >= 0 && limit != pf->map_limit && pf->map_refs == 0) {
        pf->map_limit = limit;
        if (pf->map_base != nullptr) {
          unmap_file(pf);
          return map_file(pf, -1);
        }
      }
      return VEXLOR_OK;
    }
    default:
      return VEXLOR_UNKNOWN_OP;
  }
}

int posix_sector_bytes(OsFile*) { return 4096; }

int posix_device_flags(OsFile* f) {
  PosixFile* pf = as_posix(f);
  return DevUndeletableWhenOpen | ((pf->ctrl_flags & PFILE_PSOW) != 0 ? DevPowersafeOverwrite : 0);
}

ResultCode posix_map_fetch(OsFile* f, int64_t offset, int amount, void** out) {
  PosixFile* pf = as_posix(f);
  *out = nullptr;
  if (pf->map_limit <= 0) return VEXLOR_OK;
  if (pf->map_base == nullptr) {
    ResultCode rc = map_file(pf, -1);
    if (rc != VEXLOR_OK) return rc;
  }
  if (offset >= 0 && amount >= 0 && pf->map_size >= offset + amount && pf->map_base != nullptr) {
    *out = static_cast<char*>(pf->map_base) + offset;
    pf->map_refs++;
  }
  return VEXLOR_OK;
}

ResultCode posix_map_release(OsFile* f, int64_t, void* p) {
  PosixFile* pf = as_posix(f);
  if (p != nullptr) {
    if (pf->map_refs > 0) pf->map_refs--;
  } else {
    unmap_file(pf);
  }
  return VEXLOR_OK;
}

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
  posix_log_retries(retries);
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
    posix_sector_bytes,
    posix_device_flags,
    posix_shm_region,
    posix_shm_lock_slots,
    posix_shm_fence,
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
    flags |= OPEN_DELETE_ON_CLOSE | OPEN_CREATE | OPEN_EXCLUSIVE;
    if ((flags & OPEN_READONLY) != 0) flags = (flags & ~OPEN_READONLY) | OPEN_READWRITE;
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
      int ro = (flags & ~(OPEN_READWRITE | OPEN_CREATE)) | OPEN_READONLY;
      return posix_open(vfs, name, file, ro, out_flags);
    }
    return VEXLOR_CANTOPEN_BKPT;
  }
  if ((flags & OPEN_DELETE_ON_CLOSE) != 0) {
    // Unlinked while open: the name disappears now and the data when the
    // descriptor closes, even if the process dies first.
    (void)sys_unlink(path);
  }

  pf->vfs = vfs;
  pf->fd = fd;
  pf->lock_level = LOCK_NONE;
  pf->last_errno = 0;
  pf->path = (flags & OPEN_DELETE_ON_CLOSE) != 0 ? nullptr : name;
  pf->ctrl_flags = read_write ? 0 : PFILE_READONLY;
  bool psow = true;
  if ((flags & OPEN_MAIN_DB) != 0 && name != nullptr) {
    psow = uri_boolean(uri_parameter(name, "psow"), true);
  }
  if (psow) pf->ctrl_flags |= PFILE_PSOW;
  if (!existed && (flags & OPEN_DELETE_ON_CLOSE) == 0) {
    // A new file's directory entry must be durable before its content
    // can be relied on (a journal that vanishes at power loss cannot roll
    // back the database).
    pf->ctrl_flags |= PFILE_SYNC_DIR;
  }
  pf->map_limit = global_config.mmap_size;
  pf->base.methods = &posix_file_methods;
  if (out_flags != nullptr) *out_flags = read_write ? OPEN_READWRITE : OPEN_READONLY;
  return VEXLOR_OK;
}

#endif  // !_WIN32
