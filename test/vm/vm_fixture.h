// Shared helpers of the VM unit tests: a bare connection record (no
// database, default limits) and a builder for hand-assembled programs.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/connection.h"
#include "core/lib.h"
#include "vm/program.h"
#include "vm/statement.h"
#include "vm/value.h"

// A Connection with the fields the VM reads set to their defaults.
struct BareConn {
  std::unique_ptr<Connection> conn{new Connection()};
  BareConn() {
    (void)lib_initialize();
    std::memset(conn.get(), 0, sizeof(Connection));
    for (int k = 0; k < LIMIT_COUNT; ++k) conn->limits[k] = limit_hard_max[k];
    conn->limits[LIMIT_WORKER_THREADS] = 0;
    conn->text_encoding = ENC_UTF8;
    conn->autocommit = 1;
  }
  Connection* get() { return conn.get(); }
};

// A statement over a bare connection; tests append instructions to
// stmt->program and call ready() before running.
struct VmProgram {
  BareConn bare;
  Statement* stmt;
  explicit VmProgram(uint8_t encoding = ENC_UTF8) {
    bare.conn->text_encoding = encoding;
    stmt = statement_new(bare.get());
  }
  ~VmProgram() { statement_free(stmt); }
  Program* prog() { return &stmt->program; }
  int op(int opcode, int p1 = 0, int p2 = 0, int p3 = 0) {
    return program_add_op(prog(), opcode, p1, p2, p3);
  }
  ResultCode ready(int registers, int params = 0, int once = 1) {
    ProgramLayout layout{registers, 0, params, once, false, false};
    return program_make_ready(stmt, &layout);
  }
  VmValue* reg(int r) { return &stmt->registers[r]; }
  ResultCode run() { return vm_execute(stmt); }
  std::string error() const { return stmt->error_text ? stmt->error_text : ""; }
};

// Text of a cell in UTF-8 for comparisons ("<null>" for NULL).
inline std::string text_of(VmValue* v) {
  if (v->flags & VF_NULL) return "<null>";
  const char* z = value_text(v, ENC_UTF8);
  return z ? std::string(z, static_cast<size_t>(v->n)) : "<oom>";
}
