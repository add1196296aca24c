// Tests of the Windows vfs, run under wine by the Windows build (the file
// is empty elsewhere).  Lock contention between processes uses a child:
// this same program started with "--hold" opens a file, takes a lock and
// waits for the parent to tell it to stop, so every interleaving is fixed
// by the test rather than by timing.
#if defined(_WIN32)

// Before any header that pulls in windows.h: the full set declares
// COM's LOCK_EXCLUSIVE, which clashes with the lock levels.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../os_test_util.h"
#include "core/global_config.h"
#include "core/lib.h"
#include "fault_mem.h"
#include "os/os_win.h"
#include "os/vfs.h"

namespace fs = std::filesystem;

namespace {

// Any failure to read the attributes counts as absent. A directory counts as existing.
bool exists(const std::string& p) { return GetFileAttributesA(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A second process holding a lock: "<exe> --hold <vfs> <path> <what>",
// where <what> is a lock level (1 shared, 2 reserved, 4 exclusive) or
// "shm<slot><s|x>" (a -shm slot held shared or exclusively).  It creates
// <path>.ready once it holds the lock and ends when <path>.stop appears.
class Holder {
 public:
  // Returns once the child holds its lock, has ended, or the wait has run out. Callers must check
  // ready() before relying on the lock.
  Holder(const std::string& vfs, const std::string& path, const std::string& what) : path_(path) {
    char exe[MAX_PATH];
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    // The program and the path are quoted because they may contain spaces. The child then sees
    // five arguments, which is what main() tests for.
    std::string cmd = std::string("\"") + exe + "\" --hold " + vfs + " \"" + path + "\" " + what;
    // Must come before the child starts. Several holders may use one path in turn, and an old
    // .ready would end the wait too early while an old .stop would end the child at once.
    DeleteFileA((path + ".ready").c_str());
    DeleteFileA((path + ".stop").c_str());
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    // CreateProcessA takes a writable command line, hence data() and not c_str().
    started_ = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_) != 0;
    // Polls every 10 ms for at most 3000 rounds, about 30 seconds. The wait on the process doubles
    // as the sleep.
    for (int i = 0; started_ && i < 3000 && !exists(path + ".ready"); i++) {
      if (WaitForSingleObject(pi_.hProcess, 10) == WAIT_OBJECT_0) break;  // died early
    }
    // Asks for the marker itself and not how the loop ended, so a child that died before taking
    // its lock leaves this false.
    ready_ = exists(path + ".ready");
  }
  // Covers a test that returns early from a failed ASSERT, which would otherwise leave the child
  // waiting. After an explicit stop() this does nothing.
  ~Holder() { (void)stop(); }
  bool ready() const { return ready_; }
  // Tells the child to release everything and end; its exit code.
  DWORD stop() {
    // No child was started, or it was already stopped. Tests expect 0, so 99 shows up as a
    // failure.
    if (!started_) return 99;
    // The temporary stream closes at the end of the statement, so the file is there before the
    // wait begins.
    std::ofstream(path_ + ".stop").put('x');
    WaitForSingleObject(pi_.hProcess, 30000);
    // Stays 98 if the exit code cannot be read. A child still running after the wait reports
    // STILL_ACTIVE, 259, which is not 0 either.
    DWORD code = 98;
    GetExitCodeProcess(pi_.hProcess, &code);
    CloseHandle(pi_.hProcess);
    CloseHandle(pi_.hThread);
    // Makes a second call return at once, so the handles are not closed twice.
    started_ = false;
    return code;
  }

 private:
  std::string path_;
  PROCESS_INFORMATION pi_ = {};
  bool started_ = false;
  bool ready_ = false;
};

// The child's side of Holder. Each step that fails has its own exit code, 2 to 9, which the parent
// gets from stop(); 0 means that the lock was taken and the file closed properly.
int run_holder(const char* vfs_name, const char* path, const char* what) {
  if (lib_initialize() != VEXLOR_OK) return 2;
  Vfs* vfs = vfs_find(vfs_name);
  if (vfs == nullptr) return 3;
  FileHandle f(vfs);
  if (f.open(path, kRwCreate) != VEXLOR_OK) return 4;
  if (strncmp(what, "shm", 3) == 0) {
    void volatile* region = nullptr;
    if (f->xShmRegion(f.get(), 0, 32768, 1, &region) != VEXLOR_OK || region == nullptr) return 5;
    // Written before the .ready file appears, so the parent can count on finding it.
    static_cast<volatile char*>(region)[0] = 'H';  // seen by the parent through its own view
    // The slot is a single digit: "shm5x" gives '5' - '0' = 5, and the 'x' after it asks for an
    // exclusive hold. Any other letter means shared.
    int slot = what[3] - '0';
    int kind = what[4] == 'x' ? ShmLockWrite : ShmLockRead;
    if (f->xShmLockSlots(f.get(), slot, 1, ShmLockAcquire | kind) != VEXLOR_OK) return 6;
  } else {
    int level = atoi(what);
    // The higher levels are reached from shared, so that comes first. Level 1 stops here, 2 goes
    // on to reserved, and 4 goes straight to exclusive without taking reserved.
    if (f->xRaiseLock(f.get(), LOCK_SHARED) != VEXLOR_OK) return 7;
    if (level > LOCK_SHARED && f->xRaiseLock(f.get(), level) != VEXLOR_OK) return 8;
  }
  // Only now may the parent go on: the marker promises that the lock is held.
  std::ofstream(std::string(path) + ".ready").put('x');
  while (!exists(std::string(path) + ".stop")) Sleep(5);
  // Closing the file releases the lock, and its result decides the exit code.
  return f.close() == VEXLOR_OK ? 0 : 9;
}

// Each test gets the "win32" vfs and a scratch directory. Settings that are not part of the call
// table, such as the retry policy and the directories, must be put back by the test that changes
// them.
class WinOsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    vfs_ = vfs_find("win32");
    ASSERT_NE(vfs_, nullptr);
  }
  // A null name restores the whole call table, so a replacement left behind by a failed test
  // cannot reach the next one.
  void TearDown() override { ASSERT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK); }
  Vfs* vfs_ = nullptr;
  ScratchDir dir_{"vexlor-win"};
};

// ---- Registration and the call table ----

TEST_F(WinOsTest, RegistryHasWin32AsDefaultAndTheLongPathVariant) {
  EXPECT_EQ(vfs_find(nullptr), vfs_);
  Vfs* lp = vfs_find("win32-longpath");
  ASSERT_NE(lp, nullptr);
  EXPECT_EQ(vfs_->max_path, 1040);
  EXPECT_EQ(lp->max_path, 65534);
  EXPECT_EQ(vfs_->version, 3);
  EXPECT_EQ(vfs_->file_record_size, 104);
  // Both entries share one open function, so the variant differs by its data, such as max_path.
  EXPECT_EQ(lp->xOpenFile, vfs_->xOpenFile);
}

