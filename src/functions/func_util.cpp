// UTF-8 helpers and result buffers of the built-in functions.
#include "functions/func_util.h"

#include "core/mem.h"
#include "vm/vm_conn.h"

namespace {

// Initial bits of a lead byte 0xC0..0xFF.
constexpr uint8_t kLeadBits[64] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31,
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
    0,  1,  2,  3,  4,  5,  6,  7,  0,  1,  2,  3,  0,  1,  0,  0,
};

}  // namespace

uint32_t utf8_read(const unsigned char** z, const unsigned char* end) {
  const unsigned char* p = *z;
  uint32_t c = *p++;
  // A byte below 0xC0 is returned as it is, so a stray continuation byte such as 0x85 decodes to
  // its own value.
  if (c >= 0xC0) {
    // The table strips the length bits of the lead byte, and each continuation byte adds six bits:
    // E2 82 AC starts with 2, becomes 130 and ends as 0x20AC.
    c = kLeadBits[c - 0xC0];
    while (p < end && (*p & 0xC0) == 0x80) c = (c << 6) + (0x3F & *p++);
    // The first mask catches D800 to DFFF and the second FFFE and FFFF. The test below 0x80 keeps
    // an overlong form such as C0 80 from decoding to zero, which callers take for the end of the
    // text.
    if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
  }
  *z = p;
  return c;
}

int64_t utf8_char_count(const unsigned char* z, int64_t n) {
  const unsigned char* end = z + n;
  int64_t count = 0;
  while (z < end && *z != 0) {
    z = utf8_next(z, end);
    count++;
  }
  return count;
}

int utf8_write(uint32_t c, unsigned char* out) {
  if (c < 0x80) {
    out[0] = static_cast<unsigned char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 + (c >> 6));
    out[1] = static_cast<unsigned char>(0x80 + (c & 0x3F));
    return 2;
  }
  // Three bytes carry 4, 6 and 6 bits: 0x20AC is written as E2 82 AC.
  if (c < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 + (c >> 12));
    out[1] = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 + (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 + (c >> 18));
  out[1] = static_cast<unsigned char>(0x80 + ((c >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 + ((c >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 + (c & 0x3F));
  return 4;
}

// The text is requested before its size, so the count belongs to the UTF-8 form that is returned.
// It is 0 when there is no text.
const unsigned char* arg_text(VmValue* v, int* n) {
  const char* z = value_text(v, ENC_UTF8);
  *n = z != nullptr ? value_bytes(v, ENC_UTF8) : 0;
  return reinterpret_cast<const unsigned char*>(z);
}

int64_t fn_length_limit(FunctionContext* ctx) { return vm_length_limit(fn_connection(ctx)); }

char* fn_result_buffer(FunctionContext* ctx, int64_t n, bool check_limit) {
  // The limit is tested before allocating, so an oversized request costs no memory.
  if (check_limit && n > fn_length_limit(ctx)) {
    fn_result_too_big(ctx);
    return nullptr;
  }
  char* p = static_cast<char*>(conn_alloc(ctx->out->conn, n + 1));
  if (p == nullptr) fn_result_no_memory(ctx);
  return p;
}

// Uses the same connection as the allocation in fn_result_buffer.
void fn_free_buffer(FunctionContext* ctx, void* p) { conn_free(ctx->out->conn, p); }

void fn_result_owned(FunctionContext* ctx, char* z, int64_t n, uint8_t enc) {
  if (enc == 0) {
    // The length is narrowed to int here, so n must fit in one.
    fn_result_blob(ctx, z, static_cast<int>(n), VALUE_ENGINE_OWNED);
  } else {
    fn_result_text(ctx, z, static_cast<int>(n), VALUE_ENGINE_OWNED, enc);
  }
}
