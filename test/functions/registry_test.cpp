// The built-in list in the process-wide registry: every name and
// argument count resolves to the right kind of entry, and registering
// again (also after the registry was emptied) leaves one copy.
#include "func_fixture.h"

namespace {

// The entry of exactly (name, n) in the built-in registry, or null.
FunctionDef* exact_entry(const char* name, int n) {
  // The lookup gives the first entry of the name, and next_same_name leads on to its other
  // argument counts. The count must match exactly, so asking for "min" with -1 finds only an entry
  // stored with -1, not one that would merely accept the call.
  for (FunctionDef* p = function_registry_find(builtin_functions(), name,
                                               static_cast<int>(std::strlen(name)));
       p != nullptr; p = p->next_same_name) {
    if (p->arg_count == n) return p;
  }
  return nullptr;
}

// Counts the entries that share a name. The cap of 100 keeps the test from hanging if registering
// a second time were to link a chain back onto itself; the result is then 100 and the comparison
// with the expected length fails.
int chain_length(const char* name) {
  int count = 0;
  for (FunctionDef* p = function_registry_find(builtin_functions(), name,
                                               static_cast<int>(std::strlen(name)));
       p != nullptr && count < 100; p = p->next_same_name) {
    count++;
  }
  return count;
}

// kNone is for entries that are present but have no scalar function and no step and finalize pair,
// such as min with no arguments or coalesce with one.
enum Kind { kScalar, kAggregate, kNone };

struct Entry {
  const char* name;
  int n;
  Kind kind;
  uint16_t flags;  // bits that must be set
};

TEST(Registry, EveryEntry) {
  FuncEnv env;
  const uint16_t C = FN_CONSTANT;
  // The counts are those stored in the entries: -1 stands in its own row beside exact counts, so
  // min needs three rows, for -1, 0 and 1.
  const std::vector<Entry> entries = {
      {"ltrim", 1, kScalar, C}, {"ltrim", 2, kScalar, C}, {"rtrim", 2, kScalar, C},
      {"trim", 1, kScalar, C}, {"min", -1, kScalar, C | FN_NEEDS_COLLATION},
      {"min", 0, kNone, C}, {"min", 1, kAggregate, FN_MINMAX | FN_NEEDS_COLLATION},
      {"max", -1, kScalar, C | FN_NEEDS_COLLATION}, {"max", 0, kNone, C},
      {"max", 1, kAggregate, FN_MINMAX}, {"typeof", 1, kScalar, C | FN_TYPEOF},
      {"length", 1, kScalar, C | FN_LENGTH}, {"instr", 2, kScalar, C},
      {"substr", 2, kScalar, C}, {"substr", 3, kScalar, C}, {"printf", -1, kScalar, C},
      {"unicode", 1, kScalar, C}, {"char", -1, kScalar, C}, {"abs", 1, kScalar, C},
      {"round", 1, kScalar, C}, {"round", 2, kScalar, C}, {"upper", 1, kScalar, C},
      {"lower", 1, kScalar, C}, {"coalesce", 0, kNone, C}, {"coalesce", 1, kNone, C},
      {"coalesce", -1, kScalar, C | FN_COALESCE}, {"hex", 1, kScalar, C},
      {"ifnull", 2, kScalar, C | FN_COALESCE}, {"unlikely", 1, kScalar, C | FN_LIKELIHOOD},
      {"likelihood", 2, kScalar, C | FN_LIKELIHOOD}, {"likely", 1, kScalar, C | FN_LIKELIHOOD},
      {"random", 0, kScalar, 0}, {"randomblob", 1, kScalar, 0},
      {"nullif", 2, kScalar, C | FN_NEEDS_COLLATION}, {"vexlor_version", 0, kScalar, C},
      {"vexlor_source_id", 0, kScalar, C}, {"vexlor_log", 2, kScalar, C},
      {"vexlor_compileoption_used", 1, kScalar, C}, {"vexlor_compileoption_get", 1, kScalar, C},
      {"quote", 1, kScalar, C}, {"last_insert_rowid", 0, kScalar, 0},
      {"changes", 0, kScalar, 0}, {"total_changes", 0, kScalar, 0},
      {"replace", 3, kScalar, C}, {"zeroblob", 1, kScalar, C},
      {"load_extension", 1, kScalar, C}, {"load_extension", 2, kScalar, C},
      {"sum", 1, kAggregate, 0}, {"total", 1, kAggregate, 0}, {"avg", 1, kAggregate, 0},
      {"count", 0, kAggregate, FN_COUNT}, {"count", 1, kAggregate, 0},
      {"group_concat", 1, kAggregate, 0}, {"group_concat", 2, kAggregate, 0},
      {"glob", 2, kScalar, C | FN_LIKE | FN_CASE_SENSITIVE}, {"like", 2, kScalar, C | FN_LIKE},
      {"like", 3, kScalar, C | FN_LIKE},
  };
  for (const Entry& e : entries) {
    FunctionDef* def = exact_entry(e.name, e.n);
    ASSERT_NE(def, nullptr) << e.name << "/" << e.n;
    EXPECT_EQ(def->flags & FN_ENC_MASK, TEXT_ENC_UTF8) << e.name;
    // Masking with the expected bits means extra flags go unnoticed, and a row with 0 passes
    // whatever the entry holds. Flags that must be absent therefore need the separate checks after
    // the loop.
    EXPECT_EQ(def->flags & e.flags, e.flags) << e.name << "/" << e.n;
    // Both comparisons run for every row, so a scalar must not also be a complete aggregate, and a
    // kNone row must fail both tests.
    EXPECT_EQ(def->scalar != nullptr, e.kind == kScalar) << e.name << "/" << e.n;
    EXPECT_EQ(def->step != nullptr && def->finalize != nullptr, e.kind == kAggregate)
        << e.name << "/" << e.n;
  }
  // Only the scalar form of min/max is deterministic; the counters and
  // random are not.
  EXPECT_FALSE(exact_entry("min", 1)->flags & FN_CONSTANT);
  EXPECT_FALSE(exact_entry("random", 0)->flags & FN_CONSTANT);
  EXPECT_FALSE(exact_entry("changes", 0)->flags & FN_CONSTANT);
  // Trim's user data says which ends it trims.
  EXPECT_EQ(reinterpret_cast<intptr_t>(exact_entry("ltrim", 1)->user_data), 1);
  // The values combine as bits: 1 for the left end, 2 for the right end, and 1 | 2 = 3 for both.
  EXPECT_EQ(reinterpret_cast<intptr_t>(exact_entry("rtrim", 1)->user_data), 2);
  EXPECT_EQ(reinterpret_cast<intptr_t>(exact_entry("trim", 2)->user_data), 3);
  // Lookup is case-insensitive, and a count without an entry finds none.
  EXPECT_NE(find_function(env, "UPPER", 1), nullptr);
  EXPECT_EQ(find_function(env, "upper", 2), nullptr);
  EXPECT_EQ(find_function(env, "no_such_function", 1), nullptr);
}

TEST(Registry, RegisteringAgainKeepsOneCopy) {
  FuncEnv env;
  // The lengths are taken before anything is registered again. "like" has entries for two and
  // three arguments, giving 2; "min" has -1, 0 and 1, giving 3.
  const int like = chain_length("like");
  const int min = chain_length("min");
  ASSERT_EQ(like, 2);
  ASSERT_EQ(min, 3);
  EXPECT_EQ(builtin_functions_register(), VEXLOR_OK);
  EXPECT_EQ(chain_length("like"), like);
  EXPECT_EQ(chain_length("min"), min);
  // Init empties the registry, as the failed lookup after it shows. Registering must follow within
  // this test, because the registry is shared by the whole process and the final call to upper
  // resolves through it.
  builtin_functions_init();
  EXPECT_EQ(find_function(env, "upper", 1), nullptr);
  EXPECT_EQ(builtin_functions_register(), VEXLOR_OK);
  EXPECT_EQ(chain_length("min"), min);
  EXPECT_EQ(sql(env, "upper", {"'x'"}), "'X'");
}

}  // namespace
