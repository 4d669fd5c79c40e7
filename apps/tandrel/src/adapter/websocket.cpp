#include "adapter/websocket.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/prompt_template.hpp"
#include "net/own_strand.hpp"
#include "net/transport.hpp"
#include "util/text.hpp"

namespace tandrel {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::Clock;

namespace {

asio::awaitable<InvokeResult> fail(OutputSender& output, std::string notice, std::string reason) {
    co_await emit(output, OutputItem::err(std::move(notice)));
    co_await emit(output, OutputItem::end());
    co_return std::unexpected(AdapterError::failed(std::move(reason)));
}

struct ConnectError {
    bool timed_out = false;
    std::string text;
};

// One reply, or how the wait for it ended.
struct Received {
    enum class Kind { Message, Closed, Error, Deadline, Abandoned } kind = Kind::Message;
    std::string text;  // the message (binary decoded lossily), or the error text
};

// A connection and the one read that may be in flight on it. Shared with the read's handler, so a
// run that ends (or is dropped) while a read is pending leaves nothing dangling.
template <class Stream>
struct Session {
    template <class... Args>
    explicit Session(const asio::any_io_executor& executor, Args&&... args)
        : ws(std::forward<Args>(args)...), wake(executor) {}

    websocket::stream<Stream> ws;
    beast::flat_buffer buffer;
    asio::steady_timer wake;  // fires at the deadline, or is cancelled when the read completes
    bool reading = false;
    bool read_done = false;
    error_code read_ec;
    bool read_text = true;

