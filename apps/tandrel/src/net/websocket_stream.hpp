// The WebSocket client on one kind of stream: the template behind websocket_client.hpp. Included only by
// websocket_plain.cpp and websocket_tls.cpp, so that it is compiled once per stream type.
#pragma once
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "net/coalescing_stream.hpp"
#include "net/continuing.hpp"
#include "net/endpoint.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "net/websocket_frame.hpp"

namespace tandrel::net::websocket_stream {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
inline constexpr std::size_t kWriteBufferBytes = 256u << 10;

// A socket error at or after the deadline is the deadline's doing.
inline WebSocketDialError failure(WebSocketDialError::Step step, const error_code& ec, Clock::time_point deadline) {
    const bool timed_out = ec == beast::error::timeout || Clock::now() >= deadline;
    return WebSocketDialError{step, timed_out, ec.message()};
}

// A connection and the one read that may be in flight on it. Shared with that read's handler, so a read
// left pending (by its limit or a cancellation) finds everything it touches when it completes.
template <class Stream>
struct Connection {
    template <class... Args>
    explicit Connection(std::shared_ptr<asio::ssl::context> tls_context, Args&&... args)
        : tls(std::move(tls_context)), ws(std::forward<Args>(args)...), wake(ws.get_executor()) {
        ws.text(true);
        ws.auto_fragment(false);
        // The client masks every frame through this buffer, one write to the socket per fill: room for
        // the largest output frame makes one write of it.
        ws.write_buffer_bytes(kWriteBufferBytes);
        ws.read_message_max(kWebSocketMaxMessageBytes);
        ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
            last_frame = Clock::now();
            if (kind == websocket::frame_type::close) return;  // the read itself ends with `closed`
            control_seen = true;
            if (stop_on_control) wake.cancel();
        });
    }

    std::shared_ptr<asio::ssl::context> tls;  // outlives the stream that uses it; null for plain TCP
    // Without permessage-deflate, which the client never offers; the small frames written in one round of
    // the executor's work leave together.
    websocket::stream<CoalescingStream<Stream>, false> ws;
    beast::flat_buffer buffer;
    asio::steady_timer wake;  // the reader's wait: cancelled by the read's end or a control frame
    bool reading = false;
    bool read_done = false;
    error_code read_ec;
    bool read_text = true;
    Clock::time_point last_frame = Clock::now();
    bool control_seen = false;
    bool stop_on_control = false;
    MaskKeys mask_keys;  // for the frames the client writes by hand

    void drop() { beast::get_lowest_layer(ws).close(); }

    // Closes the socket once what is still gathered has gone out, or after `limit` when the peer takes
    // none of it. Runs on the connection's executor.
    static void drop_after_writes(const std::shared_ptr<Connection>& c, std::chrono::milliseconds limit) {
        auto cutoff = std::make_shared<asio::steady_timer>(c->wake.get_executor(), limit);
        cutoff->async_wait([c](error_code ec) {
            if (!ec) c->drop();
        });
        c->ws.next_layer().async_drain([c, cutoff] {
            cutoff->cancel();
            c->drop();
        });
    }
};

