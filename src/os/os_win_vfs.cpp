// The Windows vfs objects "win32" (the default) and "win32-longpath":
// the name-level operations (delete, access probe, full path, temporary
// names), dynamic libraries, randomness, sleep, time and error texts,
// and their registration.  The two objects share every operation and
// differ only in the longest path they accept.
#if defined(_WIN32)

#include <cstring>

#include "core/mem.h"
#include "os/os_win.h"

namespace {

// Converts UTF-8 names to wide strings, makes the Win32 call and maps a failure to a result code,
// usually logging the Windows error with it. win_vfs_initialize fills system_info and links both
// tables into the registry; from then on callers reach the static functions through the slots set
// by VEXLOR_WIN_VFS. Deleting and probing retry transient errors, while the path and
// temporary-name code measures its output against the max_path of the vfs it was called with.
SYSTEM_INFO system_info;  // read once by win_vfs_initialize

ResultCode win_delete(Vfs* vfs, const char* name, int sync_dir);
ResultCode win_access(Vfs* vfs, const char* name, int kind, int* out);
ResultCode win_full_pathname(Vfs* vfs, const char* name, int n_out, char* out);
void* win_lib_open(Vfs* vfs, const char* filename);
void win_lib_error(Vfs* vfs, int n, char* buf);
OsCallEntry win_lib_symbol(Vfs* vfs, void* handle, const char* symbol);
void win_lib_close(Vfs* vfs, void* handle);
int win_random_bytes(Vfs* vfs, int n, char* buf);
int win_sleep_micros(Vfs* vfs, int micros);
int win_last_error_text(Vfs* vfs, int n, char* buf);
ResultCode win_julian_millis(Vfs* vfs, int64_t* out);

// The initializer is positional, so its order must follow the fields of Vfs exactly. The compiler
// catches most slips, but win_random_bytes and win_last_error_text have the same signature and
// could be swapped without a diagnostic.
#define VEXLOR_WIN_VFS(vfs_name, max_path)                                              \
  {                                                                                     \
    3, static_cast<int>(sizeof(WinFile)), max_path, nullptr, vfs_name, nullptr,         \
        win_open, win_delete, win_access, win_full_pathname, win_lib_open, win_lib_error, \
        win_lib_symbol, win_lib_close, win_random_bytes, win_sleep_micros,              \
        os_julian_day, win_last_error_text, win_julian_millis, win_set_os_call,        \
        win_get_os_call, win_next_os_call,                                              \
  }

// Not const, because the registry writes the next field. Static storage matters too: the registry
// keeps the pointer and does not copy the object.
Vfs win32_vfs = VEXLOR_WIN_VFS("win32", kWinMaxPath);
Vfs win32_longpath_vfs = VEXLOR_WIN_VFS("win32-longpath", kWinLongMaxPath);

#undef VEXLOR_WIN_VFS

// p[1] is read only after p[0] proved to be a letter, so an empty string is not read past its
// terminator. "C:file" matches as well as "C:\file".
bool is_drive_prefix(const char* p) {
  return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':';
}

// Each round reads the attributes again before trying to delete. If the file vanishes between two
// attempts, the next round therefore ends with the "missing" code instead of a general failure.
ResultCode win_delete(Vfs* vfs, const char* name, int) {
  wchar_t* wide = win_file_name_to_wide(vfs, name);
  if (wide == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  int retries = 0;
  DWORD err = 0;
  ResultCode rc = VEXLOR_OK;
  for (;;) {
    DWORD attrs = win_call(GetFileAttributesW)(wide);
    if (attrs == INVALID_FILE_ATTRIBUTES) {
      err = win_call(GetLastError)();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
        rc = VEXLOR_IO_ERROR_REMOVE_MISSING;  // already gone: not logged
        break;
      }
      rc = VEXLOR_IO_ERROR_REMOVE;
      break;
    }
    // Directories are turned away here with their own error code, before DeleteFileW and its retry
    // loop are reached.
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      err = ERROR_DIRECTORY;
      rc = VEXLOR_IO_ERROR_REMOVE;
      break;
    }
    if (win_call(DeleteFileW)(wide)) break;
    // Saved at once, because the calls made before the error is logged could replace the thread's
    // last-error value.
    err = win_call(GetLastError)();
    if (!win_retry_transient(err, &retries)) {
      rc = VEXLOR_IO_ERROR_REMOVE;
      break;
    }
  }
  mem_free(wide);
  os_log_retries(retries);
  if (rc == VEXLOR_IO_ERROR_REMOVE) return WIN_LOG_ERROR(rc, err, "winDelete", name);
  return rc;
}

