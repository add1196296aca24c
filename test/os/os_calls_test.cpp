// The OS call table: every entry can be replaced by name, and a failing
// replacement comes back from the vfs as the matching result code.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/mem.h"
#include "os/vfs.h"
#include "os_test_util.h"

namespace {

// Replaces entries of the vfs's OS call table with functions that fail, count or pass calls on,
// and checks what the vfs methods return and log. Replacements are plain functions without
// captures, so they take their settings from the globals here: the errno to report, the saved real
// entries and the counters. A test saves a real entry, sets the globals, replaces the entry and
// then calls the vfs; the fixture restores the whole table afterwards. One table-driven test
// covers the calls whose failure shows in a result, and the others cover fallbacks, retries,
// directory syncs and the log format.
int g_err = EIO;

// A failing replacement of any signature: sets errno, returns -1.
template <typename R, typename... A>
R fail_call(A...) {
  // Read when the call is made, not when the entry is replaced, so a test may set g_err before or
  // after replace().
  errno = g_err;
  return static_cast<R>(-1);
}
template <typename... A>
void* fail_null(A...) {
  // For calls that report failure by a null pointer. The dlopen, dlsym, dlerror and getenv cases
  // set g_err to 0, as the null alone is the failure.
  errno = g_err;
  return nullptr;
}
// mmap needs its own version because its failure value is MAP_FAILED; a null return would not read
// as a failure.
void* fail_mmap(void*, size_t, int, int, int, off_t) {
  errno = g_err;
  return MAP_FAILED;
}
char* fail_getcwd(char*, size_t) {
  errno = g_err;
  return nullptr;
}

template <typename F>
OsCallEntry entry(F* f) {
  // The table holds one generic function pointer type. A function stored this way must have the
  // signature the vfs calls it with, since the cast hides a mismatch from the compiler.
  return reinterpret_cast<OsCallEntry>(f);
}

// The -shm file fails to open; everything else opens as usual.
OsCallEntry real_open = nullptr;
// real_open must be fetched before this function is installed. Fetched afterwards it would be this
// function itself, and the pass-through below would never end.
int open_all_but_shm(const char* path, int flags, int mode) {
  size_t n = strlen(path);
  // The length test comes first so that path + n - 4 stays inside the string. For "s.db-shm", n is
  // 8 and the comparison starts at index 4.
  if (n > 4 && strcmp(path + n - 4, "-shm") == 0) {
    errno = EACCES;
    return -1;
  }
  return reinterpret_cast<int (*)(const char*, int, int)>(real_open)(path, flags, mode);
}
// Only read-only opens succeed.
int open_read_only(const char* path, int flags, int mode) {
  // The access mode has to be masked out, because flags also carries bits such as O_CREAT that
  // would upset a plain comparison.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    errno = EACCES;
    return -1;
  }
  return reinterpret_cast<int (*)(const char*, int, int)>(real_open)(path, flags, mode);
}

// Fails with EAGAIN `transient_left` times, then reads for real.
OsCallEntry real_pread = nullptr;
// Counts down across calls, so it sets how many attempts in a row fail, whichever read makes them.
int transient_left = 0;
ssize_t flaky_pread(int fd, void* buf, size_t n, off_t off) {
  if (transient_left > 0) {
    transient_left--;
    errno = EAGAIN;
    return -1;
  }
  return reinterpret_cast<ssize_t (*)(int, void*, size_t, off_t)>(real_pread)(fd, buf, n, off);
}

// Counts fsync and fdatasync calls (Linux syncs files with fdatasync)
// and passes them on.
OsCallEntry real_fsync = nullptr;
OsCallEntry real_fdatasync = nullptr;
// Shared by both counting functions, so the expected numbers hold whichever of the two calls a
// platform uses for a file's own sync.
int fsync_calls = 0;
int counting_fsync(int fd) {
  fsync_calls++;
  return reinterpret_cast<int (*)(int)>(real_fsync)(fd);
}
int counting_fdatasync(int fd) {
  fsync_calls++;
  return reinterpret_cast<int (*)(int)>(real_fdatasync)(fd);
}

// On Linux a file's own sync is always an fdatasync, so a failing fsync
// is met first by the directory sync of the new file.
#if defined(__linux__)
constexpr const char* kFsyncFailureLog = "posixSyncDirectory";
#else
// Elsewhere the file's own sync is expected to meet the failing fsync first, before any directory
// sync.
constexpr const char* kFsyncFailureLog = "posixSync";
#endif

