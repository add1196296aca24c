// Internals of the Windows vfs, shared by its os_win_*.cpp files.
//
// Every Windows call goes through the OS call table (os_win_syscall.cpp):
// 77 named entries in a fixed order, each holding the entry point in use
// and the built-in one (saved the first time the entry is replaced), so
// that a host or a test can substitute any call by name.  win_call(Name)
// yields the current entry with the exact type of the Windows function.
#pragma once

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "core/mutex.h"
#include "core/result.h"
#include "os/os_common.h"
#include "os/vfs.h"

// ---- The OS call table ----
// A(name): a call this build has; U(name): one a desktop build has no
// entry point for (the entry is null, xNextOsCall skips it);
// B(name, bound): a call bound to a differently named function.
#define VEXLOR_WIN_CALLS(A, U, B)                                                 \
  A(AreFileApisANSI) U(CharLowerW) U(CharUpperW) A(CloseHandle) A(CreateFileA)    \
  A(CreateFileW) A(CreateFileMappingA) A(CreateFileMappingW) A(CreateMutexW)      \
  A(DeleteFileA) A(DeleteFileW) U(FileTimeToLocalFileTime)                        \
  U(FileTimeToSystemTime) A(FlushFileBuffers) A(FormatMessageA) A(FormatMessageW) \
  A(FreeLibrary) A(GetCurrentProcessId) A(GetDiskFreeSpaceA) A(GetDiskFreeSpaceW) \
  A(GetFileAttributesA) A(GetFileAttributesW) A(GetFileAttributesExW)             \
  A(GetFileSize) A(GetFullPathNameA) A(GetFullPathNameW) A(GetLastError)          \
  B(GetProcAddressA, GetProcAddress) A(GetSystemInfo) A(GetSystemTime)            \
  A(GetSystemTimeAsFileTime) A(GetTempPathA) A(GetTempPathW) A(GetTickCount)      \
  A(GetVersionExA) A(GetVersionExW) A(HeapAlloc) A(HeapCreate) A(HeapDestroy)     \
  A(HeapFree) A(HeapReAlloc) A(HeapSize) A(HeapValidate) A(HeapCompact)           \
  A(LoadLibraryA) A(LoadLibraryW) A(LocalFree) A(LockFile) A(LockFileEx)          \
  A(MapViewOfFile) A(MultiByteToWideChar) A(QueryPerformanceCounter) A(ReadFile)  \
  A(SetEndOfFile) A(SetFilePointer) A(Sleep) A(SystemTimeToFileTime)              \
  A(UnlockFile) A(UnlockFileEx) A(UnmapViewOfFile) A(WideCharToMultiByte)         \
  A(WriteFile) U(CreateEventExW) A(WaitForSingleObject) A(WaitForSingleObjectEx)  \
  U(SetFilePointerEx) U(GetFileInformationByHandleEx) U(MapViewOfFileFromApp)     \
  U(CreateFile2) U(LoadPackagedLibrary) U(GetTickCount64) U(GetNativeSystemInfo)  \
  A(OutputDebugStringA) A(OutputDebugStringW) A(GetProcessHeap)                   \
  U(CreateFileMappingFromApp) U(InterlockedCompareExchange)

enum WinCallIndex : int {
#define VX_A(name) WINCALL_##name,
#define VX_B(name, bound) WINCALL_##name,
  VEXLOR_WIN_CALLS(VX_A, VX_A, VX_B)
#undef VX_A
#undef VX_B
  WINCALL_COUNT
};

// Indexed by WinCallIndex.  Written only through the xSetOsCall slot.
extern OsCallSlot win_calls[WINCALL_COUNT];

