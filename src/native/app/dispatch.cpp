#include "native/app/dispatch.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "base/async/task.hpp"
#include "native/app/command_table.hpp"
#include "native/app/native_context.hpp"

namespace velmora::app {

boost::asio::awaitable<std::optional<Json>> run_native_command(const CommandRow& row, std::vector<Json> args,
                                                               std::shared_ptr<NativeContext> ctx) {
  // A command runs to its end on a task of its own, even when the caller
  // stops waiting (its HTTP client went away): a save abandoned half-way
  // could leave a service's state and its files out of step.
  struct ReplySlot {
    std::optional<Json> reply;
  };
  auto slot = std::make_shared<ReplySlot>();
  auto body = [handler = row.handler, args = std::move(args), ctx,
               slot](AbortToken) -> boost::asio::awaitable<void> {
    std::optional<Json> reply = co_await handler(*ctx, NativeArgs(args));
    slot->reply = std::move(reply);
  };
  auto executor = co_await boost::asio::this_coro::executor;
  TaskHandle task = TaskHandle::spawn(executor, std::move(body));
  co_await task.join();
  if (auto error = task.error()) std::rethrow_exception(error);
  co_return std::move(slot->reply);
}

boost::asio::awaitable<std::optional<Json>> dispatch_native_command(std::string name, std::vector<Json> args,
                                                                    std::shared_ptr<NativeContext> ctx) {
  const CommandRow* row = find_native_command(name, ctx->smoke);
  if (!row) co_return std::nullopt;
  auto running = run_native_command(*row, std::move(args), std::move(ctx));
  auto reply = co_await std::move(running);
  co_return reply;
}

}  // namespace velmora::app
