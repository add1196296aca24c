// Database-file locks of the Windows vfs.
//
// Byte layout (relative to the process-wide pending byte P):
//   P          pending byte   exclusive while a reader takes its shared
//                             lock (an instant) and while a writer waits
//                             for, or holds, exclusive
//   P + 1      reserved byte  exclusive for the one reserved writer
//   P + 2 ..   shared range   510 bytes: shared by every reader,
//   P + 511                   exclusive for the exclusive writer
//
// Windows byte-range locks belong to the handle and are mandatory: a
// locked range cannot be read or written through another handle.  No
// data ever lives in these bytes (the page that holds them is never used
// by the database), so the locks never get in the way of I/O.  A handle
// cannot convert its own shared lock to exclusive, so the exclusive step
// drops the shared lock first and takes it again if it fails.  Every
// request fails at once instead of waiting.
#if defined(_WIN32)

#include "core/random.h"
#include "os/os_win.h"

namespace {

constexpr DWORD kLockShared = LOCKFILE_FAIL_IMMEDIATELY;                                // 1
constexpr DWORD kLockExclusive = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;  // 3

int64_t pending_offset() { return os_pending_byte(); }
int64_t reserved_offset() { return pending_offset() + 1; }
int64_t shared_first() { return pending_offset() + LOCK_SHARED_FIRST_OFFSET; }

// Takes the shared lock: the whole shared range shared (NT), or one
// random byte of it exclusively (pre-NT, which has no shared locks).
bool get_read_lock(WinFile* wf) {
  bool ok;
  if (win_is_nt()) {
    ok = win_lock_bytes(wf->handle, kLockShared, shared_first(), LOCK_SHARED_SIZE);
  } else {
    uint32_t r = 0;
    random_bytes(static_cast<int>(sizeof(r)), &r);
    wf->shared_lock_byte = static_cast<int16_t>((r & 0x7fffffff) % (LOCK_SHARED_SIZE - 1));
    ok = win_call(LockFile)(wf->handle, static_cast<DWORD>(shared_first() + wf->shared_lock_byte),
                            0, 1, 0) != 0;
  }
  if (!ok) wf->last_error = win_call(GetLastError)();
  return ok;
}

// Releases the shared lock; a failure other than "not locked" is logged
// but not returned.
void unlock_read_lock(WinFile* wf) {
  bool ok;
  if (win_is_nt()) {
    ok = win_unlock_bytes(wf->handle, shared_first(), LOCK_SHARED_SIZE);
  } else {
    ok = win_call(UnlockFile)(wf->handle, static_cast<DWORD>(shared_first() + wf->shared_lock_byte),
                              0, 1, 0) != 0;
  }
  if (!ok) {
    DWORD err = win_call(GetLastError)();
    if (err != ERROR_NOT_LOCKED) {
      wf->last_error = err;
      (void)WIN_LOG_ERROR(VEXLOR_IO_ERROR_UNLOCK, err, "winUnlockReadLock", wf->path);
    }
  }
}

}  // namespace

bool win_lock_bytes(HANDLE h, DWORD flags, int64_t offset, DWORD len) {
  if (win_is_nt()) {
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return win_call(LockFileEx)(h, flags, 0, len, 0, &ov) != 0;
  }
  return win_call(LockFile)(h, static_cast<DWORD>(offset & 0xffffffff),
                            static_cast<DWORD>(offset >> 32), len, 0) != 0;
}

bool win_unlock_bytes(HANDLE h, int64_t offset, DWORD len) {
  if (win_is_nt()) {
    OVERLAPPED ov = {};
    ov.Offset = static_cast<DWORD>(offset & 0xffffffff);
    ov.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return win_call(UnlockFileEx)(h, 0, len, 0, &ov) != 0;
  }
  return win_call(UnlockFile)(h, static_cast<DWORD>(offset & 0xffffffff),
                              static_cast<DWORD>(offset >> 32), len, 0) != 0;
}

