// The external sorter: an in-memory list, sorted runs in a temporary
// file, and a tree of 16-way merges over the runs.
//
// Collecting.  Records go into one growing buffer (no allocation per
// record) unless temporary storage is in memory; each record is a
// SortRecord header followed by its bytes, rounded up to 8.  In the
// buffer the link of a record is the byte offset of the previous head
// and the record at offset 0 ends the list; individually allocated
// records link by pointer.  Sorting turns every link into a pointer.
// When the list would pass the in-memory limit (max_run_size) it is
// sorted and appended to the run file as one run.
//
// Run file layout (temporary, written here only; varints of the file
// format):
//
//   run      varint L, then L bytes of records
//   record   varint size, then size bytes (a record of record.h)
//
// Runs follow one another from offset 0.  The output region of an
// incremental merger holds records in the same form without L; its data
// ends at the region's end offset.
//
// Merging.  Up to 16 runs are merged by one RunMerger (a tournament
// tree: one comparison per level for each record).  With more runs the
// runs are grouped 16 at a time into leaf mergers, each wrapped in an
// IncrementalMerger that writes its output region by region into the
// merge file; the root (and, past 256 runs, intermediate 16-input
// mergers) reads those regions back.  Memory stays bounded by one
// page-size buffer per reader whatever the number of runs.
//
// Stability.  A merge of two lists takes the earlier-inserted record on
// equal keys, and the tournament takes the lower (older) input on ties,
// so equal keys keep their insertion order in memory and across runs.
//
// Threads.  Everything runs in the statement's thread with a single task
// (what the default worker-thread limit of 0 asks for); background run
// writing and merging on worker threads are not built.
#include "vm/sorter.h"

#include <algorithm>
#include <cstring>

#include "btree/tree_handle.h"
#include "btree/varint.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/global_config.h"
#include "core/mem.h"
#include "os/vfs.h"
#include "vm/key_desc.h"
#include "vm/record.h"
#include "vm/value.h"
#include "vm/vm_cursor.h"

namespace {

constexpr int kMergeWays = 16;
constexpr int kTempFileFlags = OPEN_READWRITE | OPEN_CREATE | OPEN_DELETE_ON_CLOSE |
                               OPEN_EXCLUSIVE | OPEN_TEMP_JOURNAL;  // 0x101E
constexpr int64_t kTempMmapSize = 0x7fff0000;
constexpr int64_t kMaxRunSizeCap = 536870912;
constexpr int kDefaultPageSize = 4096;
constexpr int kDefaultCacheSize = 2000;
constexpr int kRecordHeader = 16;  // counted for every record against the limits

struct SortRecord {
  int32_t size;
  union {
    SortRecord* next;  // individually allocated, or after sorting
    uint32_t offset;   // in the single buffer, before sorting
  } link;
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this + 1); }
};
static_assert(sizeof(SortRecord) == kRecordHeader, "record header counted as 16 bytes");

struct SortList {
  SortRecord* head;  // newest first until sorted
  uint8_t* buffer;   // the single buffer, or null
  int32_t run_size;  // bytes the records will take in a run
  bool sorted;       // links are pointers
};

struct SortFile {
  OsFile* file;  // null: not open
  int64_t end_offset;
};

struct IncrementalMerger;

struct RunReader {
  int64_t read_offset;
  int64_t end_offset;
  int copy_size;
  int key_size;
  OsFile* file;  // null: exhausted
  uint8_t* copy;
  uint8_t* key;
  uint8_t* buffer;
  int buffer_size;
  uint8_t* map;
  IncrementalMerger* merger;
};

struct SortTask;

// One allocation: the header, then `size` readers, then `size` entries.
struct RunMerger {
  int size;  // power of two >= 2
  SortTask* task;
  int32_t* tree;  // tree[1] is the reader with the smallest key
  RunReader* readers;
};

struct IncrementalMerger {
  SortTask* task;
  RunMerger* source;
  int64_t start_offset;
  int region_size;
  int end_flag;
  SortFile files[2];  // [0] is read, [1] is written
};

struct SortTask {
  VmSorter* sorter;
  UnpackedKey* key;  // decoding space, allocated on first need
  int32_t run_count;
  SortFile run_file;
  // Regions of the incremental mergers.  While the file is not open its
  // end offset accumulates the bytes the mergers reserve.
  SortFile merge_file;
};

struct RunWriter {
  ResultCode error;
  uint8_t* buffer;
  int buffer_size;
  int buffer_start;
  int buffer_end;
  int64_t write_offset;
  OsFile* file;
};

}  // namespace

struct VmSorter {
  int32_t min_run_size;  // 0: temporary storage in memory
  int32_t max_run_size;  // 0: never spill
  int32_t largest_record;
  int32_t page_size;
  RunMerger* root;
  Connection* conn;
  KeyDesc* key_desc;       // the private copy below
  UnpackedKey* compare_key;
  int32_t compare_fields;  // capacity of compare_key
  SortList list;
  int32_t buffer_used;
  int32_t buffer_size;
  uint8_t runs_written;
  bool binary_first;      // the first key field compares with the binary collation
  bool descending_first;  // ... and sorts descending
  SortTask task;
  KeyDesc key_copy;
};

