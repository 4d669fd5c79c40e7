// The WebSocket client on TLS (wss://).
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/transport.hpp"
#include "net/websocket_open.hpp"
#include "net/websocket_stream.hpp"

namespace tandrel::net {

boost::asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> open_tls_websocket(
    boost::beast::tcp_stream tcp, std::shared_ptr<boost::asio::ssl::context> tls, const Endpoint& endpoint,
    Clock::time_point deadline, const WebSocketDialOptions& options) {
    namespace beast = boost::beast;
    using Step = WebSocketDialError::Step;
    using Connection = websocket_stream::Connection<beast::ssl_stream<beast::tcp_stream>>;
    // The reference stays valid after tls is moved from, because the Connection takes over
    // ownership of the context.
    auto& context = *tls;
    auto connection = std::make_shared<Connection>(std::move(tls), std::move(tcp), context);
    // The first next_layer is the gathering stream, the second the TLS stream, so the handshake
    // goes beneath the gathering.
    auto& stream = connection->ws.next_layer().next_layer();
    if (auto ec = prepare_tls(stream, endpoint.host))
        co_return std::unexpected(WebSocketDialError{Step::Tls, false, ec.message()});
    // upgrade sets this same deadline again, so the two handshakes share one time budget instead
    // of getting one each.
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [ec] = co_await stream.async_handshake(boost::asio::ssl::stream_base::client, websocket_stream::kTuple);
    // Returning here releases the only pointer to the connection, which closes the socket.
    if (ec) co_return std::unexpected(websocket_stream::failure(Step::Tls, ec, deadline));
    co_return co_await websocket_stream::upgrade(std::move(connection), endpoint, deadline, options);
}

}  // namespace tandrel::net
