// Runs the daemon's relay task inside the test process, on a multi-thread io_context of its own, as the
// run operation would: its own configuration copy, a registry, a gate (or none) and a shutdown broadcast.
//
//     TestRelay relay({.auto_register = true});
//     RelayTaskRunner daemon(relay_test_config(relay.url()), fast_relay_options());
//     auto conn = relay.accept();
//     ...
//     EXPECT_TRUE(daemon.stop());   // shutdown broadcast; true when the task ended in time
#pragma once
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config.hpp"
#include "registry.hpp"
#include "relay/client.hpp"
#include "sync/blocking_pool.hpp"
#include "sync/broadcast.hpp"

namespace tandrel::test_support {

// device "dev-1", token "tok", rooms "room-1", one builtin adapter "echo-builtin".
inline Config relay_test_config(std::string relay_url) {
    Config config;
    config.relay_url = std::move(relay_url);
    config.auth_token = "tok";
    config.device_id = "dev-1";
    config.join_rooms = {"room-1"};
    AdapterConfig echo;
    echo.id = "echo-builtin";
    echo.kind = "builtin";
    config.adapter.push_back(echo);
    config.gate.rate_per_min = 1000;
    return config;
}

// Limits short enough for tests, long enough for a loaded machine.
inline RelayOptions fast_relay_options() {
    RelayOptions options;
    options.timings.register_ack_wait = std::chrono::seconds(5);
    options.timings.idle_limit = std::chrono::seconds(30);
    options.timings.heartbeat_period = std::chrono::seconds(30);
    options.timings.backoff_unit = std::chrono::milliseconds(20);
    options.timings.backoff_cap = std::chrono::milliseconds(200);
    options.timings.approval_wait = std::chrono::seconds(10);
    options.timings.dial_limit = std::chrono::seconds(10);
    options.timings.send_limit = std::chrono::seconds(10);
    return options;
}

class RelayTaskRunner {
public:
    RelayTaskRunner(Config config, RelayOptions options, std::shared_ptr<const AdapterRegistry> registry = nullptr,
                    std::shared_ptr<const Gate> gate = nullptr, std::vector<std::filesystem::path> allowed_roots = {})
        : pool_(8) {
        if (!registry) registry = build_registry(config);
        auto services = std::make_shared<const AdapterServices>(
            AdapterServices{std::move(allowed_roots), &pool_, std::make_shared<ChildWatches>()});
        RelayTaskContext context{std::move(config),   std::move(registry),   std::move(gate),
                                 std::move(services), shutdown_.subscribe(), nullptr};
        done_ =
            boost::asio::co_spawn(io_, run_relay_task(std::move(context), std::move(options)), boost::asio::use_future);
        for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~RelayTaskRunner() {
        stop();
        // Let handlers already queued run before the context goes: destroying a queued coroutine whose
        // race still holds a channel wait can touch that channel after its service has shut down.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    RelayTaskRunner(const RelayTaskRunner&) = delete;
    RelayTaskRunner& operator=(const RelayTaskRunner&) = delete;

    // Broadcasts shutdown; true when the relay task ended within `timeout`.
    bool stop(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (stopped_) return ended_;
        stopped_ = true;
        shutdown_.send(sync::Unit{});
        ended_ = done_.wait_for(timeout) == std::future_status::ready;
        return ended_;
    }
    boost::asio::io_context& io() { return io_; }
    sync::BlockingPool& pool() { return pool_; }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    sync::BlockingPool pool_;
    sync::BroadcastSender<sync::Unit> shutdown_;
    std::future<void> done_;
    std::vector<std::thread> threads_;
    bool stopped_ = false;
    bool ended_ = false;
};

}  // namespace tandrel::test_support
