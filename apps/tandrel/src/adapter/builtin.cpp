#include "adapter/builtin.hpp"

#include "util/unix_time.hpp"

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

std::string now_report(std::chrono::system_clock::time_point at) {
    const std::int64_t unix_ms = unix_millis(at);
    // No time-zone database is linked in, so no local time is produced.
    return "unix_ms=" + std::to_string(unix_ms) + "\nunix_s=" + std::to_string(unix_ms / 1000) +
           "\nlocal_iso=（需要 date 库, builtin 暂仅给秒）\n";
}

asio::awaitable<InvokeResult> NowAdapter::invoke(InvokeRequest, OutputSender output) const {
    co_await emit(output, OutputItem::out(now_report(std::chrono::system_clock::now())));
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

asio::awaitable<InvokeResult> EchoAdapter::invoke(InvokeRequest request, OutputSender output) const {
    co_await emit(output, OutputItem::out(std::move(request.prompt) + "\n"));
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
