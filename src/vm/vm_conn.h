// What the VM reads from its Connection, and the release hooks of the
// special cell kinds, kept in one place.  A null connection stands for
// "no connection": defaults apply and allocation falls back to the heap.
#pragma once

#include <cstdint>

#include "core/connection.h"
#include "core/result.h"

struct VmValue;

inline int64_t vm_length_limit(const Connection* conn) {
  return conn != nullptr ? conn->limits[LIMIT_LENGTH] : 1000000000;
}

inline bool vm_conn_out_of_memory(const Connection* conn) {
  return conn != nullptr && conn->out_of_memory != 0;
}

// Records an allocation failure on the connection (the allocator already
// does so for its own failures; this covers failures detected above it).
inline void vm_note_oom(Connection* conn, ResultCode rc) {
  if (conn != nullptr && rc == VEXLOR_NO_MEMORY) conn->out_of_memory = 1;
}

inline uint8_t vm_conn_encoding(const Connection* conn) {
  return conn != nullptr && conn->text_encoding != 0 ? conn->text_encoding : 1;
}

// Number of statements currently running on the connection (a statement
// run from inside another one sees 2 or more).  The connection does not
// count them yet; until it does, every run counts as the outermost.
inline int vm_conn_executing(const Connection*) { return 1; }

// Release hooks for cells that need release (value.cpp calls them).
// Finalises an aggregate context, discarding the result.
void vm_finalize_aggregate(VmValue* v);
// Row-id sets belong to the cursor layer; their cells are released here.
void vm_release_rowset(VmValue* v);
// A frame cell hands its frame to the statement's list of frames to delete.
void vm_release_frame(VmValue* v);

// p4 release hooks for kinds owned elsewhere.
void vm_free_ephemeral_function(Connection* conn, FunctionDef* func);
void vm_vtab_ref(void* vtab);
void vm_vtab_unref(void* vtab);
