// The pragmas that read or change one setting: meta values of the file,
// option flags of the connection, and the settings of a database's
// B-tree and pager.  Most apply the change while compiling (the program
// is run-once, so it is applied again at every run); the meta values,
// the auto-vacuum switch, journal_mode, the page counts and
// incremental_vacuum act through instructions when the program runs.
#include <cstdlib>

#include "btree/tree_handle.h"
#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/pragma/pragma_internal.h"
#include "compiler/schema/schema.h"
#include "compiler/schema/schema_internal.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/global_config.h"
#include "core/mem.h"
#include "functions/builtins.h"
#include "os/vfs.h"
#include "pager/pager.h"
#include "vm/program.h"

namespace {

// May be null for a slot whose database is not open, so callers test the result before using it.
TreeHandle* tree_of(const PragmaCall* call) {
  return call->pc->connection->databases[call->database].tree;
}

void meta_value(PragmaCall* call) {
  ParseContext* pc = call->pc;
  const int db = call->database;
  const int meta = int(call->entry->argument);
  if (call->value == nullptr) {
    emit(pc, OP_Transaction, db, 0);
    emit(pc, OP_ReadCookie, db, 1, meta);
    pragma_set_columns(pc, call->name);
    emit(pc, OP_ResultRow, 1, 1);
  } else {
    emit(pc, OP_Transaction, db, 1);
    // Text that does not read as a 32-bit integer is stored as 0 and raises no error.
    emit(pc, OP_Integer, pragma_int32_plain(call->value), 1);
    emit(pc, OP_SetCookie, db, meta, 1);
  }
}

void option_flag(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  int32_t mask = int32_t(call->entry->argument);
  if (call->value == nullptr) {
    pragma_single_int(pc, call->entry->name, (conn->flags & mask) != 0 ? 1 : 0);
    return;
  }
  // Foreign-key enforcement cannot change inside a transaction: the
  // deferred-violation counters would lose their meaning.
  if (!conn->autocommit) mask &= ~DBF_FOREIGN_KEYS;
  if (pragma_boolean(call->value)) {
    conn->flags |= mask;
  } else {
    conn->flags &= ~mask;
    // Turning deferral off also drops the count of deferred violations, which has no meaning
    // without it.
    if (mask & DBF_DEFER_FOREIGN_KEYS) conn->deferred_immediate = 0;
  }
  // Statements compiled under the old setting are compiled again.
  emit(pc, OP_Expire, 0);
  // Some of the connection's flag bits are handed on to the pagers, so they are pushed again after
  // a change.
  pragma_apply_pager_flags(pc);
}

void auto_vacuum(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  TreeHandle* tree = tree_of(call);
  if (call->value == nullptr) {
    pragma_single_int(pc, "auto_vacuum", tree != nullptr ? tree_auto_vacuum(tree) : 0);
    return;
  }
  int mode = 0;
  if (pragma_word_eq(call->value, "none")) {
    mode = 0;
  } else if (pragma_word_eq(call->value, "full")) {
    mode = 1;
  } else if (pragma_word_eq(call->value, "incremental")) {
    mode = 2;
  } else {
    mode = pragma_int32_plain(call->value);
    // Numbers outside 0 to 2 fall back to none, as does text that is neither a known word nor a
    // number.
    if (mode < 0 || mode > 2) mode = 0;
  }
  // Recorded even when the database has no tree or the tree refuses the mode, so the connection
  // remembers the request in either case.
  conn->next_autovacuum = uint8_t(mode);
  if (tree == nullptr || tree_set_auto_vacuum(tree, mode) != VEXLOR_OK) return;
  if (mode == 0) return;
  // An auto-vacuum database switches between full and incremental; a
  // database that is not one (largest root 0) is left alone.
  const int db = call->database;
  emit(pc, OP_Transaction, db, 1);
  emit(pc, OP_ReadCookie, db, 1, 4);
  // A non-zero value in register 1 jumps over the Halt to the write below. The jump is emitted
  // without a target and patched once that address is known.
  const int jump = emit(pc, OP_If, 1);
  emit(pc, OP_Halt);
  program_change_p2(codegen_program(pc), jump, current_address(pc));
  // The stored value is 0 for full (mode 1) and 1 for incremental (mode 2), hence mode - 1.
  emit(pc, OP_Integer, mode - 1, 1);
  emit(pc, OP_SetCookie, db, 7, 1);
}

void cache_size(PragmaCall* call) {
  ParseContext* pc = call->pc;
  SchemaDef* schema = schema_get(pc->connection, call->database);
  if (schema == nullptr) return;
  if (call->value != nullptr) {
    // The schema record holds the setting that queries report, and an open tree receives the same
    // number at once. Setting it returns no row.
    schema->cache_size = pragma_int32_plain(call->value);
    if (TreeHandle* tree = tree_of(call)) tree_set_cache_size(tree, schema->cache_size);
    return;
  }
  pragma_single_int(pc, "cache_size", schema->cache_size);
}

// The directories are process-wide texts; a new one must be a directory
// the vfs can read and write.
void directory(PragmaCall* call, bool temp) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  if (call->value == nullptr) {
    const char* dir = temp ? os_temp_directory() : os_data_directory();
    // With no directory set, the query yields no row and no column name.
    if (dir == nullptr) return;
    pragma_set_columns(pc, call->entry->name);
    emit4(pc, OP_String8, 0, 1, 0, dir, 0);
    emit(pc, OP_ResultRow, 1, 1);
    return;
  }
  // An empty text skips the probe because it means "no directory" and is passed on as null below.
  // Any other text must pass the probe before anything is closed or changed.
  if (call->value[0] != 0) {
    int ok = 0;
    Vfs* vfs = conn->vfs;
    if (vfs == nullptr || vfs->xProbe(vfs, call->value, PROBE_READWRITE, &ok) != VEXLOR_OK ||
        ok == 0) {
      parse_error(pc, "not a writable directory");
      return;
    }
  }
  // A temp_store of 2 means memory, so only the other settings have temporary files whose
  // directory matters.
  if (temp && conn->temp_store <= 1) {
    // Temporary files already open keep the old directory; closing the
    // temp database lets it reopen in the new one.  A temp database in
    // use simply keeps the old directory.
    TreeHandle* t = conn->database_count > 1 ? conn->databases[1].tree : nullptr;
    // Closing is allowed only outside a transaction and with the tree idle. The slot is then
    // cleared before the schemas are reset, so nothing reaches the closed handle through it.
    if (t != nullptr && conn->autocommit && t->in_trans == TREE_TRANS_NONE) {
      (void)tree_close(t);
      conn->databases[1].tree = nullptr;
      schema_reset_all(conn);
    }
  }
  const char* dir = call->value[0] != 0 ? call->value : nullptr;
  const ResultCode rc = temp ? os_set_temp_directory(dir) : os_set_data_directory(dir);
  // Running out of memory is recorded on the connection; other result codes are dropped.
  if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
}

