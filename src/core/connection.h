// Connection: one open database and everything registered on it.
//
// A Connection owns its database slots (main, temp, attached), the
// registries of SQL functions and collating sequences, the limits, the
// option flags, the callbacks, the error state and the list of its
// prepared statements.  Every operation that changes it runs under its
// recursive mutex when it has one (a connection opened with the no-mutex
// flag has none and must be used by one thread at a time) and ends with
// api_exit (core/error.h).  The compiler and the VM read its fields
// directly.
#pragma once

#include <cstdint>

#include "core/hash.h"
#include "core/lookaside.h"
#include "core/result.h"

struct Vfs;
struct Statement;
struct Mutex;
struct TreeHandle;
struct SchemaDef;
struct VmValue;
struct FunctionContext;
struct Savepoint;
struct VTable;
struct Connection;

// ---- Connection states (Connection::state) ----
// Distinct non-zero words so that a stale or foreign pointer is unlikely
// to pass the state tests by accident.
inline constexpr uint32_t CONN_STATE_BUSY = 0x3c91e0d7;       // being opened
inline constexpr uint32_t CONN_STATE_OPEN = 0x5a17c2e9;       // open
inline constexpr uint32_t CONN_STATE_SICK = 0x61d4a38b;       // open failed
inline constexpr uint32_t CONN_STATE_ZOMBIE = 0x7e2b9f15;     // closed, waiting for its statements
inline constexpr uint32_t CONN_STATE_DESTROYING = 0xb5357930; // final release in progress
inline constexpr uint32_t CONN_STATE_CLOSED = 0x2f8d6c43;     // released

// ---- Option flags (Connection::flags) ----
inline constexpr int32_t DBF_FULL_FSYNC = 0x4;
inline constexpr int32_t DBF_CHECKPOINT_FULL_FSYNC = 0x8;
inline constexpr int32_t DBF_CACHE_SPILL = 0x10;
inline constexpr int32_t DBF_FULL_COLUMN_NAMES = 0x20;
inline constexpr int32_t DBF_SHORT_COLUMN_NAMES = 0x40;
inline constexpr int32_t DBF_COUNT_CHANGES = 0x80;
inline constexpr int32_t DBF_EMPTY_RESULT_CALLBACKS = 0x100;
inline constexpr int32_t DBF_WRITABLE_SCHEMA = 0x800 | 0x10000;  // both bits together
inline constexpr int32_t DBF_IGNORE_CHECKS = 0x2000;
inline constexpr int32_t DBF_READ_UNCOMMITTED = 0x4000;
inline constexpr int32_t DBF_LEGACY_FILE_FORMAT = 0x8000;
inline constexpr int32_t DBF_REVERSE_ORDER = 0x20000;
inline constexpr int32_t DBF_RECURSIVE_TRIGGERS = 0x40000;
inline constexpr int32_t DBF_FOREIGN_KEYS = 0x80000;
inline constexpr int32_t DBF_AUTO_INDEX = 0x100000;
inline constexpr int32_t DBF_PREFER_BUILTIN = 0x200000;
inline constexpr int32_t DBF_LOAD_EXTENSION = 0x400000;
inline constexpr int32_t DBF_ENABLE_TRIGGER = 0x800000;
inline constexpr int32_t DBF_DEFER_FOREIGN_KEYS = 0x1000000;
inline constexpr int32_t DBF_QUERY_ONLY = 0x2000000;
// Flags of a new connection: triggers, automatic indexes, short column
// names, cache spill.
inline constexpr int32_t DBF_DEFAULTS = 0x900050;

// ---- Limits (index into Connection::limits) ----
enum LimitIndex : int {
  LIMIT_LENGTH = 0,
  LIMIT_SQL_LENGTH = 1,
  LIMIT_COLUMN = 2,
  LIMIT_EXPR_DEPTH = 3,
  LIMIT_COMPOUND_SELECT = 4,
  LIMIT_VDBE_OP = 5,
  LIMIT_FUNCTION_ARG = 6,
  LIMIT_ATTACHED = 7,
  LIMIT_LIKE_PATTERN_LENGTH = 8,
  LIMIT_VARIABLE_NUMBER = 9,
  LIMIT_TRIGGER_DEPTH = 10,
  LIMIT_WORKER_THREADS = 11,
};
inline constexpr int LIMIT_COUNT = 12;
// Hard maximum of each limit (also the default, except worker threads,
// whose default is 0).
extern const int32_t limit_hard_max[LIMIT_COUNT];