namespace {

int round8(int64_t n) { return static_cast<int>((n + 7) & ~int64_t(7)); }

// ---- Unpacked keys ----

// A key with room for `fields` values; owned by the caller (free_key).
UnpackedKey* new_key(KeyDesc* kd, int fields) {
  if (fields < 1) fields = 1;
  auto* k = static_cast<UnpackedKey*>(
      mem_alloc_zero(static_cast<int64_t>(sizeof(UnpackedKey)) + fields * int64_t(sizeof(VmValue))));
  if (k == nullptr) return nullptr;
  k->key_desc = kd;
  k->values = reinterpret_cast<VmValue*>(k + 1);
  for (int i = 0; i < fields; ++i) value_init(&k->values[i], nullptr);
  return k;
}

void free_key(UnpackedKey* k, int fields) {
  if (k == nullptr) return;
  for (int i = 0; i < fields; ++i) value_clear(&k->values[i]);
  mem_free(k);
}

int key_capacity(const VmSorter* s) { return s->key_desc->key_fields > 0 ? s->key_desc->key_fields : 1; }

ResultCode task_key(SortTask* t) {
  if (t->key != nullptr) return VEXLOR_OK;
  VmSorter* s = t->sorter;
  t->key = new_key(s->key_desc, key_capacity(s));
  return t->key != nullptr ? VEXLOR_OK : VEXLOR_NO_MEMORY;
}

// The first field of a record when the header size and the field's
// serial type are one-byte varints and the content lies in the record:
// its serial type and content.  False otherwise (the caller then takes
// the general path, which also reports malformed records).
inline bool first_field(const uint8_t* p, int n, uint32_t* type, const uint8_t** body) {
  if (n < 2 || p[0] > 0x7f || p[0] < 2 || p[1] > 0x7f) return false;
  static constexpr uint8_t kFixed[12] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0, 0, 0};
  const uint32_t t = p[1];
  const uint32_t len = t < 12 ? kFixed[t] : (t - 12) / 2;
  *type = t;
  *body = p + p[0];
  return p[0] + len <= uint32_t(n);
}

inline int64_t decode_int(const uint8_t* p, uint32_t t) {
  switch (t) {
    case 8: return 0;
    case 9: return 1;
    case 1: return int8_t(p[0]);
    case 2: return int16_t((p[0] << 8) | p[1]);
    case 3: return (int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8))) >> 8;
    case 4: return int32_t((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    default: {
      const int len = t == 5 ? 6 : 8;
      uint64_t v = (p[0] & 0x80) ? ~uint64_t(0) : 0;
      for (int i = 0; i < len; ++i) v = (v << 8) | p[i];
      return int64_t(v);
    }
  }
}

inline bool is_int_type(uint32_t t) { return (t >= 1 && t <= 6) || t == 8 || t == 9; }

// Compares the first fields of a and b without decoding them, for the
// common cases: two integers, or two texts under the binary collation.
// False when the fields are of another kind (the caller decodes).
bool compare_first_fields(const VmSorter* s, const uint8_t* a, int na, const uint8_t* b, int nb,
                          int* result) {
  uint32_t ta, tb;
  const uint8_t *pa, *pb;
  if (!first_field(a, na, &ta, &pa) || !first_field(b, nb, &tb, &pb)) return false;
  int res;
  if (is_int_type(ta) && is_int_type(tb)) {
    const int64_t x = decode_int(pa, ta);
    const int64_t y = decode_int(pb, tb);
    res = x < y ? -1 : (x > y ? 1 : 0);
  } else if (s->binary_first && ta >= 13 && (ta & 1) && tb >= 13 && (tb & 1)) {
    const int la = int((ta - 13) / 2);
    const int lb = int((tb - 13) / 2);
    const int c = std::memcmp(pa, pb, static_cast<size_t>(std::min(la, lb)));
    res = c != 0 ? c : la - lb;
  } else {
    return false;
  }
  if (res == 0 && s->key_desc->key_fields > 1) return false;
  *result = s->descending_first ? -res : res;
  return true;
}

// record a against record b; b is decoded into the task's key unless
// *b_decoded says it already is.
int compare_records(SortTask* t, bool* b_decoded, const void* a, int na, const void* b, int nb) {
  int res = 0;
  if (compare_first_fields(t->sorter, static_cast<const uint8_t*>(a), na,
                           static_cast<const uint8_t*>(b), nb, &res)) {
    return res;
  }
  UnpackedKey* k = t->key;
  if (!*b_decoded) {
    record_unpack(t->sorter->key_desc, nb, b, k, key_capacity(t->sorter));
    *b_decoded = true;
  }
  return record_compare(na, a, k, false);
}

ResultCode key_error(const SortTask* t) {
  return t->key != nullptr && t->key->error_code != 0 ? static_cast<ResultCode>(t->key->error_code)
                                                      : VEXLOR_OK;
}

// ---- Temporary files ----

void close_file(SortFile* f) {
  if (f->file != nullptr) {
    (void)close_os_file(f->file);
    mem_free(f->file);
  }
  f->file = nullptr;
  f->end_offset = 0;
}

ResultCode open_temp(VmSorter* s, OsFile** out) {
  *out = nullptr;
  Vfs* vfs = s->conn->vfs;
  if (vfs == nullptr) vfs = vfs_find(nullptr);
  if (vfs == nullptr) return VEXLOR_ERROR;
  auto* f = static_cast<OsFile*>(mem_alloc_zero(vfs->file_record_size));
  if (f == nullptr) return VEXLOR_NO_MEMORY;
  ResultCode rc = vfs->xOpenFile(vfs, nullptr, f, kTempFileFlags, nullptr);
  if (rc != VEXLOR_OK) {
    (void)close_os_file(f);
    mem_free(f);
    return rc;
  }
  int64_t mmap_size = kTempMmapSize;
  (void)f->methods->xControl(f, CtlMmapSize, &mmap_size);
  *out = f;
  return VEXLOR_OK;
}

