// Running a whole script of SQL with a row callback, and collecting a
// query's result as one table of texts on top of it.

#include <cstring>

#include "compiler/tokenize/tokenizer.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "core/statement_api.h"
#include "vm/statement.h"

namespace {

// Names then (for a row) values of the current row of stmt, in one
// block owned by the caller (conn_free); null on out of memory.
char** row_texts(Connection* conn, Statement* stmt, bool with_row) {
  // For n = 3 the block has 7 slots: names in 0 to 2, values in 3 to 5 and a null in the last. The
  // strings still belong to the statement, so freeing the block frees none of them, and they must
  // be used before the next step.
  const int n = stmt_column_count(stmt);
  auto** texts = static_cast<char**>(conn_alloc_zero(conn, (2 * n + 1) * sizeof(char*)));
  if (texts == nullptr) return nullptr;
  for (int i = 0; i < n; ++i) {
    texts[i] = const_cast<char*>(stmt_column_name(stmt, i));
    if (texts[i] == nullptr) {
      conn_free(conn, texts);
      conn->out_of_memory = 1;
      return nullptr;
    }
  }
  if (with_row) {
    for (int i = 0; i < n; ++i) {
      texts[n + i] = const_cast<char*>(stmt_column_text(stmt, i));
      // A null text is normal for an SQL NULL. For another type it means the conversion failed.
      if (texts[n + i] == nullptr && stmt_column_type(stmt, i) != VALUE_NULL) {
        conn_free(conn, texts);
        conn->out_of_memory = 1;
        return nullptr;
      }
    }
  }
  return texts;
}

}  // namespace

// Runs the statements one after another, each prepared, stepped to its end and finalized before
// the next is compiled, so a later statement sees the effects of earlier ones. The mutex is held
// throughout, callbacks included, and stmt_prepare and stmt_step enter it again, so it has to be
// recursive.
ResultCode conn_exec(Connection* conn, const char* sql, ExecCallback callback, void* arg,
                     char** error) {
  if (error != nullptr) *error = nullptr;
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  if (sql == nullptr) sql = "";
  mutex_enter(conn->mutex);
  set_error(conn, VEXLOR_OK);
  ResultCode rc = VEXLOR_OK;
  Statement* stmt = nullptr;
  while (rc == VEXLOR_OK && sql[0] != 0) {
    const char* tail = nullptr;
    stmt = nullptr;
    rc = stmt_prepare(conn, sql, -1, 1, nullptr, &stmt, &tail);
    if (rc != VEXLOR_OK) break;
    if (stmt == nullptr) {
      sql = tail;  // white space or a comment
      continue;
    }
    bool any_row = false;
    for (;;) {
      rc = stmt_step(stmt);
      const bool row = rc == VEXLOR_ROW;
      // Without a row the callback runs only if the connection asks for it, the query ended
      // normally and no row came before. It then gets null for the values and the names as usual.
      if (callback != nullptr &&
          (row || (!any_row && (conn->flags & DBF_EMPTY_RESULT_CALLBACKS) != 0 &&
                   rc == VEXLOR_DONE))) {
        char** texts = row_texts(conn, stmt, row);
        if (texts == nullptr) {
          rc = VEXLOR_NO_MEMORY;
          break;
        }
        const int n = stmt_column_count(stmt);
        const int answer = callback(arg, n, row ? texts + n : nullptr, texts);
        conn_free(conn, texts);
        if (answer != 0) {
          (void)stmt_finalize(stmt);
          // Cleared so that neither the check after the loop nor the final cleanup touches the
          // finalized statement.
          stmt = nullptr;
          set_error(conn, VEXLOR_ABORT);
          rc = VEXLOR_ABORT;
          break;
        }
      }
      any_row = any_row || row;
      if (!row) break;
    }
    if (stmt == nullptr) break;  // aborted by the callback
    // Leaves the statement to the cleanup after the loop, and keeps the out-of-memory code from
    // being replaced by the result of stmt_finalize.
    if (rc == VEXLOR_NO_MEMORY) break;
    // The run's own result (OK, or the error that stopped it).
    rc = stmt_finalize(stmt);
    stmt = nullptr;
    if (rc != VEXLOR_OK) break;
    sql = tail;
    while (char_is_space(static_cast<unsigned char>(sql[0]))) ++sql;
  }
  if (stmt != nullptr) (void)stmt_finalize(stmt);
  if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
  rc = static_cast<ResultCode>(api_exit(conn, rc));
  if (rc != VEXLOR_OK && error != nullptr) {
    *error = mem_strdup(conn_errmsg(conn));
    // The copy comes from mem_strdup, so the caller owns it. If it cannot be made, the result
    // itself turns into out of memory.
    if (*error == nullptr) {
      rc = VEXLOR_NO_MEMORY;
      set_error(conn, VEXLOR_NO_MEMORY);
    }
  }
  mutex_leave(conn->mutex);
  return rc;
}

