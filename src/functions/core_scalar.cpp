// Scalar functions on values of any type: min/max with several
// arguments, typeof, abs, round, hex, random, randomblob, nullif, quote,
// zeroblob, the version and log functions, the change counters and
// load_extension.
#include <cmath>
#include <cstring>

#include "core/fmt.h"
#include "core/lib.h"
#include "core/mem.h"
#include "core/random.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

// Implements scalar SQL functions as independent callbacks that read their arguments from argv and
// report through ctx. Where a function returns without setting a result, as most do for a NULL
// argument, the context keeps the one it had. Functions that build text or bytes ask
// fn_result_buffer for the space, stop if it returns null, and pass the filled buffer on with
// fn_result_owned. No state is kept here between calls.
void fn_minmax(FunctionContext* ctx, int argc, VmValue** argv) {
  const bool want_max = fn_user_data(ctx) != nullptr;
  CollationDef* coll = fn_collation(ctx);
  int best = 0;
  if (arg_is_null(argv[0])) return;
  for (int i = 1; i < argc; i++) {
    // A single NULL argument ends the search with no result, even if a best value was already
    // found.
    if (arg_is_null(argv[i])) return;
    int c = value_compare(argv[best], argv[i], coll);
    // min: the last of equal values wins; max: the first.
    if (want_max ? c < 0 : c >= 0) best = i;
  }
  fn_result_value(ctx, argv[best]);
}

void fn_typeof(FunctionContext* ctx, int, VmValue** argv) {
  // Indexed by the value type code, so the order must match the codes; index 0 is a filler.
  static const char* const kNames[] = {"", "integer", "real", "text", "blob", "null"};
  fn_result_text(ctx, kNames[value_type(argv[0])], -1, VALUE_STATIC);
}

void fn_abs(FunctionContext* ctx, int, VmValue** argv) {
  VmValue* x = argv[0];
  switch (value_type(x)) {
    case VALUE_INTEGER: {
      int64_t i = value_int(x);
      if (i < 0) {
        // The smallest integer has no positive counterpart in 64 bits, so negating it would
        // overflow.
        if (i == INT64_MIN) {
          fn_result_error(ctx, "integer overflow", -1);
          return;
        }
        i = -i;
      }
      fn_result_int64(ctx, i);
      break;
    }
    case VALUE_NULL:
      break;
    // Text and blobs are read as real numbers, so their result is a real even when they look like
    // integers.
    default:
      fn_result_double(ctx, std::fabs(value_real(x)));
      break;
  }
}

void fn_round(FunctionContext* ctx, int argc, VmValue** argv) {
  int64_t digits = 0;
  if (argc == 2) {
    if (arg_is_null(argv[1])) return;
    digits = value_int(argv[1]);
    // Digits are held to 0 to 30, which also bounds the text written to the buffer below.
    if (digits > 30) digits = 30;
    if (digits < 0) digits = 0;
  }
  if (arg_is_null(argv[0])) return;
  double r = value_real(argv[0]);
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!std::isfinite(r)) {
    // No digits to round; the formatted text ("Inf") would not read back.
    fn_result_double(ctx, r);
    return;
  }
  // Adding 0.5 and truncating rounds halves up: 2.5 becomes 3.0 and ends as 3. The upper bound
  // keeps the conversion to int64_t in range.
  if (digits == 0 && r >= 0 && r < kTwo63) {
    r = static_cast<double>(static_cast<int64_t>(r + 0.5));
  } else if (digits == 0 && r < 0 && -r < kTwo63) {
    // Negative values are rounded by magnitude, so halves move away from zero: -2.5 gives -3.
    r = -static_cast<double>(static_cast<int64_t>(-r + 0.5));
  } else {
    // Largest field: sign, 309 integer digits, point, 30 fraction digits.
    char buf[400];
    // The remaining cases round by printing and reading the text back. The longest text is 1 + 309
    // + 1 + 30 = 341 characters, which fits with its terminator.
    fmt_buffer(sizeof buf, buf, "%.*f", static_cast<int>(digits), r);
    (void)text_to_real(buf, static_cast<int>(strlen(buf)), ENC_UTF8, &r);
  }
  fn_result_double(ctx, r);
}

void fn_hex(FunctionContext* ctx, int, VmValue** argv) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* z = static_cast<const unsigned char*>(value_blob(argv[0]));
  int n = value_bytes(argv[0], ENC_UTF8);
  if (z == nullptr) n = 0;
  // Widened before doubling, because n * 2 could overflow an int.
  char* out = fn_result_buffer(ctx, static_cast<int64_t>(n) * 2);
  if (out == nullptr) return;
  for (int i = 0; i < n; i++) {
    // High half first: the byte 0x4F becomes "4F".
    out[2 * i] = kDigits[z[i] >> 4];
    out[2 * i + 1] = kDigits[z[i] & 15];
  }
  fn_result_owned(ctx, out, static_cast<int64_t>(n) * 2, ENC_UTF8);
}

void fn_random(FunctionContext* ctx, int, VmValue**) {
  int64_t v = 0;
  random_bytes(sizeof v, &v);
  // Never the smallest integer, so that abs(random()) cannot overflow.
  if (v < 0) v = -(v & INT64_MAX);
  fn_result_int64(ctx, v);
}

void fn_randomblob(FunctionContext* ctx, int, VmValue** argv) {
  int64_t n = value_int(argv[0]);
  // Zero and negative sizes give one random byte, not an empty blob.
  if (n < 1) n = 1;
  char* out = fn_result_buffer(ctx, n);
  if (out == nullptr) return;
  random_bytes(static_cast<int>(n), out);
  fn_result_owned(ctx, out, n, 0);
}

