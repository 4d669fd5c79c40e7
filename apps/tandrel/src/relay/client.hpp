// The daemon's link to the relay: one connection at a time, each registered, kept alive and read until
// it ends, and a randomised back-off between connections, until shutdown.
//
// - connect_and_serve: dial, upgrade, "register", at most register_ack_wait for "registered", then the
//   heartbeat and the read loop (each wait at most idle_limit). An error means the attempt failed before
//   the acknowledgement; success means a registered connection has ended.
// - dispatch_inbound: acts on one message; it never ends the connection and never waits for an invocation
//   (terminal input for a full terminal channel is dropped with a WARN).
// - relay_run_loop: never gives up; shutdown ends it at once in every state.
// Texts from outside are escaped in log lines.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "adapter/adapter.hpp"
#include "config.hpp"
#include "registry.hpp"
#include "relay/connection_state.hpp"
#include "relay/inbound.hpp"
#include "relay/options.hpp"
#include "relay/services.hpp"
#include "sync/channel.hpp"

namespace tandrel {

// What the relay task is handed: its own copy of the configuration, the shared registry and gate,
// the services adapters use, and its receiver of the shutdown broadcast (subscribed before the task
// starts, so a shutdown is never missed). The receiver yields one value on shutdown, or ends when
// the run has gone.
struct RelayTaskContext {
    Config config;
    std::shared_ptr<const AdapterRegistry> registry;
    std::shared_ptr<const Gate> gate;
    std::shared_ptr<const AdapterServices> services;
    sync::Receiver<sync::Unit> shutdown;
    std::shared_ptr<sync::Workers> workers;  // where invocation tasks go; none: beside the relay task
    // The executor the task is spawned on is run by one thread alone (a runtime worker), so its work is
    // already in order: the task then runs on it without a strand of its own.
    bool one_thread = false;
};

// The relay task's body, as the run operation spawns it.
asio::awaitable<void> run_relay_task(RelayTaskContext context, RelayOptions options = {});

asio::awaitable<void> relay_run_loop(Config config, RelayServices services, sync::Receiver<sync::Unit> shutdown);

// Why one connection attempt ended: the dial's or a send's text, a registration that did not come, or an
// unexpected fault inside the connection.
struct RelayConnectionError {
    std::string text;
};

// Every operation on the connection's socket runs on the calling coroutine's executor, which must
// therefore run one handler at a time: a strand, or a context that one thread alone runs (relay_run_loop
// runs on one of them).
asio::awaitable<std::expected<void, RelayConnectionError>> connect_and_serve(const Config& config,
                                                                             RelayServices services);

// min(unit * 2^min(retry, 5), cap) times a factor drawn uniformly from [0.8, 1.2], in whole milliseconds.
std::chrono::milliseconds reconnect_backoff(std::uint32_t retry, const RelayTimings& timings = {});

// Acts on one decoded message of a registered connection.
asio::awaitable<void> dispatch_inbound(InboundMsg msg, const Config& config, const RelayServices& services,
                                       const ConnectionState& state);

// Terminal sizes the relay may ask for: 20..240 columns, 8..80 rows.
inline std::uint16_t clamp_cols(std::uint16_t cols) { return cols < 20 ? 20 : cols > 240 ? 240 : cols; }
inline std::uint16_t clamp_rows(std::uint16_t rows) { return rows < 8 ? 8 : rows > 80 ? 80 : rows; }

}  // namespace tandrel