class OsCalls : public OsTest {
 protected:
  // Runs even when an ASSERT has ended a test early, so a failing entry cannot leak into the next
  // test. The retry policy is set here too, because TransientErrorsAreRetriedWithANotice shortens
  // it.
  void TearDown() override {
    EXPECT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK);
    os_set_retry_policy(10, 25);
  }
  void replace(const char* call, OsCallEntry e) {
    // A failed ASSERT leaves only this helper, not the test that called it; the failure is still
    // recorded, but the test runs on with the entry it had.
    ASSERT_EQ(vfs_->xSetOsCall(vfs_, call, e), VEXLOR_OK) << call;
  }
};

// One case: `prepare` runs with the real calls, then `call` is replaced
// and `act` runs; its code must be `expect` and, when `log` is given, a
// line with that routine name must have been logged with that code.
struct Case {
  const char* call;
  OsCallEntry failing;
  // Copied to g_err just before the replacement. The same call can appear with several errnos
  // because the errno decides the code: pwrite gives VEXLOR_FULL for ENOSPC and EDQUOT, but
  // VEXLOR_IO_ERROR_WRITE for EIO.
  int err;
  std::function<void(OsFile*)> prepare;
  // Gets the vfs, the file already open and its path. Where the vfs method returns no result code,
  // it translates the outcome itself and uses -1 for a wrong one.
  std::function<int(Vfs*, OsFile*, const std::string&)> act;
  int expect;
  // Null means that the log is not checked, not that it must be empty.
  const char* log;
};