TEST_F(WinOsTest, CallTableOrderAndAvailability) {
  // An ASSERT, because 76 below is the last valid index only if the table has 77 entries.
  ASSERT_EQ(WINCALL_COUNT, 77);
  EXPECT_STREQ(win_calls[0].name, "AreFileApisANSI");
  EXPECT_STREQ(win_calls[27].name, "GetProcAddressA");
  EXPECT_STREQ(win_calls[76].name, "InterlockedCompareExchange");
  // Walking the table visits exactly the entries with an entry point.
  int walked = 0;
  // A null name starts the walk, each name leads to the next available one, and null ends it.
  for (const char* n = vfs_->xNextOsCall(vfs_, nullptr); n != nullptr; n = vfs_->xNextOsCall(vfs_, n)) {
    EXPECT_NE(vfs_->xGetOsCall(vfs_, n), nullptr) << n;
    walked++;
  }
  // 14 of the 77 entries have no entry point in this build, which leaves 63 to visit. Binding or
  // unbinding a call changes this number.
  EXPECT_EQ(walked, 77 - 14);
  EXPECT_STREQ(vfs_->xNextOsCall(vfs_, "AreFileApisANSI"), "CloseHandle");  // skips CharLowerW, CharUpperW
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "CharLowerW"), nullptr);
  EXPECT_NE(vfs_->xGetOsCall(vfs_, "GetProcAddressA"), nullptr);  // bound to GetProcAddress
  // A null entry means "restore" only for a known name; an unknown one is still refused.
  EXPECT_EQ(vfs_->xSetOsCall(vfs_, "NoSuchCall", nullptr), VEXLOR_UNKNOWN_OP);
}

// Must match ReadFile in signature and calling convention, because the vfs calls it through a cast
// pointer. The same holds for the other replacements below.
BOOL WINAPI failing_read(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  // ERROR_CRC is 23, the number expected in the log line and from CtlLastError.
  SetLastError(ERROR_CRC);
  return FALSE;
}

TEST_F(WinOsTest, ReplacedReadFileFailsIntoTheReadErrorAndNullNameRestores) {
  const std::string path = dir_.file("calls.db");
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  // 15 letters and the terminating zero fill the 16 bytes, so the last check compares 15.
  char buf[16] = "abcdefghijklmno";
  ASSERT_EQ(f->xWriteAt(f.get(), buf, 16, 0), VEXLOR_OK);
  // Kept so that both ways of restoring can be compared with the entry the table started with.
  OsCallEntry original = vfs_->xGetOsCall(vfs_, "ReadFile");
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "ReadFile", reinterpret_cast<OsCallEntry>(&failing_read)), VEXLOR_OK);
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "ReadFile"), reinterpret_cast<OsCallEntry>(&failing_read));
  {
    LogCapture log;
    EXPECT_EQ(f->xReadAt(f.get(), buf, 16, 0), VEXLOR_IO_ERROR_READ);
    EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR_READ, "(23) winRead(" + path)) << (log.lines.empty() ? "" : log.lines[0].second);
  }
  int last = 0;
  ASSERT_EQ(f->xControl(f.get(), CtlLastError, &last), VEXLOR_OK);
  EXPECT_EQ(last, ERROR_CRC);
  // A null entry restores the default of that call; a null name, all.
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "ReadFile", nullptr), VEXLOR_OK);
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "ReadFile"), original);
  // Replaced a second time so that the null-name reset has something to undo.
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "ReadFile", reinterpret_cast<OsCallEntry>(&failing_read)), VEXLOR_OK);
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK);
  EXPECT_EQ(vfs_->xGetOsCall(vfs_, "ReadFile"), original);
  EXPECT_EQ(f->xReadAt(f.get(), buf, 16, 0), VEXLOR_OK);
  EXPECT_EQ(std::string(buf, 15), "abcdefghijklmno");
}

// Global because the call table takes plain function pointers, which cannot carry state of their
// own.
int delete_failures = 0;
// Fails as long as delete_failures lasts, then passes the call on to the real DeleteFileW.
BOOL WINAPI flaky_delete(LPCWSTR name) {
  if (delete_failures > 0) {
    delete_failures--;
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return DeleteFileW(name);
}

TEST_F(WinOsTest, TransientErrorsAreRetriedWithTheDelayNotice) {
  const std::string path = dir_.file("retry.db");
  std::ofstream(path) << "x";
  int saved_count = 0, saved_delay = 0;
  // The retry policy is not part of the call table and TearDown does not reset it, so it is saved
  // here and put back at the end.
  os_retry_policy(&saved_count, &saved_delay);
  os_set_retry_policy(10, 1);
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "DeleteFileW", reinterpret_cast<OsCallEntry>(&flaky_delete)), VEXLOR_OK);
  // Two failures fit well within ten retries. The 3 ms in the notice are a first wait of 1 ms and
  // a second of 2 ms.
  delete_failures = 2;
  {
    LogCapture log;
    EXPECT_EQ(vfs_->xRemove(vfs_, path.c_str(), 0), VEXLOR_OK);
    // The waits are summed up in one line, not logged one by one.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, VEXLOR_IO_ERROR);
    EXPECT_EQ(log.lines[0].second, "delayed 3ms for lock/sharing conflict");
  }
  EXPECT_FALSE(exists(path));
  // Retries run out: the delete error, logged.
  std::ofstream(path) << "x";
  os_set_retry_policy(2, 1);
  // Five failures outlast the two retries allowed now, so the sharing violation reaches the caller
  // as a delete error.
  delete_failures = 5;
  {
    LogCapture log;
    EXPECT_EQ(vfs_->xRemove(vfs_, path.c_str(), 0), VEXLOR_IO_ERROR_REMOVE);
    EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR_REMOVE, ") winDelete(" + path + ") - "));
  }
  os_set_retry_policy(saved_count, saved_delay);
}

// Every replaced call fails into its result code (and its log line).
DWORD fail_error = 0;
// Each of these fail_ functions sets fail_error and returns the value by which its Windows call
// reports failure.
BOOL WINAPI fail_write(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) { SetLastError(fail_error); return FALSE; }
// Stands in for FlushFileBuffers, SetEndOfFile and CloseHandle, which all take one handle and
// return a BOOL.
BOOL WINAPI fail_handle(HANDLE) { SetLastError(fail_error); return FALSE; }
// INVALID_SET_FILE_POINTER can also be the low word of a valid position. Only a last error other
// than 0 makes it a failure, so fail_error must be set.
DWORD WINAPI fail_seek(HANDLE, LONG, PLONG, DWORD) { SetLastError(fail_error); return INVALID_SET_FILE_POINTER; }
// As with the seek, INVALID_FILE_SIZE could be a real low word and needs the last error to count
// as a failure.
DWORD WINAPI fail_size(HANDLE, LPDWORD) { SetLastError(fail_error); return INVALID_FILE_SIZE; }
BOOL WINAPI fail_delete(LPCWSTR) { SetLastError(fail_error); return FALSE; }
BOOL WINAPI fail_attrs(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID) { SetLastError(fail_error); return FALSE; }
// GetFullPathNameW and GetTempPathW return a length, so 0 is their failure value.
DWORD WINAPI fail_full(LPCWSTR, DWORD, LPWSTR, LPWSTR*) { SetLastError(fail_error); return 0; }
DWORD WINAPI fail_temp(DWORD, LPWSTR) { SetLastError(fail_error); return 0; }
// CreateFileW fails with INVALID_HANDLE_VALUE, unlike CreateFileMappingW below, which fails with
// null.
HANDLE WINAPI fail_create(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  SetLastError(fail_error);
  return INVALID_HANDLE_VALUE;
}
HANDLE WINAPI fail_mapping(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR) {
  SetLastError(fail_error);
  return nullptr;
}
LPVOID WINAPI fail_view(HANDLE, DWORD, DWORD, DWORD, SIZE_T) { SetLastError(fail_error); return nullptr; }
BOOL WINAPI fail_lock(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED) { SetLastError(fail_error); return FALSE; }

