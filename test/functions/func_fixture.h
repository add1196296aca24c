// Calling built-in functions the way the interpreter does: look the
// definition up by name and argument count, build argument cells and a
// FunctionContext, call the scalar callback (or step... then final), and
// render the result cell as an SQL literal.
//
// Arguments are written as SQL literals ("NULL", "12", "-2.5", "'it''s'",
// "x'0aff'"); results come back as quote() would show them ("12", "3.0",
// "'text'", "X'0AFF'", "NULL") or as "error: <message>" when the call set
// an error.  The tables in the tests can therefore become Tcl tests of the
// form `db eval {SELECT quote(f(args))}` unchanged.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/fmt.h"
#include "core/lib.h"
#include "functions/builtins.h"
#include "vm/function_context.h"
#include "vm/statement.h"
#include "vm/value.h"

// A Connection record with default limits and no database, a statement
// on it (for the cached current time and auxiliary data), and the
// built-in registry filled.
struct FuncEnv {
  std::unique_ptr<Connection> conn_storage{new Connection()};
  Connection* conn;
  Statement* stmt = nullptr;
  FuncEnv() {
    (void)lib_initialize();
    EXPECT_EQ(builtin_functions_register(), VEXLOR_OK);
    conn = conn_storage.get();
    std::memset(conn, 0, sizeof(Connection));
    for (int k = 0; k < LIMIT_COUNT; ++k) conn->limits[k] = limit_hard_max[k];
    conn->limits[LIMIT_WORKER_THREADS] = 0;
    conn->text_encoding = ENC_UTF8;
    conn->autocommit = 1;
    stmt = statement_new(conn);
  }
  ~FuncEnv() { statement_free(stmt); }
  FuncEnv(const FuncEnv&) = delete;
  FuncEnv& operator=(const FuncEnv&) = delete;
};

// Fills v from an SQL literal.
inline void load_literal(VmValue* v, const std::string& lit) {
  if (lit == "NULL") {
    value_set_null(v);
  } else if (lit.size() >= 2 && lit[0] == '\'') {
    std::string body;
    for (size_t i = 1; i + 1 < lit.size(); i++) {
      body += lit[i];
      if (lit[i] == '\'') i++;  // '' stands for one quote
    }
    EXPECT_EQ(value_set_text(v, body.data(), static_cast<int>(body.size()), ENC_UTF8,
                             VALUE_TRANSIENT),
              VEXLOR_OK);
  } else if (lit.size() >= 3 && (lit[0] == 'x' || lit[0] == 'X') && lit[1] == '\'') {
    std::string bytes;
    for (size_t i = 2; i + 2 < lit.size(); i += 2) {
      bytes += static_cast<char>(std::stoi(lit.substr(i, 2), nullptr, 16));
    }
    EXPECT_EQ(value_set_text(v, bytes.data(), static_cast<int>(bytes.size()), 0, VALUE_TRANSIENT),
              VEXLOR_OK);
  } else if (lit.find_first_of(".eE") != std::string::npos) {
    value_set_double(v, std::stod(lit));
  } else {
    value_set_int64(v, std::stoll(lit));
  }
}

// The literal form of a result cell.
inline std::string render(VmValue* v) {
  char buf[80];
  switch (value_type(v)) {
    case VALUE_NULL:
      return "NULL";
    case VALUE_INTEGER:
      std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(value_int(v)));
      return buf;
    case VALUE_REAL:
      fmt_buffer(sizeof buf, buf, "%!.15g", value_real(v));
      return buf;
    case VALUE_TEXT: {
      const char* z = value_text(v, ENC_UTF8);
      std::string s = "'";
      for (int i = 0; z != nullptr && i < v->n; i++) {
        s += z[i];
        if (z[i] == '\'') s += '\'';
      }
      return s + "'";
    }
    default: {
      const unsigned char* z = static_cast<const unsigned char*>(value_blob(v));
      int n = value_bytes(v, ENC_UTF8);
      std::string s = "X'";
      for (int i = 0; i < n; i++) {
        std::snprintf(buf, sizeof buf, "%02X", z != nullptr ? z[i] : 0);
        s += buf;
      }
      return s + "'";
    }
  }
}

