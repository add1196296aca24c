// The Windows open file: open, close, positioned reads and writes, size,
// sync, file controls and the memory mapping of the file.
//
// Locks live in os_win_lock.cpp and shared memory in os_win_shm.cpp.
// Reads and writes are positioned with an OVERLAPPED record on a
// synchronous handle, so no file pointer is shared between calls.  Reads
// may be served from the mapped view; writes always go to the file.
#if defined(_WIN32)

#include <cstring>
#include <new>

#include "core/mem.h"
#include "os/os_win.h"

namespace {

OVERLAPPED at_offset(int64_t offset) {
  OVERLAPPED ov = {};
  ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
  ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return ov;
}

// ---- Mapping ----

void unmap_file(OsFileState* s) {
  WinFile* wf = static_cast<WinFile*>(s);
  if (wf->map_base != nullptr) {
    if (!win_call(UnmapViewOfFile)(wf->map_base)) {
      wf->last_error = win_call(GetLastError)();
      (void)WIN_LOG_ERROR(VEXLOR_IO_ERROR_MAP, wf->last_error, "winUnmapfile1", wf->path);
    }
    wf->map_base = nullptr;
    wf->map_size = 0;
    wf->map_size_actual = 0;
  }
  if (wf->map_handle != nullptr) {
    if (!win_call(CloseHandle)(wf->map_handle)) {
      wf->last_error = win_call(GetLastError)();
      (void)WIN_LOG_ERROR(VEXLOR_IO_ERROR_MAP, wf->last_error, "winUnmapfile2", wf->path);
    }
    wf->map_handle = nullptr;
  }
}

// Maps the file's current size (clamped to the limit, rounded down to
// the page size).  A failed mapping is logged and ignored: reads and
// writes then go to the file.
ResultCode map_file(OsFileState* s) {
  WinFile* wf = static_cast<WinFile*>(s);
  if (wf->map_refs > 0) return VEXLOR_OK;  // no remapping under outstanding pointers
  int64_t size = 0;
  ResultCode rc = win_file_size(&wf->base, &size);
  if (rc != VEXLOR_OK) return rc;
  if (size > wf->map_limit) size = wf->map_limit;
  int64_t page = win_system_info().dwPageSize > 0 ? win_system_info().dwPageSize : 4096;
  size -= size % page;
  if (size == 0 && wf->map_base != nullptr) unmap_file(wf);
  if (size == 0 || size == wf->map_size) return VEXLOR_OK;
  unmap_file(wf);
  bool read_only = (wf->ctrl_flags & OSFILE_READONLY) != 0;
  HANDLE mapping = win_call(CreateFileMappingW)(wf->handle, nullptr,
                                                read_only ? PAGE_READONLY : PAGE_READWRITE,
                                                static_cast<DWORD>(size >> 32),
                                                static_cast<DWORD>(size & 0xffffffff), nullptr);
  if (mapping == nullptr) {
    wf->last_error = win_call(GetLastError)();
    (void)WIN_LOG_ERROR(VEXLOR_IO_ERROR_MAP, wf->last_error, "winMapfile1", wf->path);
    return VEXLOR_OK;
  }
  void* view = win_call(MapViewOfFile)(mapping, read_only ? FILE_MAP_READ : FILE_MAP_READ | FILE_MAP_WRITE,
                                       0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) {
    wf->last_error = win_call(GetLastError)();
    (void)win_call(CloseHandle)(mapping);
    (void)WIN_LOG_ERROR(VEXLOR_IO_ERROR_MAP, wf->last_error, "winMapfile2", wf->path);
    return VEXLOR_OK;
  }
  wf->map_handle = mapping;
  wf->map_base = view;
  wf->map_size = size;
  wf->map_size_actual = size;
  return VEXLOR_OK;
}

// ---- File slots ----

ResultCode win_close(OsFile* f) {
  WinFile* wf = as_win(f);
  if (wf->shm != nullptr) (void)win_shm_detach(f, 0);
  unmap_file(wf);
  bool closed = false;
  for (int attempt = 0; attempt < 3 && !closed; attempt++) {
    closed = win_call(CloseHandle)(wf->handle) != 0;
    if (!closed && attempt < 2) win_call(Sleep)(100);
  }
  if (!closed) {
    // The handle is kept: the file record still owns it.
    wf->last_error = win_call(GetLastError)();
    return WIN_LOG_ERROR(VEXLOR_IO_ERROR_CLOSE, wf->last_error, "winClose", wf->path);
  }
  wf->handle = INVALID_HANDLE_VALUE;
  wf->lock_level = LOCK_NONE;
  wf->base.methods = nullptr;
  return VEXLOR_OK;
}

ResultCode win_read(OsFile* f, void* buf, int amount, int64_t offset) {
  WinFile* wf = as_win(f);
  char* out = static_cast<char*>(buf);
  if (amount <= 0) return VEXLOR_OK;
  int mapped = os_read_mapped(wf, out, amount, offset);
  if (mapped == amount) return VEXLOR_OK;
  out += mapped;
  amount -= mapped;
  offset += mapped;
  DWORD got = 0;
  int retries = 0;
  for (;;) {
    OVERLAPPED ov = at_offset(offset);
    got = 0;
    if (win_call(ReadFile)(wf->handle, out, static_cast<DWORD>(amount), &got, &ov)) break;
    DWORD err = win_call(GetLastError)();
    if (err == ERROR_HANDLE_EOF) break;  // what came before the end counts
    if (win_retry_transient(err, &retries)) continue;
    wf->last_error = err;
    os_log_retries(retries);
    return WIN_LOG_ERROR(VEXLOR_IO_ERROR_READ, err, "winRead", wf->path);
  }
  os_log_retries(retries);
  if (got < static_cast<DWORD>(amount)) {
    memset(out + got, 0, static_cast<size_t>(amount) - got);
    wf->last_error = 0;
    return VEXLOR_IO_ERROR_PARTIAL_READ;
  }
  return VEXLOR_OK;
}

ResultCode win_write(OsFile* f, const void* buf, int amount, int64_t offset) {
  WinFile* wf = as_win(f);
  const char* in = static_cast<const char*>(buf);
  if (amount <= 0) return VEXLOR_OK;
  // Always through WriteFile, never into the mapped view: a view of a
  // local file is coherent with WriteFile, and FlushFileBuffers alone does
  // not promise to write pages dirtied through a view, so copying into it
  // would leave a commit's pages undurable.
  int done = 0;
  int retries = 0;
  DWORD err = 0;
  while (done < amount) {
    OVERLAPPED ov = at_offset(offset + done);
    DWORD wrote = 0;
    if (win_call(WriteFile)(wf->handle, in + done, static_cast<DWORD>(amount - done), &wrote, &ov)) {
      if (wrote == 0 || wrote > static_cast<DWORD>(amount - done)) {
        err = win_call(GetLastError)();
        break;
      }
      done += static_cast<int>(wrote);
      continue;
    }
    err = win_call(GetLastError)();
    if (win_retry_transient(err, &retries)) continue;
    break;
  }
  os_log_retries(retries);
  if (done < amount) {
    wf->last_error = err;
    if (err == ERROR_HANDLE_DISK_FULL || err == ERROR_DISK_FULL) {
      return WIN_LOG_ERROR(VEXLOR_FULL, err, "winWrite1", wf->path);
    }
    return WIN_LOG_ERROR(VEXLOR_IO_ERROR_WRITE, err, "winWrite2", wf->path);
  }
  return VEXLOR_OK;
}

ResultCode win_sync(OsFile* f, int) {
  WinFile* wf = as_win(f);
  if (!win_call(FlushFileBuffers)(wf->handle)) {
    wf->last_error = win_call(GetLastError)();
    return WIN_LOG_ERROR(VEXLOR_IO_ERROR_FLUSH, wf->last_error, "winSync", wf->path);
  }
  return VEXLOR_OK;
}

constexpr OsFileHooks kFileHooks = {win_temp_name, unmap_file, map_file};

ResultCode win_control(OsFile* f, int op, void* arg) { return os_file_control(f, op, arg, kFileHooks); }

ResultCode win_map_fetch(OsFile* f, int64_t offset, int amount, void** out) {
  return os_map_fetch(f, offset, amount, out, kFileHooks);
}

ResultCode win_map_release(OsFile* f, int64_t, void* p) { return os_map_release(f, p, kFileHooks); }

// GetFileAttributesExW with the transient-error retry.  *attrs is
// INVALID_FILE_ATTRIBUTES when the name does not exist (or cannot be read).
void file_attributes(const wchar_t* wide, DWORD* attrs) {
  int retries = 0;
  WIN32_FILE_ATTRIBUTE_DATA data;
  for (;;) {
    if (win_call(GetFileAttributesExW)(wide, GetFileExInfoStandard, &data)) {
      *attrs = data.dwFileAttributes;
      break;
    }
    DWORD err = win_call(GetLastError)();
    if (!win_retry_transient(err, &retries)) {
      *attrs = INVALID_FILE_ATTRIBUTES;
      break;
    }
  }
  os_log_retries(retries);
}

}  // namespace

