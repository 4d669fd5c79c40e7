// The built-in tools that live inside the daemon: "now", "echo-builtin", "fs-read", "git-status".
// Each holds only its id, which is always its own name. They never fail: every problem becomes a
// Stderr notice followed by End. `builtin_tools()` is the one list of them: the factory, the tool
// catalogue, the tool-call argument reader and the registry all read it, so a new built-in is one row.
#pragma once
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "adapter/adapter.hpp"

namespace tandrel {

class NowAdapter final : public Adapter {
public:
    explicit NowAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "builtin:now"; }
    asio::awaitable<HealthReport> health() const override;
    asio::awaitable<InvokeResult> invoke(InvokeRequest request, OutputSender output) const override;
};

class EchoAdapter final : public Adapter {
public:
    explicit EchoAdapter(std::string id) : Adapter(std::move(id)) {}
    std::string_view kind() const override { return "builtin:echo"; }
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

// One built-in tool. A tool list in the configuration names it by its id or by its tool name.
struct BuiltinTool {
    std::string_view id;                    // the adapter id, and the name the factory answers to
    AdapterPtr (*make)(std::string id);     // a new adapter with that id
    std::string_view tool_name;             // the function name offered to (and called by) a model
    std::string_view description;           // sent to the model
    std::string_view argument;              // the one string argument; empty: none
    std::string_view argument_description;  // empty: none
};

// Every built-in, in a fixed order.
std::span<const BuiltinTool> builtin_tools();

// The built-in whose id is exactly `id`; nullptr otherwise.
const BuiltinTool* find_builtin(std::string_view id);

// The built-in named exactly "now", "fs-read", "git-status" or "echo-builtin"; nullptr otherwise.
AdapterPtr make_builtin_adapter(std::string_view id);

}  // namespace tandrel