// ---- conn_config options ----
inline constexpr int CONN_CONFIG_LOOKASIDE = 1001;
inline constexpr int CONN_CONFIG_ENABLE_FKEY = 1002;
inline constexpr int CONN_CONFIG_ENABLE_TRIGGER = 1003;

// ---- Text encodings ----
inline constexpr uint8_t TEXT_ENC_UTF8 = 1;
inline constexpr uint8_t TEXT_ENC_UTF16LE = 2;
inline constexpr uint8_t TEXT_ENC_UTF16BE = 3;
inline constexpr uint8_t TEXT_ENC_UTF16 = 4;     // native order; registration only
inline constexpr uint8_t TEXT_ENC_ANY = 5;       // registration only
inline constexpr uint8_t TEXT_ENC_UTF16_ALIGNED = 8;

// ---- SQL functions ----
using FunctionCallback = void (*)(FunctionContext* ctx, int argc, VmValue** argv);
using FunctionFinal = void (*)(FunctionContext* ctx);

// Shared by every definition registered with the same destroy callback
// and user data; freed after the callback runs when the count drops to 0.
struct FunctionDestructor {
  int32_t ref_count;
  void (*destroy)(void* user_data);
  void* user_data;
};

// FunctionDef flag bits (the low two bits hold the text encoding).
inline constexpr uint16_t FN_ENC_MASK = 0x0003;
inline constexpr uint16_t FN_DETERMINISTIC = 0x0800;

struct FunctionDef {
  int16_t arg_count;           // -1: any number
  uint16_t flags;              // FN_ENC_MASK, FN_DETERMINISTIC, built-in bits
  void* user_data;
  FunctionDef* next_same_name; // other counts/encodings of this name
  FunctionCallback scalar;
  FunctionCallback step;
  FunctionFinal finalize;
  const char* name;            // for registered ones: stored right after the record
  FunctionDef* next_in_bucket; // next name in the same bucket
  FunctionDestructor* destructor;
};

inline constexpr int FUNCTION_BUCKETS = 23;
struct FunctionRegistry {
  FunctionDef* buckets[FUNCTION_BUCKETS];
};

// ---- Collating sequences ----
using CollationCompare = int (*)(void* user_data, int n1, const void* a, int n2, const void* b);

struct CollationDef {
  char* name;               // the block's name text (borrowed from the block)
  uint8_t encoding;         // 1..3, plus 8 when UTF-16 aligned was asked for
  void* user_data;
  CollationCompare compare; // null: not defined for this encoding
  void (*destroy)(void* user_data);
};

// ---- Callback types ----
using BusyCallback = int (*)(void* arg, int retries);
using ProgressCallback = int (*)(void* arg);
using AuthorizerCallback = int (*)(void* arg, int action, const char* a, const char* b,
                                   const char* db, const char* trigger);
using TraceCallback = void (*)(void* arg, const char* sql);
using ProfileCallback = void (*)(void* arg, const char* sql, uint64_t nanoseconds);
using CommitCallback = int (*)(void* arg);
using RollbackCallback = void (*)(void* arg);
using UpdateCallback = void (*)(void* arg, int op, const char* db, const char* table,
                                int64_t rowid);
using WalCallback = int (*)(void* arg, Connection* conn, const char* db, int frames);
using CollationNeeded = void (*)(void* arg, Connection* conn, int enc, const char* name);
using CollationNeeded16 = void (*)(void* arg, Connection* conn, int enc, const void* name);

// An extension's entry point: (connection, out message, routine table).
// The message, if set, is owned by the caller of the entry point and
// freed with mem_free.
using ExtensionEntry = int (*)(Connection* conn, char** message, const void* routines);

// One database of a connection: slot 0 "main", slot 1 "temp", then the
// attached ones.
struct DatabaseSlot {
  const char* name;      // "main", "temp" or the attach name (owned by the connection)
  TreeHandle* tree;      // null for an unopened temp database
  uint8_t safety_level;  // 3 for main, 1 for temp
  SchemaDef* schema;
};

