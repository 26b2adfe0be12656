/*
 * Builds the endpoint record from the Endpoints defaults, replacing each field with the
 * environment variable named for it in kFields when that value passes the check for the field's
 * form. A value that fails keeps the default and becomes an EndpointWarning naming the variable
 * and the fault. process_endpoints and process_endpoint_warnings share one record, read on the
 * first call to either, so later changes to the environment have no effect.
 */
#include "base/net/endpoints.hpp"

#include <cstdlib>
#include <optional>

#include "base/net/url.hpp"

namespace velmora::net {
namespace {

// https_folder: what the updater downloads and runs comes only from a
// verified source.
enum class Form { origin, base_with_path, https_folder, domain, token };

// Lower-case letters, digits, "-" and "." in dot-separated labels; no
// leading or trailing dot.
bool is_domain_name(std::string_view text) {
  // Over 253 characters or a dot at either end fails at once; an empty label between two dots is
  // caught in the loop, e.g. "a..b" fails at the second dot.
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    // label counts the current label's characters, so the 64th fails; upper-case letters and "_"
    // are rejected, so "Example.com" is not a domain here.
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Why `value` is not of `form`, or nothing when it is.
std::optional<EndpointFault> check(std::string_view value, Form form) {
  switch (form) {
    case Form::domain:
      if (is_domain_name(value)) return std::nullopt;
      return EndpointFault::not_domain;
    case Form::token:
      for (char c : value) {
        // Every byte must be visible ASCII, so a space fails; an empty value passes the loop
        // untouched and is caught after it.
        if (c < 0x21 || c > 0x7e) return EndpointFault::not_visible_ascii;
      }
      if (value.empty()) return EndpointFault::empty;
      return std::nullopt;
    case Form::origin:
    case Form::base_with_path:
    case Form::https_folder: {
      auto url = parse_absolute_url(value);
      if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority() ||
          url->host().empty()) {
        return EndpointFault::not_web_address;
      }
      if (url->has_userinfo()) return EndpointFault::has_userinfo;
      if (url->has_query() || url->has_fragment()) return EndpointFault::has_query;
      if (form == Form::origin && url->path() != "/" && !url->path().empty()) return EndpointFault::has_path;
      if (form != Form::origin && !std::string_view(url->path()).ends_with('/')) return EndpointFault::no_final_slash;
      // The https test comes last, so an http address without a final slash reports no_final_slash
      // first.
      if (form == Form::https_folder && url->scheme() != "https") return EndpointFault::not_https;
      return std::nullopt;
    }
  }
  return EndpointFault::not_web_address;
}

struct Field {
  const char* variable;
  std::string Endpoints::*member;
  Form form;
};

constexpr Field kFields[] = {
    {"VELMORA_TIKTOK_WEB_BASE", &Endpoints::tiktok_web_base, Form::origin},
    {"VELMORA_TIKTOK_WEBCAST_BASE", &Endpoints::tiktok_webcast_base, Form::origin},
    {"VELMORA_TIKTOK_MAIN_DOMAIN", &Endpoints::tiktok_main_domain, Form::domain},
    {"VELMORA_TIKTOK_SECOND_DOMAIN", &Endpoints::tiktok_second_domain, Form::domain},
    {"VELMORA_SIGN_DEFAULT_BASE", &Endpoints::sign_default_base, Form::origin},
    {"VELMORA_SIGN_CLIENT", &Endpoints::sign_client, Form::token},
    {"VELMORA_ACCOUNT_BASE", &Endpoints::account_base, Form::origin},
    {"VELMORA_UPDATE_BASE", &Endpoints::update_base, Form::https_folder},
    {"VELMORA_BLOG_PAGE", &Endpoints::blog_page, Form::base_with_path},
};
// Only the counts are compared, not the names or their order.
static_assert(std::size(kFields) == std::size(kEndpointVariables));

// Origins are kept without a trailing "/" so callers can append paths.
std::string tidy(std::string value, Form form) {
  if (form == Form::origin && value.ends_with('/')) value.pop_back();
  return value;
}

}  // namespace

Endpoints endpoints_from_environment(GetEnv get_env, std::vector<EndpointWarning>* warnings) {
  Endpoints endpoints;
  for (const Field& field : kFields) {
    const char* raw = get_env(field.variable);
    // An unset variable keeps the default silently; an invalid one keeps it and adds a warning
    // when warnings is not null.
    if (raw == nullptr) continue;
    std::string value(raw);
    if (auto fault = check(value, field.form)) {
      if (warnings) warnings->push_back({field.variable, *fault});
      continue;
    }
    endpoints.*field.member = tidy(std::move(value), field.form);
  }
  return endpoints;
}

namespace {

struct ProcessRecord {
  Endpoints endpoints;
  std::vector<EndpointWarning> warnings;
};

const ProcessRecord& process_record() {
  // A function-local static is initialised once even when the first calls race, so the environment
  // is read once per process.
  static const ProcessRecord record = [] {
    ProcessRecord read;
    read.endpoints = endpoints_from_environment([](const char* name) -> const char* { return std::getenv(name); },
                                                &read.warnings);
    return read;
  }();
  return record;
}

}  // namespace

const Endpoints& process_endpoints() { return process_record().endpoints; }

const std::vector<EndpointWarning>& process_endpoint_warnings() { return process_record().warnings; }

}  // namespace velmora::net