// An absent file is a successful probe: the result is VEXLOR_OK with *out left at 0. Only errors
// other than "file not found" and "path not found" are returned as VEXLOR_IO_ERROR_PROBE.
ResultCode win_access(Vfs* vfs, const char* name, int kind, int* out) {
  *out = 0;
  wchar_t* wide = win_file_name_to_wide(vfs, name);
  if (wide == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  WIN32_FILE_ATTRIBUTE_DATA data;
  memset(&data, 0, sizeof(data));
  int retries = 0;
  DWORD attrs = INVALID_FILE_ATTRIBUTES;
  for (;;) {
    if (win_call(GetFileAttributesExW)(wide, GetFileExInfoStandard, &data)) {
      attrs = data.dwFileAttributes;
      // A zero-length file counts as absent: an empty journal is no journal.
      if (kind == PROBE_EXISTS && data.nFileSizeHigh == 0 && data.nFileSizeLow == 0) {
        attrs = INVALID_FILE_ATTRIBUTES;
      }
      break;
    }
    DWORD err = win_call(GetLastError)();
    if (win_retry_transient(err, &retries)) continue;
    os_log_retries(retries);
    mem_free(wide);
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return WIN_LOG_ERROR(VEXLOR_IO_ERROR_PROBE, err, "winAccess", name);
    }
    return VEXLOR_OK;  // absent
  }
  os_log_retries(retries);
  mem_free(wide);
  if (attrs == INVALID_FILE_ATTRIBUTES) return VEXLOR_OK;
  // Write access is judged from the read-only attribute alone; access control lists are not
  // consulted. The other kinds need only that the file was found.
  if (kind == PROBE_READWRITE) {
    *out = (attrs & FILE_ATTRIBUTE_READONLY) == 0 ? 1 : 0;
  } else {
    *out = 1;
  }
  return VEXLOR_OK;
}

ResultCode win_full_pathname(Vfs* vfs, const char* name, int n_out, char* out) {
  // The smaller of the caller's buffer and this vfs's max_path wins, so the same long name can
  // fail on "win32" and succeed on "win32-longpath".
  int limit = n_out < vfs->max_path ? n_out : vfs->max_path;
  if (limit <= 0) return VEXLOR_CANNOT_OPEN_FULL_PATH;
  out[0] = '\0';
  // "/C:/dir/file" (a URI path) loses its leading slash.
  if (name[0] == '/' && is_drive_prefix(name + 1)) name++;
  const char* data_dir = os_data_directory();
  // Only names with no leading slash, backslash or drive are joined to the data directory. The
  // join is plain text, so ".." parts stay as they are.
  if (data_dir != nullptr && name[0] != '/' && name[0] != '\\' && !is_drive_prefix(name)) {
    size_t d = strlen(data_dir);
    size_t n = strlen(name);
    // Counts the separator and the terminator: "D:\data" (7) and "a.db" (4) need 7 + 1 + 4 + 1 =
    // 13 bytes.
    if (d + 1 + n + 1 > static_cast<size_t>(limit)) {
      return WIN_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, ERROR_FILENAME_EXCED_RANGE,
                           "winFullPathname1", name);
    }
    memcpy(out, data_dir, d);
    out[d] = '\\';
    memcpy(out + d + 1, name, n + 1);
    return VEXLOR_OK;
  }
  wchar_t* wide = win_utf8_to_wide(name);
  if (wide == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  // With a zero-length buffer the call returns the size needed in wide characters, terminator
  // included.
  DWORD n = win_call(GetFullPathNameW)(wide, 0, nullptr, nullptr);
  if (n == 0) {
    DWORD err = win_call(GetLastError)();
    mem_free(wide);
    return WIN_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, err, "winFullPathname2", name);
  }
  wchar_t* full = static_cast<wchar_t*>(mem_alloc(static_cast<int64_t>(n + 3) * 2));
  if (full == nullptr) {
    mem_free(wide);
    return VEXLOR_IO_ERROR_NO_MEMORY;
  }
  DWORD got = win_call(GetFullPathNameW)(wide, n + 3, full, nullptr);
  mem_free(wide);
  // On success the second call returns the length without the terminator; a value beyond n + 2
  // means that the path did not fit in the n + 3 characters allocated.
  if (got == 0 || got > n + 2) {
    DWORD err = win_call(GetLastError)();
    mem_free(full);
    return WIN_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, err, "winFullPathname3", name);
  }
  char* utf8 = win_wide_to_utf8(full);
  mem_free(full);
  if (utf8 == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
  size_t len = strlen(utf8);
  // The limit is in bytes of UTF-8, so it can be checked only after the conversion; one wide
  // character may take up to three bytes.
  if (len + 1 > static_cast<size_t>(limit)) {
    mem_free(utf8);
    return WIN_LOG_ERROR(VEXLOR_CANNOT_OPEN_FULL_PATH, ERROR_FILENAME_EXCED_RANGE,
                         "winFullPathname4", name);
  }
  memcpy(out, utf8, len + 1);
  mem_free(utf8);
  return VEXLOR_OK;
}

