// libFuzzer target: arbitrary bytes as one connection's input, through the
// local server's request parser, gate and router (with a command endpoint
// and a route that reads its body), and through the relay's handshake. Each
// input goes to both over one end of an in-process socket pair; the harness
// then reads what they answer until they close. A crash, a leak or an input
// that holds a connection past its time-outs is a finding.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/async/runtime.hpp"
#include "native/relay/live_tools.hpp"
#include "native/relay/relay_server.hpp"
#include "native/server/local_server.hpp"
#include "native/server/site.hpp"

namespace {

using namespace velmora;
namespace fs = std::filesystem;

// Long enough for a busy machine, short next to libFuzzer's -timeout.
constexpr int kAnswerWaitMs = 5000;

struct Harness {
  Harness() {
    root = fs::temp_directory_path() / ("velmora-http-fuzz-" + std::to_string(::getpid()));
    fs::create_directories(root / "web");
    std::ofstream(root / "web" / "index.html") << "<!doctype html>";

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
    site->web_root = root / "web";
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
    auto loaded = relay::load_relay_state(root / "live-tools.json", relay_options);
    if (!loaded) std::abort();
    relay_state = *loaded;
  }

  // Writes the input, ends it, and reads until the peer closes.
  static void converse(int fd, const std::uint8_t* data, std::size_t size) {
    std::size_t sent = 0;
    while (sent < size) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kAnswerWaitMs) <= 0) {
        std::fprintf(stderr, "a connection stayed open past its time-outs\n");
        std::abort();
      }
      if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
    }
    ::close(fd);
  }

  void run(const std::uint8_t* data, std::size_t size) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    local->adopt(pair[0]);
    converse(pair[1], data, size);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    relay::adopt_relay_connection(*relay_state, rt.executor(), pair[0]);
    converse(pair[1], data, size);
  }

  Runtime rt{2};
  fs::path root;
  std::unique_ptr<server::LocalServer> local;
  std::shared_ptr<relay::RelayState> relay_state;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness* harness = new Harness();  // lives for the whole run
  harness->run(data, size);
  return 0;
}
