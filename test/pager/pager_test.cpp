// The pager driven directly: read/modify/commit, rollback, savepoints,
// journal modes, in-memory and temporary databases, locking between two
// pagers on one file, and the journal bytes on disk.
#include <gtest/gtest.h>

#include <regex>

#include "fault_mem.h"
#include "pager_test_util.h"

using namespace pagertest;

namespace {

// Gives each test a scratch directory and a list of its open pagers. TearDown closes what is still
// listed, which happens before the members, and so dir_, are destroyed. A pager opened by other
// means must be added to open_ by hand to be closed too.
class PagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    vfs_ = vfs_find(nullptr);
    ASSERT_NE(vfs_, nullptr);
    db_ = dir_.file("test.db");
  }
  void TearDown() override {
    for (Pager* p : open_) EXPECT_EQ(pager_close(p), VEXLOR_OK);
  }
  Pager* open(const std::string& path, int flags = 0) {
    Pager* p = open_pager(vfs_, path, flags);
    // A failed open is not recorded, so TearDown never gets a null pager.
    if (p) open_.push_back(p);
    return p;
  }
  // Closes a pager early and unlists it, so that TearDown does not close it twice. The pager must
  // be in open_, because erasing end() is undefined.
  void close(Pager* p) {
    open_.erase(std::find(open_.begin(), open_.end(), p));
    EXPECT_EQ(pager_close(p), VEXLOR_OK);
  }

  ScratchDir dir_;
  Vfs* vfs_ = nullptr;
  std::string db_;
  std::vector<Pager*> open_;
};

TEST_F(PagerTest, CommitIsSeenAfterReopen) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_EQ(write_state(p, 2), VEXLOR_OK);
  EXPECT_EQ(verify_state(p), 2);
  // With no page referenced the pager is back in its idle state and holds no lock on the file.
  EXPECT_EQ(pager_state(p), 0);
  EXPECT_EQ(pager_lock_level(p), LOCK_NONE);
  close(p);
  EXPECT_FALSE(exists(db_ + "-journal"));
  EXPECT_EQ(read_file(db_).size(), pages_for(2) * 1024);
  // A new pager starts with an empty cache, so this state can come only from the file.
  p = open(db_);
  EXPECT_EQ(verify_state(p), 2);
}

TEST_F(PagerTest, PathTooLongForItsJournalNameCannotBeOpened) {
  LogCapture log;
  // Makes the path max_path - 6 characters long. It fits by itself, but the 8 characters of
  // "-journal" take the journal's name 2 past the limit.
  std::string path = db_ + std::string(size_t(vfs_->max_path) - db_.size() - 6, 'x');
  Pager* p = nullptr;
  EXPECT_EQ(pager_open(vfs_, path.c_str(), 0, 0, kOpenFlags, nullptr, &p), VEXLOR_CANNOT_OPEN);
  EXPECT_EQ(p, nullptr);
  EXPECT_TRUE(log.contains(VEXLOR_CANNOT_OPEN, "cannot open file at line"));
}

TEST_F(PagerTest, ChangeCounterIsStampedOncePerTransaction) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_EQ(write_state(p, 2), VEXLOR_OK);
  std::string bytes = read_file(db_);
  // Two transactions leave 2 here, however many pages each of them wrote.
  EXPECT_EQ(be32(bytes, 24), 2u);
  EXPECT_EQ(be32(bytes, 92), 2u);
  EXPECT_EQ(be32(bytes, 96), 3008008u);
}

