// Database-file locks and "-shm" shared memory of the POSIX vfs: two
// handles in one process contend like two processes, and the byte ranges
// are checked from a forked child with F_OFD_GETLK.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os/vfs.h"
#include "os_test_util.h"

namespace {

using PosixLock = OsTest;

// One byte-range query from another process: the type of the lock that
// conflicts with a write lock on the range (F_UNLCK when it is free), and
// whether that lock covers the whole range.  The kernel merges adjacent
// ranges of one owner, so the extent reported may be larger.
struct Seen {
  short type;
  bool covers;
  bool operator==(const Seen& o) const {
    return type == o.type && (type == F_UNLCK || covers == o.covers);
  }
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  const char* t = s.type == F_UNLCK ? "free" : s.type == F_RDLCK ? "read" : "write";
  return os << t << (s.covers || s.type == F_UNLCK ? "" : "(partial)");
}

const Seen kFree{F_UNLCK, false};
const Seen kRead{F_RDLCK, true};
const Seen kWrite{F_WRLCK, true};

// Forks a child that opens `path` afresh and asks about each range.
std::vector<Seen> probe_from_child(const std::string& path,
                                   const std::vector<std::pair<int64_t, int64_t>>& ranges) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int fd = open(path.c_str(), O_RDWR);
    for (const auto& [start, len] : ranges) {
      struct flock lk = {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      lk.l_start = start;
      lk.l_len = len;
      Seen s{-1, false};
      if (fd >= 0 && fcntl(fd, F_OFD_GETLK, &lk) == 0) {
        s = Seen{lk.l_type, lk.l_start <= start && lk.l_start + lk.l_len >= start + len};
      }
      if (write(fds[1], &s, sizeof(s)) != static_cast<ssize_t>(sizeof(s))) _exit(2);
    }
    _exit(0);
  }
  close(fds[1]);
  std::vector<Seen> out;
  Seen s;
  while (read(fds[0], &s, sizeof(s)) == static_cast<ssize_t>(sizeof(s))) out.push_back(s);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// A child that holds a lock (or a shared-memory attachment) until told to
// go: start() returns once the child is ready, finish() releases it.
class Holder {
 public:
  template <typename Fn>
  void start(Fn&& body) {
    ASSERT_EQ(pipe(ready_), 0);
    ASSERT_EQ(pipe(go_), 0);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready_[0]);
      close(go_[1]);
      char ok = body() ? 'y' : 'n';
      if (write(ready_[1], &ok, 1) != 1) _exit(2);
      char c;
      if (read(go_[0], &c, 1) < 0) _exit(2);
      _exit(0);  // process death releases whatever it held
    }
    close(ready_[1]);
    close(go_[0]);
    char ok = 0;
    ASSERT_EQ(read(ready_[0], &ok, 1), 1);
    ASSERT_EQ(ok, 'y');
  }
  void finish() {
    if (pid_ <= 0) return;
    char c = 'g';
    EXPECT_EQ(write(go_[1], &c, 1), 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(ready_[0]);
    close(go_[1]);
    pid_ = -1;
  }
  ~Holder() { finish(); }

 private:
  int ready_[2] = {-1, -1};
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(PosixLock, TwoHandlesInOneProcessContend) {
  const std::string path = dir_.file("l.db");
  FileHandle a(vfs_), b(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);

  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_SHARED), VEXLOR_OK);
  int reserved = -1;
  EXPECT_EQ(b->xTestReserved(b.get(), &reserved), VEXLOR_OK);
  EXPECT_EQ(reserved, 0);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_RESERVED), VEXLOR_OK);
  EXPECT_EQ(b->xTestReserved(b.get(), &reserved), VEXLOR_OK);
  EXPECT_EQ(reserved, 1);
  EXPECT_EQ(a->xTestReserved(a.get(), &reserved), VEXLOR_OK);
  EXPECT_EQ(reserved, 1);
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_RESERVED), VEXLOR_BUSY);
  EXPECT_EQ(b.lock_state(), LOCK_SHARED);

  // b still reads: a's exclusive request stops at pending.
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_EXCLUSIVE), VEXLOR_BUSY);
  EXPECT_EQ(a.lock_state(), LOCK_PENDING);
  // Pending keeps new readers out.
  FileHandle c(vfs_);
  ASSERT_EQ(c.open(path, kRwCreate), VEXLOR_OK);
  EXPECT_EQ(c->xRaiseLock(c.get(), LOCK_SHARED), VEXLOR_BUSY);
  EXPECT_EQ(c.lock_state(), LOCK_NONE);

  EXPECT_EQ(b->xLowerLock(b.get(), LOCK_NONE), VEXLOR_OK);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_EXCLUSIVE), VEXLOR_OK);
  EXPECT_EQ(a.lock_state(), LOCK_EXCLUSIVE);
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_SHARED), VEXLOR_BUSY);

  EXPECT_EQ(a->xLowerLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  EXPECT_EQ(a.lock_state(), LOCK_SHARED);
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_SHARED), VEXLOR_OK);
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_RESERVED), VEXLOR_OK);  // a gave reserved up
  EXPECT_EQ(a->xLowerLock(a.get(), LOCK_NONE), VEXLOR_OK);
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_EXCLUSIVE), VEXLOR_OK);
}

