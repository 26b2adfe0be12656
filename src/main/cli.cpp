/*
 * Starts the process: prepares the console, raises the open-file limit, hands the system's root
 * certificates to the network layer, turns the arguments into an Invocation and runs the chosen
 * mode. Address-variable warnings are reported for every invocation except a usage error. The
 * desktop and the lab without a preset are refused before they start when no screen can be used.
 * Exit codes: 2 for a usage error or a missing nick, 1 for a missing or unreachable display or a
 * failed native smoke run, otherwise the mode's own code.
 */
#include "main/cli.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/ids.hpp"
#include "base/text.hpp"
#include "base/net/endpoints.hpp"
#include "base/net/http_client.hpp"
#include "main/modes.hpp"
#include "native/live/signing.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "platform/tls_roots.hpp"
#include "platform/webview.hpp"

namespace velmora::cli {

// Matching is exact. Only the first argument is checked for the desktop and native-smoke modes, so
// "--updated extra" still runs the desktop and extra arguments after the nick are ignored; the lab
// modes need their exact count, so "--lab x" is a usage error.
Invocation choose_invocation(std::span<const std::string> args) {
  if (args.empty()) return RunDesktop{false};
  const std::string& first = args[0];
  if (first == "--updated") return RunDesktop{false};
  if (first == "--app-smoke") return RunDesktop{true};
  if (first == "--native-live-smoke") {
    if (args.size() < 2) return RunNativeSmoke{std::nullopt};
    // A missing second argument and an unusable one both end as no nick.
    return RunNativeSmoke{parse_nick_argument(args[1])};
  }
  if (args.size() == 1 && first == "--smoke-test") return RunLab{LabPreset{Mode::fixture, ""}};
  if (args.size() == 1 && first == "--lab") return RunLab{std::nullopt};
  if (args.size() == 2 && first == "--live") return RunLab{LabPreset{Mode::browser, args[1]}};
  if (args.size() == 2 && first == "--standard") return RunLab{LabPreset{Mode::standard, args[1]}};
  return UsageError{};
}

namespace {

void print_line(std::FILE* stream, std::string_view line) {
  // Writing by length lets the line hold any bytes; each line is flushed at once.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// A display named in DISPLAY where no X server answers.
std::string unreachable_display_line(std::string_view display) {
  return "Velmora TT Nevri: nie można połączyć się z ekranem " + std::string(display) +
         " (zmienna DISPLAY). Sprawdź, czy sesja graficzna działa i czy DISPLAY wskazuje jej ekran; bez ekranu "
         "działają --smoke-test, --live, --standard, --app-smoke i --native-live-smoke.";
}

// Why an address variable was left out, as the line says it.
std::string_view endpoint_fault_text(net::EndpointFault fault) {
  using enum net::EndpointFault;
  switch (fault) {
    case not_domain:
      return "to nie nazwa domeny małymi literami (np. tiktok.com)";
    case not_visible_ascii:
      return "zawiera znaki spoza widocznego ASCII";
    case empty:
      return "jest pusta";
    case not_web_address:
      return "to nie adres http ani https z nazwą hosta";
    case has_userinfo:
      return "zawiera nazwę użytkownika lub hasło";
    case has_query:
      return "zawiera zapytanie (?) lub fragment (#)";
    case has_path:
      return "zawiera ścieżkę; podaj sam początek adresu, np. https://127.0.0.1:8443";
    case no_final_slash:
      return "ścieżka nie kończy się znakiem /";
    case not_https:
      return "to nie adres https";
  }
  // Reached only for a value outside the listed faults.
  return "nieznana postać";
}

}  // namespace

bool may_show_windows() {
  // Any value of VELMORA_HEADLESS, even an empty one, counts, because only its presence is
  // checked.
  return platform::webview::display_available() || std::getenv("VELMORA_HEADLESS") != nullptr;
}

std::string network_hint(std::string_view reason) {
  if (reason == "sign-origin") {
    return " Zmienna SIGN_API_URL musi by\u0107 adresem https z nazw\u0105 hosta (np. https://sign.example.com): "
           "popraw j\u0105 albo usu\u0144, by u\u017cy\u0107 us\u0142ugi domy\u015blnej.";
  }
  const auto endpoints = net::process_endpoints();
  std::string host;
  if (reason == "room-request" || reason == "sign-request") {
    // The host is the sign service's origin when sign_api_base yields one, else the default base
    // text as configured.
    auto base = live::sign_api_base(endpoints.sign_default_base);
    host = base ? std::string(base->encoded_origin()) : endpoints.sign_default_base;
    host = "usługą podpisu " + host;
  } else if (reason == "websocket-handshake") {
    host = "serwerem LIVE TikToka (*." + endpoints.tiktok_main_domain + ")";
  } else {
    // Reasons other than these four get no hint.
    return {};
  }
  return " Nie udało się połączyć z " + host + ": sprawdź połączenie z internetem i spróbuj ponownie.";
}

int run_main(int argc, char** argv) {
  platform::attach_standard_streams();
  platform::use_utf8_console();
  // The servers, the browsers' pipes, files and SQLite share one table of
  // descriptors; the desktop's usual 1,024 is far below what the system allows.
  (void)platform::raise_open_file_limit();
  // OpenSSL reads no trust store of Windows' own: its roots are handed over.
  net::add_trusted_roots(platform::system_root_certificates());
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  const Invocation inv = choose_invocation(args);
  // A usage error prints only the usage lines, so warnings about the environment are skipped.
  if (!std::holds_alternative<UsageError>(inv)) {
    for (const auto& w : net::process_endpoint_warnings()) {
      report_line("pominięto zmienną " + w.variable + ", bo jej wartość " +
                            std::string(endpoint_fault_text(w.fault)) + "; obowiązuje adres domyślny.");
    }
  }

  // A person must see these two; without a screen they would run unseen for ever.
  const bool interactive = (std::holds_alternative<RunDesktop>(inv) && !std::get<RunDesktop>(inv).smoke) ||
                           (std::holds_alternative<RunLab>(inv) && !std::get<RunLab>(inv).preset);
  // Interactive means the non-smoke desktop or the lab without a preset; every other mode runs
  // without a screen.
  if (interactive && !may_show_windows()) {
    print_line(stderr, kNoDisplayLine);
    return 1;
  }
  // The browser would end at once on it, saying nothing of the display.
  if (interactive) {
    // Checked only after a display was found or allowed: a DISPLAY that names an X server which
    // does not answer.
    if (auto display = platform::webview::unreachable_display()) {
      print_line(stderr, unreachable_display_line(printable_line(*display)));
      return 1;
    }
  }
  if (const auto* d = std::get_if<RunDesktop>(&inv)) return desktop_run(d->smoke);
  if (const auto* n = std::get_if<RunNativeSmoke>(&inv)) {
    // parse_nick_argument yields nothing for a missing or unusable nick; both get the same two
    // lines and code 2.
    if (!n->nick) {
      print_line(stderr, kNoNickLine);
      print_line(stderr, kNickHintLine);
      return 2;
    }
    auto result = native_live_smoke(*n->nick);
    if (!result) {
      const std::string& error = result.error();
      // The reason is the error text up to " (", e.g. "room-request (timeout)" gives
      // "room-request"; without " (" the whole text is used, and an unknown reason adds nothing.
      print_line(stderr, "Native LIVE: " + error + network_hint(std::string_view(error).substr(0, error.find(" ("))));
      return 1;
    }
    print_line(stdout, "Native chat events: " + std::to_string(*result) + ".");
    return 0;
  }
  if (const auto* l = std::get_if<RunLab>(&inv)) return lab_run(l->preset);
  // Only UsageError reaches here.
  print_line(stderr, kUsageLine);
  print_line(stderr, kModesLine);
  return 2;
}

}  // namespace velmora::cli
