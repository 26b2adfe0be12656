// Sets (or, given nothing, unsets) an environment variable, or only watches
// it, and restores its old value when the test ends. Values are UTF-8.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/process.hpp"

namespace velmora::testing {

#ifdef _WIN32
// UTF-16 of UTF-8 text.
inline std::wstring wide_text(const std::string& text) { return path_from_utf8(text).native(); }
#endif

// setenv and unsetenv where the C runtime has them; Windows' own otherwise,
// wide, so that the process's environment holds the text itself (a narrow
// value would be read in the ANSI code page; an empty value removes a
// variable there).
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_wputenv_s(wide_text(name).c_str(), wide_text(value).c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_wputenv_s(wide_text(name).c_str(), L"");
#else
  ::unsetenv(name);
#endif
}

class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name), old_(platform::environment_value(name)) {}
  ScopedEnv(const char* name, const std::optional<std::string>& value) : ScopedEnv(name) {
    if (value) {
      set_env(name, *value);
    } else {
      unset_env(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      set_env(name_, *old_);
    } else {
      unset_env(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmora::testing
