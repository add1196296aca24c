// printf(FORMAT, ...): the formatting engine fed from the argument cells.
#include <cstdarg>

#include "core/fmt.h"
#include "core/mem.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

namespace {

// The size limit of a printf result, independent of the length limit
// (which the interpreter applies to the result afterwards).
constexpr int kPrintfMax = 1000000000;

int64_t view_int64(VmValue* v) { return value_int(v); }
double view_double(VmValue* v) { return value_real(v); }
const char* view_text(VmValue* v) { return value_text(v, ENC_UTF8); }

// fmt_engine takes a va_list even in value-array mode; this supplies a
// genuine (empty) one.
void format_values(TextAccumulator* acc, const char* format, FmtValueArgs* values, ...) {
  va_list ap;
  va_start(ap, values);
  fmt_engine(acc, FMT_VALUE_ARRAY, format, ap, values);
  va_end(ap);
}

}  // namespace

void fn_printf(FunctionContext* ctx, int argc, VmValue** argv) {
  if (argc < 1) return;
  int n = 0;
  const unsigned char* format = arg_text(argv[0], &n);
  if (format == nullptr) return;
  FmtValueArgs values{argc - 1, 0, argv + 1, view_int64, view_double, view_text};
  char base[FMT_STACK_BUFFER];
  TextAccumulator acc;
  Connection* conn = ctx->out->conn;
  accumulator_init(&acc, conn, base, sizeof base, kPrintfMax, 1);
  format_values(&acc, reinterpret_cast<const char*>(format), &values);
  int64_t length = acc.length;
  char* text = accumulator_finish(&acc);
  if (acc.error == ACC_ERROR_NO_MEMORY || (text == nullptr && acc.error == ACC_ERROR_NONE)) {
    conn_free(conn, text);
    fn_result_no_memory(ctx);
    return;
  }
  if (acc.error == ACC_ERROR_TOO_BIG) {
    conn_free(conn, text);
    fn_result_too_big(ctx);
    return;
  }
  fn_result_owned(ctx, text, length, ENC_UTF8);
}
