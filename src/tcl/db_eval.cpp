// Running SQL text from scripts: eval (list, variables and array forms),
// exists, onecolumn and status.

#include <climits>
#include <cstring>

#include "core/error.h"
#include "core/statement_api.h"
#include "tcl/db_handle.h"
#include "vm/statement.h"

namespace {

// One run of a script of SQL text.
struct EvalContext {
  DbHandle* db;
  Tcl_Obj* sql;          // one reference held
  const char* rest;      // the part not yet prepared
  CachedStatement* current;
  int column_count;
  Tcl_Obj* array;        // one reference held, or null
  Tcl_Obj** column_names;  // one reference each, or null until needed
};

void context_init(EvalContext* ctx, DbHandle* db, Tcl_Obj* sql, Tcl_Obj* array) {
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->db = db;
  ctx->sql = sql;
  Tcl_IncrRefCount(sql);
  ctx->rest = Tcl_GetString(sql);
  if (array != nullptr && Tcl_GetCharLength(array) > 0) {
    ctx->array = array;
    Tcl_IncrRefCount(array);
  }
}

void release_column_names(EvalContext* ctx) {
  if (ctx->column_names == nullptr) return;
  for (int i = 0; i < ctx->column_count; ++i) Tcl_DecrRefCount(ctx->column_names[i]);
  Tcl_Free(reinterpret_cast<char*>(ctx->column_names));
  ctx->column_names = nullptr;
  ctx->column_count = 0;
}

// The column names of the current statement, computed once; with an
// array name the list of names is also stored as the element "*".
Tcl_Obj** column_names(EvalContext* ctx) {
  if (ctx->column_names != nullptr) return ctx->column_names;
  Statement* stmt = ctx->current->stmt;
  const int n = stmt_column_count(stmt);
  ctx->column_count = n;
  ctx->column_names =
      reinterpret_cast<Tcl_Obj**>(Tcl_Alloc(static_cast<unsigned>(sizeof(Tcl_Obj*) * (n + 1))));
  for (int i = 0; i < n; ++i) {
    const char* name = stmt_column_name(stmt, i);
    ctx->column_names[i] = Tcl_NewStringObj(name != nullptr ? name : "", -1);
    Tcl_IncrRefCount(ctx->column_names[i]);
  }
  if (ctx->array != nullptr) {
    Tcl_Obj* list = Tcl_NewListObj(n, ctx->column_names);
    Tcl_Obj* star = Tcl_NewStringObj("*", -1);
    Tcl_IncrRefCount(list);
    Tcl_IncrRefCount(star);
    (void)Tcl_ObjSetVar2(ctx->db->interp, ctx->array, star, list, 0);
    Tcl_DecrRefCount(star);
    Tcl_DecrRefCount(list);
  }
  return ctx->column_names;
}

// Rows of up to this many columns are converted in a stack array.
constexpr int kRowBatch = 16;

// Room for n values: `small` or a Tcl_Alloc block the caller frees.
Tcl_Obj** row_buffer(Tcl_Obj** small, int n) {
  if (n <= kRowBatch) return small;
  return reinterpret_cast<Tcl_Obj**>(Tcl_Alloc(static_cast<unsigned>(sizeof(Tcl_Obj*) * n)));
}

void take_counters(DbHandle* db, Statement* stmt) {
  db->last_step_count = static_cast<int32_t>(stmt_status(stmt, STMT_COUNTER_FULLSCAN_STEP, true));
  db->last_sort_count = static_cast<int32_t>(stmt_status(stmt, STMT_COUNTER_SORT, true));
  db->last_autoindex_count = static_cast<int32_t>(stmt_status(stmt, STMT_COUNTER_AUTOINDEX, true));
}

// Advances to the next row of the script: TCL_OK with a row ready,
// TCL_BREAK when the text is exhausted, TCL_ERROR with the message set.
int eval_step(EvalContext* ctx) {
  DbHandle* db = ctx->db;
  while (db->conn != nullptr && (ctx->rest[0] != 0 || ctx->current != nullptr)) {
    if (ctx->current == nullptr) {
      CachedStatement* e = nullptr;
      if (db_prepare_cached(db, &ctx->rest, &e) != TCL_OK) return TCL_ERROR;
      ctx->current = e;
      continue;
    }
    Statement* stmt = ctx->current->stmt;
    if (stmt_step(stmt) == VEXLOR_ROW) return TCL_OK;
    if (ctx->array != nullptr) (void)column_names(ctx);
    // A script closed the command during this step: the connection
    // lives on only until this statement goes and answers no questions,
    // so the statement's own message is taken before the reset.
    Tcl_Obj* closed_message = nullptr;
    if (db->conn == nullptr) {
      closed_message = Tcl_NewStringObj(
          stmt->error_text != nullptr ? stmt->error_text : result_code_text(stmt->rc), -1);
      Tcl_IncrRefCount(closed_message);
    }
    const ResultCode rc = stmt_reset(stmt);
    take_counters(db, stmt);
    release_column_names(ctx);
    CachedStatement* done = ctx->current;
    ctx->current = nullptr;
    if (rc != VEXLOR_OK) {
      if (closed_message != nullptr) {
        Tcl_SetObjResult(db->interp, closed_message);
        Tcl_DecrRefCount(closed_message);
      } else {
        Tcl_SetObjResult(db->interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
      }
      db_release_cached(db, done, true);
      return TCL_ERROR;
    }
    if (closed_message != nullptr) Tcl_DecrRefCount(closed_message);
    db_release_cached(db, done, false);
  }
  return TCL_BREAK;
}

void context_finish(EvalContext* ctx) {
  if (ctx->current != nullptr) {
    (void)stmt_reset(ctx->current->stmt);
    release_column_names(ctx);
    db_release_cached(ctx->db, ctx->current, false);
    ctx->current = nullptr;
  }
  if (ctx->array != nullptr) Tcl_DecrRefCount(ctx->array);
  Tcl_DecrRefCount(ctx->sql);
  ctx->array = nullptr;
  ctx->sql = nullptr;
  release_column_names(ctx);
}

int eval_list(DbHandle* db, Tcl_Interp* interp, Tcl_Obj* sql) {
  EvalContext ctx;
  context_init(&ctx, db, sql, nullptr);
  Tcl_Obj* list = Tcl_NewObj();
  Tcl_IncrRefCount(list);
  int code;
  while ((code = eval_step(&ctx)) == TCL_OK) {
    Statement* stmt = ctx.current->stmt;
    const int n = stmt_column_count(stmt);
    Tcl_Obj* small[kRowBatch];
    Tcl_Obj** values = row_buffer(small, n);
    tcl_row_values(db, stmt, n, values);
    (void)Tcl_ListObjReplace(interp, list, INT_MAX, 0, n, values);
    if (values != small) Tcl_Free(reinterpret_cast<char*>(values));
  }
  context_finish(&ctx);
  if (code == TCL_BREAK) {
    Tcl_SetObjResult(interp, list);
    code = TCL_OK;
  }
  Tcl_DecrRefCount(list);
  return code;
}

int eval_script(DbHandle* db, Tcl_Interp* interp, Tcl_Obj* sql, Tcl_Obj* array, Tcl_Obj* script) {
  // The context lives on the heap: a row script may run eval again.
  auto* ctx = reinterpret_cast<EvalContext*>(Tcl_Alloc(sizeof(EvalContext)));
  context_init(ctx, db, sql, array);
  Tcl_IncrRefCount(script);
  int code = TCL_OK;
  while (code == TCL_OK || code == TCL_CONTINUE) {
    code = eval_step(ctx);
    if (code != TCL_OK) break;
    Statement* stmt = ctx->current->stmt;
    Tcl_Obj** names = column_names(ctx);
    // The values are all made before any variable is set: a variable
    // trace may run a script that uses the command.
    Tcl_Obj* small[kRowBatch];
    Tcl_Obj** values = row_buffer(small, ctx->column_count);
    tcl_row_values(db, stmt, ctx->column_count, values);
    for (int i = 0; i < ctx->column_count; ++i) {
      Tcl_Obj* value = values[i];
      if (ctx->array != nullptr) {
        (void)Tcl_ObjSetVar2(interp, ctx->array, names[i], value, 0);
      } else {
        (void)Tcl_ObjSetVar2(interp, names[i], nullptr, value, 0);
      }
    }
    if (values != small) Tcl_Free(reinterpret_cast<char*>(values));
    code = Tcl_EvalObjEx(interp, script, 0);
    // The script closed the command: no further rows.
    if (db->conn == nullptr) break;
  }
  Tcl_DecrRefCount(script);
  context_finish(ctx);
  Tcl_Free(reinterpret_cast<char*>(ctx));
  if (code == TCL_OK || code == TCL_BREAK) {
    Tcl_ResetResult(interp);
    return TCL_OK;
  }
  return code;
}

}  // namespace

int db_eval(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  if (objc == 3) return eval_list(db, interp, objv[2]);
  Tcl_Obj* array = objc == 5 ? objv[3] : nullptr;
  return eval_script(db, interp, objv[2], array, objv[objc - 1]);
}

int db_exists(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  EvalContext ctx;
  context_init(&ctx, db, objv[2], nullptr);
  int code = eval_step(&ctx);
  context_finish(&ctx);
  if (code == TCL_OK || code == TCL_BREAK) {
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(code == TCL_OK));
    code = TCL_OK;
  }
  return code;
}

int db_onecolumn(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  EvalContext ctx;
  context_init(&ctx, db, objv[2], nullptr);
  int code = eval_step(&ctx);
  if (code == TCL_OK) {
    Statement* stmt = ctx.current->stmt;
    Tcl_SetObjResult(interp, tcl_column_value(db, stmt, 0));
  } else if (code == TCL_BREAK) {
    Tcl_ResetResult(interp);
    code = TCL_OK;
  }
  context_finish(&ctx);
  return code;
}

int db_status(DbHandle* db, Tcl_Interp* interp, int, Tcl_Obj* const objv[]) {
  const char* which = Tcl_GetString(objv[2]);
  int value;
  if (std::strcmp(which, "step") == 0) {
    value = db->last_step_count;
  } else if (std::strcmp(which, "sort") == 0) {
    value = db->last_sort_count;
  } else if (std::strcmp(which, "autoindex") == 0) {
    value = db->last_autoindex_count;
  } else {
    Tcl_SetObjResult(interp,
                     Tcl_NewStringObj("bad argument: should be autoindex, step, or sort", -1));
    return TCL_ERROR;
  }
  Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
  return TCL_OK;
}
