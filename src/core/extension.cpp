// Loadable extensions: the permission bit, loading through the vfs's
// dynamic-library operations, and the process-wide automatic extensions.
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/error.h"
#include "core/fmt.h"
#include "core/mem.h"
#include "core/mutex.h"
#include "os/vfs.h"

namespace {

// Suffixes tried after the plain name.  The library suffix of the host.
#if defined(_WIN32)
const char* const kSuffixes[] = {"dll"};
#else
const char* const kSuffixes[] = {"so"};
#endif

// Tried first when the caller names no entry point; derived_entry supplies the second try.
constexpr const char* kDefaultEntry = "vexlor3_extension_init";

// The table handed to an extension's entry point: the public operations
// a loaded library may call, in a fixed order.  New entries go at the
// end only.
struct ExtensionRoutines {
  int version;
  // The slot types follow the declarations, so changing one of these signatures still compiles
  // here but breaks libraries built against the old table.
  decltype(&conn_create_function) create_function;
  decltype(&conn_create_collation) create_collation;
  decltype(&conn_errmsg) errmsg;
  decltype(&conn_errcode) errcode;
  decltype(&conn_limit) limit;
  decltype(&mem_alloc) malloc;
  decltype(&mem_free) free;
};

// The initializers are positional: a slot added to the struct needs its value at the same place,
// and one left out at the end would silently be null.
const ExtensionRoutines kRoutines = {
    1,         conn_create_function, conn_create_collation, conn_errmsg, conn_errcode,
    conn_limit, mem_alloc,           mem_free,
};

// Guarded by the master mutex.
ExtensionEntry* auto_list = nullptr;
int auto_count = 0;

// A message of n + 300 bytes: `text`, then overwritten by the vfs's
// library-error text.  Owned by the caller (mem_free); null on failure.
char* library_error(Vfs* vfs, const char* text, size_t n) {
  // load_extension passes the length of the file name as n, not that of text; the 300 covers the
  // words around it. A 10-byte name gives 310 bytes, and snprintf cuts anything longer.
  int size = static_cast<int>(n + 300);
  char* buf = static_cast<char*>(mem_alloc(size));
  if (buf == nullptr) return nullptr;
  snprintf(buf, size, "%s", text);
  // The vfs is told one byte less than the buffer holds, and the last byte is then zeroed whatever
  // it wrote.
  if (vfs->xLibError != nullptr) vfs->xLibError(vfs, size - 1, buf);
  buf[size - 1] = 0;
  return buf;
}

// "vexlor3_" + the letters of the last path component (without a leading
// "lib", up to the first '.'), lower-cased, + "_init".  Owned by the
// caller (mem_free).
char* derived_entry(const char* file) {
  const char* base = strrchr(file, '/');
  base = base != nullptr ? base + 1 : file;
  if (strncmp(base, "lib", 3) == 0) base += 3;
  size_t n = strlen(base);
  // Enough for the worst case, where all n bytes are letters: 8 for the prefix and 6 for "_init"
  // with its terminator.
  char* out = static_cast<char*>(mem_alloc(static_cast<int64_t>(n + 16)));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  memcpy(out, "vexlor3_", 8);
  o = 8;
  // Digits and punctuation are dropped: "/opt/libFoo2-bar.so.1" has the base "Foo2-bar.so.1" and
  // yields "vexlor3_foobar_init".
  for (const char* p = base; *p != 0 && *p != '.'; p++) {
    char c = *p;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c >= 'a' && c <= 'z') out[o++] = c;
  }
  memcpy(out + o, "_init", 6);
  return out;
}

// Runs with the connection mutex held by conn_load_extension. The text left in *message belongs to
// the caller and may be null, also on failure. Once the library is open, each error return closes
// the handle.
ResultCode load_extension(Connection* conn, const char* file, const char* entry, char** message) {
  Vfs* vfs = conn->vfs;
  if ((conn->flags & DBF_LOAD_EXTENSION) == 0) {
    *message = mem_strdup("not authorized");
    return VEXLOR_ERROR;
  }
  if (vfs == nullptr || vfs->xLibOpen == nullptr) {
    *message = fmt_alloc("unable to open shared library [%s]", file);
    return VEXLOR_ERROR;
  }
  size_t n = strlen(file);
  void* handle = vfs->xLibOpen(vfs, file);
  for (const char* suffix : kSuffixes) {
    if (handle != nullptr) break;
    char* alt = fmt_alloc("%s.%s", file, suffix);
    if (alt == nullptr) return VEXLOR_NO_MEMORY;
    handle = vfs->xLibOpen(vfs, alt);
    mem_free(alt);
  }
  if (handle == nullptr) {
    char* text = fmt_alloc("unable to open shared library [%s]", file);
    *message = text != nullptr ? library_error(vfs, text, n) : nullptr;
    mem_free(text);
    return VEXLOR_ERROR;
  }
  char* derived = nullptr;
  const char* name = entry != nullptr ? entry : kDefaultEntry;
  OsCallEntry symbol = vfs->xLibSymbol(vfs, handle, name);
  // A name given by the caller is not second-guessed; only the default falls back to the derived
  // one.
  if (symbol == nullptr && entry == nullptr) {
    derived = derived_entry(file);
    if (derived == nullptr) {
      vfs->xLibClose(vfs, handle);
      return VEXLOR_NO_MEMORY;
    }
    name = derived;
    symbol = vfs->xLibSymbol(vfs, handle, name);
  }
  if (symbol == nullptr) {
    // The order matters: name may point into derived, so the text is built before derived is
    // freed, and the vfs is asked for its error before xLibClose can change it.
    char* text = fmt_alloc("no entry point [%s] in shared library [%s]", name, file);
    *message = text != nullptr ? library_error(vfs, text, n) : nullptr;
    mem_free(text);
    mem_free(derived);
    vfs->xLibClose(vfs, handle);
    return VEXLOR_ERROR;
  }
  mem_free(derived);
  char* ext_message = nullptr;
  ExtensionEntry init = reinterpret_cast<ExtensionEntry>(symbol);
  // Any nonzero result is a failure. The message is released with mem_free, so the extension must
  // allocate it with the malloc slot of the table.
  if (init(conn, &ext_message, &kRoutines) != 0) {
    *message = fmt_alloc("error during initialization: %s", ext_message ? ext_message : "");
    mem_free(ext_message);
    vfs->xLibClose(vfs, handle);
    return VEXLOR_ERROR;
  }
  mem_free(ext_message);
  void** grown = static_cast<void**>(
      mem_realloc(conn->extensions, static_cast<int64_t>(sizeof(void*)) * (conn->extension_count + 1)));
  if (grown == nullptr) {
    vfs->xLibClose(vfs, handle);
    return VEXLOR_NO_MEMORY;
  }
  conn->extensions = grown;
  // The connection now holds the handle until conn_unload_extensions, as functions registered by
  // init may lie inside the library.
  conn->extensions[conn->extension_count++] = handle;
  return VEXLOR_OK;
}

}  // namespace

