// Compiling a statement under a failing allocator, at every request in
// turn: each attempt must fail with "out of memory" (or, once the
// failure point lies beyond the compilation, succeed) and give back
// every block it took.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "core/connection.h"
#include "core/statement_api.h"
#include "fault_mem.h"

inline void expect_prepare_survives_every_allocation_failure(Connection* conn, const char* sql,
                                                             int max_requests) {
  for (int n = 1;; n++) {
    Statement* stmt = nullptr;
    ResultCode rc;
    bool triggered;
    int64_t outstanding;
    {
      FaultMem fault;
      fault.fail_at(n, true);
      rc = stmt_prepare(conn, sql, -1, 1, nullptr, &stmt, nullptr);
      triggered = fault.triggered();
      fault.disarm();
      if (stmt != nullptr) (void)stmt_finalize(stmt);
      outstanding = fault.outstanding();
    }
    EXPECT_EQ(outstanding, 0) << sql << " failing at request " << n;
    if (!triggered) {
      EXPECT_EQ(rc, VEXLOR_OK) << sql;
      EXPECT_GT(n, 3) << sql << ": the fault must have been met on the way";
      return;
    }
    EXPECT_EQ(rc, VEXLOR_NO_MEMORY) << sql << " failing at request " << n;
    ASSERT_LT(n, max_requests) << sql;
  }
}
