// The static branch: the web client's files, with validators, one byte range
// for media, and the security headers on every GET and HEAD answer.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "native/server/detail/exchange.hpp"
#include "native/http_handoff/http_rules.hpp"
#include "platform/file_ops.hpp"

namespace velmora::server::detail {

namespace {

// A file's key in the cache: its path under the folder, the path's own
// bytes where they are narrow (no copy), its UTF-8 form where they are wide.
template <class Path>
decltype(auto) cache_key(const Path& file) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    return (file.native());
  } else {
    const auto utf8 = file.u8string();
    return std::string(utf8.begin(), utf8.end());
  }
}

// The most one range answer carries; the browser asks again for the rest.
constexpr std::uint64_t kMaxRangeAnswer = 4 * 1024 * 1024;
// Files the cache keeps: the web client's scripts, pages and styles.
constexpr std::uint64_t kCachedFileMax = 1024 * 1024;
constexpr std::size_t kCacheBytesMax = 32 * 1024 * 1024;

bool same_version(const platform::EntryStatus& a, const platform::EntryStatus& b) {
  return a.kind == b.kind && a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns &&
         a.device == b.device && a.inode == b.inode;
}

// The bytes Beast writes for `res`.
template <class Body>
std::string serialized(http::response<Body>& res) {
  std::string out;
  http::response_serializer<Body> sr(res);
  error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto& b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  if (ec) out.clear();
  return out;
}

template <class Response>
void add_security_headers(Response& res) {
  for (const auto& [name, value] : kSecurityHeaders) res.set(name, value);
}

// A validator from the file's size and modification time.
std::string entity_tag(const platform::EntryStatus& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%llx-%llx\"", static_cast<unsigned long long>(st.size),
                static_cast<unsigned long long>(st.mtime_ns));
  return buf;
}

// If-None-Match: "*" or a comma-separated list of tags (weak ones compare
// by their opaque part).
bool etag_matches(std::string_view header, std::string_view etag) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// The whole GET answer of a small file, from its bytes read now; nothing
// when the file is not settled or changed while it was read.
std::shared_ptr<const CachedFile> cache_file(StaticFileCache& cache, const std::filesystem::path& name, int fd,
                                             const platform::EntryStatus& st, std::string_view type,
                                             std::string_view etag) {
  if (st.size > kCachedFileMax || !cache.settled(st)) return nullptr;
  auto bytes = platform::read_exact_at(fd, static_cast<std::size_t>(st.size), 0);
  if (!bytes) return nullptr;
  const auto after = platform::entry_status(fd);
  if (!after || !same_version(*after, st)) return nullptr;
  auto cached = std::make_shared<CachedFile>();
  cached->status = st;
  cached->etag = std::string(etag);
  StringResponse res{http::status::ok, 11};
  res.set(http::field::content_type, type);
  res.set(http::field::etag, etag);
  res.set(http::field::accept_ranges, "bytes");
  add_security_headers(res);
  res.body() = std::move(*bytes);
  res.prepare_payload();
  res.keep_alive(true);
  cached->keep_alive_answer = serialized(res);
  res.keep_alive(false);
  cached->closing_answer = serialized(res);
  if (cached->keep_alive_answer.empty() || cached->closing_answer.empty()) return nullptr;
  cache.keep(cache_key(name), cached);
  return cached;
}

// The system's handle as Beast's file takes it: a descriptor, or a HANDLE.
template <class Native>
Native native_handle_from(std::intptr_t handle) {
  if constexpr (std::is_pointer_v<Native>) {
    return reinterpret_cast<Native>(handle);
  } else {
    return static_cast<Native>(handle);
  }
}

// The file's bytes as Beast's file, which then owns them.
std::optional<beast::file> beast_file(UniqueFd fd) {
  const std::intptr_t native = platform::release_native_file(std::move(fd));
  if (native == -1) return std::nullopt;
  beast::file file;
  file.native_handle(native_handle_from<beast::file::native_handle_type>(native));
  // A read of the cache's may have moved a shared position.
  error_code ec;
  file.seek(0, ec);
  if (ec) return std::nullopt;
  return file;
}

}  // namespace

const platform::ConfinedFolder& StaticFileCache::folder(const std::filesystem::path& web_root) {
  std::call_once(folder_once_, [&] { folder_ = std::make_unique<platform::ConfinedFolder>(web_root); });
  return *folder_;
}

std::shared_ptr<const CachedFile> StaticFileCache::find(const std::string& path, const platform::EntryStatus& status) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return nullptr;
  if (same_version(it->second->status, status)) return it->second;
  bytes_ -= it->second->keep_alive_answer.size() + it->second->closing_answer.size();
  files_.erase(it);
  return nullptr;
}

bool StaticFileCache::settled(const platform::EntryStatus& status) const {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto settle = std::chrono::duration_cast<std::chrono::nanoseconds>(settle_).count();
  return now - status.mtime_ns >= settle && now - status.ctime_ns >= settle;
}

void StaticFileCache::keep(const std::string& path, std::shared_ptr<const CachedFile> file) {
  const std::size_t size = file->keep_alive_answer.size() + file->closing_answer.size();
  std::lock_guard lock(mutex_);
  if (auto it = files_.find(path); it != files_.end()) {
    bytes_ -= it->second->keep_alive_answer.size() + it->second->closing_answer.size();
    files_.erase(it);
  }
  // Past the bound everything is dropped: the web client's working set is
  // far below it, so this only happens when something walks the folder.
  if (bytes_ + size > kCacheBytesMax) {
    files_.clear();
    bytes_ = 0;
  }
  bytes_ += size;
  files_.emplace(path, std::move(file));
}

