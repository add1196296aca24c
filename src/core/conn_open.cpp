// Opening a connection.
#include <cstring>

#include "btree/tree_handle.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/global_config.h"
#include "core/lib.h"
#include "core/lookaside.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "core/uri.h"
#include "os/vfs.h"

namespace {

// Bits never kept in a connection's open flags: the file kinds, the mutex
// choice and the write-ahead-log bit.
constexpr uint32_t kClearedOpenBits = 0x9ff18;

// The accepted access combinations: read-only, read-write, read-write +
// create (bit k of the mask set for flags & 7 == k).
constexpr uint32_t kAccessMask = (1u << 1) | (1u << 2) | (1u << 6);

// The fields of a new connection before anything can fail.
void init_fields(Connection* conn) {
  conn->err_mask = 0xff;
  conn->databases = conn->static_slots;
  conn->database_count = 2;
  conn->state = CONN_STATE_BUSY;
  for (int i = 0; i < LIMIT_COUNT; i++) conn->limits[i] = limit_hard_max[i];
  conn->limits[LIMIT_WORKER_THREADS] = 0;
  conn->autocommit = 1;
  conn->next_autovacuum = 255;
  conn->flags |= DBF_DEFAULTS;
  conn->next_page_size = 0;
  conn->mmap_limit = global_config.mmap_size;
  conn->max_sorter_mmap = 0x7fffffff;
  conn->text_encoding = TEXT_ENC_UTF8;
  hash_init(&conn->collations);
  hash_init(&conn->modules);
}

}  // namespace

ResultCode conn_open(const char* name, Connection** out, int flags_in, const char* vfs_name) {
  *out = nullptr;
  ResultCode rc = lib_initialize();
  if (rc != VEXLOR_OK) return rc;
  uint32_t flags = static_cast<uint32_t>(flags_in);
  if (((1u << (flags & 7)) & kAccessMask) == 0) return VEXLOR_MISUSE_BKPT;
  if (name == nullptr) name = "";

  bool thread_safe;
  if (!global_config.core_mutex || (flags & OPEN_NO_MUTEX) != 0) {
    thread_safe = false;
  } else if ((flags & OPEN_FULL_MUTEX) != 0) {
    thread_safe = true;
  } else {
    thread_safe = global_config.full_mutex;
  }
  if ((flags & OPEN_PRIVATE_CACHE) != 0) {
    flags &= ~static_cast<uint32_t>(OPEN_SHARED_CACHE);
  } else if (global_config.shared_cache) {
    flags |= OPEN_SHARED_CACHE;
  }
  flags &= ~kClearedOpenBits;

  Connection* conn = static_cast<Connection*>(mem_alloc_zero(sizeof(Connection)));
  if (conn == nullptr) return VEXLOR_NO_MEMORY;
  if (thread_safe) {
    conn->mutex = mutex_alloc(MUTEX_RECURSIVE);
    if (conn->mutex == nullptr) {
      mem_free(conn);
      return VEXLOR_NO_MEMORY;
    }
  }
  mutex_enter(conn->mutex);
  init_fields(conn);

  char* path = nullptr;
  char* message = nullptr;
  do {
    rc = conn_register_builtin_collations(conn);
    if (conn->out_of_memory || rc != VEXLOR_OK) {
      conn->out_of_memory = 1;
      break;
    }
    conn->open_flags = static_cast<int32_t>(flags);

    rc = uri_open_name(vfs_name, name, &flags, &conn->vfs, &path, &message);
    if (rc != VEXLOR_OK) {
      if (rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
      set_error_message(conn, rc, message != nullptr ? "%s" : nullptr, message);
      mem_free(message);
      break;
    }

    rc = tree_open(conn->vfs, path, conn, &conn->static_slots[0].tree, 0,
                   static_cast<int>(flags) | OPEN_MAIN_DB);
    if (rc != VEXLOR_OK) {
      if (rc == VEXLOR_IO_ERROR_NO_MEMORY) rc = VEXLOR_NO_MEMORY;
      set_error(conn, rc);
      break;
    }
    // The schema records of main and temp (and with them the text
    // encoding of main) belong to the schema layer, which reads them
    // lazily; until it exists main is UTF-8.
    conn->static_slots[0].name = "main";
    conn->static_slots[0].safety_level = 3;
    conn->static_slots[1].name = "temp";
    conn->static_slots[1].safety_level = 1;
    conn->state = CONN_STATE_OPEN;

    if (!conn->out_of_memory) {
      set_error(conn, VEXLOR_OK);
      rc = conn_overload_function(conn, "MATCH", 2);
      if (rc != VEXLOR_OK) set_error(conn, rc);
      rc = conn_run_auto_extensions(conn);
      if (rc != VEXLOR_OK || conn->err_code != VEXLOR_OK) break;
      // The full-text and R-Tree modules register themselves here once
      // they exist.
    }
    rc = lookaside_setup(&conn->lookaside, nullptr, global_config.lookaside_slot_size,
                         global_config.lookaside_slot_count);
    (void)rc;  // running without the pool is not an error
    // The default write-ahead-log hook (checkpoint after 1000 frames) is
    // installed here once the log exists.
  } while (false);

  mem_free(path);
  int code = conn->out_of_memory ? VEXLOR_NO_MEMORY : conn->err_code;
  mutex_leave(conn->mutex);
  if (code == VEXLOR_NO_MEMORY) {
    conn->out_of_memory = 0;
    (void)conn_close(conn);
    return VEXLOR_NO_MEMORY;
  }
  if (code != VEXLOR_OK) conn->state = CONN_STATE_SICK;
  *out = conn;
  return static_cast<ResultCode>(code & 0xff);
}
