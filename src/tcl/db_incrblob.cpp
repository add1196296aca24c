// The incrblob method: one blob (or text) value opened as a Tcl channel
// for incremental reading and writing through a blob handle, and the
// channel type behind it.
//
// A BlobChannel lives from `incrblob` until Tcl closes the channel or
// the database command is deleted (db_close_blob_channels).  The value
// never grows: writing past its end fails with EINVAL.  Tcl's channel
// layer adds buffering, translation and encoding as for any channel, so
// scripts that want the raw bytes configure -translation binary.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "tcl/db_handle.h"
#include "vm/blob.h"

struct BlobChannel {
  BlobHandle* blob;  // null once the command was deleted under the channel
  DbHandle* db;
  int32_t offset;
  Tcl_Channel channel;
  BlobChannel* next;
  BlobChannel* prev;
};

namespace {

int blob_size(const BlobChannel* p) { return p->blob != nullptr ? blob_bytes(p->blob) : 0; }

void unlink_channel(BlobChannel* p) {
  if (p->db == nullptr) return;
  if (p->prev != nullptr) {
    p->prev->next = p->next;
  } else if (p->db->blob_channels == p) {
    p->db->blob_channels = p->next;
  }
  if (p->next != nullptr) p->next->prev = p->prev;
  p->next = p->prev = nullptr;
}

int channel_close(ClientData instance, Tcl_Interp* interp) {
  BlobChannel* p = static_cast<BlobChannel*>(instance);
  Connection* conn = p->db != nullptr ? p->db->conn : nullptr;
  const ResultCode rc = blob_close(p->blob);
  unlink_channel(p);
  Tcl_Free(reinterpret_cast<char*>(p));
  if (rc != VEXLOR_OK) {
    if (interp != nullptr && conn != nullptr) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(conn_errmsg(conn), -1));
    }
    return TCL_ERROR;
  }
  return 0;
}

int channel_input(ClientData instance, char* buffer, int to_read, int* error_code) {
  BlobChannel* p = static_cast<BlobChannel*>(instance);
  const int remaining = blob_size(p) - p->offset;
  int n = to_read < remaining ? to_read : remaining;
  if (n <= 0) return 0;
  const ResultCode rc = blob_read(p->blob, buffer, n, p->offset);
  if (rc != VEXLOR_OK) {
    *error_code = rc;
    return -1;
  }
  p->offset += n;
  return n;
}

int channel_output(ClientData instance, const char* buffer, int to_write, int* error_code) {
  BlobChannel* p = static_cast<BlobChannel*>(instance);
  if (static_cast<int64_t>(p->offset) + to_write > blob_size(p)) {
    *error_code = EINVAL;
    return -1;
  }
  if (to_write <= 0) return 0;
  if (blob_write(p->blob, buffer, to_write, p->offset) != VEXLOR_OK) {
    *error_code = EIO;
    return -1;
  }
  p->offset += to_write;
  return to_write;
}

// No range checks: reads past the end simply give end of file.
int channel_seek(ClientData instance, long offset, int mode, int*) {
  BlobChannel* p = static_cast<BlobChannel*>(instance);
  int64_t at = p->offset;
  switch (mode) {
    case SEEK_SET:
      at = offset;
      break;
    case SEEK_CUR:
      at += offset;
      break;
    case SEEK_END:
      at = static_cast<int64_t>(blob_size(p)) + offset;
      break;
    default:
      break;
  }
  // The offset is 32-bit, as the blob sizes are.
  if (at > INT32_MAX) at = INT32_MAX;
  if (at < INT32_MIN) at = INT32_MIN;
  p->offset = static_cast<int32_t>(at);
  return p->offset;
}

void channel_watch(ClientData, int) {}

int channel_handle(ClientData, int, ClientData*) { return TCL_ERROR; }

Tcl_ChannelType kBlobChannelType = {
    const_cast<char*>("incrblob"),
    TCL_CHANNEL_VERSION_2,
    channel_close,
    channel_input,
    channel_output,
    channel_seek,
    nullptr,  // set option
    nullptr,  // get option
    channel_watch,
    channel_handle,
    nullptr,  // close2
    nullptr,  // block mode
    nullptr,  // flush
    nullptr,  // handler
    nullptr,  // wide seek
    nullptr,  // thread action
    nullptr,  // truncate
};

// Channel names are "incrblob_<n>", n counting from 1 in the process.
int next_channel_number() {
  static int counter = 0;
  return ++counter;
}

}  // namespace

int db_incrblob(DbHandle* db, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  const bool readonly = objc > 3 && std::strcmp(Tcl_GetString(objv[2]), "-readonly") == 0;
  const int base = readonly ? 6 : 5;
  if (objc != base && objc != base + 1) {
    Tcl_WrongNumArgs(interp, 2, objv, "?-readonly? ?DB? TABLE COLUMN ROWID");
    return TCL_ERROR;
  }
  const char* database = objc == base + 1 ? Tcl_GetString(objv[readonly ? 3 : 2]) : "main";
  const char* table = Tcl_GetString(objv[objc - 3]);
  const char* column = Tcl_GetString(objv[objc - 2]);
  Tcl_WideInt rowid = 0;
  if (Tcl_GetWideIntFromObj(interp, objv[objc - 1], &rowid) != TCL_OK) return TCL_ERROR;

  BlobHandle* blob = nullptr;
  if (blob_open(db->conn, database, table, column, static_cast<int64_t>(rowid), readonly ? 0 : 1,
                &blob) != VEXLOR_OK) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(conn_errmsg(db->conn), -1));
    return TCL_ERROR;
  }
  auto* p = reinterpret_cast<BlobChannel*>(Tcl_Alloc(sizeof(BlobChannel)));
  std::memset(p, 0, sizeof(BlobChannel));
  p->blob = blob;
  p->db = db;
  char name[40];
  std::snprintf(name, sizeof name, "incrblob_%d", next_channel_number());
  const int mask = readonly ? TCL_READABLE : (TCL_READABLE | TCL_WRITABLE);
  p->channel = Tcl_CreateChannel(&kBlobChannelType, name, p, mask);
  Tcl_RegisterChannel(interp, p->channel);
  p->next = db->blob_channels;
  if (p->next != nullptr) p->next->prev = p;
  db->blob_channels = p;
  Tcl_SetObjResult(interp, Tcl_NewStringObj(name, -1));
  return TCL_OK;
}

void db_close_blob_channels(DbHandle* db) {
  while (BlobChannel* p = db->blob_channels) {
    Tcl_UnregisterChannel(db->interp, p->channel);
    if (db->blob_channels == p) {
      // Still open elsewhere (the channel was shared with another
      // interpreter): the handle goes with the connection, the channel
      // stays and reads as empty.
      (void)blob_close(p->blob);
      p->blob = nullptr;
      unlink_channel(p);
      p->db = nullptr;
    }
  }
}
