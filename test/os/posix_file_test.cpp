// The POSIX vfs driven directly: file I/O, names, controls, mapping and
// the process services (randomness, sleep, time, libraries, registry).
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <string>

#include "core/mem.h"
#include "os/vfs.h"
#include "os_test_util.h"

namespace {

using PosixFile = OsTest;

// The buffer starts as 'x' bytes, so a byte the read fails to fill can't pass for a zero-filled
// one. All n bytes come back even when the read fails; the status goes to *rc.
std::string read_text(OsFile* f, int n, int64_t offset, ResultCode* rc) {
  std::string s(static_cast<size_t>(n), 'x');
  *rc = f->methods->xReadAt(f, s.data(), n, offset);
  return s;
}

// Goes round the vfs. The temporary stream closes at the end of the statement, so the content is
// in the file before the caller's next step.
void write_plain(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TEST_F(PosixFile, WriteReadSizeTruncateSync) {
  FileHandle f(vfs_);
  int granted = 0;
  ASSERT_EQ(f.open(dir_.file("a.db"), kRwCreate, &granted), VEXLOR_OK);
  // Exact equality: the create and main-database bits of kRwCreate must not show up in the granted
  // flags.
  EXPECT_EQ(granted, OPEN_READWRITE);
  EXPECT_EQ(f->xWriteAt(f.get(), "hello", 5, 0), VEXLOR_OK);
  // Leaves a hole between byte 5 and byte 8192, and puts the end of the file at 8192 + 5 = 8197.
  EXPECT_EQ(f->xWriteAt(f.get(), "world", 5, 8192), VEXLOR_OK);
  int64_t size = 0;
  EXPECT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 8197);

  ResultCode rc;
  EXPECT_EQ(read_text(f.get(), 5, 8192, &rc), "world");
  EXPECT_EQ(rc, VEXLOR_OK);
  // The hole reads as zeros; running past the end zero-fills the tail.
  EXPECT_EQ(read_text(f.get(), 3, 100, &rc), std::string(3, '\0'));
  EXPECT_EQ(rc, VEXLOR_OK);
  // Bytes 8194 to 8196 exist and hold "rld"; the other five of the eight lie past the end. The
  // caller gets a defined buffer together with a status that still tells it the read was short.
  EXPECT_EQ(read_text(f.get(), 8, 8194, &rc), std::string("rld") + std::string(5, '\0'));
  EXPECT_EQ(rc, VEXLOR_IO_ERROR_PARTIAL_READ);

  // Cuts inside "hello", so the handle opened later finds "hel".
  EXPECT_EQ(f->xSetSize(f.get(), 3), VEXLOR_OK);
  EXPECT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 3);
  EXPECT_EQ(f->xFlush(f.get(), SYNC_NORMAL), VEXLOR_OK);
  EXPECT_EQ(f->xFlush(f.get(), SYNC_FULL | SYNC_DATA_ONLY), VEXLOR_OK);
  EXPECT_EQ(f.close(), VEXLOR_OK);

  // Persistence: the bytes are there for a new handle.
  FileHandle g(vfs_);
  ASSERT_EQ(g.open(dir_.file("a.db"), OPEN_READONLY, &granted), VEXLOR_OK);
  EXPECT_EQ(granted, OPEN_READONLY);
  EXPECT_EQ(read_text(g.get(), 3, 0, &rc), "hel");
}

TEST_F(PosixFile, OpenFailures) {
  LogCapture log;
  FileHandle f(vfs_);
  EXPECT_EQ(f.open(dir_.path(), kRwCreate), VEXLOR_CANNOT_OPEN_DIRECTORY);
  // A failed open leaves the record without methods, and the same handle can then be used for the
  // next attempt.
  EXPECT_EQ(f.get()->methods, nullptr);
  EXPECT_EQ(f.open(dir_.file("missing"), OPEN_READWRITE), VEXLOR_CANNOT_OPEN);
  EXPECT_TRUE(log.contains(VEXLOR_CANNOT_OPEN, "cannot open file at line "));
  // The line number and the text before the parenthesis can vary, so the message is matched in two
  // pieces around them.
  EXPECT_TRUE(log.contains(VEXLOR_CANNOT_OPEN, ") posixOpen(" + dir_.file("missing") + ") - "));

  write_plain(dir_.file("exists"), "x");
  // The same path and flags succeed on the next line without OPEN_EXCLUSIVE, so it is the existing
  // file that makes this open fail.
  EXPECT_EQ(f.open(dir_.file("exists"), kRwCreate | OPEN_EXCLUSIVE), VEXLOR_CANNOT_OPEN);
  EXPECT_EQ(f.open(dir_.file("exists"), kRwCreate), VEXLOR_OK);
}

