/*
 * Serves the overlay routes: handle_obs_request applies the Origin rule, resolves the account from
 * the session cookie, then sends GETs of the snapshot or a media path through public_request and
 * every other request through app_request. Public requests match the link token's hash against the
 * account's current one before any rate window exists for it. Snapshots are answered from a cached
 * SnapshotReply cut around the connected flag and server time, so only those two values are
 * rebuilt per poll. App requests pass a per-user write rate check, read their body before taking
 * the database lock, then load or create the overlay row and dispatch by path and method. An
 * "unavailable" error is replaced at the end by the service's recorded storage failure when one
 * exists.
 */
#include "native/overlay/overlay_api.hpp"

#include <algorithm>
#include <utility>

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"
#include "native/overlay/engine/actions.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/engine/ingest.hpp"
#include "native/overlay/session.hpp"
#include "native/overlay/settings_document.hpp"
#include "native/http_handoff/http_rules.hpp"

namespace velmora::overlay {

namespace {

// is_media_path also requires exactly 36 bytes after this 15-byte prefix, 51 bytes in all.
constexpr std::string_view kMediaPrefix = "/api/obs/media/";
// post_events refuses a larger events array before the engine sees it; exactly 100 entries pass.
constexpr std::size_t kMaxEventsPerPost = 100;

using Reply = std::expected<server::Answer, OverlayError>;

std::optional<std::string_view> header_text(const server::Request& request, std::string_view name) {
  return server::header_value_text(request.header(name));
}

OverlayError error(std::uint16_t status, std::string_view text) { return OverlayError{status, std::string(text)}; }

// The link token of a public request's query.
std::expected<std::string, OverlayError> query_link_token(std::string_view query) {
  // A missing token and a token that is not link-token text both give the same 401 as a wrong
  // token.
  auto token = find_token_param(net::decode_form_pairs_lenient(query));
  if (!token || !is_link_token_text(*token)) return std::unexpected(error(401, kInvalidLinkText));
  return std::move(*token);
}

// The state an engine call starts from: the stored one, or a fresh one.
State working_state(OverlayDb& db, const std::string& user_id, OverlayRow& row, std::uint64_t now) {
  // Without a stored runtime a fresh state is built from the config; otherwise the runtime is
  // moved into take_state, so post_events checks row.runtime before calling this.
  if (!row.runtime) return new_overlay_state(*row.config, now);
  return db.take_state(user_id, std::move(row.runtime));
}

// 24 hours in milliseconds: a cached snapshot of a stored state is rebuilt once the service clock
// reaches seen plus this.
constexpr std::uint64_t kStaleStateMs = 86'400'000;

// Whether the hash is the account's current link, from memory when known.
std::expected<bool, OverlayError> link_is_current(OverlayService& service, const std::string& user_id,
                                                  const std::string& hash) {
  // A remembered link is compared without touching the database.
  if (auto known = service.known.link(user_id)) return known->token_hash == hash;
  auto db = lock_overlay_db(service);
  if (!db) return std::unexpected(db.error());
  auto stmt = db->connection().prepare("SELECT token_hash FROM obs_overlays WHERE user_id=?1");
  if (!stmt || !stmt->bind_text(1, user_id)) return std::unexpected(overlay_unavailable());
  auto found = stmt->step();
  if (!found) return std::unexpected(overlay_unavailable());
  // No row, or a token_hash that is not text, counts as "not current" (a 401 upstream) rather than
  // as a storage error.
  if (!*found || stmt->column_type(0) != SqliteType::text) return false;
  const std::string current(stmt->column_text(0));
  db->remember_link(user_id, current);
  return current == hash;
}

// The snapshot body cut around the two values that depend on the time of
// the poll; the same bytes as the dump of the whole snapshot once they are
// put back.
std::shared_ptr<const SnapshotReply> build_snapshot_reply(const State& state, const Json& config, bool stored) {
  auto reply = std::make_shared<SnapshotReply>();
  reply->connected = state.connected;
  reply->seen = state.seen;
  if (stored) {
    // Saturating add: for seen = UINT64_MAX - 10 the sum would wrap, so stale_at becomes
    // UINT64_MAX. A fresh, unstored state leaves stale_at unset, and public_request then never
    // treats the cached reply as stale by time.
    reply->stale_at = state.seen > UINT64_MAX - kStaleStateMs ? UINT64_MAX : state.seen + kStaleStateMs;
  }
  // The connected and serverTime values computed here are dropped; snapshot_answer puts in values
  // for the time of each poll.
  const Json value = public_snapshot(state, config, state.seen);
  // Keys and values go into the current part; the value after "connected" is skipped and writing
  // moves to middle, and after "serverTime" to tail. This relies on "connected" coming before
  // "serverTime" when iterating, as in a key-sorted object. For
  // {"a":1,"connected":x,"serverTime":y} the parts are {"a":1,"connected": then ,"serverTime":
  // then }.
  std::string* part = &reply->head;
  part->push_back('{');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) part->push_back(',');
    first = false;
    part->push_back('"');
    *part += it.key();
    *part += "\":";
    if (it.key() == "connected") {
      part = &reply->middle;
    } else if (it.key() == "serverTime") {
      part = &reply->tail;
    } else {
      dump_json_to(*it, *part);
    }
  }
  part->push_back('}');
  return reply;
}

