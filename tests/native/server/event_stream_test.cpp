// The event stream and publish_app_event over real connections.
#include <gtest/gtest.h>

#include "native/app/app_events.hpp"
#include "support/server_fixture.hpp"
#include "support/eventually.hpp"

namespace velmora::server {
namespace {

using lb::http::status;
using app::DesktopRequest;
using app::kDesktopRequestSlots;
using app::publish_app_event;
namespace desktop_request = app::desktop_request;

// Fixture for the listener stream, with helpers to wait on the listener count and to build events
// together with the exact lines expected for them.
class EventStreamTest : public LocalServerTest {
 protected:
  // Waits (bounded) until the server counts `n` listeners.
  bool wait_listeners(std::size_t n) {
    // Polls the count for up to 10 seconds; false if it never equals `n`.
    return testing::eventually([&] { return ctx->app_events.receiver_count() == n; }, std::chrono::seconds(10));
  }
  // The next line that is not a keep-alive.
  static std::optional<std::string> next_event(RawHttpClient& c) {
    for (;;) {
      auto line = c.next_line();
      // Empty lines are keep-alives and are skipped; an empty optional, the end of the stream, is
      // returned as it is.
      if (!line || !line->empty()) return line;
    }
  }
  static live::LivePacket message_event(int i, std::string payload = "") {
    return live::message_packet("s1", live::LiveEvent{"chat", Json{{"n", i}, {"p", payload}}});
  }
  // Its line, as the stream writes it.
  static std::string message_line(int i, const std::string& payload = "") {
    // Keys appear sorted, as the stream writes them; `payload` is pasted in unescaped, so it must
    // need no JSON escaping.
    return R"({"data":{"data":{"n":)" + std::to_string(i) + R"(,"p":")" + payload +
           R"("},"event":"chat"},"id":"s1","kind":"message"})";
  }
};

TEST_F(EventStreamTest, HeadAndFirstByteLeaveAtOnce) {
  RawHttpClient client(server->port());
  client.send(http_request("GET", "/__nevri/events", host(), token_header()));
  auto head = client.read_stream_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->result(), status::ok);
  EXPECT_EQ(head->at(lb::http::field::content_type), "application/x-ndjson");
  EXPECT_EQ(head->at(lb::http::field::cache_control), "no-store");
  EXPECT_EQ(head->at("X-Content-Type-Options"), "nosniff");
  // The keep-alive interval is an hour here: the first line feed cannot be one.
  auto first = client.next_line();
  ASSERT_TRUE(first.has_value());
  // An empty line straight after the head, long before any keep-alive would be due.
  EXPECT_EQ(*first, "");
}

TEST_F(EventStreamTest, StreamIsBehindTheGate) {
  RawHttpClient client(server->port());
  client.send(http_request("GET", "/__nevri/events", host()));
  auto res = client.read_response();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->result(), status::forbidden);
  // A refused request must not leave a listener registered.
  EXPECT_EQ(ctx->app_events.receiver_count(), 0u);
}

TEST_F(EventStreamTest, KeepAliveLinesDuringSilence) {
  LocalServerOptions options;
  options.keep_alive_interval = std::chrono::milliseconds(50);
  // Restarts the server with a 50 ms keep-alive interval.
  start(options);
  auto client = open_stream();
  ASSERT_TRUE(client);
  for (int i = 0; i < 4; ++i) {
    auto line = client->next_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "");
  }
  // An event still arrives between keep-alives.
  publish_app_event(*ctx, live::open_packet("a", std::nullopt, ""), "nick");
  // The "nick" argument does not appear in the line.
  EXPECT_EQ(next_event(*client), R"({"avatar":"","id":"a","kind":"open"})");
}

