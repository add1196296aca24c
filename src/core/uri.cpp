// Parsing of "file:" URIs into the path/parameter block of uri.h.
#include "core/uri.h"

#include <cstring>

#include "core/fmt.h"
#include "core/global_config.h"
#include "core/mem.h"
#include "os/vfs.h"

namespace {

// Turns a database name into one block of zero-terminated strings and finds the vfs that will open
// it. uri_open_name calls uri_parse, which copies a plain name as it stands or sends a "file:"
// name through decode_uri_body. apply_parameters then walks the decoded pairs, narrows the
// caller's open flags and picks the vfs name. The vfs name may point into the block, so it is
// valid only while the block lives. uri_parameter walks the same layout later for other readers.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One accepted value of a cache or mode parameter and the open flags it stands for.
struct ModeName {
  const char* name;
  uint32_t bits;
};

constexpr ModeName kCacheModes[] = {{"shared", OPEN_SHARED_CACHE}, {"private", OPEN_PRIVATE_CACHE}};
constexpr ModeName kAccessModes[] = {{"ro", OPEN_READONLY},
                                     {"rw", OPEN_READWRITE},
                                     {"rwc", OPEN_READWRITE | OPEN_CREATE},
                                     {"memory", OPEN_MEMORY}};

// Copies the URI body z (after "file:" and the authority) into out,
// decoding escapes and splitting the query into zero-terminated
// name/value strings.  out has room for strlen(z) + 2 + count('&').
void decode_uri_body(const char* z, char* out) {
  enum { kPath, kName, kValue } state = kPath;
  int64_t o = 0;
  int64_t i = 0;
  char c;
  while ((c = z[i]) != 0 && c != '#') {
    i++;
    // A '%' without two hex digits after it is kept as an ordinary character.
    int h1 = c == '%' ? hex_value(z[i]) : -1;
    // The second digit is read only if the first was valid, so the scan never looks past the
    // terminating zero.
    int h2 = h1 >= 0 ? hex_value(z[i + 1]) : -1;
    if (h2 >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A decoded octet skips the separator tests
      // below, so "%26" puts a literal '&' into a name or value.
      int octet = h1 * 16 + h2;
      i += 2;
      if (octet == 0) {
        // An encoded zero drops the rest of the current path, name or value.
        while ((c = z[i]) != 0 && c != '#' && (state != kPath || c != '?') &&
               (state != kName || (c != '=' && c != '&')) && (state != kValue || c != '&')) {
          i++;
        }
        continue;
      }
      c = static_cast<char>(octet);
    } else if (state == kName && (c == '&' || c == '=')) {
      // In this state a zero just before the write position means that no character of the name
      // has been stored. The '?' that led here has already written a zero, so o is at least 1.
      if (out[o - 1] == 0) {
        // Empty parameter name: skip it and its value up to the next '&'.
        while (z[i] != 0 && z[i] != '#' && z[i - 1] != '&') i++;
        continue;
      }
      // "a&b=1" becomes a, an empty value, b, 1. This zero ends the name and the one stored below
      // ends its empty value, which is why the block needs one spare byte per '&'.
      if (c == '&') {
        out[o++] = 0;  // a name without a value: the value is empty
      } else {
        state = kValue;
      }
      c = 0;
    } else if ((state == kPath && c == '?') || (state == kValue && c == '&')) {
      c = 0;
      state = kName;
    }
    out[o++] = c;
  }
  // For "?a" this zero ends the name, the next one its empty value, and the last is the empty name
  // that ends the list.
  if (state == kName) out[o++] = 0;  // close a name cut short by the end
  out[o] = 0;
  out[o + 1] = 0;
}

// Applies the parameters this layer interprets.  OK or the error.
ResultCode apply_parameters(char* block, uint32_t* flags, const char** vfs_name, char** error) {
  const char* p = block + strlen(block) + 1;
  while (*p != 0) {
    const char* key = p;
    const char* value = key + strlen(key) + 1;
    // Moving on before the key is examined lets the branches below use continue.
    p = value + strlen(value) + 1;
    const ModeName* modes = nullptr;
    int mode_count = 0;
    uint32_t mask = 0;
    uint32_t limit = 0;
    const char* word = nullptr;
    if (strcmp(key, "vfs") == 0) {
      *vfs_name = value;
      continue;
    } else if (strcmp(key, "cache") == 0) {
      modes = kCacheModes;
      mode_count = 2;
      mask = OPEN_SHARED_CACHE | OPEN_PRIVATE_CACHE;
      limit = mask;
      word = "cache";
    } else if (strcmp(key, "mode") == 0) {
      modes = kAccessModes;
      mode_count = 4;
      mask = OPEN_READONLY | OPEN_READWRITE | OPEN_CREATE | OPEN_MEMORY;
      // The access limit comes from the caller's current flags, so a URI can't ask for more than
      // was granted. The cache limit is the whole mask, so a known cache mode always passes.
      limit = *flags & mask;
      word = "access";
    } else {
      continue;  // left for the vfs
    }
    int found = -1;
    for (int k = 0; k < mode_count; k++) {
      if (strcmp(value, modes[k].name) == 0) found = k;
    }
    if (found < 0) {
      *error = fmt_alloc("no such %s mode: %s", word, value);
      return *error != nullptr ? VEXLOR_ERROR : VEXLOR_NO_MEMORY;
    }
    uint32_t bits = modes[found].bits;
    // This is a numeric comparison, so it depends on the order of the flag values. OPEN_MEMORY is
    // left out of it, which lets "memory" pass under any access flags.
    if ((bits & ~static_cast<uint32_t>(OPEN_MEMORY)) > limit) {
      *error = fmt_alloc("%s mode not allowed: %s", word, value);
      return *error != nullptr ? VEXLOR_ACCESS_DENIED : VEXLOR_NO_MEMORY;
    }
    *flags = (*flags & ~mask) | bits;
  }
  return VEXLOR_OK;
}

}  // namespace