server::Answer snapshot_answer(const SnapshotReply& reply, std::uint64_t now) {
  // Connected needs both the stored flag and a last sighting younger than kConnectedWindowMs; a
  // clock earlier than seen counts as zero elapsed.
  const bool connected = reply.connected && (now > reply.seen ? now - reply.seen : 0) < kConnectedWindowMs;
  const std::string time = std::to_string(now);
  server::Answer answer;
  answer.headers = {{"content-type", "application/json"},
                    {"cache-control", "no-store"},
                    {"referrer-policy", "no-referrer"}};
  std::string& body = answer.body;
  // The 5 bytes cover the longer of "true" and "false".
  body.reserve(reply.head.size() + reply.middle.size() + reply.tail.size() + 5 + time.size());
  body += reply.head;
  body += connected ? "true" : "false";
  body += reply.middle;
  body += time;
  body += reply.tail;
  return answer;
}

// A link that is not the account's current one is refused before any rate
// window is made for it, so made-up tokens cannot fill the rate table.
Reply public_request(OverlayService& service, const std::string& user_id, std::string_view path,
                     std::string_view query, bool media, std::uint64_t now) {
  auto token = query_link_token(query);
  if (!token) return std::unexpected(token.error());
  const std::string hash = hash_overlay_token(*token);
  auto current = link_is_current(service, user_id, hash);
  if (!current) return std::unexpected(current.error());
  if (!*current) return std::unexpected(error(401, kInvalidLinkText));
  const RateLimits& rates = service.options().rates;
  // Media and snapshot reads have separate windows keyed by the token hash, so heavy media loading
  // does not use up snapshot polls.
  auto allowed = media ? check_overlay_rate(service, "media:" + hash, rates.media)
                       : check_overlay_rate(service, "read:" + hash, rates.read);
  if (!allowed) return std::unexpected(allowed.error());

  if (!media) {
    // Only snapshots are cached; media always reads the database.
    auto known = service.known.snapshot(user_id, hash);
    if (known && !(known->stale_at && service.now() >= *known->stale_at)) return snapshot_answer(*known, now);
  }

  auto db = lock_overlay_db(service);
  if (!db) return std::unexpected(db.error());
  auto row = read_overlay_row(*db, user_id,
                              "SELECT access_token,config_json,runtime_json FROM obs_overlays "
                              "WHERE token_hash=?1 AND user_id=?2",
                              {hash, user_id}, !media);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(error(401, kInvalidLinkText));

  if (media) {
    // is_media_path has already checked the path, so this is the 36-byte media id.
    const std::string_view id = path.substr(kMediaPrefix.size());
    auto stmt = db->connection().prepare("SELECT bytes,mime FROM obs_media WHERE id=?1 AND user_id=?2");
    if (!stmt || !stmt->bind_text(1, id) || !stmt->bind_text(2, user_id)) return std::unexpected(overlay_unavailable());
    auto found = stmt->step();
    if (!found) return std::unexpected(overlay_unavailable());
    if (!*found) return std::unexpected(error(404, kNotFoundText));
    if (stmt->column_type(0) != SqliteType::blob || stmt->column_type(1) != SqliteType::text) {
      return std::unexpected(overlay_unavailable());
    }
    const std::string_view mime = stmt->column_text(1);
    // The stored mime is checked again when served, so a stored type no longer allowed is refused
    // with 400.
    if (!is_allowed_sound_type(mime)) return std::unexpected(error(400, kUnsupportedAudioText));
    server::Answer answer;
    answer.headers = {{"content-type", std::string(mime)},
                      {"cache-control", "no-store"},
                      {"x-content-type-options", "nosniff"}};
    answer.body = std::string(stmt->column_blob(0));
    return answer;
  }

  const OverlayRow& found = **row;
  // The built reply is remembered under user and hash, so later polls with the same link take the
  // cached path above.
  auto built = found.runtime ? build_snapshot_reply(*found.runtime, *found.config, true)
                             : build_snapshot_reply(new_overlay_state(*found.config, now), *found.config, false);
  db->remember_snapshot(user_id, hash, built);
  return snapshot_answer(*built, now);
}

