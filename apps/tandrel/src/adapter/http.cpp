#include "adapter/http.hpp"

namespace tandrel {

// Placeholder until the conversation memory of tool mode lands with the tool loop.
class HistoryStore {};

std::shared_ptr<HistoryStore> make_history_store() { return std::make_shared<HistoryStore>(); }

const char* http_method_text(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Patch: return "PATCH";
    }
    return "POST";
}

HttpAdapter::HttpAdapter(HttpAdapterSettings settings, std::shared_ptr<net::HttpClient> client)
    : Adapter(settings.id), settings_(std::move(settings)), client_(std::move(client)) {}

asio::awaitable<HealthReport> HttpAdapter::health() const {
    co_return HealthReport{"http " + settings_.url + " (timeout " + std::to_string(settings_.timeout_seconds) + "s)",
                           std::nullopt, true};
}

asio::awaitable<InvokeResult> HttpAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

std::expected<std::shared_ptr<const HttpAdapter>, std::string> make_http_adapter(HttpAdapterSettings settings) {
    return std::make_shared<const HttpAdapter>(std::move(settings), nullptr);
}

}  // namespace tandrel