void encoding(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  static const struct {
    const char* name;
    uint8_t enc;
  } kNames[] = {
      {"UTF8", TEXT_ENC_UTF8},        {"UTF-8", TEXT_ENC_UTF8},      {"UTF-16le", TEXT_ENC_UTF16LE},
      {"UTF-16be", TEXT_ENC_UTF16BE}, {"UTF16le", TEXT_ENC_UTF16LE}, {"UTF16be", TEXT_ENC_UTF16BE},
      {"UTF-16", TEXT_ENC_UTF16LE},   {"UTF16", TEXT_ENC_UTF16LE},
  };
  // The schema is read before answering, so that the encoding reported is the one in force after
  // loading. The report table is indexed by the encoding number, and a number above 3 is answered
  // as 1, UTF-8.
  if (call->value == nullptr) {
    if (schema_read_if_needed(pc) != VEXLOR_OK) return;
    static const char* const kReport[] = {"UTF-8", "UTF-8", "UTF-16le", "UTF-16be"};
    const uint8_t enc = conn->text_encoding <= 3 ? conn->text_encoding : 1;
    pragma_set_columns(pc, "encoding");
    emit4(pc, OP_String8, 0, 1, 0, kReport[enc], 0);
    emit(pc, OP_ResultRow, 1, 1);
    return;
  }
  // The encoding of a database with content is fixed.
  SchemaDef* main = conn->databases[0].schema;
  // A request that comes too late is ignored without an error, even if its name is unknown,
  // because this test precedes the name lookup.
  if (main != nullptr && (main->flags & SCHEMA_LOADED) && !(main->flags & SCHEMA_EMPTY)) return;
  for (const auto& n : kNames) {
    if (pragma_word_eq(call->value, n.name)) {
      // The schema layer stores and reads its texts as UTF-8 only, so a
      // UTF-16 database could not read back its own schema: such a
      // request is ignored like one for a database with content.
      if (n.enc != TEXT_ENC_UTF8) return;
      // The connection and the main schema each hold a copy of the encoding, and both are updated
      // so that they agree.
      conn->text_encoding = n.enc;
      if (SchemaDef* s = schema_get(conn, 0)) s->text_encoding = n.enc;
      return;
    }
  }
  parse_error(pc, "unsupported encoding: %s", call->value);
}

