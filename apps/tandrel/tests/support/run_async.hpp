// Drives one coroutine to its end on a multi-thread io_context, as the daemon's runtime does.
#pragma once
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>
#include <vector>

namespace tandrel::test_support {

// `body` is called with no arguments and gives the awaitable to run; its result is returned.
template <class F>
auto run_async(F body, int threads = 4) {
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(io, body(), boost::asio::use_future);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back([&] { io.run(); });
    for (auto& worker : workers) worker.join();
    return future.get();
}

}  // namespace tandrel::test_support