TEST_F(PosixLock, ClosingOneHandleKeepsTheOthersLocks) {
  const std::string path = dir_.file("k.db");
  FileHandle a(vfs_), b(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_EXCLUSIVE), VEXLOR_OK);
  {
    FileHandle c(vfs_);
    ASSERT_EQ(c.open(path, kRwCreate), VEXLOR_OK);
    EXPECT_EQ(c->xRaiseLock(c.get(), LOCK_SHARED), VEXLOR_BUSY);
    EXPECT_EQ(c.close(), VEXLOR_OK);
  }
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_SHARED), VEXLOR_BUSY);
  EXPECT_EQ(a.close(), VEXLOR_OK);  // closing releases
  EXPECT_EQ(b->xRaiseLock(b.get(), LOCK_SHARED), VEXLOR_OK);
}

TEST_F(PosixLock, InvalidTransitionsAreMisuse) {
  FileHandle a(vfs_);
  ASSERT_EQ(a.open(dir_.file("m.db"), kRwCreate), VEXLOR_OK);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_RESERVED), VEXLOR_MISUSE);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_EXCLUSIVE), VEXLOR_MISUSE);
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_PENDING), VEXLOR_MISUSE);
  EXPECT_EQ(a->xLowerLock(a.get(), LOCK_RESERVED), VEXLOR_MISUSE);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_SHARED), VEXLOR_OK);  // already there
}

TEST_F(PosixLock, ByteRangesSeenFromAnotherProcess) {
  for (uint32_t pending : {0x40000000u, 0x1000u}) {
    SCOPED_TRACE(pending);
    os_set_pending_byte(pending);
    const int64_t p = pending;
    const std::string path = dir_.file(std::to_string(pending).append(".db"));
    FileHandle a(vfs_);
    ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
    // Neighbours, pending, reserved, the shared range.
    const std::vector<std::pair<int64_t, int64_t>> ranges = {
        {p - 1, 1}, {p + 512, 1}, {p, 1}, {p + 1, 1}, {p + 2, 510}};
    struct Step {
      bool raise;
      int level;
      std::vector<Seen> expect;
    } steps[] = {
        {true, LOCK_SHARED, {kFree, kFree, kFree, kFree, kRead}},
        {true, LOCK_RESERVED, {kFree, kFree, kFree, kWrite, kRead}},
        {true, LOCK_EXCLUSIVE, {kFree, kFree, kWrite, kWrite, kWrite}},
        {false, LOCK_SHARED, {kFree, kFree, kFree, kFree, kRead}},
        {false, LOCK_NONE, {kFree, kFree, kFree, kFree, kFree}},
    };
    for (const Step& s : steps) {
      ResultCode rc = s.raise ? a->xRaiseLock(a.get(), s.level) : a->xLowerLock(a.get(), s.level);
      ASSERT_EQ(rc, VEXLOR_OK) << s.level;
      EXPECT_EQ(probe_from_child(path, ranges), s.expect) << "level " << s.level;
    }
  }
  os_set_pending_byte(0x40000000u);
}

