// Connecting the daemon's WebSocket client: name lookup, TCP, TLS for wss:// (peers verified against the
// system store, plus an optional extra CA file, with SNI and host name checks) and the upgrade, all
// ended at one deadline. The connection's operations then run on `strand`, which the caller must be
// running on. A bearer token that is no valid header value (CR, LF, NUL or another control character)
// fails the dial before anything is sent.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <expected>

#include "net/endpoint.hpp"
#include "net/websocket_client.hpp"

namespace tandrel::net {

boost::asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> dial_websocket(
    boost::asio::any_io_executor strand, Endpoint endpoint, Clock::time_point deadline, WebSocketDialOptions options);

}  // namespace tandrel::net
