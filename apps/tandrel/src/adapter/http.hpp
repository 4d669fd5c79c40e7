// Calls an HTTP API, typically an AI service's chat endpoint, in one of three modes fixed at
// construction: plain (one JSON reply, one value picked by a dot path), streaming (server-sent
// events or NDJSON, each event's text written as it completes) or tool mode (a chat-completions
// loop over the built-in tools). Each adapter owns one HTTP client whose overall time limit per
// request is the adapter's timeout.
#pragma once
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/adapter.hpp"
#include "adapter/http_settings.hpp"

namespace tandrel {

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
// fails with "invocation failed: http client build: {}" when the client cannot be built.
std::expected<std::shared_ptr<const HttpAdapter>, AdapterError> make_http_adapter(HttpAdapterSettings settings);

}  // namespace tandrel
