// A recording, fault-injecting vfs for tests, wrapping a real one.
//
//   TestVfs tv;                    // wraps the platform vfs (or a given one)
//   tv.install(true);              // registered as "test", the default
//   ... open a pager through tv.vfs() ...
//   tv.fail_nth(TestVfs::Op::Sync, 2, VEXLOR_IO_ERROR_FLUSH);
//   tv.crash();                    // power loss: unsynced writes vanish
//   ... close the pager (its calls now fail), reopen, check ...
//
// Recording: every write, truncate, sync, remove, open and close is
// appended to events() with the file name.  Durability model: for each
// named file the undo records of all writes and truncates since that
// file's last successful sync are kept (a sync through any handle makes
// everything written to that file durable; a remove is durable at once).
// crash() then
//   1. releases the file locks and shared-memory slot locks of every open
//      handle, zeroes the shared-memory regions they mapped (the "-shm"
//      content does not survive a power loss: the next connection must
//      rebuild it) and marks the handles dead: from then on their
//      operations fail with I/O errors (close, lock lowering, slot release
//      and shm detach succeed), so nothing the upper layer does after the
//      power loss reaches the disk.  The real descriptors and mappings
//      stay until the dead handle is closed, so pointers the upper layer
//      still holds remain readable;
//   2. rewrites every file with unsynced changes: Drop restores exactly
//      the content and size at the last sync; Tear keeps, for every
//      512-byte sector, either the new or the synced content at random
//      (sectors past the synced end come back as zeros) and a random one
//      of the two sizes.
// Files opened without a name or with delete-on-close are not tracked.
//
// Fault injection: fail_nth(op, n, code) makes the n-th call of `op`
// from now fail with `code` (sticky: that call and all later ones).
// With `perform`, the operation is carried out before the failure is
// reported (an outcome-unknown write or sync).
//
// Header-only; not thread-safe (one test thread drives it).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/lib.h"
#include "os/vfs.h"

class TestVfs {
 public:
  enum class Op : int {
    Open,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,       // xRaiseLock
    Unlock,     // xLowerLock
    TestReserved,
    Control,
    ShmRegion,
    ShmLock,
    MapFetch,
    Remove,
    Probe,
    AbsolutePath,
    kCount
  };

  struct Event {
    enum Kind { Open, Close, Write, Truncate, Sync, Remove };
    Kind kind;
    std::string path;  // "" for unnamed files
    int64_t offset;    // write offset, new size for truncate, sync flags
    int64_t amount;    // bytes written
  };

  enum class CrashMode { Drop, Tear };

  // Wraps `base`, or the platform's own vfs ("posix", else "win32") when
  // null.
  explicit TestVfs(const char* name = "test", Vfs* base = nullptr) : name_(name) {
    (void)lib_initialize();
    base_ = base != nullptr ? base : vfs_find("posix");
    if (base_ == nullptr) base_ = vfs_find("win32");
    vfs_ = Vfs{3,
               static_cast<int>(sizeof(File)),
               base_->max_path,
               nullptr,
               name_.c_str(),
               this,
               &TestVfs::v_open,
               &TestVfs::v_remove,
               &TestVfs::v_probe,
               &TestVfs::v_absolute,
               &TestVfs::v_lib_open,
               &TestVfs::v_lib_error,
               &TestVfs::v_lib_symbol,
               &TestVfs::v_lib_close,
               &TestVfs::v_random,
               &TestVfs::v_sleep,
               &TestVfs::v_julian_day,
               &TestVfs::v_last_error,
               &TestVfs::v_julian_millis,
               &TestVfs::v_set_call,
               &TestVfs::v_get_call,
               &TestVfs::v_next_call};
  }
  TestVfs(const TestVfs&) = delete;
  TestVfs& operator=(const TestVfs&) = delete;
  ~TestVfs() { uninstall(); }

  Vfs* vfs() { return &vfs_; }
  Vfs* base() { return base_; }
  void install(bool make_default) { (void)vfs_register(&vfs_, make_default); }
  void uninstall() { (void)vfs_unregister(&vfs_); }

  // ---- Faults ----
  void fail_nth(Op op, int n, ResultCode code, bool sticky = false, bool perform = false) {
    Fault& f = faults_[static_cast<int>(op)];
    f.countdown = n;
    f.code = code;
    f.sticky = sticky;
    f.perform = perform;
    f.armed = true;
  }
  void clear_faults() {
    for (Fault& f : faults_) f = Fault{};
  }
  // Calls of `op` seen so far (failed ones included).
  int calls(Op op) const { return calls_[static_cast<int>(op)]; }
  // Times an injected fault fired.
  int faults_fired() const { return fired_; }