TEST_F(OsCalls, EveryEntryFailsWithTheRightCode) {
  auto shared = [](OsFile* f) { ASSERT_EQ(f->methods->xRaiseLock(f, LOCK_SHARED), VEXLOR_OK); };
  // Writes 8192 bytes and allows mappings up to 1 MiB, so the 4096-byte fetch at offset 0 made by
  // the mapping cases lies within both the file and the limit.
  auto map_on = [](OsFile* f) {
    char page[8192] = {1};
    ASSERT_EQ(f->methods->xWriteAt(f, page, sizeof(page), 0), VEXLOR_OK);
    int64_t limit = 1 << 20;
    ASSERT_EQ(f->methods->xControl(f, CtlMmapSize, &limit), VEXLOR_OK);
  };
  auto nothing = [](OsFile*) {};
  char buf[16];
  const std::vector<Case> cases = {
      {"open", entry(&fail_call<int, const char*, int, int>), EACCES, nothing,
       [](Vfs* v, OsFile*, const std::string& p) {
         // A path of its own, since the case's file is already open. The replacement refuses
         // read-only opens as well, so a fallback to read-only cannot rescue this one.
         FileHandle g(v);
         return static_cast<int>(g.open(p + "-new", kRwCreate));
       },
       VEXLOR_CANNOT_OPEN, "posixOpen"},
      {"close", entry(&fail_call<int, int>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xCloseFile(f)); },
       VEXLOR_IO_ERROR_CLOSE, "posixClose"},
      {"access", entry(&fail_call<int, const char*, int>), EACCES,
       [](OsFile*) { ASSERT_EQ(os_set_temp_directory(nullptr), VEXLOR_OK); },
       [](Vfs*, OsFile* f, const std::string&) {
         char* name = nullptr;
         int rc = f->methods->xControl(f, CtlTempName, &name);
         // The name is allocated for the caller, who must release it with mem_free.
         mem_free(name);
         return rc;
       },
       VEXLOR_IO_ERROR_TEMP_DIR, "posixGetTempname2"},
      {"getcwd", entry(&fail_getcwd), ERANGE, nothing,
       [](Vfs* v, OsFile*, const std::string&) {
         // The name has to be relative: only then is the current directory needed to build the
         // full path.
         char out[512];
         return static_cast<int>(v->xAbsolutePath(v, "relative.db", sizeof(out), out));
       },
       VEXLOR_CANNOT_OPEN_FULL_PATH, "posixFullPathname3"},
      {"stat", entry(&fail_call<int, const char*, struct stat*>), EIO, nothing,
       [](Vfs* v, OsFile*, const std::string& p) {
         int out = 0;
         return static_cast<int>(v->xProbe(v, p.c_str(), PROBE_EXISTS, &out));
       },
       VEXLOR_IO_ERROR_PROBE, "posixAccess"},
      {"fstat", entry(&fail_call<int, int, struct stat*>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         int64_t size = 0;
         return static_cast<int>(f->methods->xGetSize(f, &size));
       },
       VEXLOR_IO_ERROR_GET_SIZE, "posixFileSize"},
      {"fstat", entry(&fail_call<int, int, struct stat*>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         // The same failing fstat as in the case above, met through shared memory: the code and
         // the logged routine depend on the vfs method that made the call, not on the call alone.
         void volatile* r = nullptr;
         return static_cast<int>(f->methods->xShmRegion(f, 0, 32768, 1, &r));
       },
       VEXLOR_IO_ERROR_SHM_SIZE, "posixShmMap1"},
      {"ftruncate", entry(&fail_call<int, int, off_t>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xSetSize(f, 10)); },
       VEXLOR_IO_ERROR_SET_SIZE, "posixTruncate"},
      {"ftruncate", entry(&fail_call<int, int, off_t>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         void volatile* r = nullptr;  // alone with the -shm file: truncating it fails
         return static_cast<int>(f->methods->xShmRegion(f, 0, 32768, 1, &r));
       },
       VEXLOR_IO_ERROR_SHM_OPEN, "posixOpenShm"},
      {"fcntl", entry(&fail_call<int, int, int, struct flock*>), EAGAIN, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xRaiseLock(f, LOCK_SHARED)); },
       VEXLOR_BUSY, nullptr},
      {"fcntl", entry(&fail_call<int, int, int, struct flock*>), EBADF, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xRaiseLock(f, LOCK_SHARED)); },
       VEXLOR_IO_ERROR_LOCK, "posixLock"},
      {"fcntl", entry(&fail_call<int, int, int, struct flock*>), EINVAL, shared,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xLowerLock(f, LOCK_NONE)); },
       VEXLOR_IO_ERROR_UNLOCK, "posixUnlock"},
      {"fcntl", entry(&fail_call<int, int, int, struct flock*>), EBADF, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         // The same EBADF from fcntl as in the xRaiseLock case above: a query for the lock state
         // reports the lock code too, under its own routine name.
         int out = 0;
         return static_cast<int>(f->methods->xTestReserved(f, &out));
       },
       VEXLOR_IO_ERROR_LOCK, "posixCheckReservedLock"},
      {"pread", entry(&fail_call<ssize_t, int, void*, size_t, off_t>), EIO, nothing,
       [&buf](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xReadAt(f, buf, 4, 0)); },
       VEXLOR_IO_ERROR_READ, "posixRead"},
      {"pwrite", entry(&fail_call<ssize_t, int, const void*, size_t, off_t>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xWriteAt(f, "x", 1, 0)); },
       VEXLOR_IO_ERROR_WRITE, "posixWrite2"},
      {"pwrite", entry(&fail_call<ssize_t, int, const void*, size_t, off_t>), ENOSPC, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xWriteAt(f, "x", 1, 0)); },
       VEXLOR_FULL, "posixWrite1"},
      {"pwrite", entry(&fail_call<ssize_t, int, const void*, size_t, off_t>), EDQUOT, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xWriteAt(f, "x", 1, 0)); },
       VEXLOR_FULL, "posixWrite1"},
      {"pwrite", entry(&fail_call<ssize_t, int, const void*, size_t, off_t>), ENOSPC, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         // Running out of space while the -shm file is being extended is reported as a
         // shared-memory size error, not as VEXLOR_FULL as for the database file above.
         void volatile* r = nullptr;
         return static_cast<int>(f->methods->xShmRegion(f, 0, 32768, 1, &r));
       },
       VEXLOR_IO_ERROR_SHM_SIZE, "posixShmMap2"},
      {"fsync", entry(&fail_call<int, int>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xFlush(f, SYNC_FULL)); },
       VEXLOR_IO_ERROR_FLUSH, kFsyncFailureLog},
      {"fdatasync", entry(&fail_call<int, int>), EIO, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         return static_cast<int>(f->methods->xFlush(f, SYNC_NORMAL | SYNC_DATA_ONLY));
       },
       VEXLOR_IO_ERROR_FLUSH, "posixSync"},
      {"unlink", entry(&fail_call<int, const char*>), EIO, nothing,
       [](Vfs* v, OsFile*, const std::string& p) { return static_cast<int>(v->xRemove(v, p.c_str(), 0)); },
       VEXLOR_IO_ERROR_REMOVE, "posixDelete"},
      {"unlink", entry(&fail_call<int, const char*>), ENOENT, nothing,
       [](Vfs* v, OsFile*, const std::string& p) { return static_cast<int>(v->xRemove(v, p.c_str(), 0)); },
       VEXLOR_IO_ERROR_REMOVE_MISSING, nullptr},
      {"mmap", entry(&fail_mmap), ENOMEM, nothing,
       [](Vfs*, OsFile* f, const std::string&) {
         // Starts non-null on purpose: the case passes only if xShmRegion itself stores null when
         // the mapping fails.
         void volatile* r = reinterpret_cast<void*>(1);
         int rc = f->methods->xShmRegion(f, 0, 32768, 1, &r);
         return r == nullptr ? rc : -1;
       },
       VEXLOR_IO_ERROR_SHM_MAP, "posixShmMap3"},
      {"mmap", entry(&fail_mmap), ENOMEM, map_on,
       [](Vfs*, OsFile* f, const std::string&) {
         // Non-null for the same reason. A database file that cannot be mapped is no error to the
         // caller, who gets VEXLOR_OK and a null page.
         void* p = reinterpret_cast<void*>(1);
         int rc = f->methods->xMapFetch(f, 0, 4096, &p);
         return p == nullptr ? rc : -1;  // logged and ignored: no mapping
       },
       VEXLOR_OK, "posixMapfile"},
      {"munmap", entry(&fail_call<int, void*, size_t>), EINVAL,
       [map_on](OsFile* f) {
         map_on(f);
         // Fetching a page creates a real mapping, and releasing it leaves no page in use. The
         // action then releases a null page, which drops the mapping and so reaches the failing
         // munmap.
         void* p = nullptr;
         ASSERT_EQ(f->methods->xMapFetch(f, 0, 4096, &p), VEXLOR_OK);
         ASSERT_NE(p, nullptr);
         ASSERT_EQ(f->methods->xMapRelease(f, 0, p), VEXLOR_OK);
       },
       [](Vfs*, OsFile* f, const std::string&) { return static_cast<int>(f->methods->xMapRelease(f, 0, nullptr)); },
       VEXLOR_OK, "posixUnmapfile"},
      {"clock_gettime", entry(&fail_call<int, clockid_t, struct timespec*>), EINVAL, nothing,
       [](Vfs* v, OsFile*, const std::string&) {
         int64_t ms = 0;
         return static_cast<int>(v->xJulianMillis(v, &ms));
       },
       VEXLOR_ERROR, nullptr},
      {"read", entry(&fail_call<ssize_t, int, void*, size_t>), EIO, nothing,
       [](Vfs* v, OsFile*, const std::string&) {
         // Larger than the fallback can fill: with a 16-byte timespec and a 4-byte pid_t the
         // result must be 20, whereas a working random device could supply more.
         char seed[64];
         // No random device: the time and the process id stand in.
         return v->xRandomBytes(v, sizeof(seed), seed) == static_cast<int>(sizeof(timespec) + sizeof(pid_t))
                    ? 0
                    : -1;
       },
       0, nullptr},
      {"dlopen", entry(&fail_null<const char*, int>), 0, nothing,
       [](Vfs* v, OsFile*, const std::string&) { return v->xLibOpen(v, "libm.so.6") == nullptr ? 0 : -1; },
       0, nullptr},
      {"dlsym", entry(&fail_null<void*, const char*>), 0, nothing,
       [](Vfs* v, OsFile*, const std::string&) {
         // malloc can be found in any running process, so a null result can come only from the
         // replacement.
         return v->xLibSymbol(v, RTLD_DEFAULT, "malloc") == nullptr ? 0 : -1;
       },
       0, nullptr},
      {"dlerror", entry(&fail_null<>), 0, nothing,
       [](Vfs* v, OsFile*, const std::string&) {
         // Filled beforehand so that an empty string afterwards shows that xLibError wrote it,
         // rather than leaving the buffer as it was.
         char text[8] = "junk";
         v->xLibError(v, sizeof(text), text);
         return text[0] == '\0' ? 0 : -1;
       },
       0, nullptr},
      {"getenv", entry(&fail_null<const char*>), 0,
       [](OsFile*) { ASSERT_EQ(os_set_temp_directory(nullptr), VEXLOR_OK); },
       [](Vfs*, OsFile* f, const std::string&) {
         char* name = nullptr;  // without TMPDIR the fixed directories serve
         int rc = f->methods->xControl(f, CtlTempName, &name);
         // Getting a name is not enough: it must also contain the file prefix after a slash, which
         // shows that a directory was put in front of it.
         bool ok = name != nullptr && strstr(name, "/rolxev_") != nullptr;
         mem_free(name);
         return ok ? rc : -1;
       },
       VEXLOR_OK, nullptr},
  };

  int n = 0;
  for (const Case& c : cases) {
    // Uses n before it is increased below, so the trace and the file name carry the same number:
    // case 3 works on f3.db.
    SCOPED_TRACE(std::string(c.call) + " case " + std::to_string(n));
    const std::string path = dir_.file("f" + std::to_string(n++).append(".db"));
    FileHandle f(vfs_);
    ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
    c.prepare(f.get());
    // Starts after prepare, so lines logged during the set-up are not taken for the failure's own.
    LogCapture log;
    g_err = c.err;
    replace(c.call, c.failing);
    int rc = c.act(vfs_, f.get(), path);
    // Restored before the results are checked and before the handle goes out of scope, as the
    // clean-up and the next case's open need the real calls.
    ASSERT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK);
    EXPECT_EQ(rc, c.expect);
    if (c.log != nullptr) {
      // A case that expects VEXLOR_OK and still names a routine is a mapping failure the vfs
      // swallows; its log line carries VEXLOR_IO_ERROR_MAP instead of the returned code.
      int logged = c.expect == VEXLOR_OK ? VEXLOR_IO_ERROR_MAP : c.expect;
      // The ") " in front and the "(" behind pin down the whole routine name, so "posixOpen" is
      // not satisfied by a line from "posixOpenShm".
      EXPECT_TRUE(log.contains(logged, std::string(") ") + c.log + "(")) << c.log;
    }
  }
}

