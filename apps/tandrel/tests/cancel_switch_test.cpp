// The cancel of one invocation: a fire from another thread ends the handler where it waits, on the
// handler's own executor; a fire before the start keeps the handler from running; a fire after the end
// changes nothing; a sender dropped unsent fires as well.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>

#include "relay/cancel_switch.hpp"

namespace tandrel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a handler did: started, reached its end, and how long `run` took.
struct HandlerRun {
    bool won = false;
    bool started = false;
    bool finished = false;
    Clock::duration took{};
};

// A handler that waits `wait` on a timer (throwing when that wait is cancelled) and then ends.
asio::awaitable<void> waiting_handler(std::chrono::milliseconds wait, std::atomic<bool>& started,
                                      std::atomic<bool>& finished) {
    started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
    finished = true;
}

// Runs the handler through `cancel` on a one-thread context, with `fire_after` (when given) firing from
// another thread that long after the handler has started.
HandlerRun run_through(const std::shared_ptr<CancelSwitch>& cancel, std::chrono::milliseconds wait,
                       std::optional<std::chrono::milliseconds> fire_after) {
    asio::io_context io;
    std::atomic<bool> started = false, finished = false;
    const auto begun = Clock::now();
    auto future = asio::co_spawn(io, cancel->run(waiting_handler(wait, started, finished)), asio::use_future);
    std::thread firing;
    if (fire_after)
        firing = std::thread([&] {
            while (!started) std::this_thread::sleep_for(1ms);
            std::this_thread::sleep_for(*fire_after);
            cancel->fire();
        });
    io.run();
    if (firing.joinable()) firing.join();
    HandlerRun run;
    run.won = future.get();
    run.took = Clock::now() - begun;
    run.started = started;
    run.finished = finished;
    return run;
}

TEST(CancelSwitch, AFireBeforeTheStartKeepsTheHandlerFromRunning) {
    auto cancel = std::make_shared<CancelSwitch>();
    EXPECT_TRUE(cancel->fire());
    EXPECT_FALSE(cancel->fire());  // only the first counts
    const HandlerRun run = run_through(cancel, 10ms, std::nullopt);
    EXPECT_TRUE(run.won);
    EXPECT_FALSE(run.started);
}

TEST(CancelSwitch, AFireFromAnotherThreadEndsTheHandlerWhereItWaits) {
    auto cancel = std::make_shared<CancelSwitch>();
    const HandlerRun run = run_through(cancel, 30s, 20ms);
    EXPECT_TRUE(run.won);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.finished);  // its wait was cut short, and what the wait threw was dropped
    EXPECT_LT(run.took, 5s);
}

TEST(CancelSwitch, AFireAfterTheEndChangesNothing) {
    auto cancel = std::make_shared<CancelSwitch>();
    const HandlerRun run = run_through(cancel, 1ms, std::nullopt);
    EXPECT_FALSE(run.won);
    EXPECT_TRUE(run.finished);
    EXPECT_TRUE(cancel->fire());
    EXPECT_TRUE(cancel->fired());
}

TEST(CancelSwitch, WhatTheHandlerThrowsOfItsOwnGoesOnUp) {
    auto cancel = std::make_shared<CancelSwitch>();
    asio::io_context io;
    auto failing = []() -> asio::awaitable<void> {
        throw std::runtime_error("adapter broke");
        co_return;
    };
    auto future = asio::co_spawn(io, cancel->run(failing()), asio::use_future);
    io.run();
    EXPECT_THROW(future.get(), std::runtime_error);
}

TEST(CancelSwitch, ASenderDroppedUnsentFiresAsAClosedChannelWould) {
    auto cancel = std::make_shared<CancelSwitch>();
    { CancelSender sender(cancel); }
    EXPECT_TRUE(cancel->fired());

    auto sent = std::make_shared<CancelSwitch>();
    CancelSender sender(sent);
    EXPECT_TRUE(sender.send(sync::Unit{}));
    EXPECT_FALSE(sender.send(sync::Unit{}));
    CancelSender moved = std::move(sender);
    EXPECT_FALSE(moved.send(sync::Unit{}));
}

}  // namespace
}  // namespace tandrel