ResultCode win_raise_lock(OsFile* f, int level) {
  WinFile* wf = as_win(f);
  const int current = wf->lock_level;
  if (current >= level) return VEXLOR_OK;
  // Allowed steps: none -> shared, shared -> reserved, shared/reserved/
  // pending -> exclusive.  Pending is never asked for.
  if (level == LOCK_PENDING || (current == LOCK_NONE && level != LOCK_SHARED)) {
    return VEXLOR_MISUSE_BKPT;
  }
  int new_level = current;
  bool ok = true;
  bool got_pending = false;
  DWORD err = 0;

  // The pending byte keeps new readers out while a writer waits for the
  // current ones; a reader holds it only while it takes its shared lock.
  if (current == LOCK_NONE || (level == LOCK_EXCLUSIVE && current <= LOCK_RESERVED)) {
    for (int attempt = 0; attempt < 3; attempt++) {
      ok = win_lock_bytes(wf->handle, kLockExclusive, pending_offset(), 1);
      if (ok) break;
      err = win_call(GetLastError)();
      if (err == ERROR_INVALID_HANDLE) {
        wf->last_error = err;
        return WIN_LOG_ERROR(VEXLOR_IO_ERROR_LOCK, err, "winLock", wf->path);
      }
      if (attempt < 2) win_call(Sleep)(1);
    }
    got_pending = ok;
  }

  if (level == LOCK_SHARED && ok) {
    ok = get_read_lock(wf);
    if (ok) new_level = LOCK_SHARED;
  }

  if (level == LOCK_RESERVED && ok) {
    ok = win_lock_bytes(wf->handle, kLockExclusive, reserved_offset(), 1);
    if (ok) {
      new_level = LOCK_RESERVED;
    } else {
      wf->last_error = win_call(GetLastError)();
    }
  }

  if (level == LOCK_EXCLUSIVE && ok) {
    new_level = LOCK_PENDING;
    got_pending = false;  // kept: it is part of the pending and exclusive levels
    unlock_read_lock(wf);
    ok = win_lock_bytes(wf->handle, kLockExclusive, shared_first(), LOCK_SHARED_SIZE);
    if (ok) {
      new_level = LOCK_EXCLUSIVE;
    } else {
      wf->last_error = win_call(GetLastError)();
      (void)get_read_lock(wf);
    }
  }

  // A reader lets the pending byte go as soon as it has its shared lock.
  if (got_pending && level == LOCK_SHARED) {
    (void)win_unlock_bytes(wf->handle, pending_offset(), 1);
  }

  wf->lock_level = static_cast<uint8_t>(new_level);
  if (!ok) return VEXLOR_BUSY;
  return VEXLOR_OK;
}

ResultCode win_lower_lock(OsFile* f, int level) {
  WinFile* wf = as_win(f);
  if (level != LOCK_NONE && level != LOCK_SHARED) return VEXLOR_MISUSE_BKPT;
  const int current = wf->lock_level;
  ResultCode rc = VEXLOR_OK;
  if (current >= LOCK_EXCLUSIVE) {
    (void)win_unlock_bytes(wf->handle, shared_first(), LOCK_SHARED_SIZE);
    if (level == LOCK_SHARED && !get_read_lock(wf)) {
      // The shared lock could not be had again: the file is left unlocked.
      rc = WIN_LOG_ERROR(VEXLOR_IO_ERROR_UNLOCK, wf->last_error, "winUnlock", wf->path);
      level = LOCK_NONE;
    }
  }
  if (current >= LOCK_RESERVED) (void)win_unlock_bytes(wf->handle, reserved_offset(), 1);
  if (level == LOCK_NONE && current >= LOCK_SHARED && current < LOCK_EXCLUSIVE) unlock_read_lock(wf);
  if (current >= LOCK_PENDING) (void)win_unlock_bytes(wf->handle, pending_offset(), 1);
  if (current > level) wf->lock_level = static_cast<uint8_t>(level);
  return rc;
}

ResultCode win_test_reserved(OsFile* f, int* out) {
  WinFile* wf = as_win(f);
  if (wf->lock_level >= LOCK_RESERVED) {
    *out = 1;
    return VEXLOR_OK;
  }
  if (win_lock_bytes(wf->handle, kLockShared, reserved_offset(), 1)) {
    (void)win_unlock_bytes(wf->handle, reserved_offset(), 1);
    *out = 0;
  } else {
    *out = 1;
  }
  return VEXLOR_OK;
}

#endif  // _WIN32