  // ---- Recording ----
  const std::vector<Event>& events() const { return events_; }
  void clear_events() { events_.clear(); }
  int count(Event::Kind kind, const std::string& path) const {
    int n = 0;
    for (const Event& e : events_) n += (e.kind == kind && e.path == path) ? 1 : 0;
    return n;
  }
  // True when `path` has writes or truncates not yet synced.
  bool unsynced(const std::string& path) const {
    auto it = history_.find(path);
    return it != history_.end() && !it->second.empty();
  }
  int open_files() const { return static_cast<int>(live_.size()); }

  // ---- Power loss ----
  void crash(CrashMode mode = CrashMode::Drop, uint32_t seed = 1) {
    for (File* f : live_) kill(f);
    std::mt19937 rng(seed);
    for (auto& [path, undo] : history_) {
      if (!undo.empty()) rewrite(path, undo, mode, rng);
    }
    history_.clear();
  }
  // Power loss at a chosen moment: the nth change (write, truncate, sync
  // or remove, through any file) from now never happens; crash(mode,
  // seed) runs in its place and that call fails with an I/O error.
  // n <= 0 disarms.  crashed() tells whether it fired since crash_at.
  void crash_at(int n, CrashMode mode = CrashMode::Drop, uint32_t seed = 1) {
    crash_countdown_ = n > 0 ? n : 0;
    crash_mode_ = mode;
    crash_seed_ = seed;
    crashed_ = false;
  }
  bool crashed() const { return crashed_; }

 private:
  struct Undo {
    int64_t offset;
    std::string old_bytes;  // content of [offset, ...) before the change
    int64_t size_before;
  };

  struct Fault {
    bool armed = false;
    int countdown = 0;
    ResultCode code = VEXLOR_OK;
    bool sticky = false;
    bool perform = false;
  };

  struct File {
    OsFile base;  // first: the OsFile* handed out is a File*
    TestVfs* owner;
    OsFile* real;  // null once dead
    bool dead;
    bool tracked;
    bool shm_attached;
    std::string path;
    std::vector<std::pair<void volatile*, int>> regions;  // mapped shm regions
  };

  static const OsFileMethods* file_methods() {
    static const OsFileMethods m = {3,
                                    &TestVfs::f_close,
                                    &TestVfs::f_read,
                                    &TestVfs::f_write,
                                    &TestVfs::f_truncate,
                                    &TestVfs::f_sync,
                                    &TestVfs::f_size,
                                    &TestVfs::f_lock,
                                    &TestVfs::f_unlock,
                                    &TestVfs::f_test_reserved,
                                    &TestVfs::f_control,
                                    &TestVfs::f_sector,
                                    &TestVfs::f_device,
                                    &TestVfs::f_shm_region,
                                    &TestVfs::f_shm_lock,
                                    &TestVfs::f_shm_fence,
                                    &TestVfs::f_shm_detach,
                                    &TestVfs::f_map_fetch,
                                    &TestVfs::f_map_release};
    return &m;
  }

  static TestVfs* of(Vfs* v) { return static_cast<TestVfs*>(v->app_data); }
  static File* of(OsFile* f) { return reinterpret_cast<File*>(f); }

  // Counts the call; true (with *rc) when an injected fault fires.
  bool fault(Op op, ResultCode* rc, bool* perform) {
    int i = static_cast<int>(op);
    calls_[i]++;
    if (crash_countdown_ > 0 &&
        (op == Op::Write || op == Op::Truncate || op == Op::Sync || op == Op::Remove) &&
        --crash_countdown_ == 0) {
      crash(crash_mode_, crash_seed_);
      crashed_ = true;
      *rc = VEXLOR_IO_ERROR;
      *perform = false;
      return true;
    }
    Fault& f = faults_[i];
    if (!f.armed) return false;
    if (--f.countdown > 0) return false;
    if (!f.sticky) f.armed = false;
    *rc = f.code;
    *perform = f.perform;
    fired_++;
    return true;
  }

  void kill(File* f) {
    OsFile* r = f->real;
    if (r != nullptr && !f->dead) {
      if (f->shm_attached) {
        for (const auto& [p, n] : f->regions) std::memset(const_cast<void*>(p), 0, static_cast<size_t>(n));
        (void)r->methods->xShmLockSlots(r, 0, SHM_SLOT_COUNT, ShmLockRelease | ShmLockWrite);
      }
      (void)r->methods->xLowerLock(r, LOCK_NONE);
    }
    f->dead = true;
  }

