// The recording, power-loss and fault-injecting test vfs.
#include "test_vfs.h"

#include <fstream>
#include <sstream>
#include <string>

#include "os_test_util.h"

namespace {

// Each test builds its own TestVfs, so recorded events and armed faults do not carry over from one
// test to the next.
class TestVfsTest : public OsTest {
 protected:
  // Reads through std::ifstream and not through the vfs, so looking at the disk adds no event or
  // call count. A file that cannot be opened gives an empty string, the same as an empty file.
  std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

TEST_F(TestVfsTest, RegistersAndRecords) {
  TestVfs tv;
  // With false the default stays as it was: the name "test" finds the new vfs, while a null name
  // still finds vfs_.
  tv.install(false);
  EXPECT_EQ(vfs_find("test"), tv.vfs());
  EXPECT_EQ(vfs_find(nullptr), vfs_);
  const std::string path = dir_.file("r.db");
  {
    // The inner scope ends the handle, which closes the file. That yields the fifth event and
    // brings open_files() back to 0.
    FileHandle f(tv.vfs());
    ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
    EXPECT_EQ(f->xWriteAt(f.get(), "abcd", 4, 10), VEXLOR_OK);
    EXPECT_EQ(f->xFlush(f.get(), SYNC_NORMAL), VEXLOR_OK);
    EXPECT_EQ(f->xSetSize(f.get(), 12), VEXLOR_OK);
    EXPECT_EQ(tv.open_files(), 1);
  }
  EXPECT_EQ(tv.open_files(), 0);
  using E = TestVfs::Event;
  // An ASSERT, because the lines below index the events up to 4.
  ASSERT_EQ(tv.events().size(), 5u);
  EXPECT_EQ(tv.events()[0].kind, E::Open);
  EXPECT_EQ(tv.events()[1].kind, E::Write);
  EXPECT_EQ(tv.events()[1].offset, 10);
  EXPECT_EQ(tv.events()[1].amount, 4);
  EXPECT_EQ(tv.events()[2].kind, E::Sync);
  EXPECT_EQ(tv.events()[3].kind, E::Truncate);
  EXPECT_EQ(tv.events()[4].kind, E::Close);
  EXPECT_EQ(tv.count(E::Write, path), 1);
  EXPECT_TRUE(tv.unsynced(path));  // the truncate came after the sync
  // The write covers bytes 10 to 13 and the cut to 12 drops "cd". The ten bytes before it were
  // never written and read as zero.
  EXPECT_EQ(content(path), std::string(10, '\0') + "ab");
}

TEST_F(TestVfsTest, CrashDropsWhatWasNotSynced) {
  TestVfs tv;
  const std::string path = dir_.file("c.db");
  const std::string other = dir_.file("o.db");
  // Two handles share one path, so that syncs and changes through either of them meet in one file;
  // the third has a file of its own.
  FileHandle f(tv.vfs()), g(tv.vfs()), o(tv.vfs());
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(g.open(path, kRwCreate), VEXLOR_OK);
  ASSERT_EQ(o.open(other, kRwCreate), VEXLOR_OK);
  std::string v1(2048, '1');
  ASSERT_EQ(f->xWriteAt(f.get(), v1.data(), 2048, 0), VEXLOR_OK);
  // This sync fixes the state the crash must return to: 2048 bytes of '1'.
  ASSERT_EQ(g->xFlush(g.get(), SYNC_NORMAL), VEXLOR_OK);  // any handle's sync counts
  ASSERT_EQ(f->xWriteAt(f.get(), "22", 2, 100), VEXLOR_OK);
  ASSERT_EQ(g->xWriteAt(g.get(), "33", 2, 4000), VEXLOR_OK);  // grows the file
  // The third unsynced change. The overwrite at 100, the growth to 4002 bytes and this cut to 1000
  // must all be undone, in content and in length.
  ASSERT_EQ(f->xSetSize(f.get(), 1000), VEXLOR_OK);
  ASSERT_EQ(o->xWriteAt(o.get(), "never", 5, 0), VEXLOR_OK);  // never synced at all
  ASSERT_EQ(f->xRaiseLock(f.get(), LOCK_SHARED), VEXLOR_OK);
  // Left held on purpose, so that the fresh handle below shows whether the crash dropped it.
  ASSERT_EQ(f->xRaiseLock(f.get(), LOCK_EXCLUSIVE), VEXLOR_OK);

  tv.crash();
  EXPECT_EQ(content(path), v1);
  EXPECT_EQ(content(other), "");
  // Dead handles: nothing more reaches the disk, locks are gone.
  EXPECT_EQ(f->xWriteAt(f.get(), "x", 1, 0), VEXLOR_IO_ERROR_WRITE);
  char buf[4];
  EXPECT_EQ(f->xReadAt(f.get(), buf, 4, 0), VEXLOR_IO_ERROR_READ);
  // Unlocking and closing still succeed on a dead handle, so ordinary clean-up can run after a
  // crash.
  EXPECT_EQ(f->xLowerLock(f.get(), LOCK_NONE), VEXLOR_OK);
  EXPECT_EQ(f.close(), VEXLOR_OK);
  FileHandle fresh(tv.vfs());
  ASSERT_EQ(fresh.open(path, kRwCreate), VEXLOR_OK);
  EXPECT_EQ(fresh->xRaiseLock(fresh.get(), LOCK_SHARED), VEXLOR_OK);
  EXPECT_EQ(fresh->xRaiseLock(fresh.get(), LOCK_EXCLUSIVE), VEXLOR_OK);
  EXPECT_EQ(content(path), v1);
}

TEST_F(TestVfsTest, CrashResetsSharedMemoryButKeepsItMapped) {
  TestVfs tv;
  const std::string path = dir_.file("w.db");
  FileHandle f(tv.vfs());
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
  void volatile* r = nullptr;
  ASSERT_EQ(f->xShmRegion(f.get(), 0, 32768, 1, &r), VEXLOR_OK);
  static_cast<volatile char*>(r)[10] = 7;
  ASSERT_EQ(f->xShmLockSlots(f.get(), 0, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);

  tv.crash();
  // Reads through the pointer fetched before the crash, which works only while the mapping stays
  // in place.
  EXPECT_EQ(static_cast<volatile char*>(r)[10], 0);  // still mapped, content gone
  // Nobody held slot 1, so the error comes from the dead handle and not from contention.
  EXPECT_EQ(f->xShmLockSlots(f.get(), 1, 1, ShmLockAcquire | ShmLockRead), VEXLOR_IO_ERROR_LOCK);
  FileHandle g(tv.vfs());
  ASSERT_EQ(g.open(path, kRwCreate), VEXLOR_OK);
  void volatile* rg = nullptr;
  ASSERT_EQ(g->xShmRegion(g.get(), 0, 32768, 1, &rg), VEXLOR_OK);
  // f held this very slot at the crash; a surviving lock would give VEXLOR_BUSY here.
  EXPECT_EQ(g->xShmLockSlots(g.get(), 0, 1, ShmLockAcquire | ShmLockWrite), VEXLOR_OK);
  EXPECT_EQ(f->xShmDetach(f.get(), 1), VEXLOR_OK);
  EXPECT_EQ(f.close(), VEXLOR_OK);
  EXPECT_EQ(g->xShmDetach(g.get(), 1), VEXLOR_OK);
}

TEST_F(TestVfsTest, TornCrashMixesSectors) {
  const std::string path = dir_.file("t.db");
  const std::string old_data(8 * 512, 'o');
  const std::string new_data(8 * 512, 'n');
  bool saw_mix = false;
  // One seed may leave all sectors old or all new, so up to eight are tried until one mixes them.
  // Each round syncs the old data again first.
  for (uint32_t seed = 1; seed <= 8 && !saw_mix; seed++) {
    TestVfs tv;
    FileHandle f(tv.vfs());
    ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);
    ASSERT_EQ(f->xWriteAt(f.get(), old_data.data(), 4096, 0), VEXLOR_OK);
    ASSERT_EQ(f->xFlush(f.get(), SYNC_NORMAL), VEXLOR_OK);
    ASSERT_EQ(f->xWriteAt(f.get(), new_data.data(), 4096, 0), VEXLOR_OK);
    tv.crash(TestVfs::CrashMode::Tear, seed);
    std::string now = content(path);
    ASSERT_EQ(now.size(), 4096u);
    int olds = 0, news = 0;
    for (size_t s = 0; s < 4096; s += 512) {
      std::string sector = now.substr(s, 512);
      // A tear may fall between sectors but not inside one.
      ASSERT_TRUE(sector == old_data.substr(0, 512) || sector == new_data.substr(0, 512)) << s;
      (sector[0] == 'o' ? olds : news)++;
    }
    saw_mix = olds > 0 && news > 0;
  }
  EXPECT_TRUE(saw_mix);
}

TEST_F(TestVfsTest, FaultInjection) {
  TestVfs tv;
  const std::string path = dir_.file("f.db");
  FileHandle f(tv.vfs());
  tv.fail_nth(TestVfs::Op::Open, 1, VEXLOR_CANNOT_OPEN);
  EXPECT_EQ(f.open(path, kRwCreate), VEXLOR_CANNOT_OPEN);
  // Null methods mark a handle that is not open, so the same f can be opened again below.
  EXPECT_EQ(f.get()->methods, nullptr);
  ASSERT_EQ(f.open(path, kRwCreate), VEXLOR_OK);

  // The count starts when the fault is armed: the first write passes, the second fails, and the
  // third passes because the fault fires once.
  tv.fail_nth(TestVfs::Op::Write, 2, VEXLOR_FULL);
  EXPECT_EQ(f->xWriteAt(f.get(), "a", 1, 0), VEXLOR_OK);
  EXPECT_EQ(f->xWriteAt(f.get(), "b", 1, 1), VEXLOR_FULL);
  EXPECT_EQ(f->xWriteAt(f.get(), "c", 1, 2), VEXLOR_OK);
  // The refused "b" left a hole at offset 1, which reads as zero.
  EXPECT_EQ(content(path), std::string("a\0c", 3));
  EXPECT_EQ(tv.calls(TestVfs::Op::Write), 3);

  // A sync that is carried out but reported failed guarantees nothing.
  tv.fail_nth(TestVfs::Op::Sync, 1, VEXLOR_IO_ERROR_FLUSH, false, true);
  EXPECT_EQ(f->xFlush(f.get(), SYNC_NORMAL), VEXLOR_IO_ERROR_FLUSH);
  EXPECT_TRUE(tv.unsynced(path));

  tv.fail_nth(TestVfs::Op::Read, 1, VEXLOR_IO_ERROR_READ, true);
  char buf[1];
  EXPECT_EQ(f->xReadAt(f.get(), buf, 1, 0), VEXLOR_IO_ERROR_READ);
  EXPECT_EQ(f->xReadAt(f.get(), buf, 1, 0), VEXLOR_IO_ERROR_READ);  // sticky
  tv.clear_faults();
  EXPECT_EQ(f->xReadAt(f.get(), buf, 1, 0), VEXLOR_OK);
  // One open, one write, one sync and two sticky reads make 5. clear_faults() disarms the faults
  // but keeps this count.
  EXPECT_EQ(tv.faults_fired(), 5);

  tv.fail_nth(TestVfs::Op::Lock, 1, VEXLOR_BUSY);
  EXPECT_EQ(f->xRaiseLock(f.get(), LOCK_SHARED), VEXLOR_BUSY);
  EXPECT_EQ(f->xRaiseLock(f.get(), LOCK_SHARED), VEXLOR_OK);
  tv.fail_nth(TestVfs::Op::Remove, 1, VEXLOR_IO_ERROR_REMOVE);
  EXPECT_EQ(tv.vfs()->xRemove(tv.vfs(), path.c_str(), 0), VEXLOR_IO_ERROR_REMOVE);
}

}  // namespace
