// The minimal TreeHandle: open and close of the database file.
#include "btree/tree_handle.h"

#include <cstring>

#include "core/mem.h"
#include "os/vfs.h"

// `name` must not be null. A memory database gets a handle without a file, so `file` stays null
// and tree_close skips it.
ResultCode tree_open(Vfs* vfs, const char* name, Connection* conn, TreeHandle** out, int,
                     int open_flags) {
  *out = nullptr;
  TreeHandle* tree = static_cast<TreeHandle*>(mem_alloc_zero(sizeof(TreeHandle)));
  if (tree == nullptr) return VEXLOR_NO_MEMORY;
  tree->conn = conn;
  tree->vfs = vfs;
  bool in_memory = name[0] == 0 || strcmp(name, ":memory:") == 0 || (open_flags & OPEN_MEMORY);
  if (in_memory) {
    if (open_flags & OPEN_MAIN_DB) open_flags = (open_flags & ~OPEN_MAIN_DB) | OPEN_TEMP_DB;
    tree->in_memory = 1;
    tree->open_flags = open_flags;
    *out = tree;
    return VEXLOR_OK;
  }
  tree->open_flags = open_flags;
  // The Vfs decides how large its file record is, so the size comes from it and not from OsFile.
  OsFile* file = static_cast<OsFile*>(mem_alloc_zero(vfs->file_record_size));
  if (file == nullptr) {
    mem_free(tree);
    return VEXLOR_NO_MEMORY;
  }
  int granted = 0;
  ResultCode rc = vfs->xOpenFile(vfs, name, file, open_flags, &granted);
  if (rc != VEXLOR_OK) {
    (void)close_os_file(file);
    mem_free(file);
    mem_free(tree);
    return rc;
  }
  tree->file = file;
  // The flags granted can differ from those asked for, so read-only is judged by what was granted.
  tree->read_only = (granted & OPEN_READONLY) != 0;
  *out = tree;
  return VEXLOR_OK;
}

// Memory is freed even if closing the file fails; the error is still returned, but the handle must
// not be used again.
ResultCode tree_close(TreeHandle* tree) {
  if (tree == nullptr) return VEXLOR_OK;
  ResultCode rc = VEXLOR_OK;
  if (tree->file != nullptr) {
    rc = close_os_file(tree->file);
    mem_free(tree->file);
  }
  mem_free(tree);
  return rc;
}
