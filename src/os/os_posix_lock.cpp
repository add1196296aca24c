// Database-file locks of the POSIX vfs.
//
// Byte layout (relative to the process-wide pending byte P):
//   P          pending byte   write-locked while a writer waits for, or
//                             holds, exclusive; read-locked for an instant
//                             while a reader takes its shared lock
//   P + 1      reserved byte  write-locked by the one reserved writer
//   P + 2 ..   shared range   510 bytes: read-locked by every reader,
//   P + 511                   write-locked by the exclusive writer
//
// The locks are open-file-description locks (F_OFD_SETLK): they belong
// to the descriptor, not the process, so two connections of one process
// contend exactly as two processes do, and closing one descriptor never
// drops another connection's locks.  Every request fails at once instead
// of waiting; the caller's busy handler decides about retrying.
//
// A reader passes through the pending byte with a read lock rather than
// the write lock the lock protocol describes: a read lock still fails
// while a writer holds pending (which is all the step is for), and two
// readers arriving together no longer make each other busy, so no retry
// loop is needed here.
#if !defined(_WIN32)  // the Windows build has its own layer (os_win_*.cpp)
#include <errno.h>
#include <fcntl.h>

#include "os/os_posix.h"

namespace {

bool is_conflict(int err) { return err == EAGAIN || err == EACCES; }

// The result of a failed lock request: busy for a conflict, else an I/O
// error on the handle (logged).
ResultCode lock_failure(PosixFile* pf, int err) {
  pf->last_error = err;
  if (is_conflict(err)) return VEXLOR_BUSY;
  return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_LOCK, err, "posixLock", pf->path);
}

}  // namespace

int posix_lock_range(int fd, short type, int64_t start, int64_t len) {
  struct flock lk = {};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(start);
  lk.l_len = static_cast<off_t>(len);
  lk.l_pid = 0;
  for (;;) {
    if (sys_fcntl(fd, F_OFD_SETLK, &lk) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

ResultCode posix_raise_lock(OsFile* f, int level) {
  PosixFile* pf = as_posix(f);
  int current = pf->lock_level;
  if (current >= level) return VEXLOR_OK;
  // Allowed steps: none -> shared, shared -> reserved, shared/reserved/
  // pending -> exclusive.  Pending is never asked for.
  if (level == LOCK_PENDING || (current == LOCK_NONE && level != LOCK_SHARED)) {
    return VEXLOR_MISUSE_BKPT;
  }
  const int64_t pending = os_pending_byte();
  const int64_t shared_first = pending + LOCK_SHARED_FIRST_OFFSET;
  int err;

  if (level == LOCK_SHARED) {
    err = posix_lock_range(pf->fd, F_RDLCK, pending, 1);
    if (err != 0) return lock_failure(pf, err);
    err = posix_lock_range(pf->fd, F_RDLCK, shared_first, LOCK_SHARED_SIZE);
    int unlock_err = posix_lock_range(pf->fd, F_UNLCK, pending, 1);
    if (err != 0) return lock_failure(pf, err);
    if (unlock_err != 0) {
      (void)posix_lock_range(pf->fd, F_UNLCK, shared_first, LOCK_SHARED_SIZE);
      pf->last_error = unlock_err;
      return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_UNLOCK, unlock_err, "posixUnlock", pf->path);
    }
    pf->lock_level = LOCK_SHARED;
    return VEXLOR_OK;
  }

  if (level == LOCK_RESERVED) {
    err = posix_lock_range(pf->fd, F_WRLCK, pending + 1, 1);
    if (err != 0) return lock_failure(pf, err);
    pf->lock_level = LOCK_RESERVED;
    return VEXLOR_OK;
  }

  // Exclusive.  Holding pending keeps new readers out while the current
  // ones finish; a failure below leaves the file at pending so the next
  // attempt keeps that place.
  if (current < LOCK_PENDING) {
    err = posix_lock_range(pf->fd, F_WRLCK, pending, 1);
    if (err != 0) return lock_failure(pf, err);
    pf->lock_level = LOCK_PENDING;
  }
  // Converts the read lock on the shared range in place; on failure the
  // read lock stays as it was.
  err = posix_lock_range(pf->fd, F_WRLCK, shared_first, LOCK_SHARED_SIZE);
  if (err != 0) return lock_failure(pf, err);
  pf->lock_level = LOCK_EXCLUSIVE;
  return VEXLOR_OK;
}

ResultCode posix_lower_lock(OsFile* f, int level) {
  PosixFile* pf = as_posix(f);
  int current = pf->lock_level;
  if (level != LOCK_NONE && level != LOCK_SHARED) return VEXLOR_MISUSE_BKPT;
  if (current <= level) return VEXLOR_OK;
  const int64_t pending = os_pending_byte();
  const int64_t shared_first = pending + LOCK_SHARED_FIRST_OFFSET;
  int err = 0;
  if (level == LOCK_SHARED) {
    if (current >= LOCK_EXCLUSIVE) {
      err = posix_lock_range(pf->fd, F_RDLCK, shared_first, LOCK_SHARED_SIZE);
      if (err != 0) {
        pf->last_error = err;
        return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_UNLOCK, err, "posixUnlock", pf->path);
      }
    }
    err = posix_lock_range(pf->fd, F_UNLCK, pending, 2);  // pending and reserved
  } else {
    err = posix_lock_range(pf->fd, F_UNLCK, pending, 2 + LOCK_SHARED_SIZE);
  }
  if (err != 0) {
    pf->last_error = err;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_UNLOCK, err, "posixUnlock", pf->path);
  }
  pf->lock_level = static_cast<uint8_t>(level);
  return VEXLOR_OK;
}

ResultCode posix_test_reserved(OsFile* f, int* out) {
  PosixFile* pf = as_posix(f);
  *out = 0;
  if (pf->lock_level >= LOCK_RESERVED) {
    *out = 1;
    return VEXLOR_OK;
  }
  struct flock lk = {};
  lk.l_type = F_RDLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = static_cast<off_t>(os_pending_byte()) + 1;
  lk.l_len = 1;
  lk.l_pid = 0;
  if (sys_fcntl(pf->fd, F_OFD_GETLK, &lk) != 0) {
    pf->last_error = errno;
    return POSIX_LOG_ERROR(VEXLOR_IO_ERROR_LOCK, pf->last_error, "posixCheckReservedLock",
                           pf->path);
  }
  *out = lk.l_type != F_UNLCK ? 1 : 0;
  return VEXLOR_OK;
}

#endif  // !_WIN32
