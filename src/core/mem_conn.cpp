// Connection-bound allocation: the small-object pool first, the accounted
// heap otherwise, and the connection's out_of_memory flag on failure.
//
// A block from the pool must go back through conn_free/conn_realloc of
// the same connection; every other block may also be freed with mem_free.
#include <cstring>

#include "core/connection.h"
#include "core/lookaside.h"
#include "core/mem.h"

namespace {

constexpr int64_t kMaxRequest = 0x7ffffeff;

// A zero-byte request still yields a block, so that "no elements" is never
// mistaken for out of memory.
int64_t at_least_one(int64_t n) { return n > 0 ? n : 1; }

}  // namespace

void* conn_alloc(Connection* conn, int64_t n) {
  if (conn == nullptr) return mem_alloc(n);
  if (conn->out_of_memory) return nullptr;
  n = at_least_one(n);
  void* p = lookaside_take(&conn->lookaside, n);
  if (p != nullptr) return p;
  p = n <= kMaxRequest ? mem_alloc(n) : nullptr;
  if (p == nullptr) conn->out_of_memory = 1;
  return p;
}

void* conn_alloc_zero(Connection* conn, int64_t n) {
  void* p = conn_alloc(conn, n);
  if (p != nullptr && n > 0) memset(p, 0, static_cast<size_t>(n));
  return p;
}

void* conn_realloc(Connection* conn, void* p, int64_t n) {
  if (conn == nullptr) return mem_realloc(p, n);
  if (p == nullptr) return conn_alloc(conn, n);
  if (n <= 0) {
    conn_free(conn, p);
    return nullptr;
  }
  if (conn->out_of_memory) return nullptr;
  if (lookaside_owns(&conn->lookaside, p)) {
    if (n <= conn->lookaside.slot_size) return p;
    void* q = conn_alloc(conn, n);
    if (q == nullptr) return nullptr;
    memcpy(q, p, conn->lookaside.slot_size);
    lookaside_release(&conn->lookaside, p);
    return q;
  }
  void* q = n <= kMaxRequest ? mem_realloc(p, n) : nullptr;
  if (q == nullptr) conn->out_of_memory = 1;
  return q;
}

void* conn_realloc_or_free(Connection* conn, void* p, int64_t n) {
  void* q = conn_realloc(conn, p, n);
  if (q == nullptr) conn_free(conn, p);
  return q;
}

void conn_free(Connection* conn, void* p) {
  if (p == nullptr) return;
  if (conn != nullptr) {
    if (conn->freed_bytes != nullptr) {
      // Measuring: the objects are still in use; count, do not free.
      *conn->freed_bytes += conn_size(conn, p);
      return;
    }
    if (lookaside_owns(&conn->lookaside, p)) {
      lookaside_release(&conn->lookaside, p);
      return;
    }
  }
  mem_free(p);
}

int conn_size(Connection* conn, void* p) {
  if (p == nullptr) return 0;
  if (conn != nullptr && lookaside_owns(&conn->lookaside, p)) return conn->lookaside.slot_size;
  return mem_size(p);
}

char* conn_strdup(Connection* conn, const char* z) {
  if (z == nullptr) return nullptr;
  return conn_strndup(conn, z, static_cast<int64_t>(strlen(z)));
}

char* conn_strndup(Connection* conn, const char* z, int64_t n) {
  if (z == nullptr) return nullptr;
  if (n < 0) n = 0;
  char* copy = static_cast<char*>(conn_alloc(conn, n + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, z, static_cast<size_t>(n));
  copy[n] = 0;
  return copy;
}