void incremental_vacuum(PragmaCall* call) {
  ParseContext* pc = call->pc;
  int32_t limit = 0;
  // A missing, unreadable or non-positive limit means "as many steps as there are", expressed as
  // the largest 32-bit count.
  if (call->value == nullptr || !pragma_int32(call->value, &limit) || limit < 1) {
    limit = 2147483647;
  }
  schema_begin_write(pc, 0, call->database);
  emit(pc, OP_Integer, limit, 1);
  // Register 1 counts down the steps left. With a limit of 3 the loop body runs three times: the
  // third AddImm leaves 0 and IfPos falls through. IncrVacuum leaves the loop early through its
  // jump, patched at the end, when there is nothing more to do.
  const int top = current_address(pc);
  const int step = emit(pc, OP_IncrVacuum, call->database);
  // Each step yields a row with no columns, which hands control back to the caller, so the program
  // must be stepped to its end for the whole vacuum to happen.
  emit(pc, OP_ResultRow, 1, 0);
  emit(pc, OP_AddImm, 1, -1);
  emit(pc, OP_IfPos, 1, top);
  program_change_p2(codegen_program(pc), step, current_address(pc));
}

void journal_mode(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  int mode = JOURNAL_QUERY;
  int db = call->database;
  if (call->value != nullptr) {
    // The first mode whose name begins with the whole value ("del", "w").
    for (int m = JOURNAL_DELETE; m <= JOURNAL_WAL && mode == JOURNAL_QUERY; ++m) {
      const char* name = journal_mode_name(m);
      const char* v = call->value;
      int i = 0;
      // Setting bit 0x20 lowers the letters of the value, and the table names are already lower
      // case. The match counts only if the value is used up: "WAL" matches "wal", while "walx"
      // stops at the name's end with 'x' left over and fails.
      while (v[i] != 0 && name[i] != 0 && (v[i] | 0x20) == name[i]) {
        ++i;
      }
      if (v[i] == 0) mode = m;
    }
  }
  // A query without a schema name is answered for the main database alone.
  if (mode == JOURNAL_QUERY && !call->database_named) db = 0;
  pragma_set_columns(pc, "journal_mode");
  // Every instruction writes its answer to register 1, so the last one emitted decides the row.
  // Counting down puts slot 0 last, and a change made to all databases therefore reports the main
  // database's mode.
  for (int i = conn->database_count - 1; i >= 0; --i) {
    if (conn->databases[i].tree == nullptr) continue;
    if (i == db || (mode != JOURNAL_QUERY && !call->database_named)) {
      emit(pc, OP_JournalMode, i, 1, mode);
    }
  }
  emit(pc, OP_ResultRow, 1, 1);
}

void journal_size_limit(PragmaCall* call) {
  // -2 stands for "no value given" and is passed on as a query. Written values below -1 are raised
  // to -1, so that a user's -5 cannot be mistaken for that marker.
  int64_t limit = -2;
  if (call->value != nullptr) {
    (void)pragma_int64(call->value, &limit);
    if (limit < -1) limit = -1;
  }
  TreeHandle* tree = tree_of(call);
  const int64_t now = tree != nullptr ? pager_journal_size_limit(tree_pager(tree), limit) : 0;
  pragma_single_int(call->pc, "journal_size_limit", now);
}