TEST_F(PosixFile, DeleteOnCloseAndTemporaryFiles) {
  FileHandle named(vfs_);
  ASSERT_EQ(named.open(dir_.file("gone"), kRwCreate | OPEN_DELETE_ON_CLOSE), VEXLOR_OK);
  int exists = 1;
  // The file needs content before the probe: PROBE_EXISTS also answers 0 for an empty file, which
  // would hide a name that was still there.
  EXPECT_EQ(named->xWriteAt(named.get(), "abc", 3, 0), VEXLOR_OK);
  EXPECT_EQ(vfs_->xProbe(vfs_, dir_.file("gone").c_str(), PROBE_EXISTS, &exists), VEXLOR_OK);
  EXPECT_EQ(exists, 0);
  ResultCode rc;
  // On POSIX an unlinked file keeps its data until the last descriptor closes, so the handle still
  // reads what it wrote.
  EXPECT_EQ(read_text(named.get(), 3, 0, &rc), "abc");

  // Sends temporary files to the scratch directory, where the emptiness check below can look for
  // them.
  ASSERT_EQ(os_set_temp_directory(dir_.path().c_str()), VEXLOR_OK);
  FileHandle temp(vfs_);
  ASSERT_EQ(temp.open_temp(OPEN_READWRITE | OPEN_CREATE), VEXLOR_OK);
  EXPECT_EQ(temp->xWriteAt(temp.get(), "tmp", 3, 0), VEXLOR_OK);
  EXPECT_EQ(read_text(temp.get(), 3, 0, &rc), "tmp");
  // Both handles are still open here, yet neither file has a name left in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  ASSERT_EQ(os_set_temp_directory(nullptr), VEXLOR_OK);
}

