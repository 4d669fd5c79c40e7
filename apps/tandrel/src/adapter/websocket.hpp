// Talks to an AI service over WebSocket: one connection per invocation, one request message made
// from the template, reply messages turned into stdout until the done test, a close, an error or
// the overall time limit ends the run.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "adapter/adapter.hpp"
#include "adapter/stream_format.hpp"

namespace tandrel {

// The run ends when the reply's value at `path` equals `value`.
struct WebSocketDoneTest {
    std::string path;
    std::string value;
};

struct WebSocketAdapterSettings {
    std::string id;
    std::string url;            // as configured, checked only when connecting
    std::string send_template;  // every "{prompt}" is replaced by the prompt
    std::string stream_path;    // dot path of the text inside one reply
    std::optional<WebSocketDoneTest> done_test;
    std::uint64_t timeout_seconds = 120;  // overall limit of the reading phase
    StreamFormat stream_format = StreamFormat::Ndjson;
    // Limit of name lookup, TCP, TLS and the upgrade together (the notice says 10s).
    std::chrono::milliseconds connect_limit{10'000};
    // How long the closing handshake may wait for the service's Close reply.
    std::chrono::milliseconds close_limit{2'000};
};

class WebSocketAdapter final : public Adapter {
public:
    explicit WebSocketAdapter(WebSocketAdapterSettings settings);

    const WebSocketAdapterSettings& settings() const { return settings_; }

    std::string_view kind() const override { return "websocket"; }
    // "ws {} (timeout {}s)".
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;

    // True when the reply's value at the done path, rendered as output text, equals the done value.
    bool done_reached(std::string_view reply) const;

private:
    asio::awaitable<InvokeResult> run(InvokeRequest request, OutputSender output) const;

    WebSocketAdapterSettings settings_;
};

}  // namespace tandrel
