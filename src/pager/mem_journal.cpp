// The in-memory journal: an OsFile whose content is a singly linked list
// of 1024-byte chunks (8-byte next pointer, 1016 data bytes).  Used for
// journal mode memory, in-memory databases and in-memory statement
// journals.  Writes normally append at the end; a write inside the
// existing content overwrites it in place.  Truncation is only to 0.
// Sync does nothing; there are no locks, no shared memory, no mapping.
#include <cstring>

#include "core/mem.h"
#include "pager/pager_internal.h"

namespace {

constexpr int kChunkData = 1016;

struct Chunk {
  Chunk* next;
  uint8_t data[kChunkData];
};
static_assert(sizeof(Chunk) == 1024);

struct MemJournal {
  OsFile base;
  Chunk* first;
  Chunk* last;
  int64_t end;           // bytes of content
  int64_t capacity;      // chunks * 1016
  Chunk* read_chunk;     // where the last read ended, so sequential reads
  int64_t read_offset;   // do not rescan (offset of read_chunk's start)
};

MemJournal* mj(OsFile* f) { return reinterpret_cast<MemJournal*>(f); }

void free_chunks(MemJournal* m) {
  Chunk* c = m->first;
  while (c) {
    Chunk* n = c->next;
    mem_free(c);
    c = n;
  }
  m->first = m->last = nullptr;
  m->end = 0;
  m->capacity = 0;
  m->read_chunk = nullptr;
  m->read_offset = 0;
}

// The chunk holding byte `off` (off < capacity), using the read cursor.
Chunk* seek(MemJournal* m, int64_t off, int64_t* chunk_start) {
  Chunk* c = m->first;
  int64_t start = 0;
  if (m->read_chunk && m->read_offset <= off) {
    c = m->read_chunk;
    start = m->read_offset;
  }
  while (c && off >= start + kChunkData) {
    c = c->next;
    start += kChunkData;
  }
  *chunk_start = start;
  return c;
}

ResultCode mj_close(OsFile* f) {
  free_chunks(mj(f));
  return VEXLOR_OK;
}

ResultCode mj_read(OsFile* f, void* buf, int amount, int64_t offset) {
  MemJournal* m = mj(f);
  auto* out = static_cast<uint8_t*>(buf);
  if (offset + amount > m->end) {
    // Journals are read with their size checked first; a read past the
    // end is a short read with the tail zeroed, as with a real file.
    int have = offset >= m->end ? 0 : int(m->end - offset);
    memset(out + have, 0, size_t(amount - have));
    if (have > 0) {
      ResultCode rc = mj_read(f, out, have, offset);
      (void)rc;
    }
    return VEXLOR_IO_ERROR_PARTIAL_READ;
  }
  int64_t start;
  Chunk* c = seek(m, offset, &start);
  while (amount > 0 && c) {
    int in = int(offset - start);
    int n = kChunkData - in < amount ? kChunkData - in : amount;
    memcpy(out, c->data + in, size_t(n));
    out += n;
    amount -= n;
    offset += n;
    m->read_chunk = c;
    m->read_offset = start;
    if (amount > 0) {
      c = c->next;
      start += kChunkData;
    }
  }
  return VEXLOR_OK;
}

ResultCode mj_write(OsFile* f, const void* buf, int amount, int64_t offset) {
  MemJournal* m = mj(f);
  auto* in = static_cast<const uint8_t*>(buf);
  if (offset > m->end) {
    // Keep the content contiguous: fill the gap with zeros first.
    static const uint8_t zeros[256] = {};
    while (m->end < offset) {
      int64_t gap = offset - m->end;
      int n = gap < int64_t(sizeof(zeros)) ? int(gap) : int(sizeof(zeros));
      ResultCode rc = mj_write(f, zeros, n, m->end);
      if (rc != VEXLOR_OK) return rc;
    }
  }
  while (amount > 0) {
    int64_t start;
    Chunk* c;
    if (offset >= m->capacity) {
      c = static_cast<Chunk*>(mem_alloc(sizeof(Chunk)));
      if (c == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
      c->next = nullptr;
      if (m->last) m->last->next = c; else m->first = c;
      m->last = c;
      start = m->capacity;
      m->capacity += kChunkData;
    } else {
      c = seek(m, offset, &start);
    }
    int pos = int(offset - start);
    int n = kChunkData - pos < amount ? kChunkData - pos : amount;
    memcpy(c->data + pos, in, size_t(n));
    in += n;
    amount -= n;
    offset += n;
    if (offset > m->end) m->end = offset;
  }
  return VEXLOR_OK;
}

ResultCode mj_set_size(OsFile* f, int64_t size) {
  MemJournal* m = mj(f);
  if (size == 0) {
    free_chunks(m);
    return VEXLOR_OK;
  }
  // Only used to cut a journal at its end; anything else is a no-op
  // beyond moving the end back.
  if (size < m->end) m->end = size;
  m->read_chunk = nullptr;
  m->read_offset = 0;
  return VEXLOR_OK;
}

ResultCode mj_flush(OsFile*, int) { return VEXLOR_OK; }

ResultCode mj_get_size(OsFile* f, int64_t* size) {
  *size = mj(f)->end;
  return VEXLOR_OK;
}

ResultCode mj_lock(OsFile*, int) { return VEXLOR_OK; }
ResultCode mj_test_reserved(OsFile*, int* out) {
  *out = 0;
  return VEXLOR_OK;
}
ResultCode mj_control(OsFile*, int, void*) { return VEXLOR_UNKNOWN_OP; }
int mj_sector(OsFile*) { return 0; }
int mj_device(OsFile*) { return 0; }
ResultCode mj_shm_region(OsFile*, int, int, int, void volatile** out) {
  *out = nullptr;
  return VEXLOR_IO_ERROR;
}
ResultCode mj_shm_lock(OsFile*, int, int, int) { return VEXLOR_IO_ERROR; }
void mj_shm_fence(OsFile*) {}
ResultCode mj_shm_detach(OsFile*, int) { return VEXLOR_OK; }
ResultCode mj_map_fetch(OsFile*, int64_t, int, void** out) {
  *out = nullptr;
  return VEXLOR_OK;
}
ResultCode mj_map_release(OsFile*, int64_t, void*) { return VEXLOR_OK; }

const OsFileMethods kMemJournalMethods = {
    3,           mj_close,  mj_read,          mj_write,   mj_set_size,  mj_flush,
    mj_get_size, mj_lock,   mj_lock,          mj_test_reserved,         mj_control,
    mj_sector,   mj_device, mj_shm_region,    mj_shm_lock, mj_shm_fence, mj_shm_detach,
    mj_map_fetch, mj_map_release,
};

}  // namespace

int mem_journal_record_size() { return int(sizeof(MemJournal)); }

void mem_journal_open(OsFile* f) {
  MemJournal* m = mj(f);
  memset(m, 0, sizeof(*m));
  m->base.methods = &kMemJournalMethods;
}

bool mem_journal_is(const OsFile* f) { return f->methods == &kMemJournalMethods; }
