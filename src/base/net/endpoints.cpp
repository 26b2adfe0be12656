#include "base/net/endpoints.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/net/url.hpp"

namespace velmora::net {
namespace {

// https_folder: what the updater downloads and runs comes only from a
// verified source.
enum class Form { origin, base_with_path, https_folder, domain, token };

// Lower-case letters, digits, "-" and "." in dot-separated labels; no
// leading or trailing dot.
bool is_domain_name(std::string_view text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok || ++label > 63) return false;
  }
  return true;
}

// Why `value` is not of `form`, or empty when it is.
std::string check(std::string_view value, Form form) {
  switch (form) {
    case Form::domain:
      return is_domain_name(value) ? "" : "to nie nazwa domeny małymi literami (np. tiktok.com)";
    case Form::token:
      for (char c : value) {
        if (c < 0x21 || c > 0x7e) return "zawiera znaki spoza widocznego ASCII";
      }
      return value.empty() ? "jest pusta" : "";
    case Form::origin:
    case Form::base_with_path:
    case Form::https_folder: {
      auto url = parse_absolute_url(value);
      if (!url || (url->scheme() != "http" && url->scheme() != "https") || !url->has_authority() ||
          url->host().empty()) {
        return "to nie adres http ani https z nazwą hosta";
      }
      if (url->has_userinfo()) return "zawiera nazwę użytkownika lub hasło";
      if (url->has_query() || url->has_fragment()) return "zawiera zapytanie (?) lub fragment (#)";
      if (form == Form::origin && url->path() != "/" && !url->path().empty()) return "zawiera ścieżkę; podaj sam początek adresu, np. https://127.0.0.1:8443";
      if (form != Form::origin && !std::string_view(url->path()).ends_with('/')) return "ścieżka nie kończy się znakiem /";
      if (form == Form::https_folder && url->scheme() != "https") return "to nie adres https";
      return "";
    }
  }
  return "nieznana postać";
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
    if (raw == nullptr) continue;
    std::string value(raw);
    std::string reason = check(value, field.form);
    if (!reason.empty()) {
      if (warnings) warnings->push_back({field.variable, std::move(reason)});
      continue;
    }
    endpoints.*field.member = tidy(std::move(value), field.form);
  }
  return endpoints;
}

const Endpoints& process_endpoints() {
  static const Endpoints endpoints = [] {
    std::vector<EndpointWarning> warnings;
    Endpoints read = endpoints_from_environment([](const char* name) -> const char* { return std::getenv(name); }, &warnings);
    for (const auto& w : warnings) {
      std::fprintf(stderr, "Velmora TT Nevri: pominięto zmienną %s, bo jej wartość %s; obowiązuje adres domyślny.\n",
                   w.variable.c_str(), w.reason.c_str());
    }
    return read;
  }();
  return endpoints;
}

}  // namespace velmora::net