TEST_F(WinOsTest, EachFailingCallMapsToItsResultCode) {
  // A transient error would first be retried, which costs time and can add a delay notice to the
  // log.
  constexpr DWORD kGen = ERROR_GEN_FAILURE;  // 31: not a transient error
  struct Case {
    const char* call;
    OsCallEntry entry;
    DWORD error;
    // A plain function pointer, so the actions capture nothing and get all they need as arguments.
    ResultCode (*act)(Vfs*, OsFile*, const std::string& dir);
    int expect;
    const char* routine;  // logged with `logged` (default: expect); null: nothing logged
    // Needed where the logged code differs from the returned one: a failed seek is logged as
    // VEXLOR_IO_ERROR_SEEK but makes xSetSize return VEXLOR_IO_ERROR_SET_SIZE.
    int logged = 0;
  };
  auto E = [](auto fn) { return reinterpret_cast<OsCallEntry>(fn); };
  // Some calls appear twice because the Windows error decides the outcome. A failed WriteFile
  // gives VEXLOR_FULL for ERROR_DISK_FULL and VEXLOR_IO_ERROR_WRITE for kGen; SetEndOfFile even
  // succeeds silently for ERROR_USER_MAPPED_FILE.
  const Case cases[] = {
      {"WriteFile", E(&fail_write), kGen,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xWriteAt(f, "x", 1, 0); },
       VEXLOR_IO_ERROR_WRITE, "winWrite2"},
      {"WriteFile", E(&fail_write), ERROR_DISK_FULL,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xWriteAt(f, "x", 1, 0); }, VEXLOR_FULL,
       "winWrite1"},
      {"FlushFileBuffers", E(&fail_handle), kGen,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xFlush(f, SYNC_FULL); }, VEXLOR_IO_ERROR_FLUSH,
       "winSync"},
      {"SetEndOfFile", E(&fail_handle), kGen,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xSetSize(f, 100); }, VEXLOR_IO_ERROR_SET_SIZE,
       "winTruncate2"},
      {"SetEndOfFile", E(&fail_handle), ERROR_USER_MAPPED_FILE,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xSetSize(f, 100); }, VEXLOR_OK, nullptr},
      {"SetFilePointer", E(&fail_seek), kGen,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xSetSize(f, 100); }, VEXLOR_IO_ERROR_SET_SIZE,
       "winSeekFile", VEXLOR_IO_ERROR_SEEK},
      {"GetFileSize", E(&fail_size), kGen,
       [](Vfs*, OsFile* f, const std::string&) {
         int64_t n = 0;
         return f->methods->xGetSize(f, &n);
       },
       VEXLOR_IO_ERROR_GET_SIZE, "winFileSize"},
      {"DeleteFileW", E(&fail_delete), kGen,
       [](Vfs* v, OsFile*, const std::string& d) { return v->xRemove(v, (d + "\\f.db").c_str(), 0); },
       VEXLOR_IO_ERROR_REMOVE, "winDelete"},
      {"GetFileAttributesExW", E(&fail_attrs), kGen,
       [](Vfs* v, OsFile*, const std::string& d) {
         int out = 0;
         return v->xProbe(v, (d + "\\f.db").c_str(), PROBE_EXISTS, &out);
       },
       VEXLOR_IO_ERROR_PROBE, "winAccess"},
      {"GetFullPathNameW", E(&fail_full), kGen,
       [](Vfs* v, OsFile*, const std::string&) {
         char out[1040];
         return v->xAbsolutePath(v, "relative.db", sizeof(out), out);
       },
       VEXLOR_CANNOT_OPEN_FULL_PATH, "winFullPathname2"},
      {"GetTempPathW", E(&fail_temp), kGen,
       [](Vfs*, OsFile* f, const std::string&) {
         char* name = nullptr;
         return f->methods->xControl(f, CtlTempName, &name);
       },
       VEXLOR_IO_ERROR_TEMP_DIR, "winGetTempname2"},
      {"CreateFileW", E(&fail_create), kGen,
       [](Vfs* v, OsFile*, const std::string& d) {
         // A second handle, because f was opened before CreateFileW was replaced.
         FileHandle g(v);
         return g.open(d + "\\other.db", kRwCreate);
       },
       VEXLOR_CANNOT_OPEN, "winOpen"},
      {"CreateFileMappingW", E(&fail_mapping), kGen,
       [](Vfs*, OsFile* f, const std::string&) {
         void volatile* r = nullptr;
         return f->methods->xShmRegion(f, 0, 32768, 1, &r);
       },
       VEXLOR_IO_ERROR_SHM_MAP, "winShmMap3"},
      {"MapViewOfFile", E(&fail_view), kGen,
       [](Vfs*, OsFile* f, const std::string&) {
         // The mapping limit starts at 0, so it is raised to 1 MiB first; otherwise the fetch
         // would have no reason to map a view.
         int64_t limit = 1 << 20;
         ResultCode rc = f->methods->xControl(f, CtlMmapSize, &limit);
         void* p = nullptr;
         if (rc == VEXLOR_OK) rc = f->methods->xMapFetch(f, 0, 4096, &p);
         // A pointer in spite of the failed view is turned into VEXLOR_INTERNAL, which does not
         // match the expected VEXLOR_OK and fails the case.
         return p == nullptr ? rc : VEXLOR_INTERNAL;  // logged and ignored: no mapping
       },
       VEXLOR_OK, "winMapfile2", VEXLOR_IO_ERROR_MAP},
      {"LockFileEx", E(&fail_lock), ERROR_LOCK_VIOLATION,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xRaiseLock(f, LOCK_SHARED); }, VEXLOR_BUSY,
       nullptr},
      {"LockFileEx", E(&fail_lock), ERROR_INVALID_HANDLE,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xRaiseLock(f, LOCK_SHARED); },
       VEXLOR_IO_ERROR_LOCK, "winLock"},
      {"CloseHandle", E(&fail_handle), kGen,
       [](Vfs*, OsFile* f, const std::string&) { return f->methods->xCloseFile(f); }, VEXLOR_IO_ERROR_CLOSE,
       "winClose"},
  };
  for (const Case& c : cases) {
    std::string trace = c.call;
    trace += " error ";
    trace += std::to_string(c.error);
    SCOPED_TRACE(trace);
    const std::string path = dir_.file("f.db");
    FileHandle f(vfs_);
    ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
    // Enough data that setting the size to 100 shrinks the file and that the mapped fetch of 4096
    // bytes lies inside it.
    std::vector<char> data(8192, 'd');
    ASSERT_EQ(f->xWriteAt(f.get(), data.data(), 8192, 0), VEXLOR_OK);
    fail_error = c.error;
    LogCapture log;
    // Installed only after the open and the write, so the action is the first to meet the failing
    // call.
    ASSERT_EQ(vfs_->xSetOsCall(vfs_, c.call, c.entry), VEXLOR_OK);
    EXPECT_EQ(c.act(vfs_, f.get(), dir_.path()), c.expect);
    // Restored before the checks and the clean-up, because detaching and closing need the real
    // calls.
    ASSERT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK);
    if (c.routine != nullptr) {
      int logged = c.logged != 0 ? c.logged : c.expect;
      // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on a chain of +.
      std::string fragment = "(";
      fragment += std::to_string(c.error);
      fragment += ") ";
      fragment += c.routine;
      fragment += "(";
      // For the first case the fragment is "(31) winWrite2(": the Windows error, then the routine
      // that logged it.
      EXPECT_TRUE(log.contains(logged, fragment))
          << (log.lines.empty() ? std::string("nothing logged") : log.lines.back().second);
    } else {
      EXPECT_TRUE(log.lines.empty()) << log.lines[0].second;
    }
    // Null methods would mean that no file is open and nothing is left to close. The detach is for
    // the shared-memory case, and its result does not matter for the others.
    if (f.get()->methods != nullptr) {
      (void)f->xShmDetach(f.get(), 1);
      ASSERT_EQ(f.close(), VEXLOR_OK);  // a failed close kept the handle: closing works now
    }
  }
}

