/*
 * Dials in stages, each of which ends the dial when it fails, and hands the connected socket to
 * the plain or the TLS opener; the deadline is absolute, so if connecting takes 3s of 10s, the
 * opener has 7s left.
 */
#include "net/websocket_dial.hpp"

#include "net/http_client.hpp"
#include "net/transport.hpp"
#include "net/websocket_open.hpp"

namespace tandrel::net {

boost::asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> dial_websocket(
    boost::asio::any_io_executor strand, Endpoint endpoint, Clock::time_point deadline, WebSocketDialOptions options) {
    using Step = WebSocketDialError::Step;
    // A line break or NUL in the token would end its header and start others: such a token is never sent.
    if (options.bearer_token && !is_valid_header_value(*options.bearer_token))
        co_return std::unexpected(WebSocketDialError{Step::Upgrade, false, "invalid value for header Authorization"});
    // Stays null for a plain endpoint, which is what picks the opener at the end. Built before
    // connecting, so an unreadable CA file fails without network traffic.
    std::shared_ptr<boost::asio::ssl::context> tls;
    if (endpoint.tls) {
        auto context = make_client_tls_context(options.extra_ca_file);
        if (!context)
            co_return std::unexpected(WebSocketDialError{Step::Connect, false, std::move(context.error().text)});
        tls = std::move(*context);
    }
    // Bound to the strand because connect_before shares unlocked state between its handlers.
    boost::beast::tcp_stream tcp(strand);
    if (auto connected = co_await connect_before(tcp, endpoint, deadline); !connected) {
        // A failed lookup or refused connect is also Step::Connect; only this flag tells them from
        // the deadline.
        const bool timed_out = connected.error().kind == ConnectError::Kind::TimedOut;
        co_return std::unexpected(WebSocketDialError{Step::Connect, timed_out, std::move(connected.error().text)});
    }
    if (!tls) co_return co_await open_plain_websocket(std::move(tcp), endpoint, deadline, options);
    co_return co_await open_tls_websocket(std::move(tcp), std::move(tls), endpoint, deadline, options);
}

}  // namespace tandrel::net