void locking_mode(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  int mode = LOCKING_QUERY;
  if (pragma_word_eq(call->value, "exclusive")) mode = LOCKING_EXCLUSIVE;
  if (pragma_word_eq(call->value, "normal")) mode = LOCKING_NORMAL;
  // Staying at the query value means "ask a pager below". Only an unnamed query is answered from
  // the connection's default without touching one.
  int result = LOCKING_QUERY;
  if (!call->database_named) {
    if (mode == LOCKING_QUERY) {
      result = conn->default_locking_mode;
    } else {
      // Attached databases follow the default; temp is left alone.
      for (int i = 2; i < conn->database_count; ++i) {
        if (conn->databases[i].tree != nullptr) {
          (void)pager_locking_mode(tree_pager(conn->databases[i].tree), mode);
        }
      }
      conn->default_locking_mode = uint8_t(mode);
    }
  }
  if (result == LOCKING_QUERY) {
    TreeHandle* tree = conn->databases[call->database_named ? call->database : 0].tree;
    // The pager's return value is reported, not the request, so the row shows the mode actually in
    // force. A database that is not open reports normal.
    result = tree != nullptr ? pager_locking_mode(tree_pager(tree), mode) : LOCKING_NORMAL;
  }
  pragma_set_columns(pc, "locking_mode");
  emit4(pc, OP_String8, 0, 1, 0, result == LOCKING_EXCLUSIVE ? "exclusive" : "normal",
        ARG4_STATIC_TEXT);
  emit(pc, OP_ResultRow, 1, 1);
}

void mmap_size(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  if (call->value != nullptr) {
    int64_t size = 0;
    (void)pragma_int64(call->value, &size);
    // A negative size asks for the process-wide default.
    if (size < 0) size = global_config.mmap_size;
    // Without a schema name the size also becomes the connection's own limit, besides being
    // applied to each open database.
    if (!call->database_named) conn->mmap_limit = size;
    for (int i = conn->database_count - 1; i >= 0; --i) {
      TreeHandle* t = conn->databases[i].tree;
      if (t != nullptr && (i == call->database || !call->database_named)) {
        pager_set_mmap_limit(tree_pager(t), size);
      }
    }
  }
  // The limit in force, as the file reports it; a file that does not
  // answer (an in-memory database has none) gives no row.
  TreeHandle* tree = tree_of(call);
  OsFile* file = tree != nullptr ? pager_file(tree_pager(tree)) : nullptr;
  if (file == nullptr || file->methods == nullptr) return;
  // The variable serves both ways: -1 goes in as "only report", and the file overwrites it with
  // its current limit.
  int64_t limit = -1;
  const ResultCode rc = file->methods->xControl(file, CtlMmapSize, &limit);
  if (rc == VEXLOR_OK) {
    pragma_single_int(pc, "mmap_size", limit);
  } else if (rc != VEXLOR_UNKNOWN_OP) {
    pc->error_count++;
    pc->rc = rc;
  }
}

void page_count(PragmaCall* call) {
  ParseContext* pc = call->pc;
  schema_verify(pc, call->database);
  const int reg = reg_alloc(pc);
  if ((call->name[0] | 0x20) == 'p') {
    emit(pc, OP_Pagecount, call->database, reg);
  } else {
    int32_t n = pragma_int32_plain(call->value);
    // The sign is dropped, so -500 sets 500. INT32_MIN has no positive counterpart in 32 bits and
    // std::abs on it would overflow, so it is replaced by the largest value first.
    n = n == INT32_MIN ? 2147483647 : std::abs(n);
    emit(pc, OP_MaxPgcnt, call->database, reg, n);
  }
  pragma_set_columns(pc, call->name);
  emit(pc, OP_ResultRow, reg, 1);
}

void page_size(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  TreeHandle* tree = tree_of(call);
  if (call->value == nullptr) {
    pragma_single_int(pc, "page_size", tree != nullptr ? tree_page_size(tree) : 0);
    return;
  }
  const int size = pragma_int32_plain(call->value);
  // Remembered on the connection whether or not the open tree accepts it.
  conn->next_page_size = size;
  // A size already fixed by the file's content is kept silently.
  if (tree != nullptr && tree_set_page_size(tree, size, -1, false) == VEXLOR_NO_MEMORY) {
    conn->out_of_memory = 1;
  }
}

