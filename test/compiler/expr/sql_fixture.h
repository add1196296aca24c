// Test fixture for name resolution and expression code generation: a
// bare connection with the built-in functions and collations, a main
// schema holding hand-built tables, and a pipeline that parses one
// SELECT, resolves it, generates its code (result list, WHERE as a
// filter, no FROM loop), finishes the statement and runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "compiler/expr/codegen.h"
#include "compiler/parse/parse_context.h"
#include "compiler/parse/parse_tree.h"
#include "compiler/resolve/name_scope.h"
#include "compiler/resolve/tree_walker.h"
#include "compiler/tokenize/tokenizer.h"
#include "compiler/schema/schema.h"
#include "core/connection.h"
#include "core/lib.h"
#include "core/mem.h"
#include "functions/builtins.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

// One value as a test reads it: 5, 2.5 (reals always show a point or an
// exponent), 'text', x'hex', NULL.
inline std::string render(VmValue* v) {
  switch (value_type(v)) {
    case VALUE_NULL:
      return "NULL";
    case VALUE_INTEGER:
      return std::to_string(value_int64(v));
    case VALUE_REAL: {
      char buf[40];
      snprintf(buf, sizeof buf, "%.17g", value_double(v));
      std::string s = buf;
      if (s.find_first_of(".eni") == std::string::npos) s += ".0";
      return s;
    }
    case VALUE_TEXT:
      return "'" + std::string(value_text(v, ENC_UTF8), static_cast<size_t>(v->n)) + "'";
    default: {
      const unsigned char* b = static_cast<const unsigned char*>(value_blob(v));
      std::string s = "x'";
      char hex[3];
      for (int i = 0; i < value_bytes(v, ENC_UTF8); ++i) {
        snprintf(hex, sizeof hex, "%02X", b[i]);
        s += hex;
      }
      return s + "'";
    }
  }
}

struct SqlOutcome {
  std::string error;                        // compile or run error, empty when none
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> names;           // result column names
  std::vector<std::string> listing;         // "Opcode p1 p2 p3 p4" per instruction
  int prologue = 0;                         // address Init jumps to (0: none)
  std::string value() const {               // the only value of the only row
    if (!error.empty()) return "error: " + error;
    if (rows.size() != 1 || rows[0].size() != 1) return "not one value";
    return rows[0][0];
  }
  int count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& l : listing) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
  }
};

class SqlFixture : public testing::Test {
 protected:
  void SetUp() override {
    (void)lib_initialize();
    (void)builtin_functions_register();
    conn_ = static_cast<Connection*>(calloc(1, sizeof(Connection)));
    for (int i = 0; i < LIMIT_COUNT; i++) conn_->limits[i] = limit_hard_max[i];
    conn_->limits[LIMIT_WORKER_THREADS] = 0;
    conn_->text_encoding = ENC_UTF8;
    conn_->autocommit = 1;
    conn_->state = CONN_STATE_OPEN;
    conn_->flags = DBF_DEFAULTS;
    ASSERT_EQ(conn_register_builtin_collations(conn_), VEXLOR_OK);
    conn_->static_slots[0] = DatabaseSlot{"main", nullptr, 3, &schema_};
    conn_->static_slots[1] = DatabaseSlot{"temp", nullptr, 1, &temp_schema_};
    conn_->databases = conn_->static_slots;
    conn_->database_count = 2;
    hash_init(&schema_.tables);
    // The tables are built by hand: both schemas count as read, so name
    // resolution never tries to load them from the (absent) files.
    schema_.flags |= SCHEMA_LOADED;
    temp_schema_.flags |= SCHEMA_LOADED;
  }

  void TearDown() override {
    for (TableDef* t : tables_) {
      t->ref_count = 1;
      table_def_unref(conn_, t);
    }
    hash_clear(&schema_.tables);
    conn_free_functions(conn_);
    conn_free_collations(conn_);
    if (conn_->err_message != nullptr) value_free(conn_->err_message);
    free(conn_);
  }

  // A table of the main schema; columns are (name, declared type or
  // null).  `ipk` names the INTEGER PRIMARY KEY column, -1 for none.
  TableDef* add_table(const char* name,
                      std::initializer_list<std::pair<const char*, const char*>> columns,
                      int ipk = -1) {
    TableDef* t = table_def_new(conn_, name);
    for (const auto& c : columns) table_def_add_column(conn_, t, c.first, c.second);
    t->ipk_column = static_cast<int16_t>(ipk);
    t->schema = &schema_;
    hash_insert(&schema_.tables, t->name, t);
    tables_.push_back(t);
    return t;
  }

  struct Holder {
    Connection* conn;
    SelectNode* select;
  };
  static void grab(void* arg, const SelectNode* s) {
    Holder* h = static_cast<Holder*>(arg);
    if (h->select == nullptr) h->select = select_copy(h->conn, s, 0);
  }