// Calls without a failure the layer could report: each has a fallback.
TEST_F(OsCalls, CallsWithoutAFailureCodeHaveFallbacks) {
  replace("getpid", entry(&fail_call<pid_t>));
  replace("nanosleep", entry(&fail_call<int, const struct timespec*, struct timespec*>));
  replace("dlclose", entry(&fail_call<int, void*>));
  g_err = EINVAL;
  // The result is the requested time rounded up to whole milliseconds, 1500 giving 2000, although
  // the replaced nanosleep fails at once and nothing is slept.
  EXPECT_EQ(vfs_->xSleepMicros(vfs_, 1500), 2000);
  // There is no result to check; the call only has to return. The null handle goes to the
  // replacement and not to the real dlclose.
  vfs_->xLibClose(vfs_, nullptr);
  char seed[8];
  EXPECT_GT(vfs_->xRandomBytes(vfs_, sizeof(seed), seed), 0);
  // sysconf is read once, at initialisation: a failure means 4096-byte pages.
  replace("sysconf", entry(&fail_call<long, int>));
  // For that reason the replacement can only be looked up here; no vfs method is called to
  // exercise it.
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "sysconf"), entry(&fail_call<long, int>));
}

TEST_F(OsCalls, EveryCallHasACase) {
  // The names the failure cases above cover (update both together).
  const std::set<std::string> covered = {
      "open",   "close",  "access", "getcwd",   "stat",      "fstat",   "ftruncate",
      "fcntl",  "read",   "pread",  "pwrite",   "fsync",     "fdatasync", "unlink",
      "mmap",   "munmap", "getpid", "sysconf",  "getenv",    "nanosleep", "clock_gettime",
      "dlopen", "dlerror", "dlsym", "dlclose"};
  std::vector<std::string> names;
  // A null name asks for the first entry, a name for the one after it, and null comes back at the
  // end of the table.
  for (const char* p = vfs_->xNextOsCall(vfs_, nullptr); p != nullptr; p = vfs_->xNextOsCall(vfs_, p)) {
    names.push_back(p);
    EXPECT_TRUE(covered.count(p) == 1) << p;
    EXPECT_NE(vfs_->xGetOsCall(vfs_, p), nullptr);
  }
  // The loop catches a table entry that the set lacks; comparing the sizes catches a name in the
  // set that the table no longer has.
  EXPECT_EQ(names.size(), covered.size());
  // Has to stop the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "open");
}

