// Runs a program to its end and captures what it printed (for tests that run
// the built executable).
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/file_ops.hpp"
#include "platform/process.hpp"

namespace velmora::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or on time-out
  bool timed_out = false;
  std::string out;
  std::string err;
};

// This process's environment with `env`'s entries overriding (or, with a
// value of nullptr-like "\x01unset", removing) variables.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& env) {
  std::vector<std::string> env_store;
  for (auto& entry : platform::environment_entries()) {
    const std::string key = entry.substr(0, entry.find('='));
    if (!env.contains(key)) env_store.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) {
    if (v != "\x01unset") env_store.push_back(k + "=" + v);
  }
  return env_store;
}

// `env` as environment_with takes it.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  std::vector<std::string> env_store = environment_with(env);
  auto out = platform::make_pipe();
  auto err = platform::make_pipe();
  if (!out || !err) return {};
  platform::SpawnOptions options;
  options.argv = argv;
  options.env = std::move(env_store);
  options.descriptors = {{1, out->write.get()}, {2, err->write.get()}};
  options.null_stdio = true;
  auto child = platform::spawn_process(options);
  out->write.reset();
  err->write.reset();
  if (!child) return {};

  // Each stream read to its end on a thread of its own, so neither fills up
  // while the other is waited for.
  auto drain = [](UniqueFd fd) {
    std::string text;
    char buf[4096];
    for (;;) {
      auto n = platform::read_some(fd.get(), buf, sizeof buf);
      if (!n || *n == 0) break;
      text.append(buf, *n);
    }
#ifdef _WIN32
    // A Windows program's text streams end lines with CR LF; tests compare lines.
    std::string lines;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
    }
    text = std::move(lines);
#endif
    return text;
  };
  auto out_text = std::async(std::launch::async, drain, std::move(out->read));
  auto err_text = std::async(std::launch::async, drain, std::move(err->read));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult result;
  if (out_text.wait_until(deadline) == std::future_status::timeout ||
      err_text.wait_until(deadline) == std::future_status::timeout) {
    result.timed_out = true;
    child->kill_group();
    child->kill();
  }
  result.out = out_text.get();
  result.err = err_text.get();
  const platform::ExitStatus status = child->wait();
  if (!result.timed_out && status.signal == 0) result.exit_code = status.code;
  return result;
}

}  // namespace velmora::testing