const OsFileMethods win_file_methods = {
    3,
    win_close,
    win_read,
    win_write,
    win_truncate,
    win_sync,
    win_file_size,
    win_raise_lock,
    win_lower_lock,
    win_test_reserved,
    win_control,
    os_sector_bytes,
    os_device_flags,
    win_shm_region,
    win_shm_lock_slots,
    os_shm_fence,
    win_shm_detach,
    win_map_fetch,
    win_map_release,
};

ResultCode win_truncate(OsFile* f, int64_t size) {
  WinFile* wf = as_win(f);
  size = os_chunked_size(wf, size);
  LONG high = static_cast<LONG>(size >> 32);
  DWORD low = win_call(SetFilePointer)(wf->handle, static_cast<LONG>(size & 0xffffffff), &high, FILE_BEGIN);
  if (low == INVALID_SET_FILE_POINTER) {
    DWORD err = win_call(GetLastError)();
    if (err != NO_ERROR) {
      wf->last_error = err;
      (void)WIN_LOG_ERROR(VEXLOR_IO_ERROR_SEEK, err, "winSeekFile", wf->path);
      return WIN_LOG_ERROR(VEXLOR_IO_ERROR_SET_SIZE, err, "winTruncate1", wf->path);
    }
  }
  if (!win_call(SetEndOfFile)(wf->handle)) {
    DWORD err = win_call(GetLastError)();
    // A mapped view keeps the file from shrinking; the next remap sees
    // the smaller size.
    if (err != ERROR_USER_MAPPED_FILE) {
      wf->last_error = err;
      return WIN_LOG_ERROR(VEXLOR_IO_ERROR_SET_SIZE, err, "winTruncate2", wf->path);
    }
  }
  os_clip_map(wf, size);
  return VEXLOR_OK;
}