namespace {

// The table under construction.  Slot 0 of `texts` holds the allocated
// size; the caller sees texts + 1.
struct TableBuilder {
  // Always allocated with alloc + 1 slots, the extra one being slot 0.
  char** texts;
  int64_t used;   // entries after slot 0
  int64_t alloc;  // entries after slot 0
  int rows;       // including the name row while building
  int columns;
  ResultCode rc;
  char* message;  // mem_alloc, for the incompatible-query error
};

bool table_append(TableBuilder* t, const char* z) {
  if (t->used >= t->alloc) {
    // From the initial 20 entries the table grows to 41, then 83. Fields change only after the
    // realloc succeeds, so on failure the old block can still be freed.
    const int64_t grown = t->alloc * 2 + 1;
    auto** p = static_cast<char**>(mem_realloc(t->texts, (grown + 1) * sizeof(char*)));
    if (p == nullptr) return false;
    t->texts = p;
    t->alloc = grown;
  }
  char* copy = nullptr;
  if (z != nullptr) {
    copy = mem_strdup(z);
    if (copy == nullptr) return false;
  }
  t->texts[1 + t->used++] = copy;
  return true;
}

// A nonzero return makes conn_exec stop with VEXLOR_ABORT, so the real reason is left in t->rc for
// vexlor3_get_table. The first call stores the names, and later calls must have the same column
// count.
int table_callback(void* arg, int columns, char** values, char** names) {
  auto* t = static_cast<TableBuilder*>(arg);
  if (t->rows == 0) {
    t->columns = columns;
    for (int i = 0; i < columns; ++i) {
      if (!table_append(t, names[i])) {
        t->rc = VEXLOR_NO_MEMORY;
        return 1;
      }
    }
    t->rows = 1;
  } else if (t->columns != columns) {
    t->message = mem_strdup("vexlor3_get_table() called with two or more incompatible queries");
    t->rc = VEXLOR_ERROR;
    return 1;
  }
  if (values != nullptr) {
    for (int i = 0; i < columns; ++i) {
      if (!table_append(t, values[i])) {
        t->rc = VEXLOR_NO_MEMORY;
        return 1;
      }
    }
    t->rows++;
  }
  return 0;
}

}  // namespace

// Takes the pointer handed out by vexlor3_get_table and steps back one slot to the start of the
// block. Slot 0 holds the entry count plus one, so the loop frees the strings in slots 1 to n - 1.
void vexlor3_free_table(char** table) {
  if (table == nullptr) return;
  char** block = table - 1;
  const auto n = reinterpret_cast<intptr_t>(block[0]);
  for (intptr_t i = 1; i < n; ++i) mem_free(block[i]);
  mem_free(block);
}

ResultCode vexlor3_get_table(Connection* conn, const char* sql, char*** table, int* rows,
                             int* columns, char** error) {
  if (table == nullptr) return VEXLOR_MISUSE_BKPT;
  *table = nullptr;
  if (rows != nullptr) *rows = 0;
  if (columns != nullptr) *columns = 0;
  if (error != nullptr) *error = nullptr;
  TableBuilder t{};
  t.alloc = 20;
  t.texts = static_cast<char**>(mem_alloc((t.alloc + 1) * sizeof(char*)));
  if (t.texts == nullptr) {
    if (conn != nullptr) set_error(conn, VEXLOR_NO_MEMORY);
    return VEXLOR_NO_MEMORY;
  }
  t.rc = VEXLOR_OK;
  ResultCode rc = conn_exec(conn, sql, table_callback, &t, error);
  // Must be set before any call to vexlor3_free_table, which relies on it. Two columns and three
  // rows give 8 entries, names included, so 9 is stored.
  t.texts[0] = reinterpret_cast<char*>(static_cast<intptr_t>(t.used + 1));
  if (result_primary(rc) == VEXLOR_ABORT) {
    vexlor3_free_table(t.texts + 1);
    if (error != nullptr) {
      mem_free(*error);
      *error = t.message;
      // Ownership has passed to the caller, and clearing the field keeps the next mem_free from
      // freeing the text.
      t.message = nullptr;
    }
    mem_free(t.message);
    set_error(conn, t.rc);
    return t.rc;
  }
  mem_free(t.message);
  if (rc != VEXLOR_OK) {
    vexlor3_free_table(t.texts + 1);
    return rc;
  }
  // Gives back the unused slots. If the realloc fails, the old block is still valid and is freed
  // in full.
  if (t.alloc > t.used) {
    auto** p = static_cast<char**>(mem_realloc(t.texts, (t.used + 1) * sizeof(char*)));
    if (p == nullptr) {
      vexlor3_free_table(t.texts + 1);
      set_error(conn, VEXLOR_NO_MEMORY);
      return VEXLOR_NO_MEMORY;
    }
    t.texts = p;
  }
  *table = t.texts + 1;
  // The name row is not reported: a count of 4 gives 3 rows. With no callback at all the count is
  // 0 and stays 0.
  if (rows != nullptr) *rows = t.rows > 0 ? t.rows - 1 : 0;
  if (columns != nullptr) *columns = t.columns;
  return VEXLOR_OK;
}
