// What the local server serves for a context: the context's identity and
// web client, its app events, the command table, and the routes answered by
// the services.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "native/server/site.hpp"

namespace velmora::app {

struct NativeContext;

// The page the web client opens at /__velq-sound-migration to move sounds
// kept by an older version.
inline constexpr std::string_view kSoundMigrationPath = "/__velq-sound-migration";
inline constexpr std::string_view kSoundMigrationPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Velmora TT</title>";

// The routes that services answer, in the order they are tried: the overlay
// API, the blog feed and the account proxy. A route whose service is not part
// of this build has no handler and answers 404 "Not found".
std::vector<server::Route> local_routes(const std::shared_ptr<NativeContext>& ctx);

// The site handed to LocalServer::start (the routes above, then the
// sound-migration page). It holds the context for as long as
// the server serves it.
std::shared_ptr<server::Site> local_site(std::shared_ptr<NativeContext> ctx);

}  // namespace velmora::app
