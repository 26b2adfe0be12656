// The DevTools listener on its own: tracked sockets, frames passed on or
// dropped, and its status lines.
#include "capture/capture_listener.hpp"

#include <gtest/gtest.h>

namespace velmora::capture {
namespace {

// Events as short texts: "frame:<base64>", "closed", "log:<text>", "failure:<text>".
struct Recorder {
  std::vector<std::string> seen;
  CaptureCallback callback() {
    // The callback captures this, so the Recorder must outlive the listener it feeds; the fixture
    // declares rec before listener to make that so.
    return [this](CaptureEvent e) {
      std::visit(
          [this](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, CaptureFrame>) seen.push_back("frame:" + v.base64);
            if constexpr (std::is_same_v<T, SocketsClosed>) seen.push_back("closed");
            if constexpr (std::is_same_v<T, CaptureLog>) seen.push_back("log:" + v.text);
            if constexpr (std::is_same_v<T, CaptureFailure>) seen.push_back("failure:" + v.text);
          },
          e);
    };
  }
  // Returns what was recorded and empties the list, so each check sees only the events since the
  // previous take.
  std::vector<std::string> take() { return std::exchange(seen, {}); }
};

std::string created(const std::string& id, const std::string& url) {
  // Builds the DevTools event as raw JSON by concatenation; ids and URLs go in unescaped, so
  // callers pass plain text.
  return R"({"method":"Network.webSocketCreated","params":{"requestId":")" + id + R"(","url":")" + url + R"("}})";
}
std::string closed_params(const std::string& id) {
  return R"({"method":"Network.webSocketClosed","params":{"requestId":")" + id + R"(","timestamp":1}})";
}
// The opcode numbers follow WebSocket framing: 1 is text, 2 binary and 9 ping.
std::string frame(const std::string& id, int opcode, const std::string& payload) {
  return R"({"method":"Network.webSocketFrameReceived","params":{"requestId":")" + id +
         R"(","timestamp":1,"response":{"opcode":)" + std::to_string(opcode) + R"(,"mask":false,"payloadData":")" +
         payload + R"("}}})";
}

class Listener : public ::testing::Test {
 protected:
  void feed(const char* method, const std::string& message) { listener.on_devtools_message(method, message); }
  Recorder rec;
  CaptureListener listener{FixtureTarget{4321}, net::Endpoints{}, rec.callback()};
};

TEST_F(Listener, FramesOfTrackedSocketsOnly) {
  const std::string push = "ws://127.0.0.1:4321/webcast/im/push";
  feed(kFrameReceivedEvent, frame("1", 2, "AAE="));  // not tracked yet
  feed(kSocketCreatedEvent, created("2", "ws://127.0.0.1:4321/other"));
  feed(kSocketCreatedEvent, created("1", push));
  feed(kFrameReceivedEvent, frame("1", 2, "AAE="));
  feed(kFrameReceivedEvent, frame("1", 1, "text"));     // a text frame
  feed(kFrameReceivedEvent, frame("1", 9, ""));         // a ping
  feed(kFrameReceivedEvent, frame("2", 2, "AAI="));     // another socket
  feed("Network.webSocketFrameSent", frame("1", 2, "AAM="));
  // Only the binary frame of the tracked socket passes. Frames before tracking, text and ping
  // frames, another socket's frames and sent frames are all dropped.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"log:Wykryto WebSocket LIVE.", "frame:AAE="}));
  EXPECT_EQ(listener.tracked(), 1u);
}

TEST_F(Listener, FrameSizeLimitIsThreeMebibytesOfText) {
  feed(kSocketCreatedEvent, created("1", "ws://127.0.0.1:4321/webcast/im/push/"));
  rec.take();
  // A payload of exactly kMaxCaptureFrameText characters passes; one character more drops the
  // frame whole rather than cutting it.
  const std::string at_limit(kMaxCaptureFrameText, 'A');
  feed(kFrameReceivedEvent, frame("1", 2, at_limit));
  feed(kFrameReceivedEvent, frame("1", 2, at_limit + "A"));
  auto seen = rec.take();
  ASSERT_EQ(seen.size(), 1u);
  // The one event is the "frame:" prefix plus the full payload at the limit.
  EXPECT_EQ(seen[0].size(), std::string("frame:").size() + kMaxCaptureFrameText);
}

