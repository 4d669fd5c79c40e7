// The blocking pool: threads for work that blocks (a pseudo-terminal run, a file read).
// `run_blocking` hands a job to the pool and waits for its result; when the waiting coroutine is
// cancelled the wait ends at once and the job runs on to its own end, its result dropped.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>

namespace tandrel::sync {

namespace asio = boost::asio;

class BlockingPool {
public:
    explicit BlockingPool(std::size_t threads = 64) : pool_(threads) {}
    asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
    void join() { pool_.join(); }

private:
    asio::thread_pool pool_;
};

template <class F>
auto run_blocking(BlockingPool& pool, F job) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, Slot)>;
    auto done = std::make_shared<Done>(co_await asio::this_coro::executor, 1);
    asio::post(pool.executor(), [job = std::move(job), done]() mutable {
        if constexpr (std::is_void_v<R>) {
            job();
            done->try_send(boost::system::error_code{}, true);
        } else {
            done->try_send(boost::system::error_code{}, Slot(job()));
        }
    });
    auto result = co_await done->async_receive(asio::use_awaitable);
    if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace tandrel::sync
