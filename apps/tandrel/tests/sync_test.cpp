// The sync layer: bounded channel, one-shot, broadcast, async mutex and blocking pool.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/run_async.hpp"
#include "sync/async_mutex.hpp"
#include "sync/blocking_pool.hpp"
#include "sync/broadcast.hpp"
#include "sync/channel.hpp"
#include "sync/oneshot.hpp"

namespace tandrel::sync {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test_support::run_async;

TEST(Channel, DeliversInOrderAndClosesOnLastSender) {
    auto got = run_async([]() -> asio::awaitable<std::vector<int>> {
        auto [tx, rx] = make_channel<int>(4);
        auto tx2 = tx;
        co_await tx.send(1);
        co_await tx2.send(2);
        tx.release();
        co_await tx2.send(3);
        tx2.release();  // closed now, queued items still arrive
        std::vector<int> out;
        while (auto v = co_await rx.recv()) out.push_back(*v);
        co_return out;
    });
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, SendWaitsForRoomAndOccupancyCounts) {
    auto [tx, rx] = make_channel<int>(2);
    EXPECT_TRUE(tx.try_send(1));
    EXPECT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.try_send(3));
    EXPECT_EQ(rx.occupancy(), 2u);
    std::atomic<bool> sent{false};
    std::thread producer([&, tx = tx] {
        EXPECT_TRUE(const_cast<Sender<int>&>(tx).blocking_send(3));
        sent = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(rx.try_recv().value(), 1);
    producer.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.blocking_recv(), 2);
    EXPECT_EQ(rx.blocking_recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    tx.release();
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, SendsFailOnceReceiverIsGone) {
    auto [tx, rx] = make_channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    std::thread blocked([&] { EXPECT_FALSE(tx.blocking_send(2)); });
    std::this_thread::sleep_for(20ms);
    rx.close();
    blocked.join();
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(run_async([&]() -> asio::awaitable<bool> { co_return co_await tx.send(3); }));
}

TEST(Channel, AsyncReceiverWokenByPlainThread) {
    auto total = run_async([]() -> asio::awaitable<int> {
        auto [tx, rx] = make_channel<int>(8);
        std::thread producer([tx = std::move(tx)]() mutable {
            for (int i = 1; i <= 1000; ++i) tx.blocking_send(i);
        });
        int sum = 0;
        while (auto v = co_await rx.recv()) sum += *v;
        producer.join();
        co_return sum;
    });
    EXPECT_EQ(total, 500500);
}

TEST(Channel, WaitingReceiveEndsWhenRaceIsLost) {
    auto winner = run_async([]() -> asio::awaitable<int> {
        auto [tx, rx] = make_channel<int>(1);
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto result = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(result.index());
    });
    EXPECT_EQ(winner, 1);
}

// A context's shutdown destroys its tasks one after another. Here the task that goes first holds the
// sender of the channel on which the other is still parked, so its end wakes a coroutine whose wait
// the shutdown has already abandoned.
TEST(Channel, AWakeWhileTheContextShutsDownFindsTheChannelInOrder) {
    struct Context : asio::io_context {
        using asio::execution_context::shutdown;
        using asio::io_context::io_context;
    } io;
    auto [tx, rx] = make_channel<int>(1);
    auto [other_tx, other_rx] = make_channel<int>(1);
    std::atomic<int> parked{0};
    auto receive = [&parked](Receiver<int> items) -> asio::awaitable<void> {
        ++parked;
        (void)co_await items.recv();
    };
    auto hold_and_receive = [&parked](Sender<int> held, Receiver<int> items) -> asio::awaitable<void> {
        ++parked;
        (void)co_await items.recv();
        (void)held;
    };
    asio::co_spawn(io, receive(std::move(rx)), asio::detached);
    asio::co_spawn(io, hold_and_receive(std::move(tx), std::move(other_rx)), asio::detached);
    io.poll();
    ASSERT_EQ(parked.load(), 2);
    io.shutdown();
    EXPECT_TRUE(other_tx.is_closed());  // both tasks are gone, and nothing crashed on the way
}

TEST(Oneshot, ValueOrDroppedSender) {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(rx.blocking_recv(), 7);
    auto [tx2, rx2] = make_oneshot<int>();
    { auto dropped = std::move(tx2); }
    EXPECT_EQ(rx2.blocking_recv(), std::nullopt);
}

TEST(Broadcast, EverySubscriberSeesValueAndTheEnd) {
    std::optional<BroadcastSender<int>> tx(std::in_place);
    auto a = tx->subscribe();
    auto b = tx->subscribe();
    EXPECT_EQ(tx->send(1), 2u);
    EXPECT_EQ(a.blocking_recv(), 1);
    EXPECT_EQ(b.blocking_recv(), 1);
    tx.reset();
    EXPECT_EQ(a.blocking_recv(), std::nullopt);
}

TEST(AsyncMutex, SerialisesCoroutinesAcrossThreads) {
    auto count = run_async([]() -> asio::awaitable<int> {
        auto shared = std::make_shared<Locked<int>>(0);
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::future<void>> done;
        for (int task = 0; task < 8; ++task) {
            done.push_back(asio::co_spawn(
                ex,
                [shared]() -> asio::awaitable<void> {
                    for (int i = 0; i < 200; ++i) {
                        auto value = co_await shared->lock();
                        int seen = *value;
                        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                        *value = seen + 1;
                    }
                },
                asio::use_future));
        }
        asio::steady_timer timer(ex);
        for (auto& f : done) {
            while (f.wait_for(0s) != std::future_status::ready) {
                timer.expires_after(1ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        co_return *shared->blocking_lock();
    });
    EXPECT_EQ(count, 1600);
}

TEST(AsyncMutex, TryLockTakesOnlyAFreeLockAndAWaiterGetsItAfter) {
    auto order = run_async([]() -> asio::awaitable<std::string> {
        AsyncMutex mutex;
        std::string seen;
        auto held = mutex.try_lock();
        seen += held ? "took " : "missed ";
        seen += mutex.try_lock() ? "took " : "missed ";  // held: no second owner, and no wait
        auto ex = co_await asio::this_coro::executor;
        auto waiter = asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                auto guard = co_await mutex.lock();
                seen += "waiter ";
            },
            asio::use_future);
        co_await asio::post(ex, asio::use_awaitable);
        held.reset();  // the parked waiter is woken and takes it
        asio::steady_timer timer(ex);
        while (waiter.wait_for(0s) != std::future_status::ready) {
            timer.expires_after(1ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        seen += mutex.try_lock() ? "took" : "missed";
        co_return seen;
    });
    EXPECT_EQ(order, "took missed waiter took");
}

TEST(BlockingPool, ResultComesBackAndCancelDoesNotWait) {
    BlockingPool pool(2);
    EXPECT_EQ(run_async([&]() -> asio::awaitable<int> { co_return co_await run_blocking(pool, [] { return 42; }); }),
              42);
    std::atomic<bool> finished{false};
    auto winner = run_async([&]() -> asio::awaitable<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
        auto slow = run_blocking(pool, [&] {
            std::this_thread::sleep_for(300ms);
            finished = true;
        });
        auto result = co_await (std::move(slow) || timer.async_wait(asio::use_awaitable));
        co_return static_cast<int>(result.index());
    });
    EXPECT_EQ(winner, 1);
    EXPECT_FALSE(finished.load());
    pool.join();
    EXPECT_TRUE(finished.load());
}

// Threads start when jobs need them, one per job running at once up to the maximum (beyond it jobs wait
// in line), idle ones take the next job, and they end once they have been idle for the keep-alive time;
// join waits for the jobs, not for the idle threads' time to run out.
TEST(BlockingPool, StartsThreadsOnDemandAndEndsIdleOnes) {
    BlockingPool pool(4, 1s);
    EXPECT_EQ(pool.threads(), 0u);

    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most_running = 0;
    int finished = 0;
    bool open = false;
    auto held_job = [&] {
        std::unique_lock lock(mutex);
        most_running = std::max(most_running, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
        --running;
        ++finished;
        changed.notify_all();
    };
    // Runs `jobs` held jobs, waits until `at_once` of them run, checks the threads, then lets all finish.
    auto run_held = [&](int jobs, int at_once) {
        {
            std::lock_guard lock(mutex);
            open = false;
            finished = 0;
            most_running = 0;
        }
        for (int i = 0; i < jobs; ++i) pool.post(held_job);
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return running == at_once; }));
        EXPECT_EQ(pool.threads(), static_cast<std::size_t>(at_once));
        open = true;
        changed.notify_all();
        EXPECT_TRUE(changed.wait_for(lock, 10s, [&] { return finished == jobs; }));
        EXPECT_EQ(most_running, at_once);
    };

    run_held(3, 3);
    // Idle now, within the keep-alive time: an idle thread takes the next job, no new one starts.
    EXPECT_EQ(run_async([&]() -> asio::awaitable<int> { co_return co_await run_blocking(pool, [] { return 7; }); }), 7);
    EXPECT_EQ(pool.threads(), 3u);
    run_held(6, 4);  // four at once, two waiting in line

    for (int i = 0; i < 1000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.threads(), 0u);

    // After they have gone, work starts a thread again, and join ends as soon as the job is done.
    EXPECT_EQ(run_async([&]() -> asio::awaitable<int> { co_return co_await run_blocking(pool, [] { return 8; }); }), 8);
    EXPECT_EQ(pool.threads(), 1u);
    const auto joining = std::chrono::steady_clock::now();
    pool.join();
    EXPECT_LT(std::chrono::steady_clock::now() - joining, 500ms);
    EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
}  // namespace tandrel::sync
