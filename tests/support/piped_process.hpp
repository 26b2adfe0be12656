// A program under test with its standard input and output piped to the test:
// lines out, lines back. Platform-neutral (the platform layer's pipes).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace velmora::testing {

class PipedProcess {
 public:
  PipedProcess() = default;
  PipedProcess(const PipedProcess&) = delete;
  PipedProcess& operator=(const PipedProcess&) = delete;
  ~PipedProcess() {
    to_.reset();
    if (process_) {
      process_.kill();
      process_.wait();
    }
  }

  // Empty on success, else what went wrong. `env`: the whole environment;
  // `o`: the rest of the start (a process group, a session...).
  std::string start(const std::vector<std::string>& argv,
                    std::optional<std::vector<std::string>> env = std::nullopt, platform::SpawnOptions o = {}) {
    auto in = platform::make_pipe();
    auto out = platform::make_pipe();
    if (!in || !out) return "no pipes";
    o.argv = argv;
    o.env = std::move(env);
    o.descriptors = {{0, in->read.get()}, {1, out->write.get()}};
    o.null_stdio = true;
    auto child = platform::spawn_process(o);
    if (!child) return "cannot start " + argv.front() + ": " + child.error().message();
    process_ = std::move(*child);
    to_ = std::move(in->write);
    from_ = std::move(out->read);
    return {};
  }

  // One line out, one line back (empty when the program ended).
  std::string exchange(std::string_view line) {
    EXPECT_FALSE(write_all(to_.get(), line));
    return read_line();
  }
  // The next line, without its line end.
  std::string read_line() {
    std::string line;
    char c = 0;
    for (;;) {
      auto n = platform::read_some(from_.get(), &c, 1);
      if (!n || *n == 0 || c == '\n') break;
      if (c != '\r') line += c;
    }
    return line;
  }
  void close_input() { to_.reset(); }
  platform::ChildProcess& process() { return process_; }

 private:
  platform::ChildProcess process_;
  UniqueFd to_;
  UniqueFd from_;
};

}  // namespace velmora::testing
