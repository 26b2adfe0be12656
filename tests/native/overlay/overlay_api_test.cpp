// The overlay API driven directly with requests held in memory, against a
// real database file and a loopback account service.
#include <cctype>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "platform/random.hpp"
#include "base/text.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/state.hpp"
#include "native/overlay/session.hpp"
#include "overlay_test_support.hpp"
#include "support/files.hpp"

namespace velmora::overlay {
namespace {

using testing::ApiHarness;
using testing::Call;
using testing::kCookie;
using testing::kOrigin;
using testing::Result;
using testing::TestReply;

// Every JSON reply checked below must carry exactly these three headers with these values.
constexpr std::string_view kJsonHeaders[][2] = {
    {"content-type", "application/json"}, {"cache-control", "no-store"}, {"referrer-policy", "no-referrer"}};

// Casts to unsigned char because passing a negative char to std::toupper is undefined. In the
// default C locale only ASCII letters change.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Besides checking each value, the count check makes any extra header a failure.
void expect_json_headers(const Result& r) {
  for (const auto& h : kJsonHeaders) EXPECT_EQ(r.header(std::string(h[0])), std::string(h[1])) << h[0];
  EXPECT_EQ(r.headers.size(), 3u);
}

// Each event is a like with likeCount 2 from viewer "v", with ids "e0", "e1" and so on. Three
// events therefore add 6 to the like total.
std::string events_body(std::string source, int count, bool connected = true) {
  Json events = Json::array();
  for (int i = 0; i < count; ++i) {
    events.push_back({{"id", "e" + std::to_string(i)}, {"kind", "like"}, {"uniqueId", "v"}, {"likeCount", 2}});
  }
  return dump_json(Json{{"source", source}, {"creator", "creator"}, {"connected", connected}, {"events", events}});
}

// Reads runtime_json straight from the database. It gives nullopt when there is no row, the step
// fails, or the column is not text, as with NULL before any state is written. Tests use it to
// prove a request wrote nothing.
std::optional<std::string> stored_runtime(ApiHarness& h) {
  SqliteDb db = h.raw();
  auto stmt = db.prepare("SELECT runtime_json FROM obs_overlays WHERE user_id='user-1'");
  if (!stmt || !stmt->step().value_or(false) || stmt->column_type(0) != SqliteType::text) return std::nullopt;
  return std::string(stmt->column_text(0));
}

// Every route with the rule that lets it in, and what it answers.
TEST(ObsApi, RoutesAndTheirRules) {
  ApiHarness h;
  const std::string token = h.token();
  // origin and cookie say whether kOrigin and kCookie are added as headers; an empty error means
  // only the status is checked.
  struct Case {
    const char* method;
    std::string target;
    bool origin;
    bool cookie;
    std::string body;
    unsigned status;
    std::string error;
  };
  // Read together: GET needs a session but no origin, while other methods need the exact origin
  // first, then a session. The snapshot takes only a link token, and only on GET. An unknown
  // method or path answers 404 only after both checks pass. A media path whose id has the wrong
  // form is handled as an app request.
  const std::vector<Case> cases = {
      {"GET", "/api/obs", false, true, "", 200, ""},
      {"GET", "/api/obs", false, false, "", 403, std::string(kSignInText)},
      {"PUT", "/api/obs", true, true, "{}", 200, ""},
      {"PUT", "/api/obs", false, true, "{}", 403, "Invalid origin"},
      {"POST", "/api/obs/revoke", false, true, "", 403, "Invalid origin"},
      {"GET", "/api/obs/media", false, true, "", 200, ""},
      {"POST", "/api/obs/events", true, true, events_body("tab", 1), 200, ""},
      {"POST", "/api/obs/events", true, false, events_body("tab", 1), 403, std::string(kSignInText)},
      {"POST", "/api/obs/control", true, true, R"({"action":"jar-reset"})", 200, ""},
      {"POST", "/api/obs/control", false, true, R"({"action":"jar-reset"})", 403, "Invalid origin"},
      {"GET", "/api/obs/snapshot?token=" + token, false, false, "", 200, ""},
      {"GET", "/api/obs/snapshot", false, false, "", 401, "Invalid overlay link"},
      // Not public unless GET: the origin rule, then the session, then 404.
      {"POST", "/api/obs/snapshot?token=" + token, false, true, "", 403, "Invalid origin"},
      {"POST", "/api/obs/snapshot?token=" + token, true, true, "", 404, "Not found"},
      {"DELETE", "/api/obs", true, true, "", 404, "Not found"},
      {"GET", "/api/obs/", false, true, "", 404, "Not found"},
      {"GET", "/api/obs/unknown", false, true, "", 404, "Not found"},
      {"GET", "/api/obs/events", false, true, "", 404, "Not found"},
      {"HEAD", "/api/obs", true, true, "", 404, "Not found"},
      // 36 characters with a "g" are no media id: an app request.
      {"GET", "/api/obs/media/0000000g-0000-4000-8000-000000000000?token=" + token, false, true, "", 404, "Not found"},
      {"GET", "/api/obs/media/0000000g-0000-4000-8000-000000000000?token=" + token, false, false, "", 403,
       std::string(kSignInText)},
      {"GET", "/api/obs/media/00000000-0000-4000-8000-000000000000?token=" + token, false, false, "", 404,
       "Not found"},
  };
  // All cases share one harness, so they run in order against the same account row.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Call call{c.method, c.target, {}, c.body};
    if (c.origin) call.headers.push_back({"origin", std::string(kOrigin)});
    if (c.cookie) call.headers.push_back({"cookie", std::string(kCookie)});
    const Result r = h.call(call);
    EXPECT_EQ(r.status, c.status) << r.body;
    // Error replies must carry exactly the JSON headers; success replies are not checked for
    // headers here.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
      expect_json_headers(r);
    }
  }
}