bool may_map(const VmSorter* s, const OsFile* f, int64_t size) {
  return size <= s->conn->max_sorter_mmap && f->methods->version >= 3;
}

// Grows the file to `size` ahead of writing, and maps it once so that
// readers can map it later.  Failures are harmless and ignored.
void pre_extend(VmSorter* s, OsFile* f, int64_t size) {
  if (!may_map(s, f, size)) return;
  int chunk = 4096;
  (void)f->methods->xControl(f, CtlChunkSize, &chunk);
  (void)f->methods->xControl(f, CtlSizeHint, &size);
  void* p = nullptr;
  if (f->methods->xMapFetch(f, 0, static_cast<int>(size), &p) == VEXLOR_OK && p != nullptr) {
    (void)f->methods->xMapRelease(f, 0, p);
  }
}

// ---- Run writer ----

void writer_start(RunWriter* w, VmSorter* s, OsFile* file, int64_t offset) {
  std::memset(w, 0, sizeof(*w));
  w->buffer = static_cast<uint8_t*>(mem_alloc(s->page_size));
  if (w->buffer == nullptr) w->error = VEXLOR_NO_MEMORY;
  w->buffer_size = s->page_size;
  w->buffer_start = w->buffer_end = static_cast<int>(offset % s->page_size);
  w->write_offset = offset - w->buffer_start;
  w->file = file;
}

void writer_flush_buffer(RunWriter* w) {
  if (w->error == VEXLOR_OK && w->buffer_end > w->buffer_start) {
    w->error = w->file->methods->xWriteAt(w->file, w->buffer + w->buffer_start,
                                          w->buffer_end - w->buffer_start,
                                          w->write_offset + w->buffer_start);
  }
}

void writer_write(RunWriter* w, const uint8_t* p, int n) {
  while (n > 0 && w->error == VEXLOR_OK) {
    int take = std::min(n, w->buffer_size - w->buffer_end);
    std::memcpy(w->buffer + w->buffer_end, p, static_cast<size_t>(take));
    w->buffer_end += take;
    p += take;
    n -= take;
    if (w->buffer_end == w->buffer_size) {
      writer_flush_buffer(w);
      w->buffer_start = w->buffer_end = 0;
      w->write_offset += w->buffer_size;
    }
  }
}

void writer_varint(RunWriter* w, uint64_t v) {
  uint8_t tmp[VARINT_MAX];
  writer_write(w, tmp, varint_put(tmp, v));
}

int64_t writer_position(const RunWriter* w) { return w->write_offset + w->buffer_end; }

// Writes what is left; *end gets the new end of the data even after an
// error (which is returned).
ResultCode writer_finish(RunWriter* w, int64_t* end) {
  writer_flush_buffer(w);
  *end = writer_position(w);
  mem_free(w->buffer);
  w->buffer = nullptr;
  return w->error;
}

// ---- In-memory sort ----

// Merges sorted lists a (the earlier-inserted records) and b.
SortRecord* merge_lists(SortTask* t, SortRecord* a, SortRecord* b) {
  SortRecord* result = nullptr;
  SortRecord** tail = &result;
  bool b_decoded = false;
  while (a != nullptr && b != nullptr) {
    int cmp = compare_records(t, &b_decoded, a->bytes(), a->size, b->bytes(), b->size);
    if (cmp <= 0) {
      *tail = a;
      tail = &a->link.next;
      a = a->link.next;
    } else {
      *tail = b;
      tail = &b->link.next;
      b = b->link.next;
      b_decoded = false;
    }
  }
  *tail = a != nullptr ? a : b;
  return result;
}

// Bottom-up merge sort with 64 slots (slot i: a sorted list of 2^i
// records, or nothing).  Records are taken newest first, so a record is
// always older than the slots it is merged with.
ResultCode sort_list(SortTask* t, SortList* list) {
  if (list->sorted) return VEXLOR_OK;
  ResultCode rc = task_key(t);
  if (rc != VEXLOR_OK) return rc;
  auto** slots = static_cast<SortRecord**>(mem_alloc_zero(64 * int64_t(sizeof(SortRecord*))));
  if (slots == nullptr) return VEXLOR_NO_MEMORY;
  SortRecord* p = list->head;
  while (p != nullptr) {
    SortRecord* next;
    if (list->buffer != nullptr) {
      next = reinterpret_cast<uint8_t*>(p) == list->buffer
                 ? nullptr
                 : reinterpret_cast<SortRecord*>(list->buffer + p->link.offset);
    } else {
      next = p->link.next;
    }
    p->link.next = nullptr;
    int i = 0;
    for (; slots[i] != nullptr; ++i) {
      p = merge_lists(t, p, slots[i]);
      slots[i] = nullptr;
    }
    slots[i] = p;
    p = next;
  }
  p = nullptr;
  for (int i = 0; i < 64; ++i) p = merge_lists(t, p, slots[i]);
  list->head = p;
  list->sorted = true;
  mem_free(slots);
  return key_error(t);
}

// Drops every record of the list (individually allocated ones are freed).
void free_list(SortList* list) {
  if (list->buffer == nullptr) {
    SortRecord* p = list->head;
    while (p != nullptr) {
      SortRecord* next = p->link.next;
      mem_free(p);
      p = next;
    }
  }
  list->head = nullptr;
  list->run_size = 0;
  list->sorted = false;
}