// Each allocation of the layer (names, node, link, region array) may
// fail: the operation then fails with an out-of-memory code and leaves
// nothing allocated.
TEST_F(WinOsTest, OutOfMemoryFailsCleanly) {
  const std::string path = dir_.file("oom.db");
  // Done before any FaultMem exists, so this call is neither made to fail nor counted as a leak.
  ASSERT_EQ(os_set_temp_directory(dir_.path().c_str()), VEXLOR_OK);
  struct Op {
    const char* name;
    ResultCode (*run)(Vfs*, const std::string&);
  };
  const Op ops[] = {
      {"open, map and lock shared memory, detach",
       [](Vfs* v, const std::string& p) {
         // Ends when the lambda returns, so the file is closed before run() hands back control and
         // the outstanding allocations are counted.
         FileHandle f(v);
         ResultCode rc = f.open(p, kRwCreate);
         void volatile* r = nullptr;
         if (rc == VEXLOR_OK) rc = f->xShmRegion(f.get(), 1, 32768, 1, &r);
         if (rc == VEXLOR_OK) rc = f->xShmLockSlots(f.get(), 0, 1, ShmLockAcquire | ShmLockRead);
         // Runs after a failed step too, since shared memory may be partly set up by then. A
         // handle that never opened has null methods and is skipped.
         if (f.get()->methods != nullptr) (void)f->xShmDetach(f.get(), 1);
         return rc;
       }},
      {"temporary file",
       [](Vfs* v, const std::string&) {
         FileHandle f(v);
         return f.open_temp();
       }},
      {"full path",
       [](Vfs* v, const std::string&) {
         char out[1040];
         return v->xAbsolutePath(v, "rel.db", sizeof(out), out);
       }},
      {"probe",
       [](Vfs* v, const std::string& p) {
         int out = 0;
         return v->xProbe(v, p.c_str(), PROBE_EXISTS, &out);
       }},
      {"remove",
       [](Vfs* v, const std::string& p) {
         // An earlier round may already have deleted the file, so a missing one counts as success.
         ResultCode rc = v->xRemove(v, p.c_str(), 0);
         return rc == VEXLOR_IO_ERROR_REMOVE_MISSING ? VEXLOR_OK : rc;
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // Round n fails the nth allocation. An operation that makes k allocations passes through k
    // failing rounds and then ends in round k + 1, where the fault is not reached.
    for (int n = 1; n < 100; n++) {
      ResultCode rc;
      bool triggered;
      int outstanding;
      {
        FaultMem fault;
        fault.fail_at(n, true);
        rc = op.run(vfs_, path);
        // Both values are copied out so that the expectations run after the FaultMem has ended.
        triggered = fault.triggered();
        outstanding = fault.outstanding();
      }
      EXPECT_EQ(outstanding, 0) << n;
      // The fault was not reached, so the operation ran undisturbed and must succeed. There is no
      // later allocation to try.
      if (!triggered) {
        EXPECT_EQ(rc, VEXLOR_OK);
        break;
      }
      // OK only when the failure hit a clean-up step whose result is not
      // reported (the -shm delete at detach); the leak check still holds.
      EXPECT_TRUE(rc == VEXLOR_IO_ERROR_NO_MEMORY || rc == VEXLOR_NO_MEMORY || rc == VEXLOR_OK)
          << n << ": " << rc;
    }
  }
  ASSERT_EQ(os_set_temp_directory(nullptr), VEXLOR_OK);
}

// ---- Files ----

HANDLE WINAPI no_write_open(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa, DWORD disp,
                            DWORD attrs, HANDLE tmpl) {
  // Refuses only opens that ask for write access, so the read-only second attempt gets through to
  // the real call.
  if ((access & GENERIC_WRITE) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(name, access, share, sa, disp, attrs, tmpl);
}

TEST_F(WinOsTest, OpenEdgeCases) {
  FileHandle d(vfs_);
  EXPECT_EQ(d.open(dir_.path(), kRwCreate), VEXLOR_CANNOT_OPEN_DIRECTORY);
  EXPECT_EQ(d.get()->methods, nullptr);

  FileHandle missing(vfs_);
  {
    LogCapture log;
    // The flags lack the create flag, so a missing file is an error here.
    EXPECT_EQ(missing.open(dir_.file("absent.db"), OPEN_READWRITE | OPEN_MAIN_DB), VEXLOR_CANNOT_OPEN);
    EXPECT_TRUE(log.contains(VEXLOR_CANNOT_OPEN, "cannot open file at line "));
    EXPECT_TRUE(log.contains(VEXLOR_CANNOT_OPEN, ") winOpen(" + dir_.file("absent.db") + ") - "));
  }

  // A read-write open that keeps failing (after its retries) is repeated
  // read-only.  (Wine running as root lets a read-only file be opened for
  // writing, so the refusal is made by a replaced CreateFileW.)
  const std::string ro = dir_.file("ro.db");
  std::ofstream(ro) << "data";
  int saved_count = 0, saved_delay = 0;
  os_retry_policy(&saved_count, &saved_delay);
  // Keeps the test short: two retries wait 1 ms and 2 ms, the 3 ms in the notice below.
  os_set_retry_policy(2, 1);
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "CreateFileW", reinterpret_cast<OsCallEntry>(&no_write_open)), VEXLOR_OK);
  FileHandle r(vfs_);
  // Receives the flags really granted, which is how a caller learns that its file is read-only.
  int granted = 0;
  {
    LogCapture log;
    ASSERT_EQ(r.open(ro, kRwCreate, &granted), VEXLOR_OK);
    EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR, "delayed 3ms for lock/sharing conflict"));
    // ERROR_ACCESS_DENIED is 5. The failed read-write attempt is logged although the open as a
    // whole succeeds.
    EXPECT_TRUE(log.contains(VEXLOR_CANNOT_OPEN, "(5) winOpen(" + ro + ") - "));
  }
  EXPECT_EQ(granted, OPEN_READONLY);
  EXPECT_EQ(r->xWriteAt(r.get(), "x", 1, 0), VEXLOR_IO_ERROR_WRITE);
  ASSERT_EQ(r.close(), VEXLOR_OK);
  // Must be undone before the exclusive create, or that would be refused by no_write_open and not
  // because the file exists.
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, nullptr, nullptr), VEXLOR_OK);
  os_set_retry_policy(saved_count, saved_delay);

  // Exclusive create refuses an existing file.
  FileHandle x(vfs_);
  EXPECT_EQ(x.open(ro, kRwCreate | OPEN_EXCLUSIVE), VEXLOR_CANNOT_OPEN);
}

