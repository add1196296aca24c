// Crash safety: hot-journal recovery, power loss at every point of a
// commit, an I/O error at every call of a commit, a writer killed with
// SIGKILL at random moments, and two processes contending for locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "pager_test_util.h"
#include "test_vfs.h"

using namespace pagertest;

namespace {

class PagerCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    posix_ = vfs_find("posix");
    ASSERT_NE(posix_, nullptr);
    db_ = dir_.file("crash.db");
  }

  // A file at stamp `stamp`, written and closed through the real vfs.
  void make_state(uint32_t stamp) {
    Pager* p = open_pager(posix_, db_);
    ASSERT_EQ(write_state(p, stamp), VEXLOR_OK);
    ASSERT_EQ(pager_close(p), VEXLOR_OK);
  }
  // Reopens through the real vfs (recovering any hot journal).
  int64_t reopen_state() {
    Pager* p = open_pager(posix_, db_);
    int64_t s = verify_state(p);
    EXPECT_EQ(pager_close(p), VEXLOR_OK);
    return s;
  }

  ScratchDir dir_;
  Vfs* posix_ = nullptr;
  std::string db_;
};

// Leaves a hot journal: commit phase one done, then the power goes.
void crash_after_phase_one(Vfs* vfs, const std::string& db, uint32_t stamp, TestVfs& tv) {
  Pager* p = open_pager(vfs, db);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg1 = nullptr;
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
  for (uint32_t n = 1; n <= pages_for(stamp); n++) {
    PageRef* pg = nullptr;
    ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
    ASSERT_EQ(pager_write(pg), VEXLOR_OK);
    fill_page(pg, stamp, 1024);
    pager_unref(pg);
  }
  ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
  tv.crash();
  pager_unref(pg1);
  (void)pager_close(p);
}

TEST_F(PagerCrashTest, HotJournalIsRolledBackOnOpenAndLogged) {
  make_state(1);
  {
    TestVfs tv;
    crash_after_phase_one(tv.vfs(), db_, 2, tv);
  }
  ASSERT_TRUE(exists(db_ + "-journal"));
  LogCapture log;
  EXPECT_EQ(reopen_state(), 1);
  EXPECT_FALSE(exists(db_ + "-journal"));
  EXPECT_TRUE(log.contains(VEXLOR_NOTICE_JOURNAL_RECOVERED, "recovered 4 pages from " + db_ + "-journal"))
      << (log.lines.empty() ? "" : log.lines[0].second);
}

// The journal's own sector size governs playback, whatever the reader's.
TEST_F(PagerCrashTest, HotJournalWithSmallerSectorsIsRecoveredByABigSectorReader) {
  make_state(1);
  {
    TestVfs tv;
    Pager* p = open_pager(tv.vfs(), db_);
    ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
    PageRef* pg1 = nullptr;
    ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
    ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
    ASSERT_EQ(pager_write(pg1), VEXLOR_OK);
    fill_page(pg1, 2, 1024);
    ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
    tv.crash();
    pager_unref(pg1);
    (void)pager_close(p);
  }
  ASSERT_LT(read_file(db_ + "-journal").size(), 4096u);  // 512-byte sectors, one record
  Pager* p = open_no_psow(posix_, db_);
  uint32_t size = 1024;
  ASSERT_EQ(pager_set_page_size(p, &size, -1), VEXLOR_OK);
  EXPECT_EQ(verify_state(p), 1);
  EXPECT_EQ(pager_close(p), VEXLOR_OK);
  EXPECT_FALSE(exists(db_ + "-journal"));
}

