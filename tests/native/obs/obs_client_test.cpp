// The obs-websocket connection layer against the loopback peer: handshake,
// authentication, requests, stray messages and every way a connection ends.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "native/obs/obs_fixture.hpp"
#include "support/loopback_listener.hpp"

namespace velmora::testing {
namespace {

using obs::ObsResult;

// Drives obs::connect_obs, obs::obs_request and obs::disconnect_obs against a scripted
// ObsTestPeer, then checks two things: what the peer recorded (Identify messages, requests with
// their ids, connection count, close codes) and what the controller holds afterwards. Table-driven
// tests reset both peer and control before each case, so every case starts with a fresh peer and
// controller. Each case then calls start_peer, optionally with Options or queued faults, before
// connecting. Timeouts are shortened through options() and load() so stalled cases end within a
// few hundred milliseconds.
class ObsClientTest : public ObsTest {
 protected:
  // Goes through controller_for_peer() so the controller points at the running peer. run() drives
  // the asynchronous connect to its result.
  ObsResult<void> connect_raw() { return run(obs::connect_obs(controller_for_peer())); }
  // Uses the existing controller without connecting, so connect_raw (or load) must come first.
  // Data defaults to an empty JSON object.
  ObsResult<Json> request(std::string type, Json data = Json::object()) {
    return run(obs::obs_request(control->controller, type, std::move(data)));
  }
  obs::ObsController& ctl() { return control->controller; }
};

// Pins obs_auth_string to a fixed expected answer for a fixed password, salt and challenge, so any
// change in how it combines and encodes them fails here.
TEST(ObsAuth, AnswerMatchesAnIndependentComputation) {
  // Computed with Python's hashlib and base64 from the protocol's example.
  EXPECT_EQ(obs::obs_auth_string("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                                 "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

TEST_F(ObsClientTest, IdentifiesWithoutAuthenticationAndRefreshes) {
  start_peer();
  peer->add_scene("Live");
  peer->set_program_scene("Live");
  peer->set_replay_buffer(false);
  // A successful connect covers the handshake plus a refresh of scene and replay-buffer state.
  ASSERT_TRUE(connect_raw());
  ASSERT_EQ(peer->identifies().size(), 1u);
  // The peer has no password, so the Identify carries no authentication key and subscribes to no
  // events.
  EXPECT_EQ(peer->identifies()[0], (Json{{"rpcVersion", 1}, {"eventSubscriptions", 0}}));
  EXPECT_TRUE(ctl().socket);
  EXPECT_EQ(ctl().scene_name, "Live");
  EXPECT_EQ(ctl().replay_buffer_active, false);
  const auto requests = peer->requests();
  // The refresh sends exactly two requests, and request ids are decimal strings starting at "1".
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type, "GetCurrentProgramScene");
  EXPECT_EQ(requests[0].id, "1");
  EXPECT_EQ(requests[0].data, Json::object());
  EXPECT_EQ(requests[1].type, "GetReplayBufferStatus");
  EXPECT_EQ(requests[1].id, "2");

  // Already connected: success at once, nothing sent.
  ASSERT_TRUE(connect_raw());
  // A second connect reuses the open socket, so the peer still counts one connection and no new
  // requests.
  EXPECT_EQ(peer->connections(), 1u);
  EXPECT_EQ(peer->requests().size(), 2u);
}

TEST_F(ObsClientTest, AuthenticatesWithThePassword) {
  struct Case {
    std::string name;
    std::string server_password;
    std::string stored_password;
    ObsResult<void> want;
  };
  // Covers a non-ASCII password, an empty password that still goes through hashing, a
  // trailing-space mismatch and a missing stored password. The last two must fail with
  // obs-auth-failed.
  const std::vector<Case> cases = {
      {"right password", "s3cret ą", "s3cret ą", {}},
      {"empty password hashed too", "", "", {}},
      {"wrong password", "s3cret", "s3cret ", std::unexpected("obs-auth-failed")},
      {"no stored password", "s3cret", "", std::unexpected("obs-auth-failed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are dropped so the previous case's peer and controller cannot leak into this one.
    peer.reset();
    control.reset();
    start_peer({.password = c.server_password});
    // The stored password is set after start_peer and before the connect that reads it.
    controller_for_peer().config.password = c.stored_password;
    EXPECT_EQ(connect_raw(), c.want);
    ASSERT_EQ(peer->identifies().size(), 1u);
    // Authentication is sent even when the stored password is empty or wrong; the peer alone
    // decides whether it matches.
    EXPECT_TRUE(peer->identifies()[0].contains("authentication"));
    // The socket is kept only on success.
    EXPECT_EQ(ctl().socket != nullptr, c.want.has_value());
    // A failed handshake changes nothing in the controller.
    EXPECT_EQ(ctl().last_error, std::nullopt);
  }
}

TEST_F(ObsClientTest, HelloMustBeAsTheProtocolSays) {
  struct Case {
    std::string name;
    std::string hello;
    ObsResult<void> want;
  };
  // Accepted: rpcVersion 2, and an authentication field that is not an object, which is treated as
  // no authentication. Rejected: op that is not the integer 0, rpcVersion that is missing,
  // negative or fractional, missing d, or an authentication object without text salt and
  // challenge.
  const std::vector<Case> cases = {
      {"newer RPC version offered", R"({"op":0,"d":{"obsWebSocketVersion":"6.0.0","rpcVersion":2}})", {}},
      {"authentication not an object", R"({"op":0,"d":{"rpcVersion":1,"authentication":"yes"}})", {}},
      {"op as a float", R"({"op":0.0,"d":{"rpcVersion":1}})", std::unexpected("obs-protocol-invalid")},
      {"negative RPC version", R"({"op":0,"d":{"rpcVersion":-1}})", std::unexpected("obs-protocol-invalid")},
      {"fractional RPC version", R"({"op":0,"d":{"rpcVersion":1.5}})", std::unexpected("obs-protocol-invalid")},
      {"no RPC version", R"({"op":0,"d":{}})", std::unexpected("obs-protocol-invalid")},
      {"no data", R"({"op":0})", std::unexpected("obs-protocol-invalid")},
      {"another op", R"({"op":5,"d":{"rpcVersion":1}})", std::unexpected("obs-protocol-invalid")},
      {"not an object", R"([0,{"rpcVersion":1}])", std::unexpected("obs-protocol-invalid")},
      {"not JSON", R"({"op":0,"d":)", std::unexpected("obs-protocol-invalid")},
      {"salt not text", R"({"op":0,"d":{"rpcVersion":1,"authentication":{"salt":1,"challenge":"c"}}})",
       std::unexpected("obs-protocol-invalid")},
      {"no challenge", R"({"op":0,"d":{"rpcVersion":1,"authentication":{"salt":"s"}}})",
       std::unexpected("obs-protocol-invalid")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    control.reset();
    start_peer({.hello_text = c.hello});
    EXPECT_EQ(connect_raw(), c.want);
    if (c.want) {
      // Answered with RPC version 1 and no authentication.
      ASSERT_EQ(peer->identifies().size(), 1u);
      // Even when rpcVersion 2 is offered, the client asks for 1. The "yes" authentication yields
      // no authentication key.
      EXPECT_EQ(peer->identifies()[0], (Json{{"rpcVersion", 1}, {"eventSubscriptions", 0}}));
    }
  }
}

TEST_F(ObsClientTest, IdentifiedMustFollowTheIdentify) {
  struct Case {
    std::string name;
    ObsTestPeer::Options peer;
    ObsResult<void> want;
  };
  // A bare op 2 counts as Identified. Close codes 4005, 4009 and 4010 map to obs-auth-failed;
  // 4011, 4007 and 1000 map to obs-disconnected. Any other message or non-JSON text is a protocol
  // error.
  const std::vector<Case> cases = {
      {"event instead", {.identified_text = R"({"op":5,"d":{"eventType":"ExitStarted","eventIntent":1}})"},
       std::unexpected("obs-protocol-invalid")},
      {"garbage", {.identified_text = "Identified!"}, std::unexpected("obs-protocol-invalid")},
      {"op 2 without data", {.identified_text = R"({"op":2})"}, {}},
      {"authentication failed (4009)", {.close_after_identify = 4009}, std::unexpected("obs-auth-failed")},
      {"unsupported RPC version (4010)", {.close_after_identify = 4010}, std::unexpected("obs-auth-failed")},
      {"invalid data field value (4005)", {.close_after_identify = 4005}, std::unexpected("obs-auth-failed")},
      {"session invalidated (4011)", {.close_after_identify = 4011}, std::unexpected("obs-disconnected")},
      {"not identified (4007)", {.close_after_identify = 4007}, std::unexpected("obs-disconnected")},
      {"normal close (1000)", {.close_after_identify = 1000}, std::unexpected("obs-disconnected")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    control.reset();
    start_peer(c.peer);
    EXPECT_EQ(connect_raw(), c.want);
    EXPECT_EQ(ctl().socket != nullptr, c.want.has_value());
  }
}

TEST_F(ObsClientTest, StalledHandshakesTimeOut) {
  // silent=true: the peer never sends Hello. silent=false: it sends Hello, then stalls after the
  // Identify. Both must end in obs-timeout with no socket.
  for (bool silent : {true, false}) {
    SCOPED_TRACE(silent ? "no Hello" : "no Identified");
    peer.reset();
    control.reset();
    start_peer({.silent = silent, .stall_after_identify = !silent});
    auto o = options();
    // The handshake_timeout bound is set through load before connecting.
    o.handshake_timeout = std::chrono::milliseconds(200);
    load(o);
    EXPECT_EQ(connect_raw(), ObsResult<void>(std::unexpected("obs-timeout")));
    EXPECT_FALSE(ctl().socket);
  }
}

TEST_F(ObsClientTest, UnreachableOrMuteServers) {
  // Nothing listens: refused at once.
  load();
  {
    // The acceptor is closed when this block ends, so the port it got has nothing listening and
    // the connect is refused, giving obs-unavailable rather than a timeout.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    ctl().config.port = bind_test_listener(acceptor);
  }
  EXPECT_EQ(run(obs::connect_obs(ctl())), ObsResult<void>(std::unexpected("obs-unavailable")));

  // A server that takes the connection but never answers the upgrade.
  boost::asio::io_context io;
  // This acceptor outlives the connect and io is never run, so nothing answers the upgrade.
  // connect_timeout turns the wait into obs-timeout.
  boost::asio::ip::tcp::acceptor acceptor(io);
  auto o = options();
  o.connect_timeout = std::chrono::milliseconds(200);
  load(o);
  ctl().config.port = bind_test_listener(acceptor);
  EXPECT_EQ(run(obs::connect_obs(ctl())), ObsResult<void>(std::unexpected("obs-timeout")));
}

TEST_F(ObsClientTest, StrayMessagesAreSkippedAndAnswersMatchedById) {
  start_peer();
  ASSERT_TRUE(connect_raw());
  // noise_first makes the peer send a stray message before the answer. The client must skip it and
  // match the reply by request id.
  peer->fault_next("GetVersion", {.kind = ObsPeerFault::Kind::noise_first});
  auto version = request("GetVersion");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ((*version)["obsWebSocketVersion"], "5.1.0");

  // An answer without response data still succeeds, with a null Json value, and keeps the socket.
  peer->fault_next("GetVersion", {.kind = ObsPeerFault::Kind::no_response_data});
  auto bare = request("GetVersion");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->is_null());
  EXPECT_TRUE(ctl().socket);
}

TEST_F(ObsClientTest, AFailedStatusKeepsTheConnection) {
  start_peer();
  ASSERT_TRUE(connect_raw());
  // Set by hand to show that a failed request status leaves last_error untouched.
  ctl().last_error = "obs-timeout";  // from some earlier trouble
  // A non-success status code fails only this request; the connection and later requests keep
  // working.
  peer->fault_next("GetVersion", {.kind = ObsPeerFault::Kind::fail, .status_code = 600});
  EXPECT_EQ(request("GetVersion"), ObsResult<Json>(std::unexpected("obs-request-failed")));
  EXPECT_TRUE(ctl().socket);
  EXPECT_EQ(ctl().last_error, "obs-timeout");
  // An unknown request type fails the same way.
  EXPECT_EQ(request("NoSuchRequest"), ObsResult<Json>(std::unexpected("obs-request-failed")));
  EXPECT_TRUE(request("GetVersion"));
}

TEST_F(ObsClientTest, EveryWayARequestCanLoseTheConnection) {
  struct Case {
    std::string name;
    ObsPeerFault fault;
    std::string want;
  };
  // Protocol garbage, a stall past request_timeout, a close with any code, and a dropped
  // connection each end the connection. Close codes map as in the handshake: 4005, 4009 and 4010
  // give obs-auth-failed, the rest give obs-disconnected.
  const std::vector<Case> cases = {
      {"text that is not JSON", {.kind = ObsPeerFault::Kind::garbage}, "obs-protocol-invalid"},
      {"no answer", {.kind = ObsPeerFault::Kind::stall}, "obs-timeout"},
      {"close 4005", {.kind = ObsPeerFault::Kind::close, .close_code = 4005}, "obs-auth-failed"},
      {"close 4009", {.kind = ObsPeerFault::Kind::close, .close_code = 4009}, "obs-auth-failed"},
      {"close 4010", {.kind = ObsPeerFault::Kind::close, .close_code = 4010}, "obs-auth-failed"},
      {"close 4011", {.kind = ObsPeerFault::Kind::close, .close_code = 4011}, "obs-disconnected"},
      {"close 4000", {.kind = ObsPeerFault::Kind::close, .close_code = 4000}, "obs-disconnected"},
      {"close 1001", {.kind = ObsPeerFault::Kind::close, .close_code = 1001}, "obs-disconnected"},
      {"connection dropped", {.kind = ObsPeerFault::Kind::drop}, "obs-disconnected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reset();
    control.reset();
    start_peer();
    auto o = options();
    o.request_timeout = std::chrono::milliseconds(300);
    load(o);
    ASSERT_TRUE(connect_raw());
    peer->fault_next("GetVersion", c.fault);
    EXPECT_EQ(request("GetVersion"), ObsResult<Json>(std::unexpected(c.want)));
    // Losing the connection clears the socket and records the same error code in last_error.
    EXPECT_FALSE(ctl().socket);
    EXPECT_EQ(ctl().last_error, c.want);
    // The next request fails without touching the network.
    const auto sent = peer->requests().size();
    EXPECT_EQ(request("GetVersion"), ObsResult<Json>(std::unexpected("obs-disconnected")));
    EXPECT_EQ(peer->requests().size(), sent);
  }
}

// The id counter survives disconnect. Connect sends 1 and 2, GetVersion sends 3; after
// reconnecting, the refresh sends 4 and 5 and GetVersion sends 6.
TEST_F(ObsClientTest, RequestIdsKeepCountingAcrossConnections) {
  start_peer();
  ASSERT_TRUE(connect_raw());
  ASSERT_TRUE(request("GetVersion"));
  run(obs::disconnect_obs(ctl()));
  ASSERT_TRUE(connect_raw());
  ASSERT_TRUE(request("GetVersion"));
  std::vector<std::string> ids;
  for (const auto& r : peer->requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(peer->connections(), 2u);
}

TEST_F(ObsClientTest, DisconnectClosesWithoutACodeAndForgetsTheState) {
  start_peer();
  peer->set_replay_buffer(true);
  ASSERT_TRUE(connect_raw());
  // "Scene" is the peer's default program scene when none is set.
  ASSERT_EQ(ctl().scene_name, "Scene");
  ctl().last_error = "obs-timeout";
  run(obs::disconnect_obs(ctl()));
  EXPECT_FALSE(ctl().socket);
  // Disconnect sets no_auto_connect and clears scene and replay state, but keeps last_error.
  EXPECT_TRUE(ctl().no_auto_connect);
  EXPECT_EQ(ctl().scene_name, "");
  EXPECT_EQ(ctl().replay_buffer_active, std::nullopt);
  EXPECT_EQ(ctl().last_error, "obs-timeout");
  // Waits until the peer has seen the close before reading client_closes. Exactly one close
  // arrives, carrying no status code.
  ASSERT_TRUE(peer->wait_for_client_close());
  EXPECT_EQ(peer->client_closes(), (std::vector<std::optional<std::uint16_t>>{std::nullopt}));

  // Without a connection it still resets the state.
  ctl().no_auto_connect = false;
  ctl().scene_name = "old";
  ctl().replay_buffer_active = true;
  run(obs::disconnect_obs(ctl()));
  EXPECT_TRUE(ctl().no_auto_connect);
  EXPECT_EQ(ctl().scene_name, "");
  EXPECT_EQ(ctl().replay_buffer_active, std::nullopt);
}

TEST_F(ObsClientTest, ALostConnectionDuringTheRefreshFailsTheConnect) {
  start_peer();
  // The drop hits the second refresh request, after the handshake has succeeded.
  peer->fault_next("GetReplayBufferStatus", {.kind = ObsPeerFault::Kind::drop});
  EXPECT_EQ(connect_raw(), ObsResult<void>(std::unexpected("obs-disconnected")));
  EXPECT_FALSE(ctl().socket);
  // Unlike a failed handshake, which leaves last_error unset, a connection lost during the refresh
  // records obs-disconnected and clears the socket.
  EXPECT_EQ(ctl().last_error, "obs-disconnected");
}

}  // namespace
}  // namespace velmora::testing