// Any origin that differs as text is refused. That covers none, "null", another host name, a
// trailing slash, a different letter case in the scheme, or a trailing non-ASCII byte.
TEST(ObsApi, OriginMustMatchExactly) {
  ApiHarness h;
  const std::vector<std::vector<server::HeaderField>> refused = {
      {},
      {{"origin", "null"}},
      {{"origin", "http://localhost:47931"}},
      {{"origin", std::string(kOrigin) + "/"}},
      {{"origin", "HTTP://127.0.0.1:47931"}},
      {{"origin", "http://127.0.0.1:47931\x80"}},
  };
  for (const auto& headers : refused) {
    Call c{"POST", "/api/obs/revoke", headers, ""};
    c.headers.push_back({"cookie", std::string(kCookie)});
    const Result r = h.call(c);
    EXPECT_EQ(r.status, 403u);
    EXPECT_EQ(r.error(), "Invalid origin");
  }
  // Refused before the session step: the account service was never asked.
  EXPECT_EQ(h.peer.count("/api/auth/session"), 0u);
}

// The document for a new account holds the default config, the media limits of 8 MiB and 1000
// files, and links built on kOrigin. rfind at position 0 is a prefix test.
TEST(ObsApi, JsonRepliesCarryTheirHeaders) {
  ApiHarness h;
  const Result doc = h.app("GET", "/api/obs");
  ASSERT_EQ(doc.status, 200u);
  expect_json_headers(doc);
  const Json j = doc.json();
  EXPECT_EQ(j["config"], normalize_overlay_config(nullptr));
  EXPECT_EQ(j["mediaLimits"], (Json{{"bytes", 8388608}, {"files", 1000}}));
  EXPECT_EQ(j["links"]["chat"].get<std::string>().rfind(std::string(kOrigin) + "/obs.html#type=chat&token=", 0), 0u);
}

