/*
 * Dials a WebSocket over plain TCP or TLS and wraps it as a socket that writes whole Text messages
 * and reads one message at a time under a silence limit. dial_relay connects, runs the TLS
 * handshake when the address asks for it, and lets upgrade finish the opening, all against one
 * deadline. Each read races the message against a watch on a timer. The two share flags and a time
 * of last activity without a lock, so callers must run on the strand the socket was dialled on.
 */
#include "relay_socket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/continuing.hpp"
#include "net/transport.hpp"

namespace tandrel {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
// Errors come back as values, not exceptions. read_frame depends on it: the || operator does not
// count a thrown error as a finish and would go on waiting for the watch.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kWriteBufferBytes = 256u << 10;

template <class Stream>
class BeastRelaySocket final : public RelaySocket {
public:
    template <class... Args>
    BeastRelaySocket(asio::any_io_executor strand, std::shared_ptr<asio::ssl::context> tls, Args&&... args)
        : strand_(std::move(strand)), tls_(std::move(tls)), ws_(std::forward<Args>(args)...), watchdog_(strand_) {
        ws_.text(true);
        // A message leaves as a single frame, even when it is larger than the write buffer.
        ws_.auto_fragment(false);
        // The client masks every frame through this buffer, one write to the socket per fill: room for
        // the largest output frame makes one write of it.
        ws_.write_buffer_bytes(kWriteBufferBytes);
        ws_.read_message_max(kRelayMaxMessageBytes);
        // Beast calls this from within a running read, so the watch is there to be woken. Activity
        // only moves the time forward; the timer is not set again here.
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            last_activity_ = Clock::now();
            if (kind == websocket::frame_type::close) return;  // the read itself ends with `closed`
            control_seen_ = true;
            if (stop_on_control_) watchdog_.cancel();
        });
    }

    websocket::stream<Stream>& ws() { return ws_; }

    // The write resumes the writer as its own continuation: a frame the socket takes at once costs no
    // thread switch.
    asio::awaitable<std::expected<void, std::string>> write_text(std::string_view text) override {
        // Only a view of the text is passed on, so the caller must keep it unchanged until the
        // write has ended.
        auto [ec, written] = co_await asio::async_initiate<decltype(kTuple), void(boost::system::error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer frame) {
                ws_.async_write(frame, net::Continuing<std::decay_t<decltype(handler)>>{std::move(handler)});
            },
            kTuple, asio::buffer(text.data(), text.size()));
        if (ec) co_return std::unexpected(ec.message());
        co_return std::expected<void, std::string>{};
    }

    void abort() override {
        // Drops the TCP connection with no Close frame and no TLS shutdown; pending operations
        // then end with an error.
        beast::get_lowest_layer(ws_).close();
    }

    asio::any_io_executor executor() override { return strand_; }

    asio::awaitable<InboundFrame> read_frame(std::chrono::milliseconds limit, bool stop_on_control) override {
        // The silence limit counts from this call, not from the last frame of an earlier read. The
        // flags are reset before the race starts, or the watch would act on what the previous read
        // left.
        last_activity_ = Clock::now();
        control_seen_ = false;
        stop_on_control_ = stop_on_control;
        read_completed_ = false;
        beast::flat_buffer buffer;
        // The first to finish cancels the other, and || returns only when both have ended; index 0
        // is the read, index 1 the watch.
        auto first = co_await (read_message(buffer) || watch(limit));
        if (first.index() == 1) co_return std::get<1>(std::move(first));
        auto [ec, n] = std::get<0>(first);
        if (ec == websocket::error::closed) co_return InboundFrame{InboundFrame::Kind::Closed, {}};
        if (ec) co_return InboundFrame{InboundFrame::Kind::Error, ec.message()};
        if (!ws_.got_text()) co_return InboundFrame{InboundFrame::Kind::Binary, {}};
        co_return InboundFrame{InboundFrame::Kind::Text, beast::buffers_to_string(buffer.data())};
    }

