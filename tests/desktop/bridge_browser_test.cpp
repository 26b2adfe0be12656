// The injected bridge in headless Chromium, against a fake local server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "script_page.hpp"

namespace velmora::testing {
namespace {

// A window that is neither the main nor the OBS window gets the bridge alone.
PageSetup bridge_only() {
  // The label alone picks the window kind; "other" matches neither the main nor the OBS window, so
  // the page gets only the bridge and every other field keeps its default.
  PageSetup s;
  s.label = "other";
  return s;
}

// Returns the packets recorded in window.__seen as JSON text, so tests compare whole packet lists
// as strings; the expected strings below list each packet's keys in alphabetical order.
std::string packets(ScriptPage& page) { return dump_json(page.eval("window.__seen.packets")); }

// Checks how a plain command is sent and how failures look to the page: an HTTP error and a
// command the fake server has no handler for both end as the same error naming only the command.
TEST(Bridge, CommandsPostTheirArgumentsWithTheToken) {
  ScriptPage page;
  page.server.reply("setLiveTools", {{"mode", "browser"}, {"relayEnabled", false}});
  page.server.command("obsConnect", [](const CommandCall&) { return FakeLocalServer::json_reply({{"error", "x"}}, 500); });
  page.open(bridge_only());
  // The undefined middle argument must arrive as JSON null and the non-ASCII last argument
  // unchanged, as the args check below pins.
  page.start("set", "velmoraDesktop.setLiveTools({mode: 'browser', relayEnabled: false}, undefined, 'ż')");
  // A successful command resolves with the server's JSON body as its value.
  EXPECT_EQ(page.result("set"), (Json{{"ok", true}, {"value", {{"mode", "browser"}, {"relayEnabled", false}}}}));
  auto call = page.server.calls("setLiveTools").at(0);
  EXPECT_EQ(call.args, Json::parse(R"([{"mode":"browser","relayEnabled":false},null,"ż"])"));
  EXPECT_EQ(call.request.method, "POST");
  // Every command must carry the session token in x-velmora-desktop, the same value the server
  // reports as its token.
  EXPECT_EQ(call.request.header("x-velmora-desktop"), page.server.token());
  EXPECT_EQ(call.request.header("content-type"), "application/json");

  // obsConnect answers 500 with {"error":"x"}; the page sees only the command name, never the
  // server's error text.
  page.start("failed", "velmoraDesktop.obsConnect()");
  EXPECT_EQ(page.result("failed")["error"], "Desktop operation failed: obsConnect");
  // No handler was set for obsSaveReplay, yet its result has the same shape as the 500 case.
  page.start("unknown", "velmoraDesktop.obsSaveReplay()");
  EXPECT_EQ(page.result("unknown")["error"], "Desktop operation failed: obsSaveReplay");
  // No request was counted as refused, so every call above passed the server's token check.
  EXPECT_EQ(page.server.refused(), 0u);
}

// The key list is exhaustive: adding, renaming or removing a bridge method means updating this
// sorted list.
TEST(Bridge, TheObjectIsFixedAndOffersExactlyItsMembers) {
  ScriptPage page;
  page.open(bridge_only());
  const Json members = page.eval("Object.keys(velmoraDesktop).sort()");
  EXPECT_EQ(members, Json::parse(R"(["cancelPiperSynthesis","checkForAppUpdates","clearCreatorAvatars",
    "clearCustomSounds","connectLive","deleteCreatorAvatar","deleteCustomSound","disconnectLive",
    "downloadAppUpdate","getAppUpdateState","getCreatorAvatar","getCreatorLiveStatus","getCustomSound",
    "getLiveTools","installAppUpdate","listCustomSounds","loadUserData","obsConfigure","obsConnect","obsDisconnect",
    "obsDuck","obsGetInputText","obsGetStatus","obsListInputs","obsListSceneItems","obsListScenes","obsRestore",
    "obsSaveReplay","obsSetInputText","obsSetScene","obsSetSceneItem","onLive","openObsSettings","saveCreatorAvatar",
    "saveCustomSound","saveUserData","setLiveTools","setMinimizeToTray","startAudioDucking","startupPhase",
    "stopAudioDucking","synthesizePiper"])"));
  // The window property must be non-writable and non-configurable and its value frozen, so page
  // code can neither replace the bridge nor change its methods.
  EXPECT_EQ(page.eval("(() => { const d = Object.getOwnPropertyDescriptor(window, 'velmoraDesktop');"
                      " return [Object.isFrozen(d.value), d.writable, d.configurable]; })()"),
            Json::parse("[true,false,false]"));
  // The assignment sits in try because writing a read-only property throws in strict code; either
  // way the bridge must still answer with its functions.
  EXPECT_EQ(page.eval("(() => { try { window.velmoraDesktop = null; } catch (e) {} return typeof velmoraDesktop.getLiveTools; })()"),
            "function");
}

// Only two commands have time-outs: startupPhase rejects with AbortError at 5,000 ms, while
// connectLive at 8,000 ms resolves with null and reports a 1011 local-rpc close packet instead of
// rejecting.
TEST(Bridge, StartupPhaseAndConnectLiveGiveUpAtTheirTimeOuts) {
  ScriptPage page;
  // A held command gets no answer until the test answers it through its control, which lets the
  // fake clock run past the time-outs.
  page.server.hold("startupPhase");
  page.server.hold("getLiveTools");
  page.server.hold("connectLive");
  page.open(bridge_only());
  page.start("phase", "velmoraDesktop.startupPhase('ready')");
  page.start("tools", "velmoraDesktop.getLiveTools()");
  ASSERT_TRUE(page.server.wait_for_calls("startupPhase", 1));
  ASSERT_TRUE(page.server.wait_for_calls("getLiveTools", 1));
  // At 4,999 ms the call is still pending; one more millisecond reaches 5,000 ms and aborts it.
  page.advance(4999);
  EXPECT_TRUE(page.pending("phase"));
  page.advance(1);
  EXPECT_EQ(page.result("phase")["name"], "AbortError");
  // No time-out for the other commands.
  page.advance(600000);
  EXPECT_TRUE(page.pending("tools"));
  // A call without a time-out still resolves normally when its answer comes after ten minutes of
  // fake time.
  page.server.calls("getLiveTools").at(0).control.answer(FakeLocalServer::json_reply({{"mode", "standard"}}));
  EXPECT_EQ(page.result("tools")["value"], (Json{{"mode", "standard"}}));

  page.start("live", "velmoraDesktop.connectLive('slow', 'nick')");
  ASSERT_TRUE(page.server.wait_for_calls("connectLive", 1));
  // Just before 8,000 ms no packet has been sent to the page yet.
  page.advance(7999);
  EXPECT_EQ(packets(page), "[]");
  page.advance(1);
  // The timed-out connectLive resolves rather than rejects; the failure reaches the page only as
  // the close packet for 'slow'.
  EXPECT_EQ(page.result("live"), (Json{{"ok", true}, {"value", nullptr}}));
  EXPECT_EQ(packets(page), R"([{"code":1011,"id":"slow","kind":"close","reason":"local-rpc"}])");
}

// Creator calls run in lanes: avatar calls, both get and delete, share one lane and live-status
// calls another; each lane has one request in flight, and an identical call made while one is
// running gets that same promise back.
TEST(Bridge, CreatorLanesRunInOrderAndShareIdenticalCalls) {
  ScriptPage page;
  page.server.hold("getCreatorAvatar");
  page.server.hold("getCreatorLiveStatus");
  page.server.reply("getLiveTools", {{"mode", "standard"}});
  page.open(bridge_only());
  // Both calls happen in one eval so the second is made before the first settles; __same records
  // whether the bridge returned the very same promise object.
  page.eval("window.__a1 = velmoraDesktop.getCreatorAvatar('ala'); window.__a2 = velmoraDesktop.getCreatorAvatar('ala');"
            " window.__same = window.__a1 === window.__a2; true");
  page.start("a1", "window.__a1");
  page.start("a2", "window.__a2");
  // deleteCreatorAvatar waits behind the avatar lookup even though its argument differs, because
  // it shares the avatar lane.
  page.start("b", "velmoraDesktop.deleteCreatorAvatar('ola')");
  page.start("s1", "velmoraDesktop.getCreatorLiveStatus('ala')");
  // s2 queues behind s1 in the live-status lane.
  page.start("s2", "velmoraDesktop.getCreatorLiveStatus('ola')");
  // Commands outside the lanes go at once.
  page.start("tools", "velmoraDesktop.getLiveTools()");
  EXPECT_EQ(page.result("tools")["value"], (Json{{"mode", "standard"}}));
  ASSERT_TRUE(page.server.wait_for_calls("getCreatorAvatar", 1));
  ASSERT_TRUE(page.server.wait_for_calls("getCreatorLiveStatus", 1));
  EXPECT_EQ(page.eval("window.__same"), true);
  // Only the head of each lane has been sent so far: no delete request and a single status
  // request.
  EXPECT_TRUE(page.pending("b"));
  EXPECT_TRUE(page.pending("s2"));
  EXPECT_EQ(page.server.calls("deleteCreatorAvatar").size(), 0u);
  EXPECT_EQ(page.server.calls("getCreatorLiveStatus").size(), 1u);

  // The delete reply is set before the avatar answer, so when the lane moves on the delete request
  // is answered at once.
  page.server.reply("deleteCreatorAvatar", true);
  // This one answer settles both a1 and a2.
  page.server.calls("getCreatorAvatar").at(0).control.answer(FakeLocalServer::json_reply({{"url", "a.png"}}));
  EXPECT_EQ(page.result("a1")["value"], (Json{{"url", "a.png"}}));
  EXPECT_EQ(page.result("a2")["value"], (Json{{"url", "a.png"}}));
  EXPECT_EQ(page.result("b")["value"], true);
  // Still one avatar request on the server, which proves a2 rode on a1's request.
  EXPECT_EQ(page.server.calls("getCreatorAvatar").size(), 1u);

  // A failed call does not stop its lane.
  page.server.calls("getCreatorLiveStatus").at(0).control.answer(FakeLocalServer::json_reply({{"error", "x"}}, 502));
  // The 502 rejects only s1; the lane then sends s2.
  EXPECT_EQ(page.result("s1")["error"], "Desktop operation failed: getCreatorLiveStatus");
  ASSERT_TRUE(page.server.wait_for_calls("getCreatorLiveStatus", 2));
  // The second status request carries 'ola', so the lane kept the order of the calls.
  EXPECT_EQ(page.server.calls("getCreatorLiveStatus").at(1).args, Json::array({"ola"}));
  page.server.calls("getCreatorLiveStatus").at(1).control.answer(FakeLocalServer::json_reply({{"live", true}}));
  EXPECT_EQ(page.result("s2")["value"], (Json{{"live", true}}));

  // Once settled, the same call is sent again.
  page.server.reply("getCreatorAvatar", {{"url", "b.png"}});
  page.start("again", "velmoraDesktop.getCreatorAvatar('ala')");
  EXPECT_EQ(page.result("again")["value"], (Json{{"url", "b.png"}}));
  // The count rises to 2 because the earlier request had settled, so nothing was shared.
  EXPECT_EQ(page.server.calls("getCreatorAvatar").size(), 2u);
}

// loadUserData keeps one promise for the page's life: five calls before the answer and one after
// it return the same object, and a failed load resolves with an empty schema-2 document whose
// updatedAt is 0 and values empty, rather than rejecting.
TEST(Bridge, LoadUserDataIsAskedOnceAndFallsBackToTheEmptyDocument) {
  struct Case {
    const char* name;
    int status;
    Json reply;
    Json expected;
  };
  const Json stored = {{"schema", 2}, {"updatedAt", 5}, {"values", {{"velq-a", "1"}}}};
  const Json empty = {{"schema", 2}, {"updatedAt", 0}, {"values", Json::object()}};
  // Each case builds a fresh page, since the kept promise of one case would otherwise answer the
  // next.
  for (const Case& c : {Case{"stored", 200, stored, stored}, Case{"failed", 500, {{"error", "x"}}, empty}}) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    page.server.hold("loadUserData");
    page.open(bridge_only());
    page.eval("window.__loads = [1,2,3,4,5].map(() => velmoraDesktop.loadUserData()); true");
    ASSERT_TRUE(page.server.wait_for_calls("loadUserData", 1));
    // In the failing case the 500 answer still leads to a resolved result holding the empty
    // document.
    page.server.calls("loadUserData").at(0).control.answer(FakeLocalServer::json_reply(c.reply, c.status));
    page.start("all", "Promise.all(window.__loads)");
    EXPECT_EQ(page.result("all")["value"], Json::array({c.expected, c.expected, c.expected, c.expected, c.expected}));
    // Checks identity, not just equal content, and includes one call made after the promise
    // settled.
    EXPECT_EQ(page.eval("window.__loads.every(p => p === window.__loads[0]) && velmoraDesktop.loadUserData() === window.__loads[0]"),
              true);
    EXPECT_EQ(page.server.calls("loadUserData").size(), 1u);
  }
}

// Sound bytes cross HTTP as base64 strings: reading turns the string into a Uint8Array, saving
// turns an ArrayBuffer or a number array into a string.
TEST(Bridge, CustomSoundBytesTravelAsBase64) {
  ScriptPage page;
  page.server.reply("getCustomSound", {{"id", "s1"}, {"name", "dzwonek"}, {"bytes", "AAEC/w=="}});
  page.server.reply("saveCustomSound", {{"ok", true}});
  page.open(bridge_only());
  // The getter must hand back a Uint8Array and keep the other fields; [0,1,2,255] covers both ends
  // of the byte range.
  page.start("get", "velmoraDesktop.getCustomSound('s1').then(s => [s.bytes instanceof Uint8Array, [...s.bytes], s.name, s.id])");
  EXPECT_EQ(page.result("get")["value"], Json::parse(R"([true,[0,1,2,255],"dzwonek","s1"])"));
  EXPECT_EQ(page.server.calls("getCustomSound").at(0).args, Json::array({"s1"}));

  // 70,000 bytes: three pieces of at most 32,768.
  page.start("big", "(() => { const b = new Uint8Array(70000); for (let i = 0; i < b.length; i++) b[i] = (i * 7) & 255;"
                    " window.__sound = { id: 'big', bytes: b.buffer }; return velmoraDesktop.saveCustomSound(window.__sound)"
                    ".then(r => [r, window.__sound.bytes instanceof ArrayBuffer]); })()");
  // The pattern (i * 7) & 255 makes byte values vary, so a slip at a piece boundary changes some
  // byte; the second element checks that the caller's object still holds its ArrayBuffer after the
  // save.
  EXPECT_EQ(page.result("big")["value"], Json::parse(R"([{"ok":true},true])"));
  // A plain number array is also accepted; 256 + 33 lies outside a byte, and the expected base64
  // below fixes how such a value is stored.
  page.start("small", "velmoraDesktop.saveCustomSound({ id: 'small', bytes: [104, 105, 256 + 33] })");
  EXPECT_EQ(page.result("small")["ok"], true);
  auto saved = page.server.calls("saveCustomSound");
  ASSERT_EQ(saved.size(), 2u);
  std::string expected_big;
  for (int i = 0; i < 70000; ++i) expected_big.push_back(static_cast<char>((i * 7) & 255));
  const Json big = saved[0].args.at(0);
  EXPECT_EQ(big["id"], "big");
  // atob in the page decodes the sent string; the length must be exactly 70,000, and the next
  // check returns the first wrong index or -1 when all bytes match.
  EXPECT_EQ(page.eval("atob(" + dump_json(big["bytes"]) + ").length"), 70000);
  EXPECT_EQ(page.eval("(() => { const s = atob(" + dump_json(big["bytes"]) +
                      "); for (let i = 0; i < s.length; i++) if (s.charCodeAt(i) !== ((i * 7) & 255)) return i; return -1; })()"),
            -1);
  EXPECT_EQ(saved[1].args, Json::parse(R"([{"bytes":"aGkh","id":"small"}])"));
}

// Live events arrive on one streaming request to /__nevri/events as newline-separated JSON lines:
// blank lines are skipped, a line that does not parse is dropped with one console warning, and a
// line may be split across writes.
TEST(Bridge, EventStreamDeliversLinesAndSkipsMalformedOnes) {
  ScriptPage page;
  page.server.reply("connectLive", true);
  page.open(bridge_only());
  page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
  auto stream = page.server.stream(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(page.result("live"), (Json{{"ok", true}, {"value", nullptr}}));
  ASSERT_TRUE(page.server.wait_for_calls("connectLive", 1));
  EXPECT_EQ(page.server.calls("connectLive").at(0).args, Json::array({"s1", "ala"}));
  // The events request must carry the same token as the commands.
  for (const auto& r : page.server.http().requests()) {
    if (r.path() == "/__nevri/events") {
      EXPECT_EQ(r.header("x-velmora-desktop"), page.server.token());
    }
  }

  // This write ends in the middle of an object, so the reader must keep the unfinished tail until
  // the next write completes it.
  stream->write("\n\n{\"id\":\"s1\",\"kind\":\"open\",\"avatar\":\"\"}\n{not json}\n{\"id\":\"s1\",");
  stream->write("\"kind\":\"message\",\"data\":{\"event\":\"chat\",\"data\":{\"comment\":\"cześć\"}}}\n\n");
  // A close for another id is still passed on to the page like any packet.
  stream->write("{\"id\":\"other\",\"kind\":\"close\",\"code\":1000}\n");
  ASSERT_TRUE(page.wait("window.__seen.packets.length === 3"));
  EXPECT_EQ(packets(page),
            R"([{"avatar":"","id":"s1","kind":"open"},)"
            R"({"data":{"data":{"comment":"cześć"},"event":"chat"},"id":"s1","kind":"message"},)"
            R"({"code":1000,"id":"other","kind":"close"}])");
  EXPECT_TRUE(page.wait_console("warning", "Nieprawidłowa ramka lokalnego LIVE"));
  // Exactly one warning, for the single malformed line.
  EXPECT_EQ(page.console("warning").size(), 1u);
  // A close for another id leaves the current connection alone: a stream end still reports it.
  stream->end();
  // The end adds a fourth packet: a 1011 local-stream-closed close for s1, the current connection.
  ASSERT_TRUE(page.wait("window.__seen.packets.length === 4"));
  EXPECT_EQ(dump_json(page.eval("window.__seen.packets[3]")),
            R"({"code":1011,"id":"s1","kind":"close","reason":"local-stream-closed"})");
}

// The events stream has a 28 s idle timer that every received chunk, even a bare line feed,
// restarts; when it fires with a current connection the page gets a local-stream-timeout close,
// and the stream is shut either way.
TEST(Bridge, KeepAlivesHoldTheStreamAndSilenceEndsIt) {
  ScriptPage page;
  page.server.reply("connectLive", true);
  page.server.reply("disconnectLive", nullptr);
  page.open(bridge_only());
  page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
  auto first = page.server.stream(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(page.result("live")["ok"], true);
  // Bare line feeds re-arm the 28 s idle timer.
  for (int i = 0; i < 3; ++i) {
    // Three rounds of 20 s each stay under 28 s, so only the keep-alives keep the stream open
    // through 60 s.
    page.advance(20000);
    first->write("\n");
    // Waiting until a 28,000 ms timer is pending makes sure the restarted timer exists before the
    // clock moves again.
    ASSERT_TRUE(page.wait("window.__testClock.pending().includes(28000)"));
  }
  EXPECT_EQ(packets(page), "[]");
  // 27,999 ms after the last keep-alive nothing has fired; one more millisecond reaches 28,000 ms.
  page.advance(27999);
  EXPECT_EQ(packets(page), "[]");
  page.advance(1);
  EXPECT_EQ(packets(page), R"([{"code":1011,"id":"s1","kind":"close","reason":"local-stream-timeout"}])");
  // The timed-out stream is also closed on the server side.
  EXPECT_TRUE(first->wait_closed());

  // Without a current connection the time-out closes the stream silently.
  page.start("again", "velmoraDesktop.connectLive('s2', 'ala')");
  auto second = page.server.stream(1);
  ASSERT_TRUE(second);
  EXPECT_EQ(page.result("again")["ok"], true);
  // disconnectLive leaves no current connection, so the later time-out has no id to report.
  page.eval("velmoraDesktop.disconnectLive('s2'); true");
  ASSERT_TRUE(page.server.wait_for_calls("disconnectLive", 1));
  page.advance(28000);
  EXPECT_TRUE(second->wait_closed());
  // The count stays at 1, the timeout close of the first connection.
  EXPECT_EQ(page.eval("window.__seen.packets.length"), 1);
  // The next connectLive opens a new stream.
  page.start("third", "velmoraDesktop.connectLive('s3', 'ala')");
  // stream(2) is the third stream, so a connectLive after a closed stream opens a new one.
  EXPECT_TRUE(page.server.stream(2));
  EXPECT_EQ(page.result("third")["ok"], true);
}

// A clean end and a dropped connection give the same local-stream-closed close; the unfinished
// second line is discarded, not delivered.
TEST(Bridge, AStreamThatEndsOrBreaksClosesTheConnection) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "ended");
    ScriptPage page;
    page.server.reply("connectLive", true);
    page.open(bridge_only());
    page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
    auto stream = page.server.stream(0);
    ASSERT_TRUE(stream);
    EXPECT_EQ(page.result("live")["ok"], true);
    // The trailing fragment has no line feed, so it must never reach the page.
    stream->write("{\"id\":\"s1\",\"kind\":\"open\"}\n{\"id\":\"s1\",\"kind\":\"mess");
    if (drop) stream->drop();
    else stream->end();
    ASSERT_TRUE(page.wait("window.__seen.packets.length === 2"));
    EXPECT_EQ(packets(page),
              R"([{"id":"s1","kind":"open"},{"code":1011,"id":"s1","kind":"close","reason":"local-stream-closed"}])");
  }
}