// The limit is 1 MiB inclusive: a body of exactly 1'048'576 bytes passes and one more byte answers
// 413. body_read shows that reading stopped at the limit instead of taking the whole body.
TEST(ObsApi, JsonBodyLimitIsEnforcedWhileReading) {
  ApiHarness h;
  // Builds a body of exactly size bytes: the 10-byte prefix {"title":", then size - 12 letters,
  // then the closing 2 bytes.
  auto body_of = [](std::size_t size) {
    std::string body = R"({"title":")";
    body += std::string(size - body.size() - 2, 'a');
    body += "\"}";
    return body;
  };
  const Result at = h.app("PUT", "/api/obs", body_of(1'048'576));
  EXPECT_EQ(at.status, 200u) << at.body;
  const Result over = h.app("PUT", "/api/obs", body_of(1'048'577));
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.error(), "Request too large");
  EXPECT_LE(over.body_read, 1'048'576u);
  // A body that breaks off while read.
  Call broken{"POST", "/api/obs/events", {{"origin", std::string(kOrigin)}, {"cookie", std::string(kCookie)}}, "{",
              true};
  // A body that breaks off while read gets the same 413 as one that is too large.
  const Result failed = h.call(broken);
  EXPECT_EQ(failed.status, 413u);
  EXPECT_EQ(failed.error(), "Request too large");
}

// Bodies that are not a JSON object answer 400. Then a string fontSize becomes a number and the
// unknown key is dropped. The stored config_json is byte for byte the dump of the normalised
// config.
TEST(ObsApi, SettingsAreNormalisedAndStored) {
  ApiHarness h;
  for (const char* bad : {"[1,2]", "not json", "", "\"text\""}) {
    const Result r = h.app("PUT", "/api/obs", bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.error(), "Invalid settings");
  }
  // The clock moves so that updated_at proves it was set by this PUT, not by the refused requests
  // before it.
  h.clock.advance(5000);
  const Result r = h.app("PUT", "/api/obs", R"({"fontSize":"30","unknown":1,"widgets":{"goal":{"target":7}}})");
  ASSERT_EQ(r.status, 200u);
  const Json config = r.json()["config"];
  EXPECT_EQ(config["fontSize"], 30);
  EXPECT_FALSE(config.contains("unknown"));
  EXPECT_EQ(config["widgets"]["goal"]["target"], 7);
  EXPECT_EQ(h.app("GET", "/api/obs").json()["config"], config);
  SqliteDb db = h.raw();
  EXPECT_EQ(db.query_text("SELECT config_json FROM obs_overlays").value(), dump_json(config));
  EXPECT_EQ(db.query_text("SELECT updated_at FROM obs_overlays").value(), std::to_string(h.clock.now()));
}

// Rotation must change every link at once: all 21 links across links and interactionLinks end with
// the new token. The old token is refused on the very next request.
TEST(ObsApi, TokenRotationEndsTheOldLinkAtOnce) {
  ApiHarness h;
  const std::string old_token = h.token();
  ASSERT_EQ(h.get_public("/api/obs/snapshot?token=" + old_token).status, 200u);
  const Result rotated = h.app("POST", "/api/obs/revoke");
  ASSERT_EQ(rotated.status, 200u);
  const Json doc = rotated.json();
  const std::string link = doc["links"]["chat"].get<std::string>();
  // The new token is everything after "&token=", which is 7 characters long.
  const std::string new_token = link.substr(link.find("&token=") + 7);
  EXPECT_TRUE(is_link_token_text(new_token));
  EXPECT_NE(new_token, old_token);
  std::size_t links = 0;
  for (const auto* group : {&doc["links"], &doc["interactionLinks"]}) {
    for (const auto& [name, value] : group->items()) {
      EXPECT_TRUE(value.get<std::string>().ends_with("&token=" + new_token)) << name;
      ++links;
    }
  }
  EXPECT_EQ(links, 21u);
  const Result old_link = h.get_public("/api/obs/snapshot?token=" + old_token);
  EXPECT_EQ(old_link.status, 401u);
  EXPECT_EQ(old_link.error(), "Invalid overlay link");
  EXPECT_EQ(h.get_public("/api/obs/snapshot?token=" + new_token).status, 200u);
}