// Sorts the list and appends it to the task's run file as one run.  The
// list is empty afterwards, whatever the outcome.
ResultCode list_to_run(SortTask* t, SortList* list) {
  VmSorter* s = t->sorter;
  ResultCode rc = VEXLOR_OK;
  if (t->run_file.file == nullptr) {
    rc = open_temp(s, &t->run_file.file);
    t->run_file.end_offset = 0;
  }
  if (rc == VEXLOR_OK) {
    pre_extend(s, t->run_file.file, t->run_file.end_offset + list->run_size + 9);
    rc = sort_list(t, list);
  }
  if (rc != VEXLOR_OK) {
    free_list(list);
    return rc;
  }
  RunWriter w;
  writer_start(&w, s, t->run_file.file, t->run_file.end_offset);
  ++t->run_count;
  writer_varint(&w, static_cast<uint64_t>(list->run_size));
  SortRecord* p = list->head;
  while (p != nullptr) {
    SortRecord* next = p->link.next;
    writer_varint(&w, static_cast<uint64_t>(p->size));
    writer_write(&w, p->bytes(), p->size);
    if (list->buffer == nullptr) mem_free(p);
    p = next;
  }
  list->head = nullptr;
  list->run_size = 0;
  list->sorted = false;
  return writer_finish(&w, &t->run_file.end_offset);
}

// The current list becomes a run (single task: written now).
ResultCode flush(VmSorter* s) {
  s->runs_written = 1;
  return list_to_run(&s->task, &s->list);
}

// ---- Run readers ----

void free_merger(IncrementalMerger* m);
void free_engine(RunMerger* e);

void reader_unmap(RunReader* r) {
  if (r->map != nullptr) (void)r->file->methods->xMapRelease(r->file, 0, r->map);
  r->map = nullptr;
}

// Releases everything the reader holds; it is exhausted afterwards.
void reader_clear(RunReader* r) {
  reader_unmap(r);
  mem_free(r->buffer);
  mem_free(r->copy);
  free_merger(r->merger);
  std::memset(r, 0, sizeof(*r));
}

ResultCode read_block(RunReader* r, int page) {
  const int64_t amount = std::min<int64_t>(page, r->end_offset - r->read_offset);
  if (amount <= 0) return VEXLOR_CORRUPT;
  return r->file->methods->xReadAt(r->file, r->buffer, static_cast<int>(amount), r->read_offset);
}

ResultCode reader_seek(VmSorter* s, RunReader* r, SortFile* file, int64_t offset) {
  reader_unmap(r);
  r->file = file->file;
  r->read_offset = offset;
  r->end_offset = file->end_offset;
  if (r->end_offset > 0 && may_map(s, r->file, r->end_offset)) {
    void* p = nullptr;
    if (r->file->methods->xMapFetch(r->file, 0, static_cast<int>(r->end_offset), &p) == VEXLOR_OK) {
      r->map = static_cast<uint8_t*>(p);
    }
  }
  if (r->map != nullptr) return VEXLOR_OK;
  const int page = s->page_size;
  if (r->buffer == nullptr) {
    r->buffer = static_cast<uint8_t*>(mem_alloc(page));
    if (r->buffer == nullptr) return VEXLOR_NO_MEMORY;
    r->buffer_size = page;
  }
  const int in_block = static_cast<int>(offset % page);
  if (in_block != 0) {
    const int64_t amount = std::min<int64_t>(page - in_block, r->end_offset - offset);
    if (amount > 0) {
      return r->file->methods->xReadAt(r->file, r->buffer + in_block, static_cast<int>(amount), offset);
    }
  }
  return VEXLOR_OK;
}

// The next n bytes: *out points into the mapping, the buffer or the copy
// space, valid until the next read.
ResultCode reader_read(VmSorter* s, RunReader* r, int n, uint8_t** out) {
  if (n < 0 || r->read_offset + n > r->end_offset) return VEXLOR_CORRUPT;
  if (n == 0) {
    static uint8_t nothing = 0;
    *out = &nothing;
    return VEXLOR_OK;
  }
  if (r->map != nullptr) {
    *out = r->map + r->read_offset;
    r->read_offset += n;
    return VEXLOR_OK;
  }
  const int page = s->page_size;
  int in_block = static_cast<int>(r->read_offset % page);
  if (in_block == 0) {
    ResultCode rc = read_block(r, page);
    if (rc != VEXLOR_OK) return rc;
  }
  const int avail = page - in_block;
  if (n <= avail) {
    *out = r->buffer + in_block;
    r->read_offset += n;
    return VEXLOR_OK;
  }
  if (r->copy_size < n) {
    int64_t size = std::max(128, 2 * r->copy_size);
    while (size < n) size *= 2;
    auto* copy = static_cast<uint8_t*>(mem_realloc(r->copy, size));
    if (copy == nullptr) return VEXLOR_NO_MEMORY;
    r->copy = copy;
    r->copy_size = static_cast<int>(size);
  }
  std::memcpy(r->copy, r->buffer + in_block, static_cast<size_t>(avail));
  r->read_offset += avail;
  int got = avail;
  while (got < n) {
    ResultCode rc = read_block(r, page);
    if (rc != VEXLOR_OK) return rc;
    const int take = std::min(n - got, page);
    std::memcpy(r->copy + got, r->buffer, static_cast<size_t>(take));
    r->read_offset += take;
    got += take;
  }
  *out = r->copy;
  return VEXLOR_OK;
}

