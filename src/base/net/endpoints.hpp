// Every outside host and base address the program talks to, in one record.
//
// The defaults are the real services. Each field can be overridden by one
// environment variable, read once when the process first asks for the
// record, so the built executable can be pointed at loopback peers (tests set
// them together with SSL_CERT_FILE). A base or host override is a whole
// origin or base address (scheme, host and port, plus a path where the field
// has one); a domain override is a bare domain name. An override that is not
// of its field's form is ignored and kept as a warning, so a typo
// never sends traffic somewhere unexpected.
//
// SIGN_API_URL and SIGN_API_KEY are not part of this record: the signing call
// reads them itself at every call, with rules of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::net {

struct Endpoints {
  // TikTok's web host: LIVE pages and the user-room query.
  std::string tiktok_web_base = "https://www.tiktok.com";             // VELMORA_TIKTOK_WEB_BASE
  // TikTok's webcast API host: room info.
  std::string tiktok_webcast_base = "https://webcast.tiktok.com";     // VELMORA_TIKTOK_WEBCAST_BASE
  // The service's main domain and second domain, which bound push hosts and
  // capture navigation and sockets.
  std::string tiktok_main_domain = "tiktok.com";                      // VELMORA_TIKTOK_MAIN_DOMAIN
  std::string tiktok_second_domain = "tiktokv.com";                   // VELMORA_TIKTOK_SECOND_DOMAIN
  // The signing service's base when SIGN_API_URL is not set, and the fixed
  // identifier (11 ASCII characters) this client sends it.
  std::string sign_default_base = "https://sign.velmoratt.app";       // VELMORA_SIGN_DEFAULT_BASE
  std::string sign_client = "velmora-tt1";                            // VELMORA_SIGN_CLIENT
  // The maker's services: account service (an origin, no path), update
  // service (https only, ends with "/windows/"), blog page (ends with "/blog/").
  std::string account_base = "https://app.velmoratt.app";             // VELMORA_ACCOUNT_BASE
  std::string update_base = "https://updates.velmoratt.app/windows/"; // VELMORA_UPDATE_BASE
  std::string blog_page = "https://velmoratt.app/blog/";              // VELMORA_BLOG_PAGE
};

// Why an override is not of its field's form.
enum class EndpointFault {
  not_domain,         // not a lower-case domain name
  not_visible_ascii,  // a character outside visible ASCII
  empty,
  not_web_address,    // not http or https with a host name
  has_userinfo,
  has_query,          // a query or a fragment
  has_path,           // an origin with a path
  no_final_slash,
  not_https,
};

// One override that was ignored: the variable and why.
struct EndpointWarning {
  std::string variable;
  EndpointFault fault = EndpointFault::not_web_address;
};

// The defaults with every valid override of `get_env` applied. `get_env`
// returns nullptr for an unset variable (std::getenv's contract).
using GetEnv = const char* (*)(const char*);
Endpoints endpoints_from_environment(GetEnv get_env, std::vector<EndpointWarning>* warnings = nullptr);

// The record of this process: read from the environment on the first call,
// the same value afterwards.
const Endpoints& process_endpoints();
// The overrides that reading left out.
const std::vector<EndpointWarning>& process_endpoint_warnings();

// The names of the variables, for the README and for tests.
inline constexpr std::string_view kEndpointVariables[] = {
    "VELMORA_TIKTOK_WEB_BASE", "VELMORA_TIKTOK_WEBCAST_BASE", "VELMORA_TIKTOK_MAIN_DOMAIN",
    "VELMORA_TIKTOK_SECOND_DOMAIN", "VELMORA_SIGN_DEFAULT_BASE", "VELMORA_SIGN_CLIENT",
    "VELMORA_ACCOUNT_BASE", "VELMORA_UPDATE_BASE", "VELMORA_BLOG_PAGE"};

}  // namespace velmora::net