// What a client let go of had written may still be gathered; a peer that takes nothing for this long
// loses it.
inline constexpr std::chrono::milliseconds kLastWritesLimit{5'000};

template <class Stream>
void start_read(const std::shared_ptr<Connection<Stream>>& c) {
    c->reading = true;
    c->read_done = false;
    c->buffer.clear();
    c->ws.async_read(c->buffer, [c](error_code ec, std::size_t) {
        c->reading = false;
        c->read_done = true;
        c->read_ec = ec;
        c->read_text = c->ws.got_text();
        c->wake.cancel();
    });
}

template <class Stream>
class Client final : public WebSocketClient {
public:
    Client(std::shared_ptr<Connection<Stream>> connection, std::optional<std::chrono::milliseconds> close_limit)
        : connection_(std::move(connection)), close_limit_(close_limit) {}
    // Letting go of the client closes its socket after what it wrote: a frame reported written is sent.
    ~Client() override {
        asio::dispatch(connection_->wake.get_executor(),
                       [c = connection_] { Connection<Stream>::drop_after_writes(c, kLastWritesLimit); });
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // The write resumes the writer as its own continuation: a frame the socket takes at once costs no
    // thread switch.
    asio::awaitable<std::expected<void, WebSocketWriteError>> write_text(std::string_view text) override {
        if (write_text_now(text)) co_return std::expected<void, WebSocketWriteError>{};
        auto [ec, written] = co_await asio::async_initiate<decltype(kTuple), void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer frame) {
                connection_->ws.async_write(frame, Continuing<std::decay_t<decltype(handler)>>{std::move(handler)});
            },
            kTuple, asio::buffer(text.data(), text.size()));
        if (ec) co_return std::unexpected(WebSocketWriteError{ec.message()});
        co_return std::expected<void, WebSocketWriteError>{};
    }

    // The wait runs on the connection's timer, not on the read itself: a cancellation that reaches the
    // WebSocket read while it answers a ping would be lost, and the read would wait on.
    asio::awaitable<WebSocketRead> read(WebSocketReadLimit limit) override {
        using Kind = WebSocketRead::Kind;
        Connection<Stream>& c = *connection_;
        c.last_frame = Clock::now();
        c.control_seen = false;
        c.stop_on_control = limit.stop_on_control;
        if (!c.reading && !c.read_done) start_read(connection_);
        while (!c.read_done) {
            c.wake.expires_at(wake_time(limit));
            co_await c.wake.async_wait(kTuple);
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return WebSocketRead{Kind::Abandoned, {}};
            if (c.read_done) break;
            if (c.stop_on_control && c.control_seen) co_return WebSocketRead{Kind::Control, {}};
            if (Clock::now() >= wake_time(limit)) co_return WebSocketRead{Kind::TimedOut, {}};
        }
        c.read_done = false;
        if (c.read_ec == websocket::error::closed) co_return WebSocketRead{Kind::Closed, {}};
        if (c.read_ec) co_return WebSocketRead{Kind::Error, c.read_ec.message()};
        co_return WebSocketRead{c.read_text ? Kind::Text : Kind::Binary, beast::buffers_to_string(c.buffer.data())};
    }

    asio::awaitable<void> close() override {
        Connection<Stream>& c = *connection_;
        if (!close_limit_) {
            abort();
            co_return;
        }
        if (!c.ws.is_open()) co_return;
        co_await c.ws.async_close(websocket::close_reason{}, kTuple);
        if (c.reading) {
            c.wake.expires_after(*close_limit_);
            co_await c.wake.async_wait(kTuple);
        }
    }

    // A small frame is written by hand straight into what the stream below gathers, with no operation of
    // the WebSocket layer: the caller writes one frame at a time, and the layer's own control frames
    // reach the gathering layer whole, so no frame lands inside another. A large frame, a failed or
    // full stream and a failed random source take the WebSocket layer's way.
    bool write_text_now(std::string_view text) override {
        Connection<Stream>& c = *connection_;
        if (text.size() >= CoalescingStream<Stream>::kDirectBytes || !c.ws.is_open()) return false;
        const auto key = c.mask_keys.next();
        if (!key) return false;
        return c.ws.next_layer().gather(text.size() + kMaskedFrameHeadBytes,
                                        [&](std::string& out) { append_masked_text_frame(out, text, *key); });
    }

    void abort() override { connection_->drop(); }

    asio::any_io_executor executor() const override { return connection_->wake.get_executor(); }

private:
    Clock::time_point wake_time(const WebSocketReadLimit& limit) const {
        if (!limit.silence) return limit.deadline;
        return std::min(limit.deadline, connection_->last_frame + *limit.silence);
    }

    std::shared_ptr<Connection<Stream>> connection_;
    std::optional<std::chrono::milliseconds> close_limit_;
};

// The opening handshake on a connected (and, for TLS, secured) stream, ended at `deadline`.
template <class Stream>
asio::awaitable<std::expected<DialedWebSocket, WebSocketDialError>> upgrade(std::shared_ptr<Connection<Stream>> c,
                                                                            const Endpoint& endpoint,
                                                                            Clock::time_point deadline,
                                                                            const WebSocketDialOptions& options) {
    auto& ws = c->ws;
    if (options.bearer_token) {
        ws.set_option(
            websocket::stream_base::decorator([token = *options.bearer_token](websocket::request_type& request) {
                request.erase(beast::http::field::user_agent);
                request.set(beast::http::field::authorization, "Bearer " + token);
            }));
    }
    beast::get_lowest_layer(ws).expires_at(deadline);
    websocket::response_type answer;
    auto [ec] = co_await ws.async_handshake(answer, endpoint.host_header, endpoint.target, kTuple);
    // From here on the WebSocket layer keeps its own time: only the closing handshake is bounded.
    beast::get_lowest_layer(ws).expires_never();
    if (ec) co_return std::unexpected(failure(WebSocketDialError::Step::Upgrade, ec, deadline));
    if (options.close_limit) {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = *options.close_limit;
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);
    }
    // In its standard form, whatever reason phrase the peer wrote.
    std::string status = status_text(answer.result_int());
    co_return DialedWebSocket{std::make_shared<Client<Stream>>(std::move(c), options.close_limit), std::move(status)};
}

}  // namespace tandrel::net::websocket_stream
