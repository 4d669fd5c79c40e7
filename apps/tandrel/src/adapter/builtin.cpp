#include "adapter/builtin.hpp"

namespace tandrel {

namespace {
HealthReport healthy(std::string text) { return HealthReport{std::move(text), std::nullopt, true}; }
}  // namespace

asio::awaitable<HealthReport> NowAdapter::health() const { co_return healthy("builtin now"); }
asio::awaitable<HealthReport> EchoAdapter::health() const { co_return healthy("builtin echo (不调外部 echo)"); }
asio::awaitable<HealthReport> FsReadAdapter::health() const {
    co_return healthy("builtin fs-read (受 gate.allowed_paths 限制)");
}
asio::awaitable<HealthReport> GitStatusAdapter::health() const {
    co_return healthy("builtin git-status (需要本机有 git)");
}

asio::awaitable<InvokeResult> NowAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

asio::awaitable<InvokeResult> EchoAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

AdapterPtr make_builtin_adapter(std::string_view id) {
    if (id == "now") return std::make_shared<NowAdapter>(std::string(id));
    if (id == "fs-read") return std::make_shared<FsReadAdapter>(std::string(id));
    if (id == "git-status") return std::make_shared<GitStatusAdapter>(std::string(id));
    if (id == "echo-builtin") return std::make_shared<EchoAdapter>(std::string(id));
    return nullptr;
}

}  // namespace tandrel
