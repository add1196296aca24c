// A fresh directory under the system temporary directory for one test,
// removed with everything in it when the object goes.  Shared by the
// unit tests of every layer that works on real files.
//
//   ScratchDir dir;                      // "<tmp>/vexlor-test.Ab3xYz"
//   ScratchDir dir("vexlor-pager");      // the prefix names the suite
//   std::string db = dir.file("a.db");   // absolute name inside it
//
// The random part follows a '.', never a '-', so a test that looks for a
// file suffix such as "-mj" in a whole path never finds it in the
// directory's own name.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#else
#include <stdlib.h>
#endif

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vexlor-test") {
#if defined(_WIN32)
    // No mkdtemp: the process id and a serial number keep names apart.
    static int serial = 0;
    path_ = (std::filesystem::temp_directory_path() /
             (prefix + "-" + std::to_string(_getpid()) + "-" + std::to_string(++serial)))
                .string();
    std::error_code ec;
    std::filesystem::create_directories(path_, ec);
    EXPECT_FALSE(ec) << path_;
#else
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
#endif
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Absolute name of `name` inside the directory.
  std::string file(const std::string& name) const {
#if defined(_WIN32)
    return path_ + "\\" + name;
#else
    return path_ + "/" + name;
#endif
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
