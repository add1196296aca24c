// The OS interface: the vfs contract.
//
// Every byte the engine reads or writes, every file lock, the shared
// memory of the write-ahead log, temporary names, randomness, time,
// sleeping and dynamic libraries go through a Vfs and the OsFiles it
// opens.  Nothing above this layer calls the operating system.
//
// Both tables carry a version number (3: every slot below is present);
// a caller that needs a slot added in a later version checks the
// version first.  Slots are called with the object they belong to as
// their first argument.
//
// No operation here ever waits for a lock: a conflict returns
// VEXLOR_BUSY at once and waiting is the caller's business.
#pragma once

#include <cstdint>

#include "core/result.h"

struct Vfs;
struct OsFile;
struct OsFileMethods;

// A generic entry point (dynamic-library symbols, OS call table entries).
using OsCallEntry = void (*)();

// ---- Open flags ----
// Bits of the flags passed to xOpenFile (the same bit values as the
// connection open flags).  The file-kind bits say what the file is for;
// an implementation may use them (the main-database bit says URI
// parameters follow the name) but must accept any of them.
enum OpenFlag : int {
  OPEN_READONLY = 0x00000001,
  OPEN_READWRITE = 0x00000002,
  OPEN_CREATE = 0x00000004,
  OPEN_DELETE_ON_CLOSE = 0x00000008,
  OPEN_EXCLUSIVE = 0x00000010,  // exclusive create: fail if it exists
  OPEN_URI = 0x00000040,
  OPEN_MEMORY = 0x00000080,
  OPEN_MAIN_DB = 0x00000100,
  OPEN_TEMP_DB = 0x00000200,
  OPEN_TRANSIENT_DB = 0x00000400,
  OPEN_MAIN_JOURNAL = 0x00000800,
  OPEN_TEMP_JOURNAL = 0x00001000,
  OPEN_SUBJOURNAL = 0x00002000,
  OPEN_MASTER_JOURNAL = 0x00004000,
  OPEN_NO_MUTEX = 0x00008000,
  OPEN_FULL_MUTEX = 0x00010000,
  OPEN_SHARED_CACHE = 0x00020000,
  OPEN_PRIVATE_CACHE = 0x00040000,
  OPEN_WAL = 0x00080000,
};

// ---- Access kinds for xProbe ----
enum ProbeKind : int {
  PROBE_EXISTS = 0,
  PROBE_READWRITE = 1,
  PROBE_READ = 2,
};

// ---- Lock levels ----
// A caller raises in steps: none -> shared; shared -> reserved; shared
// or reserved -> exclusive.  Pending is never requested; it is what is
// left when an exclusive request fails after the pending byte was taken.
// xLowerLock accepts only none and shared.
enum LockLevel : int {
  LOCK_NONE = 0,
  LOCK_SHARED = 1,
  LOCK_RESERVED = 2,
  LOCK_PENDING = 3,
  LOCK_EXCLUSIVE = 4,
};

// Lock bytes in a database file, relative to the pending byte
// (os_pending_byte(), default 0x40000000):
//   pending   1 byte   at pending
//   reserved  1 byte   at pending + 1
//   shared    510 bytes from pending + 2 through pending + 511
// A shared lock is a read lock on the whole shared range, an exclusive
// lock a write lock on it.  The page holding these bytes is never used.
inline constexpr int64_t LOCK_SHARED_FIRST_OFFSET = 2;
inline constexpr int64_t LOCK_SHARED_SIZE = 510;

// Process-wide pending-byte offset.  Set only before any file is open
// (tests move it down to exercise the lock page with small files).
uint32_t os_pending_byte();
void os_set_pending_byte(uint32_t offset);

// ---- Sync flags for xFlush ----
enum SyncFlag : int {
  SYNC_NORMAL = 0x02,
  SYNC_FULL = 0x03,
  SYNC_DATA_ONLY = 0x10,
};

// ---- File-control opcodes (xControl) ----
// An opcode a file does not handle answers VEXLOR_UNKNOWN_OP (12), which
// callers treat as "unsupported".
enum FileControl : int {
  CtlLockState = 1,            // int out: current LockLevel
  CtlLastError = 4,            // int out: last OS error code of the file
  CtlSizeHint = 5,             // int64 in: grow to this size (chunked files)
  CtlChunkSize = 6,            // int in: allocation chunk size, 0 = none
  CtlRetryPolicy = 9,          // int[2] in/out: retry count, delay in ms
  CtlPersistWal = 10,          // int in/out: <0 report, 0 clear, >0 set
  CtlVfsName = 12,             // char* out: owned by the caller (mem_free)
  CtlPowersafeOverwrite = 13,  // int in/out: <0 report, 0 clear, >0 set
  CtlBusyHandler = 15,         // busy handler of the connection
  CtlTempName = 16,            // char* out: owned by the caller (mem_free)
  CtlMmapSize = 18,            // int64 in/out: new limit in, old limit out
  CtlHasMoved = 20,            // int out: renamed or deleted since opened
  CtlSync = 21,                // const char* in: master journal or null
  CtlCommitPhaseTwo = 22,      // sent after a commit completes
};

