// The open-file state, file controls, mapping bookkeeping, OS call table
// lookups and helpers both vfs implementations share (os_common.h).
#include "os/os_common.h"

#include <cstdint>
#include <cstring>

#include "core/global_config.h"
#include "core/mem.h"
#include "core/random.h"
#include "core/uri.h"

namespace {

// <0 reports the flag into *arg, 0 clears it, >0 sets it.
void flag_control(OsFileState* s, uint8_t flag, int* arg) {
  if (*arg < 0) {
    *arg = (s->ctrl_flags & flag) != 0 ? 1 : 0;
  } else if (*arg == 0) {
    s->ctrl_flags = static_cast<uint8_t>(s->ctrl_flags & ~flag);
  } else {
    s->ctrl_flags = static_cast<uint8_t>(s->ctrl_flags | flag);
  }
}

}  // namespace

// ---- The open file ----

ResultCode os_file_control(OsFile* f, int op, void* arg, const OsFileHooks& hooks) {
  OsFileState* s = os_state(f);
  switch (op) {
    case CtlLockState:
      *static_cast<int*>(arg) = s->lock_level;
      return VEXLOR_OK;
    case CtlLastError:
      *static_cast<int*>(arg) = s->last_error;
      return VEXLOR_OK;
    case CtlSizeHint: {
      // The hint is ignored unless a chunk size is set. With one, it can only grow the file, never
      // shrink it.
      if (s->chunk_size <= 0) return VEXLOR_OK;
      int64_t hint = *static_cast<int64_t*>(arg);
      int64_t size = 0;
      ResultCode rc = f->methods->xGetSize(f, &size);
      if (rc != VEXLOR_OK) return rc;
      if (size < hint) return f->methods->xSetSize(f, hint);
      return VEXLOR_OK;
    }
    case CtlChunkSize:
      s->chunk_size = *static_cast<int*>(arg);
      return VEXLOR_OK;
    case CtlRetryPolicy: {
      int* a = static_cast<int*>(arg);
      // The policy is not tied to this file. It is read back after being set, so a caller passing
      // zero or a negative value receives the value in force in its place.
      os_set_retry_policy(a[0], a[1]);
      int count = 0;
      int delay = 0;
      os_retry_policy(&count, &delay);
      if (a[0] <= 0) a[0] = count;
      if (a[1] <= 0) a[1] = delay;
      return VEXLOR_OK;
    }
    case CtlPersistWal:
      flag_control(s, OSFILE_PERSIST_WAL, static_cast<int*>(arg));
      return VEXLOR_OK;
    case CtlVfsName: {
      size_t n = strlen(s->vfs->name);
      // The caller receives this copy and owns it. The pointer is stored before the check, so it
      // is null when the allocation fails.
      char* copy = static_cast<char*>(mem_alloc(static_cast<int64_t>(n) + 1));
      *static_cast<char**>(arg) = copy;
      if (copy == nullptr) return VEXLOR_NO_MEMORY;
      memcpy(copy, s->vfs->name, n + 1);
      return VEXLOR_OK;
    }
    case CtlPowersafeOverwrite:
      flag_control(s, OSFILE_PSOW, static_cast<int*>(arg));
      return VEXLOR_OK;
    case CtlTempName: {
      *static_cast<char**>(arg) = nullptr;
      // The temp_name hook expects a buffer of exactly this size.
      int size = s->vfs->max_path + 2;
      char* name = static_cast<char*>(mem_alloc(size));
      if (name == nullptr) return VEXLOR_IO_ERROR_NO_MEMORY;
      ResultCode rc = hooks.temp_name(s->vfs, size, name);
      if (rc != VEXLOR_OK) {
        // The caller's pointer was cleared at the start and is set only on success, so it never
        // refers to the freed buffer.
        mem_free(name);
        return rc;
      }
      *static_cast<char**>(arg) = name;
      return VEXLOR_OK;
    }
    case CtlMmapSize: {
      int64_t* a = static_cast<int64_t*>(arg);
      int64_t limit = *a;
      if (limit > global_config.mmap_max) limit = global_config.mmap_max;
      *a = s->map_limit;
      // The caller gets the previous limit back in every case, and a negative value is a pure
      // query. The limit stays as it is while fetched pointers are outstanding, since remapping
      // would leave them dangling.
      if (limit >= 0 && limit != s->map_limit && s->map_refs == 0) {
        s->map_limit = limit;
        // An existing view is rebuilt under the new limit; without one, the next os_map_fetch
        // creates it.
        if (s->map_base != nullptr) {
          hooks.unmap(s);
          return hooks.map(s);
        }
      }
      return VEXLOR_OK;
    }
    default:
      return VEXLOR_UNKNOWN_OP;
  }
}

// The same fixed size is reported for every file.
int os_sector_bytes(OsFile*) { return 4096; }

int os_device_flags(OsFile* f) {
  const OsFileState* s = os_state(f);
  return DevUndeletableWhenOpen | ((s->ctrl_flags & OSFILE_PSOW) != 0 ? DevPowersafeOverwrite : 0);
}