ResultCode reader_varint(VmSorter* s, RunReader* r, uint64_t* v) {
  if (r->map != nullptr) {
    int k = varint_get_bounded(r->map + r->read_offset, r->map + r->end_offset, v);
    if (k == 0) return VEXLOR_CORRUPT;
    r->read_offset += k;
    return VEXLOR_OK;
  }
  const int page = s->page_size;
  const int in_block = static_cast<int>(r->read_offset % page);
  if (in_block != 0 && page - in_block >= VARINT_MAX) {
    r->read_offset += varint_get(r->buffer + in_block, v);
    return VEXLOR_OK;
  }
  uint8_t tmp[16];
  int n = 0;
  do {
    uint8_t* p = nullptr;
    ResultCode rc = reader_read(s, r, 1, &p);
    if (rc != VEXLOR_OK) return rc;
    tmp[n++] = *p;
  } while ((tmp[n - 1] & 0x80) != 0 && n < VARINT_MAX);
  (void)varint_get(tmp, v);
  return VEXLOR_OK;
}

ResultCode merger_more(IncrementalMerger* m);

// Reads the next record; at the end of its data a reader fed by an
// incremental merger asks it for more, any other is cleared (exhausted).
ResultCode reader_advance(VmSorter* s, RunReader* r) {
  if (r->read_offset >= r->end_offset) {
    ResultCode rc = VEXLOR_OK;
    IncrementalMerger* m = r->merger;
    if (m != nullptr) {
      rc = merger_more(m);
      if (rc == VEXLOR_OK && !m->end_flag) {
        rc = reader_seek(s, r, &m->files[0], m->start_offset);
        if (rc != VEXLOR_OK) return rc;
        goto read_record;
      }
    }
    reader_clear(r);
    return rc;
  }
read_record:
  uint64_t size = 0;
  ResultCode rc = reader_varint(s, r, &size);
  if (rc != VEXLOR_OK) return rc;
  if (size > 0x7fffffff) return VEXLOR_CORRUPT;
  rc = reader_read(s, r, static_cast<int>(size), &r->key);
  if (rc != VEXLOR_OK) return rc;
  r->key_size = static_cast<int>(size);
  return VEXLOR_OK;
}

// Opens r on the run starting at *offset of `file`; *offset becomes the
// start of the following run.
ResultCode reader_open_run(VmSorter* s, RunReader* r, SortFile* file, int64_t* offset) {
  ResultCode rc = reader_seek(s, r, file, *offset);
  uint64_t length = 0;
  if (rc == VEXLOR_OK) rc = reader_varint(s, r, &length);
  if (rc != VEXLOR_OK) return rc;
  if (static_cast<int64_t>(length) > file->end_offset - r->read_offset) return VEXLOR_CORRUPT;
  r->end_offset = r->read_offset + static_cast<int64_t>(length);
  *offset = r->end_offset;
  return reader_advance(s, r);
}

// ---- Merge engines ----

RunMerger* new_engine(int inputs) {
  int n = 2;
  while (n < inputs) n *= 2;
  const int64_t bytes = static_cast<int64_t>(sizeof(RunMerger)) + n * int64_t(sizeof(RunReader)) +
                        n * int64_t(sizeof(int32_t));
  auto* e = static_cast<RunMerger*>(mem_alloc_zero(bytes));
  if (e == nullptr) return nullptr;
  e->size = n;
  e->readers = reinterpret_cast<RunReader*>(e + 1);
  e->tree = reinterpret_cast<int32_t*>(e->readers + n);
  return e;
}

void free_engine(RunMerger* e) {
  if (e == nullptr) return;
  for (int i = 0; i < e->size; ++i) reader_clear(&e->readers[i]);
  mem_free(e);
}

void free_merger(IncrementalMerger* m) {
  if (m == nullptr) return;
  free_engine(m->source);
  mem_free(m);
}

// Reader a against reader b of engine e (b decoded unless *cached == b).
int compare_readers(RunMerger* e, int a, int b, int* cached) {
  bool decoded = *cached == b;
  RunReader* ra = &e->readers[a];
  RunReader* rb = &e->readers[b];
  int res = compare_records(e->task, &decoded, ra->key, ra->key_size, rb->key, rb->key_size);
  // The fast comparison decodes nothing: the key still holds *cached.
  if (decoded) *cached = b;
  return res;
}

// Recomputes tree entry i: an exhausted input loses; on equal keys the
// lower (older) input wins.
void compute_entry(RunMerger* e, int i, int* cached) {
  int a, b;
  if (i >= e->size / 2) {
    a = 2 * (i - e->size / 2);
    b = a + 1;
  } else {
    a = e->tree[2 * i];
    b = e->tree[2 * i + 1];
  }
  int res;
  if (e->readers[a].file == nullptr) {
    res = 1;
  } else if (e->readers[b].file == nullptr) {
    res = -1;
  } else {
    res = compare_readers(e, a, b, cached);
  }
  e->tree[i] = (res < 0 || (res == 0 && a < b)) ? a : b;
}

ResultCode merger_reader_init(IncrementalMerger* m, RunReader* r);