TEST_F(WinOsTest, ReadWriteSizeAndChunks) {
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(dir_.file("rw.db"), kRwCreate), VEXLOR_OK);
  char big[8192];
  memset(big, 'q', sizeof(big));
  // 5000000000 is 1 * 4294967296 + 705032704, so the high word is 1. Losing it would put the data
  // at 705032704.
  ASSERT_EQ(f->xWriteAt(f.get(), big, 100, 5000000000LL), VEXLOR_OK);  // past 4 GiB: high offset word
  int64_t size = 0;
  ASSERT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 5000000100LL);
  char buf[200];
  // A pattern other than zero, so the check of the tail proves that the read cleared it.
  memset(buf, 'z', sizeof(buf));
  // The file ends 100 bytes after this offset, so half of the 200 bytes are read and the other
  // half is filled with zeros.
  EXPECT_EQ(f->xReadAt(f.get(), buf, 200, 5000000000LL), VEXLOR_IO_ERROR_PARTIAL_READ);
  EXPECT_EQ(buf[99], 'q');
  EXPECT_EQ(buf[100], 0);
  EXPECT_EQ(buf[199], 0);
  ASSERT_EQ(f->xSetSize(f.get(), 0), VEXLOR_OK);
  int chunk = 65536;
  ASSERT_EQ(f->xControl(f.get(), CtlChunkSize, &chunk), VEXLOR_OK);
  // Sizes are rounded up to whole chunks, so 1 byte becomes 65536.
  ASSERT_EQ(f->xSetSize(f.get(), 1), VEXLOR_OK);
  ASSERT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 65536);
  // 70000 needs two chunks: 2 * 65536 = 131072.
  int64_t hint = 70000;
  ASSERT_EQ(f->xControl(f.get(), CtlSizeHint, &hint), VEXLOR_OK);
  ASSERT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 131072);
  EXPECT_EQ(f->xFlush(f.get(), SYNC_NORMAL), VEXLOR_OK);
  EXPECT_EQ(f->xSectorBytes(f.get()), 4096);
  EXPECT_EQ(f->xDeviceFlags(f.get()), DevUndeletableWhenOpen | DevPowersafeOverwrite);
}

TEST_F(WinOsTest, RemoveProbeAndFullPath) {
  const std::string path = dir_.file("probe.db");
  {
    LogCapture log;
    // A missing file has its own code and logs nothing, so callers can treat it as already
    // removed.
    EXPECT_EQ(vfs_->xRemove(vfs_, path.c_str(), 0), VEXLOR_IO_ERROR_REMOVE_MISSING);
    EXPECT_TRUE(log.lines.empty());
  }
  // Starts at -1 so that a probe which leaves it unset does not pass for "absent".
  int out = -1;
  ASSERT_EQ(vfs_->xProbe(vfs_, path.c_str(), PROBE_EXISTS, &out), VEXLOR_OK);
  EXPECT_EQ(out, 0);
  std::ofstream(path).close();  // empty: counts as absent for the exists query
  ASSERT_EQ(vfs_->xProbe(vfs_, path.c_str(), PROBE_EXISTS, &out), VEXLOR_OK);
  EXPECT_EQ(out, 0);
  // The same empty file does count for this query; only the exists query looks at the size.
  ASSERT_EQ(vfs_->xProbe(vfs_, path.c_str(), PROBE_READWRITE, &out), VEXLOR_OK);
  EXPECT_EQ(out, 1);
  std::ofstream(path) << "x";
  ASSERT_EQ(vfs_->xProbe(vfs_, path.c_str(), PROBE_EXISTS, &out), VEXLOR_OK);
  EXPECT_EQ(out, 1);
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_READONLY);
  ASSERT_EQ(vfs_->xProbe(vfs_, path.c_str(), PROBE_READWRITE, &out), VEXLOR_OK);
  EXPECT_EQ(out, 0);
  // Windows does not delete read-only files, so the attribute is cleared for the clean-up of the
  // directory.
  SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);

  char full[1040];
  // The slash before the drive letter is dropped and the others become backslashes.
  ASSERT_EQ(vfs_->xAbsolutePath(vfs_, "/C:/dir/file.db", sizeof(full), full), VEXLOR_OK);
  EXPECT_STREQ(full, "C:\\dir\\file.db");
  ASSERT_EQ(vfs_->xAbsolutePath(vfs_, "rel.db", sizeof(full), full), VEXLOR_OK);
  // The result depends on the current directory, so only the drive colon and the end of the path
  // are checked.
  EXPECT_EQ(full[1], ':');
  EXPECT_NE(strstr(full, "\\rel.db"), nullptr);
  // The data directory now takes the place of the current one for relative names. The absolute
  // path below is not affected.
  ASSERT_EQ(os_set_data_directory("D:\\data"), VEXLOR_OK);
  ASSERT_EQ(vfs_->xAbsolutePath(vfs_, "rel.db", sizeof(full), full), VEXLOR_OK);
  EXPECT_STREQ(full, "D:\\data\\rel.db");
  ASSERT_EQ(vfs_->xAbsolutePath(vfs_, "E:\\abs.db", sizeof(full), full), VEXLOR_OK);
  EXPECT_STREQ(full, "E:\\abs.db");
  ASSERT_EQ(os_set_data_directory(nullptr), VEXLOR_OK);
  // Four bytes cannot hold the result, which must be an error and not a shortened path.
  EXPECT_EQ(vfs_->xAbsolutePath(vfs_, "rel.db", 4, full), VEXLOR_CANNOT_OPEN_FULL_PATH);
}

