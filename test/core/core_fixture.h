// A zero-filled Connection with just what the allocator and the formatter
// read: the length limit and, when asked, a small-object pool.
#pragma once

#include <cstdlib>

#include "core/connection.h"
#include "core/global_config.h"
#include "core/lib.h"
#include "core/lookaside.h"

struct BareConnection {
  Connection* conn;
  explicit BareConnection(bool with_pool = false) {
    (void)lib_initialize();
    conn = static_cast<Connection*>(calloc(1, sizeof(Connection)));
    conn->limits[0] = 1000000000;
    if (with_pool) {
      (void)lookaside_setup(&conn->lookaside, nullptr, global_config.lookaside_slot_size,
                            global_config.lookaside_slot_count);
    }
  }
  ~BareConnection() {
    lookaside_teardown(&conn->lookaside);
    free(conn);
  }
  BareConnection(const BareConnection&) = delete;
  BareConnection& operator=(const BareConnection&) = delete;
  Connection* operator->() const { return conn; }
};