// Success with *out null means that the range can't be served from the mapping and the caller has
// to read it another way. This covers mapping switched off, no view, and a range reaching past the
// view.
ResultCode os_map_fetch(OsFile* f, int64_t offset, int amount, void** out,
                        const OsFileHooks& hooks) {
  OsFileState* s = os_state(f);
  *out = nullptr;
  if (s->map_limit <= 0) return VEXLOR_OK;
  // The view is created on first use. The hook may succeed without producing one, so map_base is
  // tested again below.
  if (s->map_base == nullptr) {
    ResultCode rc = hooks.map(s);
    if (rc != VEXLOR_OK) return rc;
  }
  if (s->map_base != nullptr && offset >= 0 && amount >= 0 && s->map_size >= offset + amount) {
    *out = static_cast<char*>(s->map_base) + offset;
    // Each pointer handed out is counted and must be given back through os_map_release; until then
    // the mapping limit can't change.
    s->map_refs++;
  }
  return VEXLOR_OK;
}

ResultCode os_map_release(OsFile* f, void* p, const OsFileHooks& hooks) {
  OsFileState* s = os_state(f);
  // A non-null p gives back one fetched pointer, whichever it is, as only the count is kept. A
  // null p asks for the whole view to be dropped.
  if (p != nullptr) {
    if (s->map_refs > 0) s->map_refs--;
  } else {
    hooks.unmap(s);
  }
  return VEXLOR_OK;
}

int os_read_mapped(const OsFileState* s, char* out, int amount, int64_t offset) {
  if (offset >= s->map_size) return 0;
  // May copy less than was asked: with map_size 4096, offset 4000 and amount 200 it copies 96
  // bytes, and the caller has to get the rest elsewhere. The offset must not be negative.
  int64_t n = s->map_size - offset < amount ? s->map_size - offset : amount;
  memcpy(out, static_cast<char*>(s->map_base) + offset, static_cast<size_t>(n));
  return static_cast<int>(n);
}

int64_t os_chunked_size(const OsFileState* s, int64_t size) {
  if (size < 0) size = 0;
  // With a chunk size of 4096, 5000 becomes 8192 and 8192 stays as it is.
  if (s->chunk_size > 0) size = ((size + s->chunk_size - 1) / s->chunk_size) * s->chunk_size;
  return size;
}

void os_clip_map(OsFileState* s, int64_t size) {
  // Only the usable size shrinks; the view and map_size_actual keep describing what is really
  // mapped.
  if (s->map_base != nullptr && size < s->map_size) s->map_size = size;
}

// Sets only part of the record: the methods, shm, the view fields, chunk_size and map_refs are
// left as the caller prepared them.
void os_file_opened(OsFileState* s, Vfs* vfs, const char* name, const char* path, int flags,
                    bool read_write) {
  s->vfs = vfs;
  s->lock_level = LOCK_NONE;
  s->last_error = 0;
  s->path = path;
  // This assignment overwrites all flags, so a platform must add its own after this call.
  s->ctrl_flags = read_write ? 0 : OSFILE_READONLY;
  bool psow = true;
  if ((flags & OPEN_MAIN_DB) != 0 && name != nullptr) {
    psow = os_uri_boolean(uri_parameter(name, "psow"), true);
  }
  if (psow) s->ctrl_flags |= OSFILE_PSOW;
  s->map_limit = global_config.mmap_size;
}

int os_temp_file_flags(int flags) {
  flags |= OPEN_DELETE_ON_CLOSE | OPEN_CREATE | OPEN_EXCLUSIVE;
  // A temporary file has to be written, so a read-only request is turned into read-write.
  if ((flags & OPEN_READONLY) != 0) flags = (flags & ~OPEN_READONLY) | OPEN_READWRITE;
  return flags;
}

int os_read_only_flags(int flags) {
  // Create is removed along with read-write, so the retry can only open a file that exists.
  return (flags & ~(OPEN_READWRITE | OPEN_CREATE)) | OPEN_READONLY;
}

// ---- The OS call table ----

ResultCode os_call_set(OsCallSlot* table, int count, const char* name, OsCallEntry entry) {
  if (name == nullptr) {
    // A null name restores every replaced slot. A null saved entry marks a slot that was never
    // replaced, which is left alone.
    for (int i = 0; i < count; i++) {
      if (table[i].saved != nullptr) table[i].current = table[i].saved;
    }
    return VEXLOR_OK;
  }
  for (int i = 0; i < count; i++) {
    OsCallSlot& c = table[i];
    if (strcmp(c.name, name) != 0) continue;
    // The built-in entry is saved only at the first replacement; a second one would otherwise
    // store the earlier override as the original.
    if (c.saved == nullptr) c.saved = c.current;
    // A null entry puts the built-in one back for this name.
    c.current = entry != nullptr ? entry : c.saved;
    return VEXLOR_OK;
  }
  return VEXLOR_UNKNOWN_OP;
}