ResultCode win_file_size(OsFile* f, int64_t* size) {
  WinFile* wf = as_win(f);
  *size = 0;
  DWORD high = 0;
  DWORD low = win_call(GetFileSize)(wf->handle, &high);
  if (low == INVALID_FILE_SIZE) {
    DWORD err = win_call(GetLastError)();
    if (err != NO_ERROR) {
      wf->last_error = err;
      return WIN_LOG_ERROR(VEXLOR_IO_ERROR_GET_SIZE, err, "winFileSize", wf->path);
    }
  }
  *size = (static_cast<int64_t>(high) << 32) | low;
  return VEXLOR_OK;
}

ResultCode win_open(Vfs* vfs, const char* name, OsFile* file, int flags, int* out_flags) {
  // The record is the caller's raw storage: give it a defined state first.
  WinFile* wf = new (file) WinFile{};
  wf->base.methods = nullptr;
  wf->vfs = vfs;
  wf->handle = INVALID_HANDLE_VALUE;
  if (out_flags != nullptr) *out_flags = 0;

  // A null name is a fresh temporary file, deleted when closed.
  char* temp = nullptr;
  const char* path = name;
  if (path == nullptr || path[0] == '\0') {
    int size = vfs->max_path + 2;
    temp = static_cast<char*>(mem_alloc(size));
    if (temp == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
    ResultCode rc = win_temp_name(vfs, size, temp);
    if (rc != VEXLOR_OK) {
      mem_free(temp);
      return rc;
    }
    path = temp;
    flags = os_temp_file_flags(flags);
  }

  wchar_t* wide = win_file_name_to_wide(vfs, path);
  if (wide == nullptr) {
    mem_free(temp);
    return VEXLOR_IO_ERROR_NO_MEMORY;
  }
  DWORD attrs = INVALID_FILE_ATTRIBUTES;
  file_attributes(wide, &attrs);
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    mem_free(wide);
    ResultCode rc = WIN_LOG_ERROR(VEXLOR_CANNOT_OPEN_DIRECTORY, ERROR_DIRECTORY, "winOpen", path);
    mem_free(temp);
    return rc;
  }

  const bool read_write = (flags & OPEN_READWRITE) != 0;
  const bool delete_on_close = (flags & OPEN_DELETE_ON_CLOSE) != 0;
  DWORD access = read_write ? (GENERIC_READ | GENERIC_WRITE) : GENERIC_READ;
  DWORD disposition = (flags & OPEN_EXCLUSIVE) != 0 ? CREATE_NEW
                      : (flags & OPEN_CREATE) != 0  ? OPEN_ALWAYS
                                                    : OPEN_EXISTING;
  DWORD attributes = delete_on_close ? (FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN |
                                        FILE_FLAG_DELETE_ON_CLOSE)
                                     : FILE_ATTRIBUTE_NORMAL;
  int retries = 0;
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  for (;;) {
    h = win_call(CreateFileW)(wide, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                              attributes, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    err = win_call(GetLastError)();
    if (!win_retry_transient(err, &retries)) break;
  }
  os_log_retries(retries);
  mem_free(wide);

  if (h == INVALID_HANDLE_VALUE) {
    wf->last_error = err;
    (void)WIN_LOG_ERROR(VEXLOR_CANNOT_OPEN, err, "winOpen", path);
    mem_free(temp);
    if (read_write && (flags & OPEN_EXCLUSIVE) == 0) {
      return win_open(vfs, name, file, os_read_only_flags(flags), out_flags);
    }
    return VEXLOR_CANTOPEN_BKPT;
  }
  mem_free(temp);

  wf->handle = h;
  // A temporary name lived in a block freed above: the file keeps none.
  os_file_opened(wf, vfs, name, temp != nullptr ? nullptr : name, flags, read_write);
  wf->base.methods = &win_file_methods;
  if (out_flags != nullptr) *out_flags = read_write ? OPEN_READWRITE : OPEN_READONLY;
  return VEXLOR_OK;
}

#endif  // _WIN32