// Hand-edited hot journals: what playback accepts and where it stops.
TEST_F(PagerCrashTest, JournalEditsDecideWhatPlaybackRestores) {
  struct Case {
    const char* what;
    int64_t expect;  // stamp after reopen; -1 = a mix (partial restore)
    bool journal_left;
    void (*edit)(std::string& j);
  };
  const Case cases[] = {
      {"untouched", 1, false, [](std::string&) {}},
      {"first byte zero: not hot", 2, true, [](std::string& j) { j[0] = 0; }},
      {"count 0xffffffff: from file size", 1, false,
       [](std::string& j) { j[8] = j[9] = j[10] = j[11] = char(0xff); }},
      {"pending-byte page record ends the segment", -1, false,
       [](std::string& j) {
         uint32_t pending = 0x40000000 / 1024 + 1;  // second record becomes the lock page
         size_t off = 512 + 1032;
         for (int i = 0; i < 4; i++) j[off + i] = char(pending >> (24 - 8 * i));
       }},
      {"bad checksum ends the segment", -1, false, [](std::string& j) { j[512 + 1032 + 1028] ^= 1; }},
      {"missing master journal: committed", 2, false,
       [](std::string& j) {
         std::string name = "/nonexistent-master-mj0000009AA";
         std::string ptr(4, '\0');
         uint32_t pending = 0x40000000 / 1024 + 1;
         for (int i = 0; i < 4; i++) ptr[i] = char(pending >> (24 - 8 * i));
         ptr += name;
         uint32_t n = uint32_t(name.size()), sum = 0;
         for (char c : name) sum += uint32_t(int32_t(int8_t(c)));
         for (uint32_t v : {n, sum}) {
           for (int i = 0; i < 4; i++) ptr += char(v >> (24 - 8 * i));
         }
         ptr += std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
         j += ptr;
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(db_);
    make_state(1);
    {
      TestVfs tv;
      crash_after_phase_one(tv.vfs(), db_, 2, tv);
    }
    std::string j = read_file(db_ + "-journal");
    ASSERT_GE(j.size(), 512u + 3 * 1032u) << c.what;
    c.edit(j);
    write_file(db_ + "-journal", j);
    int64_t got = reopen_state();
    if (c.expect >= 0) {
      EXPECT_EQ(got, c.expect) << c.what;
    }
    else EXPECT_EQ(got, -1) << c.what;
    EXPECT_EQ(exists(db_ + "-journal"), c.journal_left) << c.what;
    std::filesystem::remove(db_ + "-journal");
  }
}

// Power loss at every mutating call of a commit (the n-th write, sync,
// truncate or remove fails and the power goes at once): the file always
// recovers to the old or the new state.
TEST_F(PagerCrashTest, PowerLossAtEveryPointOfACommitRecoversOldOrNew) {
  const TestVfs::Op ops[] = {TestVfs::Op::Write, TestVfs::Op::Sync, TestVfs::Op::Truncate,
                             TestVfs::Op::Remove};
  struct Setup {
    int journal_mode;
    bool big_sectors;  // 4096-byte sectors over 1024-byte pages
    bool small_cache;  // pages spilled mid-transaction: several journal segments
  };
  const Setup setups[] = {{JOURNAL_DELETE, false, false}, {JOURNAL_PERSIST, false, false},
                          {JOURNAL_TRUNCATE, false, false}, {JOURNAL_DELETE, true, false},
                          {JOURNAL_DELETE, false, true}, {JOURNAL_PERSIST, true, true}};
  for (auto mode : {TestVfs::CrashMode::Drop, TestVfs::CrashMode::Tear}) {
    for (const Setup& setup : setups) {
      for (TestVfs::Op op : ops) {
        for (int n = 1;; n++) {
          std::filesystem::remove(db_);
          std::filesystem::remove(db_ + "-journal");
          make_state(3);  // 6 pages
          bool fired;
          {
            TestVfs tv;
            Pager* p = setup.big_sectors ? open_no_psow(tv.vfs(), db_) : open_pager(tv.vfs(), db_);
            uint32_t size = 1024;
            ASSERT_EQ(pager_set_page_size(p, &size, -1), VEXLOR_OK);
            pager_set_journal_mode(p, setup.journal_mode);
            if (setup.small_cache) {
              pager_set_cache_size(p, 1);
              pager_set_flags(p, PAGER_SYNCHRONOUS_FULL | PAGER_CACHE_SPILL);
            }
            tv.fail_nth(op, n, VEXLOR_IO_ERROR, true);
            ResultCode rc = write_state(p, 4);  // 7 pages
            fired = tv.faults_fired() > 0;
            tv.crash(mode, uint32_t(n * 31 + int(op)));
            (void)pager_close(p);
            if (!fired) {
              EXPECT_EQ(rc, VEXLOR_OK);
            }
          }
          int64_t s = reopen_state();
          EXPECT_TRUE(s == 3 || s == 4) << "op " << int(op) << " n " << n << " mode "
                                        << setup.journal_mode << " sectors " << setup.big_sectors
                                        << " got " << s;
          if (!fired) {
            EXPECT_EQ(s, 4);
            break;
          }
        }
      }
    }
  }
}

// Two files committed through a master journal, with the power lost at
// every mutating call: both files end in the old state or both in the new.
TEST_F(PagerCrashTest, MultiFileCommitIsAtomicAcrossPowerLoss) {
  const std::string other = dir_.file("other.db");
  const TestVfs::Op ops[] = {TestVfs::Op::Write, TestVfs::Op::Sync, TestVfs::Op::Remove};
  bool saw_master = false;
  for (TestVfs::Op op : ops) {
    for (int n = 1;; n++) {
      // A master journal that no child journal points to yet is left
      // behind by a crash; it is harmless, but start each round clean.
      for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) {
        if (e.path().string().find("-mj") != std::string::npos) std::filesystem::remove(e.path());
      }
      for (const std::string& f : {db_, other}) {
        std::filesystem::remove(f);
        std::filesystem::remove(f + "-journal");
        Pager* p = open_pager(posix_, f);
        ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
        ASSERT_EQ(pager_close(p), VEXLOR_OK);
      }
      bool fired;
      ResultCode rc;
      {
        TestVfs tv;
        Pager* both[2] = {open_pager(tv.vfs(), db_), open_pager(tv.vfs(), other)};
        PageRef* held[2] = {};
        for (int i = 0; i < 2; i++) {
          ASSERT_EQ(pager_shared_lock(both[i]), VEXLOR_OK);
          ASSERT_EQ(pager_get(both[i], 1, &held[i], 0), VEXLOR_OK);
          ASSERT_EQ(pager_begin(both[i], false, false), VEXLOR_OK);
          for (uint32_t k = 1; k <= pages_for(2); k++) {
            PageRef* pg = nullptr;
            ASSERT_EQ(pager_get(both[i], k, &pg, 0), VEXLOR_OK);
            ASSERT_EQ(pager_write(pg), VEXLOR_OK);
            fill_page(pg, 2, 1024);
            pager_unref(pg);
          }
        }
        tv.fail_nth(op, n, VEXLOR_IO_ERROR, true);
        rc = pager_commit_multi(both, 2, tv.vfs(), pager_filename(both[0]));
        fired = tv.faults_fired() > 0;
        for (const auto& e : tv.events()) {
          if (e.kind == TestVfs::Event::Open &&
              std::regex_match(e.path, std::regex(".*/crash\\.db-mj[0-9A-F]{6}9[0-9A-F]{2}"))) {
            saw_master = true;
          }
        }
        tv.crash();
        for (int i = 0; i < 2; i++) {
          pager_unref(held[i]);
          (void)pager_close(both[i]);
        }
      }
      if (!fired) {
        EXPECT_EQ(rc, VEXLOR_OK);
      }
      int64_t a = reopen_state();
      std::string saved = db_;
      db_ = other;
      int64_t b = reopen_state();
      db_ = saved;
      EXPECT_TRUE((a == 1 || a == 2) && a == b) << "op " << int(op) << " n " << n << ": " << a << " " << b;
      if (!fired) {
        EXPECT_EQ(a, 2);
        break;
      }
    }
  }
  EXPECT_TRUE(saw_master);
  // The last round committed without a fault: nothing is left over.
  for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) {
    EXPECT_EQ(e.path().string().find("-mj"), std::string::npos) << e.path();
  }
}

