#include "adapter/cli.hpp"

namespace tandrel {

CliAdapter::CliAdapter(CliAdapterSettings settings)
    : Adapter(std::move(settings.id)), command_(std::move(settings.command)), args_(std::move(settings.args)) {}

asio::awaitable<HealthReport> CliAdapter::health() const {
    co_return HealthReport{"command not found: " + command_, std::nullopt, false};
}

asio::awaitable<InvokeResult> CliAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

}  // namespace tandrel