// When the events request fails before its stream opens, with a 503 or a dropped connection,
// connectLive still resolves with null, the page gets exactly one local-rpc close, and no
// connectLive command reaches the server.
TEST(Bridge, AStreamThatFailsBeforeOpeningGivesOneLocalRpcClose) {
  struct Case {
    const char* name;
    TestReply reply;
  };
  TestReply dropped;
  dropped.drop = true;
  for (const Case& c : {Case{"status 503", FakeLocalServer::json_reply({{"error", "busy"}}, 503)},
                        Case{"connection dropped", dropped}}) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    // Every events request gets the same failure in this case.
    page.server.events([r = c.reply]() -> std::optional<TestReply> { return r; });
    page.server.reply("connectLive", true);
    page.open(bridge_only());
    page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
    EXPECT_EQ(page.result("live"), (Json{{"ok", true}, {"value", nullptr}}));
    // A full minute of fake time shows no retry or later timer adds a second close.
    page.advance(60000);
    EXPECT_EQ(packets(page), R"([{"code":1011,"id":"s1","kind":"close","reason":"local-rpc"}])");
    EXPECT_EQ(page.server.calls("connectLive").size(), 0u);
  }
}

// A false reply means refused: close code 1008 and no reason; an HTTP failure gives 1011 with
// reason local-rpc; both resolve connectLive with null.
TEST(Bridge, ConnectLiveRefusedOrFailedBecomesACloseFromTheBridge) {
  struct Case {
    const char* name;
    TestReply reply;
    const char* packet;
  };
  for (const Case& c :
       {Case{"refused", FakeLocalServer::json_reply(false), R"({"code":1008,"id":"s1","kind":"close"})"},
        Case{"failed", FakeLocalServer::json_reply({{"error", "x"}}, 500),
             R"({"code":1011,"id":"s1","kind":"close","reason":"local-rpc"})"}}) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    page.server.command("connectLive", [r = c.reply](const CommandCall&) { return r; });
    page.open(bridge_only());
    page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
    EXPECT_EQ(page.result("live"), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(packets(page), std::string("[") + c.packet + "]");
  }
}

