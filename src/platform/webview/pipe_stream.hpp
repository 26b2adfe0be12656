// A pipe end as an asynchronous stream of the window layer's I/O thread.
#pragma once

#include <expected>
#include <system_error>

#include <boost/asio/io_context.hpp>
#if defined(_WIN32)
#include <boost/asio/windows/stream_handle.hpp>
#else
#include <boost/asio/posix/stream_descriptor.hpp>
#endif

#include "platform/files.hpp"

namespace velmora::platform::webview {

#if defined(_WIN32)
using PipeStream = boost::asio::windows::stream_handle;
#else
using PipeStream = boost::asio::posix::stream_descriptor;
#endif

// Takes over `end` (made by make_child_pipe: overlapped on Windows).
std::expected<PipeStream, std::error_code> adopt_pipe_end(boost::asio::io_context& context, UniqueFd end);

}  // namespace velmora::platform::webview