TEST_F(PosixFile, RemoveAndProbe) {
  LogCapture log;
  const std::string empty = dir_.file("empty");
  const std::string full = dir_.file("full");
  write_plain(empty, "");
  write_plain(full, "data");
  struct Case {
    std::string name;
    int kind;
    int answer;
  } cases[] = {
      {empty, PROBE_EXISTS, 0},  // an empty file counts as absent
      {empty, PROBE_READ, 1},
      {full, PROBE_EXISTS, 1},
      {full, PROBE_READWRITE, 1},
      {full, PROBE_READ, 1},
      {dir_.file("none"), PROBE_EXISTS, 0},
      {dir_.file("none"), PROBE_READ, 0},
  };
  // The status is OK even for a missing file; the answer comes back through out, which starts at
  // -1 so that a probe that stores nothing is noticed.
  for (const Case& c : cases) {
    int out = -1;
    EXPECT_EQ(vfs_->xProbe(vfs_, c.name.c_str(), c.kind, &out), VEXLOR_OK);
    EXPECT_EQ(out, c.answer) << c.name << " kind " << c.kind;
  }

  EXPECT_EQ(vfs_->xRemove(vfs_, full.c_str(), 1), VEXLOR_OK);
  EXPECT_FALSE(std::filesystem::exists(full));
  // Drops earlier lines so that the check below covers just the second removal. A missing file has
  // its own result code and is not logged.
  log.lines.clear();
  EXPECT_EQ(vfs_->xRemove(vfs_, full.c_str(), 0), VEXLOR_IO_ERROR_REMOVE_MISSING);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(PosixFile, AbsolutePath) {
  char out[4096];
  EXPECT_EQ(vfs_->xAbsolutePath(vfs_, "/x/y.db", sizeof(out), out), VEXLOR_OK);
  EXPECT_STREQ(out, "/x/y.db");
  EXPECT_EQ(vfs_->xAbsolutePath(vfs_, "rel.db", sizeof(out), out), VEXLOR_OK);
  EXPECT_EQ(std::string(out), std::filesystem::current_path().string() + "/rel.db");
  // The path takes 13 bytes with its NUL and the buffer size given is 6: the call reports an error
  // instead of a shortened path.
  EXPECT_EQ(vfs_->xAbsolutePath(vfs_, "/a/long/name", 6, out), VEXLOR_CANNOT_OPEN_FULL_PATH);

  // With a data directory set, a relative name is joined to it instead of the current directory,
  // while an absolute name stays as it is.
  ASSERT_EQ(os_set_data_directory("/data/dir"), VEXLOR_OK);
  EXPECT_EQ(vfs_->xAbsolutePath(vfs_, "rel.db", sizeof(out), out), VEXLOR_OK);
  EXPECT_STREQ(out, "/data/dir/rel.db");
  EXPECT_EQ(vfs_->xAbsolutePath(vfs_, "/abs.db", sizeof(out), out), VEXLOR_OK);
  EXPECT_STREQ(out, "/abs.db");
  ASSERT_EQ(os_set_data_directory(nullptr), VEXLOR_OK);
}

TEST_F(PosixFile, TemporaryNames) {
  static const std::string kSet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  ASSERT_EQ(os_set_temp_directory(dir_.path().c_str()), VEXLOR_OK);
  FileHandle f(vfs_);
  // The name is asked for through a file control, so some open file is needed to reach it.
  ASSERT_EQ(f.open(dir_.file("t.db"), kRwCreate), VEXLOR_OK);
  std::set<std::string> seen;
  for (int i = 0; i < 20; i++) {
    char* name = nullptr;
    ASSERT_EQ(f->xControl(f.get(), CtlTempName, &name), VEXLOR_OK);
    ASSERT_NE(name, nullptr);
    std::string s(name);
    const std::string prefix = dir_.path() + "/rolxev_";
    // After the prefix come 15 characters, checked below to be letters or digits from kSet.
    ASSERT_EQ(s.size(), prefix.size() + 15) << s;
    EXPECT_EQ(s.compare(0, prefix.size(), prefix), 0) << s;
    for (size_t k = prefix.size(); k < s.size(); k++) EXPECT_NE(kSet.find(s[k]), std::string::npos);
    EXPECT_EQ(name[s.size() + 1], '\0');  // two terminating NULs
    seen.insert(s);
    // The control hands over an allocated string, which the caller must release with mem_free.
    mem_free(name);
  }
  EXPECT_EQ(seen.size(), 20u);

  // A directory too long to leave room for the name is refused.
  std::string deep(vfs_->max_path - 20, 'd');
  // The leading slash makes the path absolute. "/rolxev_" (8), 15 characters and two NULs need 25
  // bytes, but only 20 are left below max_path.
  deep[0] = '/';
  ASSERT_EQ(os_set_temp_directory(deep.c_str()), VEXLOR_OK);
  // Starts as a non-null dummy, so the null check below proves that the failing control cleared
  // it.
  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(f->xControl(f.get(), CtlTempName, &name), VEXLOR_ERROR);
  EXPECT_EQ(name, nullptr);
  ASSERT_EQ(os_set_temp_directory(nullptr), VEXLOR_OK);
}

TEST_F(PosixFile, ChunkSizeAndSizeHint) {
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(dir_.file("c.db"), kRwCreate), VEXLOR_OK);
  int64_t hint = 100;
  EXPECT_EQ(f->xControl(f.get(), CtlSizeHint, &hint), VEXLOR_OK);
  int64_t size = -1;
  EXPECT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 0);  // no chunk size: the hint is ignored

  int chunk = 65536;
  EXPECT_EQ(f->xControl(f.get(), CtlChunkSize, &chunk), VEXLOR_OK);
  // With a chunk size set, sizes are rounded up to whole chunks: 1 byte becomes 65536.
  EXPECT_EQ(f->xSetSize(f.get(), 1), VEXLOR_OK);
  EXPECT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 65536);
  // One byte more than a chunk, so the hint grows the file to two chunks, 2 * 65536 = 131072.
  hint = 65537;
  EXPECT_EQ(f->xControl(f.get(), CtlSizeHint, &hint), VEXLOR_OK);
  EXPECT_EQ(f->xGetSize(f.get(), &size), VEXLOR_OK);
  EXPECT_EQ(size, 131072);
}

