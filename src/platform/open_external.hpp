// Hands an address to the user's own programs (browser, mail), not waited for.
#pragma once

#include <functional>
#include <string>

namespace velmora::platform {

// Starts `program` with the address as its one argument, never through a
// shell, and returns at once. The program is empty for the platform's own:
// xdg-open (Linux), explorer.exe from the Windows folder (Windows, where the
// address must begin with its scheme, so that explorer never reads it as a
// switch, and where the few characters that no address holds as they are
// and that would end an argument, blanks, quotes, backslashes and control
// characters, go percent-encoded). When the program cannot be started, or
// (Linux) ends with a failure, `report` gets what failed, from another
// thread in the second case.
struct OpenFailure {
  enum class Kind {
    not_an_address,  // Windows: the text does not begin with a scheme
    not_started,     // the opener could not be started
    failed,          // the opener ended with a failure (xdg-open: no browser)
  };
  Kind kind = Kind::not_started;
  std::string program;       // the opener
  std::string system_error;  // not_started: the system's own text
  int exit_code = 0;         // failed: its exit code, 128 + the signal's number for a signal
};
void open_external(const std::string& url, const std::string& program,
                   std::function<void(const OpenFailure&)> report);

}  // namespace velmora::platform