// Null is returned both for an unknown name and for a known call that is unavailable.
OsCallEntry os_call_get(const OsCallSlot* table, int count, const char* name) {
  if (name == nullptr) return nullptr;
  for (int i = 0; i < count; i++) {
    if (strcmp(table[i].name, name) == 0) return table[i].current;
  }
  return nullptr;
}

// Passing null starts the walk, and each returned name is passed back in to get the next.
// Unavailable calls are skipped.
const char* os_call_next(const OsCallSlot* table, int count, const char* name) {
  int i = 0;
  if (name != nullptr) {
    while (i < count && strcmp(table[i].name, name) != 0) i++;
    i++;  // the one after the named entry (past the end when unknown)
  }
  for (; i < count; i++) {
    if (table[i].current != nullptr) return table[i].name;
  }
  return nullptr;
}

// ---- Helpers ----

bool os_ascii_iequal_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
    // Both strings end here, so they are equal whatever n is. This lets os_ascii_iequal pass
    // SIZE_MAX as the length; strings of different length already differ at the shorter one's NUL.
    if (x == '\0') break;
  }
  return true;
}

bool os_ascii_iequal(const char* a, const char* b) { return os_ascii_iequal_n(a, b, SIZE_MAX); }

bool os_uri_boolean(const char* value, bool fallback) {
  if (value == nullptr) return fallback;
  static const char* const kTrue[] = {"1", "yes", "true", "on"};
  static const char* const kFalse[] = {"0", "no", "false", "off"};
  for (const char* t : kTrue) {
    if (os_ascii_iequal(value, t)) return true;
  }
  for (const char* t : kFalse) {
    if (os_ascii_iequal(value, t)) return false;
  }
  return fallback;
}

// The caller starts *n at 0 and keeps it between tries.
int os_next_retry_delay(int* n) {
  int count = 0;
  int delay = 0;
  os_retry_policy(&count, &delay);
  if (*n >= count) return -1;
  ++*n;
  // The wait grows linearly: with a delay of 10 the tries wait 10, 20, then 30 ms.
  return delay * *n;
}

void os_log_retries(int n) {
  if (n <= 0) return;
  int delay = 0;
  os_retry_policy(nullptr, &delay);
  // The total is the sum of the waits from os_next_retry_delay, delay * (1 + ... + n): a delay of
  // 10 and 3 retries make 60 ms.
  log_message(VEXLOR_IO_ERROR, "delayed %dms for lock/sharing conflict", delay * n * (n + 1) / 2);
}

void os_unknown_error_text(uint32_t err, int size, char* buf) {
  if (size <= 0) return;
  static const char kHex[] = "0123456789abcdef";
  // A 32-bit value has at most 8 hexadecimal and 10 decimal digits, which fixes the size of both
  // digit buffers.
  char hex[8];
  int h = 0;
  uint32_t v = err;
  // The loop body runs at least once, so 0 gives one digit. Digits come out lowest first, which is
  // why they are written backwards below.
  do {
    hex[h++] = kHex[v & 0xf];
    v >>= 4;
  } while (v != 0);
  char dec[10];
  int d = 0;
  v = err;
  do {
    dec[d++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  int len = 0;
  auto put = [&](char c) {
    // Characters that don't fit are dropped and the last byte is kept for the NUL, so a small
    // buffer gets a shortened text. With enough room, 10 gives "OsError 0xa (10)".
    if (len < size - 1) buf[len++] = c;
  };
  for (const char* p = "OsError 0x"; *p != '\0'; p++) put(*p);
  while (h > 0) put(hex[--h]);
  put(' ');
  put('(');
  while (d > 0) put(dec[--d]);
  put(')');
  buf[len] = '\0';
}

void os_copy_first_line(const char* text, int n, char* buf) {
  if (n <= 0) return;
  int i = 0;
  // Stops at n - 1 to leave room for the NUL, so a long line is cut.
  for (; i < n - 1 && text[i] != '\0' && text[i] != '\r' && text[i] != '\n'; i++) buf[i] = text[i];
  buf[i] = '\0';
}

void os_append_temp_suffix(char* buf, int len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // Copies the 7 characters without their NUL; with 15 random characters and two NULs this makes
  // the 24 bytes the caller must provide.
  memcpy(buf + len, "rolxev_", 7);
  len += 7;
  unsigned char bytes[15];
  random_bytes(static_cast<int>(sizeof(bytes)), bytes);
  // The remainder maps each random byte to one of the 62 characters.
  for (unsigned char b : bytes) buf[len++] = kChars[b % 62];
  buf[len] = '\0';
  buf[len + 1] = '\0';
}

ResultCode os_julian_day(Vfs* vfs, double* out) {
  int64_t ms = 0;
  // The result code is returned only after *out is written, so on an error *out still receives a
  // value and the caller must check the code first.
  ResultCode rc = vfs->xJulianMillis(vfs, &ms);
  *out = static_cast<double>(ms) / 86400000.0;
  return rc;
}