// ---- Device characteristics (xDeviceFlags) ----
enum DeviceFlag : int {
  DevAtomic = 0x00000001,
  DevAtomic512 = 0x00000002,
  DevAtomic1K = 0x00000004,
  DevAtomic2K = 0x00000008,
  DevAtomic4K = 0x00000010,
  DevAtomic8K = 0x00000020,
  DevAtomic16K = 0x00000040,
  DevAtomic32K = 0x00000080,
  DevAtomic64K = 0x00000100,
  DevSafeAppend = 0x00000200,
  DevSequential = 0x00000400,
  DevUndeletableWhenOpen = 0x00000800,
  DevPowersafeOverwrite = 0x00001000,
  DevImmutable = 0x00002000,
};

// ---- Shared memory ----
// The "-shm" file of a database: lock slot i (0..7) is byte
// SHM_LOCK_FIRST_BYTE + i; byte SHM_DEADMAN_BYTE is held shared by every
// process attached to it.  A process that can take it exclusively is
// alone and truncates the stale content.
inline constexpr int SHM_SLOT_COUNT = 8;
inline constexpr int64_t SHM_LOCK_FIRST_BYTE = 120;
inline constexpr int64_t SHM_DEADMAN_BYTE = 128;

// xShmLockSlots flags: release or acquire, combined with read (shared)
// or write (exclusive): 6, 10, 5 and 9 are the valid combinations.
enum ShmLockFlag : int {
  ShmLockRelease = 1,
  ShmLockAcquire = 2,
  ShmLockRead = 4,
  ShmLockWrite = 8,
};

// ---- Open file ----
// The first field of every open file.  `methods` is null when the open
// failed; xCloseFile must not be called then (close_os_file below
// checks).  An implementation's file record starts with this struct and
// is Vfs::file_record_size bytes long; the caller allocates it.
struct OsFile {
  const OsFileMethods* methods;
};

struct OsFileMethods {
  int version;  // 3
  // Closes the file and releases its locks, mappings and shared memory
  // link.  The record may be freed afterwards.
  ResultCode (*xCloseFile)(OsFile* f);
  // Reads amount bytes at offset.  Past end of file the missing tail is
  // zero-filled and VEXLOR_IO_ERROR_PARTIAL_READ returned.
  ResultCode (*xReadAt)(OsFile* f, void* buf, int amount, int64_t offset);
  // VEXLOR_FULL when the device is full.
  ResultCode (*xWriteAt)(OsFile* f, const void* buf, int amount,
                         int64_t offset);
  // Truncates or extends (rounded up to the chunk size when one is set).
  ResultCode (*xSetSize)(OsFile* f, int64_t size);
  ResultCode (*xFlush)(OsFile* f, int sync_flags);
  ResultCode (*xGetSize)(OsFile* f, int64_t* size);
  ResultCode (*xRaiseLock)(OsFile* f, int level);
  ResultCode (*xLowerLock)(OsFile* f, int level);
  // *out = 1 when any connection holds reserved or higher on the file.
  ResultCode (*xTestReserved)(OsFile* f, int* out);
  ResultCode (*xControl)(OsFile* f, int op, void* arg);
  int (*xSectorBytes)(OsFile* f);
  int (*xDeviceFlags)(OsFile* f);
  // Region `region` (of `size` bytes) of the file's "-shm" memory.  When
  // the shared file is too short: with extend it grows, without it *out
  // is null and the result is OK.  Borrowed until xShmDetach.
  ResultCode (*xShmRegion)(OsFile* f, int region, int size, int extend,
                           void volatile** out);
  // Locks or unlocks slots first .. first+count-1 (flags above).
  ResultCode (*xShmLockSlots)(OsFile* f, int first, int count, int flags);
  // A full memory barrier between users of the shared memory.
  void (*xShmFence)(OsFile* f);
  // Drops this file's link to its shared memory; with delete_flag the
  // "-shm" file is deleted when the last link in the process goes.
  ResultCode (*xShmDetach)(OsFile* f, int delete_flag);
  // A pointer into a read-mostly mapping of the file covering
  // [offset, offset + amount), or null (mapping off, or not covered).  A
  // non-null result is borrowed until xMapRelease(offset, pointer).
  ResultCode (*xMapFetch)(OsFile* f, int64_t offset, int amount, void** out);
  // Releases one fetched pointer; a null pointer unmaps the whole view.
  ResultCode (*xMapRelease)(OsFile* f, int64_t offset, void* p);
};

// ---- The vfs ----
struct Vfs {
  int version;           // 3
  int file_record_size;  // bytes to allocate for one OsFile of this vfs
  int max_path;          // longest path in bytes, terminator included
  Vfs* next;             // registry link
  const char* name;      // registry name
  void* app_data;        // null in the built-in objects