// Argument cells owned by the test.
struct Args {
  std::vector<VmValue> cells;
  std::vector<VmValue*> ptrs;
  Args(Connection* conn, const std::vector<std::string>& literals) : cells(literals.size()) {
    for (size_t i = 0; i < literals.size(); i++) {
      value_init(&cells[i], conn);
      load_literal(&cells[i], literals[i]);
    }
    for (auto& c : cells) ptrs.push_back(&c);
  }
  ~Args() {
    for (auto& c : cells) value_clear(&c);
  }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  VmValue** argv() { return ptrs.empty() ? nullptr : ptrs.data(); }
  int argc() const { return static_cast<int>(ptrs.size()); }
};

inline FunctionDef* find_function(FuncEnv& env, const char* name, int argc) {
  return conn_find_function(env.conn, name, static_cast<int>(std::strlen(name)), argc, ENC_UTF8,
                            false);
}

inline void init_context(FunctionContext* ctx, FuncEnv& env, FunctionDef* def, VmValue* out,
                         VmValue* accumulator, CollationDef* coll) {
  std::memset(ctx, 0, sizeof *ctx);
  ctx->out = out;
  ctx->func = def;
  ctx->accumulator = accumulator;
  ctx->stmt = env.stmt;
  ctx->addr = 1;
  ctx->coll = coll;
}

// The outcome of a call: the rendered result and the error code (0 none).
struct Outcome {
  std::string text;
  ResultCode code;
};

inline Outcome call_scalar(FuncEnv& env, const char* name, const std::vector<std::string>& args,
                           CollationDef* coll = nullptr) {
  Args a(env.conn, args);
  FunctionDef* def = find_function(env, name, a.argc());
  if (def == nullptr || def->scalar == nullptr) return {"<no such function>", VEXLOR_ERROR};
  VmValue out;
  value_init(&out, env.conn);
  FunctionContext ctx;
  init_context(&ctx, env, def, &out, nullptr, coll);
  def->scalar(&ctx, a.argc(), a.argv());
  Outcome o{ctx.error != VEXLOR_OK ? "error: " + std::string(value_text(&out, ENC_UTF8)
                                                                  ? value_text(&out, ENC_UTF8)
                                                                  : "")
                                   : render(&out),
            ctx.error};
  value_clear(&out);
  return o;
}

// Shorthand: the rendered result of name(args...).
inline std::string sql(FuncEnv& env, const char* name, const std::vector<std::string>& args) {
  return call_scalar(env, name, args).text;
}

// Runs an aggregate over rows (each row one argument list): step per row,
// then final, as AggStep/AggFinal do.  Also reports the skip flags.
inline Outcome call_aggregate(FuncEnv& env, const char* name,
                              const std::vector<std::vector<std::string>>& rows, int argc,
                              std::vector<int>* skips = nullptr, CollationDef* coll = nullptr) {
  FunctionDef* def = find_function(env, name, argc);
  if (def == nullptr || def->step == nullptr) return {"<no such aggregate>", VEXLOR_ERROR};
  VmValue acc;
  value_init(&acc, env.conn);
  acc.n = 0;
  for (const auto& row : rows) {
    Args a(env.conn, row);
    VmValue scratch;
    value_init(&scratch, env.conn);
    FunctionContext ctx;
    init_context(&ctx, env, def, &scratch, &acc, coll);
    def->step(&ctx, a.argc(), a.argv());
    ++acc.n;
    if (skips != nullptr) skips->push_back(ctx.skip);
    std::string step_error =
        ctx.error != VEXLOR_OK && value_text(&scratch, ENC_UTF8) ? value_text(&scratch, ENC_UTF8) : "";
    ResultCode code = ctx.error;
    value_clear(&scratch);
    if (code != VEXLOR_OK) {
      value_clear(&acc);
      return {"error: " + step_error, code};
    }
  }
  VmValue out;
  value_init(&out, env.conn);
  ResultCode rc = vm_call_final(&acc, def, env.stmt, &out, coll);
  Outcome o{rc != VEXLOR_OK ? "error: " + std::string(value_text(&out, ENC_UTF8)
                                                          ? value_text(&out, ENC_UTF8)
                                                          : "")
                            : render(&out),
            rc};
  value_clear(&out);
  value_clear(&acc);
  return o;
}

// One row of a scalar table: f(args) gives want.
struct ScalarCase {
  const char* name;
  std::vector<std::string> args;
  const char* want;
};

inline void run_scalar_table(FuncEnv& env, const std::vector<ScalarCase>& cases) {
  for (const auto& c : cases) {
    std::string call = std::string(c.name) + "(";
    for (size_t i = 0; i < c.args.size(); i++) call += (i ? ", " : "") + c.args[i];
    call += ")";
    EXPECT_EQ(sql(env, c.name, c.args), c.want) << call;
  }
}