void secure_delete(PragmaCall* call) {
  Connection* conn = call->pc->connection;
  // -1 means "query only", distinct from 0 for off, and passes through to the tree call that
  // produces the answer.
  const int b = call->value != nullptr ? (pragma_boolean(call->value) ? 1 : 0) : -1;
  if (!call->database_named && b >= 0) {
    for (int i = 0; i < conn->database_count; ++i) {
      if (conn->databases[i].tree != nullptr) (void)tree_secure_delete(conn->databases[i].tree, b);
    }
  }
  // The addressed tree receives the value here even after the loop above, which does no harm as it
  // is the same value, and its reply becomes the row.
  TreeHandle* tree = tree_of(call);
  pragma_single_int(call->pc, "secure_delete", tree != nullptr ? tree_secure_delete(tree, b) : 0);
}

// Closes the temp database so that it reopens under the new temp_store.
// False (with the message) while it is in use.
bool invalidate_temp_storage(ParseContext* pc) {
  Connection* conn = pc->connection;
  // With no temp database open there is nothing to close, and the caller may go ahead.
  if (conn->database_count < 2 || conn->databases[1].tree == nullptr) return true;
  TreeHandle* t = conn->databases[1].tree;
  if (!conn->autocommit || t->in_trans != TREE_TRANS_NONE) {
    parse_error(pc, "temporary storage cannot be changed from within a transaction");
    return false;
  }
  (void)tree_close(t);
  conn->databases[1].tree = nullptr;
  // Cached schemas still describe the temp database that has just been closed, so they are dropped
  // once the slot is empty.
  schema_reset_all(conn);
  return true;
}

void temp_store(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  if (call->value == nullptr) {
    pragma_single_int(pc, "temp_store", conn->temp_store);
    return;
  }
  const char c = call->value[0];
  int ts = 0;
  // Only the first character is examined for a digit, so "2x" counts as 2. A digit above 2 or an
  // unknown word leaves 0.
  if (c >= '0' && c <= '2') {
    ts = c - '0';
  } else if (pragma_word_eq(call->value, "file")) {
    ts = 1;
  } else if (pragma_word_eq(call->value, "memory")) {
    ts = 2;
  }
  // The comparison comes first so that repeating the current setting does not close the temp
  // database and lose its tables. The new value is stored only if the close was allowed; otherwise
  // the error is already reported and the old one stays.
  if (ts != conn->temp_store && invalidate_temp_storage(pc)) conn->temp_store = uint8_t(ts);
}

void synchronous(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  DatabaseSlot* slot = &conn->databases[call->database];
  if (call->value == nullptr) {
    // The slot stores the level plus one: "full" reads as 2, is stored as 3 and is reported as 2
    // again.
    pragma_single_int(pc, "synchronous", int(slot->safety_level) - 1);
    return;
  }
  if (!conn->autocommit) {
    parse_error(pc, "Safety level may not be changed inside a transaction");
    return;
  }
  // The new level reaches the pager only through the call that follows; storing it in the slot has
  // no effect on an open file by itself.
  slot->safety_level = uint8_t(pragma_safety_level(call->value) + 1);
  pragma_apply_pager_flags(pc);
}

void threads(PragmaCall* call) {
  Connection* conn = call->pc->connection;
  int64_t n = 0;
  if (call->value != nullptr && pragma_int64(call->value, &n) && n >= 0) {
    n &= 0x7fffffff;
    (void)conn_limit(conn, LIMIT_WORKER_THREADS, n < 8 ? int(n) : 8);
  }
  // Passing -1 reads the limit without changing it, so the row shows the value in force, not the
  // one asked for.
  pragma_single_int(call->pc, "threads", conn_limit(conn, LIMIT_WORKER_THREADS, -1));
}

// A checkpoint of the named database, or of every database (the
// attached-database limit as the instruction's "all").  A database
// without a write-ahead log answers 0, -1, -1.
void wal_checkpoint(PragmaCall* call) {
  ParseContext* pc = call->pc;
  const int db = call->database_named ? call->database : 10;
  // Mode 0 is the default, a passive checkpoint; a word that is not recognised keeps it without an
  // error.
  int mode = 0;
  if (pragma_word_eq(call->value, "full")) mode = 1;
  if (pragma_word_eq(call->value, "restart")) mode = 2;
  if (pragma_word_eq(call->value, "truncate")) mode = 3;
  pragma_set_columns(pc, call->entry->columns);
  if (pc->register_count < 3) pc->register_count = 3;
  // The instruction fills three registers starting at 1, which are then returned as a single row.
  emit(pc, OP_Checkpoint, db, mode, 1);
  emit(pc, OP_ResultRow, 1, 3);
}

}  // namespace

