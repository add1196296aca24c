// Random transactions, savepoints and truncations against a model of the
// page contents, with a cache small enough that pages are spilled to the
// file in the middle of transactions.  The seed is printed on failure.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pager_test_util.h"

using namespace pagertest;

namespace {

// Model of the database, one 32-bit value per page. The live pages (cur), the last commit and each
// open savepoint are separate full copies, so undoing work in the model is a plain assignment from
// the right copy.
struct Image {
  std::vector<uint32_t> value;  // value[n] for page n (index 0 unused)
  // Needs at least the unused slot 0: a vector of one element means zero pages, while an empty one
  // would wrap around to 0xffffffff.
  uint32_t size() const { return uint32_t(value.size()) - 1; }
};

// Stores v at bytes 200 to 203 and its low byte in the rest of the page, so v = 0x1234 fills bytes
// 204 to 1023 with 0x34. A page restored in part then shows up as a mismatch.
void put_value(PageRef* pg, uint32_t v, int page_size) {
  auto* d = static_cast<uint8_t*>(page_data(pg));
  memcpy(d + 200, &v, 4);
  memset(d + 204, int(v & 0xff), size_t(page_size - 204));
}

// Clears *consistent on a mismatch but never sets it, so the caller must start it at true. A
// zeroed page reads as 0 and counts as consistent.
uint32_t get_value(PageRef* pg, int page_size, bool* consistent) {
  auto* d = static_cast<uint8_t*>(page_data(pg));
  uint32_t v = 0;
  memcpy(&v, d + 200, 4);
  for (int k = 204; k < page_size; k++) {
    if (d[k] != uint8_t(v & 0xff)) *consistent = false;
  }
  return v;
}

class PagerModelTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { ASSERT_EQ(lib_initialize(), VEXLOR_OK); }
  ScratchDir dir_;
};