// When two connectLive calls start together only the later one is sent and one stream is opened;
// both promises still resolve.
TEST(Bridge, TheSecondOfTwoQuickConnectsWins) {
  ScriptPage page;
  page.server.reply("connectLive", true);
  page.open(bridge_only());
  page.start("both", "Promise.all([velmoraDesktop.connectLive('first', 'ala'), velmoraDesktop.connectLive('second', 'ola')])");
  EXPECT_EQ(page.result("both")["ok"], true);
  auto calls = page.server.calls("connectLive");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, Json::array({"second", "ola"}));
  EXPECT_EQ(page.server.stream_count(), 1u);
  auto stream = page.server.stream(0);
  stream->end();
  ASSERT_TRUE(page.wait("window.__seen.packets.length === 1"));
  // The stream's end reports a close only for 'second', the connection that won.
  EXPECT_EQ(packets(page), R"([{"code":1011,"id":"second","kind":"close","reason":"local-stream-closed"}])");
}

// The stream reader delivers packets in slices and yields to the page's task queue after about 8
// ms of work, so a long burst does not lock the page.
TEST(Bridge, ABurstYieldsToThePageEvery8Ms) {
  ScriptPage page;
  page.server.reply("connectLive", true);
  page.open(bridge_only());
  // Each packet keeps the page busy for 1 ms; the first one queues a task of the page's own.
  page.eval("window.__order = []; velmoraDesktop.onLive(p => { if (typeof p !== 'number') return; window.__order.push(p);"
            " if (p === 0) { const c = new MessageChannel(); c.port1.onmessage = () => window.__order.push('page');"
            " c.port2.postMessage(0); } const end = performance.now() + 1; while (performance.now() < end) {} }); true");
  // The listener skips anything that is not a number, so only the numbered lines of the burst are
  // recorded.
  page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
  auto stream = page.server.stream(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(page.result("live")["ok"], true);
  // Tiny lines, so the whole burst arrives in one read: only the reader's yield lets the page in.
  std::string burst;
  for (int i = 0; i < 200; ++i) burst += std::to_string(i) + "\n";
  stream->write(burst);
  // 200 numbers plus one 'page' marker make 201 entries.
  ASSERT_TRUE(page.wait("window.__order.length === 201"));
  const Json order = page.eval("window.__order");
  // page_at records where the page's MessageChannel task ran; numbers keeps the packet order.
  int page_at = -1;
  std::vector<int> numbers;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (order[i] == "page") page_at = static_cast<int>(i);
    else numbers.push_back(order[i].get<int>());
  }
  // The page's task ran after the first slice (about 8 packets, fewer on a busy
  // machine), not after the whole burst.
  EXPECT_GE(page_at, 1);
  EXPECT_LT(page_at, 60);
  // Packets stay in order across slices.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(numbers[i], i);
}

