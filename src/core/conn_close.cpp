// Closing a connection: plain and deferred close, and the final release.
#include "btree/tree_handle.h"
#include "compiler/schema/schema_load.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/lookaside.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "vm/value.h"
#include "vm/vm_cursor.h"

namespace {

bool backups_running(const Connection* conn) {
  for (int i = 0; i < conn->database_count; i++) {
    const TreeHandle* tree = conn->databases[i].tree;
    if (tree != nullptr && tree->backup_count > 0) return true;
  }
  return false;
}

// Frees everything of a zombie that nothing holds.  Entered with the
// mutex held once; the connection is gone afterwards.
void final_release(Connection* conn) {
  conn->state = CONN_STATE_DESTROYING;
  vm_rollback_all(conn, VEXLOR_OK);
  vm_close_savepoints(conn);
  // The schema records refer to nothing in the B-trees: they go first.
  schema_release_all(conn);
  for (int i = 0; i < conn->database_count; i++) {
    DatabaseSlot* slot = &conn->databases[i];
    (void)tree_close(slot->tree);
    slot->tree = nullptr;
  }
  if (conn->databases != conn->static_slots) {
    conn_free(conn, conn->databases);
    conn->databases = conn->static_slots;
  }
  conn->database_count = 0;
  conn_free_functions(conn);
  conn_free_collations(conn);
  // Module records are owned by the virtual-table layer, which calls
  // their destroy callbacks; the registry itself is cleared here.
  hash_clear(&conn->modules);
  set_error(conn, VEXLOR_OK);
  value_free(conn->err_message);
  conn->err_message = nullptr;
  conn_unload_extensions(conn);
  Mutex* mutex = conn->mutex;
  mutex_leave(mutex);
  conn->state = CONN_STATE_CLOSED;
  mutex_free(mutex);
  conn->mutex = nullptr;
  lookaside_teardown(&conn->lookaside);
  mem_free(conn);
}

ResultCode close_connection(Connection* conn, bool deferred) {
  if (conn == nullptr) return VEXLOR_OK;
  if (!conn_state_ok(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  // Disconnecting virtual tables and rolling back their transactions
  // belongs to the virtual-table layer.
  if (!deferred && (conn->statements != nullptr || backups_running(conn))) {
    set_error_message(conn, VEXLOR_BUSY,
                      "unable to close due to unfinalized statements or unfinished backups");
    mutex_leave(conn->mutex);
    return VEXLOR_BUSY;
  }
  conn->state = CONN_STATE_ZOMBIE;
  conn_leave_and_release_zombie(conn);
  return VEXLOR_OK;
}

}  // namespace

void conn_leave_and_release_zombie(Connection* conn) {
  if (conn->state != CONN_STATE_ZOMBIE || conn->statements != nullptr || backups_running(conn)) {
    mutex_leave(conn->mutex);
    return;
  }
  final_release(conn);
}

ResultCode conn_close(Connection* conn) { return close_connection(conn, false); }

ResultCode conn_close_deferred(Connection* conn) { return close_connection(conn, true); }
