// Text functions: ltrim/rtrim/trim, length, instr, substr, unicode, char,
// upper, lower, replace.
#include <cstring>

#include "core/mem.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

namespace {

// Maps A-Z to a-z and every other ASCII code to itself, so index 65 gives 97. It has 128 entries,
// so a byte of 0x80 or above must not be used as an index.
constexpr unsigned char kUpperToLower[128] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,
    16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,
    32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  46,  47,
    48,  49,  50,  51,  52,  53,  54,  55,  56,  57,  58,  59,  60,  61,  62,  63,
    64,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 91,  92,  93,  94,  95,
    96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111,
    112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127,
};

// Up to this many trim characters are described on the stack; a longer
// set is allocated.
constexpr int kTrimChars = 16;

// One character of the trim set: z points into the set's own text rather than at a copy, and n is
// its length in bytes.
struct TrimChar {
  const unsigned char* z;
  int n;
};

}  // namespace

// Trims by narrowing the window (x, nx) over the argument's text, without modifying it. A NULL
// argument leaves the result unset, and an empty set returns the text as it is. Trimming "xxabcx"
// by "x" on both sides moves x by 2 and cuts nx from 6 to 4, then to 3, leaving "abc".
void fn_trim(FunctionContext* ctx, int argc, VmValue** argv) {
  if (arg_is_null(argv[0])) return;
  int nx = 0;
  const unsigned char* x = arg_text(argv[0], &nx);
  if (x == nullptr) return;
  const unsigned char* set = reinterpret_cast<const unsigned char*>(" ");
  int nset = 1;
  if (argc == 2) {
    if (arg_is_null(argv[1])) return;
    set = arg_text(argv[1], &nset);
    if (set == nullptr) return;
  }
  if (nset > 0) {
    // Split the set into characters.
    int count = 0;
    // Counts characters, not bytes, by the same utf8_next steps as the filling loop below, so the
    // array has exactly as many entries as that loop writes.
    for (const unsigned char* p = set; p < set + nset; p = utf8_next(p, set + nset)) count++;
    TrimChar local[kTrimChars];
    TrimChar* chars = local;
    if (count > kTrimChars) {
      chars = static_cast<TrimChar*>(conn_alloc(ctx->out->conn, count * sizeof(TrimChar)));
      if (chars == nullptr) {
        fn_result_no_memory(ctx);
        return;
      }
    }
    int k = 0;
    for (const unsigned char* p = set; p < set + nset; k++) {
      const unsigned char* q = utf8_next(p, set + nset);
      chars[k] = {p, static_cast<int>(q - p)};
      p = q;
    }
    // The function's registered user data selects the sides: bit 1 trims the left, bit 2 the
    // right, and both may be set.
    intptr_t which = reinterpret_cast<intptr_t>(fn_user_data(ctx));
    if (which & 1) {
      while (nx > 0) {
        int i = 0;
        while (i < count && !(chars[i].n <= nx && memcmp(x, chars[i].z, chars[i].n) == 0)) i++;
        // No character of the set matches at this end, so trimming stops there. Otherwise the
        // search starts again with the whole set.
        if (i >= count) break;
        x += chars[i].n;
        nx -= chars[i].n;
      }
    }
    if (which & 2) {
      while (nx > 0) {
        int i = 0;
        // The length test comes before memcmp so that the comparison can't begin ahead of the
        // remaining text.
        while (i < count &&
               !(chars[i].n <= nx && memcmp(x + nx - chars[i].n, chars[i].z, chars[i].n) == 0)) {
          i++;
        }
        if (i >= count) break;
        nx -= chars[i].n;
      }
    }
    if (chars != local) conn_free(ctx->out->conn, chars);
  }
  fn_result_text(ctx, reinterpret_cast<const char*>(x), nx, VALUE_TRANSIENT);
}

// Only text is counted in characters; blobs and numbers report their byte count. NULL reaches the
// default case and sets no result.
void fn_length(FunctionContext* ctx, int, VmValue** argv) {
  VmValue* x = argv[0];
  switch (value_type(x)) {
    case VALUE_BLOB:
    case VALUE_INTEGER:
    case VALUE_REAL:
      fn_result_int(ctx, value_bytes(x, ENC_UTF8));
      break;
    case VALUE_TEXT: {
      int n = 0;
      const unsigned char* z = arg_text(x, &n);
      if (z == nullptr) return;
      fn_result_int64(ctx, utf8_char_count(z, n));
      break;
    }
    default:
      break;
  }
}