TEST_F(EventStreamTest, FourListenersGetEveryLineInOrderAndTheFifthIsRefused) {
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(open_stream());
    ASSERT_TRUE(clients.back());
    // Each client reads its first empty line, so later reads begin at the events.
    ASSERT_EQ(clients.back()->next_line(), std::string(""));
  }
  {
    RawHttpClient fifth(server->port());
    fifth.send(http_request("GET", "/__nevri/events", host(), token_header()));
    auto res = fifth.read_response();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result(), status::too_many_requests);
    EXPECT_EQ(res->body(), R"({"error":"too-many-listeners"})");
  }
  // The refused fifth client left no listener behind.
  EXPECT_EQ(ctx->app_events.receiver_count(), 4u);

  constexpr int kEvents = 300;
  for (int i = 0; i < kEvents; ++i) publish_app_event(*ctx, message_event(i), "nick");
  for (auto& c : clients) {
    for (int i = 0; i < kEvents; ++i) {
      auto line = next_event(*c);
      ASSERT_TRUE(line.has_value());
      // Each of the four listeners gets all 300 lines, in the order they were published.
      EXPECT_EQ(*line, message_line(i));
    }
  }

  clients.front()->close();
  ASSERT_TRUE(wait_listeners(3));
  // The freed slot can be taken again once the count has dropped.
  auto again = open_stream();
  ASSERT_TRUE(again);
}

TEST_F(EventStreamTest, ConcurrentOpeningsNeverExceedTheLimit) {
  std::vector<std::unique_ptr<RawHttpClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawHttpClient>(server->port()));
    // All ten requests are sent before any head is read, so the openings overlap.
    clients.back()->send(http_request("GET", "/__nevri/events", host(), token_header()));
  }
  int opened = 0, refused = 0;
  for (auto& c : clients) {
    auto head = c->read_stream_head();
    ASSERT_TRUE(head.has_value());
    if (head->result() == status::ok) ++opened;
    if (head->result() == status::too_many_requests) ++refused;
  }
  // The limit holds under overlap: exactly 4 opened and 6 refused.
  EXPECT_EQ(opened, 4);
  EXPECT_EQ(refused, 6);
}

TEST_F(EventStreamTest, LinesHaveSortedKeysAndNoEarlierEvents) {
  publish_app_event(*ctx, message_event(-1), "nick");  // nobody listens: dropped
  auto client = open_stream();
  ASSERT_TRUE(client);
  // Inserted as b then a, the keys are written as a then b.
  publish_app_event(*ctx, live::message_packet("x_1", live::LiveEvent{"gift", Json{{"b", 1}, {"a", "ż"}}}), "nick");
  // An empty reason is written as null.
  publish_app_event(*ctx, live::close_packet("x_1", live::LiveClose{4404, std::nullopt}), "nick");
  // The end packet is written as a close without a reason.
  publish_app_event(*ctx, live::end_packet("x_1", 1000), "");
  EXPECT_EQ(next_event(*client), R"({"data":{"data":{"a":"ż","b":1},"event":"gift"},"id":"x_1","kind":"message"})");
  EXPECT_EQ(next_event(*client), R"({"code":4404,"id":"x_1","kind":"close","reason":null})");
  EXPECT_EQ(next_event(*client), R"({"code":1000,"id":"x_1","kind":"close"})");
}

TEST_F(EventStreamTest, InvalidUtf8NeverThrows) {
  auto client = open_stream();
  ASSERT_TRUE(client);
  const auto event = live::message_packet("a", live::LiveEvent{"chat", Json{{"t", "bad \xFF\xFE end"}}});
  // Neither the bad bytes in the event nor the bad nickname may throw.
  EXPECT_NO_THROW(publish_app_event(*ctx, event, "ni\xC3"));
  auto line = next_event(*client);
  ASSERT_TRUE(line.has_value());
  // The bytes EF BF BD are the UTF-8 encoding of the replacement character U+FFFD.
  EXPECT_NE(line->find("bad \xEF\xBF\xBD"), std::string::npos);
  EXPECT_TRUE(parse_json_strict(*line).has_value());
}