TEST_F(PosixFile, FileControls) {
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(dir_.file("k.db"), kRwCreate), VEXLOR_OK);
  EXPECT_EQ(f.lock_state(), LOCK_NONE);
  int err = -1;
  EXPECT_EQ(f->xControl(f.get(), CtlLastError, &err), VEXLOR_OK);
  EXPECT_EQ(err, 0);

  // Entries of 0, like the -1 entries further down, ask for the current policy, which is written
  // back into the array. Positive values set it.
  int policy[2] = {0, 0};
  EXPECT_EQ(f->xControl(f.get(), CtlRetryPolicy, policy), VEXLOR_OK);
  EXPECT_EQ(policy[0], 10);
  EXPECT_EQ(policy[1], 25);
  int set[2] = {3, 7};
  EXPECT_EQ(f->xControl(f.get(), CtlRetryPolicy, set), VEXLOR_OK);
  int now[2] = {-1, -1};
  EXPECT_EQ(f->xControl(f.get(), CtlRetryPolicy, now), VEXLOR_OK);
  EXPECT_EQ(now[0], 3);
  EXPECT_EQ(now[1], 7);
  // This setter takes no file, so the defaults are put back for the tests that follow.
  os_set_retry_policy(10, 25);

  // The two flag controls: <0 reports, 0 clears, >0 sets.
  for (int op : std::initializer_list<int>{CtlPersistWal, CtlPowersafeOverwrite}) {
    // The variable carries the request in and the report out, so it is loaded again before each
    // call.
    int v = 1;
    EXPECT_EQ(f->xControl(f.get(), op, &v), VEXLOR_OK);
    v = -1;
    EXPECT_EQ(f->xControl(f.get(), op, &v), VEXLOR_OK);
    EXPECT_EQ(v, 1);
    v = 0;
    EXPECT_EQ(f->xControl(f.get(), op, &v), VEXLOR_OK);
    v = -1;
    EXPECT_EQ(f->xControl(f.get(), op, &v), VEXLOR_OK);
    EXPECT_EQ(v, 0);
  }
  // DevPowersafeOverwrite is absent because the loop above ended by clearing that flag; the URI
  // test below shows it set on a plain open.
  EXPECT_EQ(f->xDeviceFlags(f.get()), DevUndeletableWhenOpen);
  EXPECT_EQ(f->xSectorBytes(f.get()), 4096);

  char* name = nullptr;
  EXPECT_EQ(f->xControl(f.get(), CtlVfsName, &name), VEXLOR_OK);
  EXPECT_STREQ(name, "posix");
  mem_free(name);

  // Named controls such as CtlSync get the same answer as the number 99: the vfs reports them as
  // unknown instead of returning OK.
  for (int op : std::initializer_list<int>{0, 2, 3, CtlBusyHandler, CtlHasMoved, CtlSync, CtlCommitPhaseTwo, 99}) {
    int dummy = 0;
    EXPECT_EQ(f->xControl(f.get(), op, &dummy), VEXLOR_UNKNOWN_OP) << op;
  }

  // Five above the cap, to show the clamping. The variable is also the output: the call replaces
  // it with the limit that was in force before.
  int64_t limit = 0x7fff0000LL + 5;
  EXPECT_EQ(f->xControl(f.get(), CtlMmapSize, &limit), VEXLOR_OK);
  EXPECT_EQ(limit, 0);  // the old limit
  limit = -1;
  EXPECT_EQ(f->xControl(f.get(), CtlMmapSize, &limit), VEXLOR_OK);
  EXPECT_EQ(limit, 0x7fff0000LL);  // clamped when stored
}