// Only the first token parameter counts, and it is percent-decoded before the check. A token in
// capitals has a valid form but no matching hash. Any change of length or character is refused.
TEST(ObsApi, LinkTokenFormatAndCase) {
  ApiHarness h;
  const std::string token = h.token();
  const std::string capitals = upper(token);
  std::string escaped = token;
  // Replaces the first character with its percent-encoded form in lower-case hex.
  escaped.replace(0, 1, "%" + hex_lower(std::string_view(token.data(), 1)));
  struct Case {
    std::string query;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"token=" + token, 200},
      {"a=1&token=" + token + "&token=x", 200},
      {"token=" + escaped, 200},  // decoded before it is checked
      {"token=x&token=" + token, 401},
      {"token=" + capitals, 401},  // right format, another hash
      {"token=" + token.substr(1), 401},
      {"token=" + token + "0", 401},
      {"token=" + token.substr(1) + "g", 401},
      {"token=+" + token.substr(1), 401},
      {"tokens=" + token, 401},
      {"", 401},
  };
  for (const auto& c : cases) {
    const Result r = h.get_public("/api/obs/snapshot?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status == 401) {
      EXPECT_EQ(r.error(), "Invalid overlay link");
    }
  }
}

// A snapshot of a row with no stored state answers the default config and stores nothing. After
// three like events of likeCount 2 it shows 6 likes and three events.
TEST(ObsApi, SnapshotOfANewRowAndOfAStoredState) {
  ApiHarness h;
  const std::string token = h.token();
  const Result fresh = h.get_public("/api/obs/snapshot?token=" + token);
  ASSERT_EQ(fresh.status, 200u);
  expect_json_headers(fresh);
  EXPECT_EQ(fresh.json()["config"], normalize_overlay_config(nullptr));
  EXPECT_FALSE(stored_runtime(h)) << "a snapshot writes nothing";

  ASSERT_EQ(h.app("POST", "/api/obs/events", events_body("tab", 3)).json()["accepted"], true);
  const Json snap = h.get_public("/api/obs/snapshot?token=" + token).json();
  EXPECT_EQ(snap["totals"]["like"], 6);
  EXPECT_EQ(snap["events"].size(), 3u);
}

// Refused bodies include more than 100 events and a source that is empty, over 80 bytes, contains
// a space or contains non-ASCII. Also refused: events missing or not an array, a non-string
// source, a non-object body and an empty body. Exactly 100 events and an 80-character source pass.
TEST(ObsApi, EventsAreCheckedAndRejectedSnapshotsWriteNothing) {
  ApiHarness h;
  const std::vector<std::string> invalid = {
      events_body("tab", 101),
      events_body("", 1),
      events_body(std::string(81, 'a'), 1),
      events_body("has space", 1),
      events_body("ünicode", 1),
      R"({"source":"tab","events":{}})",
      R"({"source":"tab"})",
      R"({"source":5,"events":[]})",
      "[]",
      "",
  };
  for (const auto& body : invalid) {
    const Result r = h.app("POST", "/api/obs/events", body);
    EXPECT_EQ(r.status, 400u) << body.substr(0, 80);
    EXPECT_EQ(r.error(), "Invalid events");
  }
  const Result hundred = h.app("POST", "/api/obs/events", events_body(std::string(80, 'a'), 100));
  ASSERT_EQ(hundred.status, 200u);
  EXPECT_EQ(hundred.json(), (Json{{"accepted", true}}));
  const auto before = stored_runtime(h);
  ASSERT_TRUE(before);
  // Another sender, not connected, while the owner is fresh: refused.
  const Result other = h.app("POST", "/api/obs/events", events_body("other", 1, false));
  ASSERT_EQ(other.status, 200u);
  EXPECT_EQ(other.json(), (Json{{"accepted", false}}));
  EXPECT_EQ(stored_runtime(h), before);
}