void pragma_apply_pager_flags(ParseContext* pc) {
  Connection* conn = pc->connection;
  // Inside a transaction nothing is pushed, so a flag changed there is recorded on the connection
  // but reaches the pagers only at a later call in autocommit mode.
  if (!conn->autocommit) return;
  for (int i = 0; i < conn->database_count; ++i) {
    DatabaseSlot* slot = &conn->databases[i];
    if (slot->tree == nullptr) continue;
    // The connection's flags are masked directly with pager constants, so these options must
    // occupy the same bits in both sets. They are then joined with the safety level in one word,
    // where they must not overlap its low values.
    const unsigned extra =
        unsigned(conn->flags) & (PAGER_FULLFSYNC | PAGER_CKPT_FULLFSYNC | PAGER_CACHE_SPILL);
    pager_set_flags(tree_pager(slot->tree), slot->safety_level | extra);
  }
}

// Routes a call by its handler code, with the shortest handlers written out in place. A code not
// listed here emits nothing.
void pragma_settings(PragmaCall* call) {
  ParseContext* pc = call->pc;
  Connection* conn = pc->connection;
  switch (call->entry->handler) {
    case PH_META:
      meta_value(call);
      break;
    case PH_FLAG:
      option_flag(call);
      break;
    case PH_PAGE_COUNT:
      page_count(call);
      break;
    case PH_AUTO_VACUUM:
      auto_vacuum(call);
      break;
    case PH_BUSY_TIMEOUT:
      // The timeout is changed before it is read, so the row shows the value now stored, whether
      // or not one was given.
      if (call->value != nullptr) (void)conn_busy_timeout(conn, pragma_int32_plain(call->value));
      pragma_single_int(pc, "timeout", conn->busy_timeout);
      break;
    case PH_CACHE_SIZE:
      cache_size(call);
      break;
    case PH_CASE_SENSITIVE_LIKE:
      // Takes effect while compiling by registering the LIKE functions again on this connection.
      // Without a value nothing happens, and no row is returned in either case.
      if (call->value != nullptr &&
          register_like(conn, pragma_boolean(call->value)) == VEXLOR_NO_MEMORY) {
        conn->out_of_memory = 1;
      }
      break;
    case PH_DATA_STORE_DIRECTORY:
      directory(call, false);
      break;
    case PH_TEMP_STORE_DIRECTORY:
      directory(call, true);
      break;
    case PH_ENCODING:
      encoding(call);
      break;
    case PH_INCREMENTAL_VACUUM:
      incremental_vacuum(call);
      break;
    case PH_JOURNAL_MODE:
      journal_mode(call);
      break;
    case PH_JOURNAL_SIZE_LIMIT:
      journal_size_limit(call);
      break;
    case PH_LOCKING_MODE:
      locking_mode(call);
      break;
    case PH_MMAP_SIZE:
      mmap_size(call);
      break;
    case PH_PAGE_SIZE:
      page_size(call);
      break;
    case PH_SECURE_DELETE:
      secure_delete(call);
      break;
    case PH_SHRINK_MEMORY:
      for (int i = 0; i < conn->database_count; ++i) {
        if (conn->databases[i].tree != nullptr) pager_shrink(tree_pager(conn->databases[i].tree));
      }
      break;
    case PH_SOFT_HEAP_LIMIT: {
      int64_t n = 0;
      // An unreadable number leaves the limit alone. The limit belongs to the whole process, not
      // this connection, and the call with -1 below only reads it.
      if (call->value != nullptr && pragma_int64(call->value, &n)) (void)soft_heap_limit(n);
      pragma_single_int(pc, "soft_heap_limit", soft_heap_limit(-1));
      break;
    }
    case PH_SYNCHRONOUS:
      synchronous(call);
      break;
    case PH_TEMP_STORE:
      temp_store(call);
      break;
    case PH_THREADS:
      threads(call);
      break;
    case PH_WAL_CHECKPOINT:
      wal_checkpoint(call);
      break;
    default:
      break;
  }
}
