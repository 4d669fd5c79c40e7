/*
 * Keeps the built-in tools in one constant table that serves listing, lookup by id and
 * construction: an id leads to its row, whose factory builds the adapter. The time and echo runs
 * each send one output item and then End, and report success even when the receiver is gone.
 */
#include "adapter/builtin.hpp"

#include <array>

#include "util/unix_time.hpp"

namespace tandrel {

namespace {
HealthReport healthy(std::string text) { return HealthReport{std::move(text), std::nullopt, true}; }

// Gives each adapter class the same plain function signature, so that a table row can hold its
// factory.
template <class A>
AdapterPtr make(std::string id) {
    return std::make_shared<A>(std::move(id));
}

constexpr std::array<BuiltinTool, 4> kBuiltins{{
    {"now", make<NowAdapter>, "now", "返回当前 unix 时间戳 (毫秒和秒)", "", ""},
    {"git-status", make<GitStatusAdapter>, "git_status", "运行 git status --short 在指定路径", "cwd",
     "本地 git 仓库路径, 支持 ~ 展开"},
    {"fs-read", make<FsReadAdapter>, "fs_read", "读取一个本地文件的内容 (最多 64KB)", "path", "文件路径, 支持 ~ 展开"},
    {"echo-builtin", make<EchoAdapter>, "echo_builtin", "返回输入的 text (测试用)", "text", ""},
}};
}  // namespace

std::span<const BuiltinTool> builtin_tools() { return kBuiltins; }

// The result points into the static table, so callers never free it; an unknown id gives nullptr.
const BuiltinTool* find_builtin(std::string_view id) {
    for (const auto& builtin : kBuiltins)
        if (builtin.id == id) return &builtin;
    return nullptr;
}

asio::awaitable<HealthReport> NowAdapter::health() const { co_return healthy("builtin now"); }
asio::awaitable<HealthReport> EchoAdapter::health() const { co_return healthy("builtin echo (不调外部 echo)"); }
asio::awaitable<HealthReport> FsReadAdapter::health() const {
    co_return healthy("builtin fs-read (受 gate.allowed_paths 限制)");
}
asio::awaitable<HealthReport> GitStatusAdapter::health() const {
    co_return healthy("builtin git-status (需要本机有 git)");
}

std::string now_report(std::chrono::system_clock::time_point at) {
    // Both figures come from this one reading and so agree: 1700000000123 ms gives
    // unix_s=1700000000, the division dropping the remainder.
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
    // The request was taken by value, so its prompt can be moved from; an empty prompt still
    // yields a newline.
    co_await emit(output, OutputItem::out(std::move(request.prompt) + "\n"));
    co_await emit(output, OutputItem::end());
    co_return InvokeResult{};
}

AdapterPtr make_builtin_adapter(std::string_view id) {
    const BuiltinTool* builtin = find_builtin(id);
    return builtin != nullptr ? builtin->make(std::string(id)) : nullptr;
}

}  // namespace tandrel