// A body without action is an invalid command, and an unknown action is unavailable and stores
// nothing. goal-add adds its value to runtime.custom, echoes the clock as serverTime and stores
// the new state.
TEST(ObsApi, ControlActions) {
  ApiHarness h;
  const Result missing = h.app("POST", "/api/obs/control", R"({"value":1})");
  EXPECT_EQ(missing.status, 400u);
  EXPECT_EQ(missing.error(), "Invalid command");
  const Result unknown = h.app("POST", "/api/obs/control", R"({"action":"fly"})");
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.error(), "Action unavailable");
  EXPECT_FALSE(stored_runtime(h)) << "an unavailable action writes nothing";

  h.clock.advance(1234);
  const Result added = h.app("POST", "/api/obs/control", R"({"action":"goal-add","value":3})");
  ASSERT_EQ(added.status, 200u);
  expect_json_headers(added);
  EXPECT_EQ(added.json()["runtime"]["custom"], 3);
  EXPECT_EQ(added.json()["serverTime"], h.clock.now());
  auto stored = read_overlay_state(stored_runtime(h).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->runtime.custom, 3);
}

// The row is created even for a route that then answers 404, and runtime_json stays NULL until
// state is written.
TEST(ObsApi, AnyAppRequestPastTheBodyCreatesTheRow) {
  ApiHarness h;
  EXPECT_EQ(h.app("GET", "/api/obs/nothing-here").status, 404u);
  SqliteDb db = h.raw();
  EXPECT_EQ(db.query_text("SELECT COUNT(*) FROM obs_overlays WHERE user_id='user-1' AND runtime_json IS NULL").value(),
            "1");
}

