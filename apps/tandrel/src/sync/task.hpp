// Spawning the daemon's tasks: one that ends when its handle goes, one that nobody waits for (its
// faults are logged, never thrown), and a wrapper that tells a waiter when a body has ended.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <string_view>
#include <utility>

#include "sync/oneshot.hpp"

namespace tandrel {

namespace asio = boost::asio;

// A spawned task that ends (where it waits) when its handle is dropped or aborted.
class TaskHandle {
public:
    TaskHandle() = default;
    explicit TaskHandle(sync::OneshotSender<sync::Unit> stop) : stop_(std::move(stop)) {}
    void abort() { stop_ = {}; }

private:
    sync::OneshotSender<sync::Unit> stop_;
};
TaskHandle spawn_abortable(asio::any_io_executor executor, asio::awaitable<void> body, std::string_view name);

// A task nobody waits for; a fault inside it is logged (never thrown), a cancellation ignored.
void spawn_detached(asio::any_io_executor executor, asio::awaitable<void> body, std::string_view name);

// Runs `body`; `done` is released when it ends, however it ends, so a receiver can await the end.
asio::awaitable<void> run_then_signal(asio::awaitable<void> body, sync::OneshotSender<sync::Unit> done);

}  // namespace tandrel