// A throwing listener, a non-function listener and page code that replaces fetch, JSON.parse,
// JSON.stringify, setTimeout and console.error must not stop packet delivery or commands; the
// bridge is expected not to depend on those globals at call time.
TEST(Bridge, AMisbehavingPageDoesNotStopTheBridge) {
  ScriptPage page;
  page.server.reply("connectLive", true);
  page.server.reply("getLiveTools", {{"mode", "standard"}});
  page.open(bridge_only());
  // The first listener throws on every packet, yet the second must still run; onLive(42) must not
  // throw, since the eval has to return true.
  page.eval("window.__after = []; velmoraDesktop.onLive(() => { throw new Error('page bug'); });"
            " velmoraDesktop.onLive(p => window.__after.push(p.n)); velmoraDesktop.onLive(42); true");
  page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
  auto stream = page.server.stream(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(page.result("live")["ok"], true);
  page.eval("window.fetch = () => { throw new Error('no fetch'); }; JSON.parse = () => { throw new Error('no parse'); };"
            " JSON.stringify = () => { throw new Error('no stringify'); }; window.setTimeout = null;"
            " console.error = () => { throw new Error('no console'); }; true");
  std::string flood;
  // 5,000 lines in one write also run the sliced delivery many times with a listener that throws
  // each time.
  for (int i = 0; i < 5000; ++i) flood += "{\"id\":\"s1\",\"kind\":\"message\",\"n\":" + std::to_string(i) + "}\n";
  stream->write(flood);
  ASSERT_TRUE(page.wait("window.__after.length === 5000"));
  page.start("tools", "velmoraDesktop.getLiveTools()");
  EXPECT_EQ(page.result("tools")["value"], (Json{{"mode", "standard"}}));
  // A packet after the command checks that the stream is still being read; 5,001 packets seen
  // means none were lost.
  stream->write("{\"id\":\"s1\",\"kind\":\"message\",\"n\":-1}\n");
  ASSERT_TRUE(page.wait("window.__after.length === 5001 && window.__after[5000] === -1"));
  EXPECT_EQ(page.eval("window.__seen.packets.length"), 5001);
}

// When the page unloads, the bridge closes the stream and must not dispatch a close packet to the
// page that is going away.
TEST(Bridge, LeavingThePageClosesTheStreamWithoutAPacket) {
  ScriptPage page;
  page.server.reply("connectLive", true);
  page.open(bridge_only());
  page.start("live", "velmoraDesktop.connectLive('s1', 'ala')");
  auto stream = page.server.stream(0);
  ASSERT_TRUE(stream);
  EXPECT_EQ(page.result("live")["ok"], true);
  // A packet dispatched while the page goes away would be kept in the tab's session storage.
  page.eval("velmoraDesktop.onLive(p => sessionStorage.setItem('__leftWith', JSON.stringify(p))); location.reload(); true");
  EXPECT_TRUE(stream->wait_closed());
  // After the reload the bridge is installed again with an empty packet list.
  ASSERT_TRUE(page.wait("document.readyState === 'complete' && window.__seen && window.__seen.packets.length === 0"));
  EXPECT_EQ(page.eval("sessionStorage.getItem('__leftWith')"), nullptr);
}


// Speech by the account service, straight through the bridge.
TEST(BridgeSpeech, TextVoiceAndAnswerDecideTheOutcome) {
  // Each case gives a voice, a text expression, an optional service reply, the expected outcome
  // and the expected quota notifications; bad voice or text fails in the page without any request,
  // and only the answers with a status above 200 and the successes add a notification.
  struct Case {
    const char* name;
    std::string voice;
    std::string text;  // a JavaScript expression
    std::optional<TestReply> reply;
    Json expected;     // {ok, error} or {ok, bytes}
    std::string quota; // the notifications, as JSON
  };
  // The expected length shows wav(n) gives 44 + 2 × n bytes, so (4,000,000 − 44) / 2 = 1,999,978
  // lands exactly on the 4,000,000-byte limit.
  TestReply big = wav_reply();
  big.body = wav((4'000'000 - 44) / 2);
  // too_big declares 4,000,001 bytes through generated_size, one byte over the limit.
  TestReply too_big = TestReply::text(200, "", "audio/wav");
  too_big.generated_size = 4'000'001;
  TestReply not_wave = wav_reply();
  // Bytes 8 to 11 of a WAV file hold the WAVE tag, so changing byte 11 breaks the format check.
  not_wave.body[11] = 'X';
  // wav(0) is only a header with no samples, which is rejected as audio.
  TestReply header_only = TestReply::text(200, wav(0), "audio/wav");
  // 320 characters pass and 321 fail; 401, 429 and 500 map to auth, limit and unavailable, each
  // notifying the body or {} when it is not JSON; type matching ignores case and parameters and
  // accepts audio/wave, but audio/mpeg and text/html fail with no notification.
  const std::vector<Case> cases = {
      {"unknown voice", "piper-none", "'cześć'", std::nullopt, {{"ok", false}, {"error", "server-tts-voice"}}, "[]"},
      {"blank text", "piper-gosia", "' \\n\\t '", std::nullopt, {{"ok", false}, {"error", "server-tts-text"}}, "[]"},
      {"321 characters", "piper-gosia", "'x'.repeat(321)", std::nullopt, {{"ok", false}, {"error", "server-tts-text"}}, "[]"},
      {"not text", "piper-gosia", "42", std::nullopt, {{"ok", false}, {"error", "server-tts-text"}}, "[]"},
      {"320 characters", "piper-gosia", "'x'.repeat(320)", wav_reply(), {{"ok", true}, {"bytes", 844}}, "[null]"},
      {"401", "piper-amy", "'hi'", FakeLocalServer::json_reply({{"error", "auth"}, {"left", 0}}, 401),
       {{"ok", false}, {"error", "server-tts-auth"}}, R"([{"error":"auth","left":0}])"},
      {"429", "piper-gosia", "'hi'", FakeLocalServer::json_reply({{"error", "limit"}}, 429),
       {{"ok", false}, {"error", "server-tts-limit"}}, R"([{"error":"limit"}])"},
      {"500 without JSON", "piper-gosia", "'hi'", TestReply::text(500, "oops"),
       {{"ok", false}, {"error", "server-tts-unavailable"}}, "[{}]"},
      {"html", "piper-gosia", "'hi'", TestReply::text(200, "<p>", "text/html"),
       {{"ok", false}, {"error", "server-tts-audio"}}, "[]"},
      {"type with parameters", "piper-gosia", "'hi'", wav_reply("Audio/X-WAV; codec=1"), {{"ok", true}, {"bytes", 844}}, "[null]"},
      {"audio/wave", "piper-gosia", "'hi'", wav_reply("audio/wave"), {{"ok", true}, {"bytes", 844}}, "[null]"},
      {"audio/mpeg", "piper-gosia", "'hi'", wav_reply("audio/mpeg"), {{"ok", false}, {"error", "server-tts-audio"}}, "[]"},
      {"not WAVE", "piper-gosia", "'hi'", not_wave, {{"ok", false}, {"error", "server-tts-audio"}}, "[]"},
      {"header only", "piper-gosia", "'hi'", header_only, {{"ok", false}, {"error", "server-tts-audio"}}, "[]"},
      {"4,000,000 bytes", "piper-gosia", "'hi'", big, {{"ok", true}, {"bytes", 4'000'000}}, "[null]"},
      {"4,000,001 bytes", "piper-gosia", "'hi'", too_big, {{"ok", false}, {"error", "server-tts-audio"}}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    SpeechEndpoint speech(page.server);
    if (c.reply) speech.push(*c.reply);
    page.open(bridge_only());
    // The voice is quoted with dump_json, but the text goes in as raw JavaScript, so the
    // non-string 42 can be tested; a success is reduced to the audio's byte length.
    page.start("tts", "velmoraDesktop.synthesizePiper(" + dump_json(Json(c.voice)) + ", " + c.text +
                          ").then(r => r.ok ? { ok: r.ok, bytes: r.audio instanceof Uint8Array ? r.audio.length : null } : r)");
    EXPECT_EQ(page.result("tts")["value"], c.expected);
    EXPECT_EQ(dump_json(page.eval("window.__seen.quota")), c.quota);
    std::vector<TestRequest> requests;
    for (const auto& r : page.server.http().requests()) {
      if (r.path() == "/api/tts/synthesize") requests.push_back(r);
    }
    // A request exists only when a reply was queued, since the voice and text checks fail before
    // anything is sent.
    ASSERT_EQ(requests.size(), c.reply ? 1u : 0u);
    if (c.reply) {
      // piper-amy maps to en_US-amy-medium and every other sent case to pl_PL-gosia-medium; the
      // body always has rate 1.
      const std::string voice_id = c.voice == "piper-amy" ? "en_US-amy-medium" : "pl_PL-gosia-medium";
      const Json text = page.eval(c.text);
      EXPECT_EQ(Json::parse(requests[0].body), (Json{{"rate", 1}, {"text", text}, {"voice", voice_id}}));
      EXPECT_EQ(requests[0].method, "POST");
      EXPECT_EQ(requests[0].header("accept"), "audio/wav");
      EXPECT_EQ(requests[0].header("content-type"), "application/json");
      // The local server relays a POST only with the session token.
      EXPECT_EQ(requests[0].header("x-velmora-desktop"), page.server.token());
    }
  }
}

// Speech has a 30 s time-out that resolves with server-tts-timeout rather than rejecting; a new
// request aborts the running one with AbortError, and cancelPiperSynthesis aborts it and resolves
// with {ok: true}.
TEST(BridgeSpeech, ASlowServiceTimesOutAndANewRequestCancelsTheRunningOne) {
  ScriptPage page;
  SpeechEndpoint speech(page.server);
  page.open(bridge_only());
  page.start("slow", "velmoraDesktop.synthesizePiper('piper-gosia', 'raz')");
  ASSERT_TRUE(speech.held(0));
  // At 29,999 ms still pending; one more millisecond reaches 30,000 ms.
  page.advance(29999);
  EXPECT_TRUE(page.pending("slow"));
  page.advance(1);
  EXPECT_EQ(page.result("slow")["value"], (Json{{"ok", false}, {"error", "server-tts-timeout"}}));

  page.start("first", "velmoraDesktop.synthesizePiper('piper-gosia', 'dwa')");
  ASSERT_TRUE(speech.held(1));
  // The reply is queued only after the first request is held, so the second request is the one
  // that gets it.
  speech.push(wav_reply());
  page.start("second", "velmoraDesktop.synthesizePiper('piper-gosia', 'trzy').then(r => r.ok)");
  EXPECT_EQ(page.result("first")["name"], "AbortError");
  EXPECT_EQ(page.result("second")["value"], true);

  page.start("third", "velmoraDesktop.synthesizePiper('piper-gosia', 'cztery')");
  auto third = speech.held(2);
  ASSERT_TRUE(third);
  page.start("cancel", "velmoraDesktop.cancelPiperSynthesis()");
  EXPECT_EQ(page.result("cancel")["value"], (Json{{"ok", true}}));
  EXPECT_EQ(page.result("third")["name"], "AbortError");
  // A cancelled request tells the page nothing.
  third->answer(FakeLocalServer::json_reply({{"error", "auth"}}, 401));
  // The late 401 adds nothing; the single null comes from the earlier successful request.
  EXPECT_EQ(dump_json(page.eval("window.__seen.quota")), "[null]");
}

// The bridge installs itself only in a top frame whose origin matches the one it was built for.
TEST(Bridge, TheScriptRunsOnlyInTheTopFrameOfItsOwnOrigin) {
  ScriptPage page;
  // A second fake server gives a different origin for the same fixture page.
  FakeLocalServer elsewhere;
  elsewhere.page("/app.html", injected_fixture("app.html"));
  // Built for the first server's origin, loaded on another one: nothing is installed.
  page.open(bridge_only());
  EXPECT_EQ(page.eval("typeof window.velmoraDesktop"), "object");
  page.eval("location.href = " + dump_json(Json(elsewhere.url("/app.html"))) + "; true");
  ASSERT_TRUE(page.wait("location.origin === " + dump_json(Json(elsewhere.origin())) + " && document.readyState === 'complete'"));
  EXPECT_EQ(page.eval("typeof window.velmoraDesktop"), "undefined");
  // A frame of the same origin gets nothing either (served without the policy that forbids frames).
  page.server.http().route("/framed.html", [](const TestRequest&) {
    return TestReply::text(200, "<!doctype html><iframe src=\"/inner.html\"></iframe>", "text/html");
  });
  page.server.http().route("/inner.html", [](const TestRequest&) {
    return TestReply::text(200, "<!doctype html><title>inner</title>", "text/html");
  });
  page.eval("location.href = " + dump_json(Json(page.server.url("/framed.html"))) + "; true");
  ASSERT_TRUE(page.wait("location.pathname === '/framed.html' && document.readyState === 'complete' &&"
                        " document.querySelector('iframe').contentDocument.readyState === 'complete'"));
  // The top frame of the right origin has the bridge, while its same-origin iframe does not.
  EXPECT_EQ(page.eval("[typeof window.velmoraDesktop, typeof document.querySelector('iframe').contentWindow.velmoraDesktop]"),
            Json::parse(R"(["object","undefined"])"));
}

// The smoke checks of the desktop smoke mode.
constexpr const char* kShown = "window.__velmoraDesktopShown = true; window.dispatchEvent(new Event('velq-desktop-shown')); true";

// Turns on smoke mode for the main window, which the smoke tests see report itself as "main";
// creator, when given, starts the live check.
PageSetup smoke_main(std::optional<std::string> creator = std::nullopt) {
  PageSetup s;
  s.smoke = true;
  s.creator = std::move(creator);
  return s;
}

// Lists command names in the order the server recorded them, so tests can compare positions.
std::vector<std::string> names_of(const std::vector<CommandCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.name);
  return out;
}

// Collects the text of every rendererSmokeStep call, the progress lines of the live check.
std::vector<std::string> steps(ScriptPage& page) {
  std::vector<std::string> out;
  for (const auto& c : page.server.calls("rendererSmokeStep")) out.push_back(c.args.at(0).get<std::string>());
  return out;
}

void script_smoke_peer(FakeLocalServer& server, const std::string& mode = "standard") {
  server.reply("getLiveTools", {{"mode", mode}, {"relayEnabled", false}});
  server.reply("openObsSettings", nullptr);
  server.reply("rendererSmokeReady", nullptr);
  server.reply("rendererSmokeStep", nullptr);
  server.reply("disconnectLive", nullptr);
  server.reply("connectLive", true);
  server.reply("obsGetStatus", {{"host", "127.0.0.1"}, {"port", 4455}});
}

// The main window first verifies its page, then waits for the shown signal; only then does it open
// the OBS window with "pl" and report ready.
TEST(BridgeSmoke, TheMainWindowWaitsUntilShownThenOpensTheObsWindow) {
  ScriptPage page;
  script_smoke_peer(page.server);
  page.open(smoke_main());
  ASSERT_TRUE(page.server.wait_for_calls("getLiveTools", 1));
  // Verified, but not shown yet: nothing more happens (a later fetch's answer
  // arrives after the reply to getLiveTools).
  page.eval("fetch('/app.css').then(r => r.text()).then(() => true)");
  // A full minute of fake time does not make the window go on without being shown.
  page.advance(60000);
  EXPECT_EQ(page.server.calls("rendererSmokeReady").size(), 0u);
  EXPECT_EQ(page.server.calls("openObsSettings").size(), 0u);
  // kShown sets the shown flag and dispatches velq-desktop-shown, the signal the main window waits
  // for.
  page.eval(kShown);
  ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeReady", 1));
  EXPECT_EQ(page.server.calls("openObsSettings").at(0).args, Json::array({"pl"}));
  EXPECT_EQ(page.server.calls("rendererSmokeReady").at(0).args, Json::array({"main", true}));
  const auto order = names_of(page.server.calls());
  const auto obs = std::find(order.begin(), order.end(), "openObsSettings");
  const auto ready = std::find(order.begin(), order.end(), "rendererSmokeReady");
  // openObsSettings must come before rendererSmokeReady in the server's call order.
  EXPECT_LT(obs - order.begin(), ready - order.begin());
  // Without a creator no live check runs, so no steps are reported.
  EXPECT_EQ(page.server.calls("rendererSmokeStep").size(), 0u);
}

// Each case breaks one check by editing the served fixture text; the main window then reports
// false at once, without being shown, and never opens the OBS window.
TEST(BridgeSmoke, AMainWindowThatFailsACheckReportsAtOnce) {
  struct Case {
    const char* name;
    std::string from;  // in app.html, app.css or app.js
    std::string to;
    std::string mode = "standard";
  };
  const std::vector<Case> cases = {
      {"no #betaGate", "<div id=\"betaGate\"></div>", ""},
      {"no #settings", "id=\"settings\"", "id=\"settings-elsewhere\""},
      {"browser mode", "", "", "browser"},
      {"no voices", "window.VelmoraPiperVoices = [", "window.VelmoraPiperVoices = []; window.__unused = ["},
      {"heading in row 2", ".app > .nova-heading { grid-row-start: 1; }", ".app > .nova-heading { grid-row-start: 2; }"},
      {"thick top border", "border-top: 1px solid", "border-top: 2px solid"},
      {"menu bar shown", "<div id=\"betaGate\"></div>", "<div id=\"betaGate\"></div><div class=\"desktop-menu-bar\">Menu</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    script_smoke_peer(page.server, c.mode);
    for (const char* file : {"app.html", "app.css", "app.js"}) {
      std::string text = injected_fixture(file);
      // Only the first occurrence is replaced, and only in files that contain it; an empty from
      // leaves all three files as they are, as the browser-mode case needs.
      if (!c.from.empty() && text.find(c.from) != std::string::npos) text.replace(text.find(c.from), c.from.size(), c.to);
      // The content type follows the file name.
      page.server.page(std::string("/") + file, text,
                       file == std::string("app.html") ? "text/html; charset=utf-8"
                       : file == std::string("app.css") ? "text/css; charset=utf-8"
                                                        : "text/javascript; charset=utf-8");
    }
    page.open(smoke_main());
    ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeReady", 1));
    EXPECT_EQ(page.server.calls("rendererSmokeReady").at(0).args, Json::array({"main", false}));
    EXPECT_EQ(page.server.calls("openObsSettings").size(), 0u);
  }
  // A hidden menu bar is fine.
  ScriptPage page;
  script_smoke_peer(page.server);
  std::string html = injected_fixture("app.html");
  // 25 is the length of the betaGate div text being replaced.
  html.replace(html.find("<div id=\"betaGate\"></div>"), 25,
               "<div id=\"betaGate\"></div><div class=\"desktop-menu-bar\" style=\"display:none\">Menu</div>");
  page.server.page("/app.html", html);
  page.open(smoke_main());
  page.eval(kShown);
  ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeReady", 1));
  EXPECT_EQ(page.server.calls("rendererSmokeReady").at(0).args, Json::array({"main", true}));
}

TEST(BridgeSmoke, TheObsWindowChecksItsPageAndTheObsHost) {
  struct Case {
    const char* name;
    std::string path;
    Json status;
    bool verified;
  };
  for (const Case& c : {Case{"verified", "/obs.html", {{"host", "127.0.0.1"}}, true},
                        Case{"another host", "/obs.html", {{"host", "localhost"}}, false},
                        Case{"not the OBS page", "/app.html", {{"host", "127.0.0.1"}}, false}}) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    script_smoke_peer(page.server);
    page.server.reply("obsGetStatus", c.status);
    PageSetup setup;
    setup.label = "velmora-obs";
    setup.smoke = true;
    setup.path = c.path;
    page.open(setup);
    ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeReady", 1));
    EXPECT_EQ(page.server.calls("rendererSmokeReady").at(0).args, Json::array({"obs", c.verified}));
    EXPECT_EQ(page.server.calls("getLiveTools").size(), 0u);
  }
}

TEST(BridgeSmoke, TheLiveCheckPassesWithChatAfterTheStabilityTimer) {
  ScriptPage page;
  script_smoke_peer(page.server);
  // The creator " @ala " must reach connectLive as "ala", so spaces and the @ are stripped.
  page.open(smoke_main(" @ala "));
  page.eval(kShown);
  auto stream = page.server.stream(0);
  ASSERT_TRUE(stream);
  ASSERT_TRUE(page.server.wait_for_calls("connectLive", 1));
  const Json args = page.server.calls("connectLive").at(0).args;
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], "ala");
  const std::string id = args[0].get<std::string>();
  // The check makes up its own connection id, 36 characters long.
  EXPECT_EQ(id.size(), 36u);
  const std::string quoted = dump_json(Json(id));
  // Once the 8,000 ms connectLive timer is gone, the reply has arrived, so packets sent now belong
  // to a known connection.
  ASSERT_TRUE(page.wait("!window.__testClock.pending().includes(8000)"));
  stream->write("{\"id\":" + quoted + ",\"kind\":\"open\"}\n");
  // Only chat events for the check's own id count: the other id's chat and the gift are skipped,
  // which gives the count of 2 in the last step.
  stream->write("{\"id\":" + quoted + ",\"kind\":\"message\",\"data\":{\"event\":\"chat\",\"data\":{}}}\n"
                "{\"id\":\"someone-else\",\"kind\":\"message\",\"data\":{\"event\":\"chat\",\"data\":{}}}\n"
                "{\"id\":" + quoted + ",\"kind\":\"message\",\"data\":{\"event\":\"gift\",\"data\":{}}}\n"
                "{\"id\":" + quoted + ",\"kind\":\"message\",\"data\":{\"event\":\"chat\",\"data\":{}}}\n");
  // Five packets: the open plus the four message lines, since the page records every line.
  ASSERT_TRUE(page.wait("window.__seen.packets.length === 5"));
  // Waiting for three steps makes sure the open was seen, so the stability timer has started
  // before the clock moves.
  ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeStep", 3));
  // After 8 s of stability with chat received, the check passes and reports ready true.
  page.advance(8000);
  ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeReady", 1));
  EXPECT_EQ(page.server.calls("rendererSmokeReady").at(0).args, Json::array({"main", true}));
  EXPECT_EQ(steps(page), (std::vector<std::string>{"Otwieranie kanału WebView2 do rdzenia natywnego…",
                                                   "Kanał otwarty. Uruchamiam konektor TikTok.",
                                                   "Odebrano otwarcie TikTok LIVE.", "Odebrano wiadomości czatu: 2."}));
  // The check disconnects its own connection by id once done.
  EXPECT_EQ(page.server.calls("disconnectLive").at(0).args, Json::array({id}));
  EXPECT_EQ(page.server.calls("openObsSettings").size(), 1u);
}