  // Reads the whole file through a fresh real handle.
  bool read_all(OsFile* h, std::string* out) {
    int64_t size = 0;
    if (h->methods->xGetSize(h, &size) != VEXLOR_OK) return false;
    out->assign(static_cast<size_t>(size), '\0');
    if (size == 0) return true;
    return h->methods->xReadAt(h, out->data(), static_cast<int>(size), 0) == VEXLOR_OK;
  }

  void rewrite(const std::string& path, const std::vector<Undo>& undo, CrashMode mode,
               std::mt19937& rng) {
    OsFile* h = static_cast<OsFile*>(std::calloc(1, static_cast<size_t>(base_->file_record_size)));
    int granted = 0;
    if (base_->xOpenFile(base_, path.c_str(), h, OPEN_READWRITE, &granted) != VEXLOR_OK) {
      std::free(h);
      return;  // removed since: nothing to restore
    }
    std::string now;
    if (read_all(h, &now)) {
      std::string synced = now;
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
        synced.resize(static_cast<size_t>(it->size_before), '\0');
        if (!it->old_bytes.empty()) {
          synced.replace(static_cast<size_t>(it->offset), it->old_bytes.size(), it->old_bytes);
        }
      }
      std::string result = synced;
      if (mode == CrashMode::Tear) {
        size_t size = (rng() & 1) != 0 ? now.size() : synced.size();
        result.assign(size, '\0');
        for (size_t s = 0; s < size; s += 512) {
          bool keep_new = (rng() & 1) != 0;
          const std::string& src = keep_new ? now : synced;
          for (size_t i = s; i < s + 512 && i < size; i++) result[i] = i < src.size() ? src[i] : '\0';
        }
      }
      (void)h->methods->xSetSize(h, static_cast<int64_t>(result.size()));
      if (!result.empty()) {
        (void)h->methods->xWriteAt(h, result.data(), static_cast<int>(result.size()), 0);
      }
      (void)h->methods->xFlush(h, SYNC_NORMAL);
    }
    (void)close_os_file(h);
    std::free(h);
  }

  // Records the undo of a change of [offset, offset + n) (n < 0: up to
  // the end of the file) before it happens.
  void save_undo(File* f, int64_t offset, int64_t n) {
    if (!f->tracked) return;
    OsFile* r = f->real;
    int64_t size = 0;
    if (r->methods->xGetSize(r, &size) != VEXLOR_OK) return;
    Undo u{offset, std::string(), size};
    int64_t end = n < 0 ? size : offset + n;
    if (end > size) end = size;
    if (end > offset) {
      u.old_bytes.assign(static_cast<size_t>(end - offset), '\0');
      (void)r->methods->xReadAt(r, u.old_bytes.data(), static_cast<int>(end - offset), offset);
    }
    history_[f->path].push_back(std::move(u));
  }

  // ---- Vfs slots ----
  static ResultCode v_open(Vfs* v, const char* name, OsFile* file, int flags, int* out_flags) {
    TestVfs* t = of(v);
    file->methods = nullptr;
    if (out_flags != nullptr) *out_flags = 0;
    ResultCode rc = VEXLOR_OK;
    bool perform = false;
    if (t->fault(Op::Open, &rc, &perform)) return rc;
    OsFile* real = static_cast<OsFile*>(std::calloc(1, static_cast<size_t>(t->base_->file_record_size)));
    if (real == nullptr) return VEXLOR_NO_MEMORY;
    rc = t->base_->xOpenFile(t->base_, name, real, flags, out_flags);
    if (rc != VEXLOR_OK) {
      std::free(real);
      return rc;
    }
    File* f = new (file) File{};
    f->owner = t;
    f->real = real;
    f->dead = false;
    f->tracked = name != nullptr && name[0] != '\0' && (flags & OPEN_DELETE_ON_CLOSE) == 0;
    f->path = name != nullptr ? name : "";
    f->base.methods = file_methods();
    t->live_.insert(f);
    t->events_.push_back(Event{Event::Open, f->path, 0, 0});
    return VEXLOR_OK;
  }
  static ResultCode v_remove(Vfs* v, const char* name, int sync_dir) {
    TestVfs* t = of(v);
    ResultCode rc = VEXLOR_OK;
    bool perform = false;
    if (t->fault(Op::Remove, &rc, &perform) && !perform) return rc;
    ResultCode real_rc = t->base_->xRemove(t->base_, name, sync_dir);
    if (real_rc == VEXLOR_OK) t->history_.erase(name);
    t->events_.push_back(Event{Event::Remove, name, 0, 0});
    return perform ? rc : real_rc;
  }
  static ResultCode v_probe(Vfs* v, const char* name, int kind, int* out) {
    TestVfs* t = of(v);
    ResultCode rc = VEXLOR_OK;
    bool perform = false;
    if (t->fault(Op::Probe, &rc, &perform)) {
      *out = 0;
      return rc;
    }
    return t->base_->xProbe(t->base_, name, kind, out);
  }
  static ResultCode v_absolute(Vfs* v, const char* name, int n, char* out) {
    TestVfs* t = of(v);
    ResultCode rc = VEXLOR_OK;
    bool perform = false;
    if (t->fault(Op::AbsolutePath, &rc, &perform)) return rc;
    return t->base_->xAbsolutePath(t->base_, name, n, out);
  }
  static void* v_lib_open(Vfs* v, const char* f) { return of(v)->base_->xLibOpen(of(v)->base_, f); }
  static void v_lib_error(Vfs* v, int n, char* b) { of(v)->base_->xLibError(of(v)->base_, n, b); }
  static OsCallEntry v_lib_symbol(Vfs* v, void* h, const char* s) {
    return of(v)->base_->xLibSymbol(of(v)->base_, h, s);
  }
  static void v_lib_close(Vfs* v, void* h) { of(v)->base_->xLibClose(of(v)->base_, h); }
  static int v_random(Vfs* v, int n, char* b) { return of(v)->base_->xRandomBytes(of(v)->base_, n, b); }
  static int v_sleep(Vfs* v, int us) { return of(v)->base_->xSleepMicros(of(v)->base_, us); }
  static ResultCode v_julian_day(Vfs* v, double* d) { return of(v)->base_->xJulianDay(of(v)->base_, d); }
  static int v_last_error(Vfs* v, int n, char* b) { return of(v)->base_->xLastErrorText(of(v)->base_, n, b); }
  static ResultCode v_julian_millis(Vfs* v, int64_t* ms) {
    return of(v)->base_->xJulianMillis(of(v)->base_, ms);
  }
  static ResultCode v_set_call(Vfs* v, const char* n, OsCallEntry e) {
    return of(v)->base_->xSetOsCall(of(v)->base_, n, e);
  }
  static OsCallEntry v_get_call(Vfs* v, const char* n) { return of(v)->base_->xGetOsCall(of(v)->base_, n); }
  static const char* v_next_call(Vfs* v, const char* n) {
    return of(v)->base_->xNextOsCall(of(v)->base_, n);
  }

  // ---- File slots ----
  // Common prologue: counts the call, fires faults, refuses dead files.
