// Helpers shared by the OS layer's unit tests on both platforms: owned
// open files and the fixture of the POSIX tests (the scratch directory
// and the log capture come from test/support).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/lib.h"
#include "log_capture.h"
#include "os/vfs.h"
#include "scratch_dir.h"

// An OsFile record of the vfs's size; closed (if open) and freed on
// destruction.
class FileHandle {
 public:
  explicit FileHandle(Vfs* vfs)
      : vfs_(vfs), f_(static_cast<OsFile*>(std::calloc(1, static_cast<size_t>(vfs->file_record_size)))) {}
  ~FileHandle() {
    (void)close_os_file(f_);
    std::free(f_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // Opens `name` (a plain name is passed with the two terminating NULs
  // that a main-database open expects).
  ResultCode open(const std::string& name, int flags, int* granted = nullptr) {
    std::string buf = name;
    buf.push_back('\0');
    buf.push_back('\0');
    name_ = buf;
    return vfs_->xOpenFile(vfs_, name_.data(), f_, flags, granted);
  }
  ResultCode open_temp(int flags = OPEN_READWRITE | OPEN_CREATE) {
    return vfs_->xOpenFile(vfs_, nullptr, f_, flags, nullptr);
  }
  // Opens with a name block as is (URI parameters after the name).
  ResultCode open_raw(const std::string& block, int flags) {
    name_ = block;
    return vfs_->xOpenFile(vfs_, name_.data(), f_, flags, nullptr);
  }
  ResultCode close() { return close_os_file(f_); }

  OsFile* get() { return f_; }
  const OsFileMethods* operator->() { return f_->methods; }

  int lock_state() {
    int level = -1;
    EXPECT_EQ(f_->methods->xControl(f_, CtlLockState, &level), VEXLOR_OK);
    return level;
  }

 private:
  Vfs* vfs_;
  OsFile* f_;
  std::string name_;  // the file keeps a borrowed pointer to it
};

inline constexpr int kRwCreate = OPEN_READWRITE | OPEN_CREATE | OPEN_MAIN_DB;

#if !defined(_WIN32)
// The library initialised and the built-in vfs at hand.
class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    vfs_ = vfs_find("posix");
    ASSERT_NE(vfs_, nullptr);
  }
  Vfs* vfs_ = nullptr;
  ScratchDir dir_{"vexlor-os"};
};
#endif