struct Connection {
  Vfs* vfs;
  Statement* statements;
  CollationDef* default_collation;
  Mutex* mutex;
  DatabaseSlot* databases;
  int32_t database_count;
  int32_t flags;
  int64_t last_rowid;
  int64_t mmap_limit;
  int32_t open_flags;
  int32_t err_code;
  int32_t err_mask;
  uint16_t optimisations_off;
  uint8_t text_encoding;
  uint8_t autocommit;
  uint8_t temp_store;
  uint8_t out_of_memory;
  uint8_t default_locking_mode;
  uint8_t next_autovacuum;
  uint8_t suppress_errors;
  uint8_t is_transaction_savepoint;  // PRAGMA/savepoint bookkeeping
  uint8_t vtab_on_conflict;          // conflict mode seen by a virtual table
  uint8_t mode_spare;
  int32_t next_page_size;
  uint32_t state;
  int32_t changes;
  int32_t total_changes;
  int32_t limits[LIMIT_COUNT];
  int32_t max_sorter_mmap;
  // Schema initialisation (compiler/schema).
  uint8_t init_db;
  uint8_t init_busy;
  uint8_t init_orphan_trigger;
  int32_t active_statements;
  int32_t writing_statements;
  int32_t reading_statements;
  int32_t extension_count;
  void** extensions;  // library handles, owned; array from mem_alloc
  TraceCallback trace;
  void* trace_arg;
  ProfileCallback profile;
  void* profile_arg;
  void* commit_arg;
  CommitCallback commit_hook;
  void* rollback_arg;
  RollbackCallback rollback_hook;
  void* update_arg;
  UpdateCallback update_hook;
  WalCallback wal_hook;
  void* wal_arg;
  CollationNeeded collation_needed;
  CollationNeeded16 collation_needed16;
  void* collation_needed_arg;
  VmValue* err_message;  // created on first use; NULL-valued when no message
  volatile int32_t interrupted;
  Lookaside lookaside;
  AuthorizerCallback authorizer;
  void* authorizer_arg;
  ProgressCallback progress;
  void* progress_arg;
  int32_t progress_interval;
  // Virtual tables (compiler/vtab).
  int32_t vtab_count;
  VTable** vtab_transaction;
  Hash modules;
  void* vtab_constructing;
  VTable* vtab_disconnect;
  FunctionRegistry functions;
  Hash collations;  // name -> block of three CollationDefs + name
  BusyCallback busy_handler;
  void* busy_arg;
  int32_t busy_retries;  // of the current wait; -1: gave up for this run
  DatabaseSlot static_slots[2];
  Savepoint* savepoints;
  int32_t busy_timeout;
  int32_t savepoint_count;
  int32_t statement_transactions;
  int64_t deferred_constraints;
  int64_t deferred_immediate;
  int* freed_bytes;
};

// ---- State tests ----
// The open test: state is open.
bool conn_is_open(const Connection* conn);
// Open, busy or sick; otherwise logs "API call with invalid database
// connection pointer" and answers false.
bool conn_state_ok(const Connection* conn);
// The safety test of most operations: logs with "NULL" for a null
// connection, with "unopened" for one that is not open, and answers false.
bool conn_safety_check(const Connection* conn);

// ---- Open and close (conn_open.cpp, conn_close.cpp) ----
// Opens `name` with open flags `flags` through the vfs named `vfs_name`
// (null: the default).  On every result but out of memory *out receives
// the connection (sick on failure; the caller closes it); on out of
// memory *out is null.
ResultCode conn_open(const char* name, Connection** out, int flags, const char* vfs_name);
// OK, misuse for a connection that is neither open, busy nor sick, BUSY
// while statements or backups remain (the connection stays open).
ResultCode conn_close(Connection* conn);
// Like conn_close but never BUSY: the connection becomes a zombie and is
// released when its last statement or backup goes.
ResultCode conn_close_deferred(Connection* conn);
// Called, with the connection's mutex entered exactly once, by the
// statement interface after a finalize and by backup when it finishes:
// leaves the mutex and, if the connection is a zombie that nothing holds
// any more, releases it (conn is then gone).
void conn_leave_and_release_zombie(Connection* conn);

// ---- Counters and simple controls ----
int32_t conn_changes(const Connection* conn);
int32_t conn_total_changes(const Connection* conn);
int64_t conn_last_rowid(const Connection* conn);
void conn_interrupt(Connection* conn);  // no mutex; safe from another thread
// Marks every statement of the connection expired (to be recompiled).
void conn_expire_statements(Connection* conn);

// ---- Busy handling (busy.cpp) ----
ResultCode conn_busy_handler(Connection* conn, BusyCallback callback, void* arg);
ResultCode conn_busy_timeout(Connection* conn, int ms);
// Consults the busy handler for one BUSY met while beginning a
// transaction: true to retry.  Keeps busy_retries as described above.
bool conn_invoke_busy_handler(Connection* conn);
// The default handler (argument: the connection).
int conn_default_busy_handler(void* conn, int retries);
// Sleeps through the default vfs; returns the milliseconds slept.
int conn_sleep(int ms);
// Tests replace the sleep used by the default busy handler: (vfs or
// null, microseconds) -> microseconds slept.  Null restores the vfs sleep.
using SleepHook = int (*)(Vfs* vfs, int microseconds);
void conn_set_sleep_hook_for_test(SleepHook hook);