// Consecutive dirty pages are written in runs (at commit and when
// spilled): every run boundary, gap and skipped page must land exactly.
TEST_F(PagerTest, RunsOfPagesReachTheFileExactly) {
  // A cache of 2000 holds all 100 pages until commit, while a cache of 5 forces pages out during
  // the transaction, so both write paths are covered.
  for (int cache : {2000, 5}) {
    SCOPED_TRACE(cache);
    std::filesystem::remove(db_);
    Pager* p = open(db_);
    ASSERT_NE(p, nullptr);
    pager_set_cache_size(p, cache);
    pager_set_flags(p, PAGER_SYNCHRONOUS_FULL | PAGER_CACHE_SPILL);
    // Fills the whole page with one byte, so a page written at the wrong offset can be told by
    // comparing bytes.
    auto stamp = [&](uint32_t n, uint8_t v) {
      PageRef* pg = nullptr;
      ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
      ASSERT_EQ(pager_write(pg), VEXLOR_OK);
      memset(page_data(pg), v, 1024);
      // Page 50 is changed in the cache in round 2, but the file must keep its bytes from round 1.
      if (n == 50 && v == 2) pager_dont_write(pg);  // content not needed
      pager_unref(pg);
    };
    for (uint8_t round = 1; round <= 2; round++) {
      ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
      PageRef* pg1 = nullptr;
      ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
      ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
      for (uint32_t n = 1; n <= 100; n++) {
        // Round 2 leaves out pages 17, 34, 51, 68 and 85. Together with page 50 that makes gaps of
        // one page and one gap of two, at 50 and 51.
        if (round == 1 || n % 17 != 0) stamp(n, round);
      }
      ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
      ASSERT_EQ(pager_commit_phase_two(p), VEXLOR_OK);
      pager_unref(pg1);
    }
    close(p);
    std::string bytes = read_file(db_);
    ASSERT_EQ(bytes.size(), 100u * 1024);
    for (uint32_t n = 2; n <= 100; n++) {  // page 1 carries the change counter
      // Pages that round 2 skipped, or marked as not needed, still hold the byte of round 1.
      char want = (n % 17 == 0 || n == 50) ? 1 : 2;
      EXPECT_EQ(bytes.substr((n - 1) * 1024, 1024), std::string(1024, want)) << "page " << n;
    }
  }
}

TEST_F(PagerTest, RollbackRestoresCacheAndFileEvenAfterSpilling) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);  // 4 pages
  // Room for 2 pages against 40 written makes the pager write to the file before commit, so the
  // rollback has to repair the file as well as the cache.
  pager_set_cache_size(p, 2);
  pager_set_flags(p, PAGER_SYNCHRONOUS_FULL | PAGER_CACHE_SPILL);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg1 = nullptr;
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
  for (uint32_t n = 1; n <= 40; n++) {
    PageRef* pg = nullptr;
    ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
    ASSERT_EQ(pager_write(pg), VEXLOR_OK);
    fill_page(pg, 9, 1024);
    pager_unref(pg);
  }
  EXPECT_GT(pager_stat(p, PAGER_STAT_WRITE, false), 0);  // pages were spilled
  LogCapture log;
  // Page 1 is still referenced here, so the rollback must cope with a page that is in use.
  EXPECT_EQ(pager_rollback(p), VEXLOR_OK);
  EXPECT_TRUE(log.lines.empty());  // only a hot journal's recovery is logged
  pager_unref(pg1);
  EXPECT_EQ(verify_state(p), 1);
  // The transaction extended the image from 4 to 40 pages; the rollback must also cut off whatever
  // part of that growth reached the file.
  EXPECT_EQ(read_file(db_).size(), pages_for(1) * 1024);
}

TEST_F(PagerTest, ShrinkingTheImageShortensTheFile) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 4), VEXLOR_OK);  // 7 pages
  ASSERT_EQ(write_state(p, 5), VEXLOR_OK);  // 3 pages
  // The file must lose its last four pages at commit, not merely stop using them.
  EXPECT_EQ(read_file(db_).size(), 3u * 1024);
  EXPECT_EQ(verify_state(p), 5);
}

// Pages past a truncated image read as zeros, but the journals must save
// (and a rollback must bring back) what the file holds for them.
TEST_F(PagerTest, TruncatedThenRegrownPagesKeepTheirOriginals) {
  // The written case checks that the journal saves page 5 as the file has it, not the zeros in the
  // cache. The read case checks that those zeros do not outlive the rollback.
  for (bool write_it : {true, false}) {
    Pager* p = open(dir_.file(write_it ? "w.db" : "r.db"));
    ASSERT_EQ(write_state(p, 4), VEXLOR_OK);  // 7 pages of stamp 4
    ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
    PageRef* pg1 = nullptr;
    ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
    ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
    ASSERT_EQ(pager_write(pg1), VEXLOR_OK);
    pager_truncate_image(p, 2);
    // Must come after the truncation and before the read: a cached page 5 could still show stamp 4
    // and hide whether the pager builds it as zeros.
    pager_shrink(p);  // page 5 is no longer cached
    PageRef* pg = nullptr;
    ASSERT_EQ(pager_get(p, 5, &pg, 0), VEXLOR_OK);
    auto* d = static_cast<uint8_t*>(page_data(pg));
    EXPECT_TRUE(std::all_of(d, d + 1024, [](uint8_t b) { return b == 0; }));
    if (write_it) {
      ASSERT_EQ(pager_write(pg), VEXLOR_OK);
      fill_page(pg, 9, 1024);
    }
    pager_unref(pg);
    ASSERT_EQ(pager_rollback(p), VEXLOR_OK);
    pager_unref(pg1);
    // All 7 pages are back, including page 5, which the cache last saw as zeros or as stamp 9.
    EXPECT_EQ(verify_state(p), 4) << write_it;
  }
}