// Returns the 1-based position of the first match, or 0 for none. Positions are bytes only when
// both arguments are blobs; a blob paired with anything else is searched as text.
void fn_instr(FunctionContext* ctx, int, VmValue** argv) {
  if (arg_is_null(argv[0]) || arg_is_null(argv[1])) return;
  const unsigned char* x;
  const unsigned char* y;
  int nx;
  int ny;
  bool bytes = value_type(argv[0]) == VALUE_BLOB && value_type(argv[1]) == VALUE_BLOB;
  if (bytes) {
    nx = value_bytes(argv[0], ENC_UTF8);
    x = static_cast<const unsigned char*>(value_blob(argv[0]));
    ny = value_bytes(argv[1], ENC_UTF8);
    y = static_cast<const unsigned char*>(value_blob(argv[1]));
    // A null pointer with length 0 is an empty blob and is accepted; with a positive length it
    // means the bytes could not be obtained.
    if ((x == nullptr && nx > 0) || (y == nullptr && ny > 0)) return;
  } else {
    x = arg_text(argv[0], &nx);
    if (x == nullptr) return;
    y = arg_text(argv[1], &ny);
    if (y == nullptr) return;
  }
  int64_t n = 1;
  // An empty needle matches at once, giving 1, without calling memcmp. Otherwise the haystack
  // shrinks one character or byte at a time until it matches or is shorter than the needle.
  // Finding "l" in "héllo" gives 3 as text but 4 as blobs, where é counts as two bytes.
  while (ny <= nx && (ny == 0 ? false : memcmp(x, y, ny) != 0)) {
    n++;
    const unsigned char* next = bytes ? x + 1 : utf8_next(x, x + nx);
    nx -= static_cast<int>(next - x);
    x = next;
  }
  fn_result_int64(ctx, ny > nx ? 0 : n);
}

// Turns the 1-based start and signed count into a 0-based start p1 and a count p2 >= 0, then cuts
// the blob by bytes or walks the text by characters.
void fn_substr(FunctionContext* ctx, int argc, VmValue** argv) {
  if (arg_is_null(argv[1]) || (argc == 3 && arg_is_null(argv[2]))) return;
  VmValue* x = argv[0];
  // Both numbers are narrowed to 32 bits and kept in 64-bit variables, so the sums and negations
  // below can't overflow.
  int64_t p1 = static_cast<int32_t>(value_int(argv[1]));
  int64_t p2 = argc == 3 ? static_cast<int32_t>(value_int(argv[2])) : fn_length_limit(ctx);
  const bool blob = value_type(x) == VALUE_BLOB;
  const unsigned char* z;
  int nz = 0;
  int64_t length = 0;
  if (blob) {
    nz = value_bytes(x, ENC_UTF8);
    z = static_cast<const unsigned char*>(value_blob(x));
    if (z == nullptr && nz > 0) return;
    length = nz;
  } else {
    z = arg_text(x, &nz);
    if (z == nullptr) return;
    // Counting characters takes a full scan, and for text the total is needed only to resolve a
    // start given from the end.
    if (p1 < 0) length = utf8_char_count(z, nz);
  }
  bool negative = false;
  if (p2 < 0) {
    p2 = -p2;
    negative = true;
  }
  if (p1 < 0) {
    // A negative start counts from the end. If it lies before the first character, the part of the
    // count that falls outside is used up: for "hello", -7, 3, p1 becomes -2, p2 becomes 1 and the
    // result is "h".
    p1 += length;
    if (p1 < 0) {
      p2 += p1;
      if (p2 < 0) p2 = 0;
      p1 = 0;
    }
  } else if (p1 > 0) {
    p1--;
  } else if (p2 > 0) {
    // Position 0 lies just before the first character and uses up one of the count, so "hello", 0,
    // 3 gives "he".
    p2--;
  }
  if (negative) {
    // A negative count takes the characters before the start: "hello", 4, -2 has p1 = 3 and p2 =
    // 2, moves p1 to 1 and gives "el". What would lie before the beginning is cut off the count.
    p1 -= p2;
    if (p1 < 0) {
      p2 += p1;
      p1 = 0;
    }
  }
  if (blob) {
    // Clips the count to the blob; a start at or past the end gives an empty blob.
    if (p1 + p2 > length) p2 = length - p1 > 0 ? length - p1 : 0;
    if (p2 == 0) {
      fn_result_blob(ctx, "", 0, VALUE_STATIC);
      return;
    }
    fn_result_blob(ctx, z + p1, static_cast<int>(p2), VALUE_TRANSIENT);
    return;
  }
  const unsigned char* end = z + nz;
  const unsigned char* p = z;
  // Both walks stop at the end of the text or at a NUL byte, so an oversized start or count simply
  // gives less text.
  for (; p1 > 0 && p < end && *p != 0; p1--) p = utf8_next(p, end);
  const unsigned char* q = p;
  for (; p2 > 0 && q < end && *q != 0; p2--) q = utf8_next(q, end);
  fn_result_text(ctx, reinterpret_cast<const char*>(p), static_cast<int>(q - p), VALUE_TRANSIENT);
}