ResultCode engine_init(SortTask* t, RunMerger* e) {
  e->task = t;
  ResultCode rc = task_key(t);
  for (int i = 0; rc == VEXLOR_OK && i < e->size; ++i) {
    if (e->readers[i].merger != nullptr) rc = merger_reader_init(e->readers[i].merger, &e->readers[i]);
  }
  if (rc != VEXLOR_OK) return rc;
  int cached = -1;
  for (int i = e->size - 1; i > 0; --i) compute_entry(e, i, &cached);
  return key_error(t);
}

bool engine_eof(const RunMerger* e) { return e->readers[e->tree[1]].file == nullptr; }

// Advances the winner and replays its path to the root.
ResultCode engine_step(RunMerger* e, bool* eof) {
  const int winner = e->tree[1];
  ResultCode rc = reader_advance(e->task->sorter, &e->readers[winner]);
  if (rc != VEXLOR_OK) return rc;
  int cached = -1;
  for (int i = (e->size + winner) / 2; i > 0; i /= 2) compute_entry(e, i, &cached);
  *eof = engine_eof(e);
  return key_error(e->task);
}

// ---- Incremental mergers ----

IncrementalMerger* new_merger(SortTask* t, RunMerger* source) {
  auto* m = static_cast<IncrementalMerger*>(mem_alloc_zero(sizeof(IncrementalMerger)));
  if (m == nullptr) return nullptr;
  VmSorter* s = t->sorter;
  m->task = t;
  m->source = source;
  m->region_size = std::max(s->largest_record + 9, s->max_run_size / 2);
  t->merge_file.end_offset += m->region_size;  // reserved until the file opens
  return m;
}

// Writes the source's records into the region of files[1] until the
// source is exhausted or the next record would not fit.
ResultCode merger_fill(IncrementalMerger* m) {
  VmSorter* s = m->task->sorter;
  RunMerger* e = m->source;
  RunWriter w;
  writer_start(&w, s, m->files[1].file, m->start_offset);
  const int64_t limit = m->start_offset + m->region_size;
  ResultCode rc = VEXLOR_OK;
  bool eof = engine_eof(e);
  while (!eof && w.error == VEXLOR_OK) {
    RunReader* r = &e->readers[e->tree[1]];
    const int need = varint_length(static_cast<uint64_t>(r->key_size)) + r->key_size;
    if (writer_position(&w) + need > limit) break;
    writer_varint(&w, static_cast<uint64_t>(r->key_size));
    writer_write(&w, r->key, r->key_size);
    rc = engine_step(e, &eof);
    if (rc != VEXLOR_OK) break;
  }
  ResultCode rc2 = writer_finish(&w, &m->files[1].end_offset);
  return rc != VEXLOR_OK ? rc : rc2;
}

ResultCode merger_more(IncrementalMerger* m) {
  ResultCode rc = merger_fill(m);
  m->files[0] = m->files[1];
  m->end_flag = m->files[0].end_offset == m->start_offset;
  return rc;
}

// Initialises the source of the merger that feeds r, takes its region in
// the merge file and reads the first record.
ResultCode merger_reader_init(IncrementalMerger* m, RunReader* r) {
  SortTask* t = m->task;
  VmSorter* s = t->sorter;
  ResultCode rc = engine_init(t, m->source);
  if (rc != VEXLOR_OK) return rc;
  if (t->merge_file.file == nullptr) {
    rc = open_temp(s, &t->merge_file.file);
    if (rc != VEXLOR_OK) return rc;
    pre_extend(s, t->merge_file.file, t->merge_file.end_offset);
    t->merge_file.end_offset = 0;
  }
  m->start_offset = t->merge_file.end_offset;
  t->merge_file.end_offset += m->region_size;
  m->files[0].file = m->files[1].file = t->merge_file.file;
  m->files[0].end_offset = m->files[1].end_offset = m->start_offset;
  r->read_offset = r->end_offset = 0;
  return reader_advance(s, r);
}

// The merge tree over the task's runs into *out (owned by the caller,
// free_engine).
ResultCode build_tree(SortTask* t, RunMerger** out) {
  *out = nullptr;
  VmSorter* s = t->sorter;
  const int runs = t->run_count;
  int64_t offset = 0;
  if (runs <= kMergeWays) {
    RunMerger* e = new_engine(runs);
    if (e == nullptr) return VEXLOR_NO_MEMORY;
    *out = e;
    for (int i = 0; i < runs; ++i) {
      ResultCode rc = reader_open_run(s, &e->readers[i], &t->run_file, &offset);
      if (rc != VEXLOR_OK) return rc;
    }
    return VEXLOR_OK;
  }
  int depth = 0;
  for (int64_t span = kMergeWays; span < runs; span *= kMergeWays) ++depth;
  RunMerger* root = new_engine(kMergeWays);
  if (root == nullptr) return VEXLOR_NO_MEMORY;
  *out = root;
  for (int first = 0, seq = 0; first < runs; first += kMergeWays, ++seq) {
    const int count = std::min(kMergeWays, runs - first);
    // Place the leaf's merger first, so that whatever fails below is
    // freed with the tree.
    RunMerger* p = root;
    for (int level = 1; level < depth; ++level) {
      int64_t div = 1;
      for (int k = 0; k < depth - level; ++k) div *= kMergeWays;
      RunReader* slot = &p->readers[(seq / div) % kMergeWays];
      if (slot->merger == nullptr) {
        RunMerger* inner = new_engine(kMergeWays);
        if (inner == nullptr) return VEXLOR_NO_MEMORY;
        slot->merger = new_merger(t, inner);
        if (slot->merger == nullptr) {
          free_engine(inner);
          return VEXLOR_NO_MEMORY;
        }
      }
      p = slot->merger->source;
    }
    RunMerger* leaf = new_engine(count);
    if (leaf == nullptr) return VEXLOR_NO_MEMORY;
    RunReader* slot = &p->readers[seq % kMergeWays];
    slot->merger = new_merger(t, leaf);
    if (slot->merger == nullptr) {
      free_engine(leaf);
      return VEXLOR_NO_MEMORY;
    }
    for (int i = 0; i < count; ++i) {
      ResultCode rc = reader_open_run(s, &leaf->readers[i], &t->run_file, &offset);
      if (rc != VEXLOR_OK) return rc;
    }
  }
  return VEXLOR_OK;
}

}  // namespace