// ---- Dynamic libraries ----

void* win_lib_open(Vfs*, const char* filename) {
  wchar_t* wide = win_utf8_to_wide(filename);
  if (wide == nullptr) return nullptr;
  HMODULE h = win_call(LoadLibraryW)(wide);
  mem_free(wide);
  return reinterpret_cast<void*>(h);
}

// The last error is kept per thread and later Windows calls may overwrite it, so ask for the text
// right after the failure, on the same thread.
void win_lib_error(Vfs*, int n, char* buf) { win_error_text(win_call(GetLastError)(), n, buf); }

// An unknown symbol yields null. The caller must cast the generic pointer back to the function's
// real type before calling it.
OsCallEntry win_lib_symbol(Vfs*, void* handle, const char* symbol) {
  FARPROC p = win_call_bound(GetProcAddressA, GetProcAddress)(static_cast<HMODULE>(handle), symbol);
  return reinterpret_cast<OsCallEntry>(p);
}

void win_lib_close(Vfs*, void* handle) { (void)win_call(FreeLibrary)(static_cast<HMODULE>(handle)); }

// ---- Randomness, sleep, time ----

int win_random_bytes(Vfs*, int n, char* buf) {
  int got = 0;
  // Each item is stored whole or skipped, and a skipped one does not stop smaller ones after it.
  // With n = 10 the 16-byte time is left out, the process id and tick count fill 8 bytes, the
  // 8-byte counter no longer fits, and 8 is returned.
  if (got + static_cast<int>(sizeof(SYSTEMTIME)) <= n) {
    SYSTEMTIME t;
    win_call(GetSystemTime)(&t);
    memcpy(buf + got, &t, sizeof(t));
    got += static_cast<int>(sizeof(t));
  }
  if (got + static_cast<int>(sizeof(DWORD)) <= n) {
    DWORD pid = win_call(GetCurrentProcessId)();
    memcpy(buf + got, &pid, sizeof(pid));
    got += static_cast<int>(sizeof(pid));
  }
  if (got + static_cast<int>(sizeof(DWORD)) <= n) {
    DWORD ticks = win_call(GetTickCount)();
    memcpy(buf + got, &ticks, sizeof(ticks));
    got += static_cast<int>(sizeof(ticks));
  }
  if (got + static_cast<int>(sizeof(LARGE_INTEGER)) <= n) {
    LARGE_INTEGER counter;
    counter.QuadPart = 0;
    win_call(QueryPerformanceCounter)(&counter);
    memcpy(buf + got, &counter, sizeof(counter));
    got += static_cast<int>(sizeof(counter));
  }
  return got;
}

int win_sleep_micros(Vfs*, int micros) {
  // Rounds up, so a short wait does not become none: 1500 microseconds sleep 2 ms and return 2000.
  // The result is the time requested, not measured.
  DWORD ms = static_cast<DWORD>((micros + 999) / 1000);
  win_call(Sleep)(ms);
  return static_cast<int>(ms) * 1000;
}

