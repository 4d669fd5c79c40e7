// The relay link's tunable limits and its wall clock, injectable so tests run in milliseconds and move
// the time.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "util/unix_time.hpp"

namespace tandrel {

struct RelayTimings {
    std::chrono::milliseconds register_ack_wait{5000};  // from the register send to "registered"
    std::chrono::milliseconds idle_limit{35000};        // per read, after registration
    std::chrono::milliseconds heartbeat_period{25000};
    std::chrono::milliseconds backoff_unit{1000};  // base = unit * 2^min(retry, 5), at most backoff_cap
    std::chrono::milliseconds backoff_cap{30000};
    std::chrono::milliseconds approval_wait{30000};
    std::chrono::milliseconds dial_limit{15000};  // name lookup, TCP, TLS and the upgrade together
    std::chrono::milliseconds send_limit{15000};  // one frame on the socket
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

}  // namespace tandrel