asio::awaitable<Reply> upload_request(server::Request& request, std::shared_ptr<OverlayService> service,
                                      std::string user_id, std::uint64_t now) {
  const auto content_type = header_text(request, "content-type");
  // A missing content-type header is refused before the body is read, with the same text as an
  // unsupported type.
  const std::string_view type = upload_media_type(content_type.value_or(std::string_view{}));
  if (!content_type || !is_allowed_sound_type(type)) co_return std::unexpected(error(400, kUnsupportedAudioText));
  const std::string mime(type);

  auto reading = server::read_whole_body(*request.body, kUploadBodyLimit);
  auto body = co_await std::move(reading);
  // An empty body is refused with the same 413 text as an oversized one.
  if (!body || body->empty()) co_return std::unexpected(error(413, kAudioTooLargeText));

  const std::string name = upload_sound_name(header_text(request, "x-file-name"));
  // The media id is made before the lock is taken; failing to make one is reported as unavailable.
  auto id = new_media_id(*service);
  if (!id) co_return std::unexpected(overlay_unavailable());

  auto db = lock_overlay_db(*service);
  if (!db) co_return std::unexpected(db.error());
  auto count = db->connection().prepare("SELECT COUNT(*) FROM obs_media WHERE user_id=?1");
  if (!count || !count->bind_text(1, user_id)) co_return std::unexpected(overlay_unavailable());
  auto counted = count->step();
  if (!counted || !*counted) co_return std::unexpected(overlay_unavailable());
  // Once the count reaches kMaxSoundsPerUser, any further upload is refused with 400.
  if (count->column_int64(0) >= kMaxSoundsPerUser) co_return std::unexpected(error(400, kTooManySoundsText));

  auto insert = db->connection().prepare(
      "INSERT INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES(?1,?2,?3,?4,?5,?6)");
  if (!insert || !insert->bind_text(1, *id) || !insert->bind_text(2, user_id) || !insert->bind_text(3, name) ||
      !insert->bind_text(4, mime) || !insert->bind_blob(5, *body) ||
      !insert->bind_int64(6, static_cast<std::int64_t>(now)) || !insert->run()) {
    co_return std::unexpected(overlay_unavailable());
  }
  co_return obs_json_reply(Json{{"id", *id}, {"name", name}, {"mime", mime}}, 201);
}

