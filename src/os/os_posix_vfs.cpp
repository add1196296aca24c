// The POSIX vfs object "posix": the name-level operations (remove,
// probe, absolute path, temporary names), dynamic libraries, randomness,
// sleep, time, error texts and logging, and its registration.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "os/os_posix.h"

namespace {

// Holds 4096 until initialisation runs, so a caller of posix_page_size before then still gets a
// usable divisor.
int64_t page_size = 4096;  // read once by posix_vfs_initialize

// GNU and XSI strerror_r differ in their result; both overloads make a
// pointer to the text out of what the library returned.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  // The XSI form returns an error number; a nonzero one becomes null, which sends posix_error_text
  // to its own unknown-error text.
  return rc == 0 ? buf : nullptr;
}
// The GNU form may return a static string and leave the buffer untouched, so only the returned
// pointer counts.
[[maybe_unused]] const char* strerror_result(const char* r, const char*) { return r; }

ResultCode posix_remove(Vfs*, const char* name, int sync_dir);
ResultCode posix_probe(Vfs*, const char* name, int kind, int* out);
ResultCode posix_absolute_path(Vfs*, const char* name, int n_out, char* out);
int posix_random_bytes(Vfs*, int n, char* buf);
int posix_sleep_micros(Vfs*, int micros);
int posix_last_error_text(Vfs*, int n, char* buf);
ResultCode posix_julian_millis(Vfs*, int64_t* out);

// The initialisers are positional: each entry must stay in the order of the fields of Vfs.
Vfs posix_vfs = {
    3,
    static_cast<int>(sizeof(PosixFile)),
    kMaxPath,
    nullptr,
    "posix",
    nullptr,
    posix_open,
    posix_remove,
    posix_probe,
    posix_absolute_path,
    posix_lib_open,
    posix_lib_error,
    posix_lib_symbol,
    posix_lib_close,
    posix_random_bytes,
    posix_sleep_micros,
    os_julian_day,
    posix_last_error_text,
    posix_julian_millis,
    posix_set_os_call,
    posix_get_os_call,
    posix_next_os_call,
};

// Copies `src` (n bytes) to out[*len..) if it fits below `limit`
// (terminator included).
bool append(char* out, int* len, int limit, const char* src, int n) {
  // The extra 1 is the terminator: with limit 10 and *len 4, 5 bytes fit (4 + 5 + 1 = 10) and 6 do
  // not. On failure neither out nor *len changes.
  if (*len + n + 1 > limit) return false;
  memcpy(out + *len, src, static_cast<size_t>(n));
  *len += n;
  out[*len] = '\0';
  return true;
}

// Unlinks in a loop: an interrupted call is repeated at once and uncounted, a transient error goes
// through posix_retry_transient, and anything else ends the loop. A missing file gets its own
// result code, so callers can tell it from a real failure.
ResultCode posix_remove(Vfs*, const char* name, int sync_dir) {
  int retries = 0;
  for (;;) {
    if (sys_unlink(name) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ENOTDIR) {
      os_log_retries(retries);
      return VEXLOR_IO_ERROR_REMOVE_MISSING;
    }
    if (posix_retry_transient(err, &retries)) continue;
    os_log_retries(retries);
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_REMOVE, err, "posixDelete", name);
  }
  os_log_retries(retries);
  // The removal is a change to the parent directory, so that directory must be flushed for it to
  // survive a power loss.
  if (sync_dir != 0) return posix_sync_directory(name, nullptr);
  return VEXLOR_OK;
}

