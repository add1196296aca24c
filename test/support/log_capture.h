// Collects every line that goes through the library's log hook while the
// object lives, then puts the previous hook back.
//
//   LogCapture log;
//   ... an operation that fails ...
//   EXPECT_TRUE(log.contains(VEXLOR_IO_ERROR_READ, "posixRead("));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/global_config.h"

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
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // (code, message) of every line, oldest first.
  std::vector<std::pair<int, std::string>> lines;

  // True when a line with `code` contains `fragment`.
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
