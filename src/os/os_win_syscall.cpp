// The OS call table of the Windows vfs and the helpers every Windows file
// uses: the OS family, UTF-8/UTF-16 name conversion, OS error texts,
// error logging and the transient-error retry.
#if defined(_WIN32)

#include <atomic>
#include <cstring>

#include "core/mem.h"
#include "os/os_win.h"

// Routes OS calls through one process-wide table and builds on it the helpers for name conversion,
// error reporting and retries. Each row pairs a call's name with a function pointer, which is null
// for the rows made by VX_U; a VX_B row publishes one name but points at another function. The
// set, get and next functions hand this table to the shared os_call helpers and ignore their Vfs
// argument, so a replaced entry applies to the whole process. Error logging turns a code into
// UTF-16 system text, then UTF-8, then one log line.
OsCallSlot win_calls[WINCALL_COUNT] = {
#define VX_A(name) {#name, reinterpret_cast<OsCallEntry>(&::name), nullptr},
#define VX_U(name) {#name, nullptr, nullptr},
#define VX_B(name, bound) {#name, reinterpret_cast<OsCallEntry>(&::bound), nullptr},
    VEXLOR_WIN_CALLS(VX_A, VX_U, VX_B)
#undef VX_A
#undef VX_U
#undef VX_B
};

static_assert(WINCALL_COUNT == 77, "the OS call table has 77 entries");

ResultCode win_set_os_call(Vfs*, const char* name, OsCallEntry entry) {
  return os_call_set(win_calls, WINCALL_COUNT, name, entry);
}

OsCallEntry win_get_os_call(Vfs*, const char* name) { return os_call_get(win_calls, WINCALL_COUNT, name); }

const char* win_next_os_call(Vfs*, const char* name) { return os_call_next(win_calls, WINCALL_COUNT, name); }

// ---- OS family ----

namespace {

std::atomic<int> os_family{0};  // 0 unknown, 1 pre-NT, 2 NT family

}  // namespace

// Detects the family on first use and caches it. Threads may race through the detection, but only
// the first result is stored, and the others adopt it.
bool win_is_nt() {
  int family = os_family.load(std::memory_order_acquire);
  if (family == 0) {
    OSVERSIONINFOA info;
    memset(&info, 0, sizeof(info));
    info.dwOSVersionInfoSize = sizeof(info);  // 148 bytes
    int found = 2;  // a 64-bit Windows is always NT: keep that if the call fails
    if (win_call(GetVersionExA)(&info)) found = info.dwPlatformId == 2 ? 2 : 1;
    int expected = 0;
    // A failed exchange loads the stored value into expected, so the loser of a race returns the
    // winner's answer.
    if (!os_family.compare_exchange_strong(expected, found, std::memory_order_acq_rel)) {
      found = expected;
    }
    family = found;
  }
  return family == 2;
}

// ---- Name conversion ----

wchar_t* win_utf8_to_wide(const char* text) {
  // Length -1 means the input ends at its NUL, and the count returned includes that NUL: "ab"
  // gives 3, an empty string 1. Zero therefore signals failure, not empty text.
  int n = win_call(MultiByteToWideChar)(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return nullptr;
  wchar_t* out = static_cast<wchar_t*>(mem_alloc(static_cast<int64_t>(n) * 2));
  if (out == nullptr) return nullptr;
  if (win_call(MultiByteToWideChar)(CP_UTF8, 0, text, -1, out, n) <= 0) {
    mem_free(out);
    return nullptr;
  }
  return out;
}

// Same two-pass scheme as win_utf8_to_wide; the result is null on failure, otherwise the caller
// releases it with mem_free.
char* win_wide_to_utf8(const wchar_t* text) {
  int n = win_call(WideCharToMultiByte)(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return nullptr;
  char* out = static_cast<char*>(mem_alloc(n));
  if (out == nullptr) return nullptr;
  if (win_call(WideCharToMultiByte)(CP_UTF8, 0, text, -1, out, n, nullptr, nullptr) <= 0) {
    mem_free(out);
    return nullptr;
  }
  return out;
}

wchar_t* win_file_name_to_wide(Vfs* vfs, const char* name) {
  wchar_t* wide = win_utf8_to_wide(name);
  if (wide == nullptr || vfs == nullptr || vfs->max_path != kWinLongMaxPath) return wide;
  // The tests run left to right and stop at the terminator, so short names are not read past their
  // end. "C:a" is relative to the drive's current directory and gets no prefix.
  bool drive_absolute = ((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z')) &&
                        wide[1] == L':' && (wide[2] == L'\\' || wide[2] == L'/');
  if (!drive_absolute) return wide;
  // The "\\?\" form takes the name literally: no '/' translation, so
  // every separator becomes a backslash here.
  size_t n = wcslen(wide);
  // Four prefix characters plus the NUL: "C:/a" has n = 4 and needs 9 units, 18 bytes.
  wchar_t* out = static_cast<wchar_t*>(mem_alloc(static_cast<int64_t>(n + 5) * 2));
  if (out == nullptr) {
    mem_free(wide);
    return nullptr;
  }
  memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
  // Running to i == n copies the terminator too.
  for (size_t i = 0; i <= n; i++) out[4 + i] = wide[i] == L'/' ? L'\\' : wide[i];
  mem_free(wide);
  return out;
}

// ---- Error texts and logging ----

void win_error_text(DWORD err, int n, char* buf) {
  if (n <= 0) return;
  buf[0] = '\0';
  char* text = nullptr;
  wchar_t* wide = nullptr;
  // With ALLOCATE_BUFFER the system stores its own buffer's address in wide, which is why
  // LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments
  // are passed.
  DWORD got = win_call(FormatMessageW)(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, err, 0, reinterpret_cast<LPWSTR>(&wide), 0, nullptr);
  if (got > 0 && wide != nullptr) text = win_wide_to_utf8(wide);
  if (wide != nullptr) win_call(LocalFree)(wide);
  char local[500];
  const char* src = text;
  if (src == nullptr) {
    // The system has no text for this code.
    os_unknown_error_text(err, static_cast<int>(sizeof(local)), local);
    src = local;
  }
  // At most 500 bytes of the text, cut at the first line end.
  os_copy_first_line(src, n < 500 ? n : 500, buf);
  mem_free(text);
}

// Hands code back unchanged, so a caller can log and return in one statement.
ResultCode win_log_error(ResultCode code, int line, DWORD err, const char* routine,
                         const char* path) {
  char message[500];
  win_error_text(err, static_cast<int>(sizeof(message)), message);
  log_message(code, "os_win:%d: (%lu) %s(%s) - %s", line, static_cast<unsigned long>(err), routine,
              path != nullptr ? path : "", message);
  return code;
}

// True means the delay has already been slept and the caller should repeat the call. The counter
// behind n must start at 0 and persist across attempts, since it selects the next delay.
bool win_retry_transient(DWORD err, int* n) {
  switch (err) {
    case ERROR_ACCESS_DENIED:          // 5
    case ERROR_SHARING_VIOLATION:      // 32
    case ERROR_LOCK_VIOLATION:         // 33
    case ERROR_DEV_NOT_EXIST:          // 55
    case ERROR_NETNAME_DELETED:        // 64
    case ERROR_SEM_TIMEOUT:            // 121
    case ERROR_NETWORK_ACCESS_DENIED:  // 1231
      break;
    default:
      return false;
  }
  int delay = os_next_retry_delay(n);
  // A negative delay ends the retries, and the caller then reports err.
  if (delay < 0) return false;
  win_call(Sleep)(static_cast<DWORD>(delay));
  return true;
}

#endif  // _WIN32
