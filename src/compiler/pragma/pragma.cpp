// The PRAGMA statement: the pragma table, the entry point the grammar
// calls, and the code helpers the handlers share.
//
// Every PRAGMA program is run-once: it is compiled afresh each time it
// runs, so a setting that a handler applies while compiling is applied
// again on every run.  Registers r1 and r2 are reserved for the handlers.
#include <cstring>

#include "btree/tree_handle.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/parse/statements.h"
#include "compiler/pragma/pragma_internal.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "os/vfs.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

namespace {

const PragmaEntry kPragmas[] = {
#define PRAGMA(name, handler, flags, argument, columns) {name, handler, flags, argument, columns},
#include "compiler/pragma/pragma_list.def"
#undef PRAGMA
};
constexpr int kPragmaCount = sizeof kPragmas / sizeof kPragmas[0];

// The authorizer's action code for a pragma and its answers.
constexpr int AUTH_PRAGMA = 19;
constexpr int AUTH_OK = 0;
constexpr int AUTH_DENY = 1;
constexpr int AUTH_IGNORE = 2;

// Folds ASCII letters only, independent of locale; bytes above 127 pass unchanged.
inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Compares unsigned bytes and stops at the first difference or at a shared end. "Abc" against "ab"
// gives 99 - 0, so the longer name sorts later.
int compare_nocase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    const unsigned char x = lower(static_cast<unsigned char>(*a));
    const unsigned char y = lower(static_cast<unsigned char>(*b));
    if (x != y || x == 0) return x - y;
  }
}

// Asks the authorizer; false when the pragma is not to be compiled
// (denied: an error; ignored: silently).
bool authorized(ParseContext* pc, const char* name, const char* value, const char* db_name) {
  Connection* conn = pc->connection;
  if (conn->authorizer == nullptr || conn->init_busy) return true;
  const int rc =
      conn->authorizer(conn->authorizer_arg, AUTH_PRAGMA, name, value, db_name, pc->auth_context);
  if (rc == AUTH_OK) return true;
  if (rc == AUTH_IGNORE) return false;
  if (rc == AUTH_DENY) {
    parse_error(pc, "not authorized");
    // Assigned after parse_error so that this specific code is the one left in `pc->rc`.
    pc->rc = VEXLOR_AUTH_DENIED;
  } else {
    parse_error(pc, "authorizer malfunction");
    pc->rc = VEXLOR_ERROR;
  }
  return false;
}

}  // namespace