Reply media_list(OverlayDb& db, const std::string& user_id) {
  // Newest first; a row with any non-text column fails the whole list as unavailable instead of
  // being skipped.
  auto stmt = db.connection().prepare("SELECT id,name,mime FROM obs_media WHERE user_id=?1 ORDER BY created_at DESC");
  if (!stmt || !stmt->bind_text(1, user_id)) return std::unexpected(overlay_unavailable());
  Json media = Json::array();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(overlay_unavailable());
    if (!*row) break;
    for (int column = 0; column < 3; ++column) {
      if (stmt->column_type(column) != SqliteType::text) return std::unexpected(overlay_unavailable());
    }
    media.push_back(
        {{"id", stmt->column_text(0)}, {"name", stmt->column_text(1)}, {"mime", stmt->column_text(2)}});
  }
  return obs_json_reply(Json{{"media", std::move(media)}});
}

Reply update_settings(OverlayDb& db, const std::string& user_id, OverlayRow row, const Json& body,
                      const std::string& origin, std::uint64_t now) {
  // A body that did not parse reaches here as null and is refused as invalid settings.
  if (!body.is_object()) return std::unexpected(error(400, kInvalidSettingsText));
  auto config = std::make_shared<const Json>(normalize_overlay_config(body));
  db.rows_changed(OverlayDb::RowChange::config);
  auto stmt = db.connection().prepare("UPDATE obs_overlays SET config_json=?1,updated_at=?2 WHERE user_id=?3");
  if (!stmt || !stmt->bind_text(1, dump_json(*config)) || !stmt->bind_int64(2, static_cast<std::int64_t>(now)) ||
      !stmt->bind_text(3, user_id) || !stmt->run()) {
    return std::unexpected(overlay_unavailable());
  }
  // The reply reuses the loaded row with only its config replaced, so it shows the normalized
  // settings just written.
  row.config = std::move(config);
  return obs_json_reply(overlay_settings_document(row, origin));
}

Reply revoke_token(OverlayDb& db, const std::string& user_id, OverlayRow row, const std::string& origin,
                   std::uint64_t now) {
  auto token = new_link_token(db.service());
  if (!token) return std::unexpected(overlay_unavailable());
  db.rows_changed(OverlayDb::RowChange::link);
  auto stmt = db.connection().prepare(
      "UPDATE obs_overlays SET access_token=?1,token_hash=?2,updated_at=?3 WHERE user_id=?4");
  // The plain token and its hash are stored together; public requests look up only the hash, so
  // the old link fails link_is_current from then on.
  if (!stmt || !stmt->bind_text(1, *token) || !stmt->bind_text(2, hash_overlay_token(*token)) ||
      !stmt->bind_int64(3, static_cast<std::int64_t>(now)) || !stmt->bind_text(4, user_id) || !stmt->run()) {
    return std::unexpected(overlay_unavailable());
  }
  row.access_token = std::move(*token);
  return obs_json_reply(overlay_settings_document(row, origin));
}

Reply post_events(OverlayDb& db, const std::string& user_id, OverlayRow& row, const Json& body,
                  std::uint64_t now) {
  const Json& source = json_field(body, "source");
  const Json& events = json_field(body, "events");
  // The source must be a string of 1 to 80 ASCII letters, digits, "_" or "-", and events an array
  // of at most 100 entries.
  if (!source.is_string() || !is_source_id(source.get_ref<const std::string&>()) || !events.is_array() ||
      events.size() > kMaxEventsPerPost) {
    return std::unexpected(error(400, kInvalidEventsText));
  }
  // Captured before working_state moves the runtime out of the row.
  const bool stored = row.runtime != nullptr;
  State state = working_state(db, user_id, row, now);
  const bool accepted = ingest_live_snapshot(state, body, *row.config, now);
  // An accepted snapshot is saved; a refused one goes back unchanged if it came from storage, and
  // a fresh state is dropped without any write.
  if (accepted) {
    auto saved = save_overlay_state(db, user_id, std::move(state));
    if (!saved) return std::unexpected(saved.error());
  } else if (stored) {
    db.give_back_state(user_id, std::move(state));  // untouched by a refused snapshot
  }
  return obs_json_reply(Json{{"accepted", accepted}});
}