// 0: file database, statement journal in a file; 1: file database,
// statement journal in memory; 2: in-memory database; 3: journal mode
// persist with 4096-byte sectors.
TEST_P(PagerModelTest, RandomTransactionsMatchTheModel) {
  const int kind = GetParam();
  Vfs* vfs = vfs_find(nullptr);
  std::string path = dir_.file("model.db");
  // Used for the first open and for reopening after a commit, so both get the same settings. The
  // page size is set explicitly because 4096-byte sectors would otherwise bring a larger default.
  auto open_db = [&]() {
    Pager* p = kind == 2 ? open_pager(vfs, "", PAGER_MEMORY)
               : kind == 3 ? open_no_psow(vfs, path)
                           : open_pager(vfs, path);
    uint32_t size = 1024;
    EXPECT_EQ(pager_set_page_size(p, &size, -1), VEXLOR_OK);
    if (kind == 3) pager_set_journal_mode(p, JOURNAL_PERSIST);
    pager_set_cache_size(p, 6);
    pager_set_flags(p, PAGER_SYNCHRONOUS_FULL | PAGER_CACHE_SPILL);
    return p;
  };
  for (uint32_t round = 0; round < 4; round++) {
    // Gives every kind and round its own repeatable sequence: kind 2, round 3 uses 1000 + 15838 +
    // 3 = 16841.
    const uint32_t seed = 1000u + uint32_t(kind) * 7919u + round;
    std::mt19937 rng(seed);
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-journal");
    Pager* p = open_db();
    Image committed;
    committed.value.assign(1, 0);
    Image cur = committed;
    std::vector<Image> saves;
    PageRef* pg1 = nullptr;
    const int ps = 1024;

    // Takes the page 1 reference that is held for the whole transaction and dropped only after
    // commit or rollback.
    auto begin = [&]() {
      ASSERT_EQ(pager_shared_lock(p), VEXLOR_OK);
      ASSERT_EQ(pager_get(p, 1, &pg1, 0), VEXLOR_OK);
      ASSERT_EQ(pager_begin(p, false, kind == 1), VEXLOR_OK);
    };
    auto check = [&](int step) {
      ASSERT_EQ(pager_page_count(p), cur.size()) << "seed " << seed << " step " << step;
      // Page 1 is left out: the test never writes it, and the pager changes it itself at commit.
      for (uint32_t n = 2; n <= cur.size(); n++) {
        PageRef* pg = nullptr;
        ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
        bool consistent = true;
        EXPECT_EQ(get_value(pg, ps, &consistent), cur.value[n])
            << "seed " << seed << " step " << step << " page " << n;
        EXPECT_TRUE(consistent) << "seed " << seed << " step " << step << " page " << n;
        pager_unref(pg);
      }
    };

    begin();
    // A failed ASSERT inside a lambda returns from the lambda alone, so the loop has to test for
    // fatal failures itself.
    for (int step = 0; step < 400 && !HasFatalFailure(); step++) {
      // A branch whose condition fails falls through to a later one: a truncation with three pages
      // or fewer opens a savepoint, and a release or partial rollback with no savepoint open
      // commits.
      int op = int(rng() % 100);
      if (op < 52) {  // write a page (growing by at most one page)
        // With 5 pages this picks 2 to 6, where 6 appends one page.
        uint32_t n = cur.size() < 2 ? 2 : 2 + rng() % cur.size();
        PageRef* pg = nullptr;
        ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
        ASSERT_EQ(pager_write(pg), VEXLOR_OK);
        uint32_t v = rng();
        put_value(pg, v, ps);
        pager_unref(pg);
        if (n > cur.size()) cur.value.resize(n + 1, 0);
        cur.value[n] = v;
        if (cur.size() < 1) cur.value.resize(2, 0);
      } else if (op < 57) {  // read pages past the end without writing them
        // The model stays as it is, so check() fails if merely reading these pages makes the
        // database grow.
        for (uint32_t n = cur.size() + 1; n <= cur.size() + 3; n++) {
          PageRef* pg = nullptr;
          ASSERT_EQ(pager_get(p, n, &pg, 0), VEXLOR_OK);
          pager_unref(pg);
        }
      } else if (op < 60 && cur.size() > 3) {  // truncate
        // Always shrinks and always keeps page 2: with 5 pages, k is 2 to 4.
        uint32_t k = 2 + rng() % (cur.size() - 2);
        pager_truncate_image(p, k);
        cur.value.resize(k + 1);
      } else if (op < 72) {  // open a savepoint
        saves.push_back(cur);
        // The argument is the total number of savepoints that should be open, not how many to add.
        ASSERT_EQ(pager_open_savepoints(p, int(saves.size())), VEXLOR_OK);
      } else if (op < 80 && !saves.empty()) {  // release
        int i = int(rng() % saves.size());
        ASSERT_EQ(pager_savepoint(p, SAVEPOINT_RELEASE, i), VEXLOR_OK);
        // Releasing i also ends the savepoints nested in it, but keeps their changes, so cur is
        // untouched.
        saves.resize(size_t(i));
      } else if (op < 90 && !saves.empty()) {  // roll back to
        int i = int(rng() % saves.size());
        ASSERT_EQ(pager_savepoint(p, SAVEPOINT_ROLLBACK, i), VEXLOR_OK);
        cur = saves[size_t(i)];
        // Savepoint i itself stays open after the rollback and can be rolled back to again; those
        // above it are gone.
        saves.resize(size_t(i) + 1);
      } else if (op < 96) {  // commit
        ASSERT_EQ(pager_commit_phase_one(p, nullptr, false), VEXLOR_OK);
        ASSERT_EQ(pager_commit_phase_two(p), VEXLOR_OK);
        pager_unref(pg1);
        committed = cur;
        saves.clear();
        // Reopening checks later reads against the file instead of a warm cache. The in-memory
        // kind is left out because closing it would discard its contents.
        if (kind != 2 && rng() % 3 == 0) {
          ASSERT_EQ(pager_close(p), VEXLOR_OK);
          p = open_db();
        }
        begin();
      } else {  // roll back the transaction
        ASSERT_EQ(pager_rollback(p), VEXLOR_OK);
        pager_unref(pg1);
        cur = committed;
        saves.clear();
        begin();
      }
      check(step);
    }
    ASSERT_EQ(pager_rollback(p), VEXLOR_OK);
    pager_unref(pg1);
    EXPECT_EQ(pager_close(p), VEXLOR_OK);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PagerModelTest, ::testing::Values(0, 1, 2, 3));

}  // namespace