// An I/O error at every call of a commit, one call at a time, with no
// crash: the commit reports the injected code (or succeeds where the
// call's failure is harmless) and the file stays consistent.
TEST_F(PagerCrashTest, IoErrorAtEveryCallOfACommit) {
  struct OpCode {
    TestVfs::Op op;
    ResultCode code;
  };
  const OpCode ops[] = {
      {TestVfs::Op::Read, VEXLOR_IO_ERROR_READ},       {TestVfs::Op::Write, VEXLOR_IO_ERROR_WRITE},
      {TestVfs::Op::Sync, VEXLOR_IO_ERROR_FLUSH},      {TestVfs::Op::Truncate, VEXLOR_IO_ERROR_SET_SIZE},
      {TestVfs::Op::FileSize, VEXLOR_IO_ERROR_GET_SIZE}, {TestVfs::Op::Lock, VEXLOR_IO_ERROR_LOCK},
      {TestVfs::Op::Open, VEXLOR_CANNOT_OPEN},         {TestVfs::Op::Remove, VEXLOR_IO_ERROR_REMOVE},
      {TestVfs::Op::Probe, VEXLOR_IO_ERROR_PROBE},     {TestVfs::Op::Write, VEXLOR_FULL},
  };
  for (const OpCode& oc : ops) {
    for (int n = 1;; n++) {
      std::filesystem::remove(db_);
      std::filesystem::remove(db_ + "-journal");
      make_state(3);
      TestVfs tv;
      Pager* p = open_pager(tv.vfs(), db_);
      ASSERT_NE(p, nullptr);
      tv.fail_nth(oc.op, n, oc.code);
      ResultCode rc = write_state(p, 4);
      bool fired = tv.faults_fired() > 0;
      EXPECT_TRUE(rc == VEXLOR_OK || rc == oc.code)
          << "op " << int(oc.op) << " n " << n << " rc " << rc;
      tv.clear_faults();
      int64_t s = verify_state(p);  // same pager: after the error is cleared
      EXPECT_TRUE(s == 3 || s == 4) << "op " << int(oc.op) << " n " << n << " got " << s;
      if (rc == VEXLOR_OK) {
        EXPECT_EQ(s, 4) << "op " << int(oc.op) << " n " << n;
      }
      EXPECT_EQ(pager_close(p), VEXLOR_OK);
      int64_t again = reopen_state();
      EXPECT_EQ(again, s) << "op " << int(oc.op) << " n " << n;
      if (!fired) break;
    }
  }
}

