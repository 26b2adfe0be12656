// A window in headless Chromium whose page comes from a FakeLocalServer and
// carries the real injected script of an app window, after a test clock
// (fake-timers.js) and a page-storage preset. Tests drive the page with
// expressions and the server with FakeLocalServer.
#pragma once

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/webview.hpp"
#include "fake_local_server.hpp"

namespace velmora::testing {

// A file of tests/fixtures/injected/.
std::string injected_fixture(const std::string& name);

struct PageSetup {
  std::string label = "velmora";  // the app window the script is built for
  std::string path = "/app.html";
  bool smoke = false;
  std::optional<std::string> creator;  // VELMORA_LAB_SMOKE_CREATOR as set
  Json storage = Json::object();       // page storage before the first load
  std::string before;                  // a script run before the injected one
};

// A valid WAV file of 16-bit mono PCM silence.
std::string wav(std::size_t samples = 400);
TestReply wav_reply(std::string content_type = "audio/wav");

// The speech endpoint "/api/tts/synthesize": each request takes the next
// scripted reply, or is held when none is left. The server shares its state,
// so a request that comes after the endpoint is gone finds it still there.
class SpeechEndpoint {
 public:
  explicit SpeechEndpoint(FakeLocalServer& server);
  void push(TestReply reply);
  // The n-th held request (from 0), once it has come; nothing after a bounded wait.
  std::optional<ReplyControl> held(std::size_t n);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

class ScriptPage {
 public:
  // Serves app.html, app.css, app.js and obs.html of the fixtures.
  ScriptPage();
  ~ScriptPage();
  ScriptPage(const ScriptPage&) = delete;
  ScriptPage& operator=(const ScriptPage&) = delete;

  // Opens the window and waits until its page has loaded.
  void open(PageSetup setup = {});
  // The expression's value; a script error fails the test and gives null.
  Json eval(const std::string& expression);
  // Polls until the expression is true (a generous bound).
  bool wait(const std::string& condition);
  // Starts a promise in the page and keeps its outcome under `name`.
  void start(const std::string& name, const std::string& expression);
  // Waits until it settled: {"ok": true, "value": ...} or {"ok": false, "error": message, "name": ...}.
  Json result(const std::string& name);
  // Whether it is still pending (it is given a moment to settle first).
  bool pending(const std::string& name);
  // Moves the page's test clock on.
  void advance(int ms);
  // Console messages of one type ("warning", "error", "log"), as text.
  std::vector<std::string> console(const std::string& type) const;
  bool wait_console(const std::string& type, const std::string& text);

  FakeLocalServer server;
  platform::webview::Window window;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> console_;
};

}  // namespace velmora::testing