ResultCode sorter_init(Connection* conn, int field_count, VmCursor* cursor) {
  cursor->sorter = nullptr;
  KeyDesc* kd = cursor->key_desc;
  if (kd == nullptr) return VEXLOR_INTERNAL;
  auto* s = static_cast<VmSorter*>(conn_alloc_zero(conn, sizeof(VmSorter)));
  if (s == nullptr) return VEXLOR_NO_MEMORY;
  s->conn = conn;
  // A private copy: decoding never reaches the connection.  The
  // collation and sort-order arrays stay borrowed from the cursor's
  // description, which the cursor keeps referenced.
  s->key_copy = *kd;
  s->key_copy.conn = nullptr;
  s->key_copy.references = 1;
  if (field_count > 0 && field_count < kd->key_fields + kd->extra_fields) {
    s->key_copy.extra_fields = static_cast<uint16_t>(kd->key_fields + kd->extra_fields - field_count);
    s->key_copy.key_fields = static_cast<uint16_t>(field_count);
  } else if (field_count > 0) {
    s->key_copy.key_fields = static_cast<uint16_t>(kd->key_fields + kd->extra_fields);
    s->key_copy.extra_fields = 0;
  }
  s->key_desc = &s->key_copy;
  const int fields = s->key_copy.key_fields + s->key_copy.extra_fields;
  s->binary_first = fields > 0 && (s->key_copy.collations == nullptr || s->key_copy.collations[0] == nullptr);
  s->descending_first = fields > 0 && s->key_copy.sort_orders != nullptr && s->key_copy.sort_orders[0] != 0;
  s->task.sorter = s;
  int page = kDefaultPageSize;
  int cache = kDefaultCacheSize;
  if (conn->databases != nullptr && conn->database_count > 0) {
    if (conn->databases[0].tree != nullptr) page = static_cast<int>(tree_page_size(conn->databases[0].tree));
    if (conn->databases[0].schema != nullptr && conn->databases[0].schema->cache_size != 0) {
      cache = conn->databases[0].schema->cache_size;
    }
  }
  if (page < 512) page = kDefaultPageSize;
  s->page_size = page;
  if (conn->temp_store != 2) {
    const int64_t merge = global_config.sorter_merge_size > 0 ? global_config.sorter_merge_size : 1;
    s->min_run_size = static_cast<int32_t>(std::min<int64_t>(merge * page, kMaxRunSizeCap));
    s->max_run_size = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(cache, merge) * page,
                                                             kMaxRunSizeCap));
    s->list.buffer = static_cast<uint8_t*>(mem_alloc(page));
    if (s->list.buffer == nullptr) {
      conn_free(conn, s);
      return VEXLOR_NO_MEMORY;
    }
    s->buffer_size = page;
  }
  cursor->sorter = s;
  return VEXLOR_OK;
}

ResultCode sorter_write(VmCursor* cursor, const VmValue* value) {
  VmSorter* s = static_cast<VmSorter*>(cursor->sorter);
  const int n = (value->flags & (VF_BLOB | VF_TEXT)) ? value->n : 0;
  const int64_t need = int64_t(n) + kRecordHeader;
  const int run_bytes = n + varint_length(static_cast<uint64_t>(n));
  ResultCode rc = VEXLOR_OK;
  if (s->max_run_size != 0) {
    bool full;
    if (s->list.buffer != nullptr) {
      full = s->buffer_used != 0 && s->buffer_used + need > s->max_run_size;
    } else {
      full = s->list.run_size > s->max_run_size;
    }
    if (full) {
      rc = flush(s);
      s->list.run_size = 0;
      s->buffer_used = 0;
    }
  }
  s->list.run_size += run_bytes;
  s->largest_record = std::max(s->largest_record, run_bytes);
  SortRecord* rec;
  if (s->list.buffer != nullptr) {
    if (s->buffer_used + need > s->buffer_size) {
      int64_t size = s->buffer_size;
      while (size < s->buffer_used + need) size *= 2;
      if (size > s->max_run_size) size = s->max_run_size;
      if (size < s->buffer_used + need) size = s->buffer_used + need;
      auto* grown = static_cast<uint8_t*>(mem_realloc(s->list.buffer, size));
      if (grown == nullptr) return VEXLOR_NO_MEMORY;
      if (s->list.head != nullptr) {
        s->list.head = reinterpret_cast<SortRecord*>(
            grown + (reinterpret_cast<uint8_t*>(s->list.head) - s->list.buffer));
      }
      s->list.buffer = grown;
      s->buffer_size = static_cast<int32_t>(size);
    }
    rec = reinterpret_cast<SortRecord*>(s->list.buffer + s->buffer_used);
    rec->link.offset = s->list.head != nullptr
                           ? static_cast<uint32_t>(reinterpret_cast<uint8_t*>(s->list.head) - s->list.buffer)
                           : 0;
    s->buffer_used += round8(need);
  } else {
    rec = static_cast<SortRecord*>(mem_alloc(need));
    if (rec == nullptr) return VEXLOR_NO_MEMORY;
    rec->link.next = s->list.head;
  }
  if (n > 0) std::memcpy(rec->bytes(), value->z, static_cast<size_t>(n));
  rec->size = n;
  s->list.head = rec;
  return rc;
}