ResultCode conn_enable_load_extension(Connection* conn, int on) {
  if (!conn_safety_check(conn)) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  if (on) {
    conn->flags |= DBF_LOAD_EXTENSION;
  } else {
    conn->flags &= ~DBF_LOAD_EXTENSION;
  }
  mutex_leave(conn->mutex);
  return VEXLOR_OK;
}

ResultCode conn_load_extension(Connection* conn, const char* file, const char* entry,
                               char** message) {
  // Cleared before the checks, so the caller can read it even after a misuse return.
  if (message != nullptr) *message = nullptr;
  if (!conn_safety_check(conn) || file == nullptr) return VEXLOR_MISUSE_BKPT;
  mutex_enter(conn->mutex);
  char* text = nullptr;
  ResultCode rc = load_extension(conn, file, entry, &text);
  if (message != nullptr) {
    *message = text;
  } else {
    mem_free(text);
  }
  int out = api_exit(conn, rc);
  mutex_leave(conn->mutex);
  return static_cast<ResultCode>(out);
}

// Takes no mutex, and needs conn->vfs still set to close the handles. Nothing may call into the
// libraries afterwards. Resetting the fields makes a second call harmless.
void conn_unload_extensions(Connection* conn) {
  for (int i = 0; i < conn->extension_count; i++) {
    if (conn->vfs != nullptr && conn->vfs->xLibClose != nullptr) {
      conn->vfs->xLibClose(conn->vfs, conn->extensions[i]);
    }
  }
  mem_free(conn->extensions);
  conn->extensions = nullptr;
  conn->extension_count = 0;
}

// Adding an entry twice succeeds without a second slot. The entry must not be null, because
// conn_run_auto_extensions reads null as the end of the list.
ResultCode auto_extension_add(ExtensionEntry entry) {
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  ResultCode rc = VEXLOR_OK;
  bool present = false;
  for (int i = 0; i < auto_count; i++) present = present || auto_list[i] == entry;
  if (!present) {
    ExtensionEntry* grown = static_cast<ExtensionEntry*>(
        mem_realloc(auto_list, static_cast<int64_t>(sizeof(ExtensionEntry)) * (auto_count + 1)));
    if (grown == nullptr) {
      rc = VEXLOR_NO_MEMORY;
    } else {
      auto_list = grown;
      auto_list[auto_count++] = entry;
    }
  }
  mutex_leave(master);
  return rc;
}

bool auto_extension_cancel(ExtensionEntry entry) {
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  bool found = false;
  for (int i = auto_count - 1; i >= 0; i--) {
    if (auto_list[i] == entry) {
      // The last entry fills the gap, so order is not kept: cancelling A in A, B, C leaves C, B.
      auto_list[i] = auto_list[--auto_count];
      found = true;
      break;
    }
  }
  mutex_leave(master);
  return found;
}

void auto_extension_reset() {
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  mutex_enter(master);
  mem_free(auto_list);
  auto_list = nullptr;
  auto_count = 0;
  mutex_leave(master);
}

ResultCode conn_run_auto_extensions(Connection* conn) {
  Mutex* master = mutex_alloc(MUTEX_STATIC_MASTER);
  for (int i = 0;; i++) {
    // The master mutex covers only the fetch, so an entry point can itself call
    // auto_extension_add. The index is compared with the current count each round, which keeps it
    // in bounds if the list changes meanwhile.
    mutex_enter(master);
    ExtensionEntry entry = i < auto_count ? auto_list[i] : nullptr;
    mutex_leave(master);
    if (entry == nullptr) return VEXLOR_OK;
    char* message = nullptr;
    int rc = entry(conn, &message, &kRoutines);
    if (rc != 0) {
      // The first failure ends the run. The text is formatted into the connection's message before
      // the extension's copy is freed.
      set_error_message(conn, rc, "automatic extension loading failed: %s",
                        message != nullptr ? message : "");
      mem_free(message);
      return static_cast<ResultCode>(rc);
    }
    mem_free(message);
  }
}
