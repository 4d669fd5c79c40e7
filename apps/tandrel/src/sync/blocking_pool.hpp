// The blocking pool: threads for work that blocks (a pseudo-terminal run, a file read).
//
// - A job runs on an idle thread, or on a new one while fewer than the pool's maximum are alive; beyond
//   that it waits in line for the first thread that comes free.
// - A thread that has had nothing to do for the keep-alive time ends, so an idle daemon keeps none.
// - `run_blocking` hands a job to the pool and waits for its result; when the waiting coroutine is
//   cancelled the wait ends at once and the job runs on to its own end, its result dropped.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

namespace tandrel::sync {

namespace asio = boost::asio;

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    explicit BlockingPool(std::size_t max_threads = 64,
                          std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
    // Waits for the jobs handed over, as join does.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Throws std::system_error when no thread is alive and none can be started.
    void post(Job job);
    // Returns once every job handed over has ended and every thread has exited; idle threads end at once.
    void join();
    // Threads alive now, busy or idle.
    std::size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

namespace detail {

// Where a finished job leaves its result. The job never owns an Asio object: it reaches the waiting
// coroutine's channel only through this pointer, which the coroutine clears when it stops waiting
// (also when the runtime is torn down with the job still running).
template <class Done>
struct BlockingHandoff {
    std::mutex mutex;
    Done* waiter = nullptr;
};

template <class F>
auto run_blocking_owned(BlockingPool& pool, std::unique_ptr<F> owned) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Slot)>;
    using Handoff = detail::BlockingHandoff<Done>;

    Done done(co_await asio::this_coro::executor, 1);
    auto handoff = std::make_shared<Handoff>();
    handoff->waiter = &done;
    struct StopWaiting {
        std::shared_ptr<Handoff> handoff;
        ~StopWaiting() {
            std::lock_guard lock(handoff->mutex);
            handoff->waiter = nullptr;
        }
    } stop_waiting{handoff};

    pool.post([job = std::move(owned), handoff]() mutable {
        Slot result{};
        if constexpr (std::is_void_v<R>) {
            (*job)();
            result = true;
        } else {
            result = Slot((*job)());
        }
        std::lock_guard lock(handoff->mutex);
        if (handoff->waiter) handoff->waiter->try_send(boost::system::error_code{}, std::move(result));
    });
    auto result = co_await done.async_receive(asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Not a coroutine itself: the job is moved onto the heap before any coroutine frame sees it, so that a
// closure passed straight into a co_await is never a temporary there (g++ 12 and coroutines, CONTRIBUTING.md).
template <class F>
auto run_blocking(BlockingPool& pool, F job) -> asio::awaitable<std::invoke_result_t<F&>> {
    return detail::run_blocking_owned(pool, std::make_unique<F>(std::move(job)));
}

}  // namespace tandrel::sync
