// Sets (or, given nothing, unsets) an environment variable, or only watches
// it, and restores its old value when the test ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace velmora::testing {

// setenv and unsetenv where the C runtime has them; Windows' own otherwise
// (an empty value removes a variable there).
inline void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  ::_putenv_s(name, value.c_str());
#else
  ::setenv(name, value.c_str(), 1);
#endif
}

inline void unset_env(const char* name) {
#ifdef _WIN32
  ::_putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
  }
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