Reply post_control(OverlayDb& db, const std::string& user_id, OverlayRow& row, const Json& body,
                   std::uint64_t now) {
  if (!json_field(body, "action").is_string()) return std::unexpected(error(400, kInvalidCommandText));
  State state = working_state(db, user_id, row, now);
  auto reply = apply_overlay_action(state, body, *row.config, now);
  // The engine's refusal leaves nothing saved; on success the engine's reply value is sent as is.
  if (!reply) return std::unexpected(error(400, kActionUnavailableText));
  auto saved = save_overlay_state(db, user_id, std::move(state));
  if (!saved) return std::unexpected(saved.error());
  return obs_json_reply(*reply);
}

asio::awaitable<Reply> app_request(server::Request& request, std::shared_ptr<OverlayService> service,
                                   std::string user_id, std::string origin, std::string_view path,
                                   std::uint64_t now) {
  // The write window is per user and is checked before any body is read, uploads included.
  auto allowed = check_overlay_rate(*service, "write:" + user_id, service->options().rates.write);
  if (!allowed) co_return std::unexpected(allowed.error());

  const std::string& method = request.method;
  // Uploads read their own raw body under the upload limit, so they are handed off before the JSON
  // body read below.
  if (method == "POST" && path == "/api/obs/media") {
    auto uploading = upload_request(request, service, std::move(user_id), now);
    co_return co_await std::move(uploading);
  }

  Json body;  // null unless a body parses
  if (method == "POST" || method == "PUT") {
    auto reading = server::read_whole_body(*request.body, kJsonBodyLimit);
    auto bytes = co_await std::move(reading);
    // A body that fails to read answers 413; a body that reads but fails to parse becomes null,
    // and each handler refuses it with its own 400 text.
    if (!bytes) co_return std::unexpected(error(413, kRequestTooLargeText));
    auto parsed = parse_json_bounded(*bytes);
    body = parsed ? std::move(*parsed) : Json(nullptr);
  }

  auto db = lock_overlay_db(*service);
  if (!db) co_return std::unexpected(db.error());
  // The row is loaded, or created, for every app route, even those that do not use it.
  auto row = load_or_create_overlay(*db, user_id, now);
  if (!row) co_return std::unexpected(row.error());

  if (path == "/api/obs") {
    if (method == "GET") co_return obs_json_reply(overlay_settings_document(*row, origin));
    if (method == "PUT") co_return update_settings(*db, user_id, std::move(*row), body, origin, now);
  } else if (path == "/api/obs/revoke" && method == "POST") {
    co_return revoke_token(*db, user_id, std::move(*row), origin, now);
  } else if (path == "/api/obs/media" && method == "GET") {
    co_return media_list(*db, user_id);
  } else if (path == "/api/obs/events" && method == "POST") {
    co_return post_events(*db, user_id, *row, body, now);
  } else if (path == "/api/obs/control" && method == "POST") {
    co_return post_control(*db, user_id, *row, body, now);
  }
  // Paths or methods not matched above, such as DELETE /api/obs, end here with 404.
  co_return std::unexpected(error(404, kNotFoundText));
}

}  // namespace

bool is_media_path(std::string_view path) {
  // The length is checked first, so is_media_id only sees exactly 36 bytes.
  return path.size() == kMediaPrefix.size() + 36 && path.starts_with(kMediaPrefix) &&
         is_media_id(path.substr(kMediaPrefix.size()));
}