// 180 app requests pass in one window, with unknown routes counted alike, and the 181st is refused
// whatever its method. Moving the clock 60 000 opens a new window.
TEST(ObsApi, AppRateLimitCountsEveryRoute) {
  ApiHarness h;
  for (int i = 1; i <= 180; ++i) {
    const Result r = h.app("GET", i % 2 ? "/api/obs" : "/api/obs/no-such-route");
    ASSERT_NE(r.status, 429u) << i;
  }
  const Result refused = h.app("PUT", "/api/obs", "{}");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Too many requests");
  h.clock.advance(60'000);
  EXPECT_EQ(h.app("GET", "/api/obs").status, 200u);
}

// Each link has two windows: 120 media fetches and, separately, 2400 snapshot polls. Filling the
// media window leaves snapshots open, and after 60 000 both pass again.
TEST(ObsApi, PublicRateLimitsPerLink) {
  ApiHarness h;
  const std::string token = h.token();
  const Result uploaded = h.app("POST", "/api/obs/media", "RIFF", {{"content-type", "audio/wav"}});
  ASSERT_EQ(uploaded.status, 201u);
  const std::string media = "/api/obs/media/" + uploaded.json()["id"].get<std::string>() + "?token=" + token;
  for (int i = 1; i <= 120; ++i) ASSERT_EQ(h.get_public(media).status, 200u) << i;
  EXPECT_EQ(h.get_public(media).status, 429u);
  // Snapshot polls have a window of their own.
  for (int i = 1; i <= 2400; ++i) ASSERT_EQ(h.get_public("/api/obs/snapshot?token=" + token).status, 200u) << i;
  const Result refused = h.get_public("/api/obs/snapshot?token=" + token);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.error(), "Too many requests");
  h.clock.advance(60'000);
  EXPECT_EQ(h.get_public("/api/obs/snapshot?token=" + token).status, 200u);
  EXPECT_EQ(h.get_public(media).status, 200u);
}

// Each sound type is sent with a ";codecs=x" parameter, which the stored mime drops. The NUL and
// 0xff bytes show the body is kept as binary. The served reply has exactly the type, plus no-store
// and nosniff, but no referrer-policy.
TEST(ObsApi, UploadAndFetchEachAllowedType) {
  ApiHarness h;
  const std::string token = h.token();
  for (std::string_view type : kSoundTypes) {
    SCOPED_TRACE(type);
    const std::string bytes = "sound of " + std::string(type) + std::string(1, '\0') + "\xff";
    const Result up = h.app("POST", "/api/obs/media", bytes,
                            {{"content-type", std::string(type) + ";codecs=x"}, {"x-file-name", "Clap"}});
    ASSERT_EQ(up.status, 201u) << up.body;
    expect_json_headers(up);
    const Json j = up.json();
    EXPECT_EQ(j["mime"], type);
    EXPECT_EQ(j["name"], "Clap");
    const std::string id = j["id"].get<std::string>();
    EXPECT_TRUE(is_media_id(id));
    EXPECT_EQ(id, ascii_lower(id));

    const Result got = h.get_public("/api/obs/media/" + id + "?token=" + token);
    ASSERT_EQ(got.status, 200u);
    EXPECT_EQ(got.body, bytes);
    EXPECT_EQ(got.header("content-type"), std::string(type));
    EXPECT_EQ(got.header("cache-control"), "no-store");
    EXPECT_EQ(got.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(got.header("referrer-policy"), std::nullopt);
    // Ids are stored in lower case; capitals find nothing.
    EXPECT_EQ(h.get_public("/api/obs/media/" + upper(id) + "?token=" + token).status, 404u);
  }
  const Json list = h.app("GET", "/api/obs/media").json();
  // There is one upload per type, so eight entries, each with three members.
  ASSERT_EQ(list["media"].size(), 8u);
  EXPECT_EQ(list["media"][0].size(), 3u);
}

// A content type must match an allowed type exactly, letter case and spaces included. A mismatch
// is refused before a single body byte is read.
TEST(ObsApi, RefusedUploadTypesAreNotRead) {
  ApiHarness h;
  for (const char* type : {"audio/x-wav", "AUDIO/MPEG", "audio/mpeg ;codecs=x", " audio/mpeg", "text/plain", ""}) {
    const Result r = h.app("POST", "/api/obs/media", "bytes", {{"content-type", type}});
    EXPECT_EQ(r.status, 400u) << type;
    EXPECT_EQ(r.error(), "Unsupported audio format");
    EXPECT_EQ(r.body_read, 0u);
  }
  const Result none = h.app("POST", "/api/obs/media", "bytes");
  EXPECT_EQ(none.status, 400u);
}

// Exactly 8 MiB passes. An empty body and one byte over both answer 413 with the size message, and
// reading stops at the limit.
TEST(ObsApi, UploadSizeLimits) {
  ApiHarness h;
  const std::vector<server::HeaderField> type = {{"content-type", "audio/ogg"}};
  EXPECT_EQ(h.app("POST", "/api/obs/media", std::string(8'388'608, 'x'), type).status, 201u);
  for (std::size_t size : {std::size_t{0}, std::size_t{8'388'609}}) {
    const Result r = h.app("POST", "/api/obs/media", std::string(size, 'x'), type);
    EXPECT_EQ(r.status, 413u) << size;
    EXPECT_EQ(r.error(), "Maximum audio size: 8 MB");
    EXPECT_LE(r.body_read, 8'388'608u);
  }
}

// The x-file-name header is form-decoded ('+' and %XX) and cut at the first '&' or '#'. Bad
// escapes are kept as written, undecodable bytes are replaced and control characters are removed.
// Trailing spaces are trimmed but leading ones kept, and the result is cut to 100; an empty result
// becomes "Audio".
TEST(ObsApi, SoundNames) {
  ApiHarness h;
  struct Case {
    std::optional<std::string> header;
    std::string name;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Audio"},
      {"", "Audio"},
      {"a+b%20c", "a b c"},
      {"first&second", "first"},
      {"cut#here", "cut"},
      {"%", "%"},
      {"%zz%41", "%zzA"},
      {"%FF", "\xEF\xBF\xBD"},
      {"tab\there", "tabhere"},
      {"trailing   ", "trailing"},
      {"  leading", "  leading"},
      {"%26", "&"},
      {"%2B", "+"},
      {"&", "Audio"},
      {std::string(150, 'n'), std::string(100, 'n')},
      {std::string(120, 'x') + "%C5%81", std::string(100, 'x')},
      {"name\x80", "Audio"},  // not plain text: treated as absent
  };
  for (const auto& c : cases) {
    std::vector<server::HeaderField> headers = {{"content-type", "audio/mpeg"}};
    if (c.header) headers.push_back({"x-file-name", *c.header});
    const Result r = h.app("POST", "/api/obs/media", "x", headers);
    ASSERT_EQ(r.status, 201u);
    EXPECT_EQ(r.json()["name"], c.name) << c.header.value_or("(none)");
  }
}

// Inserts 999 rows directly in one transaction, plus one row for another account. The API then
// accepts one more upload, reaching 1000, and refuses the next, so only the account's own rows
// count.
TEST(ObsApi, ThousandSoundsAreTheMost) {
  ApiHarness h;
  {
    SqliteDb db = h.raw();
    ASSERT_TRUE(db.exec("BEGIN"));
    for (int i = 0; i < 999; ++i) {
      auto stmt = db.prepare("INSERT INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES(?1,'user-1','n',"
                             "'audio/ogg',x'00',0)");
      ASSERT_TRUE(stmt && stmt->bind_text(1, "id-" + std::to_string(i)) && stmt->run());
    }
    // Sounds of another account do not count.
    ASSERT_TRUE(db.exec("INSERT INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES('x','other','n',"
                        "'audio/ogg',x'00',0)"));
    ASSERT_TRUE(db.exec("COMMIT"));
  }
  const std::vector<server::HeaderField> type = {{"content-type", "audio/ogg"}};
  EXPECT_EQ(h.app("POST", "/api/obs/media", "x", type).status, 201u);
  const Result refused = h.app("POST", "/api/obs/media", "x", type);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(), "Maximum 1000 audio files");
  SqliteDb db = h.raw();
  EXPECT_EQ(db.query_text("SELECT COUNT(*) FROM obs_media WHERE user_id='user-1'").value(), "1000");
}

// The stored mime is checked again when served, so a text/html row answers the unsupported-format
// error. A row of another account is not found through this link.
TEST(ObsApi, StoredSoundsAreCheckedWhenFetched) {
  ApiHarness h;
  const std::string token = h.token();
  const std::string id = "00000000-0000-4000-8000-00000000000a";
  {
    SqliteDb db = h.raw();
    auto stmt = db.prepare("INSERT INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES(?1,?2,'n',?3,x'01',0)");
    ASSERT_TRUE(stmt && stmt->bind_text(1, id) && stmt->bind_text(2, "user-1") && stmt->bind_text(3, "text/html") &&
                stmt->run());
    ASSERT_TRUE(db.exec("INSERT INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES("
                        "'00000000-0000-4000-8000-00000000000b','other','n','audio/ogg',x'01',0)"));
  }
  const Result html = h.get_public("/api/obs/media/" + id + "?token=" + token);
  EXPECT_EQ(html.status, 400u);
  EXPECT_EQ(html.error(), "Unsupported audio format");
  const Result foreign = h.get_public("/api/obs/media/00000000-0000-4000-8000-00000000000b?token=" + token);
  EXPECT_EQ(foreign.status, 404u);
  EXPECT_EQ(foreign.error(), "Not found");
}

// The clock moves 10 between uploads so that created_at differs and the newest-first order is
// decidable.
TEST(ObsApi, MediaListIsNewestFirst) {
  ApiHarness h;
  const std::vector<server::HeaderField> type = {{"content-type", "audio/ogg"}};
  for (const char* name : {"one", "two", "three"}) {
    h.clock.advance(10);
    ASSERT_EQ(h.app("POST", "/api/obs/media", "x", {type[0], {"x-file-name", name}}).status, 201u);
  }
  const Result list = h.app("GET", "/api/obs/media");
  ASSERT_EQ(list.status, 200u);
  const Json media = list.json()["media"];
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media[0]["name"], "three");
  EXPECT_EQ(media[2]["name"], "one");
  EXPECT_EQ(media[0]["mime"], "audio/ogg");
}

