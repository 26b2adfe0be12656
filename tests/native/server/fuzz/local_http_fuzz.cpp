// libFuzzer target: arbitrary bytes as one connection's input, through the
// local server's request parser, gate and router (with a command endpoint
// and a route that reads its body), and through the relay's handshake and,
// with its token, its frame reading. Each input goes to both over one end of
// an in-process socket pair; the harness then reads what they answer until
// they close. A crash, a leak or an input that holds a connection past its
// time-outs is a finding.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/async/runtime.hpp"
#include "native/relay/live_tools.hpp"
#include "native/relay/relay_server.hpp"
#include "native/server/local_server.hpp"
#include "native/server/site.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

constexpr const char* kRelayToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// How long one conversation may take in all: well past the servers' own
// time-outs (a second each) on a busy machine, short next to libFuzzer's
// -timeout.
constexpr auto kConversationLimit = std::chrono::seconds(10);

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Waits until the socket is ready for `events`; false once the deadline has
// passed. A signal (libFuzzer's alarm for -timeout) interrupts poll(): the
// wait goes on for the time that remains.
bool ready_before(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) fail("poll failed");
  }
}

bool interrupted_or_busy() { return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK; }

struct Harness {
  Harness() {
    std::filesystem::create_directories(temp / "web");
    std::ofstream(temp / "web" / "index.html") << "<!doctype html>";

    server::LocalServerOptions options;
    options.keep_alive_interval = std::chrono::milliseconds(200);
    options.write_timeout = std::chrono::seconds(1);
    options.idle_timeout = std::chrono::seconds(1);
    options.body_timeout = std::chrono::seconds(1);
    options.linger_timeout = std::chrono::milliseconds(100);
    auto bound = server::LocalServer::bind(rt.executor(), 0, options);
    if (!bound) std::abort();
    local = std::move(*bound);

    auto site = std::make_shared<server::Site>();
    site->host = "h";
    site->origin = "http://h";
    site->session_token = "t";  // short, so inputs reach the native routes
    site->web_root = temp / "web";
    site->events = std::make_shared<Broadcast<server::EventLine>>(8);
    site->commands.find = [](std::string_view name) {
      server::FoundCommand found;
      found.run = [name = std::string(name)](std::vector<Json> args) -> boost::asio::awaitable<std::optional<Json>> {
        co_return Json{{"name", name}, {"args", args.size()}};
      };
      return found;
    };
    server::Route echo;
    echo.path = "/echo";
    echo.match = server::PathMatch::subtree;
    echo.handler = [](server::Request& request) -> boost::asio::awaitable<server::Answer> {
      auto reading = server::read_whole_body(*request.body, 4096);
      auto body = co_await std::move(reading);
      if (!body) co_return server::json_error_answer(413, "too large");
      server::Answer answer;
      answer.body = std::to_string(body->size());
      co_return answer;
    };
    site->routes.push_back(std::move(echo));
    local->start(site);

    relay::RelayOptions relay_options;
    relay_options.port = 0;
    relay_options.handshake_timeout = std::chrono::seconds(1);
    relay_options.write_timeout = std::chrono::seconds(1);
    relay_options.linger_timeout = std::chrono::milliseconds(100);
    // A known token, which the seeds carry, so inputs get past the handshake
    // to the relay's frame reading.
    std::ofstream(temp / "live-tools.json") << R"({"mode":"standard","relayEnabled":true,"token":")" << kRelayToken
                                            << R"("})";
    auto loaded = relay::load_relay_state(temp / "live-tools.json", relay_options);
    if (!loaded) std::abort();
    relay_state = *loaded;
  }

  // Sends all of `bytes`; false once the peer has closed.
  static bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      if (!ready_before(fd, POLLOUT, deadline)) fail("a connection left its input unread past its time-outs");
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && interrupted_or_busy()) {
        continue;
      } else {
        return false;  // closed early: what it answered is still read
      }
    }
    return true;
  }

  // Writes the input, ends it, and reads until the peer closes, all within
  // one deadline. As a WebSocket client does, `handshake` sends what follows
  // an HTTP/1.1 head only once the answer's head has come: bytes sent behind
  // an opening handshake are not the connection's frames. (Only such a head:
  // Beast's parser waits for more bytes after a start line whose version is
  // shorter than "HTTP/1.1", and the answer would come at a time-out.)
  static void converse(int fd, std::string_view input, bool handshake) {
    const auto deadline = Clock::now() + kConversationLimit;
    std::string_view rest;
    const auto line_end = input.find("\r\n");
    const auto head_end = input.find("\r\n\r\n");
    if (handshake && head_end != std::string_view::npos && input.substr(0, line_end).ends_with(" HTTP/1.1")) {
      rest = input.substr(head_end + 4);
      input = input.substr(0, head_end + 4);
    }
    char sink[16384];
    bool open = send_all(fd, input, deadline);
    if (open && !rest.empty()) {
      std::string answer;
      while (open && answer.find("\r\n\r\n") == std::string::npos) {
        if (!ready_before(fd, POLLIN, deadline)) fail("a handshake stayed unanswered past its time-outs");
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
          answer.append(sink, static_cast<std::size_t>(n));
        } else if (n == 0 || !interrupted_or_busy()) {
          open = false;
        }
      }
      if (open) (void)send_all(fd, rest, deadline);
    }
    ::shutdown(fd, SHUT_WR);
    for (;;) {
      if (!ready_before(fd, POLLIN, deadline)) fail("a connection stayed open past its time-outs");
      const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && !interrupted_or_busy())) break;
    }
    ::close(fd);
  }

  void run(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    local->adopt(pair[0]);
    converse(pair[1], input, false);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    relay::adopt_relay_connection(*relay_state, rt.executor(), pair[0]);
    converse(pair[1], input, true);
  }

  ~Harness() {
    if (local) local->stop();
  }

  // The folder goes last, once the runtime has ended what used it.
  testing::TempDir temp;
  Runtime rt{2};
  std::unique_ptr<server::LocalServer> local;
  std::shared_ptr<relay::RelayState> relay_state;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One for the whole run, ended at exit, which removes its folder.
  static Harness harness;
  harness.run(data, size);
  return 0;
}