  // Opens `name` (null: a fresh temporary file, deleted on close) into
  // caller storage `file` of file_record_size bytes.  *out_flags (may be
  // null) gets OPEN_READWRITE or OPEN_READONLY: a read-write open that
  // cannot be had falls back to read-only.  On failure file->methods is
  // null.  With OPEN_MAIN_DB, the name is followed by its URI parameters:
  // NUL-terminated key/value strings ended by an empty string (a plain
  // name therefore ends with two NULs).
  ResultCode (*xOpenFile)(Vfs* vfs, const char* name, OsFile* file,
                          int flags, int* out_flags);
  // VEXLOR_IO_ERROR_REMOVE_MISSING when there is no such file.
  ResultCode (*xRemove)(Vfs* vfs, const char* name, int sync_dir);
  // *out = 1 when the file exists (and is non-empty, for PROBE_EXISTS)
  // and allows the access `kind`.
  ResultCode (*xProbe)(Vfs* vfs, const char* name, int kind, int* out);
  // The absolute form of `name` in out[0..n_out).
  ResultCode (*xAbsolutePath)(Vfs* vfs, const char* name, int n_out,
                              char* out);
  // Handle owned by the caller (xLibClose), or null.
  void* (*xLibOpen)(Vfs* vfs, const char* filename);
  // Fills buf[0..n) with the last library error text.
  void (*xLibError)(Vfs* vfs, int n, char* buf);
  OsCallEntry (*xLibSymbol)(Vfs* vfs, void* handle, const char* symbol);
  void (*xLibClose)(Vfs* vfs, void* handle);
  // Fills up to n bytes of buf with seed material; returns how many.
  int (*xRandomBytes)(Vfs* vfs, int n, char* buf);
  // Sleeps; returns the microseconds slept (whole milliseconds).
  int (*xSleepMicros)(Vfs* vfs, int micros);
  ResultCode (*xJulianDay)(Vfs* vfs, double* out);
  // Fills buf[0..n) with the text of the last OS error; returns 0.
  int (*xLastErrorText)(Vfs* vfs, int n, char* buf);
  // Current time as a Julian day number in milliseconds.
  ResultCode (*xJulianMillis)(Vfs* vfs, int64_t* out);
  // The OS call table: replace the entry `call` (null entry: restore
  // its default; null name: restore every entry).  VEXLOR_UNKNOWN_OP for
  // an unknown name.
  ResultCode (*xSetOsCall)(Vfs* vfs, const char* call, OsCallEntry entry);
  OsCallEntry (*xGetOsCall)(Vfs* vfs, const char* call);
  // The name of the entry after `call` (first for null) that has an
  // entry point, or null at the end.  Static text.
  const char* (*xNextOsCall)(Vfs* vfs, const char* call);
};

// Closes a file if its open succeeded (methods non-null) and clears the
// methods pointer; a failed open's record is left as is.
inline ResultCode close_os_file(OsFile* f) {
  ResultCode rc = VEXLOR_OK;
  if (f->methods != nullptr) {
    rc = f->methods->xCloseFile(f);
    f->methods = nullptr;
  }
  return rc;
}

// ---- Layer entry points ----
// Registers the built-in vfs implementations ("posix", the default);
// called once by lib_initialize.  os_shutdown undoes it.
ResultCode os_initialize();
ResultCode os_shutdown();

// The vfs registered under `name`, or the default one (the head of the
// registry) for null; null when there is none.  Borrowed: vfs objects
// live until unregistered.
Vfs* vfs_find(const char* name);

// Adds `vfs` to the registry (a vfs already there is first unlinked).
// As default, or into an empty registry, it goes to the head; otherwise
// it is inserted second.  The object is borrowed until unregistered.
ResultCode vfs_register(Vfs* vfs, bool make_default);
// Removes `vfs` from the registry; absent is not an error.
ResultCode vfs_unregister(Vfs* vfs);

// Fills buf[0..n) from the default vfs's randomness operation; returns the
// number of bytes it provided (the rest is zero-filled).
int os_random_seed(int n, char* buf);

// ---- Process-wide settings read by the OS layer ----
// Retry policy for transient errors (count default 10, delay 25 ms); set
// also through CtlRetryPolicy.
void os_retry_policy(int* count, int* delay_ms);
void os_set_retry_policy(int count, int delay_ms);

// Directory for temporary files and the directory relative names are
// resolved against; both unset (null) by default.  The setters copy the
// text (null or "" unsets) and return VEXLOR_NO_MEMORY when the copy
// cannot be made (the old value is kept).  The getters' results are
// borrowed until the next set.
ResultCode os_set_temp_directory(const char* dir);
const char* os_temp_directory();
ResultCode os_set_data_directory(const char* dir);
const char* os_data_directory();