TEST_F(PosixFile, PowersafeOverwriteFromUriParameter) {
  // A block is the name, then key and value strings each ended by a NUL, then one more NUL. The
  // literals contain NULs, so their lengths are spelled out: "\0psow\0off\0\0" is 1 + 4 + 1 + 3 +
  // 2 = 11 bytes. A wrong count would cut the block short or read past the literal.
  const std::string path = dir_.file("p.db");
  struct Case {
    std::string block;
    int flags;
    int device;
  } cases[] = {
      {path + std::string("\0\0", 2), kRwCreate, DevUndeletableWhenOpen | DevPowersafeOverwrite},
      {path + std::string("\0psow\0off\0\0", 11), kRwCreate, DevUndeletableWhenOpen},
      {path + std::string("\0psow\0NO\0\0", 10), kRwCreate, DevUndeletableWhenOpen},
      {path + std::string("\0a\0b\0psow\0yes\0\0", 15), kRwCreate,
       DevUndeletableWhenOpen | DevPowersafeOverwrite},
      // Not a main database: parameters are not looked for.
      {path + std::string("\0psow\0off\0\0", 11), OPEN_READWRITE | OPEN_CREATE,
       DevUndeletableWhenOpen | DevPowersafeOverwrite},
  };
  for (const Case& c : cases) {
    FileHandle f(vfs_);
    // open_raw keeps the block as built. The cases share one path, so the flag follows the
    // parameters of the current open and not the file's earlier ones.
    ASSERT_EQ(f.open_raw(c.block, c.flags), VEXLOR_OK);
    EXPECT_EQ(f->xDeviceFlags(f.get()), c.device) << c.block;
  }
}

TEST_F(PosixFile, MemoryMapping) {
  FileHandle f(vfs_);
  ASSERT_EQ(f.open(dir_.file("m.db"), kRwCreate), VEXLOR_OK);
  std::string page(8192, 'p');
  // Marks the first byte of the second 4096-byte page, so a view at the wrong offset would show
  // 'p'.
  page[4096] = 'q';
  ASSERT_EQ(f->xWriteAt(f.get(), page.data(), 8192, 0), VEXLOR_OK);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->xMapFetch(f.get(), 0, 4096, &p), VEXLOR_OK);
  EXPECT_EQ(p, nullptr);  // mapping is off by default

  int64_t limit = 1 << 20;
  ASSERT_EQ(f->xControl(f.get(), CtlMmapSize, &limit), VEXLOR_OK);
  ASSERT_EQ(f->xMapFetch(f.get(), 4096, 4096, &p), VEXLOR_OK);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<char*>(p)[0], 'q');
  // Writes go through the file and show in the view.
  ASSERT_EQ(f->xWriteAt(f.get(), "r", 1, 4096), VEXLOR_OK);
  // volatile forces a real load from the view after the write made through the file.
  EXPECT_EQ(static_cast<volatile char*>(p)[0], 'r');
  void* beyond = reinterpret_cast<void*>(1);
  // A range outside the view gives OK with a null pointer, so callers must test the pointer, not
  // just the status.
  EXPECT_EQ(f->xMapFetch(f.get(), 8192, 4096, &beyond), VEXLOR_OK);
  EXPECT_EQ(beyond, nullptr);  // not covered by the view
  ResultCode rc;
  EXPECT_EQ(read_text(f.get(), 2, 4095, &rc), "pr");  // read straddling the view
  // Gives back the successful fetch with the same offset and pointer. The next line shows that a
  // null pointer is accepted too.
  EXPECT_EQ(f->xMapRelease(f.get(), 4096, p), VEXLOR_OK);
  EXPECT_EQ(f->xMapRelease(f.get(), 0, nullptr), VEXLOR_OK);
}