TEST_F(OsCalls, SetGetAndRestore) {
  OsCallEntry original = vfs_->xGetOsCall(vfs_, "pwrite");
  ASSERT_NE(original, nullptr);
  // The entry passed is a valid one, so the refusal can be due only to the name.
  EXPECT_EQ(vfs_->xSetOsCall(vfs_, "no_such_call", original), VEXLOR_UNKNOWN_OP);
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "no_such_call"), nullptr);
  EXPECT_EQ(vfs_->xNextOsCall(vfs_, "no_such_call"), nullptr);
  OsCallEntry failing = entry(&fail_call<ssize_t, int, const void*, size_t, off_t>);
  replace("pwrite", failing);
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "pwrite"), failing);
  replace("pwrite", nullptr);  // a null entry restores the built-in one
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "pwrite"), original);
  replace("pwrite", failing);
  replace("fsync", entry(&fail_call<int, int>));
  EXPECT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK);  // restores every entry
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "pwrite"), original);
}

TEST_F(OsCalls, ReadWriteOpenFallsBackToReadOnly) {
  const std::string path = dir_.file("ro.db");
  {
    // The file is created with the real open, because the read-only fallback needs an existing
    // file to open.
    FileHandle f(vfs_);
    ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  }
  real_open = vfs_->xGetOsCall(vfs_, "open");
  replace("open", entry(&open_read_only));
  FileHandle f(vfs_);
  int granted = 0;
  ASSERT_EQ(f.open(path, kRwCreate, &granted), VEXLOR_OK);
  // The caller asked for read and write; the granted flags are the only sign that it got less,
  // since the open itself succeeds.
  EXPECT_EQ(granted, OPEN_READONLY);
  // An exclusive create has no read-only fallback.
  FileHandle g(vfs_);
  EXPECT_EQ(g.open(path + "2", kRwCreate | OPEN_EXCLUSIVE, &granted), VEXLOR_CANNOT_OPEN);
}