TEST_F(PagerTest, BadPageNumbersAreCorruption) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg = nullptr;
  // Page numbers start at 1, so 0 is refused as corruption.
  EXPECT_EQ(pager_get(p, 0, &pg, 0), VEXLOR_CORRUPT);
  // This is page 1048577, the one that contains the byte at 0x40000000 and is set aside for
  // locking, so no data may live there.
  EXPECT_EQ(pager_get(p, 0x40000000 / 1024 + 1, &pg, 0), VEXLOR_CORRUPT);
  EXPECT_EQ(pager_get(p, 0x80000000u, &pg, 0), VEXLOR_CORRUPT);
  // A failed get hands out no page, so there is nothing to release.
  EXPECT_EQ(pg, nullptr);
}

TEST_F(PagerTest, PageBeyondTheMaximumIsDiskFull) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  // The limit may be above the present size: the file has 4 pages and may grow to 6.
  EXPECT_EQ(pager_max_page_count(p, 6), 6u);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg1 = nullptr;
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  PageRef* pg = nullptr;
  EXPECT_EQ(pager_get(p, 7, &pg, 0), VEXLOR_FULL);
  // Page 6 is past the end but within the limit, so it can be read. The refusal of page 7 did not
  // put the pager into an error state.
  ASSERT_EQ(pager_get(p, 6, &pg, 0), VEXLOR_OK);
  pager_unref(pg);
  pager_unref(pg1);
}

// Savepoints against a model of page contents.
TEST_F(PagerTest, SavepointsUndoExactlyTheirChanges) {
  // The originals that a savepoint needs are kept either in a file or in memory, and both must
  // give the same results.
  for (bool in_memory_subjournal : {false, true}) {
    Pager* p = open(dir_.file(in_memory_subjournal ? "m.db" : "f.db"));
    ASSERT_EQ(write_state(p, 1), VEXLOR_OK);  // 4 pages of stamp 1
    pager_set_cache_size(p, 3);               // force spills in between
    ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
    PageRef* pg1 = nullptr;
    ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
    ASSERT_EQ(pager_begin(p, false, in_memory_subjournal), VEXLOR_OK);
    std::vector<uint32_t> model(30, 0);  // stamp per page, index = pgno
    for (uint32_t n = 1; n <= 4; n++) model[n] = 1;
    uint32_t size = 4;
    // Changes the pager and the model together. Writing page 6 of a 4-page image raises size to 6
    // and leaves page 5 in the image, unwritten, with an expected stamp of 0.
    auto set = [&](uint32_t n, uint32_t s) {
      PageRef* pg = nullptr;
      ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
      ASSERT_EQ(pager_write(pg), VEXLOR_OK);
      fill_page(pg, s, 1024);
      pager_unref(pg);
      model[n] = s;
      if (n > size) size = n;
    };
    // Takes the expected pages and size as arguments, so that it can compare against an earlier
    // snapshot as well as the current model.
    auto check = [&](const std::vector<uint32_t>& m, uint32_t sz) {
      EXPECT_EQ(pager_page_count(p), sz);
      for (uint32_t n = 2; n <= sz; n++) {
        PageRef* pg = nullptr;
        ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
        const uint32_t s = page_stamp(pg);
        EXPECT_EQ(s, m[n]) << "page " << n;
        pager_unref(pg);
      }
    };
    set(2, 10);
    ASSERT_EQ(pager_open_savepoints(p, 1), VEXLOR_OK);
    // Snapshot for savepoint 0: page 2 has stamp 10, pages 1, 3 and 4 have stamp 1, and the size
    // is 4.
    auto m0 = model;
    uint32_t s0 = size;
    set(2, 11);
    set(3, 11);
    set(6, 11);
    ASSERT_EQ(pager_open_savepoints(p, 2), VEXLOR_OK);
    // Snapshot for savepoint 1: pages 2, 3 and 6 have stamp 11, page 4 still has stamp 1, and the
    // size is 6.
    auto m1 = model;
    uint32_t s1 = size;
    set(3, 12);
    set(4, 12);
    set(9, 12);
    // Index 1 is the second savepoint. Page 3 goes from 12 back to 11, page 4 from 12 back to 1,
    // and the size from 9 to 6.
    ASSERT_EQ(pager_savepoint(p, SAVEPOINT_ROLLBACK, 1), VEXLOR_OK);
    model = m1;
    size = s1;
    check(model, size);
    set(4, 13);
    // The release keeps page 4 at stamp 13 but leaves it covered by savepoint 0.
    ASSERT_EQ(pager_savepoint(p, SAVEPOINT_RELEASE, 1), VEXLOR_OK);
    EXPECT_EQ(pager_savepoint_count(p), 1);
    // Must undo work done both before and inside the released savepoint: page 2 returns to 10,
    // pages 3 and 4 to 1, and the size from 6 to 4.
    ASSERT_EQ(pager_savepoint(p, SAVEPOINT_ROLLBACK, 0), VEXLOR_OK);
    check(m0, s0);
    ASSERT_EQ(pager_savepoint(p, SAVEPOINT_RELEASE, 0), VEXLOR_OK);
    ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
    ASSERT_EQ(pager_commit_phase_two(p), VEXLOR_OK);
    pager_unref(pg1);
    // The same check in a new read transaction shows that the commit kept the rolled-back
    // contents.
    ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
    ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
    check(m0, s0);
    pager_unref(pg1);
  }
}

