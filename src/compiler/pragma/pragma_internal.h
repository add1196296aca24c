// The PRAGMA compiler's shared records: the pragma table, the state of
// one pragma being compiled, the readings of value texts and the small
// code helpers every handler uses.  Not for other folders.
#pragma once

#include <cstdint>

struct ParseContext;

// Pragma table flags.
inline constexpr uint8_t PRAGF_NEEDS_SCHEMA = 0x01;  // read the schema first
inline constexpr uint8_t PRAGF_READ_ONLY = 0x02;     // a value is ignored

enum PragmaHandler : uint8_t {
  PH_META,
  PH_FLAG,
  PH_INTEGRITY_CHECK,
  PH_PAGE_COUNT,
  PH_AUTO_VACUUM,
  PH_BUSY_TIMEOUT,
  PH_CACHE_SIZE,
  PH_CASE_SENSITIVE_LIKE,
  PH_COLLATION_LIST,
  PH_COMPILE_OPTIONS,
  PH_DATA_STORE_DIRECTORY,
  PH_DATABASE_LIST,
  PH_ENCODING,
  PH_INCREMENTAL_VACUUM,
  PH_INDEX_INFO,
  PH_INDEX_LIST,
  PH_JOURNAL_MODE,
  PH_JOURNAL_SIZE_LIMIT,
  PH_LOCKING_MODE,
  PH_MMAP_SIZE,
  PH_PAGE_SIZE,
  PH_SECURE_DELETE,
  PH_SHRINK_MEMORY,
  PH_SOFT_HEAP_LIMIT,
  PH_STATS,
  PH_SYNCHRONOUS,
  PH_TABLE_INFO,
  PH_TEMP_STORE,
  PH_TEMP_STORE_DIRECTORY,
  PH_THREADS,
  PH_WAL_CHECKPOINT,
};

struct PragmaEntry {
  const char* name;  // lower case
  PragmaHandler handler;
  uint8_t flags;        // PRAGF_*
  uint32_t argument;    // option-flag mask or meta value number
  const char* columns;  // '|'-separated result column names, or null
};

// The entry named `name` (case-insensitive), or null.  Borrowed (static).
const PragmaEntry* pragma_find(const char* name);
// Entries in the table, and entry i (static; null outside the table).
int pragma_entry_count();
const PragmaEntry* pragma_entry(int i);

// One pragma being compiled.  The texts are owned by compile_pragma.
struct PragmaCall {
  ParseContext* pc;
  const PragmaEntry* entry;
  int database;         // the addressed database
  bool database_named;  // PRAGMA schema.name
  const char* name;     // the pragma name as written (dequoted)
  const char* value;    // the value text, or null
  const char* db_name;  // the addressed database's name when named, else null
};

// ---- Value readings (pragma_values.cpp) ----
// The boolean/safety-level word routine: a leading digit reads the
// 32-bit integer; otherwise the words on/no/off/false/yes/true (and full,
// 2, unless omit_full) as whole words, any case; no match gives dflt.
int pragma_word_value(const char* z, bool omit_full, int dflt);
// Boolean: omit full, default 0; true when non-zero.
bool pragma_boolean(const char* z);
// Safety level: "full" allowed, default 1.
int pragma_safety_level(const char* z);
// The 32-bit reading; false on failure (*out then 0).  Null reads as 0
// with failure.
bool pragma_int32(const char* z, int32_t* out);
// The plain form: 0 for a missing value or a failure.
int32_t pragma_int32_plain(const char* z);
// The 64-bit reading; *out is set even when it fails.
bool pragma_int64(const char* z, int64_t* out);
// Case-insensitive whole-word comparison.
bool pragma_word_eq(const char* a, const char* b);

// ---- Code helpers (pragma.cpp) ----
// Sets the statement's result column names from a '|'-separated list
// (nothing under EXPLAIN or when names are already set).
void pragma_set_columns(ParseContext* pc, const char* names);
// One register with the value, one column named `name`, ResultRow.
void pragma_single_int(ParseContext* pc, const char* name, int64_t value);
// Int64 `value` into `target`.
void pragma_code_int64(ParseContext* pc, int64_t value, int target);
// Re-applies the pager flags of every open database (autocommit only).
void pragma_apply_pager_flags(ParseContext* pc);

// ---- Handlers ----
void pragma_settings(PragmaCall* call);   // pragma_settings.cpp
void pragma_reports(PragmaCall* call);    // pragma_reports.cpp
void pragma_integrity(PragmaCall* call);  // pragma_integrity.cpp