// A child commits in a loop and is killed at a random moment after its
// first commit; every reopen sees exactly a committed state, never older
// than the last one seen.
TEST_F(PagerCrashTest, WriterKilledAtRandomMomentsLeavesACommittedState) {
  make_state(1);
  uint32_t seed = uint32_t(getpid()) ^ uint32_t(time(nullptr));
  std::mt19937 rng(seed);
  int64_t last = 1;
  for (int round = 0; round < 25; round++) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      Pager* p = nullptr;
      if (pager_open(posix_, db_.c_str(), 16, 0, kOpenFlags, nullptr, &p) != VEXLOR_OK) _exit(2);
      int64_t s = verify_state(p);
      if (s < 0) _exit(3);
      for (uint32_t k = uint32_t(s) + 1;; k++) {
        if (write_state(p, k) != VEXLOR_OK) _exit(4);
        if (k == uint32_t(s) + 1 && write(progress[1], "c", 1) != 1) _exit(5);
      }
    }
    ::close(progress[1]);
    char c;
    ASSERT_EQ(read(progress[0], &c, 1), 1) << "child made no commit, seed " << seed;
    ::close(progress[0]);
    usleep(useconds_t(rng() % 25000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status) << " seed " << seed;
    int64_t s = reopen_state();
    ASSERT_GT(s, last) << "round " << round << " seed " << seed;
    last = s;
  }
}