// Journal modes: what is left on disk after a commit, and rollback works.
TEST_F(PagerTest, JournalModesLeaveTheirJournalBehind) {
  struct Case {
    int mode;
    bool file_left;
    int64_t size;  // -1: any; else exact size of the journal left
  };
  // The persistent journal's size depends on what was written, so it is not compared; the other
  // modes leave an empty file or none.
  for (Case c : {Case{JOURNAL_DELETE, false, 0}, Case{JOURNAL_PERSIST, true, -1},
                 Case{JOURNAL_TRUNCATE, true, 0}, Case{JOURNAL_MEMORY, false, 0},
                 Case{JOURNAL_OFF, false, 0}}) {
    std::string path = dir_.file(std::string("mode-") + journal_mode_name(c.mode) + ".db");
    Pager* p = open(path);
    // The call returns the mode in force, which can differ from the one asked for.
    EXPECT_EQ(pager_set_journal_mode(p, c.mode), c.mode);
    ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
    ASSERT_EQ(write_state(p, 2), VEXLOR_OK);
    // With the journal off no originals are saved, so there is nothing to roll back from.
    if (c.mode != JOURNAL_OFF) {
      EXPECT_EQ(write_state(p, 3, false), VEXLOR_OK);  // rolled back
    }
    EXPECT_EQ(verify_state(p), 2) << c.mode;
    EXPECT_EQ(exists(path + "-journal"), c.file_left) << c.mode;
    if (c.file_left) {
      std::string j = read_file(path + "-journal");
      if (c.size >= 0) {
        EXPECT_EQ(int64_t(j.size()), c.size);
      }
      if (!j.empty()) {
        // A zeroed header marks the journal as finished, although old records may follow it.
        EXPECT_EQ(j.substr(0, 28), std::string(28, '\0')) << c.mode;
      }
    }
    close(p);
    // Opening again shows that a journal left on disk is not mistaken for a hot one, which would
    // undo the last commit.
    p = open(path);
    EXPECT_EQ(verify_state(p), 2) << c.mode;
  }
}

TEST_F(PagerTest, RollbackWithoutAJournalIsAnAbortError) {
  Pager* p = open(db_, PAGER_OMIT_JOURNAL);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg1 = nullptr;
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
  ASSERT_EQ(pager_write(pg1), VEXLOR_OK);
  EXPECT_EQ(pager_rollback(p), VEXLOR_ABORT);
  // The pager stays in its error state while a page is referenced, since the cached pages can no
  // longer be relied on.
  EXPECT_EQ(pager_state(p), 6);
  PageRef* pg = nullptr;
  // Until then a request for another page gets the same error code.
  EXPECT_EQ(pager_get(p, 2, &pg, 0), VEXLOR_ABORT);
  pager_unref(pg1);
  EXPECT_EQ(pager_state(p), 0);  // the last release cleared the error
  // Nothing was written to the file before the failed rollback, so the committed state is intact.
  EXPECT_EQ(verify_state(p), 1);
}

