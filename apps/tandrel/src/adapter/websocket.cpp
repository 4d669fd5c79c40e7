#include "adapter/websocket.hpp"

namespace tandrel {

WebSocketAdapter::WebSocketAdapter(WebSocketAdapterSettings settings)
    : Adapter(settings.id), settings_(std::move(settings)) {}

asio::awaitable<HealthReport> WebSocketAdapter::health() const {
    co_return HealthReport{"ws " + settings_.url + " (timeout " + std::to_string(settings_.timeout_seconds) + "s)",
                           std::nullopt, true};
}

asio::awaitable<InvokeResult> WebSocketAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace tandrel