// options.random replaces the random source, and the first GET runs before it starts failing.
// After that, rotating the token and uploading a sound both need random bytes and answer 503.
TEST(ObsApi, RandomSourceFailureAnswers503) {
  bool fail = false;
  OverlayOptions options;
  options.random = [&fail](std::span<std::uint8_t> out) {
    if (fail) return std::make_error_code(std::errc::io_error);
    return velmora::fill_random(out);
  };
  ApiHarness h(options);
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  fail = true;
  for (auto [method, path] : {std::pair{"POST", "/api/obs/revoke"}, std::pair{"POST", "/api/obs/media"}}) {
    const Result r = h.app(method, path, "x", {{"content-type", "audio/ogg"}});
    EXPECT_EQ(r.status, 503u) << path;
    EXPECT_EQ(r.error(), "Local OBS unavailable");
  }
}

// Without the media table every media route answers 503, while the overlay routes keep working on
// the same database.
TEST(ObsApi, DatabaseFailureAnswers503AndTheRestGoesOn) {
  ApiHarness h;
  const std::string token = h.token();
  {
    SqliteDb db = h.raw();
    ASSERT_TRUE(db.exec("DROP TABLE obs_media"));
  }
  for (const Result& r : {h.app("GET", "/api/obs/media"),
                          h.app("POST", "/api/obs/media", "x", {{"content-type", "audio/ogg"}}),
                          h.get_public("/api/obs/media/00000000-0000-4000-8000-000000000000?token=" + token)}) {
    EXPECT_EQ(r.status, 503u);
    EXPECT_EQ(r.error(), "Local OBS unavailable");
  }
  // The overlay row is untouched by that.
  EXPECT_EQ(h.app("GET", "/api/obs").status, 200u);
  EXPECT_EQ(h.get_public("/api/obs/snapshot?token=" + token).status, 200u);
}