void fn_unicode(FunctionContext* ctx, int, VmValue** argv) {
  int n = 0;
  const unsigned char* z = arg_text(argv[0], &n);
  // Empty text has no first character, so the result stays unset.
  if (z == nullptr || n == 0 || z[0] == 0) return;
  fn_result_int64(ctx, utf8_read(&z, z + n));
}

void fn_char(FunctionContext* ctx, int argc, VmValue** argv) {
  // Up to four bytes a character; the real length is checked against the
  // limit when the text is stored.
  char* out = fn_result_buffer(ctx, static_cast<int64_t>(argc) * 4, false);
  if (out == nullptr) return;
  unsigned char* p = reinterpret_cast<unsigned char*>(out);
  for (int i = 0; i < argc; i++) {
    int64_t c = value_int(argv[i]);
    // Values outside the Unicode range become U+FFFD, the replacement character, which also keeps
    // each one within the four bytes reserved for it.
    if (c < 0 || c > 0x10FFFF) c = 0xFFFD;
    p += utf8_write(static_cast<uint32_t>(c), p);
  }
  fn_result_owned(ctx, out, p - reinterpret_cast<unsigned char*>(out), ENC_UTF8);
}

namespace {

// Changes ASCII letters only. Bytes from 0x80 up are copied, so multi-byte characters stay intact
// and the output is exactly as long as the input.
void change_case(FunctionContext* ctx, VmValue* x, bool upper) {
  int n = 0;
  const unsigned char* z = arg_text(x, &n);
  if (z == nullptr) return;
  char* out = fn_result_buffer(ctx, n);
  if (out == nullptr) return;
  for (int i = 0; i < n; i++) {
    unsigned char c = z[i];
    if (upper) {
      out[i] = static_cast<char>((c >= 'a' && c <= 'z') ? (c & ~0x20) : c);
    } else {
      out[i] = static_cast<char>(c < 0x80 ? kUpperToLower[c] : c);
    }
  }
  fn_result_owned(ctx, out, n, ENC_UTF8);
}

}  // namespace

void fn_upper(FunctionContext* ctx, int, VmValue** argv) { change_case(ctx, argv[0], true); }
void fn_lower(FunctionContext* ctx, int, VmValue** argv) { change_case(ctx, argv[0], false); }

// Replaces in one pass from left to right; matches don't overlap, and inserted text is not
// searched again.
void fn_replace(FunctionContext* ctx, int, VmValue** argv) {
  int nx = 0;
  int ny = 0;
  int nz = 0;
  const unsigned char* x = arg_text(argv[0], &nx);
  if (x == nullptr) return;
  const unsigned char* y = arg_text(argv[1], &ny);
  if (y == nullptr) return;
  // An empty pattern returns the first argument itself. This is decided before the replacement is
  // read, so a NULL replacement doesn't matter here.
  if (ny == 0) {
    fn_result_value(ctx, argv[0]);
    return;
  }
  const unsigned char* z = arg_text(argv[2], &nz);
  if (z == nullptr) return;
  Connection* conn = ctx->out->conn;
  const int64_t limit = fn_length_limit(ctx);
  int64_t capacity = static_cast<int64_t>(nx) + 1;
  char* out = fn_result_buffer(ctx, nx);
  if (out == nullptr) return;
  int64_t length = 0;
  int i = 0;
  for (; i <= nx - ny; i++) {
    if (x[i] != y[0] || memcmp(x + i, y, ny) != 0) {
      out[length++] = static_cast<char>(x[i]);
      continue;
    }
    // Only a longer replacement can make the output outgrow the input, so otherwise the first
    // buffer is enough.
    if (nz > ny) {
      // Space for the output so far, this replacement, all remaining input and a final byte. For
      // "aXbX" with X replaced by "123", the first match needs 1 + 3 + 2 + 1 = 7, and the capacity
      // goes from 5 to 10; the second needs 9 and fits.
      int64_t need = length + nz + (nx - i - ny) + 1;
      if (need - 1 > limit) {
        conn_free(conn, out);
        fn_result_too_big(ctx);
        return;
      }
      if (need > capacity) {
        int64_t grown = capacity * 2 > need ? capacity * 2 : need;
        // The cap can't fall below need, because need - 1 was checked against the limit above.
        if (grown > limit + 1) grown = limit + 1;
        char* bigger = static_cast<char*>(conn_realloc(conn, out, grown));
        if (bigger == nullptr) {
          conn_free(conn, out);
          fn_result_no_memory(ctx);
          return;
        }
        out = bigger;
        capacity = grown;
      }
    }
    memcpy(out + length, z, nz);
    length += nz;
    // The loop's i++ adds the last step past the match.
    i += ny - 1;
  }
  // Copies the tail that is too short to hold a match, or the whole input when the pattern is
  // longer than it.
  memcpy(out + length, x + i, nx - i);
  length += nx - i;
  fn_result_owned(ctx, out, length, ENC_UTF8);
}