ResultCode sorter_rewind(VmCursor* cursor, bool* at_end) {
  VmSorter* s = static_cast<VmSorter*>(cursor->sorter);
  *at_end = true;
  if (!s->runs_written) {
    ResultCode rc = sort_list(&s->task, &s->list);
    *at_end = s->list.head == nullptr;
    return rc;
  }
  if (s->list.head != nullptr) {
    ResultCode rc = flush(s);
    s->buffer_used = 0;
    if (rc != VEXLOR_OK) return rc;
  }
  ResultCode rc = build_tree(&s->task, &s->root);
  if (rc == VEXLOR_OK) rc = engine_init(&s->task, s->root);
  if (rc != VEXLOR_OK) return rc;
  *at_end = engine_eof(s->root);
  return VEXLOR_OK;
}

ResultCode sorter_next(Connection*, VmCursor* cursor, bool* at_end) {
  VmSorter* s = static_cast<VmSorter*>(cursor->sorter);
  *at_end = true;
  if (s->root != nullptr) {
    if (engine_eof(s->root)) return VEXLOR_OK;
    return engine_step(s->root, at_end);
  }
  SortRecord* head = s->list.head;
  if (head == nullptr) return VEXLOR_OK;
  s->list.head = head->link.next;
  if (s->list.buffer == nullptr) mem_free(head);
  *at_end = s->list.head == nullptr;
  return VEXLOR_OK;
}

namespace {

// The current record, or null when there is none.
const uint8_t* current_record(VmSorter* s, int* size) {
  if (s->root != nullptr) {
    RunReader* r = &s->root->readers[s->root->tree[1]];
    if (r->file == nullptr) return nullptr;
    *size = r->key_size;
    return r->key;
  }
  if (s->list.head == nullptr || !s->list.sorted) return nullptr;
  *size = s->list.head->size;
  return s->list.head->bytes();
}

}  // namespace

ResultCode sorter_rowkey(VmCursor* cursor, VmValue* out) {
  VmSorter* s = static_cast<VmSorter*>(cursor->sorter);
  int size = 0;
  const uint8_t* rec = current_record(s, &size);
  if (out->flags & VF_NEEDS_RELEASE) value_release(out);
  if (rec == nullptr) {
    out->flags = VF_NULL;
    return VEXLOR_OK;
  }
  if (value_grow(out, size < 32 ? 32 : size, false) != VEXLOR_OK) {
    out->flags = VF_NULL;
    return VEXLOR_NO_MEMORY;
  }
  if (size > 0) std::memcpy(out->own_buffer, rec, static_cast<size_t>(size));
  out->z = out->own_buffer;
  out->n = size;
  out->enc = ENC_UTF8;
  out->flags = VF_BLOB;
  return VEXLOR_OK;
}

ResultCode sorter_compare(VmCursor* cursor, VmValue* value, int key_fields, int* result) {
  VmSorter* s = static_cast<VmSorter*>(cursor->sorter);
  *result = -1;
  if (key_fields < 1) key_fields = 1;
  if (s->compare_key == nullptr) {
    s->compare_key = new_key(cursor->key_desc, key_fields);
    if (s->compare_key == nullptr) return VEXLOR_NO_MEMORY;
    s->compare_fields = key_fields;
  }
  const int capacity = std::min<int>(key_fields, s->compare_fields);
  int size = 0;
  const uint8_t* rec = current_record(s, &size);
  if (rec == nullptr) return VEXLOR_OK;
  UnpackedKey* k = s->compare_key;
  record_unpack(cursor->key_desc, size, rec, k, capacity);
  for (int i = 0; i < k->field_count; ++i) {
    if (k->values[i].flags & VF_NULL) return VEXLOR_OK;
  }
  k->error_code = 0;
  const int n = (value->flags & (VF_BLOB | VF_TEXT)) ? value->n : 0;
  *result = record_compare(n, value->z, k, false);
  if (k->error_code != 0) return static_cast<ResultCode>(k->error_code);
  return VEXLOR_OK;
}

void sorter_reset(Connection*, VmSorter* s) {
  if (s == nullptr) return;
  free_engine(s->root);
  s->root = nullptr;
  SortTask* t = &s->task;
  free_key(t->key, key_capacity(s));
  t->key = nullptr;
  close_file(&t->run_file);
  close_file(&t->merge_file);
  t->run_count = 0;
  free_list(&s->list);
  s->runs_written = 0;
  s->buffer_used = 0;
  s->largest_record = 0;
  free_key(s->compare_key, s->compare_fields);
  s->compare_key = nullptr;
  s->compare_fields = 0;
}

void sorter_close(Connection* conn, VmCursor* cursor) {
  auto* s = static_cast<VmSorter*>(cursor->sorter);
  if (s == nullptr) return;
  sorter_reset(conn, s);
  mem_free(s->list.buffer);
  conn_free(s->conn, s);
  cursor->sorter = nullptr;
}
