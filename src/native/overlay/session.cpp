/*
 * Works out which account a request acts for and imports an account seen for the first time.
 * resolve_overlay_session picks a cookie and answers from the cached session when it can.
 * Otherwise it joins or starts a SessionLookup kept per cookie in sessions.lookups, whose
 * look_up_account asks the account service through get_account_json and account_get and then
 * checks the database row. A LookupUse counts each request on a lookup and drops the map entry
 * with the last one. An account without a row is imported under import_lock by import_account,
 * which does every download first and then hands one transaction to write_import.
 */
#include "native/overlay/session.hpp"

#include <utility>
#include <vector>

#include "base/net/http_client.hpp"
#include "base/net/url.hpp"
#include "base/text.hpp"
#include "native/overlay/engine/config.hpp"
#include "native/overlay/overlay_api.hpp"

namespace velmora::overlay {

namespace {

// The 403 used for a missing or unusable cookie, a non-2xx JSON reply and a session reply without
// a user id.
OverlayError sign_in_refusal() { return OverlayError{403, std::string(kSignInText)}; }

// bytes stays empty from listed_sounds until import_account fills it with the download, and is
// then written as a blob.
struct ImportedSound {
  std::string id;
  std::string name;
  std::string mime;
  std::string bytes;
};

// The link token in the fragment of the account's chat link, when it has one.
std::optional<std::string> token_of_chat_link(const Json& settings) {
  const Json& link = json_field(json_field(settings, "links"), "chat");
  if (!link.is_string()) return std::nullopt;
  auto url = net::parse_absolute_url(link.get_ref<const std::string&>());
  // No chat link, an unparsable URL or no fragment all mean no token, and import_account then
  // imports no sounds at all.
  if (!url || !url->has_fragment()) return std::nullopt;
  return find_token_param(net::decode_form_pairs_lenient(url->encoded_fragment()));
}

// The listed sounds worth downloading: among the first entries, those with a
// media id and an accepted type.
std::vector<ImportedSound> listed_sounds(const Json& listing, std::size_t max_entries) {
  std::vector<ImportedSound> sounds;
  const Json& media = json_field(listing, "media");
  if (!media.is_array()) return sounds;
  std::size_t taken = 0;
  for (const Json& entry : media) {
    // Every entry counts against the limit, skipped ones too, so it bounds entries examined rather
    // than sounds kept: with max_entries 30 and 5 invalid entries among the first 30, 25 sounds
    // come back; with 0 the loop stops at once.
    if (taken++ == max_entries) break;
    const Json& id = json_field(entry, "id");
    const Json& mime = json_field(entry, "mime");
    if (!id.is_string() || !is_media_id(id.get_ref<const std::string&>())) continue;
    if (!mime.is_string() || !is_allowed_sound_type(mime.get_ref<const std::string&>())) continue;
    const Json& name = json_field(entry, "name");
    // The name is cut to kSoundNameChars on UTF-8 boundaries; a missing or non-string name becomes
    // empty rather than skipping the sound.
    std::string cut = name.is_string() ? std::string(truncate_utf8(name.get_ref<const std::string&>(), kSoundNameChars))
                                       : std::string();
    sounds.push_back({id.get<std::string>(), std::move(cut), mime.get<std::string>(), {}});
  }
  return sounds;
}

// One GET to the account service with the cookie, its body read within
// `limit`: 503 without an answer or a whole body, `refusal` for a status
// outside 200..299.
asio::awaitable<std::expected<std::string, OverlayError>> account_get(std::shared_ptr<net::HttpClient> client,
                                                                     std::string url, std::string cookie,
                                                                     std::size_t limit, OverlayError refusal) {
  // A null client is answered like a service that gave no reply: 503.
  if (!client) co_return std::unexpected(overlay_unavailable());
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.push_back({"cookie", std::move(cookie)});
  auto opening = client->open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(overlay_unavailable());
  // The status is checked before any body is read, so a refused reply's body is never read.
  // Callers choose the refusal: 403 for JSON requests, 503 for sound downloads.
  if (opened->status() < 200 || opened->status() > 299) co_return std::unexpected(std::move(refusal));
  auto reading = opened->read_all(net::HttpResponse{}, limit);
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected(overlay_unavailable());
  co_return std::move(body->body);
}

std::expected<void, OverlayError> write_import(OverlayDb& db, std::string_view user_id, const Json& config,
                                               const std::vector<ImportedSound>& sounds) {
  auto tx = SqliteTransaction::begin(db.connection());
  if (!tx) return std::unexpected(overlay_unavailable());
  // Called right after the transaction begins, before any insert and whatever the outcome.
  db.rows_changed(OverlayDb::RowChange::link);
  // A token of our own: the account service's only served the downloads.
  auto token = new_link_token(db.service());
  if (!token) return std::unexpected(overlay_unavailable());
  // The row keeps both the token and its hash.
  const std::string hash = hash_overlay_token(*token);
  // One timestamp is shared by the overlay row and every media row of this import.
  const auto now = static_cast<std::int64_t>(db.service().now());
  const std::string config_text = dump_json(config);

  // OR IGNORE makes a conflicting existing row stay as it is instead of failing the import.
  auto row = db.connection().prepare(
      "INSERT OR IGNORE INTO obs_overlays(user_id,access_token,token_hash,config_json,updated_at) "
      "VALUES(?1,?2,?3,?4,?5)");
  if (!row || !row->bind_text(1, user_id) || !row->bind_text(2, *token) || !row->bind_text(3, hash) ||
      !row->bind_text(4, config_text) || !row->bind_int64(5, now) || !row->run()) {
    return std::unexpected(overlay_unavailable());
  }
  // A statement is prepared per sound, and any failed bind or run returns before commit,
  // abandoning the whole import.
  for (const auto& sound : sounds) {
    auto insert = db.connection().prepare(
        "INSERT OR IGNORE INTO obs_media(id,user_id,name,mime,bytes,created_at) VALUES(?1,?2,?3,?4,?5,?6)");
    if (!insert || !insert->bind_text(1, sound.id) || !insert->bind_text(2, user_id) ||
        !insert->bind_text(3, sound.name) || !insert->bind_text(4, sound.mime) || !insert->bind_blob(5, sound.bytes) ||
        !insert->bind_int64(6, now) || !insert->run()) {
      return std::unexpected(overlay_unavailable());
    }
  }
  if (!tx->commit()) return std::unexpected(overlay_unavailable());
  return {};
}

// Settings and sounds of an account that has no local row yet.
asio::awaitable<std::expected<void, OverlayError>> import_account(std::shared_ptr<OverlayService> service,
                                                                  std::shared_ptr<net::HttpClient> client,
                                                                  std::string user_id, std::string cookie) {
  const std::string& base = service->account_base();
  const std::size_t limit = service->options().account_reply_limit;
  // Settings come first; a refusal returns 403 and any other failure 503, with nothing fetched or
  // written yet.
  auto asking = get_account_json(client, base + "/api/obs", cookie, limit);
  auto settings = co_await std::move(asking);
  if (!settings) co_return std::unexpected(settings.error());
  // Only the "config" member is kept, passed through normalize_overlay_config.
  const Json config = normalize_overlay_config(json_field(*settings, "config"));

  std::vector<ImportedSound> sounds;
  // The chat link's token is what authorizes the downloads, so sounds are listed and fetched only
  // when it exists.
  if (auto token = token_of_chat_link(*settings)) {
    auto listing_request = get_account_json(client, base + "/api/obs/media", cookie, limit);
    auto listing = co_await std::move(listing_request);
    if (!listing) co_return std::unexpected(listing.error());
    sounds = listed_sounds(*listing, service->options().import_sound_count);
    for (auto& sound : sounds) {
      // For id "abc" and token "t" this is base + "/api/obs/media/abc?token=t", the token
      // form-encoded.
      std::string url = base + "/api/obs/media/" + sound.id + "?" + net::encode_form_pairs({{"token", *token}});
      auto fetching =
          account_get(client, std::move(url), cookie, service->options().import_sound_limit, overlay_unavailable());
      auto bytes = co_await std::move(fetching);
      if (!bytes) co_return std::unexpected(bytes.error());
      sound.bytes = std::move(*bytes);
    }
  }

  // The database lock is taken only after every network step has finished.
  auto db = lock_overlay_db(*service);
  if (!db) co_return std::unexpected(db.error());
  co_return write_import(*db, user_id, config, sounds);
}

struct LookupResult {
  std::string user_id;
  bool has_row = false;
};

// Who a cookie belongs to, and whether the account has a row here.
asio::awaitable<std::expected<LookupResult, OverlayError>> look_up_account(std::shared_ptr<OverlayService> service,
                                                                         std::shared_ptr<net::HttpClient> client,
                                                                         std::string cookie) {
  // Asks the session endpoint with the caller's cookie; a refused cookie comes back as 403.
  auto asking = get_account_json(std::move(client), service->account_base() + "/api/auth/session", std::move(cookie),
                                 service->options().account_reply_limit);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  auto user_id = account_user_id(*reply);
  // A reply without a string or unsigned-integer user id is treated as not signed in.
  if (!user_id) co_return std::unexpected(sign_in_refusal());
  auto db = lock_overlay_db(*service);
  if (!db) co_return std::unexpected(db.error());
  auto found = overlay_row_exists(*db, *user_id);
  if (!found) co_return std::unexpected(found.error());
  co_return LookupResult{std::move(*user_id), *found};
}

// Look-ups under way for cookies other than the one public requests act for;
// `held` is the sessions' lock.
std::size_t others_looked_up(const OverlaySessions& sessions, const std::lock_guard<std::mutex>& /*held*/) {
  // The public cookie's lookup is not counted, so it never uses up the limit for other cookies;
  // the lock argument only shows the caller holds the sessions mutex.
  std::size_t n = sessions.lookups.size();
  if (sessions.session && sessions.lookups.contains(sessions.session->cookie)) --n;
  return n;
}

}  // namespace

// One cookie's look-up, shared by the requests that carry the cookie while it
// runs: they wait on its lock, and whoever comes after a finished look-up
// takes its outcome.
struct SessionLookup {
  // Held for the whole account-service round trip, so requests with the same cookie wait here
  // instead of asking again.
  AsyncMutex mutex;
  // A waiter compares it with the value read when it joined to tell whether another request
  // finished the lookup meanwhile.
  std::uint64_t finished = 0;  // look-ups done
  std::expected<LookupResult, OverlayError> outcome = std::unexpected(overlay_unavailable());
  // Incremented in resolve_overlay_session and decremented in ~LookupUse, both under the sessions
  // mutex.
  std::size_t users = 0;  // requests holding it; guarded by the session mutex
};

namespace {

// A request's hold on a look-up; the last one out removes it.
struct LookupUse {
  std::shared_ptr<OverlayService> service;
  std::string cookie;
  std::shared_ptr<SessionLookup> lookup;
  LookupUse(std::shared_ptr<OverlayService> s, std::string c, std::shared_ptr<SessionLookup> l)
      : service(std::move(s)), cookie(std::move(c)), lookup(std::move(l)) {}
  LookupUse(const LookupUse&) = delete;
  LookupUse& operator=(const LookupUse&) = delete;
  // The entry is erased only if the map still holds this very lookup, so a newer lookup started
  // for the same cookie after an erase is left alone.
  ~LookupUse() {
    std::lock_guard lock(service->sessions.mutex);
    if (--lookup->users != 0) return;
    auto it = service->sessions.lookups.find(cookie);
    if (it != service->sessions.lookups.end() && it->second == lookup) service->sessions.lookups.erase(it);
  }
};

}  // namespace

// For "a=1; velq_session=x" the second trimmed item matches; "velq_session_old=1" does not, as the
// "=" must follow directly; an empty header ends at npos with false.
bool has_session_cookie(std::string_view cookie_header) {
  while (true) {
    const auto semi = cookie_header.find(';');
    const std::string_view item = trim_white_space(cookie_header.substr(0, semi));
    if (item.starts_with("velq_session=")) return true;
    if (semi == std::string_view::npos) return false;
    cookie_header.remove_prefix(semi + 1);
  }
}

std::optional<std::string> account_user_id(const Json& reply) {
  const Json& id = json_field(json_field(reply, "user"), "id");
  if (id.is_string()) return id.get<std::string>();
  // A numeric id 42 becomes "42"; any other type, such as a negative number, gives nullopt.
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  return std::nullopt;
}

asio::awaitable<std::expected<Json, OverlayError>> get_account_json(std::shared_ptr<net::HttpClient> client,
                                                                   std::string url, std::string cookie,
                                                                   std::size_t limit) {
  // A non-2xx reply becomes sign_in_refusal; a body that fails parse_json_bounded becomes 503.
  auto asking = account_get(std::move(client), std::move(url), std::move(cookie), limit, sign_in_refusal());
  auto body = co_await std::move(asking);
  if (!body) co_return std::unexpected(body.error());
  auto value = parse_json_bounded(*body);
  if (!value) co_return std::unexpected(overlay_unavailable());
  co_return std::move(*value);
}

std::expected<bool, OverlayError> overlay_row_exists(OverlayDb& db, std::string_view user_id) {
  auto stmt = db.connection().prepare("SELECT 1 FROM obs_overlays WHERE user_id=?1");
  if (!stmt || !stmt->bind_text(1, user_id)) return std::unexpected(overlay_unavailable());
  // step() yields whether a row came back; a failed step is 503.
  auto row = stmt->step();
  if (!row) return std::unexpected(overlay_unavailable());
  return *row;
}

std::size_t session_lookup_waiters(OverlayService& service, std::string_view cookie) {
  std::lock_guard lock(service.sessions.mutex);
  auto it = service.sessions.lookups.find(std::string(cookie));
  // users counts every request on the lookup, the one running it included.
  return it == service.sessions.lookups.end() ? 0 : it->second->users;
}

std::size_t session_lookups_running(OverlayService& service) {
  std::lock_guard lock(service.sessions.mutex);
  return service.sessions.lookups.size();
}

asio::awaitable<std::expected<std::string, OverlayError>> resolve_overlay_session(
    std::optional<std::string> cookie, std::shared_ptr<OverlayService> service, std::shared_ptr<net::HttpClient> client,
    bool is_public, bool local_page) {
  OverlayService& svc = *service;
  std::string chosen;
  std::shared_ptr<SessionLookup> lookup;
  std::uint64_t seen = 0;
  {
    std::lock_guard lock(svc.sessions.mutex);
    if (is_public) {
      if (!svc.sessions.session) co_return std::unexpected(OverlayError{503, std::string(kOpenAppText)});
      chosen = svc.sessions.session->cookie;
    } else {
      // A non-public request needs a velq_session item in its own cookie header.
      if (!cookie || !has_session_cookie(*cookie)) co_return std::unexpected(sign_in_refusal());
      chosen = std::move(*cookie);
    }
    const auto& known = svc.sessions.session;
    // The cached session answers only for the same cookie before expires_at; an expired or
    // different cookie goes on to a lookup.
    if (known && known->cookie == chosen && svc.now() < known->expires_at) co_return known->user_id;
    auto it = svc.sessions.lookups.find(chosen);
    if (it == svc.sessions.lookups.end()) {
      const bool public_cookie = svc.sessions.session && svc.sessions.session->cookie == chosen;
      // With session_lookups 4 and four other cookies already being looked up, a fifth other
      // cookie gets 429, but the public cookie still gets a lookup.
      if (!public_cookie && others_looked_up(svc.sessions, lock) >= svc.options().session_lookups) {
        co_return std::unexpected(OverlayError{429, std::string(kTooManyRequestsText)});
      }
      it = svc.sessions.lookups.emplace(chosen, std::make_shared<SessionLookup>()).first;
    }
    lookup = it->second;
    seen = lookup->finished;
    // Counted under the same lock that found or created the entry, so ~LookupUse can never see it
    // erased early.
    ++lookup->users;
  }
  LookupUse use{service, chosen, lookup};

  std::expected<LookupResult, OverlayError> outcome;
  {
    auto locking = lookup->mutex.lock();
    AsyncMutex::Guard guard = co_await std::move(locking);
    // If requests A and B both join at finished 0 and A runs first, A leaves it at 1, so B takes
    // A's outcome instead of asking again.
    if (lookup->finished == seen) {
      auto asking = look_up_account(service, client, chosen);
      lookup->outcome = co_await std::move(asking);
      ++lookup->finished;
      std::lock_guard lock(svc.sessions.mutex);
      const bool public_cookie = svc.sessions.session && svc.sessions.session->cookie == chosen;
      // Only an account that already has a row becomes the session; a 403 for the public cookie
      // ends the session, and other failures leave it as it is.
      if (lookup->outcome && lookup->outcome->has_row) {
        svc.sessions.session =
            OverlaySession{chosen, lookup->outcome->user_id, svc.now() + svc.options().session_ttl_ms};
      } else if (!lookup->outcome && public_cookie && lookup->outcome.error().status == 403) {
        // The account service no longer knows this cookie.
        svc.sessions.session.reset();
      }
    }
    outcome = lookup->outcome;
  }
  if (!outcome) co_return std::unexpected(outcome.error());
  if (outcome->has_row) co_return outcome->user_id;

  // A new account: its row and the import only for a page of the local origin.
  if (!local_page) co_return std::unexpected(OverlayError{403, std::string(kInvalidOriginText)});
  // Imports wait for each other, and the row is checked again because a request holding this lock
  // earlier may already have imported the same account.
  auto locking = svc.import_lock.lock();
  AsyncMutex::Guard importing_guard = co_await std::move(locking);
  bool exists = false;
  {
    auto db = lock_overlay_db(svc);
    if (!db) co_return std::unexpected(db.error());
    auto found = overlay_row_exists(*db, outcome->user_id);
    if (!found) co_return std::unexpected(found.error());
    exists = *found;
  }
  if (!exists) {
    auto importing = import_account(service, client, outcome->user_id, chosen);
    auto imported = co_await std::move(importing);
    if (!imported) co_return std::unexpected(imported.error());
  }
  std::lock_guard lock(svc.sessions.mutex);
  // After an import, or after finding the row already imported, this cookie's account becomes the
  // session even if another account held it.
  svc.sessions.session = OverlaySession{chosen, outcome->user_id, svc.now() + svc.options().session_ttl_ms};
  co_return outcome->user_id;
}

}  // namespace velmora::overlay