// Stats the name first, with the same retry scheme as posix_remove. Absence is a successful answer
// of 0; only other stat failures are returned as errors.
ResultCode posix_probe(Vfs*, const char* name, int kind, int* out) {
  *out = 0;
  struct stat st;
  int retries = 0;
  for (;;) {
    if (sys_stat(name, &st) == 0) break;
    int err = errno;
    if (err == EINTR) continue;
    if (err == ENOENT || err == ENOTDIR) {
      os_log_retries(retries);
      return VEXLOR_OK;  // absent
    }
    if (posix_retry_transient(err, &retries)) continue;
    os_log_retries(retries);
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_PROBE, err, "posixAccess", name);
  }
  os_log_retries(retries);
  switch (kind) {
    case PROBE_EXISTS:
      // An empty file counts as absent: a zero-length journal is no journal.
      *out = st.st_size > 0 ? 1 : 0;
      break;
    // A refused access check is an answer too: it yields 0 with VEXLOR_OK, whatever errno says.
    case PROBE_READWRITE:
      *out = sys_access(name, R_OK | W_OK) == 0 ? 1 : 0;
      break;
    default:
      *out = sys_access(name, R_OK) == 0 ? 1 : 0;
      break;
  }
  return VEXLOR_OK;
}

// Joins strings only: "." and ".." parts and symbolic links stay as they are. A relative name is
// put behind the data directory if one is set, else behind the current directory.
ResultCode posix_absolute_path(Vfs* vfs, const char* name, int n_out, char* out) {
  int limit = n_out < vfs->max_path ? n_out : vfs->max_path;
  if (limit <= 0) return VEXLOR_CANNOT_OPEN_FULL_PATH;
  out[0] = '\0';
  int len = 0;
  int n = static_cast<int>(strlen(name));
  const char* data_dir = os_data_directory();
  if (name[0] != '/' && data_dir != nullptr) {
    int d = static_cast<int>(strlen(data_dir));
    if (!append(out, &len, limit, data_dir, d) ||
        (d > 0 && data_dir[d - 1] != '/' && !append(out, &len, limit, "/", 1)) ||
        !append(out, &len, limit, name, n)) {
      return POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, ENAMETOOLONG, "posixFullPathname1",
                             name);
    }
    return VEXLOR_OK;
  }
  if (name[0] == '/') {
    if (!append(out, &len, limit, name, n)) {
      return POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, ENAMETOOLONG, "posixFullPathname2",
                             name);
    }
    return VEXLOR_OK;
  }
  if (sys_getcwd(out, static_cast<size_t>(limit)) == nullptr) {
    out[0] = '\0';
    return POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, errno, "posixFullPathname3", name);
  }
  len = static_cast<int>(strlen(out));
  // The root directory already ends in a slash: "/" and "a.db" give "/a.db", while "/home" needs
  // the separator to give "/home/a.db".
  if ((len == 0 || out[len - 1] != '/') && !append(out, &len, limit, "/", 1)) {
    return POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, ENAMETOOLONG, "posixFullPathname4",
                           name);
  }
  if (!append(out, &len, limit, name, n)) {
    return POSIX_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, ENAMETOOLONG, "posixFullPathname4",
                           name);
  }
  return VEXLOR_OK;
}

