// TreeHandle: one connection's handle on one database.
//
// This is the minimal first version: it opens the database file through
// the vfs and holds it, or holds nothing for an in-memory database.  No
// page is read, no transaction or cursor exists yet; the B-tree layer
// proper replaces this file.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Connection;
struct OsFile;
struct Vfs;

struct TreeHandle {
  Connection* conn;
  Vfs* vfs;
  OsFile* file;           // null for an in-memory database; owned
  int32_t open_flags;     // as passed to the vfs (after the in-memory adjustment)
  int32_t backup_count;   // backups in progress from or to this database
  uint8_t in_memory;
  uint8_t read_only;      // the vfs granted read-only access
};

// Opens `name` (a parsed name block: the path followed by its URI
// parameters, ended by an empty name) through `vfs` with `open_flags`.
// ":memory:", an empty name or OPEN_MEMORY give an in-memory database,
// and the main-database bit then becomes the temp-database bit.  `flags`
// (B-tree options) is unused so far.  *out is the new handle, owned by
// the caller (tree_close), or null on failure.  Results: OK,
// NO_MEMORY or the vfs's open failure (usually CANNOT_OPEN).
ResultCode tree_open(Vfs* vfs, const char* name, Connection* conn, TreeHandle** out, int flags,
                     int open_flags);
// Closes the file and frees the handle; null is a no-op.
ResultCode tree_close(TreeHandle* tree);