TEST_F(PosixFile, ProcessServices) {
  char buf[256];
  memset(buf, 0, sizeof(buf));
  EXPECT_EQ(vfs_->xRandomBytes(vfs_, sizeof(buf), buf), 256);
  int nonzero = 0;
  for (char c : buf) nonzero += c != 0 ? 1 : 0;
  // About one of 256 random bytes is zero on average, so 200 leaves ample room and still catches a
  // buffer filled only in part.
  EXPECT_GT(nonzero, 200);
  char seed[16];
  EXPECT_EQ(os_random_seed(sizeof(seed), seed), 16);

  // The sleep is rounded up to whole milliseconds and the result is in microseconds: 1 gives 1000,
  // 1001 gives 2000.
  EXPECT_EQ(vfs_->xSleepMicros(vfs_, 1), 1000);
  EXPECT_EQ(vfs_->xSleepMicros(vfs_, 1001), 2000);
  EXPECT_EQ(vfs_->xSleepMicros(vfs_, 0), 0);

  int64_t ms = 0;
  ASSERT_EQ(vfs_->xJulianMillis(vfs_, &ms), VEXLOR_OK);
  double day = 0;
  ASSERT_EQ(vfs_->xJulianDay(vfs_, &day), VEXLOR_OK);
  // 2440587.5 is the Julian day of the Unix epoch, and 86400 seconds make a day. The check allows
  // five seconds between the two clock readings.
  const double expect = 2440587.5 + static_cast<double>(time(nullptr)) / 86400.0;
  EXPECT_NEAR(day, expect, 1.0 / 86400 * 5);
  EXPECT_NEAR(static_cast<double>(ms) / 86400000.0, day, 1e-3);

  char text[100];
  EXPECT_EQ(vfs_->xLastErrorText(vfs_, sizeof(text), text), 0);

  // This is the glibc name of the maths library, so the test depends on a system that provides it.
  void* lib = vfs_->xLibOpen(vfs_, "libm.so.6");
  ASSERT_NE(lib, nullptr);
  auto cosine = reinterpret_cast<double (*)(double)>(vfs_->xLibSymbol(vfs_, lib, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(vfs_->xLibSymbol(vfs_, lib, "no_such_symbol_here"), nullptr);
  // Comes after the last use of cosine, since the pointer may dangle once the library is closed.
  vfs_->xLibClose(vfs_, lib);
  EXPECT_EQ(vfs_->xLibOpen(vfs_, "/no/such/library.so"), nullptr);
  char err[200];
  // Fetched right after the failed load, so the text describes that failure and names the path.
  vfs_->xLibError(vfs_, sizeof(err), err);
  EXPECT_NE(std::string(err).find("/no/such/library.so"), std::string::npos) << err;
}

TEST_F(PosixFile, Registry) {
  EXPECT_EQ(vfs_find(nullptr), vfs_);
  EXPECT_EQ(vfs_find("nope"), nullptr);
  // The registry links these stack objects themselves, as the &a and &b comparisons show, so both
  // must be unregistered before the test returns.
  Vfs a = *vfs_;
  a.name = "second";
  Vfs b = *vfs_;
  b.name = "first";
  ASSERT_EQ(vfs_register(&a, false), VEXLOR_OK);
  EXPECT_EQ(vfs_find(nullptr), vfs_);
  EXPECT_EQ(vfs_find(nullptr)->next, &a);  // a non-default goes second
  ASSERT_EQ(vfs_register(&b, true), VEXLOR_OK);
  EXPECT_EQ(vfs_find(nullptr), &b);
  // The order was b, posix, a and becomes a, b, posix: the entry is moved to the front, not linked
  // twice.
  ASSERT_EQ(vfs_register(&a, true), VEXLOR_OK);  // re-registering moves it
  EXPECT_EQ(vfs_find(nullptr), &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(vfs_find("first"), &b);
  // Removing the default passes the role to the next entry: first to b, then back to the built-in
  // vfs.
  ASSERT_EQ(vfs_unregister(&a), VEXLOR_OK);
  ASSERT_EQ(vfs_unregister(&b), VEXLOR_OK);
  ASSERT_EQ(vfs_unregister(&b), VEXLOR_OK);  // absent is fine
  EXPECT_EQ(vfs_find(nullptr), vfs_);
  EXPECT_EQ(vfs_find("posix"), vfs_);
}

}  // namespace