// The current entry of call `name`, typed like the Windows function.
#define win_call(name) \
  (reinterpret_cast<decltype(&::name)>(win_calls[WINCALL_##name].current))
#define win_call_bound(name, bound) \
  (reinterpret_cast<decltype(&::bound)>(win_calls[WINCALL_##name].current))

ResultCode win_set_os_call(Vfs* vfs, const char* name, OsCallEntry entry);
OsCallEntry win_get_os_call(Vfs* vfs, const char* name);
const char* win_next_os_call(Vfs* vfs, const char* name);

// ---- Limits ----
inline constexpr int kWinMaxPath = 1040;           // "win32", bytes with terminator
inline constexpr int kWinLongMaxPath = 65534;      // "win32-longpath"

// ---- The open file ----
struct WinFile : OsFileState {
  HANDLE handle;             // INVALID_HANDLE_VALUE when not open
  HANDLE map_handle;         // file-mapping object or null
  int16_t shared_lock_byte;  // pre-NT only: the byte of the shared range held
};

inline WinFile* as_win(OsFile* f) { return static_cast<WinFile*>(os_state(f)); }

extern const OsFileMethods win_file_methods;

// ---- OS family and name conversion ----
// True on the NT family (wide-character calls, LockFileEx).  The family
// is read once with GetVersionExA and published with compare-and-swap.
bool win_is_nt();

// UTF-8 -> UTF-16 in a fresh mem_alloc block (owned by the caller), or
// null when the conversion or the allocation fails.
wchar_t* win_utf8_to_wide(const char* text);
// UTF-16 -> UTF-8 in a fresh mem_alloc block (owned by the caller), or null.
char* win_wide_to_utf8(const wchar_t* text);
// The wide form of a file name for the file APIs of `vfs`: for
// "win32-longpath" a drive-absolute name gets the "\\?\" prefix (and
// backslashes) so the 260-character limit of the APIs does not apply.
// Owned by the caller; null on failure.
wchar_t* win_file_name_to_wide(Vfs* vfs, const char* name);

// ---- Helpers shared by the files ----
// Logs "os_win:<line>: (<err>) <routine>(<path>) - <message>" with `code`
// and returns it.
ResultCode win_log_error(ResultCode code, int line, DWORD err, const char* routine,
                         const char* path);
#define WIN_LOG_ERROR(code, err, routine, path) \
  win_log_error((code), __LINE__, (err), (routine), (path))

// Text of OS error `err` (cut at the first line end) into buf[0..n).
void win_error_text(DWORD err, int n, char* buf);

// Transient-error retry: true when `err` is transient and another try is
// allowed; sleeps (n+1) x delay ms and bumps *n first.
bool win_retry_transient(DWORD err, int* n);

// The process-wide system information (GetSystemInfo at initialisation).
const SYSTEM_INFO& win_system_info();

// Temporary file name into buf (size max_path + 2): "<dir>\rolxev_" + 15
// characters + two NULs.
ResultCode win_temp_name(Vfs* vfs, int buf_size, char* buf);

// Locks bytes [offset, offset + len) of `h`; `flags` are LockFileEx
// flags (1 shared, 3 exclusive, both fail-immediately).  Never waits.
bool win_lock_bytes(HANDLE h, DWORD flags, int64_t offset, DWORD len);
bool win_unlock_bytes(HANDLE h, int64_t offset, DWORD len);

// The file slots kept outside os_win_file.cpp.
ResultCode win_raise_lock(OsFile* f, int level);
ResultCode win_lower_lock(OsFile* f, int level);
ResultCode win_test_reserved(OsFile* f, int* out);
ResultCode win_shm_region(OsFile* f, int region, int size, int extend, void volatile** out);
ResultCode win_shm_lock_slots(OsFile* f, int first, int count, int flags);
ResultCode win_shm_detach(OsFile* f, int delete_flag);

// Vfs slots kept outside os_win_vfs.cpp.
ResultCode win_open(Vfs* vfs, const char* name, OsFile* file, int flags, int* out_flags);
ResultCode win_file_size(OsFile* f, int64_t* size);
ResultCode win_truncate(OsFile* f, int64_t size);

// Registers "win32" (default) and "win32-longpath"; unregisters them.
ResultCode win_vfs_initialize();
ResultCode win_vfs_shutdown();

#endif  // _WIN32