// Two processes: a writer in another process holds its locks at fixed
// points; this one gets busy at once (no waiting) and then sees the
// commit.
TEST_F(PagerCrashTest, TwoProcessesContendForLocks) {
  make_state(1);
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c;
    Pager* p = nullptr;
    if (pager_open(posix_, db_.c_str(), 16, 0, kOpenFlags, nullptr, &p) != VEXLOR_OK) _exit(2);
    PageRef* pg1 = nullptr;
    if (pager_shared_lock(p) != VEXLOR_OK || pager_get(p, 1, &pg1, 0) != VEXLOR_OK) _exit(3);
    if (pager_begin(p, false, false) != VEXLOR_OK || pager_write(pg1) != VEXLOR_OK) _exit(4);
    fill_page(pg1, 2, 1024);
    if (write(to_parent[1], "r", 1) != 1) _exit(5);  // holding reserved
    if (read(to_child[0], &c, 1) != 1) _exit(6);
    if (pager_commit_phase_one(p, nullptr, false) != VEXLOR_OK) _exit(7);
    if (write(to_parent[1], "x", 1) != 1) _exit(8);  // holding exclusive
    if (read(to_child[0], &c, 1) != 1) _exit(9);
    if (pager_commit_phase_two(p) != VEXLOR_OK) _exit(10);
    pager_unref(pg1);
    (void)pager_close(p);
    _exit(0);
  }
  char c;
  Pager* p = open_pager(posix_, db_);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  // Reserved elsewhere: reading works, writing is busy.
  EXPECT_EQ(verify_state(p), 1);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg1 = nullptr;
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  EXPECT_EQ(pager_begin(p, false, false), VEXLOR_BUSY);
  pager_unref(pg1);
  ASSERT_EQ(write(to_child[1], "1", 1), 1);
  ASSERT_EQ(read(to_parent[0], &c, 1), 1);
  // Exclusive elsewhere: even reading is busy, and a hot journal exists
  // but must not be touched while its writer is alive.
  EXPECT_EQ(pager_shared_lock(p), VEXLOR_BUSY);
  EXPECT_TRUE(exists(db_ + "-journal"));
  ASSERT_EQ(write(to_child[1], "2", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(pager_shared_lock(p), VEXLOR_OK);
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  const uint32_t s = page_stamp(pg1);
  EXPECT_EQ(s, 2u);
  pager_unref(pg1);
  EXPECT_EQ(pager_close(p), VEXLOR_OK);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

}  // namespace

namespace {

// A connection in persist mode keeps its journal open between
// transactions; a connection in delete mode removes that file at the end
// of its commit, and a third dies in the middle of a commit, leaving a new
// hot journal.  The first must find it by name, not trust its handle on
// the removed file.
TEST_F(PagerCrashTest, KeptOpenJournalDoesNotHideANewHotJournal) {
  for (int w = 1; w <= 40; w++) {
    std::filesystem::remove(db_);
    std::filesystem::remove(db_ + "-journal");
    make_state(1);
    Pager* keeper = open_pager(posix_, db_);
    ASSERT_EQ(pager_set_journal_mode(keeper, JOURNAL_PERSIST), JOURNAL_PERSIST);
    ASSERT_EQ(write_state(keeper, 2), VEXLOR_OK);
    make_state(3);  // delete mode: the persistent journal file is removed
    {
      TestVfs tv;
      Pager* p = open_pager(tv.vfs(), db_);
      tv.fail_nth(TestVfs::Op::Write, w, VEXLOR_IO_ERROR, true);
      (void)write_state(p, 4);
      tv.crash();
      (void)pager_close(p);
    }
    int64_t s = verify_state(keeper);
    EXPECT_TRUE(s == 3 || s == 4) << "write " << w << " got " << s;
    EXPECT_EQ(pager_close(keeper), VEXLOR_OK);
  }
}

}  // namespace