// Binary search ignoring case, so the list file must stay sorted in the order of compare_nocase; a
// misplaced row could become unreachable. Returns null for an unknown name.
const PragmaEntry* pragma_find(const char* name) {
  int lo = 0;
  int hi = kPragmaCount - 1;
  while (lo <= hi) {
    const int mid = (lo + hi) / 2;
    const int c = compare_nocase(name, kPragmas[mid].name);
    if (c == 0) return &kPragmas[mid];
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return nullptr;
}

int pragma_entry_count() { return kPragmaCount; }
const PragmaEntry* pragma_entry(int i) {
  return i >= 0 && i < kPragmaCount ? &kPragmas[i] : nullptr;
}

// Sets the result column names from a list separated by bars. The first call wins: later ones
// return early, as do calls under EXPLAIN or with null names.
void pragma_set_columns(ParseContext* pc, const char* names) {
  Statement* stmt = codegen_statement(pc);
  Connection* conn = pc->connection;
  if (stmt == nullptr || names == nullptr || stmt->column_names != nullptr || pc->explain != 0) {
    return;
  }
  int n = 1;
  for (const char* p = names; *p != 0; ++p) n += *p == '|';
  // Two cells are made per column and only the first n receive names. For "a|b|c" the two bars
  // give n = 3, so there are six cells with text in 0 to 2.
  auto* cells = static_cast<VmValue*>(conn_alloc_zero(conn, 2 * n * int64_t(sizeof(VmValue))));
  if (cells == nullptr) return;
  for (int i = 0; i < 2 * n; ++i) value_init(&cells[i], conn);
  const char* start = names;
  for (int i = 0; i < n; ++i) {
    const char* end = std::strchr(start, '|');
    const int len = end != nullptr ? int(end - start) : int(std::strlen(start));
    (void)value_set_text(&cells[i], start, len, ENC_UTF8, VALUE_TRANSIENT);
    // After the last name there is no bar, so `start` moves to the terminator.
    start = end != nullptr ? end + 1 : start + len;
  }
  stmt->column_names = cells;
  stmt->column_count = uint16_t(n);
  pc->column_names_set = 1;
}

// Values within 32 bits travel in the instruction itself; larger ones need an allocated operand.
// 2147483647 uses OP_Integer and 2147483648 uses OP_Int64. If the allocation fails, no instruction
// is emitted.
void pragma_code_int64(ParseContext* pc, int64_t value, int target) {
  if (value >= INT32_MIN && value <= INT32_MAX) {
    emit(pc, OP_Integer, int(value), target);
    return;
  }
  auto* p = static_cast<int64_t*>(conn_alloc(pc->connection, sizeof(int64_t)));
  if (p == nullptr) return;
  *p = value;
  emit4(pc, OP_Int64, 0, target, 0, p, ARG4_INT64);
}

// Produces a one-row, one-column result. OP_Int64 is used whatever the size of the value.
void pragma_single_int(ParseContext* pc, const char* name, int64_t value) {
  const int reg = reg_alloc(pc);
  auto* p = static_cast<int64_t*>(conn_alloc(pc->connection, sizeof(int64_t)));
  if (p == nullptr) return;
  *p = value;
  emit4(pc, OP_Int64, 0, reg, 0, p, ARG4_INT64);
  pragma_set_columns(pc, name);
  emit(pc, OP_ResultRow, reg, 1);
}

void compile_pragma(ParseContext* pc, Token name1, Token name2, Token value, int minus) {
  Connection* conn = pc->connection;
  Statement* stmt = codegen_statement(pc);
  if (stmt == nullptr) return;
  stmt->flags |= STMT_RUN_ONCE;
  // The count is only raised, so registers already in use are not given up.
  if (pc->register_count < 2) pc->register_count = 2;

  Token unqualified{};
  const int db = schema_two_part_name(pc, name1, name2, &unqualified);
  // The returns up to this point and the next one come before any string is allocated; later
  // failures must fall through to the frees at the end.
  if (db < 0) return;
  if (db == 1 && !schema_open_temp(pc)) return;

  char* name = token_to_name(conn, unqualified);
  char* value_text = nullptr;
  if (value.text != nullptr) {
    // The token holds digits only, so the sign is put back here: 5 with `minus` set becomes "-5".
    value_text = minus ? fmt_conn(conn, "-%T", &value) : token_to_name(conn, value);
  }
  // Without an explicit schema `db` still holds an index, but `db_name` stays null, so the
  // authorizer and handlers can tell the two forms apart.
  const bool named = name2.text != nullptr && name2.length > 0;
  const char* db_name = named ? conn->databases[db].name : nullptr;
  // A null `value_text` is normal when no value was written but means a failed copy when one was.
  // Testing the token as well keeps a failed assignment from running as a query.
  if (name != nullptr && (value.text == nullptr || value_text != nullptr) &&
      authorized(pc, name, value_text, db_name)) {
    // The pragma hook of the file layer (file control 14) is not offered:
    // no file layer of this system answers it, so every pragma reaches
    // the table.
    const PragmaEntry* entry = pragma_find(name);
    // An unknown name adds no handler code and reports no error here. The schema is read only for
    // entries that ask for it, and a failed read skips the handler.
    if (entry != nullptr &&
        ((entry->flags & PRAGF_NEEDS_SCHEMA) == 0 || schema_read_if_needed(pc) == VEXLOR_OK)) {
      PragmaCall call{pc, entry, db, named, name, value_text, db_name};
      if ((entry->flags & PRAGF_READ_ONLY) != 0) call.value = nullptr;
      switch (entry->handler) {
        case PH_INTEGRITY_CHECK:
          pragma_integrity(&call);
          break;
        case PH_COLLATION_LIST:
        case PH_COMPILE_OPTIONS:
        case PH_DATABASE_LIST:
        case PH_INDEX_INFO:
        case PH_INDEX_LIST:
        case PH_STATS:
        case PH_TABLE_INFO:
          pragma_reports(&call);
          break;
        default:
          pragma_settings(&call);
          break;
      }
    }
  }
  // Handlers have returned by now, so they must copy any part of the name or value that the
  // program needs later.
  conn_free(conn, name);
  conn_free(conn, value_text);
}
