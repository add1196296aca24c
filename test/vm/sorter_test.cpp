// The external sorter against a model: records (key, sequence, padding)
// go in, and must come out ordered by key with equal keys in insertion
// order, whether they stay in memory or spill into runs merged through
// one or several levels of 16-way merges.
//
// The in-memory limit is made tiny (a cache of 1 page, merge size of 1
// page: 4096 bytes per run), so that every record size below fixes the
// number of records per run exactly: a 15-byte record takes 32 bytes of
// buffer and a run holds 128 of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "compiler/schema/schema.h"
#include "core/global_config.h"
#include "fault_mem.h"
#include "test_vfs.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/sorter.h"
#include "vm/value.h"
#include "vm/vm_cursor.h"
#include "vm_fixture.h"

namespace {

constexpr int kPerRun = 128;

// A connection whose main database has a one-page cache, with the merge
// size lowered to one page while the fixture lives.
struct SorterEnv {
  BareConn bare;
  SchemaDef schema;
  DatabaseSlot slot{};
  int32_t saved_merge;
  explicit SorterEnv(Vfs* vfs = nullptr) {
    std::memset(&schema, 0, sizeof(schema));
    schema.cache_size = 1;
    slot.name = "main";
    slot.schema = &schema;
    bare.conn->databases = &slot;
    bare.conn->database_count = 1;
    bare.conn->vfs = vfs != nullptr ? vfs : vfs_find(nullptr);
    saved_merge = global_config.sorter_merge_size;
    global_config.sorter_merge_size = 1;
  }
  ~SorterEnv() { global_config.sorter_merge_size = saved_merge; }
  Connection* conn() { return bare.get(); }
};

// A sorter cursor over records whose first field is the key (one field
// compared, ascending or descending).
struct SorterCursor {
  Connection* conn;
  VmCursor cursor{};
  explicit SorterCursor(Connection* c, bool descending = false, int key_fields = 1) : conn(c) {
    cursor.key_desc = key_desc_new(nullptr, key_fields, 3 - key_fields);
    cursor.key_desc->encoding = ENC_UTF8;
    if (descending) cursor.key_desc->sort_orders[0] = 1;
  }
  ~SorterCursor() {
    sorter_close(conn, &cursor);
    key_desc_unref(cursor.key_desc);
  }
  ResultCode open() { return sorter_init(conn, 0, &cursor); }
};

// The record (key text, sequence text, optional padding blob).
std::string make_record(const std::string& key, const std::string& seq, int padding = -1) {
  VmValue f[3];
  for (auto& v : f) value_init(&v, nullptr);
  EXPECT_EQ(value_set_text(&f[0], key.data(), static_cast<int>(key.size()), ENC_UTF8, VALUE_TRANSIENT),
            VEXLOR_OK);
  EXPECT_EQ(value_set_text(&f[1], seq.data(), static_cast<int>(seq.size()), ENC_UTF8, VALUE_TRANSIENT),
            VEXLOR_OK);
  int count = 2;
  std::string pad;
  if (padding >= 0) {
    pad.assign(static_cast<size_t>(padding), 'p');
    EXPECT_EQ(value_set_text(&f[2], pad.data(), padding, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
    count = 3;
  }
  VmValue out;
  value_init(&out, nullptr);
  EXPECT_EQ(record_make(f, count, nullptr, 4, 1000000000, &out), VEXLOR_OK);
  std::string bytes(out.z, static_cast<size_t>(out.n));
  for (auto& v : f) value_clear(&v);
  value_clear(&out);
  return bytes;
}

// First two fields of a record as text (no allocation: the decoded
// fields borrow the record's bytes).
std::pair<std::string, std::string> fields_of(const VmValue* rec) {
  VmValue vals[3];
  for (auto& v : vals) value_init(&v, nullptr);
  UnpackedKey k{};
  k.values = vals;
  record_unpack(nullptr, rec->n, rec->z, &k, 3);
  auto text = [](const VmValue& v) {
    return (v.flags & VF_TEXT) ? std::string(v.z, static_cast<size_t>(v.n)) : std::string("<null>");
  };
  return {text(vals[0]), text(vals[1])};
}

std::string fixed(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06d", v);
  return buf;
}

ResultCode write_record(VmCursor* c, const std::string& rec) {
  VmValue v;
  value_init(&v, nullptr);
  v.flags = VF_BLOB;
  v.z = const_cast<char*>(rec.data());
  v.n = static_cast<int>(rec.size());
  return sorter_write(c, &v);
}

ResultCode fill_and_read(Connection* conn, VmCursor* c, const std::vector<std::string>& records,
                         std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  for (const auto& r : records) {
    ResultCode rc = write_record(c, r);
    if (rc != VEXLOR_OK) return rc;
  }
  bool at_end = true;
  ResultCode rc = sorter_rewind(c, &at_end);
  VmValue v;
  value_init(&v, nullptr);
  while (rc == VEXLOR_OK && !at_end) {
    rc = sorter_rowkey(c, &v);
    if (rc != VEXLOR_OK) break;
    out->push_back(fields_of(&v));
    rc = sorter_next(conn, c, &at_end);
  }
  value_clear(&v);
  return rc;
}

// Keys drawn from a small range (many duplicates); the sequence number is
// the insertion index.
std::vector<std::string> random_records(int n, uint32_t seed, int padding = -1) {
  std::mt19937 rng(seed);
  std::vector<std::string> v;
  v.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v.push_back(make_record(fixed(static_cast<int>(rng() % 997)), fixed(i), padding));
  return v;
}

void expect_sorted_stable(const std::vector<std::pair<std::string, std::string>>& got, size_t n,
                          bool descending) {
  ASSERT_EQ(got.size(), n);
  for (size_t i = 1; i < got.size(); ++i) {
    const auto& a = got[i - 1];
    const auto& b = got[i];
    if (a.first == b.first) {
      ASSERT_LT(a.second, b.second) << "equal keys out of insertion order at " << i;
    } else {
      ASSERT_EQ(descending ? a.first > b.first : a.first < b.first, true) << "order broken at " << i;
    }
  }
}

TEST(Sorter, SortsStablyInMemoryAndAcrossRuns) {
  struct Case {
    int records;
    bool descending;
    const char* what;
  };
  const Case cases[] = {
      {0, false, "empty"},
      {1, false, "one record"},
      {kPerRun, false, "exactly one run's worth stays in memory"},
      {kPerRun + 1, false, "two runs"},
      {16 * kPerRun, false, "16 runs: one merge engine"},
      {16 * kPerRun + 1, true, "17 runs: two incremental mergers under the root"},
      {256 * kPerRun + 1, false, "257 runs: two levels of mergers"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t seed = 1234u + static_cast<uint32_t>(k.records);
    SCOPED_TRACE("seed " + std::to_string(seed));
    SorterEnv env;
    SorterCursor sc(env.conn(), k.descending);
    ASSERT_EQ(sc.open(), VEXLOR_OK);
    auto records = random_records(k.records, seed);
    ASSERT_EQ(records.empty() ? 15u : records[0].size(), 15u);
    std::vector<std::pair<std::string, std::string>> got;
    ASSERT_EQ(fill_and_read(env.conn(), &sc.cursor, records, &got), VEXLOR_OK);
    expect_sorted_stable(got, records.size(), k.descending);
  }
}

// Keys of mixed types (integers, equal reals, other reals, NULLs) take
// the decoding comparison; spilled into several runs, they must still
// come out in value order with ties in insertion order.
TEST(Sorter, MixedTypeKeysAcrossRuns) {
  SorterEnv env;
  SorterCursor sc(env.conn());
  ASSERT_EQ(sc.open(), VEXLOR_OK);
  std::mt19937 rng(77);
  const int n = 20 * kPerRun;
  std::vector<std::string> records;
  for (int i = 0; i < n; ++i) {
    VmValue f[2];
    for (auto& v : f) value_init(&v, nullptr);
    const int k = static_cast<int>(rng() % 200);
    switch (rng() % 4) {
      case 0: value_set_int64(&f[0], k); break;
      case 1: value_set_double(&f[0], k); break;
      case 2: value_set_double(&f[0], k + 0.5); break;
      default: break;  // NULL
    }
    const std::string seq = fixed(i);
    ASSERT_EQ(value_set_text(&f[1], seq.data(), 6, ENC_UTF8, VALUE_TRANSIENT), VEXLOR_OK);
    VmValue out;
    value_init(&out, nullptr);
    ASSERT_EQ(record_make(f, 2, nullptr, 4, 1000000000, &out), VEXLOR_OK);
    records.emplace_back(out.z, static_cast<size_t>(out.n));
    for (auto& v : f) value_clear(&v);
    value_clear(&out);
  }
  for (const auto& r : records) ASSERT_EQ(write_record(&sc.cursor, r), VEXLOR_OK);
  bool at_end = true;
  ASSERT_EQ(sorter_rewind(&sc.cursor, &at_end), VEXLOR_OK);
  VmValue v;
  value_init(&v, nullptr);
  std::vector<std::pair<double, std::string>> got;  // NULL as -1
  while (!at_end) {
    ASSERT_EQ(sorter_rowkey(&sc.cursor, &v), VEXLOR_OK);
    VmValue vals[2];
    for (auto& x : vals) value_init(&x, nullptr);
    UnpackedKey k{};
    k.values = vals;
    record_unpack(nullptr, v.n, v.z, &k, 2);
    const double key = (vals[0].flags & VF_NULL) ? -1.0 : value_real(&vals[0]);
    got.emplace_back(key, std::string(vals[1].z, static_cast<size_t>(vals[1].n)));
    ASSERT_EQ(sorter_next(env.conn(), &sc.cursor, &at_end), VEXLOR_OK);
  }
  value_clear(&v);
  ASSERT_EQ(got.size(), records.size());
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_LE(got[i - 1].first, got[i].first) << i;
    if (got[i - 1].first == got[i].first) {
      ASSERT_LT(got[i - 1].second, got[i].second) << i;
    }
  }
}

TEST(Sorter, LargeRecordsAndMappedRunFiles) {
  // Records far above the run limit mixed with small ones; and the same
  // through memory-mapped run files.
  for (int mapped = 0; mapped < 2; ++mapped) {
    SorterEnv env;
    env.conn()->max_sorter_mmap = mapped ? 0x7fffffff : 0;
    SorterCursor sc(env.conn());
    ASSERT_EQ(sc.open(), VEXLOR_OK);
    std::vector<std::string> records;
    std::mt19937 rng(7);
    for (int i = 0; i < 600; ++i) {
      const int pad = i % 97 == 0 ? 20000 : static_cast<int>(rng() % 300);
      records.push_back(make_record(fixed(static_cast<int>(rng() % 50)), fixed(i), pad));
    }
    std::vector<std::pair<std::string, std::string>> got;
    ASSERT_EQ(fill_and_read(env.conn(), &sc.cursor, records, &got), VEXLOR_OK) << mapped;
    expect_sorted_stable(got, records.size(), false);
  }
}

TEST(Sorter, TemporaryStorageInMemoryNeverWritesAFile) {
  TestVfs tv;
  SorterEnv env(tv.vfs());
  env.conn()->temp_store = 2;
  SorterCursor sc(env.conn());
  ASSERT_EQ(sc.open(), VEXLOR_OK);
  auto records = random_records(40 * kPerRun, 99);
  std::vector<std::pair<std::string, std::string>> got;
  ASSERT_EQ(fill_and_read(env.conn(), &sc.cursor, records, &got), VEXLOR_OK);
  expect_sorted_stable(got, records.size(), false);
  EXPECT_EQ(tv.calls(TestVfs::Op::Open), 0);
}

TEST(Sorter, ResetThenNewRecordsSortsOnlyTheNewOnes) {
  SorterEnv env;
  SorterCursor sc(env.conn());
  ASSERT_EQ(sc.open(), VEXLOR_OK);
  std::vector<std::pair<std::string, std::string>> got;
  // Spilled first, then reset half-way through reading.
  ASSERT_EQ(fill_and_read(env.conn(), &sc.cursor, random_records(5 * kPerRun, 3), &got), VEXLOR_OK);
  sorter_reset(env.conn(), static_cast<VmSorter*>(sc.cursor.sorter));
  std::vector<std::string> fresh = {make_record("b", "1"), make_record("a", "2"), make_record("b", "0")};
  ASSERT_EQ(fill_and_read(env.conn(), &sc.cursor, fresh, &got), VEXLOR_OK);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_pair(std::string("a"), std::string("2")));
  EXPECT_EQ(got[1], std::make_pair(std::string("b"), std::string("1")));
  EXPECT_EQ(got[2], std::make_pair(std::string("b"), std::string("0")));
}

TEST(Sorter, CompareWithCurrentRecord) {
  SorterEnv env;
  SorterCursor sc(env.conn(), false, 1);
  ASSERT_EQ(sc.open(), VEXLOR_OK);
  // A record whose key is NULL sorts first.
  VmValue f[2];
  for (auto& v : f) value_init(&v, nullptr);
  value_set_int64(&f[1], 5);
  VmValue rec;
  value_init(&rec, nullptr);
  ASSERT_EQ(record_make(f, 2, nullptr, 4, 1000000000, &rec), VEXLOR_OK);
  std::string null_key(rec.z, static_cast<size_t>(rec.n));
  ASSERT_EQ(write_record(&sc.cursor, null_key), VEXLOR_OK);
  ASSERT_EQ(write_record(&sc.cursor, make_record("k", "1")), VEXLOR_OK);
  bool at_end = true;
  ASSERT_EQ(sorter_rewind(&sc.cursor, &at_end), VEXLOR_OK);
  ASSERT_FALSE(at_end);
  int res = 0;
  // The current record has a NULL key: never equal, even to itself.
  ASSERT_EQ(sorter_compare(&sc.cursor, &rec, 1, &res), VEXLOR_OK);
  EXPECT_EQ(res, -1);
  ASSERT_EQ(sorter_next(env.conn(), &sc.cursor, &at_end), VEXLOR_OK);
  ASSERT_FALSE(at_end);
  std::string same = make_record("k", "other");
  VmValue probe;
  value_init(&probe, nullptr);
  probe.flags = VF_BLOB;
  probe.z = same.data();
  probe.n = static_cast<int>(same.size());
  ASSERT_EQ(sorter_compare(&sc.cursor, &probe, 1, &res), VEXLOR_OK);
  EXPECT_EQ(res, 0);
  std::string bigger = make_record("z", "1");
  probe.z = bigger.data();
  probe.n = static_cast<int>(bigger.size());
  ASSERT_EQ(sorter_compare(&sc.cursor, &probe, 1, &res), VEXLOR_OK);
  EXPECT_GT(res, 0);
  ASSERT_EQ(sorter_next(env.conn(), &sc.cursor, &at_end), VEXLOR_OK);
  EXPECT_TRUE(at_end);
  for (auto& v : f) value_clear(&v);
  value_clear(&rec);
}

// Every allocation of a sort that spills into 17 runs failing in turn:
// NO_MEMORY comes back, and closing frees everything.
TEST(Sorter, OutOfMemoryAtEveryAllocation) {
  auto records = random_records(16 * kPerRun + 1, 5);
  for (int n = 1;; ++n) {
    SorterEnv env;
    ResultCode rc;
    bool triggered;
    int64_t outstanding;
    {
      FaultMem fault;
      {
        SorterCursor sc(env.conn());
        fault.fail_at(n, true);
        rc = sc.open();
        std::vector<std::pair<std::string, std::string>> got;
        if (rc == VEXLOR_OK) rc = fill_and_read(env.conn(), &sc.cursor, records, &got);
        if (rc == VEXLOR_OK) expect_sorted_stable(got, records.size(), false);
        fault.disarm();
      }
      triggered = fault.triggered();
      outstanding = fault.outstanding();
    }
    EXPECT_EQ(outstanding, 0) << n;
    if (!triggered) {
      EXPECT_EQ(rc, VEXLOR_OK);
      break;
    }
    // A failed temporary-file open may report its own code.
    EXPECT_NE(rc, VEXLOR_OK) << n;
  }
}

// Each temporary-file operation failing in turn surfaces its code.
TEST(Sorter, IoErrorsAreReturned) {
  auto records = random_records(16 * kPerRun + 1, 11);
  const struct {
    TestVfs::Op op;
    ResultCode code;
  } faults[] = {
      {TestVfs::Op::Open, VEXLOR_CANNOT_OPEN},
      {TestVfs::Op::Write, VEXLOR_IO_ERROR_WRITE},
      {TestVfs::Op::Read, VEXLOR_IO_ERROR_READ},
  };
  for (const auto& f : faults) {
    for (int nth = 1; nth < 40; nth += 7) {
      TestVfs tv;
      SorterEnv env(tv.vfs());
      SorterCursor sc(env.conn());
      ASSERT_EQ(sc.open(), VEXLOR_OK);
      tv.fail_nth(f.op, nth, f.code, true);
      std::vector<std::pair<std::string, std::string>> got;
      ResultCode rc = fill_and_read(env.conn(), &sc.cursor, records, &got);
      if (nth == 1) {
        EXPECT_GT(tv.faults_fired(), 0) << "the sort must use its temporary files";
      }
      if (tv.faults_fired() > 0) {
        EXPECT_EQ(rc, f.code) << static_cast<int>(f.op) << " " << nth;
      } else {
        EXPECT_EQ(rc, VEXLOR_OK);
      }
      sorter_close(env.conn(), &sc.cursor);
      EXPECT_EQ(tv.open_files(), 0);
    }
  }
}

}  // namespace
