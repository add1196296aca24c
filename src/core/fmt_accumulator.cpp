// The text accumulator and the front ends that format into the heap or
// into a caller's buffer.  (fmt_conn, which needs the Connection, is in
// fmt_conn.cpp.)
#include <cstdarg>
#include <cstring>

#include "core/fmt.h"
#include "core/lib.h"
#include "core/mem.h"

namespace {

// Largest text fmt_alloc produces.
constexpr int kHeapMaxSize = 1000000000;

// Zeroing capacity sends every later append through enlarge, which returns 0 once error is set, so
// the fast paths need no error test of their own.
void fail(TextAccumulator* acc, uint8_t error) {
  acc->error = error;
  acc->capacity = 0;
}

// Makes room for n more bytes and returns how many may be appended: n,
// fewer when a fixed buffer cuts the output, 0 after an error.
int64_t enlarge(TextAccumulator* acc, int64_t n) {
  if (acc->error != ACC_ERROR_NONE) return 0;
  if (acc->memory_mode == 0) {
    // One byte is kept back for the terminator: with capacity 10 and length 7, an append of 5
    // bytes gets 2. The room must be computed before fail clears capacity.
    int64_t room = static_cast<int64_t>(acc->capacity) - acc->length - 1;
    fail(acc, ACC_ERROR_TOO_BIG);
    return room > 0 ? room : 0;
  }
  // The caller's buffer must not reach realloc, so the first growth passes null to get a new
  // block, and the bytes gathered so far are copied below.
  char* old = acc->text == acc->base ? nullptr : acc->text;
  int64_t size = static_cast<int64_t>(acc->length) + n + 1;
  // Adding the current length again roughly doubles the block, so many small appends stay cheap.
  // Length 60 plus 20 bytes needs 81 and asks for 141; if 141 exceeds max_size, only 81 is
  // requested.
  if (size + acc->length <= acc->max_size) size += acc->length;
  if (size > acc->max_size) {
    accumulator_reset(acc);
    fail(acc, ACC_ERROR_TOO_BIG);
    return 0;
  }
  char* fresh = acc->memory_mode == 1 ? static_cast<char*>(conn_realloc(acc->conn, old, size))
                                      : static_cast<char*>(mem_realloc(old, size));
  if (fresh == nullptr) {
    // acc->text still points at the old block here, so reset frees it.
    accumulator_reset(acc);
    fail(acc, ACC_ERROR_NO_MEMORY);
    return 0;
  }
  if (old == nullptr && acc->length > 0) memcpy(fresh, acc->text, static_cast<size_t>(acc->length));
  acc->text = fresh;
  // Capacity is the size the allocator reports for the block, so any surplus is used before the
  // next growth.
  acc->capacity = acc->memory_mode == 1 ? conn_size(acc->conn, fresh) : mem_size(fresh);
  return n;
}

}  // namespace

void accumulator_init(TextAccumulator* acc, Connection* conn, char* base, int capacity,
                      int max_size, uint8_t memory_mode) {
  acc->conn = conn;
  acc->base = base;
  acc->text = base;
  acc->length = 0;
  acc->capacity = capacity;
  acc->max_size = max_size;
  acc->memory_mode = memory_mode;
  acc->error = ACC_ERROR_NONE;
}

void accumulator_append(TextAccumulator* acc, const char* bytes, int n) {
  if (n < 0) n = static_cast<int>(strnlen(bytes, 0x7fffffff));
  if (n == 0) return;
  int64_t count = n;
  // The comparison is >= because the terminator needs a byte: at capacity 70 and length 60, 9
  // bytes fit and 10 call enlarge.
  if (static_cast<int64_t>(acc->length) + count >= acc->capacity) {
    count = enlarge(acc, count);
    if (count <= 0) return;
  }
  memcpy(acc->text + acc->length, bytes, static_cast<size_t>(count));
  acc->length += static_cast<int32_t>(count);
}

void accumulator_append_char(TextAccumulator* acc, int n, char c) {
  if (n <= 0) return;
  int64_t count = n;
  if (static_cast<int64_t>(acc->length) + count >= acc->capacity) {
    count = enlarge(acc, count);
    if (count <= 0) return;
  }
  memset(acc->text + acc->length, c, static_cast<size_t>(count));
  acc->length += static_cast<int32_t>(count);
}

char* accumulator_finish(TextAccumulator* acc) {
  if (acc->text == nullptr) return nullptr;
  // This byte is within the buffer even after a cut, because appends stop at capacity - 1.
  acc->text[acc->length] = 0;
  // Short text never left the caller's buffer, which may be on the stack, so it is copied into a
  // block that can outlive it.
  if (acc->memory_mode != 0 && acc->text == acc->base) {
    int64_t size = static_cast<int64_t>(acc->length) + 1;
    char* copy = acc->memory_mode == 1 ? static_cast<char*>(conn_alloc(acc->conn, size))
                                       : static_cast<char*>(mem_alloc(size));
    if (copy == nullptr) {
      fail(acc, ACC_ERROR_NO_MEMORY);
      acc->text = nullptr;
      return nullptr;
    }
    memcpy(copy, acc->base, static_cast<size_t>(size));
    acc->text = copy;
  }
  return acc->text;
}

// Leaves error and length alone, so callers can still read the error afterwards; a second call
// does nothing.
void accumulator_reset(TextAccumulator* acc) {
  if (acc->text != acc->base && acc->text != nullptr) {
    if (acc->memory_mode == 1) {
      conn_free(acc->conn, acc->text);
    } else {
      mem_free(acc->text);
    }
  }
  acc->text = nullptr;
}

char* fmt_alloc_v(const char* format, va_list ap) {
  if (lib_initialize() != VEXLOR_OK) return nullptr;
  char base[FMT_STACK_BUFFER];
  TextAccumulator acc;
  accumulator_init(&acc, nullptr, base, sizeof(base), kHeapMaxSize, 2);
  fmt_engine(&acc, 0, format, ap);
  char* text = accumulator_finish(&acc);
  // Checked after accumulator_finish because the final copy can fail too.
  if (acc.error != ACC_ERROR_NONE) {
    accumulator_reset(&acc);
    return nullptr;
  }
  return text;
}

char* fmt_alloc(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = fmt_alloc_v(format, ap);
  va_end(ap);
  return text;
}

char* fmt_buffer_v(int size, char* buf, const char* format, va_list ap) {
  if (size <= 0) return buf;
  TextAccumulator acc;
  // Mode 0 never reads max_size, hence the 0. With size 1 nothing is appended and buf becomes an
  // empty string.
  accumulator_init(&acc, nullptr, buf, size, 0, 0);
  fmt_engine(&acc, 0, format, ap);
  buf[acc.length] = 0;
  return buf;
}

char* fmt_buffer(int size, char* buf, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* text = fmt_buffer_v(size, buf, format, ap);
  va_end(ap);
  return text;
}