TEST_F(WinOsTest, TemporaryNamesAndTemporaryFiles) {
  // Puts the temporary files in the scratch directory, where count_temp can find them.
  ASSERT_EQ(os_set_temp_directory(dir_.path().c_str()), VEXLOR_OK);
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(dir_.file("t.db"), kRwCreate), VEXLOR_OK);
  char* name = nullptr;
  ASSERT_EQ(f->xControl(f.get(), CtlTempName, &name), VEXLOR_OK);
  ASSERT_NE(name, nullptr);
  std::string s(name);
  const std::string prefix = dir_.path() + "\\rolxev_";
  // The name is the prefix followed by 15 letters or digits.
  ASSERT_EQ(s.size(), prefix.size() + 15);
  EXPECT_EQ(s.substr(0, prefix.size()), prefix);
  EXPECT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", prefix.size()),
            std::string::npos);
  // A second zero follows the terminating one, so the name ends in two.
  EXPECT_EQ(name[s.size() + 1], '\0');
  // The caller owns the name that CtlTempName returns.
  mem_free(name);

  // A null name opens a temporary file that is gone once closed.
  FileHandle t(vfs_);
  ASSERT_EQ(t.open_temp(), VEXLOR_OK);
  ASSERT_EQ(t->xWriteAt(t.get(), "abc", 3, 0), VEXLOR_OK);
  // Counts files on disk by their prefix. CtlTempName makes only a name and no file, so the 1
  // expected below is t alone.
  auto count_temp = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path())) {
      if (e.path().filename().string().rfind("rolxev_", 0) == 0) n++;
    }
    return n;
  };
  EXPECT_EQ(count_temp(), 1);
  ASSERT_EQ(t.close(), VEXLOR_OK);
  EXPECT_EQ(count_temp(), 0);

  // A directory too long for the name is refused.
  std::string long_dir(1040 - 20, 'd');
  ASSERT_EQ(os_set_temp_directory(long_dir.c_str()), VEXLOR_OK);
  ASSERT_EQ(f->xControl(f.get(), CtlTempName, &name), VEXLOR_ERROR);
  // The pointer still held the freed name from above, so the failure must reset it to null.
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(os_set_temp_directory(nullptr), VEXLOR_OK);
}

TEST_F(WinOsTest, LongPathVariantOpensPathsBeyond260Characters) {
  Vfs* lp = vfs_find("win32-longpath");
  ASSERT_NE(lp, nullptr);
  std::string deep = dir_.path();
  // Each level adds 61 characters until the path has at least 300. A single component may not be
  // that long.
  while (deep.size() < 300) {
    deep += "\\" + std::string(60, 'n');
    ASSERT_TRUE(CreateDirectoryW((L"\\\\?\\" + fs::path(deep).wstring()).c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
  }
  const std::string path = deep + "\\long.db";
  // Makes sure that the test really goes past the limit it is about.
  ASSERT_GT(path.size(), 260u);
  FileHandle f(lp);
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(f->xWriteAt(f.get(), "long", 4, 0), VEXLOR_OK);
  char buf[4];
  ASSERT_EQ(f->xReadAt(f.get(), buf, 4, 0), VEXLOR_OK);
  EXPECT_EQ(std::string(buf, 4), "long");
  int out = 0;
  ASSERT_EQ(lp->xProbe(lp, path.c_str(), PROBE_EXISTS, &out), VEXLOR_OK);
  EXPECT_EQ(out, 1);
  ASSERT_EQ(f.close(), VEXLOR_OK);
  EXPECT_EQ(lp->xRemove(lp, path.c_str(), 0), VEXLOR_OK);
  // remove_all at the end needs the long form too.
  std::error_code ec;
  // With an error code remove_all does not throw, and the file has to be closed by then.
  fs::remove_all(L"\\\\?\\" + fs::path(dir_.path()).wstring(), ec);
}

TEST_F(WinOsTest, MappingLimitIsClampedAndMappedReadsSeeWrites) {
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(dir_.file("map.db"), kRwCreate), VEXLOR_OK);
  // The argument goes both ways: it brings the new limit and returns the one before. This value is
  // above the maximum, so a smaller limit is stored.
  int64_t limit = 0x80000000LL;
  ASSERT_EQ(f->xControl(f.get(), CtlMmapSize, &limit), VEXLOR_OK);
  EXPECT_EQ(limit, 0);  // the old limit
  // -1 only asks for the limit. It reads 0x7fff0000, which is 0x80000000 less 64 KiB.
  limit = -1;
  ASSERT_EQ(f->xControl(f.get(), CtlMmapSize, &limit), VEXLOR_OK);
  EXPECT_EQ(limit, 0x7fff0000LL);
  std::vector<char> page(65536, 'm');
  ASSERT_EQ(f->xWriteAt(f.get(), page.data(), 65536, 0), VEXLOR_OK);
  void* p = nullptr;
  ASSERT_EQ(f->xMapFetch(f.get(), 4096, 4096, &p), VEXLOR_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char*>(p)[0], 'm');
  // Written while p is still held: the fetched pointer must show the new byte without another
  // fetch.
  ASSERT_EQ(f->xWriteAt(f.get(), "W", 1, 4096), VEXLOR_OK);
  EXPECT_EQ(static_cast<char*>(p)[0], 'W');
  ASSERT_EQ(f->xMapRelease(f.get(), 4096, p), VEXLOR_OK);
  void* beyond = nullptr;
  // The range starts at the end of the file. That is not an error but a null pointer, so callers
  // must check it and read in the ordinary way.
  ASSERT_EQ(f->xMapFetch(f.get(), 65536, 4096, &beyond), VEXLOR_OK);
  EXPECT_EQ(beyond, nullptr);
  ASSERT_EQ(f->xMapRelease(f.get(), 0, nullptr), VEXLOR_OK);
}

// ---- Locks ----

TEST_F(WinOsTest, TwoHandlesInOneProcessContend) {
  const std::string path = dir_.file("locks.db");
  FileHandle a(vfs_), b(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  ASSERT_EQ(b->xRaiseLock(b.get(), LOCK_SHARED), VEXLOR_OK);
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_RESERVED), VEXLOR_OK);
  // Only one handle can hold reserved, though both hold shared.
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_RESERVED), VEXLOR_BUSY);
  int reserved = 0;
  ASSERT_EQ(b->xTestReserved(b.get(), &reserved), VEXLOR_OK);
  EXPECT_EQ(reserved, 1);
  // b still reads; a cannot get exclusive past b's shared lock and is
  // left at pending, which keeps new readers out.
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_EXCLUSIVE), VEXLOR_BUSY);
  EXPECT_EQ(a.lock_state(), LOCK_PENDING);
  FileHandle c(vfs_);
  ASSERT_EQ(c.open(path, kRwCreate), VEXLOR_OK);
  EXPECT_EQ(c->xRaiseLock(c.get(), LOCK_SHARED), VEXLOR_BUSY);
  // The failed raise leaves nothing behind, so c does not block the others.
  EXPECT_EQ(c.lock_state(), LOCK_NONE);
  ASSERT_EQ(b->xLowerLock(b.get(), LOCK_NONE), VEXLOR_OK);
  // With b's shared lock gone, a can go on from pending to exclusive.
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_EXCLUSIVE), VEXLOR_OK);
  EXPECT_EQ(a.lock_state(), LOCK_EXCLUSIVE);
  ASSERT_EQ(a->xLowerLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  EXPECT_EQ(c->xRaiseLock(c.get(), LOCK_SHARED), VEXLOR_OK);
  // b holds no lock now and can still ask. Lowering a to shared gave up reserved as well.
  ASSERT_EQ(b->xTestReserved(b.get(), &reserved), VEXLOR_OK);
  EXPECT_EQ(reserved, 0);
  ASSERT_EQ(a->xLowerLock(a.get(), LOCK_NONE), VEXLOR_OK);
  EXPECT_EQ(a.lock_state(), LOCK_NONE);
  // Reserved cannot be taken from no lock at all; shared has to come first.
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_RESERVED), VEXLOR_MISUSE);
}