TEST_F(EventStreamTest, ClosingAStreamSendsEventStreamClosedAfterTheCountDrops) {
  auto a = open_stream();
  auto b = open_stream();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(wait_listeners(2));
  // The keep-alive interval is an hour: the close is noticed from the socket.
  a->close();
  auto request = desktop_rx.receive_blocking_for(std::chrono::seconds(20));
  ASSERT_TRUE(request.has_value());
  // The notice is sent for each closed stream, and after it arrives the count is already lower.
  EXPECT_TRUE(std::holds_alternative<desktop_request::EventStreamClosed>(*request));
  EXPECT_EQ(ctx->app_events.receiver_count(), 1u);
  b->close();
  request = desktop_rx.receive_blocking_for(std::chrono::seconds(20));
  ASSERT_TRUE(request.has_value());
  EXPECT_TRUE(std::holds_alternative<desktop_request::EventStreamClosed>(*request));
  EXPECT_EQ(ctx->app_events.receiver_count(), 0u);
}

TEST_F(EventStreamTest, FullDesktopChannelDropsTheNoticeWithoutWaiting) {
  for (std::size_t i = 0; i < kDesktopRequestSlots; ++i) {
    // Fills every slot of the desktop channel so no notice has room.
    ASSERT_EQ(ctx->desktop_requests.try_send(DesktopRequest(desktop_request::ShowMain{})), TrySend::sent);
  }
  auto a = open_stream();
  ASSERT_TRUE(a);
  a->close();
  // The stream still ends and its count drops, although the channel is full.
  ASSERT_TRUE(wait_listeners(0));
  // The stream ended even though its notice had no room.
  std::size_t closed = 0;
  while (auto r = desktop_rx.try_receive()) closed += std::holds_alternative<desktop_request::EventStreamClosed>(*r);
  // None of the drained requests is the notice: it was dropped, not queued.
  EXPECT_EQ(closed, 0u);
  auto b = open_stream();
  // A new stream still opens after the dropped notice.
  ASSERT_TRUE(b);
}

// A listener that stops reading loses lines; the publisher and the other
// listeners go on.
TEST_F(EventStreamTest, LaggingListenerLosesLinesWithoutHoldingUpOthers) {
  auto slow = std::make_unique<RawHttpClient>(server->port(), 4096);
  slow->send(http_request("GET", "/__nevri/events", host(), token_header()));
  ASSERT_TRUE(slow->read_stream_head());
  auto fast = open_stream();
  ASSERT_TRUE(fast);
  ASSERT_TRUE(wait_listeners(2));

  constexpr int kEvents = 3000;
  // 3000 events of about 2000 bytes each, far more than the slow client can hold unread.
  const std::string payload(2000, 'x');
  for (int i = 0; i < kEvents; ++i) {
    publish_app_event(*ctx, message_event(i, payload), "nick");
    // After every 100th event the fast listener reads that batch: at i = 99 it reads events 0 to
    // 99.
    if (i % 100 == 99) {
      // The fast listener keeps up.
      for (int k = i - 99; k <= i; ++k) {
        auto line = next_event(*fast);
        ASSERT_TRUE(line.has_value());
        ASSERT_EQ(*line, message_line(k, payload));
      }
    }
  }
  // Marks the end for both listeners.
  publish_app_event(*ctx, live::end_packet("end", 1000), "");
  EXPECT_EQ(next_event(*fast), R"({"code":1000,"id":"end","kind":"close"})");

  // The slow one now reads: increasing numbers with a gap, then the end.
  int last = -1;
  int received = 0;
  for (;;) {
    auto line = next_event(*slow);
    ASSERT_TRUE(line.has_value());
    auto j = Json::parse(*line);
    if (j["id"] == "end") break;
    const int n = j["data"]["data"]["n"].get<int>();
    // Numbers only grow, so no line arrives out of order or twice.
    EXPECT_GT(n, last);
    last = n;
    ++received;
  }
  // Fewer than 3000 lines reached the slow reader, yet the last one was event 2999: lines were
  // lost before the newest one.
  EXPECT_LT(received, kEvents);
  EXPECT_EQ(last, kEvents - 1);
}

TEST_F(EventStreamTest, StopClosesOpenStreams) {
  auto client = open_stream();
  ASSERT_TRUE(client);
  ASSERT_EQ(client->next_line(), std::string(""));
  server->stop();
  // After `stop`, the open stream ends rather than hanging.
  EXPECT_FALSE(client->next_line().has_value());
}

}  // namespace
}  // namespace velmora::server