private:
    asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> read_message(beast::flat_buffer& buffer) {
        auto result = co_await ws_.async_read(buffer, kTuple);
        // Set before || cancels the watch, which can then tell a finished read from a cancel that
        // came from outside.
        read_completed_ = true;
        co_return result;
    }

    // Ends when the socket has been silent for `limit`, or at a control frame when asked to. A read that
    // is still running then is ended by closing the socket: a cancellation that reaches the WebSocket
    // read while it answers a ping would be lost, and the read would wait on.
    asio::awaitable<InboundFrame> watch(std::chrono::milliseconds limit) {
        for (;;) {
            watchdog_.expires_at(last_activity_ + limit);
            // The wait's error is ignored: expiry, a control frame and a cancel can all wake it,
            // and the checks below tell them apart.
            co_await watchdog_.async_wait(kTuple);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) {
                // A finished read also cancels the watch; closing without this test would end the
                // connection after a normal message.
                if (!read_completed_) abort();  // abandoned from outside (shutdown)
                co_return InboundFrame{};
            }
            if (stop_on_control_ && control_seen_) {
                abort();
                co_return InboundFrame{InboundFrame::Kind::Control, {}};
            }
            // Control frames may have moved the activity time since the timer was set. With a
            // limit of 30 s and a ping at 20 s, the timer fires at 30 s, finds the end now at 50 s
            // and sleeps 20 s more.
            if (Clock::now() >= last_activity_ + limit) {
                abort();
                co_return InboundFrame{InboundFrame::Kind::TimedOut, {}};
            }
        }
    }

    asio::any_io_executor strand_;
    std::shared_ptr<asio::ssl::context> tls_;  // outlives the stream that uses it
    websocket::stream<Stream> ws_;
    asio::steady_timer watchdog_;
    Clock::time_point last_activity_ = Clock::now();
    bool control_seen_ = false;
    bool stop_on_control_ = false;
    bool read_completed_ = false;
};

template <class Stream>
asio::awaitable<std::expected<std::string, std::string>> upgrade(websocket::stream<Stream>& ws,
                                                                 const net::Endpoint& endpoint,
                                                                 const std::string& auth_token,
                                                                 Clock::time_point deadline) {
    // The stream keeps the decorator, so it holds its own copy of the token.
    ws.set_option(websocket::stream_base::decorator([token = auth_token](websocket::request_type& request) {
        request.erase(beast::http::field::user_agent);
        request.set(beast::http::field::authorization, "Bearer " + token);
    }));
    beast::get_lowest_layer(ws).expires_at(deadline);
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, endpoint.host_header, endpoint.target, kTuple);
    // Without this the dial's deadline would stay on the TCP stream and cut off later reads and
    // writes on the open connection.
    beast::get_lowest_layer(ws).expires_never();
    if (ec == beast::error::timeout) co_return std::unexpected(std::string("relay dial timed out"));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::to_string(answer.result_int()) + " " + std::string(answer.reason());
}

}  // namespace

asio::awaitable<std::expected<DialedRelay, std::string>> dial_relay(asio::any_io_executor strand, std::string url,
                                                                    std::string auth_token,
                                                                    std::optional<std::filesystem::path> extra_ca_file,
                                                                    std::chrono::milliseconds limit) {
    auto endpoint = net::parse_endpoint(url, net::UrlFamily::WebSocket);
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    // One point in time for every step: with a limit of 10 s, a connect that takes 4 s leaves 6 s
    // for the handshakes.
    const auto deadline = Clock::now() + limit;

    beast::tcp_stream tcp(strand);
    if (auto connected = co_await net::connect_before(tcp, *endpoint, deadline); !connected) {
        if (connected.error().timed_out) co_return std::unexpected(std::string("relay dial timed out"));
        co_return std::unexpected(std::move(connected.error().text));
    }

    if (!endpoint->tls) {
        auto socket = std::make_shared<BeastRelaySocket<PlainStream>>(strand, nullptr, std::move(tcp));
        auto status = co_await upgrade(socket->ws(), *endpoint, auth_token, deadline);
        if (!status) co_return std::unexpected(std::move(status.error()));
        co_return DialedRelay{socket, std::move(*status)};
    }

    auto context = net::make_client_tls_context(extra_ca_file);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // The context is passed twice: as a shared pointer that keeps it alive, and as the reference
    // the TLS stream is built from.
    auto socket = std::make_shared<BeastRelaySocket<TlsStream>>(strand, *context, std::move(tcp), **context);
    auto& tls = socket->ws().next_layer();
    if (auto ec = net::prepare_tls(tls, endpoint->host)) co_return std::unexpected(ec.message());
    beast::get_lowest_layer(tls).expires_at(deadline);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, kTuple);
    if (ec == beast::error::timeout) co_return std::unexpected(std::string("relay dial timed out"));
    if (ec) co_return std::unexpected(ec.message());
    auto status = co_await upgrade(socket->ws(), *endpoint, auth_token, deadline);
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return DialedRelay{socket, std::move(*status)};
}

}  // namespace tandrel
