// Looking into a real window's page from a test: a condition waited for by
// polling the page, and an element's text.
#pragma once

#include <chrono>
#include <string>

#include "base/json.hpp"
#include "platform/webview.hpp"
#include "support/eventually.hpp"

namespace velmora::testing {

// Polls the page until `expression` is true, or `limit` passes (then false).
inline bool wait_for(platform::webview::Window& w, const std::string& expression,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return eventually(
      [&] {
        auto r = w.evaluate(expression);
        return r && *r == Json(true);
      },
      limit);
}

// The text of the first element matching `selector`, or "<none>".
inline std::string text_of(platform::webview::Window& w, const std::string& selector) {
  auto r = w.evaluate("document.querySelector(" + dump_json(Json(selector)) + ").textContent");
  return r && r->is_string() ? r->get<std::string>() : "<none>";
}

}  // namespace velmora::testing
