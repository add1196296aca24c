// What the POSIX and Windows vfs implementations share: the state every
// open file keeps apart from its OS handle, the file controls and mapping
// bookkeeping that only touch that state, the in-process arbitration of
// the "-shm" lock slots, the OS call table lookups and a few helpers.
//
// The shared code never calls the operating system itself.  Where it
// needs an OS step (a temporary name, a mapping, a byte-range lock) it
// calls back through a small table of platform hooks passed by the
// platform's own slot function, so each platform file keeps only what
// differs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/mutex.h"
#include "core/result.h"
#include "os/vfs.h"

struct ShmLink;

// ---- The open file ----

// Control flags of an open file shared by both platforms; a platform's
// own flags start at 0x20.
inline constexpr uint8_t OSFILE_READONLY = 0x02;
inline constexpr uint8_t OSFILE_PERSIST_WAL = 0x04;
inline constexpr uint8_t OSFILE_PSOW = 0x10;

// The first part of every platform file record (PosixFile, WinFile derive
// from it).  `base` comes first, so the OsFile* the caller holds is the
// address of this state.  Pointers and 64-bit fields come first and the
// small ones last, so the record has no padding inside and a platform
// record adds its handles right after it (WinFile is 104 bytes on 64-bit
// Windows).
struct OsFileState {
  OsFile base;              // methods; null when not open
  Vfs* vfs;                 // owning vfs
  const char* path;         // the caller's name: borrowed, not copied
  ShmLink* shm;             // null until shared memory is used
  void* map_base;           // mapped view or null
  int64_t map_size;         // usable bytes of the view
  int64_t map_size_actual;  // bytes actually mapped
  int64_t map_limit;        // mapping size limit (0 = mapping off)
  int last_error;           // last OS error of this file (CtlLastError)
  int chunk_size;           // 0 = none
  int map_refs;             // outstanding xMapFetch pointers
  uint8_t lock_level;       // LockLevel held through this file's handle
  uint8_t ctrl_flags;       // OSFILE_* and the platform's flags
};

inline OsFileState* os_state(OsFile* f) { return reinterpret_cast<OsFileState*>(f); }

// The platform steps the shared file code needs beyond the method table.
struct OsFileHooks {
  // A temporary file name into buf (size vfs->max_path + 2).
  ResultCode (*temp_name)(Vfs* vfs, int buf_size, char* buf);
  // Drops the mapped view; failures are logged, not returned.
  void (*unmap)(OsFileState* s);
  // Maps the file's current size clamped to map_limit (nothing while
  // map_refs > 0); a failed mapping is logged and ignored.
  ResultCode (*map)(OsFileState* s);
};

// The file controls both platforms answer alike.  VEXLOR_UNKNOWN_OP for
// any other opcode: a platform with opcodes of its own tries them then.
ResultCode os_file_control(OsFile* f, int op, void* arg, const OsFileHooks& hooks);

// xSectorBytes and xDeviceFlags (undeletable when open; powersafe
// overwrite while OSFILE_PSOW is set).
int os_sector_bytes(OsFile* f);
int os_device_flags(OsFile* f);

// xMapFetch and xMapRelease over the platform's mapping hooks.
ResultCode os_map_fetch(OsFile* f, int64_t offset, int amount, void** out,
                        const OsFileHooks& hooks);
ResultCode os_map_release(OsFile* f, void* p, const OsFileHooks& hooks);

// Copies what the mapped view holds of [offset, offset + amount) to out;
// returns the number of bytes copied (0 when the view ends before offset).
int os_read_mapped(const OsFileState* s, char* out, int amount, int64_t offset);

// The size a truncate really sets: negative sizes are 0, and with a
// chunk size the size is rounded up to a whole number of chunks.
int64_t os_chunked_size(const OsFileState* s, int64_t size);
// After the file was cut to `size`: the view no longer counts past it.
void os_clip_map(OsFileState* s, int64_t size);

// Fills the state of a file just opened: owning vfs, no lock, no error,
// `path` (null for a file deleted on close), read-only flag, powersafe
// overwrite (on unless a main database's "psow" URI parameter is false)
// and the configured mapping limit.  `name` is the caller's name block.
void os_file_opened(OsFileState* s, Vfs* vfs, const char* name, const char* path, int flags,
                    bool read_write);

// Open flags for a fresh temporary file (no name): deleted on close,
// created exclusively, never read-only.
int os_temp_file_flags(int flags);
// Open flags for the read-only retry of a read-write open that failed.
int os_read_only_flags(int flags);

// ---- Shared memory ----
// One node per "-shm" file per process (a process-wide list under the
// static master mutex), one link per attached file.  Each platform's
// ShmNode starts with ShmNodeBase and adds its OS handle and regions.
// The links' masks arbitrate between connections of one process; OS
// locks (taken through the hooks) only between processes.  The master
// mutex and a node mutex are never held together.

// One mapped region of a "-shm" file.
struct ShmRegion {
  void* view;      // start of the view (aligned as the OS wants), or null
  size_t length;   // bytes mapped from `view`
  char* region;    // view + alignment shift: the region's first byte
  void* mapping;   // the OS mapping object, where the platform has one
};