// Whether bytes [offset, offset+len) can be locked exclusively through
// a fresh handle right now (released again at once).
bool bytes_free(const std::string& path, int64_t offset, DWORD len) {
  // Opened with full read and write sharing, since the handles under test are open on the same
  // file.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  // OffsetHigh stays zero, so the offset must be below 4 GiB.
  ov.Offset = static_cast<DWORD>(offset);
  // Fails at once where it would otherwise wait. Windows byte locks belong to a handle, so locks
  // of this same process count as conflicts too.
  bool ok = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, len, 0, &ov) != 0;
  if (ok) UnlockFileEx(h, 0, len, 0, &ov);
  CloseHandle(h);
  return ok;
}

TEST_F(WinOsTest, AnotherProcessHoldsTheLockBytes) {
  const std::string path = dir_.file("procs.db");
  // The lock bytes lie in a row: pending, then reserved, then 510 shared ones, 512 in all.
  const int64_t pending = os_pending_byte();
  FileHandle me(vfs_);
  ASSERT_EQ(me.open(path, kRwCreate), VEXLOR_OK);
  struct Case {
    const char* held;
    bool pending_free, reserved_free, shared_free;
    int my_shared, my_reserved;  // results of my raising to shared, then reserved
  };
  // A reserved holder still lets me read but keeps me from reserved. An exclusive one holds the
  // pending byte and so keeps me from shared. The -1 is not compared, because the reserved step is
  // skipped when shared fails.
  const Case cases[] = {
      {"1", true, true, false, VEXLOR_OK, VEXLOR_OK},
      {"2", true, false, false, VEXLOR_OK, VEXLOR_BUSY},
      {"4", false, true, false, VEXLOR_BUSY, -1},  // reached from shared: reserved never taken
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    Holder other("win32", path, c.held);
    ASSERT_TRUE(other.ready());
    EXPECT_EQ(bytes_free(path, pending, 1), c.pending_free);
    EXPECT_EQ(bytes_free(path, pending + 1, 1), c.reserved_free);
    EXPECT_EQ(bytes_free(path, pending + 2, 510), c.shared_free);
    EXPECT_EQ(me->xRaiseLock(me.get(), LOCK_SHARED), c.my_shared);
    if (c.my_shared == VEXLOR_OK) {
      EXPECT_EQ(me->xRaiseLock(me.get(), LOCK_RESERVED), c.my_reserved);
      EXPECT_EQ(me->xRaiseLock(me.get(), LOCK_EXCLUSIVE), VEXLOR_BUSY);
      // Must drop to none before the next case, or my own locks would show up in its bytes_free
      // checks.
      ASSERT_EQ(me->xLowerLock(me.get(), LOCK_NONE), VEXLOR_OK);
    }
    // 0 tells that the child took its lock and closed the file without an error.
    EXPECT_EQ(other.stop(), 0u);
  }
  // Everything is released when the holders are gone.
  EXPECT_TRUE(bytes_free(path, pending, 512));
  ASSERT_EQ(me->xRaiseLock(me.get(), LOCK_SHARED), VEXLOR_OK);
  ASSERT_EQ(me->xRaiseLock(me.get(), LOCK_EXCLUSIVE), VEXLOR_OK);
  ASSERT_EQ(me->xLowerLock(me.get(), LOCK_NONE), VEXLOR_OK);
}

// ---- Shared memory ----