  // Parses the one SELECT of `sql` (owned by the caller, select_free),
  // or returns null with the parser's message in *error.
  SelectNode* parse_select(const std::string& sql, std::string* error) {
    Holder h{conn_, nullptr};
    ParseContext pc{};
    pc.connection = conn_;
    ParseObserver observer{nullptr, grab, &h};
    pc.observer = &observer;
    char* message = nullptr;
    (void)run_parser(&pc, sql.c_str(), &message);
    // The placeholder SELECT compiler reports "not yet compiled"; any
    // other message is a real parse error.
    std::string m = message != nullptr ? message : "";
    conn_free(conn_, message);
    if (m.rfind("not yet compiled", 0) != 0 && !m.empty()) {
      select_free(conn_, h.select);
      *error = m;
      return nullptr;
    }
    return h.select;
  }

  // Resolves only; returns the error message ("" for none) and hands the
  // resolved tree to `inspect` before freeing it.
  template <typename F>
  std::string resolve(const std::string& sql, F inspect) {
    std::string error;
    SelectNode* s = parse_select(sql, &error);
    if (s == nullptr) return error.empty() ? "no select" : error;
    ParseContext pc{};
    pc.connection = conn_;
    prepare_select(&pc, s, nullptr);
    if (pc.error_message != nullptr) error = pc.error_message;
    if (error.empty()) inspect(s);
    conn_free(conn_, pc.error_message);
    select_free(conn_, s);
    return error;
  }
  std::string resolve(const std::string& sql) {
    return resolve(sql, [](SelectNode*) {});
  }

  // The parser numbered the parameters in its own context; the code
  // generator's context needs their count.
  static int highest_parameter(SelectNode* s) {
    TreeWalker w{};
    w.xExpr = [](TreeWalker* walker, ExprNode* e) {
      if (e->kind == TK_VARIABLE && e->column > walker->u.n) walker->u.n = e->column;
      return WALK_CONTINUE;
    };
    w.xSelect = [](TreeWalker*, SelectNode*) { return WALK_CONTINUE; };
    w.u.n = 0;
    (void)walk_select(&w, s);
    return w.u.n;
  }

  // Renders the program as "Opcode p1 p2 p3 [p4] [p5=xx]" lines.
  static std::vector<std::string> listing_of(Statement* stmt) {
    std::vector<std::string> lines;
    Program* prog = &stmt->program;
    for (int i = 0; i < prog->op_count; ++i) {
      char buf[32];
      const VmOp* op = &prog->ops[i];
      std::string line = std::string(opcode_name(op->opcode)) + " " + std::to_string(op->p1) + " " +
                         std::to_string(op->p2) + " " + std::to_string(op->p3);
      const char* p4 = p4_display(op, buf);
      if (p4 != nullptr && *p4 != 0) line += std::string(" ") + p4;
      if (op->p5 != 0) {
        char p5[12];
        snprintf(p5, sizeof p5, " p5=%02x", op->p5);
        line += p5;
      }
      lines.push_back(line);
    }
    return lines;
  }

  // The whole pipeline.  With `run` the program is executed (only
  // meaningful without a FROM loop).
  SqlOutcome compile(const std::string& sql, bool run = true) {
    SqlOutcome out;
    int64_t before = 0, highest = 0;
    (void)status_read(STATUS_MEMORY_USED, &before, &highest, false);
    SelectNode* s = parse_select(sql, &out.error);
    if (s == nullptr) {
      if (out.error.empty()) out.error = "no select";
      return out;
    }
    ParseContext pc{};
    pc.connection = conn_;
    pc.variable_count = highest_parameter(s);
    prepare_select(&pc, s, nullptr);
    if (pc.error_count == 0) {
      (void)codegen_statement(&pc);
      const int n = s->result->count;
      const int base = reg_alloc_n(&pc, n);
      const int end = emit_label(&pc);
      if (s->where != nullptr) expr_if_false(&pc, s->where, end, JUMP_IF_NULL);
      (void)expr_code_list(&pc, s->result, base, 0);
      emit(&pc, OP_ResultRow, base, n);
      place_label(&pc, end);
      set_result_column_names(&pc, s);
    }
    statement_epilogue(&pc);
    Statement* stmt = pc.program;
    if (pc.error_message != nullptr) out.error = pc.error_message;
    if (stmt != nullptr && out.error.empty()) {
      for (int i = 0; i < stmt->column_count; ++i) {
        out.names.push_back(value_text(&stmt->column_names[i], ENC_UTF8) ?: "");
      }
      out.prologue = stmt->program.ops[0].p2;
      out.listing = listing_of(stmt);
      while (run) {
        ResultCode rc = vm_execute(stmt);
        if (rc == VEXLOR_ROW) {
          std::vector<std::string> row;
          for (int i = 0; i < stmt->column_count; ++i) row.push_back(render(&stmt->result_row[i]));
          out.rows.push_back(row);
          continue;
        }
        if (rc != VEXLOR_DONE) out.error = stmt->error_text != nullptr ? stmt->error_text : "run failed";
        break;
      }
    }
    statement_free(stmt);
    conn_free(conn_, pc.error_message);
    select_free(conn_, s);
    int64_t after = 0;
    (void)status_read(STATUS_MEMORY_USED, &after, &highest, false);
    EXPECT_EQ(after, before) << "memory not returned for: " << sql;
    return out;
  }

  Connection* conn_ = nullptr;
  SchemaDef schema_{};
  SchemaDef temp_schema_{};
  std::vector<TableDef*> tables_;
};
