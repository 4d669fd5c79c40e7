/*
 * Runs one prompt over its own WebSocket connection: invoke moves the work to a strand, run builds
 * the message and dials, and converse sends it and streams the replies. Failures up to and
 * including the send return an error through fail. Once reading has begun every ending returns a
 * plain result, and a timeout or read error shows only as a notice. An abandoned read is the one
 * ending that sends no End.
 */
#include "adapter/websocket.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "adapter/prompt_template.hpp"
#include "net/endpoint.hpp"
#include "net/own_strand.hpp"
#include "net/websocket_client.hpp"
#include "net/websocket_dial.hpp"
#include "util/text.hpp"

namespace tandrel {

using net::Clock;

namespace {

// End has already been sent when this returns, so callers must co_return the result at once and
// emit nothing after it.
asio::awaitable<InvokeResult> fail(OutputSender& output, std::string notice, std::string reason) {
    co_await emit(output, OutputItem::err(std::move(notice)));
    co_await emit(output, OutputItem::end());
    co_return std::unexpected(AdapterError::failed(std::move(reason)));
}

// One reply, or how the wait for it ended.
struct Received {
    enum class Kind { Message, Closed, Error, Deadline, Abandoned } kind = Kind::Message;
    std::string text;  // the message (binary decoded lossily), or the error text
};

// The deadline is a fixed point in time handed to each read, so going round the loop does not
// extend the wait.
asio::awaitable<Received> next_reply(net::WebSocketClient& client, Clock::time_point deadline) {
    using Kind = net::WebSocketRead::Kind;
    for (;;) {
        net::WebSocketReadLimit limit;
        limit.deadline = deadline;
        net::WebSocketRead read = co_await client.read(limit);
        switch (read.kind) {
            case Kind::Text: co_return Received{Received::Kind::Message, std::move(read.data)};
            case Kind::Binary: co_return Received{Received::Kind::Message, utf8_lossy(read.data)};
            case Kind::Closed: co_return Received{Received::Kind::Closed, {}};
            case Kind::Error: co_return Received{Received::Kind::Error, std::move(read.data)};
            case Kind::TimedOut: co_return Received{Received::Kind::Deadline, {}};
            case Kind::Abandoned: co_return Received{Received::Kind::Abandoned, {}};
            // Leaves only the switch; the loop then reads again.
            case Kind::Control: break;  // only when asked to stop on one
        }
    }
}

// The dial's error as the notices show it.
std::string dial_error_text(const net::WebSocketDialError& error, const net::Endpoint& endpoint) {
    // The Tls and Upgrade texts get the step and the endpoint put in front; the Connect text is
    // shown as it is.
    switch (error.step) {
        case net::WebSocketDialError::Step::Connect: return error.text;
        case net::WebSocketDialError::Step::Tls: return fmt::format("tls {}: {}", endpoint.display, error.text);
        case net::WebSocketDialError::Step::Upgrade: return fmt::format("upgrade {}: {}", endpoint.display, error.text);
    }
    return error.text;
}

}  // namespace

// The base is initialised before the member, so the id is read before the settings are moved from.
WebSocketAdapter::WebSocketAdapter(WebSocketAdapterSettings settings)
    : Adapter(settings.id), settings_(std::move(settings)) {}

asio::awaitable<HealthReport> WebSocketAdapter::health() const {
    // Built from the settings alone; no connection is tried.
    co_return HealthReport{fmt::format("ws {} (timeout {}s)", settings_.url, settings_.timeout_seconds), std::nullopt,
                           true};
}

// Without a done test, or when the reply is not JSON or has nothing at the path, the answer is
// false and reading goes on.
bool WebSocketAdapter::done_reached(std::string_view reply) const {
    if (!settings_.done_test) return false;
    auto document = parse_json(reply);
    if (!document) return false;
    auto value = json_path_get(*document, settings_.done_test->path);
    return value && json_output_text(*value) == settings_.done_test->value;
}

asio::awaitable<InvokeResult> WebSocketAdapter::invoke(InvokeRequest request, OutputSender output) const {
    // The coroutine works on this adapter's settings throughout, so the adapter must outlive the
    // invocation.
    co_return co_await net::on_own_strand(run(std::move(request), std::move(output)));
}

namespace {

// The run from the upgraded connection on.
asio::awaitable<InvokeResult> converse(const WebSocketAdapter& adapter, net::WebSocketClient& client,
                                       std::string message, OutputSender& output) {
    const auto& settings = adapter.settings();
    auto sent = co_await client.write_text(message);
    if (!sent)
        co_return co_await fail(output, fmt::format("[ws] send 失败: {}\n", sent.error().text),
                                "ws send: " + sent.error().text);

    // The clock starts after the send, so connecting and sending do not count. It is set once for
    // all replies: with 120 seconds and a reply every 10, the run still ends at 120.
    const auto deadline = Clock::now() + clamped_limit(settings.timeout_seconds);
    for (;;) {
        Received reply = co_await next_reply(client, deadline);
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
        // The text is sent before the done test, so a final reply that also carries text does not
        // lose it.
        auto text = extract_stream_text(reply.text, settings.stream_format, settings.stream_path);
        if (text && !text->empty()) co_await emit(output, OutputItem::out(std::move(*text)));
        if (adapter.done_reached(reply.text)) break;
    }
    // Reached after a done reply, a close by the service, a read error and a timeout alike. The
    // final newline is sent even when no reply gave any text.
    co_await client.close();
    co_await emit(output, OutputItem::out("\n"));
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace

asio::awaitable<InvokeResult> WebSocketAdapter::run(InvokeRequest request, OutputSender output) const {
    std::string message = fill_prompt_template(settings_.send_template, request.prompt);
    // Checked on the filled message before dialing, so a bad template or substitution costs no
    // connection.
    if (auto bad = json_syntax_error(message))
        co_return co_await fail(output, fmt::format("[ws] send_template 替换后不是合法 JSON: {}\n", *bad),
                                "bad payload: " + *bad);

    auto endpoint = net::parse_endpoint(settings_.url, net::UrlFamily::WebSocket);
    if (!endpoint)
        co_return co_await fail(output, fmt::format("[ws] connect 失败: {}\n", endpoint.error().text),
                                "ws connect: " + endpoint.error().text);
    // This is the strand chosen in invoke; the connection is dialed on it too.
    auto strand = co_await asio::this_coro::executor;
    net::WebSocketDialOptions options;
    // Handed over at the dial because the client applies it later, when converse closes the
    // connection.
    options.close_limit = settings_.close_limit;
    auto dialed =
        co_await net::dial_websocket(strand, *endpoint, Clock::now() + settings_.connect_limit, std::move(options));
    if (!dialed) {
        // Tested before the step is looked at, so running out of time gives the same notice
        // wherever the dial had got to.
        if (dialed.error().timed_out) co_return co_await fail(output, "[ws] connect 10s 超时\n", "ws connect timeout");
        const std::string text = dial_error_text(dialed.error(), *endpoint);
        co_return co_await fail(output, fmt::format("[ws] connect 失败: {}\n", text), "ws connect: " + text);
    }
    // The client stays owned by `dialed` in this frame while converse borrows it, so this must be
    // awaited here, not detached.
    co_return co_await converse(*this, *dialed->client, std::move(message), output);
}

}  // namespace tandrel