TEST_F(WinOsTest, TwoConnectionsShareOneNode) {
  const std::string path = dir_.file("shm.db");
  FileHandle a(vfs_), b(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);
  void volatile* ra = nullptr;
  void volatile* rb = nullptr;
  ASSERT_EQ(a->xShmRegion(a.get(), 0, 32768, 0, &ra), VEXLOR_OK);
  EXPECT_EQ(ra, nullptr);  // no extend: the file is too short
  // Region 1 needs a file of at least 2 * 32768 = 65536 bytes, which the extend flag allows to be
  // created.
  ASSERT_EQ(a->xShmRegion(a.get(), 1, 32768, 1, &ra), VEXLOR_OK);
  // No extend is needed here, because a has already made the file long enough.
  ASSERT_EQ(b->xShmRegion(b.get(), 1, 32768, 0, &rb), VEXLOR_OK);
  ASSERT_NE(ra, nullptr);
  EXPECT_EQ(ra, rb);  // one node, one mapping per process
  static_cast<volatile char*>(ra)[100] = 'S';

  ASSERT_EQ(a->xShmLockSlots(a.get(), 3, 1, ShmLockAcquire | ShmLockRead), VEXLOR_OK);
  ASSERT_EQ(b->xShmLockSlots(b.get(), 3, 1, ShmLockAcquire | ShmLockRead), VEXLOR_OK);
  // b's own shared hold does not help it: a still holds the slot too.
  EXPECT_EQ(b->xShmLockSlots(b.get(), 3, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_BUSY);
  // a releasing keeps the OS lock for b: the byte stays locked.
  ASSERT_EQ(a->xShmLockSlots(a.get(), 3, 1, ShmLockRelease | ShmLockRead), VEXLOR_OK);
  // Slot n is locked at byte 120 + n of the -shm file, so slot 3 is byte 123.
  EXPECT_FALSE(bytes_free(path + "-shm", 123, 1));
  ASSERT_EQ(b->xShmLockSlots(b.get(), 3, 1, ShmLockRelease | ShmLockRead), VEXLOR_OK);
  EXPECT_TRUE(bytes_free(path + "-shm", 123, 1));
  ASSERT_EQ(a->xShmLockSlots(a.get(), 0, 2, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
  // One call took slots 0 and 1 together, so slot 1 is refused as well.
  EXPECT_EQ(b->xShmLockSlots(b.get(), 1, 1, ShmLockAcquire | ShmLockRead), VEXLOR_BUSY);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 0, 2, 3), VEXLOR_MISUSE);
  EXPECT_FALSE(bytes_free(path + "-shm", 128, 1));  // the dead-man byte is held
  // With 0 the file is kept, and b goes on using its mapping and the byte written by a.
  ASSERT_EQ(a->xShmDetach(a.get(), 0), VEXLOR_OK);   // drops a's slots too
  ASSERT_EQ(b->xShmLockSlots(b.get(), 0, 2, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
  EXPECT_EQ(static_cast<volatile char*>(rb)[100], 'S');
  // The last connection detaches and asks for deletion, so the file goes away.
  ASSERT_EQ(b->xShmDetach(b.get(), 1), VEXLOR_OK);
  EXPECT_FALSE(exists(path + "-shm"));
}

TEST_F(WinOsTest, AnotherProcessSharesTheMemoryAndTheSlots) {
  const std::string path = dir_.file("shm2.db");
  FileHandle me(vfs_);
  ASSERT_EQ(me.open(path, kRwCreate), VEXLOR_OK);
  // The child attaches before this process does, so the content it writes is already there.
  Holder other("win32", path, "shm5x");
  ASSERT_TRUE(other.ready());
  void volatile* r = nullptr;
  // Works without extend because the child has made the file long enough.
  ASSERT_EQ(me->xShmRegion(me.get(), 0, 32768, 0, &r), VEXLOR_OK);
  ASSERT_NE(r, nullptr);  // the holder is attached: the content is kept
  EXPECT_EQ(static_cast<volatile char*>(r)[0], 'H');
  EXPECT_EQ(me->xShmLockSlots(me.get(), 5, 1, ShmLockAcquire | ShmLockRead), VEXLOR_BUSY);
  // Slots are independent: the child's hold on slot 5 does not touch slot 4.
  EXPECT_EQ(me->xShmLockSlots(me.get(), 4, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
  EXPECT_EQ(other.stop(), 0u);
  // The same request that was busy above succeeds now that the child has ended.
  EXPECT_EQ(me->xShmLockSlots(me.get(), 5, 1, ShmLockAcquire | ShmLockRead), VEXLOR_OK);
  ASSERT_EQ(me->xShmDetach(me.get(), 1), VEXLOR_OK);
}

// ---- Time, randomness, sleep ----

TEST_F(WinOsTest, TimeRandomnessAndSleep) {
  int64_t ms = 0;
  ASSERT_EQ(vfs_->xJulianMillis(vfs_, &ms), VEXLOR_OK);
  // Between 2020-01-01 (Julian day 2458849.5) and 2100-01-01 (2488069.5).
  EXPECT_GT(ms, 2458849.5 * 86400000.0);
  EXPECT_LT(ms, 2488069.5 * 86400000.0);
  double day = 0;
  ASSERT_EQ(vfs_->xJulianDay(vfs_, &day), VEXLOR_OK);
  // Two separate readings of the clock, so they may differ a little: 0.001 day is 86.4 seconds.
  EXPECT_NEAR(day, ms / 86400000.0, 0.001);
  char buf[40];
  memset(buf, 0x5a, sizeof(buf));
  // The result is the number of bytes filled, here 32 of 40, so a caller must not count on a full
  // buffer.
  EXPECT_EQ(vfs_->xRandomBytes(vfs_, 40, buf), 32);
  EXPECT_EQ(buf[39], 0x5a);  // the rest is left as it was
  EXPECT_EQ(vfs_->xRandomBytes(vfs_, 10, buf), 8);  // the time does not fit; process id and ticks do
  // The sleep works in whole milliseconds: 1001 microseconds round up to 2 ms, and the result is
  // the time asked of the system.
  EXPECT_EQ(vfs_->xSleepMicros(vfs_, 1001), 2000);
  char text[100];
  // Sets a known error for this thread, so that there is a text to fetch.
  SetLastError(ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(vfs_->xLastErrorText(vfs_, sizeof(text), text), 0);
  EXPECT_GT(strlen(text), 0u);
  // System messages usually end in a line break, which must be cut off to keep log lines whole.
  EXPECT_EQ(strchr(text, '\n'), nullptr);
}

TEST_F(WinOsTest, LibrariesLoadAndResolve) {
  void* h = vfs_->xLibOpen(vfs_, "kernel32.dll");
  ASSERT_NE(h, nullptr);
  EXPECT_NE(vfs_->xLibSymbol(vfs_, h, "GetTickCount"), nullptr);
  EXPECT_EQ(vfs_->xLibSymbol(vfs_, h, "NoSuchSymbolAnywhere"), nullptr);
  vfs_->xLibClose(vfs_, h);
  EXPECT_EQ(vfs_->xLibOpen(vfs_, "no-such-library-here.dll"), nullptr);
  char text[200];
  // Asked right after the failed load, while that is still the last error.
  vfs_->xLibError(vfs_, sizeof(text), text);
  EXPECT_GT(strlen(text), 0u);
}

// ---- Mutexes ----

TEST(WinMutex, RecursiveSectionsAndTryAnswersBusy) {
  // There is no fixture here, so the library is initialised by the test itself.
  ASSERT_EQ(lib_initialize(), VEXLOR_OK);
  Mutex* m = mutex_alloc(MUTEX_RECURSIVE);
  ASSERT_NE(m, nullptr);
  mutex_enter(m);
  // Entering again from the same thread must not block, and each enter needs its own leave.
  mutex_enter(m);
  EXPECT_TRUE(mutex_held(m));
  // Busy even for the thread that holds the mutex and could enter it, so callers must be ready to
  // do without a successful try.
  EXPECT_EQ(mutex_try(m), VEXLOR_BUSY);
  mutex_leave(m);
  mutex_leave(m);
  EXPECT_TRUE(mutex_notheld(m));
  mutex_free(m);
  // A static mutex is one shared object: asking twice gives the same pointer, and it is not freed
  // here.
  EXPECT_EQ(mutex_alloc(MUTEX_STATIC_MASTER), mutex_alloc(MUTEX_STATIC_MASTER));
  // An unknown mutex type gives null.
  EXPECT_EQ(mutex_alloc(11), nullptr);
}

}  // namespace

// One program plays both parts: the test run, and the lock-holding child that Holder starts.
int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so the child runs no tests and its exit code comes from
  // run_holder alone.
  if (argc == 5 && strcmp(argv[1], "--hold") == 0) return run_holder(argv[2], argv[3], argv[4]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#endif  // _WIN32
