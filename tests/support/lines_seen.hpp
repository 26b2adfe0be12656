// The program's lines (lines::report_line) written while a LinesSeen lives,
// kept for the test instead of going to standard error; the sink before it
// comes back at its end. A test program that uses it links velmora_lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/lines/lines.hpp"

namespace velmora::testing {

class LinesSeen {
 public:
  LinesSeen()
      : previous_(lines::set_line_sink([this](std::string_view line) {
          const std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  ~LinesSeen() { lines::set_line_sink(std::move(previous_)); }
  LinesSeen(const LinesSeen&) = delete;
  LinesSeen& operator=(const LinesSeen&) = delete;

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  lines::LineSink previous_;
};

}  // namespace velmora::testing
