// The WebSocket client on plain TCP (ws://).
#include "net/websocket_open.hpp"
#include "net/websocket_stream.hpp"

namespace tandrel::net {

// The endpoint and options are references held across suspension, so the caller must keep both
// alive until the coroutine ends.
boost::asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> open_plain_websocket(
    boost::beast::tcp_stream tcp, const Endpoint& endpoint, Clock::time_point deadline,
    const WebSocketDialOptions& options) {
    using Connection = websocket_stream::Connection<boost::beast::tcp_stream>;
    auto connection = std::make_shared<Connection>(nullptr, std::move(tcp));
    // With no TLS step before it, any handshake failure is reported as Step::Upgrade.
    co_return co_await websocket_stream::upgrade(std::move(connection), endpoint, deadline, options);
}

}  // namespace tandrel::net