ResultCode uri_parse(const char* default_vfs, const char* name, uint32_t* flags, char** path,
                     const char** vfs_name, char** error) {
  *path = nullptr;
  *error = nullptr;
  *vfs_name = default_vfs;
  int64_t n = static_cast<int64_t>(strlen(name));
  // The length test keeps memcmp inside the name. The prefix is case-sensitive and counts only
  // when the flag or the global setting enables URIs.
  bool is_uri = n >= 5 && memcmp(name, "file:", 5) == 0 &&
                ((*flags & OPEN_URI) != 0 || global_config.open_uri);
  if (!is_uri) {
    *flags &= ~static_cast<uint32_t>(OPEN_URI);
    char* block = static_cast<char*>(mem_alloc(n + 2));
    if (block == nullptr) return VEXLOR_NO_MEMORY;
    memcpy(block, name, n);
    block[n] = 0;
    block[n + 1] = 0;
    *path = block;
    return VEXLOR_OK;
  }
  *flags |= OPEN_URI;
  int64_t amps = 0;
  // Counting over the whole name may include an '&' outside the query, which only makes the block
  // larger.
  for (int64_t i = 0; i < n; i++) amps += name[i] == '&';
  const char* body = name + 5;
  if (body[0] == '/' && body[1] == '/') {
    const char* auth = body + 2;
    int64_t len = 0;
    while (auth[len] != 0 && auth[len] != '/') len++;
    if (len != 0 && !(len == 9 && memcmp(auth, "localhost", 9) == 0)) {
      *error = fmt_alloc("invalid uri authority: %.*s", static_cast<int>(len), auth);
      return *error != nullptr ? VEXLOR_ERROR : VEXLOR_NO_MEMORY;
    }
    body = auth + len;
  }
  char* block = static_cast<char*>(mem_alloc(n + 2 + amps));
  if (block == nullptr) return VEXLOR_NO_MEMORY;
  decode_uri_body(body, block);
  ResultCode rc = apply_parameters(block, flags, vfs_name, error);
  if (rc != VEXLOR_OK) {
    // apply_parameters may have pointed *vfs_name into this block, so it goes back to the default
    // once the block is freed.
    mem_free(block);
    *vfs_name = default_vfs;
    return rc;
  }
  *path = block;
  return VEXLOR_OK;
}

ResultCode uri_open_name(const char* default_vfs, const char* name, uint32_t* flags, Vfs** vfs,
                         char** path, char** error) {
  *vfs = nullptr;
  const char* vfs_name = nullptr;
  ResultCode rc = uri_parse(default_vfs, name, flags, path, &vfs_name, error);
  if (rc != VEXLOR_OK) return rc;
  *vfs = vfs_find(vfs_name);
  if (*vfs == nullptr) {
    *error = fmt_alloc("no such vfs: %s", vfs_name != nullptr ? vfs_name : "");
    // The message is formatted before this free because vfs_name may lie inside the block.
    mem_free(*path);
    *path = nullptr;
    return *error != nullptr ? VEXLOR_ERROR : VEXLOR_NO_MEMORY;
  }
  return VEXLOR_OK;
}

const char* uri_parameter(const char* path, const char* key) {
  if (path == nullptr) return nullptr;
  // The first pair follows the path's terminator, so path must be a parsed block and not a bare C
  // string.
  const char* p = path + strlen(path) + 1;
  while (*p != 0) {
    const char* value = p + strlen(p) + 1;
    // The first of several equal keys wins here, whereas apply_parameters keeps the last "vfs"
    // value.
    if (strcmp(p, key) == 0) return value;
    p = value + strlen(value) + 1;
  }
  return nullptr;
}