// ---- Callback setters (conn_config.cpp) ----
ResultCode conn_progress_handler(Connection* conn, int instructions, ProgressCallback callback,
                                 void* arg);
ResultCode conn_set_authorizer(Connection* conn, AuthorizerCallback callback, void* arg);
// Each returns the previous argument.
void* conn_trace(Connection* conn, TraceCallback callback, void* arg);
void* conn_profile(Connection* conn, ProfileCallback callback, void* arg);
void* conn_commit_hook(Connection* conn, CommitCallback callback, void* arg);
void* conn_rollback_hook(Connection* conn, RollbackCallback callback, void* arg);
void* conn_update_hook(Connection* conn, UpdateCallback callback, void* arg);
void* conn_wal_hook(Connection* conn, WalCallback callback, void* arg);
ResultCode conn_collation_needed(Connection* conn, void* arg, CollationNeeded callback);
// Previous value; -1 for an index outside 0..11.  value >= 0 is stored,
// capped at the hard maximum; a negative value only reads.
int conn_limit(Connection* conn, int index, int value);
ResultCode conn_config(Connection* conn, int option, ...);

// ---- Functions (function_registry.cpp) ----
// Misuse for a null name, a scalar with step/final, a step without final
// (or the reverse), a count outside -1..127 or a name over 255 bytes.
ResultCode conn_create_function(Connection* conn, const char* name, int arg_count, int enc_flags,
                                void* user_data, FunctionCallback scalar, FunctionCallback step,
                                FunctionFinal finalize, void (*destroy)(void*));
ResultCode conn_overload_function(Connection* conn, const char* name, int arg_count);
// The best definition of name[0..length) for (arg_count, enc), or null.
// With create, a missing exact match is created (null on out of memory).
// Borrowed until the connection closes or the function is redefined.
FunctionDef* conn_find_function(Connection* conn, const char* name, int length, int arg_count,
                                uint8_t enc, bool create);
// Frees every registered definition (final release).
void conn_free_functions(Connection* conn);

// The process-wide registry of built-in functions (filled by the
// built-in function library at initialisation).
FunctionRegistry* builtin_functions();
// Empties the built-in registry (the definitions are static; nothing is freed).
void builtin_functions_init();
// Adds statically allocated definitions to the built-in registry.
void builtin_functions_insert(FunctionDef* defs, int count);
// Bucket of a name: (length + lower-cased first byte) mod 23.
int function_bucket(const char* name, int length);
// Registry search shared by both registries: the definition with name
// name[0..length) heading its same-name chain, or null.
FunctionDef* function_registry_find(const FunctionRegistry* reg, const char* name, int length);

// ---- Collations (collation.cpp) ----
ResultCode conn_create_collation(Connection* conn, const char* name, int enc, void* user_data,
                                 CollationCompare compare, void (*destroy)(void*));
// The entry for `enc` (1..3) in name's block (null name: the default
// collation).  With create a missing block is made.  Null when absent or
// on out of memory.  Borrowed until the connection closes.
CollationDef* conn_find_collation(Connection* conn, uint8_t enc, const char* name, bool create);
// Registers BINARY (UTF-8, UTF-16BE, UTF-16LE), NOCASE and RTRIM.
ResultCode conn_register_builtin_collations(Connection* conn);
// Calls every destroy callback and frees every block (final release).
void conn_free_collations(Connection* conn);
// The built-in compare functions.
int collation_binary(void* user_data, int n1, const void* a, int n2, const void* b);
int collation_nocase(void* user_data, int n1, const void* a, int n2, const void* b);

// ---- Extensions (extension.cpp) ----
ResultCode conn_enable_load_extension(Connection* conn, int on);
// *message (owned by the caller, mem_free) receives the error text on failure.
ResultCode conn_load_extension(Connection* conn, const char* file, const char* entry,
                               char** message);
// Closes every loaded library (final release).
void conn_unload_extensions(Connection* conn);
ResultCode auto_extension_add(ExtensionEntry entry);
bool auto_extension_cancel(ExtensionEntry entry);
void auto_extension_reset();
// Runs the automatic extensions on a new connection (step of open).
ResultCode conn_run_auto_extensions(Connection* conn);