TEST_F(PagerTest, InMemoryDatabaseRollsBackAndCommitsWithoutFiles) {
  Pager* p = open("", PAGER_MEMORY);
  EXPECT_TRUE(pager_in_memory(p));
  // An in-memory database has no journal file, so the request for delete mode is answered with
  // memory mode.
  EXPECT_EQ(pager_set_journal_mode(p, JOURNAL_DELETE), JOURNAL_MEMORY);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  EXPECT_EQ(write_state(p, 2, false), VEXLOR_OK);
  EXPECT_EQ(verify_state(p), 1);
  ASSERT_EQ(write_state(p, 3), VEXLOR_OK);
  EXPECT_EQ(verify_state(p), 3);
  // The scratch directory is still empty, so neither a database nor a journal was created on disk.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("")));
}

TEST_F(PagerTest, TemporaryDatabaseSpillsToAnUnnamedFile) {
  Pager* p = open("");
  // A cache of 2 pages against 7 written makes the temporary database use its file.
  pager_set_cache_size(p, 2);
  ASSERT_EQ(write_state(p, 4), VEXLOR_OK);
  // Rolling back shows that a temporary database keeps the originals too, even with a small cache.
  EXPECT_EQ(write_state(p, 3, false), VEXLOR_OK);
  EXPECT_EQ(verify_state(p), 4);
}