bool is_source_id(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '-';
  });
}

std::string_view upload_media_type(std::string_view content_type) {
  return content_type.substr(0, content_type.find(';'));
}

std::string upload_sound_name(std::optional<std::string_view> header) {
  // What a browser's URL parser and form decoding do with "?name=" + text:
  // trailing spaces and controls go, tabs are dropped, "#" ends the query
  // and "&" the pair.
  std::string text(header.value_or("Audio"));
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::string_view value(text);
  // "#" is cut before "&": for a%20b&c#d the value becomes a%20b&c, then a%20b, which decodes to
  // "a b".
  value = value.substr(0, value.find('#'));
  value = value.substr(0, value.find('&'));
  std::string decoded = net::form_urldecode_lenient(value);
  // Decoding may have made the name longer than kSoundNameChars; truncate_utf8 cuts it without
  // splitting a character.
  decoded.resize(truncate_utf8(decoded, kSoundNameChars).size());
  // A name that is empty after decoding and cutting falls back to "Audio", as does a missing
  // header.
  return decoded.empty() ? std::string("Audio") : decoded;
}

server::Answer obs_json_reply(const Json& value, unsigned status) {
  server::Answer answer;
  answer.status = status;
  answer.headers = {{"content-type", "application/json"},
                    {"cache-control", "no-store"},
                    {"referrer-policy", "no-referrer"}};
  answer.body = dump_json(value);
  return answer;
}

server::Answer overlay_error_response(const OverlayError& failure) {
  return obs_json_reply(Json{{"error", failure.text}}, failure.status);
}

asio::awaitable<std::expected<server::Answer, OverlayError>> handle_obs_request(
    server::Request& request, std::shared_ptr<OverlayService> service, std::string origin,
    std::shared_ptr<net::HttpClient> account_client) {
  std::string_view path = request.path();
  // An empty path is routed as "/", which matches no route and ends in 404 after the session
  // check.
  if (path.empty()) path = "/";
  const std::string_view query = request.query();
  const bool media = is_media_path(path);
  // Only GETs of the snapshot path or of a well-formed media path are public; any other method on
  // those paths is an app request.
  const bool is_public = request.method == "GET" && (path == "/api/obs/snapshot" || media);

  const auto given = header_text(request, "origin");
  const bool exact_origin = given && *given == origin;
  // Any method other than GET without the exact Origin is refused before the session is looked up.
  if (request.method != "GET" && !exact_origin) co_return std::unexpected(error(403, kInvalidOriginText));
  // A page of the local origin: the exact Origin, or the browser's own word
  // on a same-origin GET (which carries no Origin); no page of another
  // origin can send either.
  const bool from_local_page = exact_origin || header_text(request, "sec-fetch-site") == "same-origin";

  std::optional<std::string> cookie;
  if (auto text = header_text(request, "cookie")) cookie = std::string(*text);
  // The public flag and the local-page flag are both passed on, so the session lookup can treat
  // public reads and local-page requests differently.
  auto resolving =
      resolve_overlay_session(std::move(cookie), service, std::move(account_client), is_public, from_local_page);
  auto user_id = co_await std::move(resolving);
  if (!user_id) co_return std::unexpected(user_id.error());

  const std::uint64_t now = service->now();
  std::expected<server::Answer, OverlayError> answer;
  if (is_public) {
    answer = public_request(*service, *user_id, path, query, media, now);
    // Only the account's current link gets this far.
    if (answer) answer->proven = true;
  } else {
    auto handling = app_request(request, service, std::move(*user_id), std::move(origin), path, now);
    answer = co_await std::move(handling);
  }
  // A full disk or a read-only folder is told as what it is.
  if (!answer && answer.error() == overlay_unavailable()) {
    if (auto cause = service->take_storage_failure()) answer = std::unexpected(std::move(*cause));
  }
  co_return answer;
}

}  // namespace velmora::overlay
