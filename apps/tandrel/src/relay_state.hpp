// What one relay connection shares with the invocations it starts: the writer and five maps, each
// behind its own async mutex, created empty per connection and released with the connection and the
// last of its invocation tasks. Also the link's tunable limits, injectable so tests run in milliseconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "adapter/adapter.hpp"
#include "invocation_map.hpp"
#include "relay_writer.hpp"
#include "sync/async_mutex.hpp"
#include "sync/oneshot.hpp"
#include "util/unix_time.hpp"

namespace tandrel {

struct RelayTimings {
    std::chrono::milliseconds register_ack_wait{5000};  // from the register send to "registered"
    std::chrono::milliseconds idle_limit{35000};        // per read, after registration
    std::chrono::milliseconds heartbeat_period{25000};
    std::chrono::milliseconds backoff_unit{1000};       // base = unit * 2^min(retry, 5), at most backoff_cap
    std::chrono::milliseconds backoff_cap{30000};
    std::chrono::milliseconds approval_wait{30000};
    std::chrono::milliseconds dial_limit{15000};        // name lookup, TCP, TLS and the upgrade together
    std::chrono::milliseconds send_limit{15000};        // one frame on the socket
};

struct RelayOptions {
    RelayTimings timings;
    // Trusted for wss:// besides the system store; only tests set it (the TOML file cannot).
    std::optional<std::filesystem::path> extra_ca_file;
    // The wall clock in Unix milliseconds (grants, approval expiry and verification); tests move it.
    std::function<std::int64_t()> wall_clock_ms;
    // Limits of the public-key fetch during an approval.
    std::chrono::milliseconds pubkey_connect_limit{10000};
    std::chrono::milliseconds pubkey_total_limit{20000};
};

// Unix milliseconds by the options' clock, or the system clock (0 before 1970).
inline std::int64_t relay_now_ms(const RelayOptions& options) {
    if (options.wall_clock_ms) return options.wall_clock_ms();
    return unix_millis_now();
}

// The part of an approval response that goes to the waiting invocation.
struct ApprovalReply {
    std::string decision;
    std::string payload_b64;
    std::string signature_b64;
    std::string pubkey_b64;
};

// (caller_device, adapter_id); keys compare byte for byte.
struct GrantKey {
    std::string caller_device;
    std::string adapter_id;
    friend bool operator==(const GrantKey&, const GrantKey&) = default;
};
struct GrantKeyHash {
    std::size_t operator()(const GrantKey& key) const {
        const std::size_t a = std::hash<std::string>{}(key.caller_device);
        return a ^ (std::hash<std::string>{}(key.adapter_id) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Confirm-once grants of one connection: expiry in Unix milliseconds; entries are never pruned.
class GrantCache {
public:
    asio::awaitable<std::optional<std::int64_t>> lookup(const std::string& caller_device, const std::string& adapter_id) {
        auto map = co_await grants_.lock();
        auto it = map->find(GrantKey{caller_device, adapter_id});
        if (it == map->end()) co_return std::nullopt;
        co_return it->second;
    }
    asio::awaitable<void> insert(const std::string& caller_device, const std::string& adapter_id, std::int64_t expiry) {
        auto map = co_await grants_.lock();
        (*map)[GrantKey{caller_device, adapter_id}] = expiry;
    }

private:
    sync::Locked<std::unordered_map<GrantKey, std::int64_t, GrantKeyHash>> grants_;
};

using PendingApprovals = InvocationMap<sync::OneshotSender<ApprovalReply>>;
using CancelSenders = InvocationMap<sync::OneshotSender<sync::Unit>>;
using TerminalSenders = InvocationMap<sync::Sender<TerminalEvent>>;
using ChildPids = InvocationMap<std::uint32_t>;

// The writer and the five maps, created in this order for every connection attempt.
struct ConnectionState {
    RelayWriterPtr writer;
    std::shared_ptr<PendingApprovals> pending_approvals = std::make_shared<PendingApprovals>();
    std::shared_ptr<GrantCache> grant_cache = std::make_shared<GrantCache>();
    std::shared_ptr<CancelSenders> cancel_senders = std::make_shared<CancelSenders>();
    std::shared_ptr<TerminalSenders> terminal_senders = std::make_shared<TerminalSenders>();
    std::shared_ptr<ChildPids> child_pids = std::make_shared<ChildPids>();
};

}  // namespace tandrel