TEST_F(OsCalls, ShmFileThatCannotBeOpened) {
  FileHandle f(vfs_);
  // The database file is opened before the replacement, so the -shm file is the only one the
  // failure can concern.
  ASSERT_EQ(f.open(dir_.file("s.db"), kRwCreate), VEXLOR_OK);
  real_open = vfs_->xGetOsCall(vfs_, "open");
  replace("open", entry(&open_all_but_shm));
  LogCapture log;
  void volatile* r = nullptr;
  EXPECT_EQ(f->xShmRegion(f.get(), 0, 32768, 1, &r), VEXLOR_IO_ERROR_SHM_OPEN);
  EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR_SHM_OPEN, ") posixOpenShm("));
  EXPECT_EQ(r, nullptr);
  replace("open", nullptr);
  // The same handle is used again: a half-built shared-memory state from the failed attempt would
  // show up here.
  EXPECT_EQ(f->xShmRegion(f.get(), 0, 32768, 1, &r), VEXLOR_OK);  // nothing was left behind
  EXPECT_NE(r, nullptr);
  EXPECT_EQ(f->xShmDetach(f.get(), 1), VEXLOR_OK);
}

TEST_F(OsCalls, TransientErrorsAreRetriedWithANotice) {
  FileHandle f(vfs_);
  const std::string path = dir_.file("t.db");
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(f->xWriteAt(f.get(), "data", 4, 0), VEXLOR_OK);
  // Three retries with a step of 1 ms. The wait grows by one step each time: 1, 2, then 3 ms.
  os_set_retry_policy(3, 1);
  real_pread = vfs_->xGetOsCall(vfs_, "pread");
  replace("pread", entry(&flaky_pread));
  char buf[4];
  {
    LogCapture log;
    // Two attempts fail and the third reads the data, so the waits add up to 1 + 2 = 3 ms.
    transient_left = 2;
    EXPECT_EQ(f->xReadAt(f.get(), buf, 4, 0), VEXLOR_OK);
    EXPECT_EQ(std::string(buf, 4), "data");
    // One notice for the whole read, not one per attempt, and it is logged although the read
    // succeeded.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VEXLOR_IO_ERROR);
    EXPECT_EQ(log.lines[0].second, "delayed 3ms for lock/sharing conflict");
  }
  {
    LogCapture log;
    // The first attempt and all three retries fail, so the notice says 1 + 2 + 3 = 6 ms and the
    // read then returns its error.
    transient_left = 100;  // more than the retry count allows
    EXPECT_EQ(f->xReadAt(f.get(), buf, 4, 0), VEXLOR_IO_ERROR_READ);
    EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR, "delayed 6ms for lock/sharing conflict"));
    EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR_READ, ") posixRead(" + path + ") - "));
    // The errno of the last failure is kept with the file and can be asked for after the call has
    // returned.
    int err = 0;
    EXPECT_EQ(f->xControl(f.get(), CtlLastError, &err), VEXLOR_OK);
    EXPECT_EQ(err, EAGAIN);
  }
  transient_left = 0;
}