    void drop() {
        error_code ignored;
        beast::get_lowest_layer(ws).socket().close(ignored);
    }
};

// Closes the connection at the end of the run, however the run ends, so a pending read completes.
template <class Stream>
struct DropOnExit {
    std::shared_ptr<Session<Stream>> session;
    ~DropOnExit() { session->drop(); }
};

template <class Stream>
void start_read(const std::shared_ptr<Session<Stream>>& s) {
    s->reading = true;
    s->read_done = false;
    s->buffer.clear();
    s->ws.async_read(s->buffer, [s](error_code ec, std::size_t) {
        s->reading = false;
        s->read_done = true;
        s->read_ec = ec;
        s->read_text = s->ws.got_text();
        s->wake.cancel();
    });
}

template <class Stream>
asio::awaitable<Received> next_reply(const std::shared_ptr<Session<Stream>>& s, Clock::time_point deadline) {
    if (!s->reading && !s->read_done) start_read(s);
    if (!s->read_done) {
        s->wake.expires_at(deadline);
        co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!s->read_done) {
        if (Clock::now() >= deadline) co_return Received{Received::Kind::Deadline, {}};
        co_return Received{Received::Kind::Abandoned, {}};
    }
    s->read_done = false;
    if (s->read_ec == websocket::error::closed) co_return Received{Received::Kind::Closed, {}};
    if (s->read_ec) co_return Received{Received::Kind::Error, s->read_ec.message()};
    std::string bytes = beast::buffers_to_string(s->buffer.data());
    co_return Received{Received::Kind::Message, s->read_text ? std::move(bytes) : utf8_lossy(bytes)};
}

// Sends Close without code or reason and waits, at most the close limit (the stream's handshake
// timeout), for the closing handshake; a read still pending then ends with it.
template <class Stream>
asio::awaitable<void> close_politely(const std::shared_ptr<Session<Stream>>& s, std::chrono::milliseconds close_limit) {
    if (!s->ws.is_open()) co_return;
    co_await s->ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    if (s->reading) {
        s->wake.expires_after(close_limit);
        co_await s->wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

template <class Stream>
asio::awaitable<std::expected<void, ConnectError>> open_websocket(Session<Stream>& s, const net::Endpoint& endpoint,
                                                                 Clock::time_point deadline) {
    auto& tcp = beast::get_lowest_layer(s.ws);
    auto connected = co_await net::connect_before(tcp, endpoint, deadline);
    if (!connected) co_return std::unexpected(ConnectError{connected.error().timed_out, connected.error().text});
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
        if (auto ec = net::prepare_tls(s.ws.next_layer(), endpoint.host))
            co_return std::unexpected(ConnectError{false, fmt::format("tls {}: {}", endpoint.display, ec.message())});
        auto [ec] = co_await s.ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                               asio::as_tuple(asio::use_awaitable));
        if (ec == beast::error::timeout || (ec && Clock::now() >= deadline)) co_return std::unexpected(ConnectError{true, {}});
        if (ec) co_return std::unexpected(ConnectError{false, fmt::format("tls {}: {}", endpoint.display, ec.message())});
    }
    auto [ec] = co_await s.ws.async_handshake(endpoint.host_header, endpoint.target, asio::as_tuple(asio::use_awaitable));
    if (ec == beast::error::timeout || (ec && Clock::now() >= deadline)) co_return std::unexpected(ConnectError{true, {}});
    if (ec) co_return std::unexpected(ConnectError{false, fmt::format("upgrade {}: {}", endpoint.display, ec.message())});
    co_return std::expected<void, ConnectError>{};
}

}  // namespace

WebSocketAdapter::WebSocketAdapter(WebSocketAdapterSettings settings)
    : Adapter(settings.id), settings_(std::move(settings)) {}

asio::awaitable<HealthReport> WebSocketAdapter::health() const {
    co_return HealthReport{fmt::format("ws {} (timeout {}s)", settings_.url, settings_.timeout_seconds), std::nullopt,
                           true};
}

bool WebSocketAdapter::done_reached(std::string_view reply) const {
    if (!settings_.done_test) return false;
    auto document = parse_json(reply);
    if (!document) return false;
    auto value = json_path_get(*document, settings_.done_test->path);
    return value && json_output_text(*value) == settings_.done_test->value;
}

asio::awaitable<InvokeResult> WebSocketAdapter::invoke(InvokeRequest request, OutputSender output) const {
    co_return co_await net::on_own_strand(run(std::move(request), std::move(output)));
}

namespace {

// The run from the connection on, for one kind of stream.
template <class Stream, class... StreamArgs>
asio::awaitable<InvokeResult> converse(const WebSocketAdapter& adapter, const net::Endpoint& endpoint,
                                       std::string message, OutputSender& output, StreamArgs&&... stream_args) {
    const auto& settings = adapter.settings();
    auto executor = co_await asio::this_coro::executor;
    auto session = std::make_shared<Session<Stream>>(executor, std::forward<StreamArgs>(stream_args)...);
    DropOnExit<Stream> drop_on_exit{session};

    auto opened = co_await open_websocket(*session, endpoint, Clock::now() + settings.connect_limit);
    if (!opened) {
        if (opened.error().timed_out) co_return co_await fail(output, "[ws] connect 10s 超时\n", "ws connect timeout");
        co_return co_await fail(output, fmt::format("[ws] connect 失败: {}\n", opened.error().text),
                                "ws connect: " + opened.error().text);
    }
    // From here on the WebSocket layer keeps its own time: only the closing handshake is bounded.
    beast::get_lowest_layer(session->ws).expires_never();
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = settings.close_limit;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    session->ws.set_option(timeouts);

    session->ws.text(true);
    auto [send_ec, sent] = co_await session->ws.async_write(asio::buffer(message), asio::as_tuple(asio::use_awaitable));
    if (send_ec)
        co_return co_await fail(output, fmt::format("[ws] send 失败: {}\n", send_ec.message()), "ws send: " + send_ec.message());

    const auto deadline = Clock::now() + std::chrono::seconds(settings.timeout_seconds);
    for (;;) {
        Received reply = co_await next_reply(session, deadline);
        if (reply.kind == Received::Kind::Abandoned) co_return InvokeResult{};  // cancelled: drop, send nothing
        if (reply.kind == Received::Kind::Deadline) {
            co_await emit(output, OutputItem::err(fmt::format("[ws] 总耗时超 {}s 超时\n", settings.timeout_seconds)));
            break;
        }
        if (reply.kind == Received::Kind::Error) {
            co_await emit(output, OutputItem::err(fmt::format("[ws] read error: {}\n", reply.text)));
            break;
        }
        if (reply.kind == Received::Kind::Closed) break;
        auto text = extract_stream_text(reply.text, settings.stream_format, settings.stream_path);
        if (text && !text->empty()) co_await emit(output, OutputItem::out(std::move(*text)));
        if (adapter.done_reached(reply.text)) break;
    }
    co_await close_politely(session, settings.close_limit);
    co_await emit(output, OutputItem::out("\n"));
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace

asio::awaitable<InvokeResult> WebSocketAdapter::run(InvokeRequest request, OutputSender output) const {
    std::string message = fill_prompt_template(settings_.send_template, request.prompt);
    if (auto bad = json_syntax_error(message))
        co_return co_await fail(output, fmt::format("[ws] send_template 替换后不是合法 JSON: {}\n", *bad),
                                "bad payload: " + *bad);

    auto endpoint = net::parse_endpoint(settings_.url, net::UrlFamily::WebSocket);
    if (!endpoint)
        co_return co_await fail(output, fmt::format("[ws] connect 失败: {}\n", endpoint.error()), "ws connect: " + endpoint.error());
    auto executor = co_await asio::this_coro::executor;
    if (!endpoint->tls) co_return co_await converse<beast::tcp_stream>(*this, *endpoint, std::move(message), output, executor);

    auto tls = net::make_client_tls_context(std::nullopt);
    if (!tls) co_return co_await fail(output, fmt::format("[ws] connect 失败: {}\n", tls.error()), "ws connect: " + tls.error());
    co_return co_await converse<beast::ssl_stream<beast::tcp_stream>>(*this, *endpoint, std::move(message), output,
                                                                       executor, **tls);
}

}  // namespace tandrel