AnswerToWrite serve_web_client(const Site& site, const RequestHead& req, StaticFileCache* cache) {
  const unsigned version = req.version();
  const auto method = req.method();
  if (method != http::verb::get && method != http::verb::head) {
    return {json_error_response(http::status::method_not_allowed, "Method not allowed", version), false};
  }
  auto not_found = [&] {
    StringResponse res{http::status::not_found, version};
    add_security_headers(res);
    res.content_length(0);
    return AnswerToWrite{std::move(res), false};
  };
  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view path = path_of(target);
  // The path under the web client's folder.
  const auto name = static_file_path({}, path);
  if (!name) return not_found();

  // A file the cache holds was read through the folder, so it lay inside
  // it: the same version of it is answered from there without opening it
  // again (a range and HTTP/1.0 read the file itself).
  std::shared_ptr<const CachedFile> cached;
  std::optional<platform::EntryStatus> found;
  if (cache && version == 11 && !first_header(req, "Range")) {
    auto seen = platform::entry_status(site.web_root / *name, true);
    if (seen && seen->kind == platform::EntryKind::regular) {
      cached = cache->find(cache_key(*name), *seen);
      if (cached) found = *seen;
    }
  }
  std::optional<platform::ConfinedFolder> own_folder;
  UniqueFd fd;
  if (!cached) {
    if (!cache) own_folder.emplace(site.web_root);
    const platform::ConfinedFolder& folder = cache ? cache->folder(site.web_root) : *own_folder;
    auto opened = folder.open(*name);
    if (!opened) return not_found();
    fd = std::move(*opened);
    found = platform::entry_status(fd.get()).value_or(platform::EntryStatus{});
  }
  const platform::EntryStatus& st = *found;
  if (st.kind == platform::EntryKind::folder) {
    // A folder named without its final slash: send the browser to the
    // address that serves its index.html.
    StringResponse res{http::status::moved_permanently, version};
    std::string location(path);
    location.push_back('/');
    const auto q = target.find('?');
    if (q != std::string_view::npos) location.append(target.substr(q));
    res.set(http::field::location, location);
    add_security_headers(res);
    res.content_length(0);
    return {std::move(res), false};
  }
  if (st.kind != platform::EntryKind::regular) return not_found();

  const std::string_view type = mime_type_for(*name);
  if (!cached && cache) cached = cache->find(cache_key(*name), st);
  // "no-cache" makes the browser ask again on every load; the validator
  // lets an unchanged file answer 304 without its body.
  const std::string fresh_etag = cached ? std::string() : entity_tag(st);
  const std::string_view etag = cached ? std::string_view(cached->etag) : std::string_view(fresh_etag);
  if (auto match = first_header(req, "If-None-Match"); match && etag_matches(*match, etag)) {
    EmptyResponse res{http::status::not_modified, version};
    res.set(http::field::etag, etag);
    add_security_headers(res);
    return {std::move(res), false};
  }
  if (method == http::verb::head) {
    EmptyResponse res{http::status::ok, version};
    res.set(http::field::content_type, type);
    res.set(http::field::etag, etag);
    add_security_headers(res);
    res.content_length(st.size);
    return {std::move(res), false};
  }
  // One byte range, for media the browser plays from the web client. An
  // If-Range that does not name this version asks for the whole file.
  if (auto range_header = first_header(req, "Range")) {
    auto if_range = first_header(req, "If-Range");
    if (!if_range || *if_range == etag) {
      const auto size = st.size;
      const RangeRequest range = parse_byte_range(*range_header, size, kMaxRangeAnswer);
      if (range.kind == RangeKind::unsatisfiable) {
        StringResponse res{http::status::range_not_satisfiable, version};
        res.set(http::field::content_range, "bytes */" + std::to_string(size));
        add_security_headers(res);
        res.content_length(0);
        return {std::move(res), false};
      }
      if (range.kind == RangeKind::partial) {
        auto part = platform::read_exact_at(fd.get(), range.range.last - range.range.first + 1, range.range.first);
        if (!part) return not_found();
        StringResponse res{http::status::partial_content, version};
        res.set(http::field::content_type, type);
        res.set(http::field::etag, etag);
        res.set(http::field::content_range, "bytes " + std::to_string(range.range.first) + "-" +
                                                std::to_string(range.range.last) + "/" + std::to_string(size));
        add_security_headers(res);
        res.body() = std::move(*part);
        res.prepare_payload();
        return {std::move(res), false};
      }
    }
  }
  if (version == 11 && cache) {
    if (!cached) cached = cache_file(*cache, *name, fd.get(), st, type, etag);
    if (cached) return {CachedAnswer{std::move(cached)}, false};
  }
  auto file = beast_file(std::move(fd));
  if (!file) return not_found();
  http::file_body::value_type body;
  error_code ec;
  body.reset(std::move(*file), ec);
  if (ec) return not_found();
  FileResponse res{http::status::ok, version};
  res.set(http::field::content_type, type);
  res.set(http::field::etag, etag);
  res.set(http::field::accept_ranges, "bytes");
  add_security_headers(res);
  res.body() = std::move(body);
  res.prepare_payload();
  return {std::move(res), false};
}

}  // namespace velmora::server::detail
