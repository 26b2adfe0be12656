// A real local server on a system-chosen port serving the site of a context
// built in a temporary profile, for the loopback tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "native/app/create_native_context.hpp"
#include "native/app/local_site.hpp"
#include "native/server/local_server.hpp"
#include "support/loopback_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::server {

using namespace velmora::testing;

inline void write_text_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Options under which the server ends no body for its time or its pace
// within an hour: an answer a test waits for did not come from a time-out.
inline LocalServerOptions patient_body_options() {
  LocalServerOptions options;
  options.body_timeout = std::chrono::hours(1);
  options.body_stall_timeout = std::chrono::hours(1);
  options.body_min_rate = 0;
  return options;
}

class LocalServerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kIndex = "<!doctype html><title>web client</title>";

  void SetUp() override {
    resources = temp.path() / "resources";
    web = resources / "web-client";
    write_text_file(web / "index.html", kIndex);
    write_text_file(web / "app.js", "console.log(1);");
    write_text_file(web / "mod.mjs", "export {};");
    write_text_file(web / "style.css", "body{}");
    write_text_file(web / "sub" / "index.html", "sub index");
    write_text_file(resources / "secret.txt", "outside the web client");
    LocalServerOptions options;
    options.keep_alive_interval = std::chrono::hours(1);
    start(options);
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // `adjust` may change the site before the server starts serving it.
  void start(LocalServerOptions options, const std::function<void(Site&)>& adjust = {}) {
    if (server) server->stop();
    auto [tx, rx] = make_channel<app::DesktopRequest>(app::kDesktopRequestSlots);
    desktop_rx = std::move(rx);
    auto bound = LocalServer::bind(rt.executor(), 0, options);
    ASSERT_TRUE(bound.has_value()) << bound.error();
    server = std::move(*bound);
    app::ServiceOptions services = service_options;
    services.relay.port = 0;
    auto built = app::create_native_context(rt.executor(), resources, temp.path() / "profile", server->port(),
                                            account_base, false, std::move(tx), services);
    ASSERT_TRUE(built.has_value()) << built.error();
    ctx = *built;
    auto site = app::local_site(ctx);
    if (adjust) adjust(*site);
    server->start(site);
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(server->port()); }
  std::vector<std::pair<std::string, std::string>> token_header() const {
    return {{"x-velmora-desktop", ctx->session_token}};
  }
  // Opens an event stream and checks its head; the client is ready for its
  // lines. Null when the server did not take it.
  std::unique_ptr<RawHttpClient> open_stream() {
    auto client = std::make_unique<RawHttpClient>(server->port());
    client->send(http_request("GET", "/__nevri/events", host(), token_header()));
    auto head = client->read_stream_head();
    if (!head || head->result() != boost::beast::http::status::ok) return nullptr;
    return client;
  }

  // What the context is built with; set before SetUp() starts the server.
  // Both outside services default to a loopback port where nothing listens.
  std::string account_base = "https://127.0.0.1:1";
  app::ServiceOptions service_options = [] {
    app::ServiceOptions o;
    o.blog.page = "https://127.0.0.1:1/blog/";
    return o;
  }();

  // Goes after the runtime: tasks still running until then hold the
  // context, and its databases close (and drop their journals) as they end.
  TempDir temp;
  Runtime rt{2};
  std::filesystem::path resources, web;
  Receiver<app::DesktopRequest> desktop_rx;
  std::unique_ptr<LocalServer> server;
  std::shared_ptr<app::NativeContext> ctx;
};

}  // namespace velmora::server
