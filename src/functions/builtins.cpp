// The one list of built-in SQL functions and its registration in the
// process-wide registry.
#include "functions/builtins.h"

#include <cstring>

#include "functions/functions_internal.h"

namespace {

// Holds a static table of function records and links it into the shared registry. Each row is
// built by a macro that fills one FunctionDef with its argument count, flags, user data and
// callbacks. Several rows may share a callback: user data then tells it which variant to run, as
// with the trims and min/max, while sum, total and avg share a step and differ in the finaliser.
// builtin_functions_register first asks already_registered whether the table is linked, then
// inserts it as a whole.
constexpr uint16_t UTF8 = TEXT_ENC_UTF8;
// Left off random, randomblob, last_insert_rowid, changes and total_changes, whose results can
// differ between calls with the same arguments. The aggregate rows don't carry it either.
constexpr uint16_t CONST = FN_CONSTANT;

// Packs a small number into the user data pointer; it must never be dereferenced. ud(0) is a null
// pointer, which is how fn_minmax and fn_minmax_step tell min from max: they test for non-null.
// For the trims the numbers combine as bits, with trim's 3 being ltrim's 1 and rtrim's 2 together.
inline void* ud(intptr_t v) { return reinterpret_cast<void*>(v); }
// The user data slot is a plain void pointer, so const has to be cast away. The pattern
// descriptions are declared const, so code that gets this pointer must not write through it.
inline void* pattern(const PatternInfo* info) { return const_cast<PatternInfo*>(info); }

// Scalar with an implementation; aggregate (step + final); an entry
// without implementation, so that a call with that many arguments
// resolves and is reported as having the wrong number of arguments.
#define SCALAR(name, n, flags, data, fn) \
  {n, static_cast<uint16_t>(UTF8 | (flags)), data, nullptr, fn, nullptr, nullptr, name, nullptr, nullptr}
// The initialisers are positional, so their order must follow the fields of FunctionDef. The
// scalar slot stays null here, and step and final fill the two slots after it. A name can have
// both kinds of row: "min" with one argument is an aggregate, while the -1 row is the scalar form
// for a variable number of arguments.
#define AGGREGATE(name, n, flags, data, step, final) \
  {n, static_cast<uint16_t>(UTF8 | (flags)), data, nullptr, nullptr, step, final, name, nullptr, nullptr}
// Used for argument counts that a -1 row of the same name would otherwise accept. fn_minmax reads
// argv[0] without checking argc, so min() and max() must not reach it with no arguments.
#define NO_IMPL(name, n, flags, data) \
  {n, static_cast<uint16_t>(UTF8 | (flags)), data, nullptr, nullptr, nullptr, nullptr, name, nullptr, nullptr}
// coalesce/ifnull are compiled inline and likely/unlikely/likelihood are
// removed by name resolution; their placeholder is never called.
#define PLACEHOLDER(name, n, flags) SCALAR(name, n, flags, nullptr, fn_version)

// Not const: the registry links the records together.
FunctionDef builtin_list[] = {
    SCALAR("ltrim", 1, CONST, ud(1), fn_trim),
    SCALAR("ltrim", 2, CONST, ud(1), fn_trim),
    SCALAR("rtrim", 1, CONST, ud(2), fn_trim),
    SCALAR("rtrim", 2, CONST, ud(2), fn_trim),
    SCALAR("trim", 1, CONST, ud(3), fn_trim),
    SCALAR("trim", 2, CONST, ud(3), fn_trim),
    SCALAR("min", -1, CONST | FN_NEEDS_COLLATION, ud(0), fn_minmax),
    NO_IMPL("min", 0, CONST | FN_NEEDS_COLLATION, ud(0)),
    AGGREGATE("min", 1, FN_MINMAX | FN_NEEDS_COLLATION, ud(0), fn_minmax_step, fn_minmax_final),
    SCALAR("max", -1, CONST | FN_NEEDS_COLLATION, ud(1), fn_minmax),
    NO_IMPL("max", 0, CONST | FN_NEEDS_COLLATION, ud(1)),
    AGGREGATE("max", 1, FN_MINMAX | FN_NEEDS_COLLATION, ud(1), fn_minmax_step, fn_minmax_final),
    SCALAR("typeof", 1, CONST | FN_TYPEOF, nullptr, fn_typeof),
    SCALAR("length", 1, CONST | FN_LENGTH, nullptr, fn_length),
    SCALAR("instr", 2, CONST, nullptr, fn_instr),
    SCALAR("substr", 2, CONST, nullptr, fn_substr),
    SCALAR("substr", 3, CONST, nullptr, fn_substr),
    SCALAR("printf", -1, CONST, nullptr, fn_printf),
    SCALAR("unicode", 1, CONST, nullptr, fn_unicode),
    SCALAR("char", -1, CONST, nullptr, fn_char),
    SCALAR("abs", 1, CONST, nullptr, fn_abs),
    SCALAR("round", 1, CONST, nullptr, fn_round),
    SCALAR("round", 2, CONST, nullptr, fn_round),
    SCALAR("upper", 1, CONST, nullptr, fn_upper),
    SCALAR("lower", 1, CONST, nullptr, fn_lower),
    NO_IMPL("coalesce", 1, CONST, nullptr),
    NO_IMPL("coalesce", 0, CONST, nullptr),
    PLACEHOLDER("coalesce", -1, CONST | FN_COALESCE),
    SCALAR("hex", 1, CONST, nullptr, fn_hex),
    PLACEHOLDER("ifnull", 2, CONST | FN_COALESCE),
    PLACEHOLDER("unlikely", 1, CONST | FN_LIKELIHOOD),
    PLACEHOLDER("likelihood", 2, CONST | FN_LIKELIHOOD),
    PLACEHOLDER("likely", 1, CONST | FN_LIKELIHOOD),
    SCALAR("random", 0, 0, nullptr, fn_random),
    SCALAR("randomblob", 1, 0, nullptr, fn_randomblob),
    SCALAR("nullif", 2, CONST | FN_NEEDS_COLLATION, nullptr, fn_nullif),
    SCALAR("vexlor_version", 0, CONST, nullptr, fn_version),
    SCALAR("vexlor_source_id", 0, CONST, nullptr, fn_source_id),
    SCALAR("vexlor_log", 2, CONST, nullptr, fn_log),
    SCALAR("vexlor_compileoption_used", 1, CONST, nullptr, fn_compileoption_used),
    SCALAR("vexlor_compileoption_get", 1, CONST, nullptr, fn_compileoption_get),
    SCALAR("quote", 1, CONST, nullptr, fn_quote),
    SCALAR("last_insert_rowid", 0, 0, nullptr, fn_last_insert_rowid),
    SCALAR("changes", 0, 0, nullptr, fn_changes),
    SCALAR("total_changes", 0, 0, nullptr, fn_total_changes),
    SCALAR("replace", 3, CONST, nullptr, fn_replace),
    SCALAR("zeroblob", 1, CONST, nullptr, fn_zeroblob),
    SCALAR("load_extension", 1, CONST, nullptr, fn_load_extension),
    SCALAR("load_extension", 2, CONST, nullptr, fn_load_extension),
    AGGREGATE("sum", 1, 0, nullptr, fn_sum_step, fn_sum_final),
    AGGREGATE("total", 1, 0, nullptr, fn_sum_step, fn_total_final),
    AGGREGATE("avg", 1, 0, nullptr, fn_sum_step, fn_avg_final),
    AGGREGATE("count", 0, FN_COUNT, nullptr, fn_count_step, fn_count_final),
    AGGREGATE("count", 1, 0, nullptr, fn_count_step, fn_count_final),
    AGGREGATE("group_concat", 1, 0, nullptr, fn_group_concat_step, fn_group_concat_final),
    AGGREGATE("group_concat", 2, 0, nullptr, fn_group_concat_step, fn_group_concat_final),
    SCALAR("glob", 2, CONST | FN_LIKE | FN_CASE_SENSITIVE, pattern(&glob_info), fn_like),
    SCALAR("like", 2, CONST | FN_LIKE, pattern(&like_info_nocase), fn_like),
    SCALAR("like", 3, CONST | FN_LIKE, pattern(&like_info_nocase), fn_like),
    // Date and time.
    SCALAR("julianday", -1, CONST, nullptr, fn_julianday),
    SCALAR("date", -1, CONST, nullptr, fn_date),
    SCALAR("time", -1, CONST, nullptr, fn_time),
    SCALAR("datetime", -1, CONST, nullptr, fn_datetime),
    SCALAR("strftime", -1, CONST, nullptr, fn_strftime),
    SCALAR("current_time", 0, CONST, nullptr, fn_current_time),
    SCALAR("current_timestamp", 0, CONST, nullptr, fn_current_timestamp),
    SCALAR("current_date", 0, CONST, nullptr, fn_current_date),
};

#undef SCALAR
#undef AGGREGATE
#undef NO_IMPL
#undef PLACEHOLDER

// Derived from the array, so a new row is registered without a count to update.
constexpr int kBuiltinCount = sizeof builtin_list / sizeof builtin_list[0];

// True when the list's first record is linked into the registry (the
// registry may have been emptied since an earlier registration).
bool already_registered() {
  // The table is inserted in one call, so its first record can stand for the rest.
  const FunctionDef* first = &builtin_list[0];
  // The lookup gives the head of the chain of records with this name, which need not be the record
  // from this table.
  const FunctionDef* head = function_registry_find(builtin_functions(), first->name,
                                                   static_cast<int>(strlen(first->name)));
  for (const FunctionDef* p = head; p != nullptr; p = p->next_same_name) {
    // Compares addresses, not names: the table has two "ltrim" rows, and a record from elsewhere
    // with the same name must not count as this one.
    if (p == first) return true;
  }
  return false;
}

}  // namespace

ResultCode builtin_functions_register() {
  // The records themselves carry the registry's links, so inserting them again while they are
  // linked would overwrite links in use. Checking the registry instead of a static flag lets the
  // table be inserted again after the registry has been emptied.
  if (!already_registered()) builtin_functions_insert(builtin_list, kBuiltinCount);
  return VEXLOR_OK;
}