ResultCode win_julian_millis(Vfs*, int64_t* out) {
  // FILETIME counts 100 ns from 1601-01-01, Julian day 2305813.5.
  constexpr int64_t kFileTimeEpochJulianMs = 199222286400000LL;
  FILETIME ft;
  win_call(GetSystemTimeAsFileTime)(&ft);
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // Dividing by 10000 below turns 100 ns units into milliseconds.
  int64_t ticks = (static_cast<int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  *out = kFileTimeEpochJulianMs + ticks / 10000;
  return VEXLOR_OK;
}

int win_last_error_text(Vfs*, int n, char* buf) {
  win_error_text(win_call(GetLastError)(), n, buf);
  return 0;
}

}  // namespace

// All zero until win_vfs_initialize has run.
const SYSTEM_INFO& win_system_info() { return system_info; }

// The buffer must hold max_path + 2 bytes. The directory set by os_set_temp_directory comes first,
// then the one Windows reports; a separator is added if missing, and then the suffix.
ResultCode win_temp_name(Vfs* vfs, int buf_size, char* buf) {
  const int m = vfs->max_path;
  if (buf_size < m + 2) return VEXLOR_ERROR;
  buf[0] = '\0';
  int len = 0;
  const char* dir = os_temp_directory();
  if (dir != nullptr) {
    len = static_cast<int>(strlen(dir));
    // Leaves room for the separator and suffix: with max_path 260 the longest accepted directory
    // is 237 bytes.
    if (len + 1 > m - 7 - 15) return WIN_LOG_ERROR(VEXLOR_ERROR, 0, "winGetTempname1", dir);
    memcpy(buf, dir, static_cast<size_t>(len) + 1);
  } else {
    wchar_t wide[MAX_PATH + 2];
    DWORD n = win_call(GetTempPathW)(MAX_PATH + 1, wide);
    // A result larger than the buffer is the size required, not a length, and the buffer then
    // holds no usable path.
    if (n == 0 || n > MAX_PATH + 1) {
      return WIN_LOG_ERROR(VEXLOR_IO_ERROR_TEMP_DIR, win_call(GetLastError)(), "winGetTempname2", "");
    }
    char* utf8 = win_wide_to_utf8(wide);
    if (utf8 == nullptr) return WIN_LOG_ERROR(VEXLOR_IO_ERROR_TEMP_DIR, 0, "winGetTempname3", "");
    len = static_cast<int>(strlen(utf8));
    if (len + 1 > m) {
      mem_free(utf8);
      return WIN_LOG_ERROR(VEXLOR_IO_ERROR_TEMP_DIR, 0, "winGetTempname3", "");
    }
    memcpy(buf, utf8, static_cast<size_t>(len) + 1);
    mem_free(utf8);
  }
  // Guards the read of buf[len - 1] below.
  if (len == 0) return WIN_LOG_ERROR(VEXLOR_ERROR, 0, "winGetTempname4", "");
  if (buf[len - 1] != '/' && buf[len - 1] != '\\') {
    if (len + 1 >= m - 7 - 14) return WIN_LOG_ERROR(VEXLOR_ERROR, 0, "winGetTempname4", buf);
    buf[len++] = '\\';
    buf[len] = '\0';
  }
  // Both branches meet here, so this also covers a directory that already ended in a separator. 24
  // bytes must remain after len: with max_path 260, len may be at most 238.
  if (len + 7 + 17 > m + 2) return WIN_LOG_ERROR(VEXLOR_ERROR, 0, "winGetTempname5", buf);
  os_append_temp_suffix(buf, len);
  return VEXLOR_OK;
}

// ---- Registration ----

ResultCode win_vfs_initialize() {
  memset(&system_info, 0, sizeof(system_info));
  win_call(GetSystemInfo)(&system_info);
  // Registered as default, "win32" goes to the head and "win32-longpath" then lands right behind
  // it. If the second registration fails, the first stays in place.
  ResultCode rc = vfs_register(&win32_vfs, true);
  if (rc != VEXLOR_OK) return rc;
  return vfs_register(&win32_longpath_vfs, false);
}

ResultCode win_vfs_shutdown() {
  (void)vfs_unregister(&win32_longpath_vfs);
  // Only this result is reported; the one for "win32-longpath" is dropped.
  return vfs_unregister(&win32_vfs);
}

#endif  // _WIN32
