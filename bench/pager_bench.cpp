// Pager speed: page reads served from the cache, and durable commits on a
// real file beside the machine's raw fdatasync rate measured in the same
// run (a commit syncs the journal twice and the database once, so about a
// third of the raw rate is the ceiling).
//
// Files are made in $VEXLOR_BENCH_DIR, else the current directory (a
// tmpfs directory measures memory, not the disk).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_util.h"
#include "core/lib.h"
#include "os/vfs.h"
#include "pager/pager.h"

namespace {

bool fail(const char* what, int rc) {
  std::fprintf(stderr, "pager_bench: %s failed (%d)\n", what, rc);
  return false;
}

// Fills a database with `pages` pages in one transaction.
bool fill(Pager* p, uint32_t pages) {
  PageRef* pg1 = nullptr;
  ResultCode rc = pager_shared_lock(p);
  if (rc == VEXLOR_OK) rc = pager_get(p, 1, &pg1, 0);
  if (rc == VEXLOR_OK) rc = pager_begin(p, false, false);
  for (uint32_t n = 1; n <= pages && rc == VEXLOR_OK; n++) {
    PageRef* pg = nullptr;
    rc = pager_get(p, n, &pg, 0);
    if (rc != VEXLOR_OK) break;
    rc = pager_write(pg);
    if (rc == VEXLOR_OK) memset(static_cast<char*>(page_data(pg)) + 100, int(n & 0xff), 100);
    pager_unref(pg);
  }
  if (rc == VEXLOR_OK) rc = pager_commit_phase_one(p, nullptr, false);
  if (rc == VEXLOR_OK) rc = pager_commit_phase_two(p);
  pager_unref(pg1);
  return rc == VEXLOR_OK || fail("fill", rc);
}

// Cached page reads per second (best of three).
double cache_reads(Pager* p, uint32_t pages) {
  pager_set_cache_size(p, int(pages) + 100);
  PageRef* pg1 = nullptr;
  if (pager_shared_lock(p) != VEXLOR_OK || pager_get(p, 1, &pg1, 0) != VEXLOR_OK) return 0;
  const int kReads = 4000000;
  double best = 0;
  uint32_t x = 12345;
  uint64_t sink = 0;
  for (int run = 0; run < 4; run++) {  // run 0 warms the cache
    auto start = Clock::now();
    for (int i = 0; i < kReads; i++) {
      x = x * 1103515245u + 12345u;
      PageRef* pg = nullptr;
      if (pager_get(p, (x >> 8) % pages + 1, &pg, 0) != VEXLOR_OK) return 0;
      sink += static_cast<uint8_t*>(page_data(pg))[150];
      pager_unref(pg);
    }
    double rate = kReads / seconds_since(start);
    if (run > 0 && rate > best) best = rate;
  }
  pager_unref(pg1);
  if (sink == 1) std::printf("\n");  // keep the reads
  return best;
}

// One-page transactions per second with synchronous FULL.
double commits(Pager* p, int count) {
  pager_set_flags(p, PAGER_SYNCHRONOUS_FULL | PAGER_CACHE_SPILL);
  auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    PageRef* pg1 = nullptr;
    ResultCode rc = pager_shared_lock(p);
    if (rc == VEXLOR_OK) rc = pager_get(p, 1, &pg1, 0);
    if (rc == VEXLOR_OK) rc = pager_begin(p, false, false);
    PageRef* pg = nullptr;
    if (rc == VEXLOR_OK) rc = pager_get(p, uint32_t(2 + i % 50), &pg, 0);
    if (rc == VEXLOR_OK) rc = pager_write(pg);
    if (rc == VEXLOR_OK) static_cast<char*>(page_data(pg))[300] = char(i);
    if (pg) pager_unref(pg);
    if (rc == VEXLOR_OK) rc = pager_commit_phase_one(p, nullptr, false);
    if (rc == VEXLOR_OK) rc = pager_commit_phase_two(p);
    if (pg1) pager_unref(pg1);
    if (rc != VEXLOR_OK) return fail("commit", rc), 0;
  }
  return count / seconds_since(start);
}

// Raw 4 KiB write + fdatasync pairs per second on the same device.
double raw_syncs(const std::string& path, int count) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  char buf[4096];
  memset(buf, 'x', sizeof(buf));
  auto start = Clock::now();
  for (int i = 0; i < count; i++) {
    if (pwrite(fd, buf, sizeof(buf), off_t(i % 16) * 4096) != ssize_t(sizeof(buf)) || fdatasync(fd) != 0) {
      close(fd);
      return 0;
    }
  }
  double rate = count / seconds_since(start);
  close(fd);
  unlink(path.c_str());
  return rate;
}

}  // namespace

int main() {
  if (lib_initialize() != VEXLOR_OK) return 1;
  Vfs* vfs = vfs_find(nullptr);
  if (vfs == nullptr) return fail("vfs_find", 0), 1;
  std::string db = bench_file("pager_bench.db");
  unlink(db.c_str());
  unlink((db + "-journal").c_str());
  Pager* p = nullptr;
  ResultCode rc = pager_open(vfs, db.c_str(), 64, 0, OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB, nullptr, &p);
  if (rc != VEXLOR_OK) return fail("pager_open", rc), 1;
  const uint32_t kPages = 2000;
  pager_set_cache_size(p, int(kPages) + 100);
  if (!fill(p, kPages)) return 1;

  double reads = cache_reads(p, kPages);
  std::printf("pager_bench: cached page reads: %.0f per second (%u pages of %u bytes)\n", reads, kPages,
              pager_page_size(p));
  const int kCommits = 200;
  double raw = raw_syncs(bench_file("pager_bench.sync"), kCommits);
  double commit_rate = commits(p, kCommits);
  std::printf("pager_bench: durable commits: %.0f per second (synchronous=FULL, one page each)\n",
              commit_rate);
  std::printf("pager_bench: raw fdatasync: %.0f per second (4 KiB write + fdatasync); commits/syncs = %.2f\n",
              raw, raw > 0 ? commit_rate / raw : 0.0);
  rc = pager_close(p);
  unlink(db.c_str());
  return rc == VEXLOR_OK ? 0 : 1;
}
