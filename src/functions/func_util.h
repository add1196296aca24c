// Helpers shared by the built-in function implementations: UTF-8
// decoding with the engine's replacement rules, argument views, result
// buffers checked against the length limit.  Internal to src/functions.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "vm/function_context.h"
#include "vm/value.h"

// Decodes one character at *z (z < end) and advances past it.  A lead
// byte absorbs every following continuation byte (0x80..0xBF) without a
// count check; a result below 0x80 from a multi-byte form, a surrogate,
// 0xFFFE or 0xFFFF becomes U+FFFD.
uint32_t utf8_read(const unsigned char** z, const unsigned char* end);

// Advances past one character (the same boundaries as utf8_read).
inline const unsigned char* utf8_next(const unsigned char* z, const unsigned char* end) {
  if (*z++ >= 0xC0) {
    while (z < end && (*z & 0xC0) == 0x80) z++;
  }
  return z;
}

// Number of characters in z[0..n), stopping at a zero byte.
int64_t utf8_char_count(const unsigned char* z, int64_t n);

// Encodes c (at most 0x10FFFF) into out (4 bytes of room); returns the
// byte count.
int utf8_write(uint32_t c, unsigned char* out);

// The UTF-8 text of an argument and its byte count; null when the value
// is NULL or the text cannot be produced (out of memory).  Borrowed until
// the argument changes.
const unsigned char* arg_text(VmValue* v, int* n);

// The length limit of the connection behind the call.
int64_t fn_length_limit(FunctionContext* ctx);

// A buffer for a result of at most n bytes (one more is allocated for a
// terminator) from the memory of the output cell's connection.  With
// check_limit, n above the length limit gives the too-big error and null;
// allocation failure gives the out-of-memory error and null.  Owned by
// the caller until handed to fn_result_owned.
char* fn_result_buffer(FunctionContext* ctx, int64_t n, bool check_limit = true);

// Releases a buffer from fn_result_buffer that was not handed over.
void fn_free_buffer(FunctionContext* ctx, void* p);

// Hands a buffer from fn_result_buffer to the output cell as UTF-8 text
// (enc ENC_UTF8) or a blob (enc 0).
void fn_result_owned(FunctionContext* ctx, char* z, int64_t n, uint8_t enc);

inline bool arg_is_null(const VmValue* v) { return value_type(v) == VALUE_NULL; }