TEST_F(PosixLock, AnotherProcessHoldingReserved) {
  const std::string path = dir_.file("x.db");
  FileHandle a(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  Holder child;
  child.start([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    lk.l_start = static_cast<off_t>(os_pending_byte()) + 1;
    lk.l_len = 1;
    return fd >= 0 && fcntl(fd, F_OFD_SETLK, &lk) == 0;
  });
  ASSERT_EQ(a->xRaiseLock(a.get(), LOCK_SHARED), VEXLOR_OK);
  int reserved = 0;
  EXPECT_EQ(a->xTestReserved(a.get(), &reserved), VEXLOR_OK);
  EXPECT_EQ(reserved, 1);
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_RESERVED), VEXLOR_BUSY);
  child.finish();
  EXPECT_EQ(a->xRaiseLock(a.get(), LOCK_RESERVED), VEXLOR_OK);
}

// ---- Shared memory ----

constexpr int kRegion = 32768;

OsCallEntry real_fcntl = nullptr;
int setlk_calls = 0;
int counting_fcntl(int fd, int cmd, struct flock* lk) {
  if (cmd == F_OFD_SETLK) setlk_calls++;
  return reinterpret_cast<int (*)(int, int, struct flock*)>(real_fcntl)(fd, cmd, lk);
}

TEST_F(PosixLock, TwoConnectionsShareOneShmNode) {
  const std::string path = dir_.file("w.db");
  FileHandle a(vfs_), b(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);
  void volatile* ra = nullptr;
  void volatile* rb = nullptr;
  EXPECT_EQ(a->xShmRegion(a.get(), 0, kRegion, 0, &ra), VEXLOR_OK);
  EXPECT_EQ(ra, nullptr);  // not there and not extended
  ASSERT_EQ(a->xShmRegion(a.get(), 1, kRegion, 1, &ra), VEXLOR_OK);
  ASSERT_NE(ra, nullptr);
  ASSERT_EQ(b->xShmRegion(b.get(), 1, kRegion, 0, &rb), VEXLOR_OK);
  EXPECT_EQ(ra, rb);
  static_cast<volatile char*>(ra)[100] = 42;
  a->xShmFence(a.get());
  EXPECT_EQ(static_cast<volatile char*>(rb)[100], 42);
  struct stat st;
  ASSERT_EQ(stat((path + "-shm").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * kRegion);

  const int kShared = ShmLockAcquire | ShmLockRead;
  const int kExcl = ShmLockAcquire | ShmLockWrite;
  const int kUnShared = ShmLockRelease | ShmLockRead;
  const int kUnExcl = ShmLockRelease | ShmLockWrite;
  real_fcntl = vfs_->xGetOsCall(vfs_, "fcntl");
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "fcntl", reinterpret_cast<OsCallEntry>(&counting_fcntl)),
            VEXLOR_OK);
  setlk_calls = 0;
  EXPECT_EQ(a->xShmLockSlots(a.get(), 2, 1, kShared), VEXLOR_OK);
  EXPECT_EQ(setlk_calls, 1);
  EXPECT_EQ(b->xShmLockSlots(b.get(), 2, 1, kShared), VEXLOR_OK);
  EXPECT_EQ(setlk_calls, 1);  // already held shared in this process
  EXPECT_EQ(b->xShmLockSlots(b.get(), 2, 1, kUnShared), VEXLOR_OK);
  EXPECT_EQ(setlk_calls, 1);  // a still holds it
  ASSERT_EQ(vfs_->xSetOsCall(vfs_, "fcntl", nullptr), VEXLOR_OK);

  EXPECT_EQ(b->xShmLockSlots(b.get(), 2, 1, kExcl), VEXLOR_BUSY);
  EXPECT_EQ(b->xShmLockSlots(b.get(), 0, 4, kExcl), VEXLOR_BUSY);
  EXPECT_EQ(b->xShmLockSlots(b.get(), 3, 2, kExcl), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 4, 1, kShared), VEXLOR_BUSY);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 4, 1, kExcl), VEXLOR_BUSY);
  EXPECT_EQ(b->xShmLockSlots(b.get(), 3, 2, kUnExcl), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 4, 1, kExcl), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 2, 1, kUnShared), VEXLOR_OK);
  EXPECT_EQ(b->xShmLockSlots(b.get(), 2, 1, kExcl), VEXLOR_OK);

  // Slot bytes and the dead-man byte as another process sees them.
  std::vector<Seen> seen = probe_from_child(path + "-shm", {{122, 1}, {123, 1}, {124, 1}, {128, 1}});
  std::vector<Seen> expect = {kWrite, kFree, kWrite, kRead};
  EXPECT_EQ(seen, expect);

  for (int bad : std::initializer_list<int>{0, ShmLockAcquire, kShared | ShmLockWrite, ShmLockRelease}) {
    EXPECT_EQ(a->xShmLockSlots(a.get(), 0, 1, bad), VEXLOR_MISUSE) << bad;
  }
  EXPECT_EQ(a->xShmLockSlots(a.get(), 7, 2, kShared), VEXLOR_MISUSE);

  // Detaching releases what the link held; the last detach with the
  // delete flag removes the file.
  EXPECT_EQ(b->xShmDetach(b.get(), 0), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 2, 1, kExcl), VEXLOR_OK);
  EXPECT_EQ(a->xShmDetach(a.get(), 1), VEXLOR_OK);
  EXPECT_NE(stat((path + "-shm").c_str(), &st), 0);
  EXPECT_EQ(a->xShmDetach(a.get(), 1), VEXLOR_OK);  // not attached: nothing to do
}

