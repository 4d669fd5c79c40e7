// The built-in tools that live inside the daemon: "now", "echo-builtin", "fs-read", "git-status".
// Each holds only its id, which is always its own name. They never fail: every problem becomes a
// Stderr notice followed by End.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "adapter/adapter.hpp"

namespace tandrel {

class NowAdapter final : public Adapter {
public:
    explicit NowAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "builtin:now"; }
    bool answers_at_once() const override { return true; }
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;
};

class EchoAdapter final : public Adapter {
public:
    explicit EchoAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "builtin:echo"; }
    bool answers_at_once() const override { return true; }
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;
};

class FsReadAdapter final : public Adapter {
public:
    explicit FsReadAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "builtin:fs-read"; }
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;
};

class GitStatusAdapter final : public Adapter {
public:
    explicit GitStatusAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "builtin:git-status"; }
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;
};

// The text "now" answers for the wall-clock time `at`: unix_ms, unix_s and a local_iso note, one per line.
std::string now_report(std::chrono::system_clock::time_point at);

// The built-in named exactly "now", "fs-read", "git-status" or "echo-builtin"; nullptr otherwise.
AdapterPtr make_builtin_adapter(std::string_view id);

}  // namespace tandrel