// A new file's directory entry is made durable with its first sync; so
// is a removal when the caller asks for it.
TEST_F(OsCalls, NewFilesAndRemovalsSyncTheirDirectory) {
  // Created and closed before counting begins, so that opening it again below is not a creation
  // and owes no directory sync.
  const std::string old_path = dir_.file("old.db");
  {
    FileHandle f(vfs_);
    ASSERT_EQ(f.open(old_path, kRwCreate), VEXLOR_OK);
  }
  // Both real entries are saved before either is replaced; the counting functions would otherwise
  // call themselves.
  real_fsync = vfs_->xGetOsCall(vfs_, "fsync");
  real_fdatasync = vfs_->xGetOsCall(vfs_, "fdatasync");
  replace("fsync", entry(&counting_fsync));
  replace("fdatasync", entry(&counting_fdatasync));
  FileHandle fresh(vfs_), old(vfs_);
  ASSERT_EQ(fresh.open(dir_.file("new.db"), kRwCreate), VEXLOR_OK);
  ASSERT_EQ(old.open(old_path, kRwCreate), VEXLOR_OK);
  struct Step {
    FileHandle* f;
    int fsyncs;
  } steps[] = {{&fresh, 2}, {&fresh, 1}, {&old, 1}};
  for (const Step& s : steps) {
    fsync_calls = 0;
    EXPECT_EQ((*s.f)->xFlush(s.f->get(), SYNC_NORMAL), VEXLOR_OK);
    EXPECT_EQ(fsync_calls, s.fsyncs);
  }
  fsync_calls = 0;
  // With a last argument of 0 the removal makes no sync at all; with 1, as below, it adds one for
  // the directory.
  EXPECT_EQ(vfs_->xRemove(vfs_, old_path.c_str(), 0), VEXLOR_OK);
  EXPECT_EQ(fsync_calls, 0);
  EXPECT_EQ(vfs_->xRemove(vfs_, dir_.file("new.db").c_str(), 1), VEXLOR_OK);
  EXPECT_EQ(fsync_calls, 1);
}

TEST_F(OsCalls, LogLineFormat) {
  FileHandle f(vfs_);
  const std::string path = dir_.file("log.db");
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  LogCapture log;
  g_err = EIO;
  // Both calls are replaced because the platform decides which of them a file's own sync uses.
  replace("fsync", entry(&fail_call<int, int>));
  replace("fdatasync", entry(&fail_call<int, int>));
  EXPECT_EQ(f->xFlush(f.get(), SYNC_NORMAL), VEXLOR_IO_ERROR_FLUSH);
  // The file is new, so a directory sync attempted after the failed file sync would have added a
  // second line.
  ASSERT_EQ(log.lines.size(), 1u);
  const std::string& line = log.lines[0].second;
  // Only the start and the tail of the line are compared; what stands between them is left open.
  // For EIO the tail reads ": (5) posixSync(<path>) - " followed by the system's error text.
  const std::string tail = ": (5) posixSync(" + path + ") - " + strerror(EIO);
  EXPECT_EQ(line.compare(0, 9, "os_posix:"), 0) << line;
  // Guards the subtraction below: the sizes are unsigned, and a line shorter than the tail would
  // wrap to a huge offset and make substr throw.
  ASSERT_GT(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

}  // namespace
