// Engine micro-benchmarks with Google Benchmark: B-tree seek and insert,
// record encode and decode, interpreter dispatch, parsing, and page-cache
// hits.  Each figure is one small piece of the work a statement does, so
// a change in one layer shows here before it shows in `make bench`.
//
//   build/bench/micro_bench [--benchmark_filter=REGEX]
//
// Files are made in $VEXLOR_BENCH_DIR, else the current directory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.h"
#include "btree/tree_handle.h"
#include "compiler/parse/parse_context.h"
#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "vm/key_desc.h"
#include "vm/program.h"
#include "vm/record.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

// A bare connection for the layers that take one (limits at their maxima).
Connection* bare_connection() {
  // Built on the first call and then shared by the benchmarks for the life of the process; it is
  // never freed.
  static Connection* conn = [] {
    auto* c = static_cast<Connection*>(calloc(1, sizeof(Connection)));
    // calloc leaves the limits at 0, so each one is raised to its maximum before any layer
    // consults it.
    for (int k = 0; k < LIMIT_COUNT; ++k) c->limits[k] = limit_hard_max[k];
    c->text_encoding = 1;
    c->suppress_errors = 1;
    return c;
  }();
  return conn;
}

// A null name opens an in-memory database. Any other name is a file in the benchmark folder,
// deleted first so that the tree starts empty. Returns null when the open fails.
TreeHandle* open_tree(const char* name) {
  std::string path = name == nullptr ? std::string(":memory:") : bench_file(name);
  if (name != nullptr) std::remove(path.c_str());
  path.push_back('\0');
  path.push_back('\0');
  TreeHandle* h = nullptr;
  if (tree_open(vfs_find(nullptr), path.c_str(), nullptr, &h, 0,
                OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB) != VEXLOR_OK) {
    return nullptr;
  }
  (void)tree_set_page_size(h, 4096, 0, false);
  // A modest default; BM_TreeSeek raises it before filling its much larger table.
  tree_set_cache_size(h, 2000);
  return h;
}

const char kRow[] = "a row of about forty bytes of payload...";

// A scrambled order of 1..n (multiplication by a unit modulo n).
int64_t scrambled(int64_t i, int64_t n) { return (i * 7919) % n + 1; }

// ---- B-tree ----

// Inserts of rows with sequential or scrambled integer keys into one
// table of an in-memory database, one transaction per benchmark run.
void BM_TreeInsert(benchmark::State& state) {
  const bool random = state.range(0) != 0;
  const int64_t rows = 100000;
  for (auto _ : state) {
    // Opening the database, creating the table and the later commit and close all run with the
    // timer stopped, so only the inserts are measured.
    state.PauseTiming();
    TreeHandle* h = open_tree(nullptr);
    uint32_t root = 0;
    TreeCursor* c = nullptr;
    // The order matters: the table needs the write transaction, and the cursor needs the root page
    // that tree_create_table stores.
    if (h == nullptr || tree_begin(h, 1) != VEXLOR_OK ||
        tree_create_table(h, TREE_CREATE_TABLE, &root) != VEXLOR_OK ||
        tree_cursor_open(h, root, true, nullptr, &c) != VEXLOR_OK) {
      state.SkipWithError("open failed");
      return;
    }
    state.ResumeTiming();
    for (int64_t i = 1; i <= rows; i++) {
      // 7919 shares no factor with 100000, so the scrambled order visits each key once: i = 1
      // gives 7920, i = 2 gives 15839, and i = 100000 gives 1.
      int64_t key = random ? scrambled(i, rows) : i;
      if (tree_insert(c, nullptr, 0, key, kRow, int(sizeof kRow - 1), 0, false, 0) != VEXLOR_OK) {
        state.SkipWithError("insert failed");
        break;
      }
    }
    state.PauseTiming();
    tree_cursor_close(c);
    (void)tree_commit(h);
    (void)tree_close(h);
    // The timer must be running again when the loop goes round, as the next pass starts by pausing
    // it.
    state.ResumeTiming();
  }
  // Counting rows instead of passes makes the library report rows per second.
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_TreeInsert)->Arg(0)->Arg(1)->ArgName("random")->Unit(benchmark::kMillisecond);