#define TESTVFS_PROLOGUE(op, dead_rc)                    \
  File* f = of(file);                                    \
  TestVfs* t = f->owner;                                 \
  ResultCode fault_rc = VEXLOR_OK;                       \
  bool perform = false;                                  \
  bool faulted = t->fault(op, &fault_rc, &perform);      \
  if (f->dead) return (dead_rc);                         \
  if (faulted && !perform) return fault_rc;              \
  OsFile* r = f->real

  static ResultCode f_close(OsFile* file) {
    File* f = of(file);
    TestVfs* t = f->owner;
    ResultCode fault_rc = VEXLOR_OK;
    bool perform = false;
    bool faulted = t->fault(Op::Close, &fault_rc, &perform);
    ResultCode rc = VEXLOR_OK;
    if (f->real != nullptr) {
      rc = close_os_file(f->real);
      std::free(f->real);
      f->real = nullptr;
    }
    t->events_.push_back(Event{Event::Close, f->path, 0, 0});
    t->live_.erase(f);
    f->~File();
    file->methods = nullptr;
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_read(OsFile* file, void* buf, int amount, int64_t offset) {
    TESTVFS_PROLOGUE(Op::Read, VEXLOR_IO_ERROR_READ);
    ResultCode rc = r->methods->xReadAt(r, buf, amount, offset);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_write(OsFile* file, const void* buf, int amount, int64_t offset) {
    TESTVFS_PROLOGUE(Op::Write, VEXLOR_IO_ERROR_WRITE);
    t->save_undo(f, offset, amount);
    ResultCode rc = r->methods->xWriteAt(r, buf, amount, offset);
    t->events_.push_back(Event{Event::Write, f->path, offset, amount});
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_truncate(OsFile* file, int64_t size) {
    TESTVFS_PROLOGUE(Op::Truncate, VEXLOR_IO_ERROR_SET_SIZE);
    t->save_undo(f, size, -1);
    ResultCode rc = r->methods->xSetSize(r, size);
    t->events_.push_back(Event{Event::Truncate, f->path, size, 0});
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_sync(OsFile* file, int flags) {
    TESTVFS_PROLOGUE(Op::Sync, VEXLOR_IO_ERROR_FLUSH);
    ResultCode rc = r->methods->xFlush(r, flags);
    // A sync reported as failed guarantees nothing, even if it was done.
    if (rc == VEXLOR_OK && !faulted && f->tracked) t->history_.erase(f->path);
    t->events_.push_back(Event{Event::Sync, f->path, flags, 0});
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_size(OsFile* file, int64_t* size) {
    *size = 0;
    TESTVFS_PROLOGUE(Op::FileSize, VEXLOR_IO_ERROR_GET_SIZE);
    ResultCode rc = r->methods->xGetSize(r, size);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_lock(OsFile* file, int level) {
    TESTVFS_PROLOGUE(Op::Lock, VEXLOR_IO_ERROR_LOCK);
    ResultCode rc = r->methods->xRaiseLock(r, level);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_unlock(OsFile* file, int level) {
    TESTVFS_PROLOGUE(Op::Unlock, VEXLOR_OK);
    ResultCode rc = r->methods->xLowerLock(r, level);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_test_reserved(OsFile* file, int* out) {
    *out = 0;
    TESTVFS_PROLOGUE(Op::TestReserved, VEXLOR_IO_ERROR_LOCK);
    ResultCode rc = r->methods->xTestReserved(r, out);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_control(OsFile* file, int op, void* arg) {
    TESTVFS_PROLOGUE(Op::Control, VEXLOR_UNKNOWN_OP);
    ResultCode rc = r->methods->xControl(r, op, arg);
    return faulted ? fault_rc : rc;
  }
  static int f_sector(OsFile* file) {
    File* f = of(file);
    return f->real != nullptr ? f->real->methods->xSectorBytes(f->real) : 4096;
  }
  static int f_device(OsFile* file) {
    File* f = of(file);
    return f->real != nullptr ? f->real->methods->xDeviceFlags(f->real) : 0;
  }
  static ResultCode f_shm_region(OsFile* file, int region, int size, int extend,
                                 void volatile** out) {
    *out = nullptr;
    TESTVFS_PROLOGUE(Op::ShmRegion, VEXLOR_IO_ERROR_SHM_MAP);
    ResultCode rc = r->methods->xShmRegion(r, region, size, extend, out);
    f->shm_attached = true;
    if (*out != nullptr) f->regions.emplace_back(*out, size);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_shm_lock(OsFile* file, int first, int n, int flags) {
    TESTVFS_PROLOGUE(Op::ShmLock, (flags & ShmLockRelease) != 0 ? VEXLOR_OK : VEXLOR_IO_ERROR_LOCK);
    ResultCode rc = r->methods->xShmLockSlots(r, first, n, flags);
    return faulted ? fault_rc : rc;
  }
  static void f_shm_fence(OsFile* file) {
    File* f = of(file);
    if (f->real != nullptr) f->real->methods->xShmFence(f->real);
  }
  static ResultCode f_shm_detach(OsFile* file, int delete_flag) {
    File* f = of(file);
    if (f->real == nullptr) return VEXLOR_OK;
    f->shm_attached = false;
    f->regions.clear();
    // After a crash the file is gone with the power: nothing is deleted.
    return f->real->methods->xShmDetach(f->real, f->dead ? 0 : delete_flag);
  }
  static ResultCode f_map_fetch(OsFile* file, int64_t offset, int amount, void** out) {
    *out = nullptr;
    TESTVFS_PROLOGUE(Op::MapFetch, VEXLOR_OK);
    ResultCode rc = r->methods->xMapFetch(r, offset, amount, out);
    return faulted ? fault_rc : rc;
  }
  static ResultCode f_map_release(OsFile* file, int64_t offset, void* p) {
    File* f = of(file);
    if (f->real == nullptr) return VEXLOR_OK;
    return f->real->methods->xMapRelease(f->real, offset, p);
  }
#undef TESTVFS_PROLOGUE

  std::string name_;
  Vfs* base_ = nullptr;
  Vfs vfs_{};
  Fault faults_[static_cast<int>(Op::kCount)];
  int calls_[static_cast<int>(Op::kCount)] = {};
  int fired_ = 0;
  int crash_countdown_ = 0;
  CrashMode crash_mode_ = CrashMode::Drop;
  uint32_t crash_seed_ = 1;
  bool crashed_ = false;
  std::vector<Event> events_;
  std::map<std::string, std::vector<Undo>> history_;
  std::set<File*> live_;
};
