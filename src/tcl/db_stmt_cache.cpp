// The per-command cache of prepared statements, keyed by SQL text, and
// the binding of `$`, `:` and `@` parameters from Tcl variables.

#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/statement_api.h"
#include "tcl/db_handle.h"

namespace {

// Supplies bound, ready-to-run statements for SQL text and reuses compiled ones. db_prepare_cached
// takes a matching entry out of the list or compiles a new one, then binds the Tcl variables; the
// caller holds the entry until db_release_cached drops the bound values and relinks or frees it.
// An entry is thus either listed or in use, so a nested run of the same SQL gets a statement of
// its own. The list hangs off the DbHandle with the latest release at the head, and eviction
// starts at the tail.
constexpr int kMaxCacheLimit = 100;

// The entry must be in the list, since a null prev or next is taken to mean head or tail and the
// count drops regardless.
void unlink_entry(DbHandle* db, CachedStatement* e) {
  if (e->prev != nullptr) {
    e->prev->next = e->next;
  } else {
    db->stmt_cache_head = e->next;
  }
  if (e->next != nullptr) {
    e->next->prev = e->prev;
  } else {
    db->stmt_cache_tail = e->prev;
  }
  e->next = e->prev = nullptr;
  db->stmt_cache_count--;
}

// The bound and names arrays share the entry's allocation, so one Tcl_Free releases all three.
// References in bound must already be dropped; only those in names are released here.
void free_entry(CachedStatement* e) {
  for (int i = 0; i < e->param_count; ++i) {
    if (e->names[i] != nullptr) Tcl_DecrRefCount(e->names[i]);
  }
  (void)stmt_finalize(e->stmt);
  Tcl_Free(reinterpret_cast<char*>(e));
}

void set_error_result(DbHandle* db) {
  Tcl_SetObjResult(db->interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
}

// The cached entry whose text starts `text`, unlinked from the cache, or
// null.
CachedStatement* cache_lookup(DbHandle* db, const char* text) {
  for (CachedStatement* e = db->stmt_cache_head; e != nullptr; e = e->next) {
    const int n = e->sql_length;
    // A zero length would match every text and make the next test read before its start.
    if (n <= 0 || std::strncmp(text, e->sql, static_cast<size_t>(n)) != 0) continue;
    // A prefix counts only if it ends at a statement boundary. Cached "SELECT 1" (n = 8) must not
    // match "SELECT 12": text[8] is '2' and text[7] is not ';'.
    if (text[n] != 0 && text[n - 1] != ';') continue;
    unlink_entry(db, e);
    return e;
  }
  return nullptr;
}

// The variable names of the statement's parameters, made once.
void make_names(CachedStatement* e) {
  for (int i = 1; i <= e->param_count; ++i) {
    const char* name = stmt_bind_parameter_name(e->stmt, i);
    // Parameters without one of these prefixes keep a null name, which bind_parameters skips.
    if (name == nullptr || (name[0] != '$' && name[0] != ':' && name[0] != '@')) continue;
    // The prefix is dropped, so $x, :x and @x all read the Tcl variable x.
    e->names[i - 1] = Tcl_NewStringObj(name + 1, -1);
    Tcl_IncrRefCount(e->names[i - 1]);
  }
}

void bind_parameters(DbHandle* db, CachedStatement* e) {
  e->bound_count = 0;
  for (int i = 1; i <= e->param_count; ++i) {
    Tcl_Obj* var = e->names[i - 1];
    if (var == nullptr) continue;
    const char* name = stmt_bind_parameter_name(e->stmt, i);
    Tcl_Obj* value = Tcl_ObjGetVar2(db->interp, var, nullptr, 0);
    // An unset variable is bound as SQL NULL rather than reported as an error.
    if (value == nullptr) {
      (void)stmt_bind_null(e->stmt, i);
      continue;
    }
    Tcl_Obj* held = nullptr;
    tcl_bind_value(e->stmt, i, name, value, &held);
    // The statement points into this object's bytes, so a reference is kept until
    // db_release_cached. The bound array is filled without gaps and has room for one object per
    // parameter.
    if (held != nullptr) {
      Tcl_IncrRefCount(held);
      e->bound[e->bound_count++] = held;
    }
  }
}

}  // namespace

// On success *text moves past the statement; TCL_OK with a null *out means there was nothing to
// run. On failure *text is unchanged and the message is in the interpreter.
int db_prepare_cached(DbHandle* db, const char** text, CachedStatement** out) {
  *out = nullptr;
  // Leading white space is skipped before the lookup, so indentation does not defeat a match.
  const char* z = *text;
  while (*z == ' ' || *z == '\t' || *z == '\n' || *z == '\r') ++z;
  CachedStatement* e = cache_lookup(db, z);
  if (e != nullptr) {
    z += e->sql_length;
  } else {
    Statement* stmt = nullptr;
    const char* tail = z;
    if (stmt_prepare(db->conn, z, -1, 1, nullptr, &stmt, &tail) != VEXLOR_OK) {
      set_error_result(db);
      return TCL_ERROR;
    }
    // No statement despite success is either an error recorded on the connection or text with
    // nothing to compile.
    if (stmt == nullptr) {
      if (conn_errcode(db->conn) != VEXLOR_OK) {
        set_error_result(db);
        return TCL_ERROR;
      }
      *text = tail;  // only white space or comments
      return TCL_OK;
    }
    const int params = stmt_bind_parameter_count(stmt);
    // One block holds the struct, then bound, then names. With 3 parameters that is 6 extra
    // pointers, names starting at bound + 3.
    const size_t bytes =
        sizeof(CachedStatement) + 2 * static_cast<size_t>(params) * sizeof(Tcl_Obj*);
    e = reinterpret_cast<CachedStatement*>(Tcl_AttemptAlloc(static_cast<unsigned>(bytes)));
    if (e == nullptr) {
      (void)stmt_finalize(stmt);
      Tcl_SetObjResult(db->interp, Tcl_NewStringObj("out of memory", -1));
      return TCL_ERROR;
    }
    std::memset(e, 0, bytes);
    e->stmt = stmt;
    e->sql_length = static_cast<int32_t>(tail - z);
    e->sql = stmt_sql(stmt);
    e->param_count = params;
    e->bound = reinterpret_cast<Tcl_Obj**>(e + 1);
    e->names = e->bound + params;
    make_names(e);
    z = tail;
  }
  bind_parameters(db, e);
  *text = z;
  *out = e;
  return TCL_OK;
}

void db_release_cached(DbHandle* db, CachedStatement* e, bool discard) {
  for (int i = 0; i < e->bound_count; ++i) Tcl_DecrRefCount(e->bound[i]);
  // The statement no longer points into the released objects' bytes.
  if (e->bound_count > 0) (void)stmt_clear_bindings(e->stmt);
  e->bound_count = 0;
  // A command closed by a row script keeps no cache.
  if (db->stmt_cache_limit <= 0 || discard || db->conn == nullptr) {
    free_entry(e);
    return;
  }
  // The entry goes to the head as the most recently used. At a limit of 10, an eleventh entry
  // pushes out the tail.
  e->prev = nullptr;
  e->next = db->stmt_cache_head;
  if (db->stmt_cache_head != nullptr) db->stmt_cache_head->prev = e;
  db->stmt_cache_head = e;
  if (db->stmt_cache_tail == nullptr) db->stmt_cache_tail = e;
  db->stmt_cache_count++;
  while (db->stmt_cache_count > db->stmt_cache_limit) {
    CachedStatement* last = db->stmt_cache_tail;
    unlink_entry(db, last);
    free_entry(last);
  }
}

// Entries now in use are not in the list, so a flush leaves them alone.
void db_flush_statement_cache(DbHandle* db) {
  CachedStatement* e = db->stmt_cache_head;
  while (e != nullptr) {
    CachedStatement* next = e->next;
    free_entry(e);
    e = next;
  }
  db->stmt_cache_head = db->stmt_cache_tail = nullptr;
  db->stmt_cache_count = 0;
}

int db_cache(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  const char* option = Tcl_GetString(objv[2]);
  if (std::strcmp(option, "flush") == 0) {
    db_flush_statement_cache(db);
    return TCL_OK;
  }
  if (std::strcmp(option, "size") == 0) {
    int n = 0;
    if (Tcl_GetIntFromObj(interp, objv[3], &n) != TCL_OK) {
      Tcl_AppendResult(interp, "cannot convert \"", Tcl_GetString(objv[3]), "\" to integer",
                       static_cast<char*>(nullptr));
      return TCL_ERROR;
    }
    if (n < 0) {
      db_flush_statement_cache(db);
      n = 0;
    } else if (n > kMaxCacheLimit) {
      n = kMaxCacheLimit;
    }
    // Lowering the limit evicts nothing at once; while it stays above zero, the next entry put
    // back trims the surplus.
    db->stmt_cache_limit = n;
    return TCL_OK;
  }
  Tcl_AppendResult(interp, "bad option \"", option, "\": must be flush or size",
                   static_cast<char*>(nullptr));
  return TCL_ERROR;
}
