// Internals of the POSIX vfs, shared by its os_posix_*.cpp files.
//
// Every system call goes through the OS call table (os_posix_syscall.cpp)
// so that a test can replace any entry by name and make it fail.  The
// entries have fixed signatures (open and fcntl take their third
// argument explicitly) so that a replacement can be written without
// variadics.
#pragma once

#if !defined(_WIN32)  // the Windows build has its own layer (os_win.h)

#include <sys/stat.h>
#include <sys/types.h>
#include <ctime>
#include <cstdint>

#include "core/mutex.h"
#include "core/result.h"
#include "os/os_common.h"
#include "os/vfs.h"

struct flock;

// ---- The OS call table ----
// X(name, return type, parameter list, argument list)
#define VEXLOR_POSIX_CALLS(X)                                                       \
  X(open, int, (const char* path, int flags, int mode), (path, flags, mode))         \
  X(close, int, (int fd), (fd))                                                      \
  X(access, int, (const char* path, int mode), (path, mode))                         \
  X(getcwd, char*, (char* buf, size_t size), (buf, size))                            \
  X(stat, int, (const char* path, struct stat* st), (path, st))                      \
  X(fstat, int, (int fd, struct stat* st), (fd, st))                                 \
  X(ftruncate, int, (int fd, off_t size), (fd, size))                                \
  X(fcntl, int, (int fd, int cmd, struct flock* lk), (fd, cmd, lk))                  \
  X(read, ssize_t, (int fd, void* buf, size_t n), (fd, buf, n))                      \
  X(pread, ssize_t, (int fd, void* buf, size_t n, off_t off), (fd, buf, n, off))     \
  X(pwrite, ssize_t, (int fd, const void* buf, size_t n, off_t off),                \
    (fd, buf, n, off))                                                               \
  X(fsync, int, (int fd), (fd))                                                      \
  X(fdatasync, int, (int fd), (fd))                                                  \
  X(unlink, int, (const char* path), (path))                                         \
  X(mmap, void*, (void* addr, size_t n, int prot, int flags, int fd, off_t off),    \
    (addr, n, prot, flags, fd, off))                                                 \
  X(munmap, int, (void* addr, size_t n), (addr, n))                                  \
  X(getpid, pid_t, (), ())                                                           \
  X(sysconf, long, (int name), (name))                                               \
  X(getenv, char*, (const char* name), (name))                                       \
  X(nanosleep, int, (const struct timespec* req, struct timespec* rem), (req, rem))  \
  X(clock_gettime, int, (clockid_t clock, struct timespec* ts), (clock, ts))         \
  X(dlopen, void*, (const char* file, int mode), (file, mode))                       \
  X(dlerror, char*, (), ())                                                          \
  X(dlsym, void*, (void* handle, const char* symbol), (handle, symbol))              \
  X(dlclose, int, (void* handle), (handle))

enum OsCallIndex : int {
#define X(name, ret, params, args) OSCALL_##name,
  VEXLOR_POSIX_CALLS(X)
#undef X
  OSCALL_COUNT
};

// Indexed by OsCallIndex; `saved` holds the built-in entry from the
// start.  Written only through the xSetOsCall slot.
extern OsCallSlot os_calls[OSCALL_COUNT];

// sys_<name>(...) calls the current entry of the table.
#define X(name, ret, params, args)                                   \
  inline ret sys_##name params {                                     \
    using Fn = ret(*) params;                                        \
    return reinterpret_cast<Fn>(os_calls[OSCALL_##name].current) args; \
  }
VEXLOR_POSIX_CALLS(X)
#undef X

ResultCode posix_set_os_call(Vfs* vfs, const char* name, OsCallEntry entry);
OsCallEntry posix_get_os_call(Vfs* vfs, const char* name);
const char* posix_next_os_call(Vfs* vfs, const char* name);

// Longest path name in bytes, terminator included (Vfs::max_path).
inline constexpr int kMaxPath = 4096;

// ---- The open file ----
// Control flag of a PosixFile beyond the shared OSFILE_* ones.
inline constexpr uint8_t PFILE_SYNC_DIR = 0x20;  // sync the directory at first flush

struct PosixFile : OsFileState {
  int fd;  // -1 when not open
};

inline PosixFile* as_posix(OsFile* f) { return static_cast<PosixFile*>(os_state(f)); }

extern const OsFileMethods posix_file_methods;

// ---- Helpers shared by the files ----
// Logs "os_posix:<line>: (<errno>) <routine>(<path>) - <message>" with
// `code` and returns it.
ResultCode posix_log_error(ResultCode code, int line, int err, const char* routine,
                           const char* path);
#define POSIX_LOG_ERROR(code, err, routine, path) \
  posix_log_error((code), __LINE__, (err), (routine), (path))

// Transient-error retry: true when `err` is transient and another try is
// allowed; sleeps (n+1) x delay ms and bumps *n first.
bool posix_retry_transient(int err, int* n);

// Text of OS error `err` (cut at the first line end) into buf[0..n).
void posix_error_text(int err, int n, char* buf);

// Sleeps `ms` milliseconds through the call table.
void posix_sleep_ms(int ms);

// Locks bytes [start, start + len) of fd with an open-file-description
// lock; type F_RDLCK, F_WRLCK or F_UNLCK.  Never waits.  Returns 0 or the
// errno.
int posix_lock_range(int fd, short type, int64_t start, int64_t len);

// System page size (read once at initialisation).
int64_t posix_page_size();

// Syncs the directory holding `path`.  A directory that cannot be opened
// is not an error (some systems refuse it).  The errno of a failed sync
// goes to *err when err is not null.
ResultCode posix_sync_directory(const char* path, int* err);

// Temporary file name into buf (size max_path + 2): "<dir>/rolxev_" + 15
// characters + two NULs.
ResultCode posix_temp_name(Vfs* vfs, int buf_size, char* buf);

// The file slots.
ResultCode posix_raise_lock(OsFile* f, int level);
ResultCode posix_lower_lock(OsFile* f, int level);
ResultCode posix_test_reserved(OsFile* f, int* out);
ResultCode posix_shm_region(OsFile* f, int region, int size, int extend,
                            void volatile** out);
ResultCode posix_shm_lock_slots(OsFile* f, int first, int count, int flags);
ResultCode posix_shm_detach(OsFile* f, int delete_flag);

// Vfs slots.
ResultCode posix_open(Vfs* vfs, const char* name, OsFile* file, int flags, int* out_flags);
void* posix_lib_open(Vfs* vfs, const char* filename);
void posix_lib_error(Vfs* vfs, int n, char* buf);
OsCallEntry posix_lib_symbol(Vfs* vfs, void* handle, const char* symbol);
void posix_lib_close(Vfs* vfs, void* handle);

// Registers and unregisters the built-in POSIX vfs.
ResultCode posix_vfs_initialize();
ResultCode posix_vfs_shutdown();

#endif  // !_WIN32