// Two pagers on one file in one process: the locks decide, nobody waits.
TEST_F(PagerTest, SecondWriterIsBusyAndReadersSeeOnlyCommits) {
  Pager* a = open(db_);
  Pager* b = open(db_);
  ASSERT_EQ(write_state(a, 1), VEXLOR_OK);
  EXPECT_EQ(verify_state(b), 1);

  PageRef* a1 = nullptr;
  ASSERT_EQ(pager_shared_lock(a), VEXLOR_OK);
  ASSERT_EQ(pager_get(a, 1, &a1, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(a, false, false), VEXLOR_OK);
  ASSERT_EQ(pager_write(a1), VEXLOR_OK);
  fill_page(a1, 2, 1024);

  // b may read while a holds reserved, but not write.
  EXPECT_EQ(pager_shared_lock(b), VEXLOR_OK);
  PageRef* b1 = nullptr;
  ASSERT_EQ(pager_get(b, 1, &b1, 0), VEXLOR_OK);
  // One pager at a time may hold the reserved lock, so b fails at once, having no busy handler.
  EXPECT_EQ(pager_begin(b, false, false), VEXLOR_BUSY);
  // Must come before a commits: b's shared lock would otherwise keep a from getting the exclusive
  // lock.
  pager_unref(b1);

  // a commits: phase one takes exclusive, then b cannot even read.
  ASSERT_EQ(pager_commit_phase_one(a, nullptr, false), VEXLOR_OK);
  EXPECT_EQ(pager_lock_level(a), LOCK_EXCLUSIVE);
  EXPECT_EQ(pager_shared_lock(b), VEXLOR_BUSY);
  ASSERT_EQ(pager_commit_phase_two(a), VEXLOR_OK);
  pager_unref(a1);

  // Read before b locks again, because b notices the change made by a when it takes its shared
  // lock.
  uint32_t version = pager_data_version(b);
  ASSERT_EQ(pager_shared_lock(b), VEXLOR_OK);
  ASSERT_EQ(pager_get(b, 1, &b1, 0), VEXLOR_OK);
  EXPECT_NE(pager_data_version(b), version);  // cache was discarded
  const uint32_t s = page_stamp(b1);
  EXPECT_EQ(s, 2u);
  pager_unref(b1);
}

TEST_F(PagerTest, BusyHandlerDecidesHowLongToRetry) {
  Pager* a = open(db_);
  Pager* b = open(db_);
  ASSERT_EQ(write_state(a, 1), VEXLOR_OK);
  PageRef* a1 = nullptr;
  ASSERT_EQ(pager_shared_lock(a), VEXLOR_OK);
  // This reference keeps a's shared lock in place until the end, so b can never get an exclusive
  // lock.
  ASSERT_EQ(pager_get(a, 1, &a1, 0), VEXLOR_OK);  // a keeps a shared lock
  int calls = 0;
  // The handler counts its calls and asks for a retry on the first two; on the third it returns 0
  // and b gives up.
  pager_set_busy_handler(
      b, [](void* arg) { return ++*static_cast<int*>(arg) < 3 ? 1 : 0; }, &calls);
  PageRef* b1 = nullptr;
  // Shared locks do not conflict, so this neither fails nor calls the handler.
  ASSERT_EQ(pager_shared_lock(b), VEXLOR_OK);
  ASSERT_EQ(pager_get(b, 1, &b1, 0), VEXLOR_OK);
  // The second argument asks for the exclusive lock at once, which a's shared lock blocks.
  EXPECT_EQ(pager_begin(b, true, false), VEXLOR_BUSY);
  EXPECT_EQ(calls, 3);
  pager_unref(b1);
  pager_unref(a1);
}

// The journal on disk, checked byte by byte while a commit is half done.
TEST_F(PagerTest, JournalHeaderAndRecordLayout) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  // Taken before the change, because the journal must hold the old contents of the page.
  std::string before = read_file(db_);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg2 = nullptr;
  ASSERT_EQ(pager_get(p, 2, &pg2, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
  ASSERT_EQ(pager_write(pg2), VEXLOR_OK);
  fill_page(pg2, 2, 1024);
  ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
  // Must be read between the two phases: phase one has completed the journal, and phase two
  // deletes it.
  std::string j = read_file(db_ + "-journal");
  const std::string magic("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  EXPECT_EQ(j.substr(0, 8), magic);
  EXPECT_EQ(be32(j, 8), 2u);  // page 2 and page 1 (change counter)
  // The header keeps the size before the transaction, so that recovery can cut the file back to
  // it.
  EXPECT_EQ(be32(j, 16), pages_for(1));
  EXPECT_EQ(be32(j, 20), 512u);
  EXPECT_EQ(be32(j, 24), 1024u);
  // The nonce is the starting value of every record's checksum, so it is read from the header
  // instead of being fixed here.
  uint32_t nonce = be32(j, 12);
  // First record at the end of the 512-byte header.
  ASSERT_GE(j.size(), 512u + 2 * 1032u);
  EXPECT_EQ(be32(j, 512), 2u);
  // A record is a 4-byte page number, 1024 bytes of page and a 4-byte checksum, 1032 in all. Page
  // 2 starts at byte 1024 of the database file.
  EXPECT_EQ(j.substr(516, 1024), before.substr(1024, 1024));
  uint32_t sum = nonce;
  // The checksum adds every 200th byte, starting 200 from the end of the page: 1024 - 200 = 824,
  // then down to 24. The cast matters because char may be signed, and bytes from 0x80 up would
  // then be subtracted.
  for (int off : {824, 624, 424, 224, 24}) sum += uint8_t(before[1024 + off]);
  EXPECT_EQ(be32(j, 516 + 1024), sum);
  ASSERT_EQ(pager_commit_phase_two(p), VEXLOR_OK);
  pager_unref(pg2);
}

TEST_F(PagerTest, CommitOverTwoFilesUsesAMasterJournal) {
  std::string other = dir_.file("other.db");
  Pager* a = open(db_);
  Pager* b = open(other);
  ASSERT_EQ(write_state(a, 1), VEXLOR_OK);
  ASSERT_EQ(write_state(b, 1), VEXLOR_OK);
  PageRef* held[2] = {};
  Pager* both[2] = {a, b};
  // Both files need an open write transaction with a changed page before the joint commit.
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(pager_shared_lock(both[i]), VEXLOR_OK);
    ASSERT_EQ(pager_get(both[i], 1, &held[i], 0), VEXLOR_OK);
    ASSERT_EQ(pager_begin(both[i], false, false), VEXLOR_OK);
    ASSERT_EQ(pager_write(held[i]), VEXLOR_OK);
    fill_page(held[i], 7, 1024);
  }
  // Look at the master journal's name through the journal pointer.
  ASSERT_EQ(pager_commit_multi(both, 2, vfs_, pager_filename(a)), VEXLOR_OK);
  for (PageRef* pg : held) pager_unref(pg);
  for (const auto& e : std::filesystem::directory_iterator(dir_.file(""))) {
    // The master journal matters only while the commit is under way and must be gone once it
    // succeeds.
    EXPECT_EQ(e.path().string().find("-mj"), std::string::npos) << e.path();
  }
  for (Pager* p : both) {
    ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
    PageRef* pg = nullptr;
    ASSERT_EQ(pager_get(p, 1, &pg, 0), VEXLOR_OK);
    const uint32_t s = page_stamp(pg);
    EXPECT_EQ(s, 7u);
    pager_unref(pg);
  }
}

// ---- Sector size ----

TEST_F(PagerTest, DefaultPageSizeFollowsTheSectorSize) {
  Pager* p = open(db_);
  EXPECT_EQ(pager_page_size(p), 1024u);
  Pager* q = open_no_psow(vfs_, dir_.file("nopsow.db"));
  // This helper does not go through open(), so the pager is listed by hand for TearDown to close.
  open_.push_back(q);
  EXPECT_EQ(pager_page_size(q), 4096u);
}

TEST_F(PagerTest, PagesSharingASectorAreJournalledTogether) {
  Pager* p = open_no_psow(vfs_, db_);
  open_.push_back(p);
  uint32_t size = 1024;
  // Set before the first write, because the default here is 4096 and each sector would then hold a
  // single page. With 1024, four pages share a sector.
  ASSERT_EQ(pager_set_page_size(p, &size, -1), VEXLOR_OK);
  ASSERT_EQ(size, 1024u);
  ASSERT_EQ(write_state(p, 4), VEXLOR_OK);  // 7 pages
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg6 = nullptr;
  // Page 6 lies in the sector of pages 5 to 8, and the image ends at 7. A torn write of that
  // sector could damage pages the transaction never touched, so the pager must save them as well.
  ASSERT_EQ(pager_get(p, 6, &pg6, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
  ASSERT_EQ(pager_write(pg6), VEXLOR_OK);
  fill_page(pg6, 9, 1024);
  ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
  std::string j = read_file(db_ + "-journal");
  EXPECT_EQ(be32(j, 20), 4096u);  // sector size in the header
  // Pages 5..7 (the sector of page 6, cut at the image end), then the
  // sector of page 1 (changed for the change counter).
  EXPECT_EQ(be32(j, 8), 7u);
  std::vector<uint32_t> journalled;
  // The header fills a whole sector, so records start at 4096 and then at 5128, 6160 and so on.
  // The bound skips an incomplete record at the end.
  for (size_t off = 4096; off + 1032 <= j.size(); off += 1032) journalled.push_back(be32(j, off));
  EXPECT_EQ(journalled, (std::vector<uint32_t>{5, 6, 7, 1, 2, 3, 4}));
  ASSERT_EQ(pager_commit_phase_two(p), VEXLOR_OK);
  pager_unref(pg6);
}

// ---- Locking mode, read-only, journal mode changes ----

TEST_F(PagerTest, ExclusiveLockingModeKeepsTheLockAndTheJournal) {
  Pager* a = open(db_);
  EXPECT_EQ(pager_locking_mode(a, LOCKING_EXCLUSIVE), LOCKING_EXCLUSIVE);
  ASSERT_EQ(write_state(a, 1), VEXLOR_OK);
  ASSERT_EQ(write_state(a, 2), VEXLOR_OK);
  // In normal mode the lock would be gone after the commit; here it is kept between transactions.
  EXPECT_EQ(pager_lock_level(a), LOCK_EXCLUSIVE);
  // The journal is kept with a zeroed header instead of being deleted.
  ASSERT_TRUE(exists(db_ + "-journal"));
  EXPECT_EQ(read_file(db_ + "-journal").substr(0, 28), std::string(28, '\0'));
  Pager* b = open(db_);
  // Even a reader is shut out while a keeps its exclusive lock.
  EXPECT_EQ(pager_shared_lock(b), VEXLOR_BUSY);
  EXPECT_EQ(pager_locking_mode(a, LOCKING_NORMAL), LOCKING_NORMAL);
  // Must run before b reads, because changing the mode does not by itself give up the lock.
  EXPECT_EQ(verify_state(a), 2);  // the next idle point releases the lock
  EXPECT_EQ(verify_state(b), 2);
}

TEST_F(PagerTest, ReadOnlyPagerCannotRecoverAHotJournal) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
  PageRef* pg1 = nullptr;
  ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
  ASSERT_EQ(pager_begin(p, false, false), VEXLOR_OK);
  ASSERT_EQ(pager_write(pg1), VEXLOR_OK);
  fill_page(pg1, 2, 1024);
  ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
  // Saved while the commit is half done, with a valid header and the originals of stamp 1.
  std::string journal = read_file(db_ + "-journal");
  ASSERT_EQ(pager_commit_phase_two(p), VEXLOR_OK);
  pager_unref(pg1);
  // The database is already at stamp 2, so putting the journal back makes it describe an
  // unfinished commit whose undoing leads to stamp 1.
  write_file(db_ + "-journal", journal);  // as if the writer had died

  Pager* ro = nullptr;
  ASSERT_EQ(pager_open(vfs_, db_.c_str(), 0, 0, OPEN_READONLY | OPEN_MAIN_DB, nullptr, &ro), VEXLOR_OK);
  open_.push_back(ro);
  EXPECT_TRUE(pager_is_readonly(ro));
  // Rolling back means writing to the database, which this pager may not do. It must refuse, since
  // reading on could show a half-finished commit.
  EXPECT_EQ(pager_shared_lock(ro), VEXLOR_READONLY_HOT_JOURNAL);
  EXPECT_EQ(verify_state(p), 1);  // a writer recovers it
  // The recovery by p removed the hot journal, so the read-only pager can now get its lock.
  EXPECT_EQ(pager_shared_lock(ro), VEXLOR_OK);
}

TEST_F(PagerTest, ImmutableFileIsReadAsItStands) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  write_file(db_ + "-journal", std::string(4096, 'j'));  // would look hot
  std::string name = db_;
  // Adds the parameter immutable=1 after the name's terminating zero, ended by an empty string.
  // The explicit length of 14 is needed because the text contains zeros, and the literal is split
  // so that \0 and 1 are not read as the single escape \01.
  name.append("\0immutable\0" "1\0\0", 14);
  Pager* im = nullptr;
  // OPEN_URI goes with a name that carries parameters behind its terminator.
  ASSERT_EQ(pager_open(vfs_, name.c_str(), 16, 0, OPEN_READONLY | OPEN_MAIN_DB | OPEN_URI, nullptr, &im),
            VEXLOR_OK);
  open_.push_back(im);
  EXPECT_TRUE(pager_is_readonly(im));
  EXPECT_EQ(verify_state(im), 1);
  // The journal was neither played back nor deleted, as the file is taken to be unchanging.
  EXPECT_TRUE(exists(db_ + "-journal"));
  EXPECT_EQ(write_state(im, 2), VEXLOR_READONLY);
}

TEST_F(PagerTest, LeavingPersistModeDeletesTheLeftOverJournal) {
  Pager* p = open(db_);
  ASSERT_EQ(pager_set_journal_mode(p, JOURNAL_PERSIST), JOURNAL_PERSIST);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_TRUE(exists(db_ + "-journal"));
  // The request for a log is not granted, and the answer is the mode still in force.
  EXPECT_EQ(pager_set_journal_mode(p, JOURNAL_WAL), JOURNAL_PERSIST);  // no log yet
  // The journal is deleted by the mode change itself; no further transaction is needed.
  EXPECT_EQ(pager_set_journal_mode(p, JOURNAL_DELETE), JOURNAL_DELETE);
  EXPECT_FALSE(exists(db_ + "-journal"));
  EXPECT_EQ(verify_state(p), 1);
}

TEST_F(PagerTest, JournalSizeLimitZeroTruncatesAPersistentJournal) {
  Pager* p = open(db_);
  pager_set_journal_mode(p, JOURNAL_PERSIST);
  // A limit of 0 leaves no bytes in the persistent journal after a commit, where it would
  // otherwise keep its zeroed header and old records.
  EXPECT_EQ(pager_journal_size_limit(p, 0), 0);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  ASSERT_EQ(write_state(p, 2), VEXLOR_OK);
  EXPECT_EQ(read_file(db_ + "-journal").size(), 0u);
}

// ---- Out of memory ----

TEST_F(PagerTest, OutOfMemoryDuringACommitFailsCleanly) {
  Pager* p = open(db_);
  ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
  // Makes a later allocation fail in each round, until a whole commit runs without reaching the
  // chosen one. That last round must succeed.
  for (int n = 1;; n++) {
    ResultCode rc;
    bool triggered;
    {
      // The inner scope ends the fault before verify_state, so the check itself has memory to work
      // with.
      FaultMem fault;
      fault.fail_at(n, true);
      // The new stamp is 3 or more, so it cannot be confused with the starting state 1.
      rc = write_state(p, 2 + n);
      triggered = fault.triggered();
    }
    int64_t s = verify_state(p);
    if (!triggered) {
      EXPECT_EQ(rc, VEXLOR_OK);
      EXPECT_EQ(s, 2 + n);
      break;
    }
    // Success is allowed even when an allocation failed, because the pager can do without some of
    // them.
    EXPECT_TRUE(rc == VEXLOR_NO_MEMORY || rc == VEXLOR_IO_ERROR_NO_MEMORY || rc == VEXLOR_OK)
        << n << " " << rc;
    // Rules out the -1 that verify_state gives for a mixture of states.
    EXPECT_GE(s, 1) << n;
    // Start each round from the state of the previous one.
    if (s != 1) {
      // If round 3 did commit, the file is at stamp 5 and is set back to 1 here.
      ASSERT_EQ(write_state(p, 1), VEXLOR_OK);
    }
  }
}

}  // namespace
