// The build options this library reports and the two functions that
// report them.
#include <cstring>

#include "functions/builtins.h"
#include "functions/func_util.h"
#include "functions/functions_internal.h"

// Lists the reported options and answers two SQL queries about them, by name and by position.
// compile_option_used compares a name with each entry, ignoring ASCII case and an optional prefix,
// and fn_compileoption_used wraps it for SQL. The order of the entries is visible to callers
// through fn_compileoption_get.
const char* const compile_options[] = {
    "ENABLE_FTS3",     "ENABLE_FTS3_PARENTHESIS", "ENABLE_RTREE",
    "OMIT_DEPRECATED", "SYSTEM_MALLOC",           "THREADSAFE=1",
};
const int compile_option_count = sizeof compile_options / sizeof compile_options[0];

namespace {

inline unsigned char ascii_lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

bool prefix_nocase(const char* option, const unsigned char* name, int n) {
  for (int i = 0; i < n; i++) {
    // The zero test stops the scan at the end of a shorter option.
    if (option[i] == 0 || ascii_lower(static_cast<unsigned char>(option[i])) != ascii_lower(name[i])) {
      return false;
    }
  }
  return true;
}

// Letters, digits, '_' and '$' continue an option name; so does any byte
// of a multi-byte character.
bool is_ident_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '$' || c >= 0x80;
}

}  // namespace

bool compile_option_used(const unsigned char* name, int n) {
  static const char kPrefix[] = "VEXLOR_";
  // sizeof counts the terminator, so this is 7.
  const int prefix = sizeof kPrefix - 1;
  if (n >= prefix && prefix_nocase(kPrefix, name, prefix)) {
    name += prefix;
    n -= prefix;
  }
  for (int i = 0; i < compile_option_count; i++) {
    const char* option = compile_options[i];
    if (static_cast<int>(strlen(option)) >= n && prefix_nocase(option, name, n) &&
        !is_ident_char(static_cast<unsigned char>(option[n]))) {
      return true;
    }
  }
  return false;
}

void fn_compileoption_used(FunctionContext* ctx, int, VmValue** argv) {
  int n = 0;
  const unsigned char* name = arg_text(argv[0], &n);
  if (name == nullptr) return;
  fn_result_int(ctx, compile_option_used(name, n) ? 1 : 0);
}

void fn_compileoption_get(FunctionContext* ctx, int, VmValue** argv) {
  int64_t i = value_int(argv[0]);
  // An index out of range sets no result, so a caller can count up from 0 until nothing comes
  // back.
  if (i >= 0 && i < compile_option_count) {
    fn_result_text(ctx, compile_options[i], -1, VALUE_STATIC);
  }
}