// The live check fails on a close from the connection, on an open with no chat within the
// stability timer, on nothing within 26 s, and on an events stream that cannot open; each reports
// main as false and opens no OBS window.
TEST(BridgeSmoke, TheLiveCheckFails) {
  struct Case {
    const char* name;
    bool stream_fails;
    std::string packets;  // ID stands for the check's id
    int advance;
    std::vector<std::string> last_steps;
  };
  const std::vector<Case> cases = {
      {"closed by the connection", false, "{\"id\":ID,\"kind\":\"close\",\"code\":4404,\"reason\":null}\n", 0,
       {"Kanał zgłosił kod 4404.", "Odebrano wiadomości czatu: 0."}},
      {"no chat before the stability timer", false, "{\"id\":ID,\"kind\":\"open\"}\n", 8000,
       {"Odebrano otwarcie TikTok LIVE.", "Odebrano wiadomości czatu: 0."}},
      {"nothing within 26 s", false, "", 26000,
       {"Kanał otwarty. Uruchamiam konektor TikTok.", "Odebrano wiadomości czatu: 0."}},
      {"no event stream", true, "", 0, {"Otwieranie kanału: Desktop event stream unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPage page;
    script_smoke_peer(page.server);
    if (c.stream_fails) {
      page.server.events([]() -> std::optional<TestReply> { return FakeLocalServer::json_reply({{"error", "x"}}, 503); });
    }
    page.open(smoke_main("ala"));
    page.eval(kShown);
    if (!c.stream_fails) {
      auto stream = page.server.stream(0);
      ASSERT_TRUE(stream);
      ASSERT_TRUE(page.server.wait_for_calls("connectLive", 1));
      // The reply to connectLive has arrived once its 8 s time-out is gone.
      ASSERT_TRUE(page.wait("!window.__testClock.pending().includes(8000)"));
      const std::string id = dump_json(page.server.calls("connectLive").at(0).args.at(0));
      std::string text = c.packets;
      // Every ID placeholder becomes the check's own quoted id.
      for (auto at = text.find("ID"); at != std::string::npos; at = text.find("ID")) text.replace(at, 2, id);
      // One packet per line, so the wait below knows how many to expect.
      const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
      if (!text.empty()) stream->write(text);
      ASSERT_TRUE(page.wait("window.__seen.packets.length >= " + std::to_string(lines)));
      // In the stability case the open step must be recorded before the clock moves, or the timer
      // would not yet be running.
      if (c.advance == 8000) {
        ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeStep", 3));
      }
      if (c.advance > 0) page.advance(c.advance);
    }
    ASSERT_TRUE(page.server.wait_for_calls("rendererSmokeReady", 1));
    EXPECT_EQ(page.server.calls("rendererSmokeReady").at(0).args, Json::array({"main", false}));
    const auto all = steps(page);
    ASSERT_GE(all.size(), c.last_steps.size());
    // Only the last steps are compared, since earlier steps are the same in every case.
    EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<long>(c.last_steps.size()), all.end()), c.last_steps);
    EXPECT_EQ(page.server.calls("openObsSettings").size(), 0u);
  }
}

}  // namespace
}  // namespace velmora::testing