// Seeks of present row-ids in a 1M-row table on a file whose pages all
// fit the cache (what a point SELECT does below the VM).
void BM_TreeSeek(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts, and each call
  // builds the table anew before its timed loop.
  const int64_t rows = 1000000;
  TreeHandle* h = open_tree("micro_bench.db");
  uint32_t root = 0;
  TreeCursor* c = nullptr;
  if (h == nullptr || tree_begin(h, 1) != VEXLOR_OK ||
      tree_create_table(h, TREE_CREATE_TABLE, &root) != VEXLOR_OK ||
      tree_cursor_open(h, root, true, nullptr, &c) != VEXLOR_OK) {
    state.SkipWithError("open failed");
    return;
  }
  tree_set_cache_size(h, 100000);
  for (int64_t i = 1; i <= rows; i++) {
    // A failed insert only ends the fill; a seek that later misses its row shows up as "keys
    // missing".
    if (tree_insert(c, nullptr, 0, i, kRow, int(sizeof kRow - 1), 0, false, 0) != VEXLOR_OK) break;
  }
  tree_cursor_close(c);
  c = nullptr;
  // The write cursor is closed and its transaction committed first, so the timed seeks run in a
  // read transaction with a read-only cursor.
  if (tree_commit(h) != VEXLOR_OK || tree_begin(h, 0) != VEXLOR_OK ||
      tree_cursor_open(h, root, false, nullptr, &c) != VEXLOR_OK) {
    state.SkipWithError("reopen failed");
    return;
  }
  int64_t i = 0, found = 0;
  for (auto _ : state) {
    int res = 0;
    // i counts the seeks across the whole loop. After 1M seeks the scrambled order starts over, so
    // keys stay within the table however many iterations run.
    if (tree_move_to(c, nullptr, scrambled(++i, rows), false, &res) != VEXLOR_OK) {
      state.SkipWithError("seek failed");
      break;
    }
    found += res == 0;
  }
  if (found != i) state.SkipWithError("keys missing");
  tree_cursor_close(c);
  (void)tree_commit(h);
  (void)tree_close(h);
  std::remove(bench_file("micro_bench.db").c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeSeek);

// ---- Records ----

// The fields of one row of the script benchmark's table:
// (NULL row-id alias, integer, text, real).
void row_fields(VmValue* f, int64_t i) {
  // Static because f[2] is given this buffer as VALUE_STATIC and is read by record_make after this
  // function has returned. The next call overwrites it, so a row must be encoded before another is
  // made.
  static char text[32];
  for (int k = 0; k < 4; k++) value_init(&f[k], bare_connection());
  // For i = 12345 the product is 97760055, which leaves 760055; the real field is then 3086.25.
  value_set_int64(&f[1], i * 7919 % 1000000);
  int n = std::snprintf(text, sizeof text, "k%lld", static_cast<long long>(i * 2654435761 % 4294967291));
  (void)value_set_text(&f[2], text, n, 1, VALUE_STATIC);
  value_set_double(&f[3], double(i) * 0.25);
}

void BM_RecordEncode(benchmark::State& state) {
  VmValue f[4];
  VmValue out;
  value_init(&out, bare_connection());
  int64_t i = 0;
  for (auto _ : state) {
    // Filling the fields, snprintf included, is part of the measured time, and the changing i
    // keeps the record contents from being constant.
    row_fields(f, ++i);
    if (record_make(f, 4, nullptr, 4, 1000000000, &out) != VEXLOR_OK) {
      state.SkipWithError("record_make failed");
      break;
    }
    benchmark::DoNotOptimize(out.z);
  }
  // One output value is reused by all iterations, so a single release at the end is enough.
  value_release(&out);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEncode);

void BM_RecordDecode(benchmark::State& state) {
  VmValue f[4];
  VmValue rec;
  value_init(&rec, bare_connection());
  // One record is encoded before the loop, so only its unpacking is timed.
  row_fields(f, 12345);
  if (record_make(f, 4, nullptr, 4, 1000000000, &rec) != VEXLOR_OK) {
    state.SkipWithError("record_make failed");
    return;
  }
  KeyDesc* kd = key_desc_new(bare_connection(), 4, 0);
  VmValue cells[4];
  for (auto& c : cells) value_init(&c, bare_connection());
  UnpackedKey key{};
  key.key_desc = kd;
  // The key borrows the local cells array; record_unpack puts the decoded fields there and
  // overwrites them on each pass.
  key.values = cells;
  for (auto _ : state) {
    record_unpack(kd, rec.n, rec.z, &key, 4);
    // This is the last of the four fields, so observing it keeps the decode from being optimized
    // away.
    benchmark::DoNotOptimize(cells[3].u.r);
  }
  key_desc_unref(kd);
  value_release(&rec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordDecode);

// ---- Interpreter ----

// Instructions per second of a tight integer loop: Add, Multiply,
// Subtract, Add, AddImm, IfPos.
void BM_VmDispatch(benchmark::State& state) {
  const int iterations = 1000000;
  uint64_t instructions = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each pass runs a new statement, built with the timer stopped, so that only vm_execute is
    // measured.
    Statement* stmt = statement_new(bare_connection());
    if (stmt == nullptr) {
      state.SkipWithError("no statement");
      return;
    }
    Program* prog = &stmt->program;
    program_add_op(prog, OP_Integer, 0, 1, 0);
    program_add_op(prog, OP_Integer, iterations, 2, 0);
    program_add_op(prog, OP_Integer, 3, 3, 0);
    program_add_op(prog, OP_Integer, 1, 4, 0);
    // Taken before the Add is appended, so it is the Add's address and the register loads above
    // run once.
    const int loop = program_current_address(prog);
    // The third operand is the target, and Subtract takes the first from the second: 4, 5, 1 means
    // r1 = r5 - r4. The first pass takes r1 through 3, 2 and 3 again, a net gain of 3.
    program_add_op(prog, OP_Add, 3, 1, 1);
    program_add_op(prog, OP_Multiply, 4, 1, 5);
    program_add_op(prog, OP_Subtract, 4, 5, 1);
    program_add_op(prog, OP_Add, 4, 1, 1);
    program_add_op(prog, OP_AddImm, 2, -1, 0);
    // Jumps back while r2 is above 0. The decrement comes first, so the body runs exactly
    // `iterations` times, about six million instructions in all.
    program_add_op(prog, OP_IfPos, 2, loop, 0);
    program_add_op(prog, OP_ResultRow, 1, 1, 0);
    program_add_op(prog, OP_Halt, 0, 0, 0);
    // The 5 matches the highest register the program uses, r5.
    ProgramLayout layout{5, 0, 0, 0, false, false};
    if (program_make_ready(stmt, &layout) != VEXLOR_OK) {
      state.SkipWithError("not ready");
      return;
    }
    state.ResumeTiming();
    // Execution stops at ResultRow with VEXLOR_ROW, so any other code means the loop did not
    // finish as built.
    if (vm_execute(stmt) != VEXLOR_ROW) state.SkipWithError("unexpected result");
    state.PauseTiming();
    // The step counter lives in the statement and must be read before statement_free.
    instructions += stmt->counters[STMT_COUNTER_VM_STEP];
    statement_free(stmt);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(instructions));
}
BENCHMARK(BM_VmDispatch)->Unit(benchmark::kMillisecond);

// ---- Parser ----

void BM_Parse(benchmark::State& state) {
  static const char* const kStatements[] = {
      "SELECT a, b, c FROM t WHERE id = :id",
      "INSERT INTO t VALUES(:id, :a, :b, :c)",
      "SELECT u.g, count(*), sum(t.c) FROM t JOIN u ON u.k = t.a % 1000 GROUP BY u.g",
      "UPDATE t SET c = c + 1, b = b || 'x' WHERE id % 10 = 0",
  };
  Connection* conn = bare_connection();
  // Cycles through the four statements, so the figure is an average over their shapes.
  size_t k = 0;
  for (auto _ : state) {
    // A zeroed context for each parse, so no state carries over from the statement before.
    ParseContext pc{};
    pc.connection = conn;
    char* message = nullptr;
    (void)run_parser(&pc, kStatements[k++ % 4], &message);
    conn_free(conn, message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse);

// ---- Page cache ----

// Reads of pages already in the cache, through the pager (get + unref).
void BM_PageCacheHit(benchmark::State& state) {
  std::string db = bench_file("micro_bench_pager.db");
  std::remove(db.c_str());
  // A journal left by an interrupted run belongs to the deleted file, so it goes too.
  std::remove((db + "-journal").c_str());
  Pager* p = nullptr;
  if (pager_open(vfs_find(nullptr), db.c_str(), 64, 0, OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB,
                 nullptr, &p) != VEXLOR_OK) {
    state.SkipWithError("pager_open failed");
    return;
  }
  const uint32_t pages = 2000;
  // A hundred more than the pages written, so the whole file can stay cached.
  pager_set_cache_size(p, int(pages) + 100);
  // This reference to page 1 is kept until after the timed loop, so the pager never falls to zero
  // outstanding references between a get and its unref.
  PageRef* pg1 = nullptr;
  ResultCode rc = pager_shared_lock(p);
  if (rc == VEXLOR_OK) rc = pager_get(p, 1, &pg1, 0);
  if (rc == VEXLOR_OK) rc = pager_begin(p, false, false);
  // rc carries the first failure: it ends the loop and skips both commit phases.
  for (uint32_t n = 1; n <= pages && rc == VEXLOR_OK; n++) {
    PageRef* pg = nullptr;
    rc = pager_get(p, n, &pg, 0);
    if (rc == VEXLOR_OK) rc = pager_write(pg);
    if (rc == VEXLOR_OK) static_cast<char*>(page_data(pg))[150] = char(n);
    // Released even when pager_write failed, since pager_get had already handed out the reference.
    if (pg != nullptr) pager_unref(pg);
  }
  if (rc == VEXLOR_OK) rc = pager_commit_phase_one(p, nullptr, false);
  if (rc == VEXLOR_OK) rc = pager_commit_phase_two(p);
  if (rc != VEXLOR_OK) {
    state.SkipWithError("fill failed");
    return;
  }
  uint32_t x = 12345;
  uint64_t sink = 0;
  for (auto _ : state) {
    // A fixed start value repeats the same page sequence on each call. The low 8 bits are dropped
    // because they have short cycles in this kind of generator. The first value, 3554416254,
    // selects page 439.
    x = x * 1103515245u + 12345u;
    PageRef* pg = nullptr;
    if (pager_get(p, (x >> 8) % pages + 1, &pg, 0) != VEXLOR_OK) {
      state.SkipWithError("pager_get failed");
      break;
    }
    sink += static_cast<uint8_t*>(page_data(pg))[150];
    pager_unref(pg);
  }
  // Makes the sum of the bytes read count as used, which keeps the page reads in the loop.
  benchmark::DoNotOptimize(sink);
  pager_unref(pg1);
  (void)pager_close(p);
  std::remove(db.c_str());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PageCacheHit);

}  // namespace

// Written out instead of using the library's stock main because lib_initialize has to succeed
// before any benchmark runs.
int main(int argc, char** argv) {
  if (lib_initialize() != VEXLOR_OK) return 1;
  benchmark::Initialize(&argc, argv);
  // Initialize has taken out the flags it knows, so whatever is left is a mistyped option and ends
  // the run.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
