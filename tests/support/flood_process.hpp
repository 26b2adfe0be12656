// A flood (support/flood.hpp) sent from velmora_flooder, a process of its
// own, as a hostile local program sends it. It ends when this is dropped.
#pragma once

#include <string>
#include <vector>

#include "support/flood.hpp"
#include "support/piped_process.hpp"

namespace velmora::testing {

class FloodProcess {
 public:
  // `flooder`: velmora_flooder's file.
  FloodProcess(const std::string& flooder, const FloodPlan& plan) {
    std::vector<std::string> argv{flooder};
    for (auto& a : plan.arguments()) argv.push_back(std::move(a));
    failed_ = process_.start(argv);
  }
  // Empty when the flooder started, else why not.
  const std::string& failed() const { return failed_; }
  // Connections opened so far, reopened ones included (0 once it ended).
  std::size_t opened() {
    const std::string line = process_.exchange("?\n");
    return line.empty() ? 0 : std::stoul(line);
  }

 private:
  PipedProcess process_;
  std::string failed_;
};

}  // namespace velmora::testing
