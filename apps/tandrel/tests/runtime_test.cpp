// The worker runtime: tasks placed in turn run beside each other, a shutdown with tasks still waiting
// on several workers destroys them all, and one with blocking jobs still running waits for them first.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <semaphore>
#include <thread>

#include "runtime.hpp"
#include "sync/channel.hpp"

namespace tandrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::unique_ptr<Runtime> build_runtime() {
    auto runtime = Runtime::build();
    EXPECT_TRUE(runtime.has_value());
    return runtime ? std::move(*runtime) : nullptr;
}

TEST(Runtime, TasksPlacedInTurnRunBesideEachOther) {
    if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor core: one worker";
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime);
    // Each task blocks its thread until the other has started: on one worker they could not both run.
    std::binary_semaphore first_started{0}, second_started{0};
    std::atomic<int> met{0};
    std::latch finished{2};
    auto meet = [&](std::binary_semaphore& mine, std::binary_semaphore& theirs) {
        mine.release();
        if (theirs.try_acquire_for(10s)) ++met;
        finished.count_down();
    };
    auto workers = runtime->workers();
    asio::post(workers->next(), [&] { meet(first_started, second_started); });
    asio::post(workers->next(), [&] { meet(second_started, first_started); });
    finished.wait();
    EXPECT_EQ(met.load(), 2);
    EXPECT_TRUE(runtime->shutdown(10s));
}

TEST(Runtime, ShutdownDestroysTasksWaitingAcrossWorkers) {
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime);
    auto held = std::make_shared<int>(0);
    auto workers = runtime->workers();
    auto [tx, rx] = sync::make_channel<int>(1);
    // One task waits for an item that the other, on the next worker, never sends: both are still
    // queued when the runtime stops, and each holds a share of `held`.
    auto receiver = [](sync::Receiver<int> items, std::shared_ptr<int> share) -> asio::awaitable<void> {
        (void)co_await items.recv();
        (void)share;
    };
    auto sender = [](sync::Sender<int> items, std::shared_ptr<int> share) -> asio::awaitable<void> {
        asio::steady_timer never(co_await asio::this_coro::executor, 1h);
        co_await never.async_wait(asio::use_awaitable);
        co_await items.send(1);
        (void)share;
    };
    auto outcome = runtime->block_on([&]() -> asio::awaitable<RunResult> {
        asio::co_spawn(workers->next(), receiver(std::move(rx), held), asio::detached);
        asio::co_spawn(workers->next(), sender(std::move(tx), held), asio::detached);
        co_return RunResult{};
    }());
    EXPECT_TRUE(outcome);
    EXPECT_TRUE(runtime->shutdown(10s));
    EXPECT_EQ(held.use_count(), 1);
}

// A blocking job's last steps wake tasks on the workers: the shutdown lets the job finish while the
// workers still run, so that it never hands anything to a context that is being torn down.
TEST(Runtime, ShutdownLetsBlockingJobsFinishWhileTheWorkersStillRun) {
    auto runtime = build_runtime();
    ASSERT_TRUE(runtime);
    auto [tx, rx] = sync::make_channel<int>(1);
    std::atomic<int> taken{0};
    auto consumer = [](sync::Receiver<int> items, std::atomic<int>& count) -> asio::awaitable<void> {
        while (co_await items.recv()) ++count;
    };
    asio::co_spawn(runtime->workers()->next(), consumer(std::move(rx), taken), asio::detached);
    std::binary_semaphore job_started{0};
    // More than the channel holds: the job ends only while the consumer keeps taking.
    runtime->blocking_pool().post([items = std::move(tx), &job_started]() mutable {
        job_started.release();
        std::this_thread::sleep_for(100ms);  // still running when the shutdown begins
        for (int i = 0; i < 100; ++i) items.blocking_send(i);
    });
    job_started.acquire();
    EXPECT_TRUE(runtime->shutdown(10s));
    EXPECT_EQ(taken.load(), 100);
}

}  // namespace
}  // namespace tandrel
