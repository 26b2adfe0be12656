// The relay: an optional WebSocket server on 127.0.0.1 through which other
// local programs follow the running LIVE connection. Send-only; the token in
// the query is its only access control.
#pragma once

#include <expected>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "native/relay/live_tools.hpp"

namespace velmora::relay {

// Binds 127.0.0.1 on the relay port and starts the serve task on `ex`; the
// bind's error when the port cannot be had. The caller holds `control` and
// stores the result.
std::expected<RelayServer, boost::system::error_code> start_relay_server(RelayState& relay,
                                                                          boost::asio::any_io_executor ex);

// Serves an already-connected stream socket, whose descriptor it takes
// over, as a relay client from its handshake on, on `ex`. The fuzzer hands
// in one end of a socket pair.
void adopt_relay_connection(RelayState& relay, boost::asio::any_io_executor ex, int descriptor);

// Takes the server out under `control`, aborts it and waits until it no
// longer listens, then fires settings_changed so every session ends.
boost::asio::awaitable<void> stop_relay_server(RelayState& relay);

// Aborts a server taken out of the control state and waits until its
// listener is closed; the caller fires settings_changed.
boost::asio::awaitable<void> abort_relay_server(RelayServer server);

}  // namespace velmora::relay