TEST_F(Listener, LastTrackedSocketClosingIsReportedEachTime) {
  const std::string push = "ws://127.0.0.1:4321/webcast/im/push";
  feed(kSocketCreatedEvent, created("1", push));
  feed(kSocketCreatedEvent, created("1", push));  // again: logged again, tracked once
  feed(kSocketCreatedEvent, created("2", push));
  feed(kSocketClosedEvent, closed_params("9"));  // never tracked
  feed(kSocketClosedEvent, closed_params("1"));  // one left
  // Creating the same id twice logs twice but adds one entry, and closing an untracked id or one
  // of two sockets reports nothing.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"log:Wykryto WebSocket LIVE.", "log:Wykryto WebSocket LIVE.",
                                                 "log:Wykryto WebSocket LIVE."}));
  feed(kSocketClosedEvent, closed_params("2"));
  feed(kSocketClosedEvent, closed_params("2"));  // already gone
  // "closed" comes when the tracked set becomes empty, and a repeated close of a gone id adds
  // nothing.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"closed"}));
  feed(kSocketCreatedEvent, created("3", push));
  feed(kSocketClosedEvent, closed_params("3"));
  // After the set has emptied, a new socket is tracked and its closing is reported again.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"log:Wykryto WebSocket LIVE.", "closed"}));
}

TEST_F(Listener, UnreadableEventsAreIgnored) {
  // A repeated requestId key makes the record unreadable, as does a url that does not parse.
  feed(kSocketCreatedEvent, R"({"method":"Network.webSocketCreated","params":{"requestId":"1","requestId":"1",)"
                            R"("url":"ws://127.0.0.1:4321/webcast/im/push"}})");
  feed(kSocketCreatedEvent, R"({"method":"Network.webSocketCreated","params":{"requestId":"1","url":"::"}})");
  feed(kSocketCreatedEvent, "not json");
  EXPECT_TRUE(rec.take().empty());
  EXPECT_EQ(listener.tracked(), 0u);
}

// A successful navigation with status 0 logs nothing, while a failed one is logged even with
// status 0.
TEST_F(Listener, NavigationLines) {
  listener.on_capture_navigation(true, 200);
  listener.on_capture_navigation(true, 0);  // a blank page: no server, nothing to say
  listener.on_capture_navigation(false, 0);
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"log:WebView2 nawigacja: HTTP 200, wynik true.",
                                                 "log:WebView2 nawigacja: HTTP 0, wynik false."}));
}

// A page that reached no server fails the capture once, whether the
// navigation's answer or its completion says so first; what the browser's
// error page reports after that is no news.
TEST_F(Listener, AnUnreachablePageFailsOnceThenSaysNothing) {
  listener.on_navigate_answer("");
  listener.on_navigate_answer("net::ERR_ABORTED");
  // Neither an empty answer nor this aborted navigation produces an event.
  EXPECT_TRUE(rec.take().empty());
  listener.on_navigate_answer("net::ERR_INTERNET_DISCONNECTED");
  listener.on_capture_navigation(false, 0, "net::ERR_INTERNET_DISCONNECTED");
  listener.on_capture_navigation(true, 0);
  // The answer and the completion name the same error, yet one failure is reported, and the later
  // successful navigation with status 0 adds nothing.
  EXPECT_EQ(rec.take(), (std::vector<std::string>{
                            "failure:Uruchomienie nas\u0142uchu CDP: nie mo\u017cna otworzy\u0107 strony "
                            "http://127.0.0.1:4321/ (net::ERR_INTERNET_DISCONNECTED). Sprawd\u017a "
                            "po\u0142\u0105czenie z internetem i spr\u00f3buj ponownie."}));
}

}  // namespace
}  // namespace velmora::capture
