// What a user reads when the desktop's port or the relay's cannot be had, or
// a link cannot be opened: a port another socket holds is said as taken, whatever the system calls it;
// any other failure keeps the system's own text, whole (on Windows in its
// language: Polish letters included). And where a missing web client goes,
// written as the system writes paths.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "desktop/app_windows.hpp"
#include "desktop/desktop_startup.hpp"
#include "native/relay/live_tools.hpp"
#include "platform/files.hpp"
#include "support/system_text.hpp"

namespace velmora::desktop {
namespace {

namespace asio = boost::asio;

const std::string kTaken =
    "port 47931 na 127.0.0.1 jest zaj\u0119ty. Czy VelmoraTT ju\u017c dzia\u0142a? Zamknij drug\u0105 kopi\u0119 "
    "programu (albo program, kt\u00f3ry zaj\u0105\u0142 ten port) i uruchom ponownie.";

#ifdef _WIN32
const std::string kRelayCheck = "netstat -ano | findstr :21225";
#else
const std::string kRelayCheck = "ss -ltnp 'sport = :21225'";
#endif
const std::string kRelayTaken =
    "Velmora TT Nevri: przeka\u017anik LIVE jest wy\u0142\u0105czony, bo port 21225 na 127.0.0.1 jest zaj\u0119ty "
    "przez inny program. Zamknij ten program (sprawdzi to: " +
    kRelayCheck + ") i zapisz ustawienia narz\u0119dzi LIVE ponownie; przeka\u017anik spr\u00f3buje wtedy jeszcze raz.";

TEST(PortLines, TakenIsToldFromTheErrorAndOtherFailuresKeepTheirText) {
  // Too many open sockets: not a taken port.
  const std::string other = testing::system_error_text(boost::asio::error::no_descriptors);
  ASSERT_FALSE(other.empty());
#ifdef _WIN32
  // Wine's Polish text, in the suite's Polish prefix.
  if (testing::polish_wine()) {
    EXPECT_EQ(other, "Zbyt du\u017co otwartych plik\u00f3w");
  }
#endif
  struct Case {
    const char* what;
    boost::system::error_code error;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"another socket on the port", asio::error::address_in_use, true},
#ifdef _WIN32
      // An exclusive bind over another socket's port.
      {"refused", asio::error::access_denied, true},
#endif
      {"no descriptors left", asio::error::no_descriptors, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.taken) {
      EXPECT_EQ(port_failure_text(47931, c.error), kTaken);
      EXPECT_EQ(relay::relay_port_failure_line(21225, c.error), kRelayTaken);
    } else {
      EXPECT_EQ(port_failure_text(47931, c.error), "nie mo\u017cna otworzy\u0107: port 47931 na 127.0.0.1 (" + other + ").");
      EXPECT_EQ(relay::relay_port_failure_line(21225, c.error),
                "Velmora TT Nevri: przeka\u017anik LIVE jest wy\u0142\u0105czony, bo nie mo\u017cna otworzy\u0107 portu "
                "21225 na 127.0.0.1 (" +
                    other + "). Zapisz ustawienia narz\u0119dzi LIVE ponownie; przeka\u017anik spr\u00f3buje wtedy jeszcze raz.");
    }
  }
}

// A link that was not opened: the address, what failed, and what the user
// can do about it on this system (no Linux command on Windows).
TEST(LinkLines, EachFailureNamesTheAddressAndWhatToDo) {
  using Kind = platform::OpenFailure::Kind;
  const std::string url = "https://example.org/pomoc";
  const std::string what = "Velmora TT Nevri: nie otwarto adresu " + url + " w przegl\u0105darce";
  struct Case {
    platform::OpenFailure failure;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{Kind::not_an_address, {}, {}, 0}, what + ": to nie jest adres."},
#ifdef _WIN32
      {{Kind::not_started, "C:\\Windows\\explorer.exe", "Nie odnaleziono pliku", 0},
       what + ": C:\\Windows\\explorer.exe nie uruchamia si\u0119 (Nie odnaleziono pliku). Otw\u00f3rz adres r\u0119cznie."},
#else
      {{Kind::not_started, "/usr/bin/xdg-open", "No such file or directory", 0},
       what + ": /usr/bin/xdg-open nie uruchamia si\u0119 (No such file or directory). Zainstaluj pakiet xdg-utils "
              "albo otw\u00f3rz adres r\u0119cznie."},
#endif
      {{Kind::failed, "/usr/bin/xdg-open", {}, 3},
       what + ": xdg-open zako\u0144czy\u0142 si\u0119 kodem 3. Ustaw domy\u015bln\u0105 przegl\u0105dark\u0119 "
              "(xdg-settings set default-web-browser \u2026) albo otw\u00f3rz adres r\u0119cznie."},
  };
  for (const auto& c : cases) EXPECT_EQ(open_failure_line(url, c.failure), c.line);
  // An address that would break the line is shown escaped.
  EXPECT_EQ(open_failure_line("https://x/\n", {Kind::not_an_address, {}, {}, 0}).find('\n'), std::string::npos);
}

// Both folders as the user finds them in Explorer or a shell: on Windows with
// backslashes, the one to make as well as the one looked in.
TEST(StartLines, AMissingWebClientIsPlacedByAPathOfThisSystem) {
#ifdef _WIN32
  const auto resources = path_from_utf8("C:\\Users\\\u0141ukasz\\Velmora TT\\resources");
  const std::string line =
      "klienta WWW szukano w C:\\Users\\\u0141ukasz\\Velmora TT\\resources\\web-client (brak index.html). "
      "Umie\u015b\u0107 go w resources\\web-client obok programu.";
#else
  const auto resources = path_from_utf8("/home/\u0142ukasz/Velmora TT/resources");
  const std::string line =
      "klienta WWW szukano w /home/\u0142ukasz/Velmora TT/resources/web-client (brak index.html). "
      "Umie\u015b\u0107 go w resources/web-client obok programu.";
#endif
  EXPECT_EQ(missing_web_client_line(resources), line);
}

}  // namespace
}  // namespace velmora::desktop