// A shared request over several slots, some of which another connection
// of this process already holds, must leave every requested slot read-
// locked where other processes look; its release must keep the slots the
// other connection still holds.
TEST_F(PosixLock, SharedSlotRunsOverlappingAnotherLinkAsOtherProcessesSeeThem) {
  const std::string path = dir_.file("run.db");
  FileHandle a(vfs_), b(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);
  void volatile* r = nullptr;
  ASSERT_EQ(a->xShmRegion(a.get(), 0, kRegion, 1, &r), VEXLOR_OK);
  ASSERT_EQ(b->xShmRegion(b.get(), 0, kRegion, 1, &r), VEXLOR_OK);
  const int kShared = ShmLockAcquire | ShmLockRead;
  const int kUnShared = ShmLockRelease | ShmLockRead;
  const std::vector<std::pair<int64_t, int64_t>> slots = {{120, 1}, {121, 1}, {122, 1}, {123, 1}};

  ASSERT_EQ(a->xShmLockSlots(a.get(), 1, 1, kShared), VEXLOR_OK);
  ASSERT_EQ(a->xShmLockSlots(a.get(), 3, 1, kShared), VEXLOR_OK);
  // b's run 0..3 needs slots 0 and 2 from the OS: not next to each other.
  ASSERT_EQ(b->xShmLockSlots(b.get(), 0, 4, kShared), VEXLOR_OK);
  EXPECT_EQ(probe_from_child(path + "-shm", slots), (std::vector<Seen>{kRead, kRead, kRead, kRead}));
  EXPECT_EQ(b->xShmLockSlots(b.get(), 0, 4, ShmLockAcquire | ShmLockWrite), VEXLOR_BUSY);

  ASSERT_EQ(b->xShmLockSlots(b.get(), 0, 4, kUnShared), VEXLOR_OK);
  EXPECT_EQ(probe_from_child(path + "-shm", slots), (std::vector<Seen>{kFree, kRead, kFree, kRead}));
  ASSERT_EQ(a->xShmLockSlots(a.get(), 1, 3, kUnShared), VEXLOR_OK);
  EXPECT_EQ(probe_from_child(path + "-shm", slots), (std::vector<Seen>{kFree, kFree, kFree, kFree}));
  EXPECT_EQ(b->xShmLockSlots(b.get(), 0, 4, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
}

// The child forks before this process attaches: a child would otherwise
// inherit the node and its descriptor, and with it the very same locks.
TEST_F(PosixLock, ShmSlotsContendAcrossProcesses) {
  const std::string path = dir_.file("p.db");
  Holder child;
  child.start([&] {
    FileHandle c(vfs_);
    void volatile* cr = nullptr;
    bool ok = c.open(path, kRwCreate) == VEXLOR_OK &&
              c->xShmRegion(c.get(), 0, kRegion, 1, &cr) == VEXLOR_OK &&
              c->xShmLockSlots(c.get(), 1, 1, ShmLockAcquire | ShmLockRead) == VEXLOR_OK &&
              c->xShmLockSlots(c.get(), 5, 1, ShmLockAcquire | ShmLockWrite) == VEXLOR_OK;
    if (ok) static_cast<volatile char*>(cr)[7] = 9;
    c.get()->methods = nullptr;  // stay attached until the process ends
    return ok;
  });
  FileHandle a(vfs_);
  ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
  void volatile* r = nullptr;
  ASSERT_EQ(a->xShmRegion(a.get(), 0, kRegion, 0, &r), VEXLOR_OK);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<volatile char*>(r)[7], 9);  // one memory across processes
  EXPECT_EQ(a->xShmLockSlots(a.get(), 1, 1, ShmLockAcquire | ShmLockRead), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 1, 1, ShmLockRelease | ShmLockRead), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 1, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_BUSY);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 5, 1, ShmLockAcquire | ShmLockRead), VEXLOR_BUSY);
  child.finish();
  EXPECT_EQ(a->xShmLockSlots(a.get(), 5, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
  EXPECT_EQ(a->xShmLockSlots(a.get(), 1, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
  EXPECT_EQ(a->xShmDetach(a.get(), 0), VEXLOR_OK);
}

TEST_F(PosixLock, DeadManByteDecidesWhetherShmIsStale) {
  const std::string path = dir_.file("d.db");
  const std::string shm = path + "-shm";
  auto shm_size = [&] {
    struct stat st;
    return stat(shm.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  };
  std::ofstream(shm, std::ios::binary) << std::string(1000, 'z');

  // Nobody attached: the leftover content is truncated at the first attach.
  {
    FileHandle a(vfs_);
    ASSERT_EQ(a.open(path, kRwCreate), VEXLOR_OK);
    void volatile* r = nullptr;
    ASSERT_EQ(a->xShmRegion(a.get(), 0, kRegion, 0, &r), VEXLOR_OK);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(shm_size(), 0);
    ASSERT_EQ(a->xShmRegion(a.get(), 0, kRegion, 1, &r), VEXLOR_OK);
    static_cast<volatile char*>(r)[0] = 'k';
    EXPECT_EQ(a->xShmDetach(a.get(), 0), VEXLOR_OK);
  }
  EXPECT_EQ(shm_size(), kRegion);

  // Another process attached: the content is live and kept.
  Holder child;
  child.start([&] {
    FileHandle c(vfs_);
    void volatile* cr = nullptr;
    bool ok = c.open(path, kRwCreate) == VEXLOR_OK &&
              c->xShmRegion(c.get(), 0, kRegion, 0, &cr) == VEXLOR_OK && cr == nullptr;
    ok = ok && c->xShmRegion(c.get(), 0, kRegion, 1, &cr) == VEXLOR_OK;
    if (ok) static_cast<volatile char*>(cr)[1] = 'c';
    c.get()->methods = nullptr;  // stay attached until the process ends
    return ok;
  });
  FileHandle b(vfs_);
  ASSERT_EQ(b.open(path, kRwCreate), VEXLOR_OK);
  void volatile* r = nullptr;
  ASSERT_EQ(b->xShmRegion(b.get(), 0, kRegion, 0, &r), VEXLOR_OK);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(static_cast<volatile char*>(r)[1], 'c');
  child.finish();
  EXPECT_EQ(b->xShmDetach(b.get(), 0), VEXLOR_OK);
}

}  // namespace
