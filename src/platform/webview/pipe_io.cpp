#include "platform/webview/pipe_io.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "platform/process.hpp"
#include "platform/webview/pipe_stream.hpp"

namespace velmora::platform::webview {

namespace asio = boost::asio;

struct PipeIo::Loop {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
};

struct PipeChannel::Ends {
  PipeStream to_browser;
  PipeStream from_browser;
};

PipeChannel::PipeChannel(std::unique_ptr<Ends> ends, MessageHandler on_message, ClosedHandler on_closed)
    : ends_(std::move(ends)), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)), buffer_(65536) {}

PipeChannel::~PipeChannel() = default;

void PipeChannel::write(std::string_view message) {
  if (closed_ || write_failed_) return;
  out_.append(message);
  out_.push_back('\0');
  if (!writing_) start_writing();
}

void PipeChannel::start_writing() {
  if (closed_ || out_.empty()) return;
  writing_ = true;
  sending_.swap(out_);
  out_.clear();
  asio::async_write(ends_->to_browser, asio::buffer(sending_),
                    [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                      self->writing_ = false;
                      self->sending_.clear();
                      if (ec) {
                        // Its last messages (a window's close, say) are still
                        // to be read: the end of the reading ends the channel.
                        self->write_failed_ = true;
                        self->out_.clear();
                        return;
                      }
                      self->start_writing();
                    });
}

void PipeChannel::start_reading() {
  if (closed_) return;
  ends_->from_browser.async_read_some(asio::buffer(buffer_),
                                      [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                        if (self->closed_) return;
                                        // End of file or a read error: the browser is gone.
                                        if (ec) return self->fail();
                                        self->in_.append(self->buffer_.data(), n);
                                        self->deliver();
                                        self->start_reading();
                                      });
}

void PipeChannel::deliver() {
  std::size_t start = 0;
  for (;;) {
    const auto nul = in_.find('\0', start);
    if (nul == std::string::npos) break;
    // Channels are closed only by the loop, so the text stays put meanwhile.
    const std::string_view message = std::string_view(in_).substr(start, nul - start);
    start = nul + 1;
    if (on_message_) on_message_(message);
    if (closed_) return;
  }
  in_.erase(0, start);
}

void PipeChannel::fail() { close(); }

void PipeChannel::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  ends_->to_browser.close(ignored);
  ends_->from_browser.close(ignored);
  out_.clear();
  in_.clear();
  auto report = std::exchange(on_closed_, nullptr);
  on_message_ = nullptr;
  if (report) report();
}

PipeIo::PipeIo() : loop_(std::make_unique<Loop>()) {
  // A browser that dies leaves a broken pipe: that is an error to read, not a signal.
  ignore_sigpipe();
  std::promise<void> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    thread_id_ = std::this_thread::get_id();
    started.set_value();
    loop_->context.run();
    // What the closed channels still had under way ends here, aborted.
    loop_->context.restart();
    loop_->context.poll();
  });
  ready.wait();
}

PipeIo::~PipeIo() { stop(); }

void PipeIo::post(Task task) {
  {
    std::lock_guard lk(tasks_mutex_);
    if (ended_) {
      // Dropped outside the lock: what it holds may answer a waiter.
      auto dropped = std::move(task);
      (void)dropped;
      return;
    }
    tasks_.push_back(std::move(task));
  }
  asio::post(loop_->context, [this] { drain(); });
}

std::shared_ptr<PipeChannel> PipeIo::open(UniqueFd to_browser, UniqueFd from_browser,
                                          PipeChannel::MessageHandler on_message,
                                          PipeChannel::ClosedHandler on_closed) {
  auto to = adopt_pipe_end(loop_->context, std::move(to_browser));
  auto from = adopt_pipe_end(loop_->context, std::move(from_browser));
  std::unique_ptr<PipeChannel::Ends> ends;
  if (to && from) ends.reset(new PipeChannel::Ends{std::move(*to), std::move(*from)});
  if (!ends) {
    // Streams that cannot be watched are a channel closed from the start.
    ends.reset(new PipeChannel::Ends{PipeStream(loop_->context), PipeStream(loop_->context)});
  }
  const bool usable = to && from;
  std::shared_ptr<PipeChannel> channel(new PipeChannel(std::move(ends), std::move(on_message), std::move(on_closed)));
  channels_.push_back(channel);
  if (usable) {
    channel->start_reading();
  } else {
    asio::post(loop_->context, [channel] { channel->fail(); });
  }
  return channel;
}

void PipeIo::stop() {
  if (on_thread()) return;  // it cannot wait for itself
  {
    std::lock_guard lk(tasks_mutex_);
    stopping_ = true;
  }
  asio::post(loop_->context, [this] { drain(); });
  if (thread_.joinable()) thread_.join();
}

void PipeIo::close_all() {
  // Closing reports to the channel's owner, which may open or post more.
  while (!channels_.empty()) {
    auto all = std::move(channels_);
    channels_.clear();
    for (auto& c : all) c->close();
  }
}

void PipeIo::drain() {
  for (;;) {
    std::vector<Task> batch;
    bool stopping;
    {
      std::lock_guard lk(tasks_mutex_);
      if (ended_) return;
      batch.swap(tasks_);
      stopping = stopping_;
    }
    for (auto& t : batch) t();
    batch.clear();
    // Channels that closed since are forgotten.
    std::erase_if(channels_, [](const auto& c) { return c->closed(); });
    if (!stopping) return;
    close_all();
    std::lock_guard lk(tasks_mutex_);
    if (tasks_.empty()) {
      ended_ = true;
      loop_->work.reset();
      loop_->context.stop();
      return;
    }
  }
}

}  // namespace velmora::platform::webview