// Returns the number of bytes stored, which can be less than n; a device read that stops early is
// returned as it is, without the fallback.
int posix_random_bytes(Vfs*, int n, char* buf) {
  if (n <= 0) return 0;
  int got = 0;
  int fd = sys_open("/dev/urandom", O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    // One read may deliver fewer bytes than asked for, so reading continues behind those already
    // stored until n is reached, or end of file or an error stops it.
    while (got < n) {
      ssize_t r = sys_read(fd, buf + got, static_cast<size_t>(n - got));
      if (r > 0) {
        got += static_cast<int>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    (void)sys_close(fd);
  }
  if (got > 0) return got;
  // No random device: the time and the process id, as far as they fit.
  struct timespec ts = {};
  (void)sys_clock_gettime(CLOCK_REALTIME, &ts);
  pid_t pid = sys_getpid();
  int k = static_cast<int>(sizeof(ts)) < n ? static_cast<int>(sizeof(ts)) : n;
  memcpy(buf, &ts, static_cast<size_t>(k));
  got = k;
  // The process id goes in whole or not at all. With a 16-byte timespec and a 4-byte pid_t, n = 20
  // takes both, while n = 18 returns 16.
  if (got + static_cast<int>(sizeof(pid)) <= n) {
    memcpy(buf + got, &pid, sizeof(pid));
    got += static_cast<int>(sizeof(pid));
  }
  return got;
}

// Rounds up to whole milliseconds, so a short request still sleeps: 1500 becomes 2 ms and returns
// 2000. The result is the rounded request, not a measured time.
int posix_sleep_micros(Vfs*, int micros) {
  int ms = (micros + 999) / 1000;
  posix_sleep_ms(ms);
  return ms * 1000;
}

ResultCode posix_julian_millis(Vfs*, int64_t* out) {
  // The Unix epoch is Julian day 2440587.5.
  constexpr int64_t kUnixEpochJulianMs = 210866760000000LL;
  struct timespec ts = {};
  // The epoch constant is 2440587.5 days x 86400000 ms. A clock reading of 1 s and 500000000 ns
  // adds 1000 + 500 to it; fractions of a millisecond are dropped.
  if (sys_clock_gettime(CLOCK_REALTIME, &ts) != 0) {
    *out = 0;
    return VEXLOR_ERROR;
  }
  *out = kUnixEpochJulianMs + static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  return VEXLOR_OK;
}

// Describes the calling thread's current errno, not an error saved in a file handle, so it must be
// called before another library call changes errno.
int posix_last_error_text(Vfs*, int n, char* buf) {
  posix_error_text(errno, n, buf);
  return 0;
}

}  // namespace

// ---- Shared helpers ----

void posix_error_text(int err, int n, char* buf) {
  if (n <= 0) return;
  char tmp[500];
  tmp[0] = '\0';
  // Overload resolution on the return type of strerror_r picks the matching strerror_result at
  // compile time.
  const char* text = strerror_result(strerror_r(err, tmp, sizeof(tmp)), tmp);
  if (text == nullptr || text[0] == '\0') {
    os_unknown_error_text(static_cast<uint32_t>(err), static_cast<int>(sizeof(tmp)), tmp);
    text = tmp;
  }
  os_copy_first_line(text, n, buf);
}

// Hands `code` back unchanged so that a caller can log and return in one statement. A null path is
// logged as an empty string.
ResultCode posix_log_error(ResultCode code, int line, int err, const char* routine,
                           const char* path) {
  char message[500];
  posix_error_text(err, static_cast<int>(sizeof(message)), message);
  log_message(code, "os_posix:%d: (%d) %s(%s) - %s", line, err, routine,
              path != nullptr ? path : "", message);
  return code;
}

// Sleeps before returning true, so the caller can repeat its call at once. `n` is the caller's
// retry count, started at 0 for each operation; a negative delay from os_next_retry_delay means no
// more tries.
bool posix_retry_transient(int err, int* n) {
  if (err != EAGAIN && err != EBUSY) return false;
  int delay = os_next_retry_delay(n);
  if (delay < 0) return false;
  posix_sleep_ms(delay);
  return true;
}

void posix_sleep_ms(int ms) {
  if (ms <= 0) return;
  struct timespec req;
  req.tv_sec = ms / 1000;
  // nanosleep rejects a nanosecond part of a full second or more, hence the split: 1500 ms becomes
  // 1 s and 500000000 ns. After a signal the loop below sleeps only the remainder, so the total
  // stays the same.
  req.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  struct timespec rem;
  while (sys_nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int64_t posix_page_size() { return page_size; }

// Flushes the directory that holds `path`: "/a/b.db" gives "/a", "/b.db" gives "/", and "b.db"
// gives ".". This is best effort: a path too long for the buffer or a directory that cannot be
// opened counts as success.
ResultCode posix_sync_directory(const char* path, int* err_out) {
  char dir[kMaxPath];
  size_t n = strlen(path);
  if (n >= sizeof(dir)) return VEXLOR_OK;
  memcpy(dir, path, n + 1);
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
  // Saved before the close, which may overwrite errno. It has meaning only when rc is nonzero.
  int err = errno;
  (void)sys_close(fd);
  // EINVAL says that the descriptor does not support syncing, which is not treated as a failed
  // flush.
  if (rc != 0 && err != EINVAL) {
    if (err_out != nullptr) *err_out = err;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_FLUSH, err, "posixSyncDirectory", dir);
  }
  return VEXLOR_OK;
}

// Picks a directory, copies it with a trailing slash and lets os_append_temp_suffix finish the
// name. The configured directory is taken without a probe; otherwise the first usable candidate
// wins.
ResultCode posix_temp_name(Vfs* vfs, int buf_size, char* buf) {
  int m = vfs->max_path;
  // Keeps two bytes of the buffer beyond m; the last length check below counts on them.
  if (m > buf_size - 2) m = buf_size - 2;
  if (buf_size > 0) buf[0] = '\0';
  const char* dir = os_temp_directory();
  if (dir != nullptr) {
    if (static_cast<int>(strlen(dir)) + 1 > m - 7 - 15) {
      return POSIX_LOG_ERROR(VEXLOR_ERROR, 0, "posixGetTempname1", dir);
    }
  } else {
    const char* candidates[] = {sys_getenv("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp"};
    for (const char* c : candidates) {
      struct stat st;
      if (c == nullptr || c[0] == '\0') continue;
      if (sys_stat(c, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // Creating a file in a directory needs both write and search permission.
      if (sys_access(c, W_OK | X_OK) != 0) continue;
      dir = c;
      break;
    }
    if (dir == nullptr) {
      return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_TEMP_DIR, errno, "posixGetTempname2", "");
    }
  }
  int len = static_cast<int>(strlen(dir));
  // Must come before the slash test, which reads buf[len - 1].
  if (len == 0) return POSIX_LOG_ERROR(VEXLOR_ERROR, 0, "posixGetTempname4", dir);
  if (len > m) return POSIX_LOG_ERROR(VEXLOR_ERROR, 0, "posixGetTempname3", dir);
  memcpy(buf, dir, static_cast<size_t>(len));
  if (buf[len - 1] != '/') {
    if (len + 1 >= m - 7 - 14) return POSIX_LOG_ERROR(VEXLOR_ERROR, 0, "posixGetTempname4", dir);
    buf[len++] = '/';
  }
  // Reserves 24 bytes behind the slash. With m = 100, a directory of up to 78 characters including
  // its slash passes (78 + 24 = 102), and 79 fails.
  if (len + 7 + 17 > m + 2) return POSIX_LOG_ERROR(VEXLOR_ERROR, 0, "posixGetTempname5", dir);
  os_append_temp_suffix(buf, len);
  return VEXLOR_OK;
}

// ---- Dynamic libraries ----

void* posix_lib_open(Vfs*, const char* filename) {
  // RTLD_NOW makes an unresolved function fail here instead of at its first call; RTLD_GLOBAL
  // offers the library's symbols to libraries loaded later.
  return sys_dlopen(filename, RTLD_NOW | RTLD_GLOBAL);
}

void posix_lib_error(Vfs*, int n, char* buf) {
  if (n <= 0) return;
  // dlerror returns null when nothing has failed since its last call, and reading the text clears
  // it, so a second request gives an empty string.
  const char* text = sys_dlerror();
  if (text == nullptr) text = "";
  int i = 0;
  for (; i < n - 1 && text[i] != '\0'; i++) buf[i] = text[i];
  buf[i] = '\0';
}

OsCallEntry posix_lib_symbol(Vfs*, void* handle, const char* symbol) {
  return reinterpret_cast<OsCallEntry>(sys_dlsym(handle, symbol));
}

void posix_lib_close(Vfs*, void* handle) { (void)sys_dlclose(handle); }

// ---- Registration ----

ResultCode posix_vfs_initialize() {
  long ps = sys_sysconf(_SC_PAGESIZE);
  // sysconf returns -1 on failure. The size is stored before registration, so it is in place once
  // the vfs can be found.
  page_size = ps > 0 ? ps : 4096;
  return vfs_register(&posix_vfs, true);
}

ResultCode posix_vfs_shutdown() { return vfs_unregister(&posix_vfs); }

#endif  // !_WIN32