struct ShmNodeBase {
  char* name;          // "<database>-shm", owned
  Mutex* mutex;        // guards the links' masks and the regions
  ShmLink* links;      // guarded by `mutex`
  int refs;            // attached links; guarded by the master mutex
  int region_size;     // bytes of each region
  int region_count;    // entries of `regions`
  ShmRegion* regions;  // owned (mem_alloc); guarded by `mutex`
  ShmNodeBase* next;   // process-wide list; guarded by the master mutex
};

struct ShmLink {
  ShmNodeBase* node;
  ShmLink* next;
  uint16_t shared_mask;     // slots this link holds shared
  uint16_t exclusive_mask;  // slots this link holds exclusively
};

struct ShmHooks {
  // True when `shm_name` is the "-shm" name of database `db_path`.
  bool (*same_file)(const char* shm_name, const char* db_path);
  // Creates the node for `file` (allocated with mem_alloc_zero, name and
  // mutex set), opens the "-shm" file and takes the dead-man byte.
  // Master mutex held.  On failure nothing is left behind.
  ResultCode (*create_node)(OsFileState* file, ShmNodeBase** out);
  // Closes the "-shm" file (deleting it with delete_file); the regions
  // are already unmapped.  Master mutex held, or the node not yet listed.
  void (*release_node)(ShmNodeBase* node, bool delete_file);
  // Makes sure the "-shm" file holds `need` bytes: with `extend` it grows
  // the file, without it *present is false when the file is shorter.
  // Errors are logged.  Node mutex held.
  ResultCode (*size_file)(ShmNodeBase* node, int64_t need, bool extend, bool* present);
  // Maps region r (the file holds `need` bytes) into *out; on failure the
  // error is logged, also recorded as `file`'s last error, and returned.
  // Node mutex held.
  ResultCode (*map_region)(ShmNodeBase* node, OsFileState* file, int r, int64_t need,
                           ShmRegion* out);
  void (*unmap_region)(const ShmRegion& region);
  // Takes the OS locks of slots `bits`, shared or exclusive; false on a
  // conflict, with nothing taken.  Node mutex held.
  bool (*lock_slots)(ShmNodeBase* node, uint16_t bits, bool exclusive);
  // Releases the OS locks of slots `bits`.  Node mutex held.
  ResultCode (*unlock_slots)(ShmNodeBase* node, uint16_t bits);
};

// Frees a node no link uses: off the list, OS resources released, memory
// freed.  Master mutex held (or the node never listed).
void os_shm_free_node(ShmNodeBase* node, bool delete_file, const ShmHooks& hooks);

// xShmRegion: the file attached to its node first (misuse for a negative
// region or a size <= 0), then the regions up to `region` mapped.
ResultCode os_shm_region(OsFile* f, int region, int size, int extend, void volatile** out,
                         const ShmHooks& hooks);

// xShmLockSlots, xShmFence and xShmDetach.
ResultCode os_shm_lock_slots(OsFile* f, int first, int count, int flags, const ShmHooks& hooks);
void os_shm_fence(OsFile* f);
ResultCode os_shm_detach(OsFile* f, int delete_flag, const ShmHooks& hooks);

// ---- The OS call table ----
struct OsCallSlot {
  const char* name;
  OsCallEntry current;  // null: the call is unavailable
  OsCallEntry saved;    // the built-in entry; null until first replaced
};

// xSetOsCall, xGetOsCall and xNextOsCall over a table of `count` slots.
ResultCode os_call_set(OsCallSlot* table, int count, const char* name, OsCallEntry entry);
OsCallEntry os_call_get(const OsCallSlot* table, int count, const char* name);
const char* os_call_next(const OsCallSlot* table, int count, const char* name);

// ---- Helpers ----

// Equality ignoring ASCII case, of whole strings or of their first n
// characters.
bool os_ascii_iequal(const char* a, const char* b);
bool os_ascii_iequal_n(const char* a, const char* b, size_t n);
// The boolean meaning of a URI parameter value, or `fallback` when it is
// absent or not a boolean.
bool os_uri_boolean(const char* value, bool fallback);

// The transient-error retry policy: the delay in ms before the next try
// (bumping *n), or -1 when the retries are used up.
int os_next_retry_delay(int* n);
// Logs "delayed %dms for lock/sharing conflict" when n > 0.
void os_log_retries(int n);

// "OsError 0x<hex> (<decimal>)", the text of a code the system has no
// text for, into buf[0..size).
void os_unknown_error_text(uint32_t err, int size, char* buf);
// Copies `text` up to its first line end into buf[0..n).
void os_copy_first_line(const char* text, int n, char* buf);

// Appends "rolxev_", 15 random letters and digits and two NULs at
// buf + len (which must have room for 24 more bytes).
void os_append_temp_suffix(char* buf, int len);

// xJulianDay from the vfs's xJulianMillis.
ResultCode os_julian_day(Vfs* vfs, double* out);
