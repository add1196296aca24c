// Helpers shared by the OS layer's unit tests: a scratch directory, a
// capture of the log hook, and owned open files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/global_config.h"
#include "core/lib.h"
#include "os/vfs.h"

// A fresh directory under the system temporary directory, removed with
// everything in it at the end of the test.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vexlor-os-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Absolute file name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Collects what goes through the log hook while alive.
class LogCapture {
 public:
  LogCapture() {
    saved_ = {global_config.log_callback, global_config.log_arg};
    global_config.log_callback = &LogCapture::hook;
    global_config.log_arg = this;
  }
  ~LogCapture() {
    global_config.log_callback = saved_.first;
    global_config.log_arg = saved_.second;
  }
  std::vector<std::pair<int, std::string>> lines;

  bool contains(int code, const std::string& fragment) const {
    for (const auto& [c, text] : lines) {
      if (c == code && text.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void hook(void* arg, int code, const char* message) {
    static_cast<LogCapture*>(arg)->lines.emplace_back(code, message);
  }
  std::pair<LogCallback, void*> saved_;
};

// An OsFile record of the vfs's size; closed (if open) and freed on
// destruction.
class FileHandle {
 public:
  explicit FileHandle(Vfs* vfs)
      : vfs_(vfs), f_(static_cast<OsFile*>(std::calloc(1, static_cast<size_t>(vfs->file_record_size)))) {}
  ~FileHandle() {
    if (f_->methods != nullptr) (void)f_->methods->xCloseFile(f_);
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
  ResultCode open_temp(int flags) { return vfs_->xOpenFile(vfs_, nullptr, f_, flags, nullptr); }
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

// The library initialised and the built-in vfs at hand.
class OsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib_initialize(), VEXLOR_OK);
    vfs_ = vfs_find("posix");
    ASSERT_NE(vfs_, nullptr);
  }
  Vfs* vfs_ = nullptr;
  ScratchDir dir_;
};