void fn_nullif(FunctionContext* ctx, int, VmValue** argv) {
  // Equal arguments set no result.
  if (value_compare(argv[0], argv[1], fn_collation(ctx)) != 0) fn_result_value(ctx, argv[0]);
}

void fn_version(FunctionContext* ctx, int, VmValue**) {
  fn_result_text(ctx, lib_version(), -1, VALUE_STATIC);
}

void fn_source_id(FunctionContext* ctx, int, VmValue**) {
  fn_result_text(ctx, lib_build_id(), -1, VALUE_STATIC);
}

void fn_log(FunctionContext*, int, VmValue** argv) {
  int n = 0;
  int code = static_cast<int>(value_int(argv[0]));
  const unsigned char* z = arg_text(argv[1], &n);
  // The message is passed as an argument to "%s", so percent signs in it are not read as format
  // directives.
  log_message(code, "%s", z != nullptr ? reinterpret_cast<const char*>(z) : "");
}

void fn_quote(FunctionContext* ctx, int, VmValue** argv) {
  VmValue* x = argv[0];
  switch (value_type(x)) {
    case VALUE_INTEGER:
      fn_result_int64(ctx, value_int(x));
      break;
    case VALUE_REAL: {
      double r = value_real(x);
      char buf[50];
      fmt_buffer(sizeof buf, buf, "%!.15g", r);
      double back = 0;
      (void)text_to_real(buf, static_cast<int>(strlen(buf)), ENC_UTF8, &back);
      // Fifteen digits are used if they read back as the same double. For 0.1 + 0.2 they give 0.3,
      // which is a different double, so the longer form is written.
      if (back != r) fmt_buffer(sizeof buf, buf, "%!.20e", r);
      // buf is local to this case, so the result has to take its own copy.
      fn_result_text(ctx, buf, -1, VALUE_TRANSIENT);
      break;
    }
    case VALUE_TEXT: {
      int n = 0;
      const unsigned char* z = arg_text(x, &n);
      if (z == nullptr) return;
      int64_t quotes = 0;
      for (int i = 0; i < n; i++) quotes += z[i] == '\'';
      // Room for the text, one extra byte per quote and the two outer quotes: "it's" needs 4 + 1 +
      // 2 = 7 bytes.
      char* out = fn_result_buffer(ctx, n + quotes + 2);
      if (out == nullptr) return;
      int64_t k = 0;
      out[k++] = '\'';
      for (int i = 0; i < n; i++) {
        out[k++] = static_cast<char>(z[i]);
        if (z[i] == '\'') out[k++] = '\'';
      }
      out[k++] = '\'';
      fn_result_owned(ctx, out, k, ENC_UTF8);
      break;
    }
    case VALUE_BLOB: {
      static const char kDigits[] = "0123456789ABCDEF";
      const unsigned char* z = static_cast<const unsigned char*>(value_blob(x));
      int n = value_bytes(x, ENC_UTF8);
      if (z == nullptr) n = 0;
      // Two digits per byte plus X and two quotes: the bytes 01 FF give X'01FF', 2 * 2 + 3 = 7
      // characters.
      char* out = fn_result_buffer(ctx, static_cast<int64_t>(n) * 2 + 3);
      if (out == nullptr) return;
      int64_t k = 0;
      out[k++] = 'X';
      out[k++] = '\'';
      for (int i = 0; i < n; i++) {
        out[k++] = kDigits[z[i] >> 4];
        out[k++] = kDigits[z[i] & 15];
      }
      out[k++] = '\'';
      fn_result_owned(ctx, out, k, ENC_UTF8);
      break;
    }
    default:
      fn_result_text(ctx, "NULL", 4, VALUE_STATIC);
      break;
  }
}

void fn_last_insert_rowid(FunctionContext* ctx, int, VmValue**) {
  Connection* conn = fn_connection(ctx);
  fn_result_int64(ctx, conn != nullptr ? conn_last_rowid(conn) : 0);
}

void fn_changes(FunctionContext* ctx, int, VmValue**) {
  Connection* conn = fn_connection(ctx);
  fn_result_int(ctx, conn != nullptr ? conn_changes(conn) : 0);
}

void fn_total_changes(FunctionContext* ctx, int, VmValue**) {
  Connection* conn = fn_connection(ctx);
  fn_result_int(ctx, conn != nullptr ? conn_total_changes(conn) : 0);
}

void fn_zeroblob(FunctionContext* ctx, int, VmValue** argv) {
  int64_t n = value_int(argv[0]);
  // The limit is tested on the 64-bit value, before it is narrowed to int below. Negative sizes
  // pass this test and end as an empty blob.
  if (n > fn_length_limit(ctx)) {
    fn_result_too_big(ctx);
    return;
  }
  fn_result_zeroblob(ctx, n > 0 ? static_cast<int>(n) : 0);
}

void fn_load_extension(FunctionContext* ctx, int argc, VmValue** argv) {
  int n = 0;
  const unsigned char* file = arg_text(argv[0], &n);
  if (file == nullptr) return;
  const unsigned char* entry = nullptr;
  // The entry name stays null with one argument, and also when the second argument yields no text.
  if (argc == 2) entry = arg_text(argv[1], &n);
  Connection* conn = fn_connection(ctx);
  char* message = nullptr;
  ResultCode rc = conn_load_extension(conn, reinterpret_cast<const char*>(file),
                                      reinterpret_cast<const char*>(entry), &message);
  if (rc != VEXLOR_OK) {
    // The loader's own message is preferred; without one, the general text for the result code is
    // used. Success sets no result.
    fn_result_error(ctx, message != nullptr ? message : result_code_text(rc), -1);
  }
  // Reached on success and failure alike, since the message belongs to this function.
  mem_free(message);
}
