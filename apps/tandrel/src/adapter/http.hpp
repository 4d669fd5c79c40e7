// Calls an HTTP API, typically an AI service's chat endpoint, in one of three modes fixed at
// construction: plain (one JSON reply, one value picked by a dot path), streaming (server-sent
// events or NDJSON, each event's text written as it completes) or tool mode (a chat-completions
// loop over the built-in tools). Each adapter owns one HTTP client whose overall time limit per
// request is the adapter's timeout.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.hpp"
#include "adapter/stream_format.hpp"
#include "tools.hpp"

namespace tandrel {

namespace net {
class HttpClient;
}

// The conversation memory of one tool-mode adapter, kept per (caller_device, room_id).
class HistoryStore;
// A new, empty store.
std::shared_ptr<HistoryStore> make_history_store();

enum class HttpMethod { Get, Post, Put, Patch };
// "GET", "POST", "PUT", "PATCH".
const char* http_method_text(HttpMethod method);

struct HttpStreamSettings {
    StreamFormat format = StreamFormat::OpenAiSse;
    std::string stream_path;
};

struct ToolMode {
    std::string model;                         // sent as "model"
    std::vector<ToolDefinition> definitions;   // never empty
    std::uint32_t max_iterations = 5;          // most requests per invocation
    std::uint32_t history_window = 0;          // user turns kept per conversation; 0 keeps none
};

struct HttpAdapterSettings {
    std::string id;
    std::string url;  // as configured, checked only when a request is made
    std::string body_template;
    std::string response_path;
    HttpMethod method = HttpMethod::Post;
    std::map<std::string, std::string> headers;     // sent in name order
    std::uint64_t timeout_seconds = 60;             // already raised to the mode's minimum
    std::optional<HttpStreamSettings> streaming;    // never together with tool_mode
    std::optional<ToolMode> tool_mode;
    std::shared_ptr<HistoryStore> history;          // only in tool mode with history_window > 0
    // A streamed reply that sends nothing for this long is given up (the notice says 60s).
    std::chrono::milliseconds stream_silence_limit{60'000};
};

class HttpAdapter final : public Adapter {
public:
    HttpAdapter(HttpAdapterSettings settings, std::shared_ptr<net::HttpClient> client);

    const HttpAdapterSettings& settings() const { return settings_; }
    const std::shared_ptr<net::HttpClient>& client() const { return client_; }

    std::string_view kind() const override { return "http"; }
    // "http {} (timeout {}s)".
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;

private:
    asio::awaitable<InvokeResult> invoke_plain_or_streaming(InvokeRequest request, OutputSender output) const;

    HttpAdapterSettings settings_;
    std::shared_ptr<net::HttpClient> client_;
};

// Builds the adapter with its own HTTP client (overall limit timeout_seconds per request);
// fails with "http client build: {}" when the client cannot be built.
std::expected<std::shared_ptr<const HttpAdapter>, std::string> make_http_adapter(HttpAdapterSettings settings);

}  // namespace tandrel
