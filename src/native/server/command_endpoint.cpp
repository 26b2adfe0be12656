// POST "/__nevri/rpc/<name>": the body within the command's limit, one JSON
// array of arguments, and the dispatcher's reply.
#include "native/server/detail/exchange.hpp"
#include "native/http_handoff/http_rules.hpp"

namespace velmora::server::detail {

// Shorter strings are copied into the answer's text: cheaper than a piece
// of their own.
constexpr std::size_t kTakenStringBytes = 64 * 1024;

asio::awaitable<AnswerToWrite> run_command(const Site& site, Exchange& exchange, std::string name) {
  const unsigned version = exchange.head.get().version();
  // A site without a finder gets an empty FoundCommand: its default traits still set the body
  // limit, and its empty run leaves reply unset, so the body is read before the answer is 404
  // unknown-command.
  FoundCommand command = site.commands.find ? site.commands.find(name) : FoundCommand{};
  const CommandTraits traits = command.traits;

  auto reading = read_whole_body(exchange.body, traits.body_limit);
  auto body = co_await std::move(reading);
  // Any failure of the read (too large, or an error from the reader) is answered 413, and the
  // connection closes after it because the body may have stopped partway.
  if (!body) {
    co_return AnswerToWrite{json_error_response(http::status::payload_too_large, "payload-too-large", version), true};
  }
  auto parsed = parse_json_strict(*body);
  // Valid JSON that is not an array, such as {} or 5, fails like unparsable text; the body was
  // read whole, so the connection stays open.
  if (!parsed || !parsed->is_array()) {
    co_return AnswerToWrite{json_error_response(http::status::bad_request, "invalid-arguments", version), false};
  }
  std::vector<Json> args;
  args.reserve(parsed->size());
  // The arguments are moved out, then the parsed tree and the raw text are released, so neither
  // stays in memory while the command runs.
  for (auto& v : *parsed) args.push_back(std::move(v));
  parsed = Json();
  body->clear();
  body->shrink_to_fit();

  std::optional<Json> reply;
  if (command.run) {
    auto running = command.run(std::move(args));
    reply = co_await std::move(running);
  }
  // A command that returns no reply is answered the same way as a name that no command has.
  if (!reply) co_return AnswerToWrite{json_error_response(http::status::not_found, "unknown-command", version), false};

  // Only commands whose traits ask for it turn an error reply into 400: {"error":"x"} gives 400
  // with that body, while ["error"] is not an object and gives 200.
  const bool refused = traits.error_object_is_bad_request && reply->is_object() && reply->contains("error");
  JsonTextResponse res{refused ? http::status::bad_request : http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  // Strings of 64 KiB or more go out as their own pieces; shorter ones are copied into the text.
  res.body() = dump_json_taking_long_strings(std::move(*reply), kTakenStringBytes);
  res.prepare_payload();
  co_return AnswerToWrite{std::move(res), false};
}

}  // namespace velmora::server::detail
