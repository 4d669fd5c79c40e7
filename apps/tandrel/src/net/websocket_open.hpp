// The two halves of dial_websocket (websocket_dial.hpp) after the TCP connect, one per kind of stream: each is compiled
// in a file of its own (websocket_plain.cpp, websocket_tls.cpp) from the template in websocket_stream.hpp. Included
// only by the WebSocket client's own files.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <expected>
#include <memory>

#include "net/endpoint.hpp"
#include "net/websocket_client.hpp"

namespace tandrel::net {

// The upgrade on a connected TCP stream.
boost::asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> open_plain_websocket(
    boost::beast::tcp_stream tcp, const Endpoint& endpoint, Clock::time_point deadline,
    const WebSocketDialOptions& options);

// The TLS handshake, then the upgrade; `tls` is kept for as long as the connection.
boost::asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> open_tls_websocket(
    boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> tls, const Endpoint& endpoint,
    Clock::time_point deadline, const WebSocketDialOptions& options);

}  // namespace tandrel::net