// A damaged database is kept aside whole; the requests go on with a new one.
TEST(ObsApi, DamagedDatabaseIsKeptAsideAndANewOneAnswers) {
  ApiHarness h;
  ASSERT_EQ(h.app("GET", "/api/obs").status, 200u);
  // Path of the database file under the "obs" directory of the harness.
  const auto file = h.dir.path() / "obs" / std::string(kDatabaseFileName);
  // Damage every page after the header of a new file under the same name.
  h.service.reset();
  auto reopen_damaged = [&] {
    {
      SqliteDb db = h.raw();
      // TRUNCATE copies all write-ahead log pages into the main file and empties the log, so pages
      // from the log cannot hide the damage below.
      EXPECT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
    std::string bytes = velmora::testing::read_file(file);
    // The SQLite file header is the first 100 bytes, so the file still starts like a database
    // while its pages are overwritten.
    for (std::size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5);
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    return bytes;
  };
  const std::string damaged = reopen_damaged();
  OverlayOptions options;
  options.clock = h.clock.function();
  // Opening must succeed despite the damage, with the harness clock passed on.
  h.service = open_overlay_store(h.dir.path() / "obs", h.peer.base(), options).value();
  for (const Result& r : {h.app("GET", "/api/obs"), h.app("POST", "/api/obs/events", events_body("t", 1))}) {
    EXPECT_EQ(r.status, 200u);
  }
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    // Exactly one kept-aside file with this prefix must exist, and it must hold the damaged bytes
    // unchanged.
    if (e.path().filename().string().starts_with("overlays.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  const std::string now = velmora::testing::read_file(kept[0]);
  EXPECT_EQ(now, damaged);
}

}  // namespace
}  // namespace velmora::overlay
